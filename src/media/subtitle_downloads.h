#pragma once
// The seam between the media handler and the speech-to-text and summary downloads: the two
// routes of their own and the two downloads of the record file route (paths ending in ".vtt" or
// "summary.json"). The handler calls one implementation shared by all requests; it must be safe
// for concurrent use.

#include <string_view>

#include "http/exchange.h"
#include "media/frame.h"
#include "media/operations.h"
#include "media/outcome.h"

namespace md::media {

class SubtitleDownloads {
 public:
  virtual ~SubtitleDownloads() = default;

  // The routes' edges: each parses its request, answers the outcome and returns the write's
  // status.
  virtual Task<Status> GetSpeechToTextVTT(const Frame& frame, http::Exchange& ex) = 0;
  virtual Task<Status> GetSpeechToTextJSON(const Frame& frame, http::Exchange& ex) = 0;

  // The record file route's downloads, entered after its access check, closing step and
  // per-minute limit with the record it resolved (`rq` is its own) and the audit's user agent.
  // The subtitles as WebVTT, read under the document's key without the record file's ID.
  virtual Task<Result<Outcome>> getSubtitlesVTT(const Frame& frame, RequestInfo& rq,
                                                const RecordTarget& target,
                                                std::string_view user_agent) = 0;
  // The summary as stored, decrypted when it is not JSON (404 when that fails), kept an hour; an
  // empty one is 404.
  virtual Task<Result<Outcome>> getSummaryJSON(const Frame& frame, RequestInfo& rq,
                                               const RecordTarget& target,
                                               std::string_view user_agent) = 0;
};

// Used until the downloads exist: every method answers 501 "not implemented".
class NotImplementedSubtitleDownloads : public SubtitleDownloads {
 public:
  Task<Status> GetSpeechToTextVTT(const Frame& frame, http::Exchange& ex) override;
  Task<Status> GetSpeechToTextJSON(const Frame& frame, http::Exchange& ex) override;
  Task<Result<Outcome>> getSubtitlesVTT(const Frame& frame, RequestInfo& rq,
                                        const RecordTarget& target,
                                        std::string_view user_agent) override;
  Task<Result<Outcome>> getSummaryJSON(const Frame& frame, RequestInfo& rq,
                                       const RecordTarget& target,
                                       std::string_view user_agent) override;
};

}  // namespace md::media
