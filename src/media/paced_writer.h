#pragma once
// Rate-limited writing of a response body, held wholly in memory or read from a store a piece at
// a time. The bytes are handed to the writer in place, a chunk at a time; between chunks the
// coroutine waits on a timer, so a slow player costs memory (its body, or one piece of it) and
// never a thread.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "domain/interfaces.h"
#include "http/exchange.h"
#include "media/token_bucket.h"
#include "util/context.h"
#include "util/result.h"

namespace md::media {

// Largest piece handed to the writer at once (smaller when the bucket's capacity is smaller).
inline constexpr std::size_t kPacedChunkSize = 64 * 1024;
// A body read from a store goes in pieces of about 1/16 s of the rate, between these sizes: a
// player held at a few MiB/s costs one small piece, while an unpaced transfer moves the bytes in
// fewer, larger reads and writes.
inline constexpr std::size_t kLargestStreamPiece = 256 * 1024;
std::size_t StreamPieceSize(const TokenBucket& bucket);

// Waits `d`; the default is a steady_timer on the calling coroutine's executor. Tests inject a
// wait that advances a fake clock.
using WaitFn = std::function<http::Task<void>(std::chrono::nanoseconds d)>;
http::Task<void> TimerWait(std::chrono::nanoseconds d);

// Writes `content` through `writer` paced by `bucket` (the header must already be set; Write sends
// it with 200 when not yet written). Ends at the first failed write (the client is gone) or when
// `ctx` is cancelled, returning that error; `content` is freed as soon as the coroutine ends.
http::Task<Status> WritePaced(http::ResponseWriter& writer, std::string content, TokenBucket bucket,
                              const Context& ctx, WaitFn wait = {});

// How a streamed body ended.
struct StreamOutcome {
  Status status;               // Ok: the whole body was written
  bool source_failed = false;  // the body could not be read to its end (else: the client went)
  std::int64_t written = 0;    // body bytes handed to the writer
};

// Writes what `body` yields through `writer` paced by `bucket`: a piece is read only once the
// previous one was written, so a slow client slows the read and at most one piece is held.
// The header must already be set; the status (200, or 206 for a range) is written once the first
// piece was read, so
// that a body failing at once leaves the writer uncommitted. Ends at the first failed read or
// write, or when `ctx` is cancelled.
http::Task<StreamOutcome> WritePacedFrom(http::ResponseWriter& writer, domain::ObjectBody& body,
                                         TokenBucket bucket, const Context& ctx, WaitFn wait = {},
                                         int status = 200);

}  // namespace md::media
