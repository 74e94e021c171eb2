#pragma once
// The media operations as functions of a typed request and the frame's collaborators, returning
// the outcome to answer (outcome.h). The requests are parsed from the exchange by the Handler's
// edge, which arms the closing step and writes the outcome (answer.h). The request views point
// into the exchange's path parameters, which outlive the operation.

#include <string>
#include <string_view>
#include <variant>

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
// A file of the record's directory, once the access check and the record's documents allowed it.
struct RecordFileTarget {
  domain::Record record;
  RecordFileInfo file;
  bool on_cloud = false;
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
// to their own downloads.
Task<Outcome> GetRecordFile(const Frame& frame, RequestInfo& rq, const RecordFileTarget& target);

}  // namespace md::media
