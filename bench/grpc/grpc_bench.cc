// Calls per second of one unary call (GetRecord) to a peer on loopback, through our HTTP/2 client
// on the io_context and, as the baseline in the same run, through the plain synchronous grpc++
// stub; at 1 and at 64 calls in flight. The peer runs in a child process, so that the CPU time
// of this process per call is the client's own cost (grpc++'s background threads included).
//
//   bench_grpc [seconds per measurement, default 2] [rounds, default 5]

#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <api_video.grpc.pb.h>

#include "peers/call.h"
#include "peers/connection.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace pb = ::api_video;

// A peer that answers GetRecord at once.
class Peer : public pb::Api::CallbackService {
  grpc::ServerUnaryReactor* GetRecord(grpc::CallbackServerContext* ctx,
                                      const pb::GetRecordRequest* req,
                                      pb::GetRecordResponse* resp) override {
    resp->set_record_id(req->record_id());
    resp->set_s3_dir_path("records/" + req->record_id());
    resp->set_s3_id("main");
    auto* reactor = ctx->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }
};

// Calls per second and CPU microseconds of this process per call.
struct Rate {
  double calls_per_s = 0;
  double cpu_us_per_call = 0;
};

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

Rate Measured(long calls, Clock::time_point start, double cpu_before) {
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = CpuSeconds() - cpu_before;
  return {calls / seconds, calls ? cpu * 1e6 / static_cast<double>(calls) : 0};
}

pb::GetRecordRequest Request() {
  pb::GetRecordRequest req;
  req.set_record_id("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
  return req;
}

// Synchronous stub, `inflight` threads each making calls back to back.
Rate SyncRate(pb::Api::Stub& stub, int inflight, std::chrono::duration<double> d) {
  std::atomic<bool> stop{false};
  std::atomic<long> calls{0};
  std::vector<std::thread> threads;
  const double cpu_before = CpuSeconds();
  const auto start = Clock::now();
  for (int i = 0; i < inflight; ++i) {
    threads.emplace_back([&] {
      const auto req = Request();
      long n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        grpc::ClientContext ctx;
        pb::GetRecordResponse resp;
        if (!stub.GetRecord(&ctx, req, &resp).ok()) std::abort();
        ++n;
      }
      calls += n;
    });
  }
  std::this_thread::sleep_for(d);
  stop = true;
  for (auto& t : threads) t.join();
  return Measured(calls, start, cpu_before);
}

// Our client: `inflight` coroutines on one io_context run by `threads` threads.
Rate ClientRate(md::peers::Connection& conn, int inflight, int threads,
                std::chrono::duration<double> d) {
  boost::asio::io_context ioc(threads);
  std::atomic<bool> stop{false};
  std::atomic<long> calls{0};
  for (int i = 0; i < inflight; ++i) {
    boost::asio::co_spawn(
        ioc,
        [&]() -> boost::asio::awaitable<void> {
          long n = 0;
          while (!stop.load(std::memory_order_relaxed)) {
            md::Context ctx;
            auto req = Request();
            auto resp = co_await md::peers::Unary<pb::GetRecordResponse>(
                std::move(ctx), std::nullopt, conn, "/api_video.Api/GetRecord", std::move(req));
            if (!resp.ok()) std::abort();
            ++n;
          }
          calls += n;
        },
        boost::asio::detached);
  }
  const double cpu_before = CpuSeconds();
  const auto start = Clock::now();
  std::vector<std::thread> runners;
  for (int i = 0; i < threads; ++i) runners.emplace_back([&] { ioc.run(); });
  std::this_thread::sleep_for(d);
  stop = true;
  for (auto& t : runners) t.join();
  return Measured(calls, start, cpu_before);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Starts the peer in a child process; its port, or 0.
int StartPeer(pid_t* child) {
  int fds[2];
  if (pipe(fds) != 0) return 0;
  *child = fork();
  if (*child < 0) return 0;
  if (*child == 0) {
    close(fds[0]);
    Peer service;
    int port = 0;
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&service);
    auto server = builder.BuildAndStart();
    if (write(fds[1], &port, sizeof port) != sizeof port) _exit(1);
    close(fds[1]);
    pause();  // until the parent ends it
    _exit(0);
  }
  close(fds[1]);
  int port = 0;
  if (read(fds[0], &port, sizeof port) != sizeof port) port = 0;
  close(fds[0]);
  return port;
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::duration<double> d(argc > 1 ? std::atof(argv[1]) : 2.0);
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  // Before any gRPC use in this process: the peer is forked off.
  pid_t child = -1;
  const int port = StartPeer(&child);
  if (port == 0) return 1;

  md::peers::ClientOptions cfg;
  cfg.hosts = {"127.0.0.1:" + std::to_string(port)};
  auto conn = md::peers::New(cfg);
  if (!conn.ok()) return 1;
  auto stub =
      pb::Api::NewStub(grpc::CreateChannel(cfg.hosts.front(), grpc::InsecureChannelCredentials()));

  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  SyncRate(*stub, 4, std::chrono::duration<double>(0.5));  // warm-up: connect, grow pools
  ClientRate(**conn, 4, 1, std::chrono::duration<double>(0.5));

  std::printf("unary GetRecord to a loopback peer, median of %d rounds of %.1f s, %u cores\n",
              rounds, d.count(), cores);
  // Rounds alternate baseline and client; the medians are printed (the machine is shared).
  for (int inflight : {1, 64}) {
    // Our client belongs to the thread of its io_context: one io thread, as in the service.
    const int threads = 1;
    std::vector<double> sync, client, sync_cpu, client_cpu;
    for (int round = 0; round < rounds; ++round) {
      const Rate s = SyncRate(*stub, inflight, d);
      const Rate c = ClientRate(**conn, inflight, threads, d);
      sync.push_back(s.calls_per_s);
      sync_cpu.push_back(s.cpu_us_per_call);
      client.push_back(c.calls_per_s);
      client_cpu.push_back(c.cpu_us_per_call);
    }
    const double s_med = Median(sync), b_med = Median(client);
    const double s_cpu = Median(sync_cpu), b_cpu = Median(client_cpu);
    std::printf(
        "in flight %2d: sync stub (%2d threads) %8.0f calls/s %6.1f us CPU/call | h2 client (%d io "
        "thread%s) %8.0f calls/s %6.1f us CPU/call | ratio calls/s %.2f, CPU/call %.2f\n",
        inflight, inflight, s_med, s_cpu, threads, threads == 1 ? "" : "s", b_med, b_cpu,
        b_med / s_med, s_cpu > 0 ? b_cpu / s_cpu : 0.0);
  }
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  return 0;
}
