#include "storage/http_transport.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <fmt/format.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <limits>

#include "storage/answer_head.h"
#include "storage/body_reader.h"
#include "storage/connection.h"
#include "storage/connection_pool.h"
#include "storage/request_head.h"

namespace md::storage {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

}  // namespace

const std::string& HttpResponse::Header(std::string_view lower_name) const {
  static const std::string kEmpty;
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return value;
  }
  return kEmpty;
}

// One exchange's steps over a connection taken from the pool or dialled: the request written,
// the answer's head read, and its body read whole (Exchange) or handed to a body reader (Open).
struct HttpTransport::Impl : std::enable_shared_from_this<HttpTransport::Impl> {
  TransportOptions options;
  Connector connector;
  ConnectionPool pool;

  explicit Impl(TransportOptions opts)
      : options(std::move(opts)),
        connector(options),
        pool(options.max_idle_connections, options.max_idle_time) {}

  std::string What(const HttpRequest& req) const {
    return RequestName(req, options.host, options.use_ssl);
  }

  struct RoundTrip {
    HttpOutcome outcome;
    bool nothing_received = false;
    bool reusable = false;
  };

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
    const WireRequest req = BuildRequest(request, options.host);

    auto ex = co_await asio::this_coro::executor;
    auto* owner = &asio::query(ex, asio::execution::context);

    for (int attempt = 0;; ++attempt) {
      auto conn = pool.TakeIdle(owner);
      const bool reused = conn != nullptr;
      if (!conn) {
        auto [fresh, err] = co_await connector.Connect(deadline);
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
        if (rt.reusable) pool.Release(std::move(conn));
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
    const WireRequest req = BuildRequest(request, options.host);
    auto ex = co_await asio::this_coro::executor;
    auto* owner = &asio::query(ex, asio::execution::context);
    const std::string what = request.what.empty() ? What(request) : request.what;

    for (int attempt = 0;; ++attempt) {
      auto conn = pool.TakeIdle(owner);
      const bool reused = conn != nullptr;
      if (!conn) {
        auto [fresh, err] = co_await connector.Connect(deadline);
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
        out.reader = NewBodyReader(std::shared_ptr<ConnectionPool>(shared_from_this(), &pool),
                                   options.io_timeout, std::move(conn), std::move(parser),
                                   piece_size, what, deadline);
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
  request.wire_head = BuildHead(request, impl_->options.host);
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
  impl_->pool.CloseIdle();
}

std::size_t HttpTransport::IdleCount() const {
  return impl_->pool.IdleCount();
}

std::uint64_t HttpTransport::OpenedCount() const {
  return impl_->connector.Opened();
}

}  // namespace md::storage
