#include "http/session.h"

#include <algorithm>
#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/intrusive/list.hpp>
#include <charconv>
#include <chrono>
#include <iterator>
#include <optional>
#include <tuple>
#include <type_traits>
#include <vector>

#include "http/header_deadline.h"
#include "http/live_connections.h"
#include "http/parking_lot.h"
#include "http/response_writer.h"
#include "util/strings.h"

namespace md::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
// The stream under a TLS connection: its socket with time limits on reads and writes.
using ConnectionStream = beast::basic_stream<tcp, asio::io_context::executor_type>;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// What one read of a waiting keep-alive connection takes in: a request header usually fits.
constexpr std::size_t kFirstRead = 2048;

// A plain connection's socket as its request loop reads and writes it. Its time limits are
// entries of the thread's deadline list (header_deadline.h), not timers of its own, so it costs
// nothing to make: it lives as long as the connection's coroutine, across its requests. A limit
// that strikes cancels the socket's operations, which then fail as timed out.
class TimedSocket {
 public:
  using executor_type = ConnectionSocket::executor_type;
  explicit TimedSocket(ConnectionSocket& socket) : socket_(socket) {}
  TimedSocket(const TimedSocket&) = delete;
  TimedSocket& operator=(const TimedSocket&) = delete;

  executor_type get_executor() { return socket_.get_executor(); }
  ConnectionSocket& socket() { return socket_; }

  void expires_after(std::chrono::steady_clock::duration limit) {
    deadline_.reset();
    struck_ = false;
    deadline_.emplace(socket_, limit);
  }
  void expires_never() {
    if (deadline_) struck_ = deadline_->Stop();
    deadline_.reset();
  }
  // Whether the last limit struck: the operation it cancelled failed for want of time.
  bool TimedOut() const { return struck_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return socket_.async_read_some(buffers, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return socket_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  ConnectionSocket& socket_;
  std::optional<HeaderDeadline> deadline_;
  bool struck_ = false;
};

// Both kinds of connection keep time: every write of an answer has its own limit.
static_assert(TimedLayer<ConnectionStream>);
static_assert(TimedLayer<TimedSocket>);
static_assert(PlainSocketStream<TimedSocket>);

// How long a kept-alive plain connection waits for its next request in its coroutine before it
// is parked: a client that asks again at once (most keep-alive traffic) is served on without a
// new coroutine, and one that stays silent soon costs only what parking keeps.
constexpr std::chrono::milliseconds kHotWait{10};

// Whether the peer's forwarding headers name the client: always, unless trusted proxies are listed.
bool ForwardedTrusted(const SessionShared& shared, const PeerAddress& peer) {
  return !shared.trusted_proxies || shared.trusted_proxies->Contains(peer.Address());
}

constexpr std::string_view kRequestTimeout =
    "HTTP/1.1 408 Request Timeout\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
    "close\r\nContent-Length: 19\r\n\r\n408 Request Timeout";

constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
    "close\r\nContent-Length: 15\r\n\r\n400 Bad Request";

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
  return kBadRequest;
}

// Whether the body's extent is beyond doubt. A Transfer-Encoding other than exactly "chunked", one
// beside a Content-Length, or one on an HTTP/1.0 request would let a proxy in front of us and this
// server cut the same bytes into different requests, so such a request is refused and the
// connection closed.
bool UnambiguousFraming(const Request& req, bool http11) {
  std::size_t codings = 0;
  std::size_t lengths = 0;
  bool chunked = false;
  bool any_coding = false;
  for (const auto& [name, value] : req.headers.All()) {
    if (EqualsIgnoreCase(name, "Content-Length")) ++lengths;
    if (!EqualsIgnoreCase(name, "Transfer-Encoding")) continue;
    any_coding = true;
    std::string_view list = value;
    while (!list.empty()) {
      const auto comma = list.find(',');
      const std::string_view item = TrimBlanks(list.substr(0, comma));
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      if (item.empty()) continue;
      ++codings;
      chunked = EqualsIgnoreCase(item, "chunked");
    }
  }
  if (!any_coding) return true;
  return codings == 1 && chunked && lengths == 0 && http11;
}

// Parses a request head once into the Request: the method and target, and the header fields
// copied into the one block that the request's headers view (no map of fields per request); the
// body goes into Request::body. Chunked trailers are added to the headers as they come.
class RequestHeadParser final : public bhttp::basic_parser<true> {
 public:
  explicit RequestHeadParser(Request& req) : req_(req) {}

  bool RequestLine() const { return request_line_; }
  int Version() const { return version_; }

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target,
                       int version, boost::system::error_code&) override {
    request_line_ = true;
    version_ = version;
    req_.method.assign(method.data(), method.size());
    req_.target.assign(target.data(), target.size());
  }
  void on_response_impl(int, beast::string_view, int, boost::system::error_code& ec) override {
    ec = bhttp::error::bad_method;  // never called for a request parser
  }
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                     boost::system::error_code&) override {
    if (header_done_) {  // a trailer
      req_.headers.Add({name.data(), name.size()}, {value.data(), value.size()});
      return;
    }
    req_.headers.AppendParsed({name.data(), name.size()}, {value.data(), value.size()});
  }
  void on_header_impl(boost::system::error_code&) override {
    header_done_ = true;
    req_.headers.EndParsed();
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         boost::system::error_code&) override {
    if (length) req_.body.reserve(static_cast<std::size_t>(*length));
  }
  std::size_t on_body_impl(beast::string_view body, boost::system::error_code&) override {
    req_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view,
                            boost::system::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                 boost::system::error_code&) override {
    req_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(boost::system::error_code&) override {}

  Request& req_;
  bool request_line_ = false;
  bool header_done_ = false;
  int version_ = 11;
};

// Whether an unfinished header got as far as a whole request line: the parser took it in, or it
// waits in the buffer.
bool RequestLineRead(const RequestHeadParser& parser, const beast::flat_buffer& buffer) {
  if (parser.RequestLine()) return true;
  const auto data = buffer.data();
  const std::string_view bytes(static_cast<const char*>(data.data()), data.size());
  return bytes.find('\n') != std::string_view::npos;
}

// A read error that is the client's fault and deserves an answer (not a vanished peer).
bool IsMalformed(const boost::system::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
         ec != bhttp::error::need_more && ec != bhttp::error::need_buffer;
}

// How a connection leaves its coroutine: closed, closed after a malformed request, or kept
// alive and parked until its next request.
enum class Ending { kClean, kMalformed, kPark };

// Watches the client's socket while a handler runs, so that a client that goes away (closes or
// resets its side) cancels the request's context, and with it the peer calls made for it, before
// anything is written. Readable data (a pipelined request) ends the watch without a verdict.
//
// Most handlers finish in well under a millisecond, and any wait on the socket costs a system call
// (a readiness wait re-arms the socket in epoll, a receive tries a recv first). So a watch starts
// as an entry in its context's list of pending watches, and the list's one ticking timer arms the
// watches of handlers that have run for `kArmAfter`: the socket is only touched by requests that
// wait. The peek of an armed watch needs no system call besides its own recv. Everything runs on
// the connection's single-threaded context.
class PendingWatches;
class DisconnectWatch {
 public:
  // `cancel` outlives the watch; an armed watch's wait keeps a copy of its own.
  DisconnectWatch(ConnectionSocket& socket, const std::shared_ptr<CancelSignal>& cancel);
  ~DisconnectWatch() { Stop(); }
  DisconnectWatch(const DisconnectWatch&) = delete;
  DisconnectWatch& operator=(const DisconnectWatch&) = delete;

  void Stop() {
    hook_.unlink();
    if (!state_ || !state_->on) return;
    state_->on = false;
    stop_.emit(asio::cancellation_type::all);
  }

 private:
  friend class PendingWatches;
  static constexpr std::chrono::milliseconds kArmAfter{50};
  using Hook = boost::intrusive::list_member_hook<
      boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;

  struct State {
    bool on = true;
    char peeked = 0;  // where the peek puts its byte, alive as long as the receive
  };

  void Arm() {
    state_ = std::make_shared<State>();
    socket_.async_receive(
        asio::buffer(&state_->peeked, 1), ConnectionSocket::message_peek,
        asio::bind_cancellation_slot(
            stop_.slot(),
            [state = state_, cancel = cancel_](const boost::system::error_code& ec, std::size_t n) {
              if (!state->on || ec == asio::error::operation_aborted) return;
              // The end of the stream or a reset; a byte is a pipelined request.
              if (ec || n == 0) cancel->Cancel();
            }));
  }

  ConnectionSocket& socket_;
  const std::shared_ptr<CancelSignal>& cancel_;
  std::chrono::steady_clock::time_point since_;
  Hook hook_;
  std::shared_ptr<State> state_;  // once armed
  asio::cancellation_signal stop_;
};

// The pending watches of one context, oldest first, and the timer that arms them.
class PendingWatches final : public asio::execution_context::service {
 public:
  using key_type = PendingWatches;
  inline static asio::execution_context::id id;
  explicit PendingWatches(asio::execution_context& ctx) : service(ctx) {}
  ~PendingWatches() override { pending_.clear(); }

  void Add(DisconnectWatch& watch) {
    pending_.push_back(watch);
    // A running timer is left to fire even when its watches are gone: re-arming it for every
    // request would cost as much as the wait it spares.
    if (!ticking_) Tick(watch.socket_.get_executor(), watch.since_ + DisconnectWatch::kArmAfter);
  }

 private:
  void Tick(const ConnectionSocket::executor_type& exec,
            std::chrono::steady_clock::time_point when) {
    if (!timer_) timer_.emplace(exec);
    ticking_ = true;
    timer_->expires_at(when);
    timer_->async_wait([this, exec](const boost::system::error_code& ec) {
      if (ec) return;  // shut down
      ticking_ = false;
      const auto due = std::chrono::steady_clock::now() - DisconnectWatch::kArmAfter;
      while (!pending_.empty() && pending_.front().since_ <= due) {
        DisconnectWatch& watch = pending_.front();
        pending_.pop_front();
        watch.Arm();
      }
      if (!pending_.empty()) Tick(exec, pending_.front().since_ + DisconnectWatch::kArmAfter);
    });
  }

  void shutdown() override {
    if (timer_) timer_->cancel();
  }

  boost::intrusive::list<DisconnectWatch,
                         boost::intrusive::member_hook<DisconnectWatch, DisconnectWatch::Hook,
                                                       &DisconnectWatch::hook_>,
                         boost::intrusive::constant_time_size<false>>
      pending_;
  std::optional<asio::steady_timer> timer_;
  bool ticking_ = false;
};

DisconnectWatch::DisconnectWatch(ConnectionSocket& socket,
                                 const std::shared_ptr<CancelSignal>& cancel)
    : socket_(socket), cancel_(cancel), since_(std::chrono::steady_clock::now()) {
  asio::use_service<PendingWatches>(socket.get_executor().context()).Add(*this);
}

// Counts a request among those in flight for as long as it lives.
class InFlight {
 public:
  explicit InFlight(const obs::ThreadTally& n) : n_(n) { n_.Add(1); }
  ~InFlight() { n_.Add(-1); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  const obs::ThreadTally& n_;
};

// Writes a fixed answer to a request that ends the connection.
template <class Stream>
Task<void> AnswerAndEnd(Stream& stream, std::string_view answer) {
  auto& lowest = beast::get_lowest_layer(stream);
  lowest.expires_after(std::chrono::seconds(5));
  co_await asio::async_write(stream, asio::buffer(answer.data(), answer.size()), kTuple);
  lowest.expires_never();
}

// Reads one request and serves it. Returns how the connection ends, or nothing when it may carry
// another request. Everything a request needs lives in this coroutine's frame, which is gone
// again while the connection waits for its next request.
template <class Stream>
Task<std::optional<Ending>> ServeRequest(Stream& stream, beast::flat_buffer& buffer,
                                         std::string& head_room,
                                         std::shared_ptr<CancelSignal>& spare_cancel,
                                         const SessionShared& shared, LiveConnection& live,
                                         const std::string& remote, bool tls,
                                         bool forwarded_trusted) {
  auto& lowest = beast::get_lowest_layer(stream);
  const ServerLimits& limits = shared.limits;
  Request req;
  RequestHeadParser parser(req);
  parser.header_limit(static_cast<std::uint32_t>(limits.header_limit));
  parser.body_limit(limits.body_limit);
  boost::system::error_code ec;
  {
    // A client too slow with its header can still be told 408 on the open socket.
    HeaderDeadline deadline(lowest.socket(), limits.header_timeout);
    // Until its first bytes come, a stop may end the wait (the read then fails).
    if (buffer.size() == 0) live.Waiting(buffer);
    std::size_t n = 0;
    std::tie(ec, n) = co_await bhttp::async_read_header(stream, buffer, parser, kTuple);
    live.Busy();
    if (deadline.Stop() && ec) {
      // Too slow. A client that got as far as a request line is told so.
      if (!RequestLineRead(parser, buffer)) co_return Ending::kClean;
      co_await AnswerAndEnd(stream, kRequestTimeout);
      co_return Ending::kMalformed;
    }
  }
  if (!ec && !UnambiguousFraming(req, parser.Version() >= 11)) {
    ec = bhttp::error::bad_transfer_encoding;
  }
  std::optional<InFlight> in_flight;
  if (!ec) in_flight.emplace(shared.in_flight);
  if (!ec && !parser.is_done()) {
    if (beast::iequals(req.headers.Get("Expect"), "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [wec, wn] = co_await asio::async_write(
          stream, asio::buffer(kContinue.data(), kContinue.size()), kTuple);
      if (wec) co_return Ending::kClean;
    }
    lowest.expires_after(limits.idle_timeout);
    std::size_t n = 0;
    std::tie(ec, n) = co_await bhttp::async_read(stream, buffer, parser, kTuple);
    lowest.expires_never();
  }
  if (ec) {
    if (IsMalformed(ec)) {
      co_await AnswerAndEnd(stream, PlainAnswer(ec));
      co_return Ending::kMalformed;
    }
    co_return Ending::kClean;
  }

  if (auto cl = parser.content_length()) {
    req.content_length = static_cast<std::int64_t>(*cl);
  } else {
    req.content_length = parser.chunked() ? -1 : 0;
  }
  req.remote_addr = remote;
  req.forwarded_trusted = forwarded_trusted;
  req.tls = tls;
  const bool keep_alive = parser.keep_alive();
  const bool http10 = parser.Version() < 11;

  // The last request's signal serves this one too when nothing holds it any more and it was not
  // raised.
  if (!spare_cancel || spare_cancel.use_count() != 1 || spare_cancel->Cancelled()) {
    spare_cancel = std::make_shared<CancelSignal>();
  }
  const std::shared_ptr<CancelSignal>& cancel = spare_cancel;
  StreamSink<Stream> sink(stream, limits.write_timeout, limits.write_slice);
  SessionWriter writer(sink, limits.write_slice, req.method == "HEAD", http10, keep_alive,
                       cancel.get(), &shared.draining, &head_room);
  // The connection can be cut while this request is served, and only then.
  struct Serving {
    LiveConnection& live;
    ~Serving() { live.Serving(nullptr); }
  } serving{live};
  live.Serving(cancel.get());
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
    st = co_await writer.WriteHeader(500);
    if (st.ok()) st = co_await writer.Write(kInternal);
  }
  if (!st.ok()) {
    // A response cut off half-way must not look complete: end the connection.
    cancel->Cancel();
    co_return Ending::kClean;
  }
  if (auto fin = co_await writer.Finish(); !fin.ok()) co_return Ending::kClean;
  if (writer.MustClose() || shared.draining) co_return Ending::kClean;
  co_return std::nullopt;
}

// Waits until a kept-alive TLS connection brings its next request. False when the connection
// stayed silent for `limit` or failed. (The TLS layer may hold bytes of that request already, so
// the wait is a read through it.)
template <class Stream>
Task<bool> AwaitNextTlsRequest(Stream& stream, beast::flat_buffer& buffer, LiveConnection& live,
                               std::chrono::steady_clock::duration limit) {
  auto& lowest = beast::get_lowest_layer(stream);
  lowest.expires_after(limit);
  live.Waiting(buffer);
  if (live.Draining()) {
    live.Busy();
    co_return false;
  }
  auto [ec, in] = co_await stream.async_read_some(buffer.prepare(kFirstRead), kTuple);
  live.Busy();
  lowest.expires_never();
  if (ec) co_return false;
  buffer.commit(in);
  co_return true;
}

// The read buffers of this thread's plain connections that wait between requests: a waiting
// connection holds none, and the next request to come on any of them takes one back instead of
// allocating its own. Few are kept, and only small ones (a large body grew the others).
class SpareBuffers {
 public:
  static void Keep(beast::flat_buffer& buffer) {
    auto& spare = Of();
    if (buffer.capacity() == 0) return;
    if (buffer.capacity() > kLargest || spare.size() == kMost) {
      buffer = beast::flat_buffer();
      return;
    }
    buffer.clear();
    spare.push_back(std::move(buffer));
  }
  static void Take(beast::flat_buffer& buffer) {
    auto& spare = Of();
    if (spare.empty() || buffer.capacity() != 0) return;
    buffer = std::move(spare.back());
    spare.pop_back();
  }

 private:
  static constexpr std::size_t kMost = 16;
  static constexpr std::size_t kLargest = 16 * 1024;
  static std::vector<beast::flat_buffer>& Of() {
    thread_local std::vector<beast::flat_buffer> spare = [] {
      std::vector<beast::flat_buffer> v;
      v.reserve(kMost);
      return v;
    }();
    return spare;
  }
};

// The request loop of one connection. Returns how the connection should be closed, or kPark with
// `idle_since` when a plain connection is to be parked.
//
// Time limits: the first request's header must arrive within `header_timeout` of the start; later
// on, the connection may wait `idle_timeout` for the first byte of the next request, after which
// its header has `header_timeout` again. The body then has `idle_timeout`.
template <class Stream>
Task<Ending> ServeConnection(Stream& stream, const SessionShared& shared, LiveConnection& live,
                             const std::string& remote, bool tls, bool forwarded_trusted,
                             std::chrono::steady_clock::time_point& idle_since) {
  beast::flat_buffer buffer;
  // Where each answer's header block is built, and its cancellation: reused by the next.
  std::string head_room;
  std::shared_ptr<CancelSignal> cancel;
  // A plain connection's buffer is one of its thread's spares while it waits, and is left there
  // when it ends.
  struct Spare {
    beast::flat_buffer& buffer;
    ~Spare() {
      if constexpr (std::is_same_v<Stream, TimedSocket>) SpareBuffers::Keep(buffer);
    }
  } spare{buffer};
  if constexpr (std::is_same_v<Stream, TimedSocket>) SpareBuffers::Take(buffer);
  for (bool first = true;; first = false) {
    if (!first && buffer.size() == 0) {
      if (shared.draining) co_return Ending::kClean;
      if constexpr (std::is_same_v<Stream, TimedSocket>) {
        // Waits here for at most kHotWait (written out in this loop: a coroutine of its own would
        // cost a frame per request), then the connection is parked, unless a drain ended the
        // wait or it failed.
        idle_since = std::chrono::steady_clock::now();
        ConnectionSocket& socket = stream.socket();
        HeaderDeadline hot(socket, std::min<std::chrono::steady_clock::duration>(
                                       kHotWait, shared.limits.idle_timeout));
        SpareBuffers::Keep(buffer);
        live.Waiting(buffer);
        auto [ec] = co_await socket.async_wait(ConnectionSocket::wait_read, kTuple);
        live.Busy();
        const bool struck = hot.Stop();
        if (ec) {
          if (!struck || live.Draining() || !socket.is_open()) co_return Ending::kClean;
          co_return Ending::kPark;
        }
        SpareBuffers::Take(buffer);
      } else {
        buffer.shrink_to_fit();
        if (!co_await AwaitNextTlsRequest(stream, buffer, live, shared.limits.idle_timeout)) {
          co_return Ending::kClean;
        }
      }
    }
    const auto ending = co_await ServeRequest(stream, buffer, head_room, cancel, shared, live,
                                              remote, tls, forwarded_trusted);
    if (ending) co_return *ending;
  }
}

// Lets a client read the answer to its malformed request before the close resets the connection.
Task<void> DrainBeforeClose(TimedSocket& stream) {
  std::array<char, 4096> sink;
  std::size_t drained = 0;
  stream.expires_after(std::chrono::seconds(1));
  while (drained < 256 * 1024) {
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(sink), kTuple);
    if (rec) break;
    drained += n;
  }
  stream.expires_never();
}

}  // namespace

namespace {

Task<void> ServePlain(std::unique_ptr<PlainConnection> c);

// A parked connection's next request came: serve it on a new coroutine.
void Wake(std::unique_ptr<PlainConnection> c) {
  const auto exec = c->socket.get_executor();
  asio::co_spawn(exec, ServePlain(std::move(c)), ReportConnectionEnd);
}

// Serves a plain connection until it ends or idles long enough to be parked.
Task<void> ServePlain(std::unique_ptr<PlainConnection> c) {
  TimedSocket stream(c->socket);
  std::optional<LiveConnection> live(std::in_place, c->socket, *c->shared);
  const std::string remote = c->peer.ToString();
  std::chrono::steady_clock::time_point idle_since;
  const Ending ending = co_await ServeConnection(stream, *c->shared, *live, remote, false,
                                                 c->forwarded_trusted, idle_since);
  // Parks only while not draining; the check and the parking are one step on this thread, so a
  // drain either sees the connection in the lot or is seen here.
  if (ending == Ending::kPark && !c->shared->draining) {
    live.reset();
    Park(std::move(c), Wake, idle_since);
    co_return;
  }
  boost::system::error_code ec;
  c->socket.shutdown(ConnectionSocket::shutdown_send, ec);
  if (ending == Ending::kMalformed) co_await DrainBeforeClose(stream);
  c->socket.close(ec);
}

// The peer of a newly accepted connection (when its address cannot be read, an unknown one whose
// forwarding headers count as those of 0.0.0.0).
PeerAddress PeerOf(const ConnectionSocket& socket) {
  boost::system::error_code ec;
  PeerAddress peer = PeerAddress::Of(socket.remote_endpoint(ec));
  peer.known = !ec;
  return peer;
}

}  // namespace

std::shared_ptr<SessionShared> SessionShared::New() {
  return std::shared_ptr<SessionShared>(new SessionShared(),
                                        [](SessionShared* s) { s->Release(); });
}

void SessionShared::Release() const {
  if (holders_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

std::optional<ConnectionRef> ConnectionRef::Admit(const SessionShared& shared,
                                                  std::size_t max_connections) {
  std::size_t holders = shared.holders_.load(std::memory_order_relaxed);
  while (holders - 1 < max_connections) {
    if (shared.holders_.compare_exchange_weak(holders, holders + 1, std::memory_order_relaxed)) {
      return ConnectionRef(shared);
    }
  }
  return std::nullopt;
}

ConnectionRef::~ConnectionRef() {
  if (shared_) shared_->Release();
}

PeerAddress PeerAddress::Of(const tcp::endpoint& ep) {
  PeerAddress peer;
  const auto addr = ep.address();
  peer.bytes = addr.is_v6()
                   ? addr.to_v6().to_bytes()
                   : asio::ip::make_address_v6(asio::ip::v4_mapped, addr.to_v4()).to_bytes();
  peer.port = ep.port();
  peer.known = true;
  return peer;
}

asio::ip::address PeerAddress::Address() const {
  const asio::ip::address_v6 v6(bytes);
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
  return v6;
}

std::string PeerAddress::ToString() const {
  if (!known) return {};
  static constexpr std::uint8_t kV4Mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(std::begin(kV4Mapped), std::end(kV4Mapped), bytes.begin())) {
    // The common case, written by hand: inet_ntop costs more than the rest of a request's
    // bookkeeping of its peer.
    char text[24];  // "255.255.255.255:65535"
    char* const end = text + sizeof text;
    char* p = text;
    for (std::size_t i = 12; i < 16; ++i) {
      p = std::to_chars(p, end, bytes[i]).ptr;
      if (p != end) *p++ = i < 15 ? '.' : ':';
    }
    p = std::to_chars(p, end, port).ptr;
    return std::string(text, p);
  }
  const auto addr = Address();
  std::string out;
  if (addr.is_v6()) out += '[';
  out += addr.to_string();
  if (addr.is_v6()) out += ']';
  out += ':';
  out += std::to_string(port);
  return out;
}

Task<void> RunPlain(ConnectionSocket socket, ConnectionRef shared) {
  const PeerAddress peer = PeerOf(socket);
  const bool trusted = ForwardedTrusted(*shared, peer);
  return ServePlain(std::unique_ptr<PlainConnection>(new PlainConnection{
      .socket = std::move(socket),
      .shared = std::move(shared),
      .peer = peer,
      .forwarded_trusted = trusted,
  }));
}

Task<void> RunTls(ConnectionSocket socket,
                  ConnectionRef shared /* held until the connection ends */,
                  std::shared_ptr<asio::ssl::context> ctx) {
  const PeerAddress peer = PeerOf(socket);
  const std::string remote = peer.ToString();
  const bool trusted = ForwardedTrusted(*shared, peer);
  beast::ssl_stream<ConnectionStream> stream(ConnectionStream(std::move(socket)), *ctx);
  LiveConnection live(beast::get_lowest_layer(stream).socket(), *shared);
  beast::get_lowest_layer(stream).expires_after(shared->limits.tls_handshake_timeout);
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
  beast::get_lowest_layer(stream).expires_never();
  if (hec) co_return;
  std::chrono::steady_clock::time_point idle_since;
  co_await ServeConnection(stream, *shared, live, remote, true, trusted, idle_since);
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
  co_await stream.async_shutdown(kTuple);
}

}  // namespace md::http
