// Any file of a record by its path: plain files under the record's directory, the HLS key, the
// playlists, and the hand-over of subtitles and summaries.

#include <fmt/format.h>

#include <string>
#include <utility>

#include "media/answer.h"
#include "media/file_paths.h"
#include "media/handler.h"
#include "media/operations.h"
#include "util/hex.h"
#include "util/paths.h"
#include "util/percent.h"
#include "util/strings.h"

namespace md::media {

namespace {
// Checks the request, loads the record and its file data, then sorts by file_path, where the first
// matching branch answers. Access and both lookups come before the sorting because the branches
// draw on them: the record holds the HLS key and the directory of plain files, the file data holds
// the playlist path and the store ID. Playlists and the key leave early, before the limit; the
// rest must pass an ending check and be decoded first.
constexpr std::string_view kHlsKeyName = "enc.key";
constexpr std::string_view kMasterPlaylist = "master_playlist.m3u8";
}  // namespace

std::optional<Refusal> ParseRecordID(const http::Exchange& ex, const RequestInfo& rq,
                                     std::string_view& text, Uuid& id) {
  text = ex.Param("record_id");
  if (text.empty()) {
    rq.log->Error("error get record_id query param from request");
    return Refusal::Text(400, "получение record_id из запроса",
                         "get record_id query param from request");
  }
  auto record_id = Uuid::Parse(text);
  if (!record_id) {
    rq.log->Error(record_id.error().Text());
    return Refusal::Validation("RecordID parsing", record_id.error().Text());
  }
  id = *record_id;
  return std::nullopt;
}

Parsed<RecordFileRequest> ParseRecordFileRequest(const http::Exchange& ex, const RequestInfo& rq) {
  RecordFileRequest req;
  if (auto refusal = ParseRecordID(ex, rq, req.record_text, req.record_id)) {
    return std::move(*refusal);
  }
  req.file_path = ex.Param("file_path");
  if (req.file_path.empty()) {
    rq.log->Error("error get file_path query param from request");
    return Refusal::Text(400, "получение file_path из запроса",
                         "get file_path query param from request");
  }
  return req;
}

Task<Resolved<RecordFileTarget>> ResolveRecordFile(const Frame& frame, RequestInfo& rq,
                                                   const RecordFileRequest& req) {
  auto on_cloud = co_await frame.CheckAccess(rq, req.record_id);
  if (!on_cloud) co_return Outcome{RefusalOf(on_cloud.error())};
  auto record = co_await frame.Deps().data->GetRecord(rq.ctx, std::string(req.record_text));
  if (!record) {
    rq.log->Error(record.error().Text());
    co_return Outcome{Refusal::Validation("RecordID parsing", record.error().Text())};
  }
  auto file = Frame::RecordFileData(co_await frame.AskRecordFile(rq, req.record_id));
  if (!file) co_return Outcome{RefusalOf(file.error())};
  const auto& data = *file->data;

  // The HLS key and the playlists are neither counted nor measured.
  if (req.file_path == kHlsKeyName) {
    auto key = HexDecode(record->HlsEncKey);
    if (!key) {
      rq.log->Error(key.error().Text());
      co_return Outcome{Refusal::Validation("DecodeString key", key.error().Text())};
    }
    // Given out per user after the access check: no cache may keep it, not even the browser's.
    Document doc;
    doc.bytes = std::move(*key);
    doc.type = "application/octet-stream";
    doc.cache_control = kKeyCacheControl;
    co_return Outcome{std::move(doc)};
  }
  const std::string_view last = PathBase(req.file_path);
  if (last == kMasterPlaylist || last.ends_with(".m3u8")) {
    const bool master = last == kMasterPlaylist;
    FetchSpec spec;
    spec.key = data.Path + "/" + std::string(last);
    spec.store_id = data.S3Id;
    spec.is_on_cloud = *on_cloud;
    spec.use_local_copy = master ? data.Is1080Done() : true;
    auto playlist = co_await frame.Fetch(rq, std::move(spec));
    co_return PlaylistOutcome(frame, rq, std::move(playlist), master);
  }

  if (!HasRecordFileEnding(req.file_path)) {
    co_return Outcome{Refusal::Text(403, "Запрещено", "Forbidden")};
  }
  auto decoded = QueryUnescape(req.file_path);
  if (!decoded) {
    const std::string text = decoded.error().Text();
    rq.log->Error(text);
    co_return Outcome{Refusal::Text(400, "декодирование параметра file_path: " + text,
                                    "decoding file_path query param: " + text)};
  }
  // No store takes such a key: the name is the caller's mistake, not an outage.
  if (decoded->find('\0') != std::string::npos || !IsValidUtf8(*decoded)) {
    constexpr std::string_view kWhy = "the file name holds a NUL byte or is not UTF-8";
    rq.log->Error(kWhy);
    co_return Outcome{Refusal::Text(400, "декодирование параметра file_path: " + std::string(kWhy),
                                    "decoding file_path query param: " + std::string(kWhy))};
  }
  RecordFileTarget target;
  target.record = std::move(record).value();
  target.file = std::move(file).value();
  target.on_cloud = *on_cloud;
  target.name = std::move(decoded).value();
  co_return target;
}

Task<Outcome> GetRecordFile(const Frame& frame, RequestInfo& rq, const RecordFileTarget& target) {
  // A name such as ".." would climb out of the directory.
  auto key = KeyUnderDir(target.record.S3DirPath, target.name);
  if (!key) {
    co_return Refusal::Text(403, "Запрещено", "Forbidden")
        .Because(fmt::format("file_path {} leaves its directory", target.name));
  }
  FetchSpec spec;
  spec.key = std::move(*key);
  spec.store_id = target.file.data->S3Id;
  spec.is_on_cloud = target.on_cloud;
  spec.use_local_copy = true;
  spec.stream = true;
  auto content = co_await frame.Fetch(rq, std::move(spec));
  if (!content) co_return FetchRefusal(content.error());
  co_return Stream{std::move(content).value(), RecordFileContentType(target.name),
                   frame.Deps().cache_policy.record_files};
}

Task<Status> Handler::GetFile(http::Exchange& ex) {
  try {
    auto rq = frame_.Begin(ex, "GetFile");
    auto parsed = ParseRecordFileRequest(ex, rq);
    if (auto* refusal = std::get_if<Refusal>(&parsed)) {
      co_return co_await AnswerRefusal(frame_, ex, rq, std::move(*refusal));
    }
    const auto& req = std::get<RecordFileRequest>(parsed);
    auto resolved = co_await ResolveRecordFile(frame_, rq, req);
    if (auto* early = std::get_if<Outcome>(&resolved)) {
      co_return co_await Answer(frame_, ex, rq, std::move(*early));
    }
    const auto& target = std::get<RecordFileTarget>(resolved);

    auto closing = frame_.Close(rq, "GetFile", req.record_text);
    if (auto limit = frame_.Limit(rq); !limit) {
      co_return co_await AnswerRefusal(frame_, ex, rq, RefusalOf(limit.error()));
    }
    // Subtitles and summaries are downloads of their own.
    const std::string_view user_agent = ex.Req().headers.Get("User-Agent");
    if (target.name.ends_with(".vtt")) {
      ex.Res().Header().Set("Content-Type", "text/vtt");
      auto outcome = co_await subtitles_->getSubtitlesVTT(frame_, rq, target, user_agent);
      co_return co_await Answer(frame_, ex, rq, std::move(outcome));
    }
    if (target.name.ends_with("summary.json")) {
      auto outcome = co_await subtitles_->getSummaryJSON(frame_, rq, target, user_agent);
      co_return co_await Answer(frame_, ex, rq, std::move(outcome));
    }
    auto outcome = co_await GetRecordFile(frame_, rq, target);
    co_return co_await Answer(frame_, ex, rq, std::move(outcome));
  } catch (...) {
    co_return OperationFault();
  }
}

}  // namespace md::media
