#include "media/paced_writer.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string_view>
#include <utility>

namespace md::media {

namespace asio = boost::asio;

http::Task<void> TimerWait(std::chrono::nanoseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

std::size_t StreamPieceSize(const TokenBucket& bucket) {
  const auto per_sixteenth = static_cast<std::size_t>(bucket.Capacity() / 16);
  return std::clamp(per_sixteenth, kPacedChunkSize, kLargestStreamPiece);
}

namespace {

std::size_t ChunkSize(const TokenBucket& bucket) {
  return std::min(StreamPieceSize(bucket), static_cast<std::size_t>(bucket.Capacity()));
}

http::Task<void> Delay(std::chrono::nanoseconds delay, const WaitFn& wait) {
  if (wait) {
    co_await wait(delay);
  } else {
    co_await TimerWait(delay);
  }
}

// Writes `body` in chunks, each once the bucket holds its tokens, unless `cancel` (may be null)
// says the client went away.
http::Task<Status> PaceOut(http::ResponseWriter& writer, std::string_view body, TokenBucket& bucket,
                           const CancelSignal* cancel, const WaitFn& wait) {
  const std::size_t chunk_size = ChunkSize(bucket);
  for (std::size_t off = 0; off < body.size();) {
    const std::size_t n = std::min(chunk_size, body.size() - off);
    if (const auto delay = bucket.Take(static_cast<std::int64_t>(n)); delay.count() > 0) {
      co_await Delay(delay, wait);
    }
    if (cancel && cancel->Cancelled()) co_return Error("client went away");
    if (auto st = co_await writer.Write(body.substr(off, n)); !st) co_return st;
    off += n;
  }
  co_return Ok();
}

// Moves `total` bytes from `source` to `sink` in the kernel, a chunk at a time as the bucket
// allows, counting them in `out`. False when no pipe could be had for a chunk: the bytes not moved
// yet are for the caller to pass by hand.
http::Task<bool> SplicePaced(SpliceEnd& source, SpliceEnd& sink, std::uint64_t total,
                             TokenBucket& bucket, const CancelSignal* cancel, const WaitFn& wait,
                             StreamOutcome& out) {
  const std::size_t chunk_size = ChunkSize(bucket);
  for (std::uint64_t left = total; left > 0;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size, left));
    if (const auto delay = bucket.Take(static_cast<std::int64_t>(n)); delay.count() > 0) {
      co_await Delay(delay, wait);
    }
    if (cancel && cancel->Cancelled()) {
      out.status = Error("client went away");
      co_return true;
    }
    auto moved = co_await SpliceBytes(source, sink, n);
    if (moved.unavailable) co_return false;
    if (!moved.status) {
      out.status = moved.status;
      out.source_failed = moved.source_failed;
      co_return true;
    }
    out.written += static_cast<std::int64_t>(n);
    left -= n;
  }
  co_return true;
}

}  // namespace

http::Task<Status> WritePaced(http::ResponseWriter& writer, std::string content, TokenBucket bucket,
                              const Context& ctx, WaitFn wait) {
  if (content.empty()) {
    if (writer.Committed()) co_return Ok();
    co_return co_await writer.WriteHeader(200);
  }
  const auto& cancel = ctx.Cancellation();
  co_return co_await PaceOut(writer, content, bucket, cancel.get(), wait);
}

http::Task<StreamOutcome> WritePacedFrom(http::ResponseWriter& writer, domain::ObjectBody& body,
                                         TokenBucket bucket, const Context& ctx, WaitFn wait,
                                         int status) {
  StreamOutcome out;
  body.PreferPieceSize(StreamPieceSize(bucket));
  const auto& cancel = ctx.Cancellation();  // looked up once, asked before every piece
  bool try_splice = true;
  for (;;) {
    // Once none of the body lies in memory, the rest may go from the store's socket to the
    // client's in the kernel, without a copy into this process and out of it.
    if (try_splice) {
      if (auto source = body.Splice(); source.end != nullptr) {
        try_splice = false;
        // The writer commits 200 when it hands out its socket: another status goes first.
        if (status != 200 && !writer.Committed()) {
          if (auto st = co_await writer.WriteHeader(status); !st) {
            out.status = st;
            co_return out;
          }
        }
        auto sink = co_await writer.OpenSplice(source.left);
        if (!sink) {
          out.status = sink.error();
          co_return out;
        }
        if (*sink != nullptr) {
          const bool done = co_await SplicePaced(*source.end, **sink, source.left, bucket,
                                                 cancel.get(), wait, out);
          if (done) co_return out;
        }
      }
    }
    auto piece = co_await body.Next();
    if (!piece) {
      out.status = piece.error();
      out.source_failed = true;
      co_return out;
    }
    // The status goes out with the first piece: a body that fails at once can still be answered.
    if (!writer.Committed()) {
      if (auto st = co_await writer.WriteHeader(status); !st) {
        out.status = st;
        co_return out;
      }
    }
    if (piece->empty()) co_return out;
    // A piece of one chunk (each, unless the rate is tiny) is paced here, without a loop of its
    // own; a larger one in chunks.
    Status st = Ok();
    if (piece->size() <= ChunkSize(bucket)) {
      const auto delay = bucket.Take(static_cast<std::int64_t>(piece->size()));
      if (delay.count() > 0) co_await Delay(delay, wait);
      if (cancel && cancel->Cancelled()) {
        out.status = Error("client went away");
        co_return out;
      }
      st = co_await writer.Write(*piece);
    } else {
      st = co_await PaceOut(writer, *piece, bucket, cancel.get(), wait);
    }
    if (!st) {
      out.status = st;
      co_return out;
    }
    out.written += static_cast<std::int64_t>(piece->size());
  }
}

}  // namespace md::media
