#pragma once
// The media operations as functions of a typed request and the frame's collaborators, returning
// the outcome to answer (outcome.h). The requests are parsed from the exchange by the Handler's
// edge, which arms the closing step and writes the outcome (answer.h). The request views point
// into the exchange's path parameters, which outlive the operation.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "domain/caller.h"
#include "http/exchange.h"
#include "media/frame.h"
#include "media/outcome.h"
#include "util/uuid.h"

namespace md::media {

// A parsed request, or the refusal of its parameters.
template <class T>
using Parsed = std::variant<T, Refusal>;
// What the first part of an operation found to go on with, or the outcome that already answers it.
template <class T>
using Resolved = std::variant<T, Outcome>;

// GET /v2/records/:record_id/hls/:resolution/:ts_file
struct SegmentRequest {
  Uuid record_id;
  std::string_view record_text;  // as the path gave it
  std::string_view resolution;   // a known quality ("720p")
  std::string_view file;         // a ".ts" name
};
// Checks, in order: a known resolution (404), a record ID (404), a file name (400) ending in
// ".ts" (403), a UUID record ID (400, the validation body).
Parsed<SegmentRequest> ParseSegmentRequest(const http::Exchange& ex, const RequestInfo& rq);
// The per-minute limit, then the record's cloud flag and file document; then the segment streamed
// from the store (proxy mode) or a redirect to a presigned URL of it.
Task<Outcome> GetSegment(const Frame& frame, RequestInfo& rq, const SegmentRequest& req);

// GET /v2/records/:record_id/hls/:m3u8_file
struct PlaylistRequest {
  Uuid record_id;
  std::string_view record_text;
  std::string_view name;  // the playlist's file name (the last element of the path parameter)
  bool master = false;    // "master_playlist.m3u8"
};
// Checks, in order: a record ID (404), a UUID (404), a file name (404), a playlist name (404).
Parsed<PlaylistRequest> ParsePlaylistRequest(const http::Exchange& ex, const RequestInfo& rq);
// The per-minute limit, the access check, the record's file document, then the playlist as stored
// (with its validators: a 304 when the request's conditions hold). A master playlist the store
// does not have is 404, any other failed read 500 (503 over the budget of whole bodies).
Task<Outcome> GetPlaylist(const Frame& frame, RequestInfo& rq, const PlaylistRequest& req);
// The playlist part of it (also of the /v1 route): the outcome of the playlist's fetch.
Outcome PlaylistOutcome(const Frame& frame, const RequestInfo& rq,
                        Result<domain::FileStream> playlist, bool master);

// GET /v1/:record_id/:file_path
struct RecordFileRequest {
  Uuid record_id;
  std::string_view record_text;
  std::string_view file_path;  // as the path gave it, still percent-encoded
};
// Checks, in order: a record ID (400), a UUID (400, the validation body), a file path (400).
Parsed<RecordFileRequest> ParseRecordFileRequest(const http::Exchange& ex, const RequestInfo& rq);
// Its record ID, also the speech-to-text routes': the ":record_id" parameter into `text` and
// `id`, or the refusal of a missing (400) or malformed one (400, the validation body), logged.
std::optional<Refusal> ParseRecordID(const http::Exchange& ex, const RequestInfo& rq,
                                     std::string_view& text, Uuid& id);
// A record, once the access check allowed it: its document, its file document and whether it
// lives on the cloud instance.
struct RecordTarget {
  domain::Record record;
  RecordFileInfo file;
  bool on_cloud = false;
};
// A file of the record's directory, once the access check and the record's documents allowed it.
struct RecordFileTarget : RecordTarget {
  std::string name;  // the file path, percent-decoded
};
// The part of a /v1 request that is neither counted nor measured: the access check, the record
// and its file document; then the HLS key ("enc.key", a document no cache keeps) and the playlists
// are answered at once, and any other name must be a record file's (403), percent-decoded (400)
// to UTF-8 without NUL (400).
Task<Resolved<RecordFileTarget>> ResolveRecordFile(const Frame& frame, RequestInfo& rq,
                                                   const RecordFileRequest& req);
// The record file, streamed from the record's directory (403 for a name that leaves it). The
// edge counts the request against the per-minute limit first and hands subtitles and summaries
// to their own downloads (below).
Task<Outcome> GetRecordFile(const Frame& frame, RequestInfo& rq, const RecordFileTarget& target);

// ---- speech to text, subtitles and summaries ---------------------------------------------------
// Downloads of a record's subtitles (WebVTT or subtitle JSON, converted from the stored
// recognition document and cached) and of its summary, answered with "Content-Disposition" under
// the download's own name. Every download that is answered starts an audit report the answer never
// waits for (a HEAD downloads nothing). A record that lives on the cloud instance is asked of it
// when cloud files are enabled: neither cached nor counted. An operation's error is an internal
// failure: the request fails with it and nothing is answered.

enum class SubtitleFormat { kVtt, kJson };

// GET /v2/records/:record_id/[records_files/:record_file_id/]asr/:lang/speech_to_text.{vtt,json}
struct SpeechToTextRequest {
  Uuid record_id;
  std::string_view record_text;
  SubtitleFormat format = SubtitleFormat::kVtt;
  // The caller's, the emotion policy's key (the JSON form); none without an access token.
  std::optional<Uuid> organization;
  std::string_view user_agent;  // the audit's
};
// Checks the record ID as the /v1 route does (ParseRecordID).
Parsed<SpeechToTextRequest> ParseSpeechToTextRequest(const http::Exchange& ex,
                                                     const RequestInfo& rq, SubtitleFormat format);
// The part of the request before its closing step: the access check, the record's file document
// (without "subtitles_json" the JSON form is 404), then the record (404).
Task<Resolved<RecordTarget>> ResolveSpeechToText(const Frame& frame, RequestInfo& rq,
                                                 const SpeechToTextRequest& req);
// Whether a record's downloads come from the cloud instance.
bool FromCloud(const Frame& frame, const RecordTarget& target);
// The subtitles of the record: the cloud instance's conversion; else the per-minute limit, then
// the stored document converted (404 when it cannot be), kept an hour; the JSON form keeps its
// emotion labels only where the caller's organization's policy enables them.
Task<Result<Outcome>> GetSpeechToText(const Frame& frame, RequestInfo& rq,
                                      const SpeechToTextRequest& req, const RecordTarget& target);
// The /v1 route's subtitles and summary are the downloads' getSubtitlesVTT and getSummaryJSON
// (subtitle_downloads.h).

// ---- images ------------------------------------------------------------------------------------
// Each image operation counts the request against the per-minute limit, asks the access check
// (none for ad banners), looks the image up and answers the file of the asked size with a long
// "Cache-Control"; a cloud record's or channel's file comes through its local copy. The requests'
// views point into the exchange's path and parameters; `caller` is the exchange's.

// How the file of an image document is answered.
struct ImageShape {
  std::string_view size;       // the derivative served: "32" ... "1080"
  bool content_length = true;  // off: sent chunked
  bool vtt = false;            // ".vtt" is "text/vtt"
};

// GET /v2/records/:record_id/previews/:preview_id/{min,original,:resolution}
struct RecordPreviewRequest {
  Uuid record_id;
  Uuid preview_id;
  std::string_view record_text;
  std::string_view dir;  // the request path's directory: names a cloud file's local copy
  ImageShape shape;
  const domain::Caller* caller = nullptr;
};
Task<Outcome> RecordPreview(const Frame& frame, RequestInfo& rq, const RecordPreviewRequest& req);

// GET /v2/records/:record_id/[records_file(s)/:id/]sprites/:filename: a file of the record's
// sprites directory (404 without one, 403 for a name that leaves it), sent chunked.
struct SpriteRequest {
  Uuid record_id;
  std::string_view record_text;
  std::string_view filename;
};
Task<Outcome> RecordSprite(const Frame& frame, RequestInfo& rq, const SpriteRequest& req);

// GET /v2/channels/:channel_id/{logo,banner}/:id/...
struct ChannelImageRequest {
  Uuid channel_id;
  Uuid image_id;
  std::string_view channel_text;
  std::string_view dir;
  bool banner = false;  // else the logo
  ImageShape shape;
  // A failed fetch is logged with the text of a malformed channel ID (the small banner's way).
  bool fetch_log_as_parse = false;
  const domain::Caller* caller = nullptr;
};
Task<Outcome> ChannelImage(const Frame& frame, RequestInfo& rq, const ChannelImageRequest& req);

// GET /v2/playlists/:playlist_id/preview[/:preview_id]/:resolution: the access check is the
// playlist's channel's, keyed by its canonical text.
struct PlaylistPreviewRequest {
  Uuid playlist_id;
  std::optional<Uuid> preview_id;  // the by-ID route
  std::string_view playlist_text;
  std::string_view dir;
  ImageShape shape;
  const domain::Caller* caller = nullptr;
};
Task<Outcome> PlaylistPreview(const Frame& frame, RequestInfo& rq,
                              const PlaylistPreviewRequest& req);

// GET /v2/ad_banners/...: public, no access check, no cloud instance; the key is built from the
// request, the banner's first image document names the store.
struct AdBannerRequest {
  Uuid banner_id;
  Uuid object_id;
  std::string_view banner_text;
  std::string_view banner_type;
  std::string_view resolution;  // the file's name without ".webp"
};
Task<Outcome> AdBanner(const Frame& frame, RequestInfo& rq, const AdBannerRequest& req);

}  // namespace md::media
