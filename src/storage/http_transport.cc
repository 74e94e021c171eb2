#include "storage/http_transport.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cerrno>
#include <cstring>
#include <type_traits>

#include "storage/answer_head.h"
#include "storage/awaiting.h"
#include "storage/body_reader.h"
#include "storage/connection.h"
#include "storage/connection_pool.h"
#include "storage/request_head.h"
#include "storage/stall_deadline.h"
#include "util/descriptor_budget.h"

namespace md::storage {

namespace {

// How long a dial out of descriptors waits for the other threads to close their idle connections.
constexpr auto kReclaimPause = std::chrono::milliseconds(5);

// The answer's head of one attempt as its bytes arrive on the connection. The exchange's
// coroutine awaits the write and the reads itself (a helper coroutine would cost a frame per
// exchange) and hands each outcome here.
class HeadRead {
 public:
  HeadRead(Connection& conn, bool head_request) : conn_(conn), head_request_(head_request) {}

  // After the request's write: true while the head wants bytes.
  bool Written(const boost::system::error_code& ec) {
    ec_ = ec;
    return Wants();
  }
  // After a read of `n` bytes into Room(): true while the head wants more.
  bool Read(const boost::system::error_code& ec, std::size_t n) {
    conn_.buffer.commit(n);
    // A connection that ended before the head did says whether anything came.
    if (ec == asio::error::eof) {
      ec_ = http::make_error_code(conn_.buffer.size() == 0 ? http::error::end_of_stream
                                                           : http::error::partial_message);
    } else {
      ec_ = ec;
    }
    return Wants();
  }
  asio::mutable_buffer Room() { return conn_.buffer.prepare(ReadRoom(conn_.buffer)); }

  bool Failed() const { return static_cast<bool>(ec_); }
  // Why the head did not come, once the deadline said whether it struck.
  std::string Why(bool struck) const { return struck ? "i/o timeout" : ec_.message(); }
  // The head, taken out of the buffer (which keeps what came after it).
  AnswerHead& Head() { return head_; }

 private:
  bool Wants() {
    if (ec_) return false;
    auto& buffer = conn_.buffer;
    if (buffer.size() == 0) return true;
    const std::size_t n = ScanAnswerHead(BufferText(buffer), head_request_, head_, ec_);
    if (ec_ || n == 0) return !ec_;
    buffer.consume(n);
    return false;
  }

  Connection& conn_;
  const bool head_request_;
  AnswerHead head_;
  boost::system::error_code ec_;
};

}  // namespace

// One exchange's steps over a connection taken from the pool or dialled: the request written,
// the answer's head read, and its body read whole (Exchange) or handed to a body reader (Open).
struct HttpTransport::Impl : std::enable_shared_from_this<HttpTransport::Impl> {
  TransportOptions options;
  Connector connector;
  ConnectionPool pool;

  explicit Impl(TransportOptions opts)
      : options(std::move(opts)),
        connector(options),
        pool(std::min(options.max_idle_connections, IdleStoreConnections(DescriptorLimit())),
             options.max_idle_time) {}

  std::string What(const HttpRequest& req) const {
    return RequestName(req, options.host, options.use_ssl);
  }

  // The request from its `from`-th byte on.
  static std::array<asio::const_buffer, 2> RequestBytes(const WireRequest& req, std::size_t from) {
    const std::string_view head = req.Head();
    const std::size_t in_head = std::min(from, head.size());
    return {asio::buffer(head.substr(in_head)), asio::buffer(req.body.substr(from - in_head))};
  }
  template <class Stream>
  static auto Write(Stream& stream, const WireRequest& req, std::size_t from) {
    return asio::async_write(stream, RequestBytes(req, from), kUse);
  }
  // The same over whichever stream the connection has: one awaitable type for both, so that a
  // coroutine can await either without a helper coroutine (and its frame) per stream type.
  static auto Write(Connection& conn, const WireRequest& req, std::size_t from) {
    return conn.plain ? Write(*conn.plain, req, from) : Write(*conn.tls, req, from);
  }
  // What a plain connection's socket takes of the request at once, without waiting (or an
  // asynchronous write and its frame): most requests whole. 0 over TLS; `ec` set when it failed.
  static std::size_t SendNow(Connection& conn, const WireRequest& req,
                             boost::system::error_code& ec) {
    if (!conn.plain) return 0;
    const auto bufs = RequestBytes(req, 0);
    iovec iov[2];
    for (std::size_t i = 0; i < 2; ++i) {
      iov[i].iov_base = const_cast<void*>(bufs[i].data());
      iov[i].iov_len = bufs[i].size();
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = bufs[1].size() > 0 ? 2 : 1;
    const ssize_t n = ::sendmsg(conn.plain->native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      ec = boost::system::error_code(errno, boost::system::system_category());
    }
    return 0;
  }
  static auto ReadSome(Connection& conn, asio::mutable_buffer into) {
    return conn.plain ? conn.plain->async_read_some(into, kUse)
                      : conn.tls->async_read_some(into, kUse);
  }

  // One read of a body into `into`, within the stall limit: its byte count; `ec` set when it
  // failed, `deadline_passed` when the caller's deadline had passed before it.
  asio::awaitable<std::size_t> ReadBody(Connection& conn, asio::mutable_buffer into,
                                        std::optional<SteadyClock::time_point> deadline,
                                        boost::system::error_code& ec, bool& deadline_passed) {
    auto timeout = StepTimeout(options.io_timeout, deadline);
    if (!timeout) {
      deadline_passed = true;
      ec = beast::error::timeout;
      co_return 0;
    }
    StallDeadline stall(*conn.deadlines, conn.Sock(), *timeout);
    auto [rec, n] = co_await ReadSome(conn, into);
    ec = stall.Stop() && rec ? beast::error::timeout : rec;
    co_return n;
  }

  // Why a whole body was refused: over the size limit, or over the budget of bodies in flight.
  std::string LimitText(bool over_budget) const {
    if (!over_budget) return BodyLimitText();
    return fmt::format(
        "the answer's body does not fit the budget of whole bodies in flight ({} of {} bytes in "
        "use)",
        options.budget->InUse(), options.budget->Limit());
  }

  std::string BodyLimitText() const {
    return fmt::format("the answer's body exceeds the whole-body limit of {} bytes",
                       options.max_body_size);
  }

  // A new connection. Out of descriptors, the idle connections of every thread are closed (each
  // by its own thread) and the dial is tried once more: with a listener per thread, idle store
  // connections pile up on threads that happen to get no new requests, and they must not starve
  // a request of the descriptor it needs.
  asio::awaitable<Dialled> Dial(asio::execution_context* owner,
                                std::optional<SteadyClock::time_point> deadline) {
    Dialled dial = co_await connector.Connect(deadline);
    if (dial.conn || !dial.out_of_descriptors) co_return dial;
    const std::shared_ptr<ConnectionPool> shared_pool(shared_from_this(), &pool);
    if (ConnectionPool::ReclaimIdle(shared_pool, owner) == 0) co_return dial;
    // The other threads close theirs as soon as they run: give them a moment.
    asio::steady_timer pause(co_await asio::this_coro::executor, kReclaimPause);
    co_await pause.async_wait(kUse);
    co_return co_await connector.Connect(deadline);
  }

  // Exchange (`kWhole`: the answer's body read whole) and Open (the body handed to a reader), as
  // one coroutine: `keep_alive` (this Impl) lives in its frame until the exchange ends. The
  // request, the answer's head and a whole body are read here rather than in helper coroutines,
  // which would cost a frame each per exchange.
  template <bool kWhole>
  using Outcome =
      std::conditional_t<kWhole, Result<HttpAnswer>, Result<std::unique_ptr<HttpBodyReader>>>;

  template <bool kWhole>
  asio::awaitable<Outcome<kWhole>> Run([[maybe_unused]] std::shared_ptr<Impl> keep_alive,
                                       const HttpRequest& request, std::size_t piece_size,
                                       std::optional<SteadyClock::time_point> deadline) {
    const WireRequest req = BuildRequest(request, options.host);
    auto ex = co_await asio::this_coro::executor;
    auto* owner = &asio::query(ex, asio::execution::context);
    // The request's name in error texts (and the reader's), made only when needed.
    const auto what = [&] { return request.what.empty() ? What(request) : request.what; };

    for (int attempt = 0;; ++attempt) {
      auto conn = pool.TakeIdle(owner);
      const bool reused = conn != nullptr;
      if (!conn) {
        auto dial = co_await Dial(owner, deadline);
        if (!dial.conn) co_return Error(fmt::format("{}: {}", what(), dial.error));
        conn = std::move(dial.conn);
      }
      // The request, and the answer's head within one deadline for both, rather than a timer
      // armed and cancelled by each of the stream's operations.
      auto timeout = StepTimeout(options.io_timeout, deadline);
      if (!timeout) co_return Error(fmt::format("{}: context deadline exceeded", what()));
      HeadRead read(*conn, req.head_only);
      bool struck = false;
      {
        StallDeadline stall(*conn->deadlines, conn->Sock(), *timeout);
        boost::system::error_code wec;
        const std::size_t sent = SendNow(*conn, req, wec);
        if (!wec && sent < req.Head().size() + req.body.size()) {
          auto [ec, written] = co_await Write(*conn, req, sent);
          wec = ec;
        }
        for (bool more = read.Written(wec); more;) {
          auto [rec, n] = co_await ReadSome(*conn, read.Room());
          more = read.Read(rec, n);
        }
        struck = stall.Stop();
      }
      if (read.Failed()) {
        // Nothing of an answer came: a kept-alive connection the server had already closed.
        if (reused && conn->buffer.size() == 0 && attempt == 0) continue;
        co_return Error(fmt::format("{}: {}", what(), read.Why(struck)));
      }
      AnswerHead& head = read.Head();
      if constexpr (kWhole) {
        auto& buffer = conn->buffer;
        // The body, re-arming the stall limit for every read so that a slow but moving transfer
        // of a large object is not cut off.
        HttpResponse& response = head.response;
        MemoryBudget::Hold hold = options.budget ? options.budget->Empty() : MemoryBudget::Hold();
        enum class Limit { kNone, kSize, kBudget } limit = Limit::kNone;
        boost::system::error_code bec;
        bool deadline_passed = false;
        std::string& body = response.body;
        switch (head.framing) {
          case BodyFraming::kNone:
            break;
          case BodyFraming::kLength: {
            if (head.length > options.max_body_size) {
              limit = Limit::kSize;
              break;
            }
            if (!hold.Grow(head.length)) {
              limit = Limit::kBudget;
              break;
            }
            const auto length = static_cast<std::size_t>(head.length);
            body.resize(length);
            std::size_t got = std::min(buffer.size(), length);
            std::memcpy(body.data(), buffer.data().data(), got);
            buffer.consume(got);
            // The rest straight into the body, not through the connection's buffer.
            while (got < length && !bec) {
              got += co_await ReadBody(*conn, asio::buffer(body.data() + got, length - got),
                                       deadline, bec, deadline_passed);
            }
            break;
          }
          case BodyFraming::kChunked:
          case BodyFraming::kToEnd: {
            ChunkedDecoder chunks;
            const bool chunked = head.framing == BodyFraming::kChunked;
            for (;;) {
              while (buffer.size() > 0 && limit == Limit::kNone) {
                const std::string_view in = BufferText(buffer);
                std::string_view data = in;
                std::size_t used = in.size();
                if (chunked) {
                  auto step = chunks.Next(in, in.size(), bec);
                  data = step.data;
                  used = step.used;
                }
                if (!data.empty()) {
                  if (body.size() + data.size() > options.max_body_size) {
                    limit = Limit::kSize;
                  } else if (!hold.Grow(data.size())) {
                    limit = Limit::kBudget;
                  } else {
                    body.append(data);
                  }
                }
                buffer.consume(used);
                if (bec || chunks.Done()) break;
              }
              if (limit != Limit::kNone || bec || chunks.Done()) break;
              const std::size_t n = co_await ReadBody(*conn, buffer.prepare(ReadRoom(buffer)),
                                                      deadline, bec, deadline_passed);
              buffer.commit(n);
              if (bec == asio::error::eof && !chunked) {
                bec = {};  // the end of the connection is the end of this body
                break;
              }
              if (bec) break;
            }
            break;
          }
        }
        if (limit != Limit::kNone) {
          std::string text = fmt::format("{}: {}", what(), LimitText(limit == Limit::kBudget));
          if (limit == Limit::kBudget) {
            co_return Error::Classified(std::move(text), ErrOverBudget());
          }
          co_return Error(std::move(text));
        }
        if (bec) {
          const std::string why =
              deadline_passed ? std::string("context deadline exceeded")
              : bec == asio::error::eof
                  ? http::make_error_code(http::error::partial_message).message()
              : bec == beast::error::timeout ? std::string("i/o timeout")
                                             : bec.message();
          co_return Error(fmt::format("{}: unexpected EOF: {}", what(), why));
        }
        if (head.keep_alive && buffer.size() == 0) pool.Release(std::move(conn));
        HttpAnswer answer;
        answer.response = std::move(response);
        if (options.budget) answer.hold = std::make_shared<MemoryBudget::Hold>(std::move(hold));
        co_return answer;
      } else {
        if (head.response.status == 206 && head.framing != BodyFraming::kNone) {
          // A store that writes a part's header and its body apart, with Nagle's algorithm on
          // (Ceph's gateway does), holds a short body until the header is acknowledged: that
          // acknowledgement goes now rather than after the delayed-ACK timer (40 ms a part).
          int one = 1;
          ::setsockopt(conn->Sock().native_handle(), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
        }
        co_return NewBodyReader(std::shared_ptr<ConnectionPool>(shared_from_this(), &pool),
                                options.io_timeout, std::move(conn), std::move(head), piece_size,
                                what(), deadline);
      }
    }
  }
};

HttpTransport::HttpTransport(TransportOptions options)
    : impl_(std::make_shared<Impl>(std::move(options))) {}

HttpTransport::~HttpTransport() = default;

void HttpTransport::Prepare(HttpRequest& request) const {
  request.wire_head = BuildHead(request, impl_->options.host);
  request.what = impl_->What(request);
}

HttpRequest HttpTransport::Extend(const HttpRequest& prepared,
                                  std::vector<std::pair<std::string, std::string>> headers) const {
  HttpRequest request;
  request.method = prepared.method;
  request.target = prepared.target;
  request.wire_head = ExtendHead(prepared.wire_head, headers);
  request.what = prepared.what;
  request.headers = std::move(headers);
  return request;
}

asio::awaitable<Result<HttpAnswer>> HttpTransport::Exchange(
    const HttpRequest& request, std::optional<SteadyClock::time_point> deadline) {
  // The exchange holds the pool, whoever drops the transport meanwhile.
  return impl_->Run<true>(impl_, request, 0, deadline);
}

asio::awaitable<Result<std::unique_ptr<HttpBodyReader>>> HttpTransport::Open(
    const HttpRequest& request, std::size_t piece_size,
    std::optional<SteadyClock::time_point> deadline) {
  return impl_->Run<false>(impl_, request, piece_size, deadline);
}

void HttpTransport::CloseIdle() {
  impl_->pool.CloseIdle();
}

std::size_t HttpTransport::IdleCount() const {
  return impl_->pool.IdleCount();
}

std::uint64_t HttpTransport::OpenedCount() const {
  return impl_->connector.Opened();
}

}  // namespace md::storage
