// Any file of a record by its path: plain files under the record's directory, the HLS key, the
// playlists, and the hand-over of subtitles and summaries.

#include <fmt/format.h>

#include <string>
#include <utility>

#include "media/file_paths.h"
#include "media/handler.h"
#include "util/hex.h"
#include "util/paths.h"
#include "util/percent.h"
#include "util/strings.h"

namespace md::media {

namespace {
constexpr std::string_view kHlsKeyName = "enc.key";
constexpr std::string_view kMasterPlaylist = "master_playlist.m3u8";
}  // namespace

Task<Status> Handler::GetFileSteps(http::Exchange& ex) {
  auto rq = frame_.Begin(ex, "GetFile");
  const std::string_view record_text = ex.Param("record_id");
  if (record_text.empty()) {
    rq.log->Error("error get record_id query param from request");
    co_return co_await frame_.AnswerText(ex, rq, 400, "получение record_id из запроса",
                                         "get record_id query param from request");
  }
  auto record_id = Uuid::Parse(record_text);
  if (!record_id) {
    rq.log->Error(record_id.error().Text());
    co_return co_await frame_.AnswerValidation(ex, rq, "RecordID parsing",
                                               record_id.error().Text());
  }
  const std::string_view file_path = ex.Param("file_path");
  if (file_path.empty()) {
    rq.log->Error("error get file_path query param from request");
    co_return co_await frame_.AnswerText(ex, rq, 400, "получение file_path из запроса",
                                         "get file_path query param from request");
  }

  auto on_cloud = co_await frame_.CheckAccess(ex, rq, *record_id);
  if (!on_cloud) co_return on_cloud.Answer();
  auto record = co_await frame_.Deps().data->GetRecord(rq.ctx, std::string(record_text));
  if (!record) {
    rq.log->Error(record.error().Text());
    co_return co_await frame_.AnswerValidation(ex, rq, "RecordID parsing", record.error().Text());
  }
  auto file = co_await frame_.RecordFileData(ex, rq, *record_id);
  if (!file) co_return file.Answer();
  const auto& data = *file->data;

  // The HLS key and the playlists are neither counted nor measured.
  if (file_path == kHlsKeyName) {
    auto key = HexDecode(record->HlsEncKey);
    if (!key) {
      rq.log->Error(key.error().Text());
      co_return co_await frame_.AnswerValidation(ex, rq, "DecodeString key", key.error().Text());
    }
    // Given out per user after the access check: no cache may keep it, not even the browser's.
    ex.Res().Header().Set("Cache-Control", std::string(kKeyCacheControl));
    co_return co_await ex.Blob(200, "application/octet-stream", *key);
  }
  const std::string_view last = PathBase(file_path);
  if (last == kMasterPlaylist || last.ends_with(".m3u8")) {
    const bool master = last == kMasterPlaylist;
    FetchSpec spec;
    spec.key = data.Path + "/" + std::string(last);
    spec.store_id = data.S3Id;
    spec.is_on_cloud = *on_cloud;
    spec.use_local_copy = master ? data.Is1080Done() : true;
    co_return co_await AnswerPlaylist(ex, rq, std::move(spec), master);
  }

  if (!HasRecordFileEnding(file_path)) {
    co_return co_await frame_.AnswerText(ex, rq, 403, "Запрещено", "Forbidden");
  }
  auto decoded = QueryUnescape(file_path);
  if (!decoded) {
    const std::string text = decoded.error().Text();
    rq.log->Error(text);
    co_return co_await frame_.AnswerText(ex, rq, 400, "декодирование параметра file_path: " + text,
                                         "decoding file_path query param: " + text);
  }
  // No store takes such a key: the name is the caller's mistake, not an outage.
  if (decoded->find('\0') != std::string::npos || !IsValidUtf8(*decoded)) {
    constexpr std::string_view kWhy = "the file name holds a NUL byte or is not UTF-8";
    rq.log->Error(kWhy);
    co_return co_await frame_.AnswerText(ex, rq, 400,
                                         "декодирование параметра file_path: " + std::string(kWhy),
                                         "decoding file_path query param: " + std::string(kWhy));
  }

  auto closing = frame_.Close(rq, "GetFile", std::string(record_text));
  if (auto limit = co_await frame_.Limit(ex, rq); !limit) co_return limit.Answer();
  if (decoded->ends_with(".vtt")) {
    ex.Res().Header().Set("Content-Type", "text/vtt");
    co_return co_await subtitles_->getSubtitlesVTT(frame_, ex, rq, *record, file->row, *on_cloud);
  }
  if (decoded->ends_with("summary.json")) {
    co_return co_await subtitles_->getSummaryJSON(frame_, ex, rq, *record, file->row, *on_cloud);
  }

  auto content = co_await frame_.FetchUnderDir(ex, rq, record->S3DirPath, *decoded, "file_path",
                                               data.S3Id, *on_cloud, false);
  if (!content) co_return content.Answer();
  co_return co_await frame_.StreamFile(ex, rq, std::move(*content), RecordFileContentType(*decoded),
                                       frame_.Deps().cache_policy.record_files);
}

}  // namespace md::media
