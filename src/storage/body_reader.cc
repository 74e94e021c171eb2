#include "storage/body_reader.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/beast/core.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/ssl.hpp>
#include <cerrno>
#include <type_traits>

#include "storage/awaiting.h"
#include "storage/stall_deadline.h"
#include "util/splice.h"

namespace md::storage {

namespace {

using Piece = Result<std::string_view>;

// The body of one streamed answer; see HttpBodyReader.
class Reader final : public HttpBodyReader {
 public:
  Reader(std::shared_ptr<ConnectionPool> pool, std::chrono::milliseconds io_timeout,
         std::unique_ptr<Connection> conn, AnswerHead head, std::size_t piece_size,
         std::string what, std::optional<SteadyClock::time_point> deadline)
      : pool_(std::move(pool)),
        io_timeout_(io_timeout),
        conn_(std::move(conn)),
        piece_size_(piece_size),
        what_(std::move(what)),
        deadline_(deadline) {
    head_ = std::move(head.response);
    if (!head_.content_length.empty()) length_ = head.length;
    keep_alive_ = head.keep_alive;
    framing_ = head.framing;
    if (framing_ == BodyFraming::kNone) {
      Complete();
    } else if (framing_ == BodyFraming::kLength) {
      // A body of known length is read straight into the pieces: no copy through the
      // connection's buffer, whose memory a long body (a slow player's) does not hold meanwhile.
      left_ = head.length;
      direct_ = true;
    }
  }

  const HttpResponse& Head() const override { return head_; }
  HttpResponse& Head() override { return head_; }
  void SetPieceSize(std::size_t bytes) override { piece_size_ = std::max<std::size_t>(bytes, 1); }
  std::optional<std::uint64_t> ContentLength() const override { return length_; }

  asio::awaitable<Result<std::string_view>> Read() override {
    if (lent_ > 0) {
      // The last piece lay in the connection's buffer and has been used.
      conn_->buffer.consume(lent_);
      lent_ = 0;
      if (complete_) ReleaseConnection();
    }
    if (complete_) {
      FreePiece();  // the last piece has been used: its memory goes
      co_return std::string_view();
    }
    if (!conn_) co_return Error(what_ + ": the body was cut off before");
    // Bytes that came with the head are lent here, without a helper coroutine's frame: a small
    // body mostly comes whole with its head.
    if (direct_ && conn_->buffer.size() > 0) co_return Lend();
    // Not a conditional expression: g++ 12 mishandles temporaries of co_await inside one.
    Piece piece = std::string_view();
    if (direct_ && conn_->plain) {
      piece = co_await ReadDirect(*conn_->plain);
    } else if (direct_) {
      piece = co_await ReadDirect(*conn_->tls);
    } else if (conn_->plain) {
      piece = co_await ReadFramed(*conn_->plain);
    } else {
      piece = co_await ReadFramed(*conn_->tls);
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
    auto& socket = *conn_->plain;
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
    int Descriptor() const override { return r_.conn_->plain->native_handle(); }
    asio::awaitable<Status> WaitReady() override {
      auto timeout = StepTimeout(r_.io_timeout_, r_.deadline_);
      if (!timeout) co_return Failed("context deadline exceeded");
      auto st = co_await WaitReadyWithin(*r_.conn_->plain, asio::socket_base::wait_read, *timeout);
      if (!st) co_return Failed(st.error().Text());
      co_return Ok();
    }
    void Moved(std::size_t n) override {
      r_.left_ -= n;
      if (r_.left_ == 0) r_.Complete();
    }
    Error Failed(std::string_view why) override { return r_.Fail(why); }

   private:
    Reader& r_;
  };

  // A body in chunks, or of unknown length (up to the end of the connection), passes through
  // the connection's buffer. Fills the piece, or reads to the end of the body, whichever comes
  // first; as for a body of known length, the stall limit holds for each read, so a slow but
  // moving body is not cut off.
  template <class Stream>
  asio::awaitable<Piece> ReadFramed(Stream& stream) {
    SizePiece();
    auto& buffer = conn_->buffer;
    const bool chunked = framing_ == BodyFraming::kChunked;
    std::size_t got = 0;
    bool done = false;
    while (got < piece_len_) {
      if (buffer.size() > 0) {
        const std::string_view in = BufferText(buffer);
        std::string_view data = in.substr(0, piece_len_ - got);
        std::size_t used = data.size();
        if (chunked) {
          boost::system::error_code ec;
          const auto step = chunks_.Next(in, piece_len_ - got, ec);
          if (ec) co_return FailRead(ec);
          data = step.data;
          used = step.used;
        }
        std::copy_n(data.data(), data.size(), piece_.get() + got);
        got += data.size();
        buffer.consume(used);
        if (chunks_.Done()) {
          done = true;
          break;
        }
        if (buffer.size() > 0) continue;
        if (got == piece_len_) break;
      }
      auto timeout = StepTimeout(io_timeout_, deadline_);
      if (!timeout) co_return Fail("context deadline exceeded");
      StallDeadline stall(*conn_->deadlines, conn_->Sock(), *timeout);
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(ReadRoom(buffer)), kUse);
      if (stall.Stop() && ec) ec = beast::error::timeout;
      buffer.commit(n);
      if (ec == asio::error::eof && !chunked) {
        done = true;  // the end of the connection is the end of this body
        break;
      }
      if (ec) co_return FailRead(ec);
    }
    if (done) Complete();
    co_return std::string_view(piece_.get(), got);
  }

  // The body's bytes that came with the header, lent as they lie in the connection's buffer (no
  // copy), up to the piece size.
  std::string_view Lend() {
    auto& buffer = conn_->buffer;
    lent_ = static_cast<std::size_t>(
        std::min<std::uint64_t>({buffer.size(), left_, std::max<std::size_t>(piece_size_, 1)}));
    left_ -= lent_;
    if (left_ == 0) Complete();
    return std::string_view(static_cast<const char*>(buffer.data().data()), lent_);
  }

  // Once no bytes of the body lie in the connection's buffer (see Lend): fills the piece from the
  // socket, or reads to the end of the body, whichever comes first.
  template <class Stream>
  asio::awaitable<Piece> ReadDirect(Stream& stream) {
    auto& buffer = conn_->buffer;
    SizePiece();
    // The header's read is over: a long body gives back the buffer's memory until its end.
    if (left_ > piece_len_ && buffer.capacity() > 0) buffer.shrink_to_fit();
    std::size_t got = 0;
    // What the socket holds already is taken without a timer or a trip through the scheduler
    // (a body streamed at full speed mostly is there when asked for); once a read came up
    // short, the socket is drained and the next one waits. Every few pieces the read goes
    // through the scheduler all the same, so that a transfer whose two ends always keep up
    // lets the thread's other connections have their turn.
    bool try_now = ++pieces_in_a_row_ < kPiecesBeforeATurn;
    if (!try_now) pieces_in_a_row_ = 0;
    while (got < piece_len_ && left_ > 0) {
      const std::size_t room = std::min<std::uint64_t>(piece_len_ - got, left_);
      if constexpr (std::is_same_v<Stream, Socket>) {
        if (try_now) {
          const ssize_t n = ::recv(stream.native_handle(), piece_.get() + got, room, MSG_DONTWAIT);
          if (n == 0) co_return FailRead(asio::error::eof);
          if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            co_return FailRead(boost::system::error_code(errno, boost::system::system_category()));
          }
          if (n > 0) {
            got += static_cast<std::size_t>(n);
            left_ -= static_cast<std::size_t>(n);
            try_now = static_cast<std::size_t>(n) == room;
            continue;
          }
        }
      }
      auto timeout = StepTimeout(io_timeout_, deadline_);
      if (!timeout) co_return Fail("context deadline exceeded");
      StallDeadline stall(*conn_->deadlines, conn_->Sock(), *timeout);
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(piece_.get() + got, room), kUse);
      if (stall.Stop() && ec) ec = beast::error::timeout;
      if (ec) co_return FailRead(ec);
      got += n;
      left_ -= n;
      try_now = n == room;
      pieces_in_a_row_ = 0;
    }
    if (left_ == 0) Complete();
    co_return std::string_view(piece_.get(), got);
  }

  // A read of the body that failed: the connection's end before the body's is a cut-off.
  Error FailRead(const boost::system::error_code& ec) {
    return Fail(ec == beast::error::timeout ? "i/o timeout"
                : ec == asio::error::eof
                    ? http::make_error_code(http::error::partial_message).message()
                    : ec.message());
  }
  Error Fail(std::string_view why) {
    conn_.reset();  // a connection in the middle of a body cannot serve another request
    FreePiece();
    return Error(fmt::format("{}: unexpected EOF: {}", what_, why));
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
    if (conn_ && keep_alive_ && conn_->buffer.size() == 0) {
      conn_->buffer.reserve(kReadBufferSize);  // given back by a long body read directly
      pool_->Release(std::move(conn_));
    }
    conn_.reset();
  }

  std::shared_ptr<ConnectionPool> pool_;
  const std::chrono::milliseconds io_timeout_;
  std::unique_ptr<Connection> conn_;
  std::size_t piece_size_;
  const std::string what_;
  const std::optional<SteadyClock::time_point> deadline_;
  HttpResponse head_;
  std::optional<std::uint64_t> length_;
  std::unique_ptr<char[]> piece_;
  std::size_t piece_cap_ = 0;  // bytes allocated
  std::size_t piece_len_ = 0;  // bytes the current read may fill
  bool complete_ = false;
  bool direct_ = false;  // the body's length is known: read straight into the pieces
  bool keep_alive_ = true;
  BodyFraming framing_ = BodyFraming::kNone;
  ChunkedDecoder chunks_;  // of a body in chunks
  // Pieces read at once since the last trip through the scheduler.
  static constexpr int kPiecesBeforeATurn = 8;
  int pieces_in_a_row_ = 0;
  std::uint64_t left_ = 0;  // of such a body, the bytes still to read
  std::size_t lent_ = 0;    // bytes of the connection's buffer given out as the last piece
  SocketEnd socket_end_{*this};
};

}  // namespace

std::unique_ptr<HttpBodyReader> NewBodyReader(std::shared_ptr<ConnectionPool> pool,
                                              std::chrono::milliseconds io_timeout,
                                              std::unique_ptr<Connection> conn, AnswerHead head,
                                              std::size_t piece_size, std::string what,
                                              std::optional<SteadyClock::time_point> deadline) {
  return std::make_unique<Reader>(std::move(pool), io_timeout, std::move(conn), std::move(head),
                                  piece_size, std::move(what), deadline);
}

}  // namespace md::storage
