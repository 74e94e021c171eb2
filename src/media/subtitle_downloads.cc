/*
 * Answers all four subtitle and summary downloads with the frame's not-implemented reply. The two
 * methods with routes of their own first open a RequestInfo through frame.Begin, while the two
 * record file branches carry on with the one their caller passes in.
 */
#include "media/subtitle_downloads.h"

// GCC 12 misreads the frame allocator of asio coroutines at -O1 and above.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace md::media {

Task<Status> NotImplementedSubtitleDownloads::GetSpeechToTextVTT(const Frame& frame,
                                                                 http::Exchange& ex) {
  // Held in the coroutine's own frame, so it stays valid while the answer below is awaited.
  auto rq = frame.Begin(ex, "GetFile");
  co_return co_await frame.AnswerNotImplemented(ex, rq);
}

Task<Status> NotImplementedSubtitleDownloads::GetSpeechToTextJSON(const Frame& frame,
                                                                  http::Exchange& ex) {
  auto rq = frame.Begin(ex, "GetFile");
  co_return co_await frame.AnswerNotImplemented(ex, rq);
}

// The record, its file and the cloud flag stay unnamed because the answer does not depend on them.
Task<Status> NotImplementedSubtitleDownloads::getSubtitlesVTT(const Frame& frame,
                                                              http::Exchange& ex, RequestInfo& rq,
                                                              const domain::Record&,
                                                              const domain::RecordFile&, bool) {
  co_return co_await frame.AnswerNotImplemented(ex, rq);
}

Task<Status> NotImplementedSubtitleDownloads::getSummaryJSON(const Frame& frame, http::Exchange& ex,
                                                             RequestInfo& rq, const domain::Record&,
                                                             const domain::RecordFile&, bool) {
  co_return co_await frame.AnswerNotImplemented(ex, rq);
}

}  // namespace md::media
