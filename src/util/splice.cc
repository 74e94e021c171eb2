#include "util/splice.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "util/descriptor_budget.h"

namespace md {

namespace {

// A pipe of 256 KiB holds one piece of a fast transfer whole; the kernel may give less.
constexpr int kPipeBytes = 256 * 1024;
// Empty pipes a thread keeps for the next transfers; more are closed once empty.
constexpr std::size_t kIdlePipes = 32;

struct Pipe {
  int read_end = -1;
  int write_end = -1;
  std::size_t capacity = 0;
};

void Close(const Pipe& p) {
  ::close(p.read_end);
  ::close(p.write_end);
}

// Empty pipes kept by all threads together, and their bound under the descriptor limit.
std::atomic<std::size_t> g_idle_pipes{0};

// A place on a shelf for one more empty pipe, while all threads keep fewer than their bound.
bool Reserve() {
  static const std::size_t bound = IdlePipes(DescriptorLimit());
  if (g_idle_pipes.fetch_add(1, std::memory_order_relaxed) < bound) return true;
  g_idle_pipes.fetch_sub(1, std::memory_order_relaxed);
  return false;
}

// The empty pipes of the calling thread.
class PipeShelf {
 public:
  ~PipeShelf() {
    for (const auto& p : idle_) Close(p);
    g_idle_pipes.fetch_sub(idle_.size(), std::memory_order_relaxed);
  }
  bool Take(Pipe& out) {
    if (!idle_.empty()) {
      out = idle_.back();
      idle_.pop_back();
      g_idle_pipes.fetch_sub(1, std::memory_order_relaxed);
      return true;
    }
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return false;
    out.read_end = fds[0];
    out.write_end = fds[1];
    int size = ::fcntl(fds[1], F_SETPIPE_SZ, kPipeBytes);
    if (size <= 0) size = ::fcntl(fds[1], F_GETPIPE_SZ);
    out.capacity = size > 0 ? static_cast<std::size_t>(size) : 4096;
    return true;
  }
  // `p` must be empty; a pipe that still holds bytes of a failed transfer is closed instead.
  void Put(const Pipe& p) {
    if (idle_.size() < kIdlePipes && Reserve()) {
      idle_.push_back(p);
    } else {
      Close(p);
    }
  }

 private:
  std::vector<Pipe> idle_;
};

PipeShelf& Shelf() {
  thread_local PipeShelf shelf;
  return shelf;
}

// Holds a pipe for one transfer: back on the shelf when it ends empty, closed otherwise.
class PipeLease {
 public:
  PipeLease() { taken_ = Shelf().Take(pipe_); }
  ~PipeLease() {
    if (!taken_) return;
    if (held == 0) {
      Shelf().Put(pipe_);
    } else {
      Close(pipe_);
    }
  }
  PipeLease(const PipeLease&) = delete;
  PipeLease& operator=(const PipeLease&) = delete;

  bool Taken() const { return taken_; }
  const Pipe& Get() const { return pipe_; }
  std::size_t held = 0;  // bytes in the pipe

 private:
  Pipe pipe_;
  bool taken_ = false;
};

std::string ErrnoText(int err) {
  return std::strerror(err);
}

}  // namespace

boost::asio::awaitable<SpliceOutcome> SpliceBytes(SpliceEnd& source, SpliceEnd& sink,
                                                  std::size_t n) {
  PipeLease pipe;
  if (!pipe.Taken()) {
    co_return SpliceOutcome{Error("splice: no pipe: " + ErrnoText(errno)), false, true};
  }
  const Pipe& p = pipe.Get();
  std::size_t in = 0;  // bytes taken from the source
  while (in < n || pipe.held > 0) {
    bool moved = false;
    if (in < n && pipe.held < p.capacity) {
      const std::size_t want = std::min(n - in, p.capacity - pipe.held);
      const ssize_t r = ::splice(source.Descriptor(), nullptr, p.write_end, nullptr, want,
                                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (r > 0) {
        in += static_cast<std::size_t>(r);
        pipe.held += static_cast<std::size_t>(r);
        source.Moved(static_cast<std::size_t>(r));
        moved = true;
      } else if (r == 0) {
        co_return SpliceOutcome{source.Failed("partial message"), true};
      } else if (errno != EAGAIN && errno != EINTR) {
        co_return SpliceOutcome{source.Failed(ErrnoText(errno)), true};
      }
    }
    if (pipe.held > 0) {
      const ssize_t w = ::splice(p.read_end, nullptr, sink.Descriptor(), nullptr, pipe.held,
                                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (w > 0) {
        pipe.held -= static_cast<std::size_t>(w);
        sink.Moved(static_cast<std::size_t>(w));
        moved = true;
      } else if (w == 0 || (errno != EAGAIN && errno != EINTR)) {
        co_return SpliceOutcome{sink.Failed(w == 0 ? "nothing written" : ErrnoText(errno)), false};
      }
    }
    if (moved) continue;
    // Neither side could go on: wait for the one holding the transfer up. Bytes in the pipe wait
    // for the sink; an empty pipe waits for the source.
    if (pipe.held > 0) {
      if (auto st = co_await sink.WaitReady(); !st) co_return SpliceOutcome{st, false};
    } else {
      if (auto st = co_await source.WaitReady(); !st) co_return SpliceOutcome{st, true};
    }
  }
  co_return SpliceOutcome{Ok()};
}

}  // namespace md
