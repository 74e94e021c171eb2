#pragma once
// Termination signals while the service serves: the first SIGINT or SIGTERM begins an orderly stop
// (the callback runs on the given context's thread, not in a signal handler); a second one ends the
// process at once with status 128 + the signal's number, as a shell reports death by that signal.
// SIGHUP, SIGUSR1 and SIGUSR2 (a closing terminal, a reload, a log-rotation hook) are ignored, each
// arrival with one warning line; SIGQUIT keeps its default action.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <functional>
#include <string_view>

#include "logging/logger.h"

namespace md::app {

class StopSignals {
 public:
  StopSignals(boost::asio::io_context& ctx, logging::LoggerPtr log,
              std::function<void(int signo)> on_first);
  // Back to the default action of SIGINT and SIGTERM; the ignored signals stay ignored.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // The first signal's number; 0 while none came. Thread-safe.
  int Received() const { return received_; }

 private:
  void Wait();
  void WaitIgnored();

  boost::asio::signal_set set_;
  boost::asio::signal_set ignored_;
  logging::LoggerPtr log_;
  std::function<void(int)> on_first_;
  std::atomic<int> received_{0};
};

// Sets SIGHUP, SIGUSR1 and SIGUSR2 to be ignored (before StopSignals exists and after it is gone).
void IgnoreHarmlessSignals();

// "SIGINT", "SIGTERM", "SIGHUP", "SIGUSR1", "SIGUSR2", or "signal <n>".
std::string SignalName(int signo);

}  // namespace md::app
