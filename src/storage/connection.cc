#include "storage/connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <cerrno>

#include "storage/awaiting.h"
#include "storage/stall_deadline.h"
#include "util/inbox.h"

namespace md::storage {

namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Splits "host[:port]" (IPv6 literals in brackets) and fills in the scheme's port.
std::pair<std::string, std::string> SplitHostPort(const std::string& host, bool use_ssl) {
  std::string name = host;
  std::string port = use_ssl ? "443" : "80";
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close != std::string::npos) {
      name = host.substr(1, close - 1);
      if (close + 1 < host.size() && host[close + 1] == ':') port = host.substr(close + 2);
    }
  } else {
    auto colon = host.rfind(':');
    if (colon != std::string::npos && host.find(':') == colon) {
      name = host.substr(0, colon);
      port = host.substr(colon + 1);
    }
  }
  return {name, port};
}

// A socket error's text; running out of descriptors says which limit to look at.
std::string SocketError(const boost::system::error_code& ec) {
  if (ec == boost::system::errc::too_many_files_open) {
    rlimit rl{};
    const std::string limit = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY
                                  ? fmt::format(" of {}", static_cast<std::uint64_t>(rl.rlim_cur))
                                  : std::string();
    return fmt::format(
        "{}: the process is out of file descriptors (its limit{}); raise the limit (ulimit -n, "
        "LimitNOFILE) or lower the cap on HTTP connections",
        ec.message(), limit);
  }
  if (ec == boost::system::errc::too_many_files_open_in_system) {
    return fmt::format("{}: the system is out of file descriptors (fs.file-max)", ec.message());
  }
  return ec.message();
}

bool IsIpLiteral(const std::string& name) {
  boost::system::error_code ec;
  asio::ip::make_address(name, ec);
  return !ec;
}

}  // namespace

bool Connection::LooksAlive() {
  auto& sock = Sock();
  if (!sock.is_open()) return false;
  char byte;
  ssize_t n = ::recv(sock.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

std::optional<SteadyClock::duration> StepTimeout(SteadyClock::duration limit,
                                                 std::optional<SteadyClock::time_point> deadline) {
  if (!deadline) return limit;
  auto left = *deadline - SteadyClock::now();
  if (left <= SteadyClock::duration::zero()) return std::nullopt;
  return std::min(limit, left);
}

Connector::Connector(const TransportOptions& options)
    : host_(options.host),
      use_ssl_(options.use_ssl),
      insecure_skip_verify_(options.insecure_skip_verify),
      connect_timeout_(options.connect_timeout) {
  std::tie(host_name_, port_) = SplitHostPort(host_, use_ssl_);
  if (use_ssl_) {
    tls_context_ = std::make_unique<ssl::context>(ssl::context::tls_client);
    if (insecure_skip_verify_) {
      tls_context_->set_verify_mode(ssl::verify_none);
    } else {
      tls_context_->set_default_verify_paths();
      tls_context_->set_verify_mode(ssl::verify_peer);
    }
  }
}

asio::awaitable<Dialled> Connector::Connect(std::optional<SteadyClock::time_point> deadline) {
  auto ex = co_await asio::this_coro::executor;
  auto& owner = asio::query(ex, asio::execution::context);
  // Sockets live on the io_context itself, not on the caller's strand, so that any later
  // coroutine of the same io_context may use them.
  asio::any_io_executor sock_ex = ex;
  using IoExecutor = asio::io_context::executor_type;
  if (auto* strand = ex.target<asio::strand<IoExecutor>>()) {
    sock_ex = strand->get_inner_executor();
  }

  auto timeout = StepTimeout(connect_timeout_, deadline);
  if (!timeout) co_return Dialled{nullptr, "context deadline exceeded"};

  // Off this thread: the I/O pool's contexts take no locks, which asio's own lookups need.
  auto [rec, endpoints] = co_await ResolveName(host_name_, port_);
  if (rec) co_return Dialled{nullptr, fmt::format("resolve {}: {}", host_name_, rec.message())};

  auto conn = std::make_unique<Connection>();
  conn->owner = &owner;
  conn->deadlines = &StallDeadlinesOf(owner);
  conn->buffer.reserve(kReadBufferSize);
  if (use_ssl_) {
    conn->tls = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(sock_ex, *tls_context_);
  } else {
    conn->plain = std::make_unique<Socket>(sock_ex);
  }
  Socket& sock = conn->Sock();
  // Each address in turn, on a socket made here: a connect to a list of addresses closes the
  // socket and makes it anew for each, and reports one it could not make (another thread took
  // the descriptor just freed) as a cancelled connect, while a process out of descriptors must
  // say so.
  const auto connect_by = SteadyClock::now() + *timeout;
  boost::system::error_code cec = asio::error::not_found;  // no address
  for (auto it = endpoints.begin(); it != endpoints.end(); ++it) {
    boost::system::error_code oec;
    if (sock.is_open()) sock.close(oec);
    sock.open(it->endpoint().protocol(), oec);
    if (oec) {
      co_return Dialled{nullptr, fmt::format("dial tcp {}: socket: {}", host_, SocketError(oec)),
                        oec == boost::system::errc::too_many_files_open};
    }
    StallDeadline limit(*conn->deadlines, sock, connect_by - SteadyClock::now());
    std::tie(cec) = co_await sock.async_connect(it->endpoint(), kUse);
    if (limit.Stop() && cec) cec = beast::error::timeout;
    if (!cec || cec == beast::error::timeout) break;
  }
  if (cec) {
    co_return Dialled{nullptr,
                      fmt::format("dial tcp {}: connect: {}", host_,
                                  cec == beast::error::timeout ? "i/o timeout" : SocketError(cec))};
  }
  sock.set_option(tcp::no_delay(true));
  if (conn->tls) {
    if (!IsIpLiteral(host_name_)) {
      SSL_set_tlsext_host_name(conn->tls->native_handle(), host_name_.c_str());
    }
    if (!insecure_skip_verify_) {
      conn->tls->set_verify_callback(ssl::host_name_verification(host_name_));
    }
    auto& lowest = beast::get_lowest_layer(*conn->tls);
    lowest.expires_after(*timeout);
    auto [hec] = co_await conn->tls->async_handshake(ssl::stream_base::client, kUse);
    if (hec) {
      co_return Dialled{nullptr,
                        fmt::format("tls handshake with {}: {}", host_,
                                    hec == beast::error::timeout ? "i/o timeout" : hec.message())};
    }
    lowest.expires_never();
  }
  opened_.fetch_add(1, std::memory_order_relaxed);
  co_return Dialled{std::move(conn), {}};
}

}  // namespace md::storage
