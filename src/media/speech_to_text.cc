#include "media/speech_to_text.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <string>
#include <utility>

#include "api/media_handler.h"
#include "domain/audit_interactor.h"
#include "domain/decrypt.h"
#include "media/subtitles.h"

namespace md::media {

namespace asio = boost::asio;

namespace {

enum class Mode { kVtt, kJson };

// The download headers of each kind of content.
struct Kind {
  std::string_view file_name;
  std::string_view content_type;
};
constexpr Kind kVtt{"speech-to-text.vtt", "text/vtt; charset=utf-8"};
constexpr Kind kJson{"speech-to-text.json", "application/json"};
constexpr Kind kSummary{"summary.json", "application/json; charset=utf-8"};

// Everything the route operations learn before they choose where the subtitles come from.
struct Target {
  std::string record_text;
  bool on_cloud = false;
  RecordFileInfo file;
  domain::Record record;
};

// A read that outlives the request: a download cut short still fills the cache for the next one.
Context Uncancelled(const Context& ctx) {
  return ctx.WithCancel(nullptr);
}

// A cached byte list; an empty one (or a value of another type) is a miss.
std::string Cached(const domain::Cache& cache, const std::string& key) {
  auto bytes = cache.GetAs<std::string>(key);
  domain::Cache::CountLookup(domain::CacheFamily::kConverted, bytes && !bytes->empty());
  return bytes ? std::move(*bytes) : std::string();
}

// The object key of a document as GetFile's branches read it: the first "<record file ID>/" in it
// is removed.
std::string WithoutFileID(std::string key, const Uuid& file_id) {
  const std::string part = file_id.String() + "/";
  if (const auto pos = key.find(part); pos != std::string::npos) key.erase(pos, part.size());
  return key;
}

Task<void> SendAudit(std::shared_ptr<domain::Audit> audit, logging::LoggerPtr log,
                     std::string operation, std::string event, std::string payload,
                     domain::Headers headers, std::string user_id, std::string user_ip) {
  auto st =
      co_await audit->SendAuditMessage(Context::Background(), std::move(event), std::move(payload),
                                       std::move(headers), std::move(user_id), std::move(user_ip));
  if (!st) {
    log->Error(fmt::format("http - {} SendAuditMessage error: {} ", operation, st.error().Text()));
  }
}

// Starts the audit report of a download as a task of its own: the answer never waits for it and
// its outcome never changes the answer.
Task<void> StartAudit(const Frame& frame, const http::Exchange& ex, const RequestInfo& rq,
                      const logging::LoggerPtr& log, std::string_view record_id,
                      std::string_view event, std::string_view operation) {
  const auto& audit = frame.Deps().audit;
  if (!audit) co_return;
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor,
                 SendAudit(audit, log, std::string(operation), std::string(event),
                           frame.AuditRecordPayload(record_id),
                           domain::AuditHeader(ex.Req().headers.Get("User-Agent")),
                           rq.user_id.String(), rq.client_ip),
                 asio::detached);
}

// The download answer: headers of its kind, the audit task, then the paced body with status 200.
Task<Status> AnswerDownload(const Frame& frame, http::Exchange& ex, RequestInfo& rq,
                            const logging::LoggerPtr& log, std::string bytes, Kind kind,
                            std::string_view record_id, std::string_view event,
                            std::string_view audit_operation) {
  domain::FileStream file;
  file.FileSize = static_cast<std::int64_t>(bytes.size());
  file.FileContent = std::move(bytes);
  file.FileName = std::string(kind.file_name);
  // A HEAD downloads nothing: it is not reported.
  if (!rq.read.head) co_await StartAudit(frame, ex, rq, log, record_id, event, audit_operation);
  // Browsers save the download under its own name rather than the route's last segment.
  ex.Res().Header().Set("Content-Disposition",
                        fmt::format("attachment; filename=\"{}\"", kind.file_name));
  co_return co_await frame.StreamFile(ex, rq, std::move(file), kind.content_type,
                                      kDownloadCacheControl);
}

// Reads a stored document whole; a failed read is answered (404 for a missing file, else 500).
Task<Step<std::string>> ReadDocument(const Frame& frame, http::Exchange& ex, RequestInfo& rq,
                                     Context ctx, std::string key, std::string store_id) {
  // A record without this document: answered as a missing file, and the store is not asked (an
  // empty key would name the bucket itself).
  if (key.empty()) {
    rq.Fail("the record names no such document");
    auto st = co_await frame.AnswerStatus(ex, rq, 404);
    co_return Answered{std::move(st)};
  }
  auto file =
      co_await frame.Deps().file->GetFile(std::move(ctx), std::move(key), "", std::move(store_id));
  if (!file) {
    rq.log->Error(file.error().Text());
    auto st = co_await frame.AnswerFetchError(ex, rq, file.error());
    co_return Answered{std::move(st)};
  }
  co_return std::move(file->FileContent);
}

// The cue list of a recognition document; one that does not decode as stored is taken to be
// encrypted and decoded again after decryption. An internal failure (a time the converter does
// not accept) is returned as such.
Result<SubtitlesJSON> ConvertDocument(const domain::Record& record, std::string_view bytes) {
  auto subs = convertFromJSONToSubtitlesJSON(bytes);
  if (subs || subs.error().IsInternal()) return subs;
  auto plain = domain::DecryptFile(record.SourceEncKey, record.SourceEncIv, bytes);
  if (!plain) return plain.error().Wrap("decrypt subtitles");
  return convertFromJSONToSubtitlesJSON(*plain);
}

// The subtitles of a record in the store, converted and cached under `cache_key`, written by
// `write`. A document that cannot be converted answers 404; an internal failure aborts.
template <class Write>
Task<Step<std::string>> StoredSubtitles(const Frame& frame, http::Exchange& ex, RequestInfo& rq,
                                        const domain::Record& record, const std::string& cache_key,
                                        Context read_ctx, std::string key, std::string store_id,
                                        Write write) {
  auto& cache = *frame.Deps().cache;
  std::string bytes = Cached(cache, cache_key);
  if (!bytes.empty()) co_return bytes;
  auto doc = co_await ReadDocument(frame, ex, rq, std::move(read_ctx), std::move(key),
                                   std::move(store_id));
  if (!doc) co_return Answered{doc.Answer()};
  auto subs = ConvertDocument(record, *doc);
  if (!subs) {
    if (subs.error().IsInternal()) co_return Answered{subs.error()};
    rq.Fail(subs.error().Text());
    auto st = co_await frame.AnswerStatus(ex, rq, 404);
    co_return Answered{std::move(st)};
  }
  bytes = write(*subs);
  cache.Set(cache_key, bytes, kSubtitlesLifetime);
  co_return bytes;
}

// Subtitles of a record that lives on the cloud instance, as that instance converted them: no
// cache, no limit, no emotion policy.
Task<Status> getSubtitlesGRPC(const Frame& frame, http::Exchange& ex, RequestInfo& rq,
                              const domain::Record& record, Mode mode) {
  const auto& gate = frame.Deps().media_gate;
  Result<std::pair<std::string, std::string>> subs = Error("media gate client is not configured");
  if (gate) subs = co_await gate->GetSubtitles(rq.ctx, record.ID);
  if (!subs) {
    const std::string text = subs.error().Text();
    rq.log->Error(fmt::format("Failed to get subtitles from cloud:{}", text));
    rq.Fail(text);
    co_return co_await frame.AnswerText(ex, rq, 500, "получение потока байтов из файла: " + text,
                                        "get file stream: " + text);
  }
  std::string bytes = mode == Mode::kVtt ? std::move(subs->second) : std::move(subs->first);
  co_return co_await AnswerDownload(frame, ex, rq, rq.log, std::move(bytes),
                                    mode == Mode::kVtt ? kVtt : kJson, record.ID,
                                    kSubtitlesDownloaded, "GetSpeechToTextJSON");
}

Task<Status> getSummaryGRPC(const Frame& frame, http::Exchange& ex, RequestInfo& rq,
                            const domain::Record& record) {
  const auto log = frame.Deps().logger->Named("Controller.getSummaryGRPC");
  const auto& gate = frame.Deps().media_gate;
  Result<std::string> summary = Error("media gate client is not configured");
  if (gate) summary = co_await gate->GetSummary(rq.ctx, record.ID);
  if (!summary) {
    const std::string text = summary.error().Text();
    log->Error(fmt::format("Failed to get summary from cloud:{}", text));
    rq.Fail(text);
    co_return co_await frame.AnswerText(ex, rq, 500, "получение потока байтов из файла: " + text,
                                        "get file stream: " + text);
  }
  if (summary->empty()) {
    rq.Fail("summary is empty");
    co_return co_await frame.AnswerStatus(ex, rq, 404);
  }
  co_return co_await AnswerDownload(frame, ex, rq, log, std::move(summary).value(), kSummary,
                                    record.ID, kSummaryDownloaded, "getSummaryGRPC");
}

// The first steps of both routes: the record ID, the access check, the file document and the
// record. `need_subtitles`: a document without "subtitles_json" answers 404 before the record is
// asked for.
Task<Step<Target>> RouteTarget(const Frame& frame, http::Exchange& ex, RequestInfo& rq,
                               bool need_subtitles) {
  Target t;
  t.record_text = std::string(ex.Param("record_id"));
  if (t.record_text.empty()) {
    rq.log->Error("error get record_id query param from request");
    auto st = co_await frame.AnswerText(ex, rq, 400, "получение record_id из запроса",
                                        "get record_id query param from request");
    co_return Answered{std::move(st)};
  }
  auto record_id = Uuid::Parse(t.record_text);
  if (!record_id) {
    rq.log->Error(record_id.error().Text());
    auto st = co_await frame.AnswerValidation(ex, rq, "RecordID parsing", record_id.error().Text());
    co_return Answered{std::move(st)};
  }
  auto on_cloud = co_await frame.CheckAccess(ex, rq, *record_id);
  if (!on_cloud) co_return Answered{on_cloud.Answer()};
  t.on_cloud = *on_cloud;
  auto file = co_await frame.RecordFileData(ex, rq, *record_id);
  if (!file) co_return Answered{file.Answer()};
  t.file = std::move(*file);
  if (need_subtitles && t.file.data->SubtitlesJSON.empty()) {
    rq.Fail("record has no subtitles");
    auto st = co_await frame.AnswerStatus(ex, rq, 404);
    co_return Answered{std::move(st)};
  }
  auto record = co_await frame.Deps().api->GetRecord(rq.ctx, t.record_text);
  if (!record) {
    // The adapter has logged the failure already.
    rq.Fail(record.error().Text());
    auto st = co_await frame.AnswerStatus(ex, rq, 404);
    co_return Answered{std::move(st)};
  }
  t.record = std::move(*record);
  co_return t;
}

std::string VttOf(const SubtitlesJSON& subs) {
  return subs.VttBytes();
}
std::string JsonOf(const SubtitlesJSON& subs) {
  return subs.JsonBytes(EmptyEmotion::kOmit);
}

}  // namespace

Task<Status> SpeechToTextDownloads::GetSpeechToTextVTT(const Frame& frame, http::Exchange& ex) {
  auto rq = frame.Begin(ex, "GetFile");
  auto t = co_await RouteTarget(frame, ex, rq, false);
  if (!t) co_return t.Answer();
  auto closing = frame.Close(rq, "GetFile", t->record_text);
  if (t->on_cloud && frame.Deps().download_cloud_files) {
    co_return co_await getSubtitlesGRPC(frame, ex, rq, t->record, Mode::kVtt);
  }
  if (auto limit = co_await frame.Limit(ex, rq); !limit) co_return limit.Answer();
  const auto& data = *t->file.data;
  auto vtt = co_await StoredSubtitles(frame, ex, rq, t->record,
                                      t->record.ID + t->file.row.ID.String() + ".vtt",
                                      Uncancelled(rq.ctx), data.SubtitlesJSON, data.S3Id, VttOf);
  if (!vtt) co_return vtt.Answer();
  co_return co_await AnswerDownload(frame, ex, rq, rq.log, std::move(*vtt), kVtt, t->record.ID,
                                    kSubtitlesDownloaded, "GetSpeechToTextVTT");
}

Task<Status> SpeechToTextDownloads::GetSpeechToTextJSON(const Frame& frame, http::Exchange& ex) {
  auto rq = frame.Begin(ex, "GetFile");
  // Callers without an access token have no organization: labels are then not enabled.
  const std::optional<Uuid> organization = ex.caller().organization;
  auto t = co_await RouteTarget(frame, ex, rq, true);
  if (!t) co_return t.Answer();
  if (t->on_cloud && frame.Deps().download_cloud_files) {
    co_return co_await getSubtitlesGRPC(frame, ex, rq, t->record, Mode::kJson);
  }
  auto closing = frame.Close(rq, "GetFile", t->record_text);
  if (auto limit = co_await frame.Limit(ex, rq); !limit) co_return limit.Answer();
  const auto& data = *t->file.data;
  auto json = co_await StoredSubtitles(frame, ex, rq, t->record,
                                       t->record.ID + t->file.row.ID.String() + ".json",
                                       Uncancelled(rq.ctx), data.SubtitlesJSON, data.S3Id, JsonOf);
  if (!json) co_return json.Answer();

  // The cache keeps the labels; the policy applies afresh to every download.
  bool labels = false;
  const auto& policy = frame.Deps().cfgs_tool;
  if (organization && policy) {
    auto enabled = co_await policy->GetEmotionEnabled(rq.ctx, *organization);
    if (enabled) {
      labels = *enabled;
    } else {
      rq.log->Error(enabled.error().Text());
    }
  }
  std::string body = std::move(*json);
  if (!labels) {
    auto stripped = StripEmotions(body);
    if (!stripped) co_return Error::Internal(stripped.error().Text());
    body = std::move(*stripped);
  }
  co_return co_await AnswerDownload(frame, ex, rq, rq.log, std::move(body), kJson, t->record.ID,
                                    kSubtitlesDownloaded, "GetSpeechToTextJSON");
}

Task<Status> SpeechToTextDownloads::getSubtitlesVTT(const Frame& frame, http::Exchange& ex,
                                                    RequestInfo& rq, const domain::Record& record,
                                                    const domain::RecordFile& record_file,
                                                    bool is_on_cloud) {
  if (is_on_cloud && frame.Deps().download_cloud_files) {
    co_return co_await getSubtitlesGRPC(frame, ex, rq, record, Mode::kVtt);
  }
  const auto data = record_file.GetFileData();
  auto vtt = co_await StoredSubtitles(
      frame, ex, rq, record, record.ID + record_file.ID.String() + ".vtt", rq.ctx,
      WithoutFileID(data.SubtitlesJSON, record_file.ID), data.S3Id, VttOf);
  if (!vtt) co_return vtt.Answer();
  co_return co_await AnswerDownload(frame, ex, rq, rq.log, std::move(*vtt), kVtt, record.ID,
                                    kSubtitlesDownloaded, "GetSpeechToTextJSON");
}

Task<Status> SpeechToTextDownloads::getSummaryJSON(const Frame& frame, http::Exchange& ex,
                                                   RequestInfo& rq, const domain::Record& record,
                                                   const domain::RecordFile& record_file,
                                                   bool is_on_cloud) {
  if (is_on_cloud && frame.Deps().download_cloud_files) {
    co_return co_await getSummaryGRPC(frame, ex, rq, record);
  }
  auto& cache = *frame.Deps().cache;
  const std::string cache_key = record.ID + record_file.ID.String() + "summary.json";
  std::string summary = Cached(cache, cache_key);
  if (summary.empty()) {
    const auto data = record_file.GetFileData();
    auto doc = co_await ReadDocument(frame, ex, rq, Uncancelled(rq.ctx),
                                     WithoutFileID(data.Summary, record_file.ID), data.S3Id);
    if (!doc) co_return doc.Answer();
    if (IsSummaryJSON(*doc)) {
      summary = std::move(*doc);
    } else {
      auto plain = domain::DecryptFile(record.SourceEncKey, record.SourceEncIv, *doc);
      if (!plain) {
        rq.Fail(plain.error().Text());
        co_return co_await frame.AnswerStatus(ex, rq, 404);
      }
      summary = std::move(*plain);
    }
    cache.Set(cache_key, summary, kSubtitlesLifetime);
  }
  if (summary.empty()) {
    rq.Fail("summary is empty");
    co_return co_await frame.AnswerStatus(ex, rq, 404);
  }
  co_return co_await AnswerDownload(frame, ex, rq, rq.log, std::move(summary), kSummary, record.ID,
                                    kSummaryDownloaded, "GetSpeechToTextJSON");
}

}  // namespace md::media
