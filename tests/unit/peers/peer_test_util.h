/*
 * Gives peer tests a logger whose lines land in a mutex-guarded vector, and client options in
 * which only the hosts and the request timeout are set.
 */
#pragma once
// Shared bits of the peer tests: running a coroutine to its end, capturing log lines, client
// records pointing at fake peers.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fakes/run.h"
#include "logging/logger.h"
#include "peers/connection.h"

namespace md::testing {

class LogCapture {
 public:
  LogCapture() {
    logging::Logger::Options opts;
    // The sink holds its own references to the vector and the mutex, so a logger that outlives
    // this object still writes into live memory.
    opts.sink = [lines = lines_, mu = mu_](std::string_view line) {
      std::lock_guard lock(*mu);
      lines->emplace_back(line);
    };
    logger_ = std::make_shared<logging::Logger>(std::move(opts));
  }
  const logging::LoggerPtr& Logger() const { return logger_; }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(*mu_);
    return *lines_;
  }
  // Counts lines, not occurrences: a line holding the needle twice adds one. It searches the copy
  // from Lines(), so logging can go on meanwhile.
  int Count(std::string_view needle) const {
    int n = 0;
    for (const auto& l : Lines()) n += l.find(needle) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  std::shared_ptr<std::vector<std::string>> lines_ = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();
  logging::LoggerPtr logger_;
};

inline peers::ClientOptions ClientFor(std::vector<std::string> hosts,
                                      std::chrono::nanoseconds timeout = std::chrono::seconds(5)) {
  peers::ClientOptions c;
  c.hosts = std::move(hosts);
  c.request_timeout = timeout;
  return c;
}

}  // namespace md::testing
