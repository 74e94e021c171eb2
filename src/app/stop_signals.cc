#include "app/stop_signals.h"

#include <fmt/format.h>

#include <csignal>
#include <cstdlib>

namespace md::app {

StopSignals::StopSignals(boost::asio::io_context& ctx, logging::LoggerPtr log,
                         std::function<void(int)> on_first)
    : set_(ctx, SIGINT, SIGTERM),
      ignored_(ctx, SIGHUP, SIGUSR1, SIGUSR2),
      log_(std::move(log)),
      on_first_(std::move(on_first)) {
  Wait();
  WaitIgnored();
}

StopSignals::~StopSignals() {
  boost::system::error_code ec;
  set_.clear(ec);
  // Clearing the set gives the signals back their default action, which ends the process.
  ignored_.clear(ec);
  IgnoreHarmlessSignals();
}

void StopSignals::WaitIgnored() {
  ignored_.async_wait([this](const boost::system::error_code& ec, int signo) {
    if (ec) return;
    log_->Warn(fmt::format("{} received and ignored; only SIGINT and SIGTERM stop the service",
                           SignalName(signo)));
    WaitIgnored();
  });
}

void IgnoreHarmlessSignals() {
  for (int signo : {SIGHUP, SIGUSR1, SIGUSR2}) std::signal(signo, SIG_IGN);
}

void StopSignals::Wait() {
  set_.async_wait([this](const boost::system::error_code& ec, int signo) {
    if (ec) return;  // cancelled: the set is going away
    if (received_.exchange(signo) != 0) {
      log_->Warn(fmt::format("shutting down: {} received again; exiting at once with status {}",
                             SignalName(signo), 128 + signo));
      // _Exit skips destructors and exit handlers, so a stuck shutdown cannot delay it. SIGINT
      // gives 130, SIGTERM 143.
      std::_Exit(128 + signo);
    }
    on_first_(signo);
    Wait();
  });
}

std::string SignalName(int signo) {
  switch (signo) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    case SIGUSR1:
      return "SIGUSR1";
    case SIGUSR2:
      return "SIGUSR2";
    default:
      return fmt::format("signal {}", signo);
  }
}

}  // namespace md::app
