#include "media/subtitle_downloads.h"

namespace md::media {

Task<Status> NotImplementedSubtitleDownloads::GetSpeechToTextVTT(const Frame& frame,
                                                                 http::Exchange& ex) {
  auto rq = frame.Begin(ex, "GetFile");
  co_return co_await frame.AnswerNotImplemented(ex, rq);
}

Task<Status> NotImplementedSubtitleDownloads::GetSpeechToTextJSON(const Frame& frame,
                                                                  http::Exchange& ex) {
  auto rq = frame.Begin(ex, "GetFile");
  co_return co_await frame.AnswerNotImplemented(ex, rq);
}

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
