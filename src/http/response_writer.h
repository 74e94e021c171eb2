#pragma once
// The response of one request, written straight to its connection (internal to src/http).
//
// SessionWriter holds the header block back until the first body bytes (or the end), so that a
// whole answer leaves in one write; the body goes with Content-Length when the handler declared
// it, chunked otherwise (or until the close for HTTP/1.0). Each Write completes only once its
// bytes were taken by the connection, which is the backpressure a slow client puts on a handler.
// The bytes go to a ByteSink; StreamSink is the sink over a Beast stream and gives every single
// write its own time limit, so that a paced transfer is never cut off as a whole.

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "http/exchange.h"
#include "util/context.h"
#include "util/result.h"
#include "util/splice.h"

namespace md::http {

// The outgoing side of a connection as a response sees it. Used from the connection's coroutine
// only.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes prefix, body and suffix in this order, as one gathered write. An error means the
  // connection cannot be written to any more.
  virtual Task<Status> Write(std::string_view prefix, std::string_view body,
                             std::string_view suffix) = 0;
  // What the connection takes of prefix, body and suffix at once, without waiting, as one
  // gathered write: the bytes it took (none from a sink that cannot write without waiting). `ec`
  // is set when the connection cannot be written to any more.
  virtual std::size_t WriteNow(std::string_view prefix, std::string_view body,
                               std::string_view suffix, boost::system::error_code& ec) {
    (void)prefix, (void)body, (void)suffix, (void)ec;
    return 0;
  }
  // The connection's socket as the sink of a splice, when it is a plain TCP socket; else null.
  virtual SpliceEnd* SpliceSide() { return nullptr; }
};

class SessionWriter final : public ResponseWriter {
 public:
  // `sink` and `cancel` serve one request of the connection (both outlive the writer);
  // `write_slice` bounds the bytes of one write to the sink. `cancel` (may be null) is raised when
  // a write fails: the client is gone.
  // While `closing` (may be null) is raised, a header block not yet sent announces the close.
  // The header block is built in `head_room` when given (the connection's, reused by each of its
  // answers), else in room of the writer's own.
  SessionWriter(ByteSink& sink, std::size_t write_slice, bool head, bool http10, bool keep_alive,
                CancelSignal* cancel, const std::atomic<bool>* closing = nullptr,
                std::string* head_room = nullptr);

  HeaderMap& Header() override { return header_; }
  Task<Status> WriteHeader(int status) override;
  Task<Status> Write(std::string_view data) override;
  Task<Status> WriteWhole(int status, std::string_view body) override;
  Task<Result<SpliceEnd*>> OpenSplice(std::uint64_t bytes) override;
  void VaryOnCompressibleType() override { vary_on_compressible_ = true; }
  bool Committed() const override { return committed_; }
  int StatusCode() const override { return status_; }
  std::int64_t Size() const override { return size_; }

  // Ends the response. The connection may be reused only when it succeeds and !MustClose().
  Task<Status> Finish();
  bool MustClose() const { return must_close_ || failed_; }

 private:
  void BuildHead(bool finishing);
  // Writes prefix + body + suffix, the body in slices of at most write_slice_ bytes.
  Task<Status> Send(std::string_view prefix, std::string_view body, std::string_view suffix);
  // Hands the connection what it takes of the three at once (most answers leave whole so, with
  // no coroutine of their own), and drops what went from them. True when nothing is left to send
  // or the connection failed (`st` then tells); else Send() takes the rest.
  bool SendNow(std::string_view& prefix, std::string_view& body, std::string_view& suffix,
               Status& st);
  // A write of `data` up to what needs a wait: the header block when not sent yet, the chunk's
  // size line (kept in `size_line`), SendNow. True when the write is over (`st` tells how); else
  // Send(prefix, data, suffix) is left to do.
  bool StartWrite(std::string_view& data, std::string_view& prefix, std::string_view& suffix,
                  char (&size_line)[24], Status& st);
  // A write to the connection failed: the client is gone.
  void Broken();

  // The sink's socket as OpenSplice hands it out: counts the bytes, and a failure breaks the
  // connection as a failed Write does.
  class SpliceGate final : public SpliceEnd {
   public:
    explicit SpliceGate(SessionWriter& writer) : w_(writer) {}
    int Descriptor() const override { return inner_->Descriptor(); }
    Task<Status> WaitReady() override;
    void Moved(std::size_t n) override {
      w_.size_ += static_cast<std::int64_t>(n);
      inner_->Moved(n);
    }
    Error Failed(std::string_view why) override;
    SpliceEnd* inner_ = nullptr;

   private:
    SessionWriter& w_;
  };

  ByteSink& sink_;
  const std::size_t write_slice_;
  const bool is_head_;
  const bool http10_;
  const bool keep_alive_;
  const std::atomic<bool>* closing_;
  CancelSignal* const cancel_;
  HeaderMap header_;
  int status_ = 200;
  bool committed_ = false;
  bool head_sent_ = false;
  bool discard_body_ = false;
  bool chunked_ = false;
  bool must_close_ = false;
  bool failed_ = false;
  bool vary_on_compressible_ = false;
  std::optional<std::int64_t> declared_;
  std::int64_t size_ = 0;
  std::string own_block_;
  std::string& block_;
  SpliceGate gate_{*this};
};

// A lowest layer that keeps time for its operations (beast::tcp_stream does).
template <class Layer>
concept TimedLayer = requires(Layer& layer, std::chrono::steady_clock::duration d) {
  layer.expires_after(d);
  layer.expires_never();
};

// A stream that is its own lowest layer over a TCP socket (no TLS in between).
template <class Stream>
concept PlainSocketStream = requires(Stream& s, boost::system::error_code& ec) {
  s.socket().non_blocking(true, ec);
  s.socket().write_some(std::array<boost::asio::const_buffer, 3>{}, ec);
}
&&std::is_same_v<
    Stream, std::remove_cvref_t<decltype(boost::beast::get_lowest_layer(std::declval<Stream&>()))>>;

// Writes everything, as asio::transfer_all does, but lets each system call take as much as the
// socket accepts: transfer_all hands at most 64 KiB to each, so a large piece of a body would cost
// several calls where one does.
struct TransferAllAtOnce {
  std::size_t operator()(const boost::system::error_code& ec, std::size_t) const {
    return ec ? 0 : std::numeric_limits<std::size_t>::max();
  }
};

// A ByteSink over a Beast stream (plain, TLS, or a test stream). When the lowest layer keeps time,
// every write must complete within `timeout`, and no limit is left behind for the next read. A
// body moved by splice keeps the same rule: each `slice` bytes of it must be taken by the client
// within `timeout`, or the transfer fails.
template <class Stream>
class StreamSink final : public ByteSink {
 public:
  StreamSink(Stream& stream, std::chrono::steady_clock::duration timeout,
             std::size_t slice = 256 * 1024)
      : stream_(stream), timeout_(timeout), slice_(std::max<std::size_t>(slice, 1)) {}

  std::size_t WriteNow(std::string_view prefix, std::string_view body, std::string_view suffix,
                       boost::system::error_code& ec) override {
    namespace asio = boost::asio;
    if constexpr (PlainSocketStream<Stream>) {
      const std::array<asio::const_buffer, 3> bufs{asio::buffer(prefix.data(), prefix.size()),
                                                   asio::buffer(body.data(), body.size()),
                                                   asio::buffer(suffix.data(), suffix.size())};
      auto& socket = stream_.socket();
      if (!socket.non_blocking()) socket.non_blocking(true, ec);
      if (ec) return 0;
      std::size_t sent = socket.write_some(bufs, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        ec = {};
        sent = 0;
      }
      // The socket is full: the Write that follows waits at once instead of trying again.
      full_ = !ec && sent < asio::buffer_size(bufs);
      return ec ? 0 : sent;
    } else {
      (void)prefix, (void)body, (void)suffix, (void)ec;
      return 0;
    }
  }

  Task<Status> Write(std::string_view prefix, std::string_view body,
                     std::string_view suffix) override {
    namespace asio = boost::asio;
    auto& lowest = boost::beast::get_lowest_layer(stream_);
    constexpr bool kTimed = TimedLayer<std::remove_reference_t<decltype(lowest)>>;
    std::array<asio::const_buffer, 3> bufs{asio::buffer(prefix.data(), prefix.size()),
                                           asio::buffer(body.data(), body.size()),
                                           asio::buffer(suffix.data(), suffix.size())};
    if constexpr (PlainSocketStream<Stream>) {
      // One non-blocking send first, as the asynchronous write would start with anyway: an answer
      // the socket takes whole (most are) then costs no timer and no trip through the scheduler.
      // Not when WriteNow just found the socket full.
      if (!std::exchange(full_, false)) {
        boost::system::error_code ec;
        auto& socket = stream_.socket();
        if (!socket.non_blocking()) socket.non_blocking(true, ec);
        std::size_t sent = ec ? 0 : socket.write_some(bufs, ec);
        if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
          co_return Error("http: write: " + ec.message());
        }
        if (!ec && sent == asio::buffer_size(bufs)) co_return Ok();
        for (auto& b : bufs) {
          const std::size_t k = std::min(sent, b.size());
          b += k;
          sent -= k;
        }
      }
    }
    if constexpr (kTimed) lowest.expires_after(timeout_);
    auto [ec, written] = co_await asio::async_write(stream_, bufs, TransferAllAtOnce{},
                                                    asio::as_tuple(asio::use_awaitable));
    if constexpr (kTimed) lowest.expires_never();
    if constexpr (requires { lowest.TimedOut(); }) {
      // A limit kept by cancelling the socket's operations: the write failed for want of time.
      if (ec && lowest.TimedOut()) ec = boost::beast::error::timeout;
    }
    if (ec) co_return Error("http: write: " + ec.message());
    co_return Ok();
  }

  SpliceEnd* SpliceSide() override {
    if constexpr (PlainSocketStream<Stream>) {
      if (!end_) {
        boost::system::error_code ec;
        auto& socket = stream_.socket();
        if (!socket.non_blocking()) socket.non_blocking(true, ec);
        if (ec) return nullptr;
        end_ = std::make_unique<SocketEnd<std::remove_reference_t<decltype(socket)>>>(
            socket, timeout_, slice_);
      }
      end_->Begin();
      return end_.get();
    } else {
      return nullptr;
    }
  }

 private:
  // The client's socket as the sink of a splice. The waits for room in it while one slice of the
  // body goes out add up to at most the write time limit, as one buffered write of a slice must
  // end within it: a client that takes a byte now and then cannot hold the transfer for ever.
  class SinkEnd : public SpliceEnd {
   public:
    // A new transfer: its first slice starts.
    virtual void Begin() = 0;
  };
  template <class Socket>
  class SocketEnd final : public SinkEnd {
   public:
    using Clock = std::chrono::steady_clock;
    SocketEnd(Socket& socket, Clock::duration timeout, std::size_t slice)
        : socket_(socket), timeout_(timeout), slice_(slice) {}
    void Begin() override {
      moved_ = 0;
      waited_ = Clock::duration::zero();
    }
    int Descriptor() const override { return socket_.native_handle(); }
    Task<Status> WaitReady() override {
      const Clock::duration left = timeout_ - waited_;
      if (left <= Clock::duration::zero()) co_return Failed("i/o timeout");
      const auto start = Clock::now();
      auto st = co_await WaitReadyWithin(socket_, boost::asio::socket_base::wait_write, left);
      waited_ += Clock::now() - start;
      if (!st) co_return Failed(st.error().Text());
      co_return Ok();
    }
    void Moved(std::size_t n) override {
      moved_ += n;
      if (moved_ >= slice_) {
        moved_ %= slice_;
        waited_ = Clock::duration::zero();
      }
    }
    Error Failed(std::string_view why) override {
      return Error("http: write: " + std::string(why));
    }

   private:
    Socket& socket_;
    const Clock::duration timeout_;
    const std::size_t slice_;
    std::size_t moved_ = 0;     // bytes of the current slice
    Clock::duration waited_{};  // time spent waiting for room during the current slice
  };

  Stream& stream_;
  const std::chrono::steady_clock::duration timeout_;
  const std::size_t slice_;
  std::unique_ptr<SinkEnd> end_;
  bool full_ = false;  // the last WriteNow left bytes behind
};

}  // namespace md::http
