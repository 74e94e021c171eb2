#include "http/listener.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <future>
#include <mutex>

#include "http/live_connections.h"
#include "http/parking_lot.h"
#include "http/session.h"
#include "http/tls_context.h"
#include "obs/meter.h"
#include "util/descriptor_budget.h"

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

// Tells accept failures that may pass, such as descriptors running out (EMFILE) or a peer that
// left before it was accepted (ECONNABORTED), from those that end AcceptLoop.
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
  // A true answer uses up the interval, so ask only when a line would really be written: both
  // callers test their other condition first.
  bool Due() {
    const auto now = std::chrono::steady_clock::now();
    if (written_ && now - last_ < std::chrono::seconds(10)) return false;
    written_ = true;
    last_ = now;
    return true;
  }

 private:
  // Needed beside last_, whose default is the clock's epoch: a process started within ten seconds
  // of that epoch would otherwise lose its first line.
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
  const std::size_t limit = descriptor_limit != 0 ? descriptor_limit : DescriptorLimit();
  const std::size_t kept =
      std::clamp<std::size_t>(std::max(limit / 8, 5 * io_threads + 16), 64, 4096) +
      IdleDescriptors(limit);
  // A tiny limit still serves: a few connections, each with what it needs.
  const std::size_t usable = limit > 2 * kept ? limit - kept : limit / 2;
  return std::max<std::size_t>(usable / kDescriptorsPerConnection, 1);
}

constexpr std::string_view kServerClosed = "http: Server closed";

// The lines about lasting conditions, shared by the accept loops of every thread: one line per
// spell of failed accepts and at most one per interval for the connection limit, as if one loop
// accepted for the whole listener. Taken only off the common path.
struct AcceptLines {
  std::mutex mu;
  Throttled limit;            // guarded by mu
  Throttled errors;           // guarded by mu
  std::size_t failed = 0;     // accepts failed in the current spell; guarded by mu
  bool spell_logged = false;  // guarded by mu
};

struct Listener::Impl : std::enable_shared_from_this<Listener::Impl> {
  Impl(Runtime& rt, HandlerFunc handler, ListenerOptions opts)
      : runtime(rt), options(std::move(opts)), shared(SessionShared::New()) {
    shared->handler = std::move(handler);
    shared->limits = options.limits;
  }

  Runtime& runtime;
  ListenerOptions options;
  std::shared_ptr<SessionShared> shared;
  std::shared_ptr<asio::ssl::context> tls;
  // One socket per I/O context, all bound to the same address (SO_REUSEPORT): the kernel spreads
  // the new connections over them, and each context serves what its own socket accepted.
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::string address;
  std::atomic<bool> closed{false};
  std::atomic<std::uint16_t> port{0};
  std::size_t max_connections = 0;
  AcceptLines lines;
  // The gauges of this listener's requests in flight and open connections, read at scrape time
  // from the counts the connections keep anyway.
  obs::CallbackRegistration in_flight_gauge;
  obs::CallbackRegistration open_gauge;

  void LimitReached() {
    std::lock_guard lock(lines.mu);
    if (lines.limit.Due()) {
      WriteStderr("http: " + std::to_string(max_connections) +
                  " connections open, the limit; new connections wait");
    }
  }

  void AcceptFailed(const boost::system::error_code& ec) {
    std::lock_guard lock(lines.mu);
    // One line per spell of failures (and not every few moments), not one per retry.
    if (lines.failed++ == 0 && lines.errors.Due()) {
      WriteStderr("http: Accept error: " + ec.message() + "; retrying");
      lines.spell_logged = true;
    }
  }

  void AcceptingAgain() {
    std::lock_guard lock(lines.mu);
    if (lines.spell_logged) {
      WriteStderr("http: accepting again after " + std::to_string(lines.failed) +
                  " failed accepts");
      lines.spell_logged = false;
    }
    lines.failed = 0;
  }

  // The accept loop of the i-th context. A place among the open connections is taken before each
  // accept, so that the loops of all threads together never pass the limit; at the limit (or out
  // of descriptors below) a loop rests rather than spins: the kernel keeps the newcomers in the
  // backlog and the open connections go on being served.
  Task<Status> AcceptLoop(std::size_t i) {
    auto self = shared_from_this();
    tcp::acceptor& acceptor = *acceptors[i];
    auto& ctx = runtime.ContextAt(i);
    const auto exec = acceptor.get_executor();
    auto retry = kFirstRetry;
    bool at_limit = false;
    bool failing = false;  // this loop's accepts failed since its last success
    for (;;) {
      if (closed) co_return Error(std::string(kServerClosed));
      std::optional<ConnectionRef> place = ConnectionRef::Admit(*shared, max_connections);
      if (!place) {
        if (!at_limit) LimitReached();
        at_limit = true;
        co_await Rest(exec, kLimitPause);
        continue;
      }
      at_limit = false;
      boost::system::error_code ec;
      ConnectionSocket socket = acceptor.accept(ctx, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        place.reset();  // nobody waits: the place goes back while this loop waits for one
        auto [wec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, kTuple);
        if (closed) co_return Error(std::string(kServerClosed));
        if (wec) co_return Error("accept tcp " + address + ": " + wec.message());
        continue;
      }
      if (ec) {
        place.reset();
        if (closed) co_return Error(std::string(kServerClosed));
        if (IsTemporaryAcceptError(ec)) {
          AcceptFailed(ec);
          failing = true;
          co_await Rest(exec, retry);
          retry = std::min(retry * 2, kLongestRetry);
          continue;
        }
        co_return Error("accept tcp " + address + ": " + ec.message());
      }
      if (failing) {
        AcceptingAgain();
        failing = false;
        retry = kFirstRetry;
      }
      boost::system::error_code opt_ec;
      socket.set_option(tcp::no_delay(true), opt_ec);
      if (tls) {
        asio::co_spawn(ctx, RunTls(std::move(socket), std::move(*place), tls), ReportConnectionEnd);
      } else {
        asio::co_spawn(ctx, RunPlain(std::move(socket), std::move(*place)), ReportConnectionEnd);
      }
    }
  }

  // Closes every socket of the group, each on its own context (thread-safe).
  void CloseAcceptors() {
    auto self = shared_from_this();
    for (std::size_t i = 0; i < acceptors.size(); ++i) {
      runtime.Post(i, [self, acc = acceptors[i].get()] {
        boost::system::error_code ec;
        acc->close(ec);
      });
    }
  }

  // Opens, binds and starts listening on one socket of the group.
  boost::system::error_code Bind(tcp::acceptor& acc, const tcp::endpoint& ep, bool dual_stack) {
    boost::system::error_code ec;
    acc.open(ep.protocol(), ec);
    if (!ec && dual_stack) acc.set_option(asio::ip::v6_only(false), ec);
    if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) {
      const int on = 1;
      if (::setsockopt(acc.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
        ec.assign(errno, boost::system::system_category());
      }
    }
    if (!ec) acc.bind(ep, ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) acc.non_blocking(true, ec);
    if (ec) {
      boost::system::error_code ignored;
      acc.close(ignored);
    }
    return ec;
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
    // Blocking, and on a context of its own: the runtime's may be running on their threads.
    asio::io_context local(1);
    tcp::resolver resolver(local);
    auto results = resolver.resolve(o.host, std::to_string(o.port), ec);
    if (ec || results.empty()) {
      return Error("listen tcp " + impl_->address + ": " +
                   (ec ? ec.message() : std::string("no such host")));
    }
    ep = results.begin()->endpoint();
  }
  // The address is first bound alone, without SO_REUSEPORT: a port another socket listens on
  // (another instance, even one sharing its port this way) fails the start as it always did, and
  // port 0 picks the port the whole group then binds.
  asio::io_context probing(1);
  tcp::acceptor probe(probing);
  probe.open(ep.protocol(), ec);
  if (ec && o.host.empty()) {
    // No IPv6 on this host: all IPv4 interfaces.
    ep = tcp::endpoint(tcp::v4(), o.port);
    ec.clear();
    probe.open(ep.protocol(), ec);
  }
  const bool dual_stack = ep.protocol() == tcp::v6() && o.host.empty();
  if (!ec && dual_stack) probe.set_option(asio::ip::v6_only(false), ec);
  if (!ec) probe.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) probe.bind(ep, ec);
  if (!ec) ep.port(probe.local_endpoint(ec).port());
  if (ec) {
    boost::system::error_code ignored;
    probe.close(ignored);
    return Error("listen tcp " + impl_->address + ": bind: " + ec.message());
  }
  probe.close(ec);
  // Each socket of the group is made, bound and (on a failure) dropped by its own context.
  auto& runtime = impl_->runtime;
  for (std::size_t i = 0; i < runtime.Threads(); ++i) {
    boost::system::error_code bec;
    runtime.RunOn(i, [&] {
      auto acc = std::make_unique<tcp::acceptor>(runtime.ContextAt(i));
      bec = impl_->Bind(*acc, ep, dual_stack);
      if (!bec) impl_->acceptors.push_back(std::move(acc));
    });
    if (bec) {
      for (std::size_t j = 0; j < impl_->acceptors.size(); ++j) {
        runtime.RunOn(j, [&] { impl_->acceptors[j].reset(); });
      }
      impl_->acceptors.clear();
      return Error("listen tcp " + impl_->address + ": bind: " + bec.message());
    }
  }
  impl_->port = ep.port();
  const SessionShared* shared = impl_->shared.get();
  auto& meter = obs::DefaultMeter();
  impl_->in_flight_gauge =
      meter.Callback(obs::Meter::Type::kGauge, kInFlightName, kInFlightHelp, {}, {},
                     [shared] { return static_cast<double>(shared->in_flight.Sum()); });
  impl_->open_gauge = meter.Callback(obs::Meter::Type::kGauge, kOpenName, kOpenHelp, {"transport"},
                                     {o.tls ? "tls" : "plain"},
                                     [shared] { return static_cast<double>(shared->Open()); });
  return Ok();
}

std::uint16_t Listener::Port() const {
  return impl_->port;
}

Status Listener::Serve() {
  auto impl = impl_;
  if (impl->acceptors.empty()) return Error("http: listener is not open");
  // Every loop ends when the listener closes; the first one that fails otherwise closes it, and
  // its error is what Serve() returns.
  struct Outcome {
    std::mutex mu;
    std::size_t running = 0;        // guarded by mu
    std::optional<Status> failure;  // guarded by mu
    std::promise<Status> done;
  };
  auto outcome = std::make_shared<Outcome>();
  outcome->running = impl->acceptors.size();
  auto result = outcome->done.get_future();
  for (std::size_t i = 0; i < impl->acceptors.size(); ++i) {
    // Started by the context itself: the pool may be running already (the gRPC API starts it).
    impl->runtime.Post(i, [impl, outcome, i] {
      asio::co_spawn(impl->runtime.ContextAt(i), impl->AcceptLoop(i),
                     [impl, outcome](std::exception_ptr e, Status st) {
                       if (e) st = Error("http: accept loop failed");
                       const bool failed = !st.ok() && st.error().Text() != kServerClosed;
                       bool last = false;
                       {
                         std::lock_guard lock(outcome->mu);
                         if (failed && !outcome->failure) outcome->failure = st;
                         last = --outcome->running == 0;
                       }
                       if (failed) {
                         impl->closed = true;
                         impl->CloseAcceptors();
                       }
                       if (last) {
                         outcome->done.set_value(outcome->failure ? std::move(*outcome->failure)
                                                                  : Status(std::move(st)));
                       }
                     });
    });
  }
  impl->runtime.Start();
  return result.get();
}

void Listener::Drain() {
  auto impl = impl_;
  if (impl->shared->draining.exchange(true)) return;
  Close();
  for (std::size_t i = 0; i < impl->runtime.Threads(); ++i) {
    auto& ctx = impl->runtime.ContextAt(i);
    impl->runtime.Post(i, [shared = impl->shared, &ctx] {
      CloseParked(ctx, shared.get(), false);
      StopWaiting(ctx, shared.get());
    });
  }
}

std::size_t Listener::InFlight() const {
  return static_cast<std::size_t>(impl_->shared->in_flight.Sum());
}

std::size_t Listener::OpenConnections() const {
  return impl_->shared->Open();
}

void Listener::Cut() {
  auto impl = impl_;
  for (std::size_t i = 0; i < impl->runtime.Threads(); ++i) {
    auto& ctx = impl->runtime.ContextAt(i);
    impl->runtime.Post(i, [shared = impl->shared, &ctx] {
      CloseParked(ctx, shared.get(), true);
      CutLive(ctx, shared.get());
    });
  }
}

void Listener::Close() {
  if (impl_->closed.exchange(true)) return;
  impl_->CloseAcceptors();
}

}  // namespace md::http
