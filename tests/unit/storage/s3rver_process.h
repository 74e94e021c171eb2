#pragma once
// A real s3rver (npm, tests/service/node_modules) on a free loopback port with a temporary data
// directory and the given buckets; stopped by its PID.
// The client's unit tests keep s3rver although the service tests use Ceph's object gateway: a
// fresh store per test in ~0.25 s (the gateway's cluster takes ~2.5 s and ~200 MiB) and HTTPS with
// a throwaway certificate. s3rver checks no signature: signing is proven by the published SigV4
// examples, botocore and the service tests against the gateway.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace md::testing {

class S3rverProcess {
 public:
  // Null when node or s3rver cannot be started; `error` says why.
  // With `tls`, it serves HTTPS with a fresh self-signed certificate for 127.0.0.1.
  static std::unique_ptr<S3rverProcess> Start(const std::vector<std::string>& buckets,
                                              std::string* error, bool tls = false) {
    namespace fs = std::filesystem;
    const fs::path script =
        fs::path(MD_SOURCE_DIR) / "tests/service/node_modules/s3rver/bin/s3rver.js";
    if (!fs::exists(script)) {
      *error = "s3rver is not installed (run scripts/setup): " + script.string();
      return nullptr;
    }
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/md-s3rver-XXXXXX";
    if (!mkdtemp(tmpl)) {
      *error = "mkdtemp failed";
      return nullptr;
    }
    auto proc = std::unique_ptr<S3rverProcess>(new S3rverProcess());
    proc->dir_ = tmpl;

    std::vector<std::string> args = {
        "node", script.string(), "-d", proc->dir_, "-a", "127.0.0.1", "-p", "0", "-s"};
    if (tls) {
      const std::string key = proc->dir_ + "/tls.key", cert = proc->dir_ + "/tls.crt";
      const std::string cmd =
          "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1"
          " -addext subjectAltName=IP:127.0.0.1 -keyout " +
          key + " -out " + cert + " >/dev/null 2>&1";
      if (std::system(cmd.c_str()) != 0) {
        *error = "openssl could not make a certificate";
        return nullptr;
      }
      for (const std::string& a : {std::string("--key"), key, std::string("--cert"), cert}) {
        args.push_back(a);
      }
    }
    for (const auto& b : buckets) {
      args.push_back("--configure-bucket");
      args.push_back(b);
    }
    // These pointers aim into the strings of args, which must not grow from here on.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2];
    if (pipe(out) != 0) {
      *error = "pipe failed";
      return nullptr;
    }
    // node ends with this process even when a crash skips the destructor.
    pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      execvp("node", argv.data());
      // Reached only if exec fails. _exit skips the exit handlers and buffers copied from the
      // parent, which then sees the pipe end.
      _exit(127);
    }
    // While the parent held a write end, read() could not report the end of the pipe after the
    // child exits.
    close(out[1]);
    if (pid < 0) {
      close(out[0]);
      *error = "cannot start node";
      return nullptr;
    }
    proc->pid_ = pid;
    proc->out_ = out[0];

    // "S3rver listening on 127.0.0.1:<port>"
    std::string text;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Searching from npos finds nothing, so this also waits while "listening on" is still absent
    // or its line is incomplete.
    while (text.find('\n', text.find("listening on")) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd pfd{proc->out_, POLLIN, 0};
      if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
        *error = "s3rver did not start in time: " + text;
        return nullptr;
      }
      char buf[512];
      ssize_t n = read(proc->out_, buf, sizeof(buf));
      if (n <= 0) {
        *error = "s3rver exited: " + text;
        return nullptr;
      }
      text.append(buf, static_cast<std::size_t>(n));
    }
    auto line_end = text.find('\n', text.find("listening on"));
    auto colon = text.rfind(':', line_end);
    proc->port_ = std::atoi(text.substr(colon + 1, line_end - colon - 1).c_str());
    if (proc->port_ <= 0) {
      *error = "unexpected s3rver output: " + text;
      return nullptr;
    }
    return proc;
  }

  ~S3rverProcess() {
    // The server goes first, so that it cannot write into the directory being removed.
    Stop();
    if (out_ >= 0) close(out_);
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  void Stop() {
    // Makes a second call harmless; kill() with pid 0 would signal the whole process group.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    // Waits until the process is gone, so its port no longer answers when Stop() returns.
    waitpid(pid_, &status, 0);
    pid_ = 0;
  }

  int Port() const { return port_; }
  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& Dir() const { return dir_; }

 private:
  S3rverProcess() = default;
  pid_t pid_ = 0;
  int out_ = -1;
  int port_ = 0;
  std::string dir_;
};

}  // namespace md::testing
