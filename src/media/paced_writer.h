#pragma once
// Rate-limited writing of a response body held wholly in memory. The body is moved into the
// writing coroutine and handed to the writer in place, a piece at a time; between pieces the
// coroutine waits on a timer, so a slow player costs its body's memory and never a thread.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "http/exchange.h"
#include "media/token_bucket.h"
#include "util/context.h"
#include "util/result.h"

namespace md::media {

// Largest piece handed to the writer at once (smaller when the bucket's capacity is smaller).
inline constexpr std::size_t kPacedChunkSize = 64 * 1024;

// Waits `d`; the default is a steady_timer on the calling coroutine's executor. Tests inject a
// wait that advances a fake clock.
using WaitFn = std::function<http::Task<void>(std::chrono::nanoseconds d)>;
http::Task<void> TimerWait(std::chrono::nanoseconds d);

// Writes `content` through `writer` paced by `bucket` (the header must already be set; Write sends
// it with 200 when not yet written). Ends at the first failed write (the client is gone) or when
// `ctx` is cancelled, returning that error; `content` is freed as soon as the coroutine ends.
http::Task<Status> WritePaced(http::ResponseWriter& writer, std::string content, TokenBucket bucket,
                              Context ctx, WaitFn wait = {});

}  // namespace md::media
