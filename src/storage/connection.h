#pragma once
// One keep-alive connection to the store (plain TCP or TLS) and the dialling that makes it: name
// resolution, the socket, the connect and the TLS handshake, each within its time limit. Internal
// to HttpTransport.

#include <algorithm>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "storage/http_transport.h"
#include "util/deadline_sweep.h"

namespace md::storage {

using SteadyClock = std::chrono::steady_clock;

// Room kept free in a connection's read buffer: a read asks for at most the buffer's free space,
// and without room a 2 MB body would arrive in thousands of small reads.
inline constexpr std::size_t kReadBufferSize = 64 * 1024;

// What the buffer holds, as text.
inline std::string_view BufferText(const boost::beast::flat_buffer& buffer) {
  return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

// How much to ask of the socket in one read into the buffer: its free room, and never too little.
inline std::size_t ReadRoom(const boost::beast::flat_buffer& buffer) {
  constexpr std::size_t kLeast = 4096;
  return std::max(buffer.capacity() - buffer.size(), kLeast);
}

using Socket = boost::beast::tcp_stream::socket_type;

struct Connection {
  boost::asio::execution_context* owner = nullptr;
  DeadlineSweep* deadlines = nullptr;  // the stall limits of `owner`'s steps
  // Plain, the socket itself: its steps' limits are entries of `deadlines`, so a stream's timers
  // and shared state around every operation would only cost.
  std::unique_ptr<Socket> plain;
  std::unique_ptr<boost::beast::ssl_stream<boost::beast::tcp_stream>> tls;
  boost::beast::flat_buffer buffer;
  SteadyClock::time_point idle_since{};

  Socket& Sock() { return plain ? *plain : boost::beast::get_lowest_layer(*tls).socket(); }

  // An idle keep-alive connection is usable when the peer has neither closed it nor sent
  // anything unasked (for TLS that would be a close_notify).
  bool LooksAlive();
};

// Time left for one step: the stall limit, cut short by the caller's deadline; none once the
// deadline has passed.
std::optional<SteadyClock::duration> StepTimeout(SteadyClock::duration limit,
                                                 std::optional<SteadyClock::time_point> deadline);

// A dial's outcome: the connection, or what failed and whether the process was out of
// descriptors for its socket (then idle connections may be closed to make room).
struct Dialled {
  std::unique_ptr<Connection> conn;
  std::string error;
  bool out_of_descriptors = false;
};

// Opens connections to one endpoint.
class Connector {
 public:
  explicit Connector(const TransportOptions& options);

  // A new connection owned by the calling coroutine's io_context, or what failed ("dial tcp
  // ...", "tls handshake with ...", "context deadline exceeded").
  boost::asio::awaitable<Dialled> Connect(std::optional<SteadyClock::time_point> deadline);

  std::uint64_t Opened() const { return opened_.load(std::memory_order_relaxed); }

 private:
  const std::string host_;  // as configured: "host[:port]"
  const bool use_ssl_;
  const bool insecure_skip_verify_;
  const std::chrono::milliseconds connect_timeout_;
  std::string host_name_;
  std::string port_;
  std::unique_ptr<boost::asio::ssl::context> tls_context_;
  std::atomic<std::uint64_t> opened_{0};
};

}  // namespace md::storage
