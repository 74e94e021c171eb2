// HLS playlists: the master playlist and the variant playlists, served as stored.

#include <fmt/format.h>

#include <string>
#include <utility>

#include "media/handler.h"
#include "util/paths.h"

namespace md::media {

namespace {
constexpr std::string_view kMasterPlaylist = "master_playlist.m3u8";
constexpr std::string_view kPlaylistType = "application/vnd.apple.mpegurl";
}  // namespace

Task<Status> Handler::GetM3u8Steps(http::Exchange& ex) {
  auto rq = frame_.Begin(ex, "GetM3u8");
  const std::string_view record_text = ex.Param("record_id");
  if (record_text.empty()) {
    rq.log->Error("error get record_id query param from request");
    co_return co_await frame_.AnswerText(ex, rq, 404, "Запись не найдена", "Record is not found");
  }
  auto record_id = Uuid::Parse(record_text);
  if (!record_id) {
    rq.log->Error(fmt::format("error when try parse record uuid {}", record_text));
    co_return co_await frame_.AnswerText(ex, rq, 404, "Запись не валидный", "Record is not valid");
  }
  const std::string_view m3u8_file = ex.Param("m3u8_file");
  if (m3u8_file.empty()) {
    rq.log->Error("error get empty ts_file query param from request");
    co_return co_await frame_.AnswerText(ex, rq, 404, "Нет названия файла", "File name not found");
  }

  const std::string_view name = PathBase(m3u8_file);
  if (name == kMasterPlaylist) {
    auto st = co_await getMasterPlaylist(ex, *record_id, record_text);
    if (!st) rq.log->Error(fmt::format("getMasterPlaylist with err: {}", st.error().Text()));
    co_return st;
  }
  if (name.ends_with(".m3u8")) {
    auto st = co_await getM3u8(ex, *record_id, record_text, name);
    if (!st) rq.log->Error(fmt::format("GetRecordFile with err: {}", st.error().Text()));
    co_return st;
  }
  co_return co_await frame_.AnswerText(ex, rq, 404, "Файл не найден", "File not found");
}

Task<Status> Handler::getMasterPlaylist(http::Exchange& ex, const Uuid& record_id,
                                        std::string_view record_text) {
  auto rq = frame_.Begin(ex, "getMasterPlaylist");
  auto closing = frame_.Close(rq, "GetFile", std::string(record_text));
  if (auto limit = co_await frame_.Limit(ex, rq); !limit) co_return limit.Answer();
  auto on_cloud = co_await frame_.CheckAccess(ex, rq, record_id);
  if (!on_cloud) co_return on_cloud.Answer();
  auto file = co_await frame_.RecordFileData(ex, rq, record_id);
  if (!file) co_return file.Answer();

  FetchSpec spec;
  spec.key = PathJoin({file->data->Path, kMasterPlaylist});
  spec.store_id = file->data->S3Id;
  spec.is_on_cloud = *on_cloud;
  // A finished record's master playlist no longer changes: only then is a local copy kept.
  spec.use_local_copy = file->data->Is1080Done();
  co_return co_await AnswerPlaylist(ex, rq, std::move(spec), true);
}

Task<Status> Handler::getM3u8(http::Exchange& ex, const Uuid& record_id,
                              std::string_view record_text, std::string_view name) {
  auto rq = frame_.Begin(ex, "getM3u8");
  auto closing = frame_.Close(rq, "GetFile", std::string(record_text));
  if (auto limit = co_await frame_.Limit(ex, rq); !limit) co_return limit.Answer();
  auto on_cloud = co_await frame_.CheckAccess(ex, rq, record_id);
  if (!on_cloud) co_return on_cloud.Answer();
  auto file = co_await frame_.RecordFileData(ex, rq, record_id);
  if (!file) co_return file.Answer();

  FetchSpec spec;
  spec.key = PathJoin({file->data->Path, name});
  spec.store_id = file->data->S3Id;
  spec.is_on_cloud = *on_cloud;
  spec.use_local_copy = true;
  co_return co_await AnswerPlaylist(ex, rq, std::move(spec), false);
}

Task<Status> Handler::AnswerPlaylist(http::Exchange& ex, RequestInfo& rq, FetchSpec spec,
                                     bool master) {
  auto playlist = co_await frame_.Fetch(rq, std::move(spec));
  if (!playlist) {
    const std::string text = playlist.error().Text();
    rq.Fail(text);
    if (playlist.error().Is(ErrOverBudget())) {  // too much held whole at once: retry shortly
      rq.log->Error(fmt::format("GetFile with err: {}", text));
      co_return co_await frame_.AnswerStatus(ex, rq, 503);
    }
    if (master) {
      rq.log->Error(fmt::format("master_playlist.m3u8 GetFile with err: {}", text));
      // Only a playlist the store does not have is "not found": an outage (a store down, refusing
      // our key, failing, cutting the body off) must not read as absence, which players show and
      // caches keep after the store is back.
      const Error& err = playlist.error();
      const bool missing = err.Is(domain::ErrFileNotFound()) || err.Grpc() == GrpcCode::kNotFound;
      co_return co_await frame_.AnswerStatus(ex, rq, missing ? 404 : 500);
    }
    rq.log->Error(fmt::format("GetFile with err: {}", text));
    co_return co_await frame_.AnswerStatus(ex, rq, 500);
  }
  const auto& policy = frame_.Deps().cache_policy;
  const bool not_modified =
      frame_.Revalidate(ex, rq, playlist->Meta, master ? policy.master_playlist : policy.playlists);
  // Not a conditional expression: g++ 12 mishandles temporaries of co_await inside one.
  Status st;
  if (not_modified) {
    st = co_await ex.Blob(304, kPlaylistType, {});
  } else {
    st = co_await ex.Blob(200, kPlaylistType, playlist->FileContent);
  }
  if (!st) rq.Fail(st.error().Text());
  co_return st;
}

}  // namespace md::media
