#include "media/subtitle_downloads.h"

#include "media/answer.h"

namespace md::media {

namespace {

Refusal NotImplemented() {
  return Refusal::Text(501, "not implemented", "not implemented");
}

Task<Status> AnswerNotImplemented(const Frame& frame, http::Exchange& ex) {
  auto rq = frame.Begin(ex, "GetFile");
  co_return co_await AnswerRefusal(frame, ex, rq, NotImplemented());
}

Task<Result<Outcome>> NotImplementedOutcome() {
  co_return Outcome{NotImplemented()};
}

}  // namespace

Task<Status> NotImplementedSubtitleDownloads::GetSpeechToTextVTT(const Frame& frame,
                                                                 http::Exchange& ex) {
  return AnswerNotImplemented(frame, ex);
}

Task<Status> NotImplementedSubtitleDownloads::GetSpeechToTextJSON(const Frame& frame,
                                                                  http::Exchange& ex) {
  return AnswerNotImplemented(frame, ex);
}

Task<Result<Outcome>> NotImplementedSubtitleDownloads::getSubtitlesVTT(const Frame&, RequestInfo&,
                                                                       const RecordTarget&,
                                                                       std::string_view) {
  return NotImplementedOutcome();
}

Task<Result<Outcome>> NotImplementedSubtitleDownloads::getSummaryJSON(const Frame&, RequestInfo&,
                                                                      const RecordTarget&,
                                                                      std::string_view) {
  return NotImplementedOutcome();
}

}  // namespace md::media
