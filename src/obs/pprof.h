#pragma once
// The optional profiling listener: plain HTTP on all interfaces with the process's diagnostic
// pages. It runs on a thread of its own and never touches the service's threads or state.
//
// Pages:
//   /debug/vars            process figures as JSON (cmdline, memory, threads, fds, cpu, uptime)
//   /debug/pprof/          index of what this runtime offers
//   /debug/pprof/cmdline   the command line, arguments separated by NUL
//   /debug/pprof/status    /proc/self/status
//   /debug/pprof/maps      /proc/self/maps
//   /debug/pprof/<other>   501: CPU and heap profiles are taken with external tools here

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.h"

namespace md::obs {

struct DebugPage {
  int status = 200;
  std::string content_type;
  std::string body;
  std::string location;  // for redirects
};

// The answer to one request target (path with an optional query, which is ignored).
DebugPage RenderDebugPage(std::string_view target);

// The HTTP listener serving RenderDebugPage. Stops (and joins its thread) when destroyed.
class PprofServer {
 public:
  // Listens on all interfaces at `port` (0 picks a free port). Error: the listener's reason.
  static Result<std::unique_ptr<PprofServer>> Listen(std::uint16_t port);
  ~PprofServer();
  PprofServer(const PprofServer&) = delete;
  PprofServer& operator=(const PprofServer&) = delete;

  std::uint16_t Port() const;

  struct Impl;
  explicit PprofServer(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// The listener task of the entry point: nothing when disabled; when the port cannot be opened,
// the line "error start pprof" goes to `plain_log` and the service goes on without it.
std::unique_ptr<PprofServer> StartPprof(bool enabled, std::uint16_t port,
                                        const std::function<void(std::string_view)>& plain_log);

}  // namespace md::obs
