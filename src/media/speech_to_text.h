#pragma once
// The speech-to-text and summary downloads: subtitles of a record as WebVTT or as subtitle JSON,
// converted from the stored recognition document (decrypted when stored encrypted), and its
// summary. Converted results are kept in the expiring cache for an hour; records that live on the
// cloud instance are asked of it when cloud files are enabled. Every download that is answered
// starts an audit report that the answer never waits for. Holds no state of its own: shared by
// all requests.

#include <chrono>
#include <string_view>

#include "media/subtitle_downloads.h"

namespace md::media {

// Lifetime of converted subtitles and summaries in the cache.
inline constexpr std::chrono::seconds kSubtitlesLifetime{3600};

// Audit events of the downloads.
inline constexpr std::string_view kSubtitlesDownloaded = "zelt_subtitles_downloaded";
inline constexpr std::string_view kSummaryDownloaded = "zelt_summary_downloaded";

class SpeechToTextDownloads final : public SubtitleDownloads {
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
