#pragma once
// HTTP/1.1 exchanges with one endpoint over a keep-alive connection pool (internal to the S3
// client). Connections belong to the io_context of the coroutine that opened them and are only
// reused by coroutines of that same io_context. Safe for concurrent use.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace md::storage {

struct HttpRequest {
  std::string method;  // "GET", "HEAD", "PUT"
  std::string target;  // path and query, already encoded
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  // The header's value, or "" when absent.
  const std::string& Header(std::string_view lower_name) const;
};

struct HttpOutcome {
  bool ok = false;
  HttpResponse response;
  std::string error;     // what failed, when !ok
  bool partial = false;  // the answer's headers arrived, its body did not
};

struct TransportOptions {
  std::string host;  // "host[:port]"
  bool use_ssl = false;
  bool insecure_skip_verify = false;
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds io_timeout{30000};
  std::size_t max_idle_connections = 64;
  std::chrono::seconds max_idle_time{30};
};

class HttpTransport {
 public:
  explicit HttpTransport(TransportOptions options);
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  // One request and its whole answer. A pooled connection that turns out closed before any byte
  // of the answer arrived is replaced by a fresh one, once.
  boost::asio::awaitable<HttpOutcome> Exchange(
      const HttpRequest& request, std::optional<std::chrono::steady_clock::time_point> deadline);

  void CloseIdle();
  std::size_t IdleCount() const;
  std::uint64_t OpenedCount() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace md::storage
