#include "http/listener.h"

#include <unistd.h>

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

#include "http/session.h"
#include "http/tls_context.h"

namespace md::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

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

}  // namespace

struct Listener::Impl : std::enable_shared_from_this<Listener::Impl> {
  Impl(Runtime& rt, HandlerFunc handler, ListenerOptions opts)
      : runtime(rt),
        options(std::move(opts)),
        shared(std::make_shared<SessionShared>(SessionShared{std::move(handler), options.limits})),
        acceptor(rt.Context()) {}

  Runtime& runtime;
  ListenerOptions options;
  std::shared_ptr<SessionShared> shared;
  std::shared_ptr<asio::ssl::context> tls;
  tcp::acceptor acceptor;
  std::string address;
  std::atomic<bool> closed{false};
  std::atomic<std::uint16_t> port{0};

  Task<Status> AcceptLoop() {
    auto self = shared_from_this();
    auto backoff = std::chrono::milliseconds(5);
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(runtime.NextContext(), kTuple);
      if (ec) {
        if (closed) co_return Error("http: Server closed");
        if (IsTemporaryAcceptError(ec)) {
          WriteStderr("http: Accept error: " + ec.message() + "; retrying");
          asio::steady_timer timer(acceptor.get_executor(), backoff);
          co_await timer.async_wait(kTuple);
          backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
          continue;
        }
        co_return Error("accept tcp " + address + ": " + ec.message());
      }
      backoff = std::chrono::milliseconds(5);
      boost::system::error_code opt_ec;
      socket.set_option(tcp::no_delay(true), opt_ec);
      auto exec = socket.get_executor();
      auto on_end = [](std::exception_ptr e) {
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          WriteStderr(std::string("http: connection failed: ") + ex.what());
        } catch (...) {
          WriteStderr("http: connection failed");
        }
      };
      if (tls) {
        asio::co_spawn(exec, RunTls(std::move(socket), shared, tls), on_end);
      } else {
        asio::co_spawn(exec, RunPlain(std::move(socket), shared), on_end);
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

void Listener::Close() {
  auto impl = impl_;
  if (impl->closed.exchange(true)) return;
  asio::post(impl->acceptor.get_executor(), [impl] {
    boost::system::error_code ec;
    impl->acceptor.close(ec);
  });
}

}  // namespace md::http
