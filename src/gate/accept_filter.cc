#include "gate/accept_filter.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>

namespace md::gate {
namespace {

struct Filter {
  std::atomic<bool> active{false};
  std::atomic<int> port{0};
  std::atomic<std::size_t> max_connections{0};
  std::atomic<std::size_t> open{0};
  std::atomic<int> reserve{-1};
  // One bit per descriptor: a connection of the API's port.
  std::unique_ptr<std::atomic<std::uint64_t>[]> marks;
  std::size_t mark_words = 0;
  std::mutex log_mu;  // guards warn and the counts below
  std::function<void(const std::string&)> warn;
  std::chrono::steady_clock::time_point last_log{};
  std::size_t shed_cap = 0;
  std::size_t shed_emfile = 0;
};

Filter& F() {
  static Filter* f = new Filter();  // never destroyed: close() may run during exit
  return *f;
}

int RealAccept4(int fd, sockaddr* addr, socklen_t* len, int flags) {
  return static_cast<int>(syscall(SYS_accept4, fd, addr, len, flags));
}
int RealClose(int fd) {
  return static_cast<int>(syscall(SYS_close, fd));
}

bool Marked(int fd, bool clear) {
  Filter& f = F();
  if (fd < 0 || static_cast<std::size_t>(fd) / 64 >= f.mark_words) return false;
  const std::uint64_t bit = std::uint64_t{1} << (fd % 64);
  auto& word = f.marks[static_cast<std::size_t>(fd) / 64];
  // Most descriptors closed are not the API's: a plain load spares them the read-modify-write.
  if ((word.load(std::memory_order_acquire) & bit) == 0) return false;
  if (!clear) return true;
  return (word.fetch_and(~bit, std::memory_order_acq_rel) & bit) != 0;
}

void Mark(int fd) {
  Filter& f = F();
  if (fd < 0 || static_cast<std::size_t>(fd) / 64 >= f.mark_words) return;
  f.marks[static_cast<std::size_t>(fd) / 64].fetch_or(std::uint64_t{1} << (fd % 64),
                                                      std::memory_order_acq_rel);
}

bool IsApiListener(int fd) {
  sockaddr_storage local{};
  socklen_t len = sizeof(local);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return false;
  int port = -1;
  if (local.ss_family == AF_INET) port = ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
  if (local.ss_family == AF_INET6) port = ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
  return port == F().port.load(std::memory_order_relaxed);
}

// Counts a refused connection and logs the counts at most once a second.
void Shed(bool emfile) {
  Filter& f = F();
  std::lock_guard lock(f.log_mu);
  (emfile ? f.shed_emfile : f.shed_cap)++;
  const auto now = std::chrono::steady_clock::now();
  if (now - f.last_log < std::chrono::seconds(1) || !f.warn) return;
  f.last_log = now;
  f.warn(fmt::format(
      "grpc api: connections refused: {} over the cap of {} connections, {} for want of "
      "descriptors; {} open",
      f.shed_cap, f.max_connections.load(), f.shed_emfile, f.open.load()));
  f.shed_cap = f.shed_emfile = 0;
}

}  // namespace

void InstallAcceptFilter(AcceptFilterOptions options) {
  Filter& f = F();
  {
    std::lock_guard lock(f.log_mu);
    f.warn = std::move(options.warn);
    if (!f.marks) {
      rlimit lim{};
      std::size_t fds = 65536;
      if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_max != RLIM_INFINITY) {
        fds = static_cast<std::size_t>(lim.rlim_max);
      }
      fds = std::min<std::size_t>(fds, std::size_t{1} << 20);
      f.mark_words = fds / 64 + 1;
      f.marks = std::make_unique<std::atomic<std::uint64_t>[]>(f.mark_words);
    }
  }
  f.port.store(options.port);
  f.max_connections.store(options.max_connections);
  if (f.reserve.load() < 0) f.reserve.store(open("/dev/null", O_RDONLY | O_CLOEXEC));
  f.active.store(true, std::memory_order_release);
}

std::size_t AcceptedConnections() {
  return F().open.load(std::memory_order_relaxed);
}

}  // namespace md::gate

using md::gate::F;

// grpc's accept. Connections of other listeners pass unchanged (the HTTP listener does not use
// accept4).
extern "C" int accept4(int fd, sockaddr* addr, socklen_t* len, int flags) {
  auto& f = md::gate::F();
  if (!f.active.load(std::memory_order_acquire)) return md::gate::RealAccept4(fd, addr, len, flags);
  for (;;) {
    const int conn = md::gate::RealAccept4(fd, addr, len, flags);
    if (conn < 0) {
      if ((errno != EMFILE && errno != ENFILE) || !md::gate::IsApiListener(fd)) return conn;
      // No descriptor left: give up the reserve to take the waiting connection and drop it, so
      // that the caller retries later and grpc keeps listening; then take the reserve back.
      const int reserve = f.reserve.exchange(-1);
      if (reserve < 0) {
        errno = EAGAIN;
        return -1;
      }
      md::gate::RealClose(reserve);
      const int dropped = md::gate::RealAccept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (dropped >= 0) md::gate::RealClose(dropped);
      f.reserve.store(open("/dev/null", O_RDONLY | O_CLOEXEC));
      md::gate::Shed(true);
      if (dropped < 0) {
        errno = EAGAIN;
        return -1;
      }
      continue;
    }
    if (!md::gate::IsApiListener(fd)) return conn;
    const std::size_t cap = f.max_connections.load(std::memory_order_relaxed);
    if (cap != 0 && f.open.load(std::memory_order_relaxed) >= cap) {
      md::gate::RealClose(conn);
      md::gate::Shed(false);
      continue;  // the next waiting connection, until none is left (EAGAIN)
    }
    md::gate::Mark(conn);
    f.open.fetch_add(1, std::memory_order_relaxed);
    return conn;
  }
}

extern "C" int close(int fd) {
  auto& f = md::gate::F();
  if (f.active.load(std::memory_order_acquire) && md::gate::Marked(fd, true)) {
    f.open.fetch_sub(1, std::memory_order_relaxed);
  }
  return md::gate::RealClose(fd);
}
