#include "storage/http_transport.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cerrno>
#include <limits>
#include <mutex>
#include <tuple>

#include "util/strings.h"

namespace md::storage {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadBufferSize = 64 * 1024;
// A connection back in the pool for less than this is taken without probing it: a store closes
// idle connections after seconds, and a request that finds one closed anyway is retried once on
// a new connection. Saves a system call per exchange under load.
constexpr auto kFreshIdle = std::chrono::seconds(1);

struct Connection {
  asio::execution_context* owner = nullptr;
  std::unique_ptr<beast::tcp_stream> plain;
  std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> tls;
  beast::flat_buffer buffer;
  SteadyClock::time_point idle_since{};

  beast::tcp_stream& Lowest() { return plain ? *plain : beast::get_lowest_layer(*tls); }

  // An idle keep-alive connection is usable when the peer has neither closed it nor sent
  // anything unasked (for TLS that would be a close_notify).
  bool LooksAlive() {
    auto& sock = Lowest().socket();
    if (!sock.is_open()) return false;
    char byte;
    ssize_t n = ::recv(sock.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
};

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

// Reads an answer's status and headers straight into an HttpResponse (names in lower case, no
// intermediate field table), and its body either whole into the response (the default) or, for a
// streamed answer, into the buffer Fill() names until it is full (the read then ends with
// need_buffer).
class AnswerParser final : public http::basic_parser<false> {
 public:
  explicit AnswerParser(bool streamed, MemoryBudget* budget = nullptr) : streamed_(streamed) {
    if (budget && !streamed) hold_ = budget->Empty();
  }
  // The body's reservation, and whether the body did not fit (the read then failed).
  MemoryBudget::Hold& Hold() { return hold_; }
  bool OverBudget() const { return over_budget_; }
  HttpResponse& Response() { return response_; }
  // The next body bytes go to [data, data + size); Filled() counts them.
  void Fill(char* data, std::size_t size) {
    target_ = data;
    room_ = size;
    filled_ = 0;
  }
  std::size_t Filled() const { return filled_; }

 private:
  void on_request_impl(http::verb, beast::string_view, beast::string_view, int,
                       beast::error_code& ec) override {
    ec = http::error::bad_status;  // never called for an answer
  }
  void on_response_impl(int code, beast::string_view, int, beast::error_code&) override {
    response_.status = code;
    response_.headers.reserve(12);  // what a store answers, mostly
  }
  void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                     beast::error_code&) override {
    auto& [lower, text] = response_.headers.emplace_back(
        std::piecewise_construct, std::forward_as_tuple(name.data(), name.size()),
        std::forward_as_tuple(value.data(), value.size()));
    for (char& c : lower) c = AsciiLower(c);
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         beast::error_code& ec) override {
    // The parser has checked the length against its body limit already.
    if (length && !streamed_) {
      known_length_ = true;
      if (!hold_.Grow(*length)) {
        over_budget_ = true;
        ec = http::error::body_limit;
        return;
      }
      response_.body.reserve(static_cast<std::size_t>(*length));
    }
  }
  std::size_t on_body_impl(beast::string_view bytes, beast::error_code& ec) override {
    return Take(bytes, ec);
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view bytes,
                                 beast::error_code& ec) override {
    return Take(bytes, ec);
  }
  void on_finish_impl(beast::error_code&) override {}

  std::size_t Take(beast::string_view bytes, beast::error_code& ec) {
    if (!streamed_) {
      if (!known_length_ && !hold_.Grow(bytes.size())) {
        over_budget_ = true;
        ec = http::error::body_limit;
        return 0;
      }
      response_.body.append(bytes.data(), bytes.size());
      return bytes.size();
    }
    const std::size_t n = std::min(bytes.size(), room_ - filled_);
    if (n > 0) std::copy_n(bytes.data(), n, target_ + filled_);
    filled_ += n;
    if (n < bytes.size()) ec = http::error::need_buffer;
    return n;
  }

  const bool streamed_;
  MemoryBudget::Hold hold_;
  bool known_length_ = false;
  bool over_budget_ = false;
  HttpResponse response_;
  char* target_ = nullptr;
  std::size_t room_ = 0;
  std::size_t filled_ = 0;
};

}  // namespace

const std::string& HttpResponse::Header(std::string_view lower_name) const {
  static const std::string kEmpty;
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return value;
  }
  return kEmpty;
}

struct HttpTransport::Impl : std::enable_shared_from_this<HttpTransport::Impl> {
  TransportOptions options;
  std::string host_name;
  std::string port;
  std::unique_ptr<ssl::context> tls_context;

  // Idle connections, kept apart by the context that owns them: a request takes only one of its
  // own context's, so threads meet on one lock only when their contexts share a shard (never, in
  // practice), and taking and giving back costs no wake-up of another thread.
  struct Shard {
    std::mutex mu;
    std::vector<std::unique_ptr<Connection>> idle;
  };
  static constexpr std::size_t kShards = 32;
  std::array<Shard, kShards> shards;
  std::atomic<std::size_t> idle_count{0};
  std::atomic<std::uint64_t> opened{0};

  Shard& ShardOf(const asio::execution_context* owner) {
    return shards[(reinterpret_cast<std::uintptr_t>(owner) >> 6) % kShards];
  }

  explicit Impl(TransportOptions opts) : options(std::move(opts)) {
    std::tie(host_name, port) = SplitHostPort(options.host, options.use_ssl);
    if (options.use_ssl) {
      tls_context = std::make_unique<ssl::context>(ssl::context::tls_client);
      if (options.insecure_skip_verify) {
        tls_context->set_verify_mode(ssl::verify_none);
      } else {
        tls_context->set_default_verify_paths();
        tls_context->set_verify_mode(ssl::verify_peer);
      }
    }
  }

  // The request's name in error texts.
  std::string What(const HttpRequest& req) const {
    return fmt::format("{} \"{}\"", req.method, Url(req));
  }

  std::string Url(const HttpRequest& req) const {
    std::string_view target = req.target;
    // The query of a request may carry signatures: never put it in an error text.
    target = target.substr(0, target.find('?'));
    return fmt::format("{}://{}{}", options.use_ssl ? "https" : "http", options.host, target);
  }

  std::unique_ptr<Connection> TakeIdle(asio::execution_context* owner) {
    std::vector<std::unique_ptr<Connection>> stale;
    std::unique_ptr<Connection> found;
    Shard& shard = ShardOf(owner);
    {
      std::lock_guard lock(shard.mu);
      const auto now = SteadyClock::now();
      auto& idle = shard.idle;
      for (auto it = idle.end(); it != idle.begin();) {
        --it;
        if (now - (*it)->idle_since > options.max_idle_time) {
          stale.push_back(std::move(*it));
          it = idle.erase(it);
          continue;
        }
        if (!found && (*it)->owner == owner) {
          found = std::move(*it);
          it = idle.erase(it);
        }
      }
      idle_count.fetch_sub(stale.size() + (found ? 1 : 0), std::memory_order_relaxed);
    }
    // The stale ones are closed outside the lock; their sockets have no operation pending.
    stale.clear();
    if (found && SteadyClock::now() - found->idle_since > kFreshIdle && !found->LooksAlive()) {
      found.reset();
    }
    return found;
  }

  void Release(std::unique_ptr<Connection> conn) {
    conn->idle_since = SteadyClock::now();
    // The bound is kept across all shards (an overshoot by a racing release or two is harmless).
    if (idle_count.load(std::memory_order_relaxed) >= options.max_idle_connections) return;
    Shard& shard = ShardOf(conn->owner);
    std::lock_guard lock(shard.mu);
    idle_count.fetch_add(1, std::memory_order_relaxed);
    shard.idle.push_back(std::move(conn));
  }

  // Time left for one step: the stall limit, cut short by the caller's deadline.
  std::optional<SteadyClock::duration> StepTimeout(
      SteadyClock::duration limit, std::optional<SteadyClock::time_point> deadline) const {
    if (!deadline) return limit;
    auto left = *deadline - SteadyClock::now();
    if (left <= SteadyClock::duration::zero()) return std::nullopt;
    return std::min(limit, left);
  }

  asio::awaitable<std::pair<std::unique_ptr<Connection>, std::string>> Connect(
      std::optional<SteadyClock::time_point> deadline) {
    auto ex = co_await asio::this_coro::executor;
    auto& owner = asio::query(ex, asio::execution::context);
    // Sockets live on the io_context itself, not on the caller's strand, so that any later
    // coroutine of the same io_context may use them.
    asio::any_io_executor sock_ex = ex;
    using IoExecutor = asio::io_context::executor_type;
    if (auto* strand = ex.target<asio::strand<IoExecutor>>()) {
      sock_ex = strand->get_inner_executor();
    }

    auto timeout = StepTimeout(options.connect_timeout, deadline);
    if (!timeout) co_return std::pair{nullptr, std::string("context deadline exceeded")};

    tcp::resolver resolver(sock_ex);
    auto [rec, endpoints] = co_await resolver.async_resolve(host_name, port, kUse);
    if (rec) co_return std::pair{nullptr, fmt::format("resolve {}: {}", host_name, rec.message())};

    auto conn = std::make_unique<Connection>();
    conn->owner = &owner;
    // Beast reads at most the buffer's free space at a time: without room, a 2 MB body would
    // arrive in thousands of small reads.
    conn->buffer.reserve(kReadBufferSize);
    if (options.use_ssl) {
      conn->tls = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(sock_ex, *tls_context);
    } else {
      conn->plain = std::make_unique<beast::tcp_stream>(sock_ex);
    }
    auto& lowest = conn->Lowest();
    // The socket is made here rather than inside the connect, which reports a socket it could not
    // make as a cancelled connect: a process out of descriptors must say so.
    if (!endpoints.empty()) {
      boost::system::error_code oec;
      lowest.socket().open(endpoints.begin()->endpoint().protocol(), oec);
      if (oec) {
        co_return std::pair{nullptr,
                            fmt::format("dial tcp {}: socket: {}", options.host, SocketError(oec))};
      }
    }
    lowest.expires_after(*timeout);
    auto [cec, ep] = co_await lowest.async_connect(endpoints, kUse);
    if (cec) {
      co_return std::pair{
          nullptr, fmt::format("dial tcp {}: connect: {}", options.host,
                               cec == beast::error::timeout ? "i/o timeout" : SocketError(cec))};
    }
    lowest.socket().set_option(tcp::no_delay(true));
    if (conn->tls) {
      if (!IsIpLiteral(host_name)) {
        SSL_set_tlsext_host_name(conn->tls->native_handle(), host_name.c_str());
      }
      if (!options.insecure_skip_verify) {
        conn->tls->set_verify_callback(ssl::host_name_verification(host_name));
      }
      lowest.expires_after(*timeout);
      auto [hec] = co_await conn->tls->async_handshake(ssl::stream_base::client, kUse);
      if (hec) {
        co_return std::pair{
            nullptr, fmt::format("tls handshake with {}: {}", options.host,
                                 hec == beast::error::timeout ? "i/o timeout" : hec.message())};
      }
    }
    lowest.expires_never();
    ++opened;
    co_return std::pair{std::move(conn), std::string()};
  }

  struct RoundTrip {
    HttpOutcome outcome;
    bool nothing_received = false;
    bool reusable = false;
  };

  // A request as it goes on the wire: its head written out by hand (it is small and of one fixed
  // form, and a serializer costs more than its bytes), or the one the request was prepared with,
  // and the body as given.
  struct WireRequest {
    std::string built;
    std::string_view prepared;  // the request's own wire_head, when it has one
    std::string_view body;
    bool head_only = false;  // a HEAD: the answer has no body

    std::string_view Head() const { return prepared.empty() ? std::string_view(built) : prepared; }
  };

  WireRequest BuildRequest(const HttpRequest& request) const {
    WireRequest w;
    w.body = request.body;
    w.head_only = request.method == "HEAD";
    if (!request.wire_head.empty()) {
      w.prepared = request.wire_head;
    } else {
      w.built = BuildHead(request);
    }
    return w;
  }

  std::string BuildHead(const HttpRequest& request) const {
    std::string head;
    const bool sized = request.method == "PUT" || !request.body.empty();
    std::size_t size = request.method.size() + request.target.size() + options.host.size() + 96;
    for (const auto& [name, value] : request.headers) size += name.size() + value.size() + 4;
    head.reserve(size);
    // Each header stays on its own line: a line break inside a name or value is left out.
    auto append_line_part = [&](std::string_view text) {
      // (A plain scan: string_view's find_first_of asks memchr once per character.)
      const auto line_break = [](char c) { return c == '\r' || c == '\n'; };
      if (std::none_of(text.begin(), text.end(), line_break)) {
        head += text;
        return;
      }
      for (char c : text) {
        if (!line_break(c)) head += c;
      }
    };
    auto field = [&](std::string_view name, std::string_view value) {
      append_line_part(name);
      head += ": ";
      append_line_part(value);
      head += "\r\n";
    };
    // A header of the request replaces the default of the same name.
    auto given = [&](std::string_view name) {
      return std::any_of(request.headers.begin(), request.headers.end(),
                         [&](const auto& h) { return EqualsIgnoreCase(h.first, name); });
    };
    head += request.method;
    head += ' ';
    head += request.target;
    head += " HTTP/1.1\r\n";
    if (!given("Host")) field("Host", options.host);
    if (!given("User-Agent")) field("User-Agent", "media-delivery");
    for (const auto& [name, value] : request.headers) {
      if (sized && EqualsIgnoreCase(name, "Content-Length")) continue;
      field(name, value);
    }
    if (sized) field("Content-Length", std::to_string(request.body.size()));
    head += "\r\n";
    return head;
  }

  // Asynchronous even when the socket would take the request at once: the answer is not there
  // yet, and the trip through the scheduler lets it arrive before the read starts, which then
  // takes it without a read that finds nothing.
  template <class Stream>
  static auto Write(Stream& stream, const WireRequest& req) {
    const std::array<asio::const_buffer, 2> bufs{asio::buffer(req.Head()), asio::buffer(req.body)};
    return asio::async_write(stream, bufs, kUse);
  }

  template <class Stream>
  asio::awaitable<RoundTrip> Send(Stream& stream, Connection& conn, const WireRequest& req,
                                  std::optional<SteadyClock::time_point> deadline) {
    RoundTrip rt;
    auto& lowest = conn.Lowest();
    auto fail = [&](const boost::system::error_code& ec) {
      rt.outcome.error = ec == beast::error::timeout ? "i/o timeout" : ec.message();
    };

    auto timeout = StepTimeout(options.io_timeout, deadline);
    if (!timeout) {
      rt.outcome.error = "context deadline exceeded";
      co_return rt;
    }
    lowest.expires_after(*timeout);
    auto [wec, written] = co_await Write(stream, req);
    if (wec) {
      fail(wec);
      rt.nothing_received = conn.buffer.size() == 0;
      co_return rt;
    }

    AnswerParser parser(false, options.budget.get());
    parser.body_limit(options.max_body_size);
    if (req.head_only) parser.skip(true);

    // The write's time limit also covers the answer's head: one timer arm fewer per exchange.
    auto [hec, hn] = co_await http::async_read_header(stream, conn.buffer, parser, kUse);
    if (hec == http::error::body_limit) {
      LimitFailure(parser, rt.outcome);
      co_return rt;
    }
    if (hec) {
      fail(hec);
      rt.nothing_received = !parser.got_some() && conn.buffer.size() == 0;
      co_return rt;
    }
    // The body, re-arming the stall limit for every piece so that a slow but moving transfer
    // of a large object is not cut off.
    while (!parser.is_done()) {
      timeout = StepTimeout(options.io_timeout, deadline);
      if (!timeout) {
        rt.outcome.error = "context deadline exceeded";
        rt.outcome.partial = true;
        co_return rt;
      }
      lowest.expires_after(*timeout);
      auto [bec, bn] = co_await http::async_read_some(stream, conn.buffer, parser, kUse);
      if (bec == http::error::body_limit) {
        LimitFailure(parser, rt.outcome);
        co_return rt;
      }
      if (bec) {
        fail(bec);
        rt.outcome.partial = true;
        co_return rt;
      }
    }
    lowest.expires_never();

    rt.outcome.ok = true;
    rt.reusable = parser.keep_alive() && conn.buffer.size() == 0;
    rt.outcome.response = std::move(parser.Response());
    if (options.budget) {
      rt.outcome.hold = std::make_shared<MemoryBudget::Hold>(std::move(parser.Hold()));
    }
    co_return rt;
  }

  void LimitFailure(const AnswerParser& parser, HttpOutcome& outcome) const {
    if (!parser.OverBudget()) {
      outcome.error = BodyLimitText();
      return;
    }
    outcome.over_budget = true;
    outcome.error = fmt::format(
        "the answer's body does not fit the budget of whole bodies in flight ({} of {} bytes in "
        "use)",
        options.budget->InUse(), options.budget->Limit());
  }

  std::string BodyLimitText() const {
    return fmt::format("the answer's body exceeds the whole-body limit of {} bytes",
                       options.max_body_size);
  }

  asio::awaitable<HttpOutcome> Exchange(const HttpRequest& request,
                                        std::optional<SteadyClock::time_point> deadline) {
    const WireRequest req = BuildRequest(request);

    auto ex = co_await asio::this_coro::executor;
    auto* owner = &asio::query(ex, asio::execution::context);

    for (int attempt = 0;; ++attempt) {
      auto conn = TakeIdle(owner);
      const bool reused = conn != nullptr;
      if (!conn) {
        auto [fresh, err] = co_await Connect(deadline);
        if (!fresh) {
          HttpOutcome out;
          out.error = fmt::format("{}: {}", What(request), err);
          co_return out;
        }
        conn = std::move(fresh);
      }
      // Not a conditional expression: g++ 12 mishandles temporaries of co_await inside one.
      RoundTrip rt;
      if (conn->plain) {
        rt = co_await Send(*conn->plain, *conn, req, deadline);
      } else {
        rt = co_await Send(*conn->tls, *conn, req, deadline);
      }
      if (rt.outcome.ok) {
        if (rt.reusable) Release(std::move(conn));
        co_return std::move(rt.outcome);
      }
      // A kept-alive connection the server had already closed: not a failure of the request.
      if (reused && rt.nothing_received && attempt == 0) continue;
      rt.outcome.error = fmt::format(
          "{}: {}", What(request),
          rt.outcome.partial ? "unexpected EOF: " + rt.outcome.error : rt.outcome.error);
      co_return std::move(rt.outcome);
    }
  }

  // The body of one streamed answer; see HttpBodyReader.
  class Reader final : public HttpBodyReader {
   public:
    Reader(std::shared_ptr<Impl> impl, std::unique_ptr<Connection> conn,
           std::unique_ptr<AnswerParser> parser, std::size_t piece_size, std::string what,
           std::optional<SteadyClock::time_point> deadline)
        : impl_(std::move(impl)),
          conn_(std::move(conn)),
          parser_(std::move(parser)),
          piece_size_(piece_size),
          what_(std::move(what)),
          deadline_(deadline) {
      head_ = std::move(parser_->Response());
      if (auto length = parser_->content_length()) length_ = *length;
      if (parser_->is_done()) {
        Complete();
      } else if (length_ && !parser_->chunked()) {
        // A body of known length is read straight into the pieces: no copy through the
        // connection's buffer, whose memory a long body (a slow player's) does not hold meanwhile.
        left_ = *length_;
        direct_ = true;
      }
    }

    const HttpResponse& Head() const override { return head_; }
    void SetPieceSize(std::size_t bytes) override { piece_size_ = std::max<std::size_t>(bytes, 1); }
    std::optional<std::uint64_t> ContentLength() const override { return length_; }

    asio::awaitable<Piece> Read() override {
      if (lent_ > 0) {
        // The last piece lay in the connection's buffer and has been used.
        conn_->buffer.consume(lent_);
        lent_ = 0;
        if (complete_) ReleaseConnection();
      }
      if (complete_) {
        FreePiece();  // the last piece has been used: its memory goes
        co_return Piece{};
      }
      if (!conn_) co_return Piece{{}, what_ + ": the body was cut off before"};
      // Not a conditional expression: g++ 12 mishandles temporaries of co_await inside one.
      Piece piece;
      if (direct_ && conn_->plain) {
        piece = co_await ReadDirect(*conn_->plain);
      } else if (direct_) {
        piece = co_await ReadDirect(*conn_->tls);
      } else if (conn_->plain) {
        piece = co_await ReadParsed(*conn_->plain);
      } else {
        piece = co_await ReadParsed(*conn_->tls);
      }
      co_return piece;
    }

    SpliceSource Splice() override {
      if (!direct_ || complete_ || !conn_ || !conn_->plain) return {};
      if (lent_ > 0) {
        conn_->buffer.consume(lent_);
        lent_ = 0;
      }
      if (conn_->buffer.size() > 0) return {};
      boost::system::error_code ec;
      auto& socket = conn_->plain->socket();
      if (!socket.non_blocking()) socket.non_blocking(true, ec);
      if (ec) return {};
      FreePiece();  // the bytes pass by in the kernel from now on
      return SpliceSource{&socket_end_, left_};
    }

   private:
    // The connection's socket as the source of a splice; see Splice.
    class SocketEnd final : public SpliceEnd {
     public:
      explicit SocketEnd(Reader& reader) : r_(reader) {}
      int Descriptor() const override { return r_.conn_->plain->socket().native_handle(); }
      asio::awaitable<Status> WaitReady() override {
        auto timeout = r_.impl_->StepTimeout(r_.impl_->options.io_timeout, r_.deadline_);
        if (!timeout) co_return Failed("context deadline exceeded");
        auto st = co_await WaitReadyWithin(r_.conn_->plain->socket(), asio::socket_base::wait_read,
                                           *timeout);
        if (!st) co_return Failed(st.error().Text());
        co_return Ok();
      }
      void Moved(std::size_t n) override {
        r_.left_ -= n;
        if (r_.left_ == 0) r_.Complete();
      }
      Error Failed(std::string_view why) override { return Error(r_.Fail(why).error); }

     private:
      Reader& r_;
    };

    // A body of unknown length or in chunks goes through the parser. Fills the piece, or reads to
    // the end of the body, whichever comes first; as for a body of known length, the stall limit
    // holds for each read, so a slow but moving body is not cut off.
    template <class Stream>
    asio::awaitable<Piece> ReadParsed(Stream& stream) {
      SizePiece();
      parser_->Fill(piece_.get(), piece_len_);
      auto& lowest = conn_->Lowest();
      while (!parser_->is_done() && parser_->Filled() < piece_len_) {
        auto timeout = impl_->StepTimeout(impl_->options.io_timeout, deadline_);
        if (!timeout) co_return Fail("context deadline exceeded");
        lowest.expires_after(*timeout);
        auto [ec, n] = co_await http::async_read_some(stream, conn_->buffer, *parser_, kUse);
        lowest.expires_never();
        if (ec == http::error::need_buffer) break;  // the piece is full
        if (ec) co_return FailRead(ec);
      }
      const std::size_t got = parser_->Filled();
      if (parser_->is_done()) Complete();
      co_return Piece{std::string_view(piece_.get(), got), {}};
    }

    // The body's bytes that came with the header are lent as they lie in the connection's
    // buffer (no copy), up to the piece size. After them, fills the piece from the socket, or
    // reads to the end of the body, whichever comes first.
    template <class Stream>
    asio::awaitable<Piece> ReadDirect(Stream& stream) {
      auto& buffer = conn_->buffer;
      if (buffer.size() > 0) {
        lent_ = static_cast<std::size_t>(
            std::min<std::uint64_t>({buffer.size(), left_, std::max<std::size_t>(piece_size_, 1)}));
        left_ -= lent_;
        if (left_ == 0) Complete();
        co_return Piece{std::string_view(static_cast<const char*>(buffer.data().data()), lent_),
                        {}};
      }
      SizePiece();
      // The header's read is over: a long body gives back the buffer's memory until its end.
      if (left_ > piece_len_ && buffer.capacity() > 0) buffer.shrink_to_fit();
      std::size_t got = 0;
      auto& lowest = conn_->Lowest();
      // What the socket holds already is taken without a timer or a trip through the scheduler
      // (a body streamed at full speed mostly is there when asked for); once a read came up
      // short, the socket is drained and the next one waits. Every few pieces the read goes
      // through the scheduler all the same, so that a transfer whose two ends always keep up
      // lets the thread's other connections have their turn.
      bool try_now = ++pieces_in_a_row_ < kPiecesBeforeATurn;
      if (!try_now) pieces_in_a_row_ = 0;
      while (got < piece_len_ && left_ > 0) {
        const std::size_t room = std::min<std::uint64_t>(piece_len_ - got, left_);
        if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
          if (try_now) {
            const ssize_t n =
                ::recv(stream.socket().native_handle(), piece_.get() + got, room, MSG_DONTWAIT);
            if (n == 0) co_return FailRead(asio::error::eof);
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
              co_return FailRead(
                  boost::system::error_code(errno, boost::system::system_category()));
            }
            if (n > 0) {
              got += static_cast<std::size_t>(n);
              left_ -= static_cast<std::size_t>(n);
              try_now = static_cast<std::size_t>(n) == room;
              continue;
            }
          }
        }
        auto timeout = impl_->StepTimeout(impl_->options.io_timeout, deadline_);
        if (!timeout) co_return Fail("context deadline exceeded");
        lowest.expires_after(*timeout);
        auto [ec, n] =
            co_await stream.async_read_some(asio::buffer(piece_.get() + got, room), kUse);
        lowest.expires_never();
        if (ec) co_return FailRead(ec);
        got += n;
        left_ -= n;
        try_now = n == room;
        pieces_in_a_row_ = 0;
      }
      if (left_ == 0) Complete();
      co_return Piece{std::string_view(piece_.get(), got), {}};
    }

    // A read of the body that failed: the connection's end before the body's is a cut-off.
    Piece FailRead(const boost::system::error_code& ec) {
      return Fail(ec == beast::error::timeout ? "i/o timeout"
                  : ec == asio::error::eof
                      ? http::make_error_code(http::error::partial_message).message()
                      : ec.message());
    }
    Piece Fail(std::string_view why) {
      conn_.reset();  // a connection in the middle of a body cannot serve another request
      FreePiece();
      return Piece{{}, fmt::format("{}: unexpected EOF: {}", what_, why)};
    }

    // Readies the piece buffer for the next read: the piece size, or what is left of a body of
    // known length when that is less (a small object costs no more than its size). Not cleared:
    // the read fills it.
    void SizePiece() {
      const std::size_t want =
          direct_ ? static_cast<std::size_t>(std::min<std::uint64_t>(piece_size_, left_))
                  : piece_size_;
      piece_len_ = std::max<std::size_t>(want, 1);
      if (piece_cap_ >= piece_len_ && piece_cap_ <= piece_size_) return;
      piece_ = std::make_unique_for_overwrite<char[]>(piece_len_);
      piece_cap_ = piece_len_;
    }
    void FreePiece() {
      piece_.reset();
      piece_cap_ = piece_len_ = 0;
    }

    // The body is read to its end: the connection serves the next request when it may, once the
    // last piece no longer lies in its buffer. The last piece stays valid until the next Read.
    void Complete() {
      complete_ = true;
      if (lent_ == 0) ReleaseConnection();
    }
    void ReleaseConnection() {
      if (conn_ && parser_->keep_alive() && conn_->buffer.size() == 0) {
        conn_->buffer.reserve(kReadBufferSize);  // given back by a long body read directly
        impl_->Release(std::move(conn_));
      }
      conn_.reset();
    }

    std::shared_ptr<Impl> impl_;
    std::unique_ptr<Connection> conn_;
    std::unique_ptr<AnswerParser> parser_;
    std::size_t piece_size_;
    const std::string what_;
    const std::optional<SteadyClock::time_point> deadline_;
    HttpResponse head_;
    std::optional<std::uint64_t> length_;
    std::unique_ptr<char[]> piece_;
    std::size_t piece_cap_ = 0;  // bytes allocated
    std::size_t piece_len_ = 0;  // bytes the current read may fill
    bool complete_ = false;
    bool direct_ = false;  // the body's length is known: read without the parser
    // Pieces read at once since the last trip through the scheduler.
    static constexpr int kPiecesBeforeATurn = 8;
    int pieces_in_a_row_ = 0;
    std::uint64_t left_ = 0;  // of such a body, the bytes still to read
    std::size_t lent_ = 0;    // bytes of the connection's buffer given out as the last piece
    SocketEnd socket_end_{*this};
  };

  struct HeadTrip {
    std::string error;
    bool nothing_received = false;
  };

  // Sends the request and reads the answer's status and headers into `parser`.
  template <class Stream>
  asio::awaitable<HeadTrip> SendForHead(Stream& stream, Connection& conn, const WireRequest& req,
                                        AnswerParser& parser,
                                        std::optional<SteadyClock::time_point> deadline) {
    HeadTrip trip;
    auto timeout = StepTimeout(options.io_timeout, deadline);
    if (!timeout) {
      trip.error = "context deadline exceeded";
      co_return trip;
    }
    auto& lowest = conn.Lowest();
    lowest.expires_after(*timeout);
    auto [wec, written] = co_await Write(stream, req);
    if (wec) {
      trip.error = wec == beast::error::timeout ? "i/o timeout" : wec.message();
      trip.nothing_received = conn.buffer.size() == 0;
      co_return trip;
    }
    auto [hec, hn] = co_await http::async_read_header(stream, conn.buffer, parser, kUse);
    lowest.expires_never();
    if (hec) {
      trip.error = hec == beast::error::timeout ? "i/o timeout" : hec.message();
      trip.nothing_received = !parser.got_some() && conn.buffer.size() == 0;
    }
    co_return trip;
  }

  asio::awaitable<HttpStreamOutcome> Open(const HttpRequest& request, std::size_t piece_size,
                                          std::optional<SteadyClock::time_point> deadline) {
    const WireRequest req = BuildRequest(request);
    auto ex = co_await asio::this_coro::executor;
    auto* owner = &asio::query(ex, asio::execution::context);
    const std::string what = request.what.empty() ? What(request) : request.what;

    for (int attempt = 0;; ++attempt) {
      auto conn = TakeIdle(owner);
      const bool reused = conn != nullptr;
      if (!conn) {
        auto [fresh, err] = co_await Connect(deadline);
        if (!fresh) co_return HttpStreamOutcome{nullptr, fmt::format("{}: {}", what, err)};
        conn = std::move(fresh);
      }
      auto parser = std::make_unique<AnswerParser>(true);
      parser->body_limit(std::numeric_limits<std::uint64_t>::max());
      HeadTrip trip;
      if (conn->plain) {
        trip = co_await SendForHead(*conn->plain, *conn, req, *parser, deadline);
      } else {
        trip = co_await SendForHead(*conn->tls, *conn, req, *parser, deadline);
      }
      if (trip.error.empty()) {
        if (parser->Response().status == 206 && !parser->is_done()) {
          // A store that writes a part's header and its body apart, with Nagle's algorithm on
          // (Ceph's gateway does), holds a short body until the header is acknowledged: that
          // acknowledgement goes now rather than after the delayed-ACK timer (40 ms a part).
          int one = 1;
          ::setsockopt(conn->Lowest().socket().native_handle(), IPPROTO_TCP, TCP_QUICKACK, &one,
                       sizeof one);
        }
        HttpStreamOutcome out;
        out.reader = std::make_unique<Reader>(shared_from_this(), std::move(conn),
                                              std::move(parser), piece_size, what, deadline);
        co_return out;
      }
      if (reused && trip.nothing_received && attempt == 0) continue;
      co_return HttpStreamOutcome{nullptr, fmt::format("{}: {}", what, trip.error)};
    }
  }
};

HttpTransport::HttpTransport(TransportOptions options)
    : impl_(std::make_shared<Impl>(std::move(options))) {}

HttpTransport::~HttpTransport() = default;

void HttpTransport::Prepare(HttpRequest& request) const {
  request.wire_head = impl_->BuildHead(request);
  request.what = impl_->What(request);
}

asio::awaitable<HttpOutcome> HttpTransport::Exchange(
    const HttpRequest& request, std::optional<SteadyClock::time_point> deadline) {
  // Keeps the pool alive while the exchange runs, whoever drops the transport meanwhile.
  auto impl = impl_;
  co_return co_await impl->Exchange(request, deadline);
}

asio::awaitable<HttpStreamOutcome> HttpTransport::Open(
    const HttpRequest& request, std::size_t piece_size,
    std::optional<SteadyClock::time_point> deadline) {
  auto impl = impl_;
  co_return co_await impl->Open(request, piece_size, deadline);
}

void HttpTransport::CloseIdle() {
  for (auto& shard : impl_->shards) {
    std::vector<std::unique_ptr<Connection>> drop;
    std::lock_guard lock(shard.mu);
    impl_->idle_count.fetch_sub(shard.idle.size(), std::memory_order_relaxed);
    drop.swap(shard.idle);
  }
}

std::size_t HttpTransport::IdleCount() const {
  std::size_t n = 0;
  for (auto& shard : impl_->shards) {
    std::lock_guard lock(shard.mu);
    n += shard.idle.size();
  }
  return n;
}

std::uint64_t HttpTransport::OpenedCount() const {
  return impl_->opened.load();
}

}  // namespace md::storage
