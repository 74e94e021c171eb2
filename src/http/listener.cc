#include "http/listener.h"

#include <sys/socket.h>
#include <unistd.h>
#include <array>
#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <future>
#include <optional>

namespace md::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

void WriteStderr(std::string_view line) {
  std::string out(line);
  out.push_back('\n');
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, out.data(), out.size());
}

// The Date header, formatted once per second per thread.
const std::string& HttpDate() {
  thread_local std::time_t last = 0;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != last || text.empty()) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    const auto n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text.assign(buf, n);
    last = now;
  }
  return text;
}

void AppendClean(std::string& out, std::string_view s) {
  // A CR or LF from a handler must never split the header block.
  for (char c : s) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

std::string RemoteAddress(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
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

struct Shared {
  HandlerFunc handler;
  ServerLimits limits;
};

// The response of one request, written straight to the connection: the header block is held back
// until the first body bytes (or the end), so a whole answer leaves in one write; the body is sent
// with Content-Length when the handler declared it, chunked otherwise.
template <class Stream>
class SessionWriter final : public ResponseWriter {
 public:
  SessionWriter(Stream& stream, const ServerLimits& limits, bool head, bool http10, bool keep_alive,
                std::shared_ptr<CancelSignal> cancel)
      : stream_(stream),
        limits_(limits),
        is_head_(head),
        http10_(http10),
        keep_alive_(keep_alive),
        cancel_(std::move(cancel)) {}

  HeaderMap& Header() override { return header_; }

  Task<Status> WriteHeader(int status) override {
    if (committed_) co_return Ok();  // a second status is ignored, as the status line is fixed
    status_ = status;
    committed_ = true;
    co_return Ok();
  }

  Task<Status> Write(std::string_view data) override {
    if (!committed_) {
      status_ = 200;
      committed_ = true;
    }
    if (failed_) co_return Error("http: connection is closed");
    if (data.empty()) co_return Ok();
    if (!head_sent_) BuildHead(false);
    size_ += static_cast<std::int64_t>(data.size());
    if (discard_body_) {
      if (!head_sent_) co_return co_await Send(block_, {}, {});
      co_return Ok();
    }
    if (declared_ && size_ > *declared_) {
      must_close_ = true;
      co_return Error("http: wrote more than the declared Content-Length");
    }
    std::string_view prefix;
    std::string_view suffix;
    if (!head_sent_) {
      prefix_ = std::move(block_);
    } else {
      prefix_.clear();
    }
    if (chunked_) {
      char hex[20];
      auto r = std::to_chars(hex, hex + sizeof hex, data.size(), 16);
      prefix_.append(hex, r.ptr);
      prefix_.append("\r\n");
      suffix = "\r\n";
    }
    prefix = prefix_;
    co_return co_await Send(prefix, data, suffix);
  }

  bool Committed() const override { return committed_; }
  int StatusCode() const override { return status_; }
  std::int64_t Size() const override { return size_; }

  // Ends the response. The connection may be reused only when it succeeds and !MustClose().
  Task<Status> Finish() {
    if (!committed_) {
      status_ = 200;
      committed_ = true;
    }
    if (failed_) co_return Error("http: connection is closed");
    if (!head_sent_) {
      BuildHead(true);
      co_return co_await Send(block_, {}, {});
    }
    if (chunked_) co_return co_await Send("0\r\n\r\n", {}, {});
    if (declared_ && size_ < *declared_ && !discard_body_) must_close_ = true;
    co_return Ok();
  }

  bool MustClose() const { return must_close_ || failed_; }

 private:
  void BuildHead(bool finishing) {
    const bool no_body_status = status_ < 200 || status_ == 204 || status_ == 304;
    discard_body_ = is_head_ || no_body_status;
    header_.Del("Transfer-Encoding");
    if (no_body_status) {
      header_.Del("Content-Length");
    } else if (auto cl = header_.Get("Content-Length"); !cl.empty()) {
      std::int64_t n = 0;
      auto r = std::from_chars(cl.data(), cl.data() + cl.size(), n);
      if (r.ec == std::errc() && r.ptr == cl.data() + cl.size() && n >= 0) {
        declared_ = n;
      } else {
        header_.Del("Content-Length");
      }
    }
    if (!discard_body_ && !declared_) {
      if (finishing) {
        header_.Set("Content-Length", "0");
        declared_ = 0;
      } else if (http10_) {
        must_close_ = true;  // HTTP/1.0 has no chunked framing: the body ends with the connection
      } else {
        chunked_ = true;
      }
    }
    if (auto c = header_.Get("Connection"); !c.empty() && beast::iequals(c, "close")) {
      must_close_ = true;
    }
    header_.Del("Connection");
    if (!keep_alive_) must_close_ = true;

    block_.clear();
    block_.reserve(256);
    block_.append("HTTP/1.1 ");
    block_.append(std::to_string(status_));
    block_.push_back(' ');
    block_.append(bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(status_))));
    block_.append("\r\n");
    if (!header_.Has("Date")) {
      block_.append("Date: ");
      block_.append(HttpDate());
      block_.append("\r\n");
    }
    for (const auto& [name, value] : header_.All()) {
      AppendClean(block_, name);
      block_.append(": ");
      AppendClean(block_, value);
      block_.append("\r\n");
    }
    if (chunked_) block_.append("Transfer-Encoding: chunked\r\n");
    if (must_close_) {
      block_.append("Connection: close\r\n");
    } else if (http10_) {
      block_.append("Connection: keep-alive\r\n");
    }
    block_.append("\r\n");
  }

  // Writes prefix + body + suffix, the body in slices so that each write has its own time limit.
  Task<Status> Send(std::string_view prefix, std::string_view body, std::string_view suffix) {
    auto& lowest = beast::get_lowest_layer(stream_);
    std::size_t off = 0;
    bool first = true;
    do {
      const std::size_t n = std::min(limits_.write_slice, body.size() - off);
      const bool last = off + n == body.size();
      std::array<asio::const_buffer, 3> bufs{
          first ? asio::buffer(prefix.data(), prefix.size()) : asio::const_buffer(),
          asio::buffer(body.data() + off, n),
          last ? asio::buffer(suffix.data(), suffix.size()) : asio::const_buffer()};
      lowest.expires_after(limits_.write_timeout);
      auto [ec, written] = co_await asio::async_write(stream_, bufs, kTuple);
      lowest.expires_never();
      if (ec) {
        failed_ = true;
        if (cancel_) cancel_->Cancel();
        co_return Error("http: write: " + ec.message());
      }
      head_sent_ = true;
      off += n;
      first = false;
    } while (off < body.size());
    co_return Ok();
  }

  Stream& stream_;
  const ServerLimits& limits_;
  const bool is_head_;
  const bool http10_;
  const bool keep_alive_;
  std::shared_ptr<CancelSignal> cancel_;
  HeaderMap header_;
  int status_ = 200;
  bool committed_ = false;
  bool head_sent_ = false;
  bool discard_body_ = false;
  bool chunked_ = false;
  bool must_close_ = false;
  bool failed_ = false;
  std::optional<std::int64_t> declared_;
  std::int64_t size_ = 0;
  std::string block_;
  std::string prefix_;
};

std::string_view PlainAnswer(const boost::system::error_code& ec) {
  if (ec == bhttp::error::header_limit) {
    return "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
           "charset=utf-8\r\nConnection: close\r\nContent-Length: 35\r\n\r\n"
           "431 Request Header Fields Too Large";
  }
  if (ec == bhttp::error::body_limit) {
    return "HTTP/1.1 413 Request Entity Too Large\r\nContent-Type: text/plain; "
           "charset=utf-8\r\nConnection: close\r\nContent-Length: 28\r\n\r\n"
           "413 Request Entity Too Large";
  }
  return "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
         "close\r\nContent-Length: 15\r\n\r\n400 Bad Request";
}

// A read error that is the client's fault and deserves an answer (not a vanished peer).
bool IsMalformed(const boost::system::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
         ec != bhttp::error::need_more && ec != bhttp::error::need_buffer;
}

enum class Ending { kClean, kMalformed };

// Watches the client's socket while a handler runs, so that a client that goes away (closes or
// resets its side) cancels the request's context, and with it the peer calls made for it, before
// anything is written. Readable data (a pipelined request) ends the watch without a verdict.
// Everything runs on the connection's single-threaded context.
class DisconnectWatch {
 public:
  DisconnectWatch(tcp::socket& socket, std::shared_ptr<CancelSignal> cancel)
      : state_(std::make_shared<State>()) {
    auto state = state_;
    socket.async_wait(
        tcp::socket::wait_read,
        asio::bind_cancellation_slot(
            stop_.slot(), [state, &socket, cancel](const boost::system::error_code& ec) {
              // After Stop the socket may be gone: it is touched only while the watch is on.
              if (ec || !state->on) return;
              char byte;
              const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
              if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) cancel->Cancel();
            }));
  }
  ~DisconnectWatch() { Stop(); }
  DisconnectWatch(const DisconnectWatch&) = delete;
  DisconnectWatch& operator=(const DisconnectWatch&) = delete;

  void Stop() {
    if (!state_->on) return;
    state_->on = false;
    stop_.emit(asio::cancellation_type::all);
  }

 private:
  struct State {
    bool on = true;
  };
  std::shared_ptr<State> state_;
  asio::cancellation_signal stop_;
};

// The request loop of one connection. Returns how the connection should be closed.
template <class Stream>
Task<Ending> ServeConnection(Stream& stream, const Shared& shared, const std::string& remote,
                             bool tls) {
  auto& lowest = beast::get_lowest_layer(stream);
  const ServerLimits& limits = shared.limits;
  beast::flat_buffer buffer;
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.header_limit));
    parser.body_limit(limits.body_limit);
    lowest.expires_after(limits.idle_timeout);
    auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, kTuple);
    if (!ec && !parser.is_done()) {
      if (auto expect = parser.get()[bhttp::field::expect];
          beast::iequals(expect, "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [wec, wn] = co_await asio::async_write(
            stream, asio::buffer(kContinue.data(), kContinue.size()), kTuple);
        if (wec) co_return Ending::kClean;
      }
      std::tie(ec, n) = co_await bhttp::async_read(stream, buffer, parser, kTuple);
    }
    lowest.expires_never();
    if (ec) {
      if (IsMalformed(ec)) {
        const std::string_view answer = PlainAnswer(ec);
        lowest.expires_after(std::chrono::seconds(5));
        co_await asio::async_write(stream, asio::buffer(answer.data(), answer.size()), kTuple);
        lowest.expires_never();
        co_return Ending::kMalformed;
      }
      co_return Ending::kClean;
    }

    auto& msg = parser.get();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    for (const auto& f : msg) req.headers.Add(std::string(f.name_string()), std::string(f.value()));
    if (auto cl = parser.content_length()) {
      req.content_length = static_cast<std::int64_t>(*cl);
    } else {
      req.content_length = parser.chunked() ? -1 : 0;
    }
    req.body = std::move(msg.body());
    req.remote_addr = remote;
    req.tls = tls;
    const bool keep_alive = msg.keep_alive();
    const bool http10 = msg.version() < 11;

    auto cancel = std::make_shared<CancelSignal>();
    SessionWriter<Stream> writer(stream, limits, req.method == "HEAD", http10, keep_alive, cancel);
    Exchange ex(req, writer, Context::Background().WithCancel(cancel));
    Status st;
    {
      // Bytes already buffered belong to a pipelined request: nothing to watch for then.
      std::optional<DisconnectWatch> watch;
      if (buffer.size() == 0) watch.emplace(lowest.socket(), cancel);
      try {
        st = co_await shared.handler(ex);
      } catch (const std::exception& e) {
        st = Error(std::string("http: handler failed: ") + e.what());
      } catch (...) {
        st = Error("http: handler failed");
      }
    }
    if (!st.ok() && !writer.Committed()) {
      writer.Header().Set("Content-Type", "application/json; charset=UTF-8");
      static constexpr std::string_view kInternal = "{\"message\":\"Internal Server Error\"}\n";
      writer.Header().Set("Content-Length", std::to_string(kInternal.size()));
      co_await writer.WriteHeader(500);
      st = co_await writer.Write(kInternal);
    }
    if (!st.ok()) {
      // A response cut off half-way must not look complete: end the connection.
      cancel->Cancel();
      co_return Ending::kClean;
    }
    if (auto fin = co_await writer.Finish(); !fin.ok()) co_return Ending::kClean;
    if (writer.MustClose()) co_return Ending::kClean;
  }
}

Task<void> RunPlain(tcp::socket socket, std::shared_ptr<const Shared> shared) {
  boost::system::error_code ec;
  const auto ep = socket.remote_endpoint(ec);
  const std::string remote = ec ? std::string() : RemoteAddress(ep);
  beast::tcp_stream stream(std::move(socket));
  const Ending ending = co_await ServeConnection(stream, *shared, remote, false);
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ending == Ending::kMalformed) {
    // Let the client read the answer before the close resets the connection.
    std::array<char, 4096> sink;
    std::size_t drained = 0;
    stream.expires_after(std::chrono::seconds(1));
    while (drained < 256 * 1024) {
      auto [rec, n] = co_await stream.async_read_some(asio::buffer(sink), kTuple);
      if (rec) break;
      drained += n;
    }
  }
  stream.socket().close(ec);
}

Task<void> RunTls(tcp::socket socket, std::shared_ptr<const Shared> shared,
                  std::shared_ptr<asio::ssl::context> ctx) {
  boost::system::error_code ec;
  const auto ep = socket.remote_endpoint(ec);
  const std::string remote = ec ? std::string() : RemoteAddress(ep);
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *ctx);
  beast::get_lowest_layer(stream).expires_after(shared->limits.tls_handshake_timeout);
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
  beast::get_lowest_layer(stream).expires_never();
  if (hec) co_return;
  co_await ServeConnection(stream, *shared, remote, true);
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
  co_await stream.async_shutdown(kTuple);
}

std::string OpenSslError(const boost::system::error_code& ec) {
  return ec.message();
}

}  // namespace

struct Listener::Impl : std::enable_shared_from_this<Listener::Impl> {
  Impl(Runtime& rt, HandlerFunc handler, ListenerOptions opts)
      : runtime(rt),
        options(std::move(opts)),
        shared(std::make_shared<Shared>(Shared{std::move(handler), options.limits})),
        acceptor(rt.Context()) {}

  Runtime& runtime;
  ListenerOptions options;
  std::shared_ptr<const Shared> shared;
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
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                     asio::ssl::context::no_tlsv1_1);
    boost::system::error_code ec;
    ctx->use_certificate_chain(asio::buffer(o.tls->cert_pem), ec);
    if (ec) return Error("tls: failed to load the certificate: " + OpenSslError(ec));
    ctx->use_private_key(asio::buffer(o.tls->key_pem), asio::ssl::context::pem, ec);
    if (ec) return Error("tls: failed to load the private key: " + OpenSslError(ec));
    if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
      return Error("tls: private key does not match public key");
    }
    impl_->tls = std::move(ctx);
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
