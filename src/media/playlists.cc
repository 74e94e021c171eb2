// HLS playlists: the master playlist and the variant playlists, served as stored.

#include <fmt/format.h>

#include <string>
#include <utility>

#include "media/answer.h"
#include "media/handler.h"
#include "media/operations.h"
#include "util/paths.h"

namespace md::media {

namespace {
// Answers a playlist request in two stages. The route step checks the parameters and picks a
// branch by the last element of the requested path; the branch then passes the limit, the access
// check and the file lookup before it fills a FetchSpec. Both branches end in one shared method
// that fetches the bytes and sends them whole. A step that yields no value carries its answer,
// which is returned at once.
constexpr std::string_view kMasterPlaylist = "master_playlist.m3u8";
constexpr std::string_view kPlaylistType = "application/vnd.apple.mpegurl";
}  // namespace

Parsed<PlaylistRequest> ParsePlaylistRequest(const http::Exchange& ex, const RequestInfo& rq) {
  PlaylistRequest req;
  req.record_text = ex.Param("record_id");
  if (req.record_text.empty()) {
    rq.log->Error("error get record_id query param from request");
    return Refusal::Text(404, "Запись не найдена", "Record is not found");
  }
  auto record_id = Uuid::Parse(req.record_text);
  if (!record_id) {
    rq.log->Error(fmt::format("error when try parse record uuid {}", req.record_text));
    return Refusal::Text(404, "Запись не валидный", "Record is not valid");
  }
  req.record_id = *record_id;
  const std::string_view m3u8_file = ex.Param("m3u8_file");
  if (m3u8_file.empty()) {
    rq.log->Error("error get empty ts_file query param from request");
    return Refusal::Text(404, "Нет названия файла", "File name not found");
  }
  req.name = PathBase(m3u8_file);
  req.master = req.name == kMasterPlaylist;
  if (!req.master && !req.name.ends_with(".m3u8")) {
    return Refusal::Text(404, "Файл не найден", "File not found");
  }
  return req;
}

Outcome PlaylistOutcome(const Frame& frame, const RequestInfo& rq,
                        Result<domain::FileStream> playlist, bool master) {
  if (!playlist) {
    const Error& err = playlist.error();
    std::string text = err.Text();
    if (err.Is(ErrOverBudget())) {  // too much held whole at once: retry shortly
      rq.log->Error(fmt::format("GetFile with err: {}", text));
      return Refusal::Status(503).Because(std::move(text));
    }
    if (master) {
      rq.log->Error(fmt::format("master_playlist.m3u8 GetFile with err: {}", text));
      // Only a playlist the store does not have is "not found": an outage (a store down, refusing
      // our key, failing, cutting the body off) must not read as absence, which players show and
      // caches keep after the store is back.
      const bool missing = err.Is(domain::ErrFileNotFound()) || err.Grpc() == GrpcCode::kNotFound;
      return Refusal::Status(missing ? 404 : 500).Because(std::move(text));
    }
    rq.log->Error(fmt::format("GetFile with err: {}", text));
    return Refusal::Status(500).Because(std::move(text));
  }
  const auto& policy = frame.Deps().cache_policy;
  Document doc;
  doc.bytes = std::move(playlist->FileContent);
  doc.type = kPlaylistType;
  doc.cache_control = master ? policy.master_playlist : policy.playlists;
  doc.revalidate = true;
  doc.etag = std::move(playlist->Meta.ETag);
  doc.last_modified = std::move(playlist->Meta.LastModified);
  doc.hold = std::move(playlist->Hold);
  return doc;
}

Task<Outcome> GetPlaylist(const Frame& frame, RequestInfo& rq, const PlaylistRequest& req) {
  if (auto limit = frame.Limit(rq); !limit) co_return RefusalOf(limit.error());
  auto on_cloud = co_await frame.CheckAccess(rq, req.record_id);
  if (!on_cloud) co_return RefusalOf(on_cloud.error());
  auto file = Frame::RecordFileData(co_await frame.AskRecordFile(rq, req.record_id));
  if (!file) co_return RefusalOf(file.error());

  FetchSpec spec;
  spec.key = PathJoin({file->data->Path, req.master ? kMasterPlaylist : req.name});
  spec.store_id = file->data->S3Id;
  spec.is_on_cloud = *on_cloud;
  // A finished record's master playlist no longer changes: only then is a local copy kept.
  spec.use_local_copy = !req.master || file->data->Is1080Done();
  auto playlist = co_await frame.Fetch(rq, std::move(spec));
  co_return PlaylistOutcome(frame, rq, std::move(playlist), req.master);
}

Task<Status> Handler::GetM3u8(http::Exchange& ex) {
  try {
    auto rq = frame_.Begin(ex, "GetM3u8");
    auto parsed = ParsePlaylistRequest(ex, rq);
    if (auto* refusal = std::get_if<Refusal>(&parsed)) {
      co_return co_await AnswerRefusal(frame_, ex, rq, std::move(*refusal));
    }
    const auto& req = std::get<PlaylistRequest>(parsed);
    // The playlist is served under its own operation's name; the request's values stay.
    const logging::LoggerPtr log = std::move(rq.log);
    frame_.Rename(rq, req.master ? "getMasterPlaylist" : "getM3u8");
    Status st;
    {
      auto closing = frame_.Close(rq, "GetFile", req.record_text);
      auto outcome = co_await GetPlaylist(frame_, rq, req);
      st = co_await Answer(frame_, ex, rq, std::move(outcome));
    }
    if (!st) {
      log->Error(fmt::format("{} with err: {}", req.master ? "getMasterPlaylist" : "GetRecordFile",
                             st.error().Text()));
    }
    co_return st;
  } catch (...) {
    co_return OperationFault();
  }
}

}  // namespace md::media
