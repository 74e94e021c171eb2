#include "http/listener.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <future>

#include "http/live_connections.h"
#include "http/parking_lot.h"
#include "http/session.h"
#include "http/tls_context.h"
#include "obs/meter.h"

namespace md::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kInFlightName = "media_delivery_http_requests_in_flight";
constexpr std::string_view kInFlightHelp =
    "HTTP requests whose header has arrived and whose answer has not ended.";
constexpr std::string_view kOpenName = "media_delivery_http_open_connections";
constexpr std::string_view kOpenHelp =
    "Open HTTP connections (serving, waiting for a request or parked), by transport.";

void WriteStderr(std::string_view line) {
  std::string out(line);
  out.push_back('\n');
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, out.data(), out.size());
}

bool IsTemporaryAcceptError(const boost::system::error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case EPERM:
      return true;
    default:
      return false;
  }
}

// How long the accept loop rests at the connection limit before it looks again.
constexpr auto kLimitPause = std::chrono::milliseconds(20);
// The first and the longest rest after a failed accept (out of descriptors or memory).
constexpr auto kFirstRetry = std::chrono::milliseconds(10);
constexpr auto kLongestRetry = std::chrono::milliseconds(1000);

// Lines about a lasting condition: the first one, then at most one per interval.
class Throttled {
 public:
  bool Due() {
    const auto now = std::chrono::steady_clock::now();
    if (written_ && now - last_ < std::chrono::seconds(10)) return false;
    written_ = true;
    last_ = now;
    return true;
  }

 private:
  bool written_ = false;
  std::chrono::steady_clock::time_point last_;
};

Task<void> Rest(const asio::any_io_executor& exec, std::chrono::milliseconds d) {
  asio::steady_timer timer(exec, d);
  co_await timer.async_wait(kTuple);
}

}  // namespace

void ReportConnectionEnd(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    WriteStderr(std::string("http: connection failed: ") + ex.what());
  } catch (...) {
    WriteStderr("http: connection failed");
  }
}

std::size_t DefaultMaxConnections(std::size_t descriptor_limit, std::size_t io_threads) {
  std::size_t limit = descriptor_limit;
  if (limit == 0) {
    rlimit rl{};
    limit = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
      limit = static_cast<std::size_t>(rl.rlim_cur);
    } else if (rl.rlim_cur == RLIM_INFINITY) {
      limit = std::size_t{1} << 20;
    }
  }
  const std::size_t kept =
      std::clamp<std::size_t>(std::max(limit / 8, 4 * io_threads + 16), 64, 4096);
  // A tiny limit still serves: a few connections, each with what it needs.
  const std::size_t usable = limit > 2 * kept ? limit - kept : limit / 2;
  return std::max<std::size_t>(usable / kDescriptorsPerConnection, 1);
}

struct Listener::Impl : std::enable_shared_from_this<Listener::Impl> {
  Impl(Runtime& rt, HandlerFunc handler, ListenerOptions opts)
      : runtime(rt),
        options(std::move(opts)),
        shared(SessionShared::New()),
        acceptor(rt.Context()) {
    shared->handler = std::move(handler);
    shared->limits = options.limits;
  }

  Runtime& runtime;
  ListenerOptions options;
  std::shared_ptr<SessionShared> shared;
  std::shared_ptr<asio::ssl::context> tls;
  tcp::acceptor acceptor;
  std::string address;
  std::atomic<bool> closed{false};
  std::atomic<std::uint16_t> port{0};
  std::size_t max_connections = 0;
  // The gauges of this listener's requests in flight and open connections, read at scrape time
  // from the counts the connections keep anyway.
  obs::CallbackRegistration in_flight_gauge;
  obs::CallbackRegistration open_gauge;

  Task<Status> AcceptLoop() {
    auto self = shared_from_this();
    const auto exec = acceptor.get_executor();
    auto retry = kFirstRetry;
    std::size_t failed_accepts = 0;
    bool spell_logged = false;
    bool at_limit = false;
    Throttled limit_lines;
    Throttled error_lines;
    for (;;) {
      // At the limit (or out of descriptors below) the listener rests rather than spins: the
      // kernel keeps the newcomers in the backlog and the open connections go on being served.
      if (shared->open.load() >= max_connections) {
        if (!at_limit && limit_lines.Due()) {
          WriteStderr("http: " + std::to_string(max_connections) +
                      " connections open, the limit; new connections wait");
        }
        at_limit = true;
        co_await Rest(exec, kLimitPause);
        if (closed) co_return Error("http: Server closed");
        continue;
      }
      at_limit = false;
      auto [ec, socket] = co_await acceptor.async_accept(runtime.NextContext(), kTuple);
      if (ec) {
        if (closed) co_return Error("http: Server closed");
        if (IsTemporaryAcceptError(ec)) {
          // One line per spell of failures (and not every few moments), not one per retry.
          if (failed_accepts++ == 0 && error_lines.Due()) {
            WriteStderr("http: Accept error: " + ec.message() + "; retrying");
            spell_logged = true;
          }
          co_await Rest(exec, retry);
          retry = std::min(retry * 2, kLongestRetry);
          continue;
        }
        co_return Error("accept tcp " + address + ": " + ec.message());
      }
      if (spell_logged) {
        WriteStderr("http: accepting again after " + std::to_string(failed_accepts) +
                    " failed accepts");
        spell_logged = false;
      }
      failed_accepts = 0;
      retry = kFirstRetry;
      boost::system::error_code opt_ec;
      socket.set_option(tcp::no_delay(true), opt_ec);
      auto conn_exec = socket.get_executor();
      ConnectionRef held(*shared);
      if (tls) {
        asio::co_spawn(conn_exec, RunTls(std::move(socket), std::move(held), tls),
                       ReportConnectionEnd);
      } else {
        asio::co_spawn(conn_exec, RunPlain(std::move(socket), std::move(held)),
                       ReportConnectionEnd);
      }
    }
  }
};

Listener::Listener(Runtime& runtime, HandlerFunc handler, ListenerOptions options)
    : impl_(std::make_shared<Impl>(runtime, std::move(handler), std::move(options))) {}

Listener::~Listener() {
  Close();
}

Status Listener::Open() {
  auto& o = impl_->options;
  if (o.tls) {
    auto ctx = NewServerTlsContext(*o.tls);
    if (!ctx) return ctx.error();
    impl_->tls = std::move(*ctx);
  }
  if (o.trusted_proxies) {
    auto trusted = TrustedProxies::Parse(*o.trusted_proxies);
    if (!trusted) return trusted.error().Wrap("http");
    impl_->shared->trusted_proxies = std::move(*trusted);
  }
  impl_->max_connections = o.limits.max_connections > 0
                               ? o.limits.max_connections
                               : DefaultMaxConnections(0, impl_->runtime.Threads());

  impl_->address = o.host + ":" + std::to_string(o.port);
  boost::system::error_code ec;
  tcp::endpoint ep;
  if (o.host.empty()) {
    ep = tcp::endpoint(tcp::v6(), o.port);
  } else {
    tcp::resolver resolver(impl_->runtime.Context());
    auto results = resolver.resolve(o.host, std::to_string(o.port), ec);
    if (ec || results.empty()) {
      return Error("listen tcp " + impl_->address + ": " +
                   (ec ? ec.message() : std::string("no such host")));
    }
    ep = results.begin()->endpoint();
  }
  auto& acc = impl_->acceptor;
  acc.open(ep.protocol(), ec);
  if (ec && o.host.empty()) {
    // No IPv6 on this host: all IPv4 interfaces.
    ep = tcp::endpoint(tcp::v4(), o.port);
    ec.clear();
    acc.open(ep.protocol(), ec);
  }
  if (!ec && ep.protocol() == tcp::v6() && o.host.empty()) {
    acc.set_option(asio::ip::v6_only(false), ec);
  }
  if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    acc.close(ignored);
    return Error("listen tcp " + impl_->address + ": bind: " + ec.message());
  }
  impl_->port = acc.local_endpoint(ec).port();
  const SessionShared* shared = impl_->shared.get();
  auto& meter = obs::DefaultMeter();
  impl_->in_flight_gauge = meter.Callback(
      obs::Meter::Type::kGauge, kInFlightName, kInFlightHelp, {}, {},
      [shared] { return static_cast<double>(shared->in_flight.load(std::memory_order_relaxed)); });
  impl_->open_gauge = meter.Callback(
      obs::Meter::Type::kGauge, kOpenName, kOpenHelp, {"transport"}, {o.tls ? "tls" : "plain"},
      [shared] { return static_cast<double>(shared->open.load(std::memory_order_relaxed)); });
  return Ok();
}

std::uint16_t Listener::Port() const {
  return impl_->port;
}

Status Listener::Serve() {
  if (!impl_->acceptor.is_open()) return Error("http: listener is not open");
  auto done = std::make_shared<std::promise<Status>>();
  auto result = done->get_future();
  asio::co_spawn(impl_->acceptor.get_executor(), impl_->AcceptLoop(),
                 [done](std::exception_ptr e, Status st) {
                   done->set_value(e ? Status(Error("http: accept loop failed")) : std::move(st));
                 });
  impl_->runtime.Start();
  return result.get();
}

void Listener::Drain() {
  auto impl = impl_;
  if (impl->shared->draining.exchange(true)) return;
  Close();
  for (std::size_t i = 0; i < impl->runtime.Threads(); ++i) {
    auto& ctx = impl->runtime.ContextAt(i);
    asio::post(ctx, [shared = impl->shared, &ctx] {
      CloseParked(ctx, shared.get(), false);
      StopWaiting(ctx, shared.get());
    });
  }
}

std::size_t Listener::InFlight() const {
  return impl_->shared->in_flight.load();
}

std::size_t Listener::OpenConnections() const {
  return impl_->shared->open.load();
}

void Listener::Cut() {
  auto impl = impl_;
  for (std::size_t i = 0; i < impl->runtime.Threads(); ++i) {
    auto& ctx = impl->runtime.ContextAt(i);
    asio::post(ctx, [shared = impl->shared, &ctx] {
      CloseParked(ctx, shared.get(), true);
      CutLive(ctx, shared.get());
    });
  }
}

void Listener::Close() {
  auto impl = impl_;
  if (impl->closed.exchange(true)) return;
  asio::post(impl->acceptor.get_executor(), [impl] {
    boost::system::error_code ec;
    impl->acceptor.close(ec);
  });
}

}  // namespace md::http
