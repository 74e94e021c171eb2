#include "media/paced_writer.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string_view>
#include <utility>

// GCC 12 misreads the frame allocator of asio coroutines at -O1 and above.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace md::media {

namespace asio = boost::asio;

http::Task<void> TimerWait(std::chrono::nanoseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

namespace {
bool Cancelled(const Context& ctx) {
  auto signal = ctx.Cancellation();
  return signal && signal->Cancelled();
}
}  // namespace

http::Task<Status> WritePaced(http::ResponseWriter& writer, std::string content, TokenBucket bucket,
                              Context ctx, WaitFn wait) {
  const std::size_t chunk_size =
      std::min<std::size_t>(kPacedChunkSize, static_cast<std::size_t>(bucket.Capacity()));
  const std::string_view body(content);
  if (body.empty()) {
    if (writer.Committed()) co_return Ok();
    co_return co_await writer.WriteHeader(200);
  }
  for (std::size_t off = 0; off < body.size();) {
    const std::size_t n = std::min(chunk_size, body.size() - off);
    if (const auto delay = bucket.Take(static_cast<std::int64_t>(n)); delay.count() > 0) {
      if (wait) {
        co_await wait(delay);
      } else {
        co_await TimerWait(delay);
      }
    }
    if (Cancelled(ctx)) co_return Error("client went away");
    if (auto st = co_await writer.Write(body.substr(off, n)); !st) co_return st;
    off += n;
  }
  co_return Ok();
}

}  // namespace md::media
