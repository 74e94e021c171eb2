#pragma once
// The seam between the media handler and the speech-to-text and summary downloads: the two
// routes of their own and the two branches of the record file route (paths ending in ".vtt" or
// "summary.json"). The handler calls one implementation shared by all requests; it must be safe
// for concurrent use. Each method writes the whole answer and returns the write's status.

#include "domain/models.h"
#include "http/exchange.h"
#include "media/frame.h"

namespace md::media {

class SubtitleDownloads {
 public:
  virtual ~SubtitleDownloads() = default;

  virtual Task<Status> GetSpeechToTextVTT(const Frame& frame, http::Exchange& ex) = 0;
  virtual Task<Status> GetSpeechToTextJSON(const Frame& frame, http::Exchange& ex) = 0;

  // Entered from GetFile after its access check, closing step and per-minute limit. For the VTT
  // branch "Content-Type" is already "text/vtt"; the method may replace it. `rq` is GetFile's:
  // a failure is recorded with rq.Fail for its closing step.
  virtual Task<Status> getSubtitlesVTT(const Frame& frame, http::Exchange& ex, RequestInfo& rq,
                                       const domain::Record& record,
                                       const domain::RecordFile& record_file, bool is_on_cloud) = 0;
  virtual Task<Status> getSummaryJSON(const Frame& frame, http::Exchange& ex, RequestInfo& rq,
                                      const domain::Record& record,
                                      const domain::RecordFile& record_file, bool is_on_cloud) = 0;
};

// Used until the downloads exist: every method answers 501 "not implemented".
class NotImplementedSubtitleDownloads : public SubtitleDownloads {
 public:
  Task<Status> GetSpeechToTextVTT(const Frame& frame, http::Exchange& ex) override;
  Task<Status> GetSpeechToTextJSON(const Frame& frame, http::Exchange& ex) override;
  Task<Status> getSubtitlesVTT(const Frame& frame, http::Exchange& ex, RequestInfo& rq,
                               const domain::Record& record, const domain::RecordFile& record_file,
                               bool is_on_cloud) override;
  Task<Status> getSummaryJSON(const Frame& frame, http::Exchange& ex, RequestInfo& rq,
                              const domain::Record& record, const domain::RecordFile& record_file,
                              bool is_on_cloud) override;
};

}  // namespace md::media
