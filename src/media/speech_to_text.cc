#include "media/speech_to_text.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "domain/audit_interactor.h"
#include "domain/decrypt.h"
#include "media/answer.h"
#include "media/subtitles.h"

namespace md::media {

namespace asio = boost::asio;

namespace {

// The download headers and audit event of each kind of content.
struct Kind {
  std::string_view file_name;
  std::string_view content_type;
  std::string_view event;
};
constexpr Kind kVtt{"speech-to-text.vtt", "text/vtt; charset=utf-8", kSubtitlesDownloaded};
constexpr Kind kJson{"speech-to-text.json", "application/json", kSubtitlesDownloaded};
constexpr Kind kSummary{"summary.json", "application/json; charset=utf-8", kSummaryDownloaded};

const Kind& KindOf(SubtitleFormat format) {
  return format == SubtitleFormat::kVtt ? kVtt : kJson;
}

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
  const Context ctx = Context::Background();
  auto st =
      co_await audit->SendAuditMessage(ctx, std::move(event), std::move(payload),
                                       std::move(headers), std::move(user_id), std::move(user_ip));
  if (!st) {
    log->Error(fmt::format("http - {} SendAuditMessage error: {} ", operation, st.error().Text()));
  }
}

// Who reports a download: the logger of a failed report and the operation it names, and what the
// report says of the request.
struct Reporter {
  const logging::LoggerPtr& log;
  std::string_view operation;
  std::string_view record_id;
  std::string_view user_agent;
};

// A download of `bytes`: its audit report started as a task of its own on `executor` (the answer
// never waits for it and its outcome never changes the answer; a HEAD downloads nothing and is not
// reported), then the bytes to send under the kind's name with status 200.
Outcome Download(const asio::any_io_executor& executor, const Frame& frame, const RequestInfo& rq,
                 const Reporter& by, std::string bytes, const Kind& kind) {
  const auto& audit = frame.Deps().audit;
  if (audit && !rq.read.head) {
    asio::co_spawn(executor,
                   SendAudit(audit, by.log, std::string(by.operation), std::string(kind.event),
                             frame.AuditRecordPayload(by.record_id),
                             domain::AuditHeader(by.user_agent), rq.user_id.String(), rq.client_ip),
                   asio::detached);
  }
  domain::FileStream file;
  file.FileSize = static_cast<std::int64_t>(bytes.size());
  file.FileContent = std::move(bytes);
  file.FileName = std::string(kind.file_name);
  return Stream{std::move(file), kind.content_type, kDownloadCacheControl, true, kind.file_name};
}

// Bytes to go on with, or the outcome that answers the request instead; an error is an internal
// failure that answers nothing.
using Bytes = Result<Resolved<std::string>>;

// Reads a stored document whole: a missing file is 404, any other failure as a failed fetch.
Task<Resolved<std::string>> ReadDocument(const Frame& frame, const RequestInfo& rq, Context ctx,
                                         std::string key, std::string store_id) {
  // A record without this document: answered as a missing file, and the store is not asked (an
  // empty key would name the bucket itself).
  if (key.empty()) {
    co_return Outcome{Refusal::Status(404).Because("the record names no such document")};
  }
  auto file =
      co_await frame.Deps().file->GetFile(std::move(ctx), std::move(key), "", std::move(store_id));
  if (!file) {
    rq.log->Error(file.error().Text());
    co_return Outcome{FetchRefusal(file.error())};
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

// Where a stored recognition document is read from, and where its conversion is kept.
struct DocumentRead {
  std::string cache_key;
  Context ctx;
  std::string key;
  std::string store_id;
};

std::string VttOf(const SubtitlesJSON& subs) {
  return subs.VttBytes();
}
std::string JsonOf(const SubtitlesJSON& subs) {
  return subs.JsonBytes(EmptyEmotion::kOmit);
}

// The subtitles of a record in the store, converted, in the form `write` gives, and cached. A
// document that cannot be converted is 404; a time the converter does not accept is the error.
Task<Bytes> StoredSubtitles(const Frame& frame, const RequestInfo& rq, const domain::Record& record,
                            DocumentRead read, std::string (*write)(const SubtitlesJSON&)) {
  auto& cache = *frame.Deps().cache;
  std::string bytes = Cached(cache, read.cache_key);
  if (!bytes.empty()) co_return Resolved<std::string>(std::move(bytes));
  auto doc = co_await ReadDocument(frame, rq, std::move(read.ctx), std::move(read.key),
                                   std::move(read.store_id));
  if (auto* early = std::get_if<Outcome>(&doc)) co_return Resolved<std::string>(std::move(*early));
  auto subs = ConvertDocument(record, std::get<std::string>(doc));
  if (!subs) {
    if (subs.error().IsInternal()) co_return subs.error();
    co_return Resolved<std::string>(Outcome{Refusal::Status(404).Because(subs.error().Text())});
  }
  bytes = write(*subs);
  cache.Set(read.cache_key, bytes, kSubtitlesLifetime);
  co_return Resolved<std::string>(std::move(bytes));
}

// A cloud instance's failure: 500 "get file stream: ...".
Refusal CloudRefusal(const Error& err) {
  return FileStreamRefusal(err.Text());
}

// Subtitles of a record that lives on the cloud instance, as that instance converted them: no
// cache, no limit, no emotion policy.
Task<Outcome> getSubtitlesGRPC(const Frame& frame, const RequestInfo& rq,
                               const domain::Record& record, SubtitleFormat format,
                               std::string_view user_agent) {
  const auto& gate = frame.Deps().media_gate;
  Result<std::pair<std::string, std::string>> subs = Error("media gate client is not configured");
  if (gate) subs = co_await gate->GetSubtitles(rq.ctx, record.ID);
  if (!subs) {
    rq.log->Error(fmt::format("Failed to get subtitles from cloud:{}", subs.error().Text()));
    co_return CloudRefusal(subs.error());
  }
  std::string bytes =
      format == SubtitleFormat::kVtt ? std::move(subs->second) : std::move(subs->first);
  const auto executor = co_await asio::this_coro::executor;
  co_return Download(executor, frame, rq, {rq.log, "GetSpeechToTextJSON", record.ID, user_agent},
                     std::move(bytes), KindOf(format));
}

Task<Outcome> getSummaryGRPC(const Frame& frame, const RequestInfo& rq,
                             const domain::Record& record, std::string_view user_agent) {
  const auto log = frame.Deps().logger->Named("Controller.getSummaryGRPC");
  const auto& gate = frame.Deps().media_gate;
  Result<std::string> summary = Error("media gate client is not configured");
  if (gate) summary = co_await gate->GetSummary(rq.ctx, record.ID);
  if (!summary) {
    log->Error(fmt::format("Failed to get summary from cloud:{}", summary.error().Text()));
    co_return CloudRefusal(summary.error());
  }
  if (summary->empty()) co_return Refusal::Status(404).Because("summary is empty");
  const auto executor = co_await asio::this_coro::executor;
  co_return Download(executor, frame, rq, {log, "getSummaryGRPC", record.ID, user_agent},
                     std::move(summary).value(), kSummary);
}

// The edge of both routes, one coroutine: the request's parsing and its resolution are answered
// before the closing step is armed; so is the JSON form of a cloud record's subtitles, which has
// never been measured or warned about.
Task<Status> SpeechToTextRoute(const Frame& frame, http::Exchange& ex, SubtitleFormat format) {
  auto rq = frame.Begin(ex, "GetFile");
  auto parsed = ParseSpeechToTextRequest(ex, rq, format);
  if (auto* refusal = std::get_if<Refusal>(&parsed)) {
    co_return co_await AnswerRefusal(frame, ex, rq, std::move(*refusal));
  }
  const auto& req = std::get<SpeechToTextRequest>(parsed);
  auto resolved = co_await ResolveSpeechToText(frame, rq, req);
  if (auto* early = std::get_if<Outcome>(&resolved)) {
    co_return co_await Answer(frame, ex, rq, std::move(*early));
  }
  const auto& target = std::get<RecordTarget>(resolved);
  std::optional<ClosingStep> closing;
  if (format == SubtitleFormat::kVtt || !FromCloud(frame, target)) {
    closing.emplace(frame, rq, "GetFile", req.record_text, true);
  }
  auto outcome = co_await GetSpeechToText(frame, rq, req, target);
  co_return co_await Answer(frame, ex, rq, std::move(outcome));
}

}  // namespace

Parsed<SpeechToTextRequest> ParseSpeechToTextRequest(const http::Exchange& ex,
                                                     const RequestInfo& rq, SubtitleFormat format) {
  SpeechToTextRequest req;
  req.format = format;
  if (auto refusal = ParseRecordID(ex, rq, req.record_text, req.record_id)) {
    return std::move(*refusal);
  }
  // Callers without an access token have no organization: labels are then not enabled.
  req.organization = ex.caller().organization;
  req.user_agent = ex.Req().headers.Get("User-Agent");
  return req;
}

Task<Resolved<RecordTarget>> ResolveSpeechToText(const Frame& frame, RequestInfo& rq,
                                                 const SpeechToTextRequest& req) {
  auto on_cloud = co_await frame.CheckAccess(rq, req.record_id);
  if (!on_cloud) co_return Outcome{RefusalOf(on_cloud.error())};
  auto file = Frame::RecordFileData(co_await frame.AskRecordFile(rq, req.record_id));
  if (!file) co_return Outcome{RefusalOf(file.error())};
  if (req.format == SubtitleFormat::kJson && file->data->SubtitlesJSON.empty()) {
    co_return Outcome{Refusal::Status(404).Because("record has no subtitles")};
  }
  auto record = co_await frame.Deps().api->GetRecord(rq.ctx, std::string(req.record_text));
  // The adapter has logged a failure already.
  if (!record) co_return Outcome{Refusal::Status(404).Because(record.error().Text())};
  RecordTarget target;
  target.record = std::move(record).value();
  target.file = std::move(file).value();
  target.on_cloud = *on_cloud;
  co_return target;
}

bool FromCloud(const Frame& frame, const RecordTarget& target) {
  return target.on_cloud && frame.Deps().download_cloud_files;
}

Task<Result<Outcome>> GetSpeechToText(const Frame& frame, RequestInfo& rq,
                                      const SpeechToTextRequest& req, const RecordTarget& target) {
  const bool vtt = req.format == SubtitleFormat::kVtt;
  if (FromCloud(frame, target)) {
    co_return co_await getSubtitlesGRPC(frame, rq, target.record, req.format, req.user_agent);
  }
  if (auto limit = frame.Limit(rq); !limit) co_return Outcome{RefusalOf(limit.error())};
  const auto& data = *target.file.data;
  DocumentRead read{target.record.ID + target.file.row.ID.String() + (vtt ? ".vtt" : ".json"),
                    Uncancelled(rq.ctx), data.SubtitlesJSON, data.S3Id};
  auto subs =
      co_await StoredSubtitles(frame, rq, target.record, std::move(read), vtt ? VttOf : JsonOf);
  if (!subs) co_return subs.error();
  if (auto* early = std::get_if<Outcome>(&*subs)) co_return std::move(*early);
  std::string body = std::get<std::string>(std::move(*subs));
  if (!vtt) {
    // The cache keeps the labels; the policy applies afresh to every download.
    bool labels = false;
    const auto& policy = frame.Deps().cfgs_tool;
    if (req.organization && policy) {
      auto enabled = co_await policy->GetEmotionEnabled(rq.ctx, *req.organization);
      if (enabled) {
        labels = *enabled;
      } else {
        rq.log->Error(enabled.error().Text());
      }
    }
    if (!labels) {
      auto stripped = StripEmotions(body);
      if (!stripped) co_return Error::Internal(stripped.error().Text());
      body = std::move(*stripped);
    }
  }
  const auto executor = co_await asio::this_coro::executor;
  co_return Download(executor, frame, rq,
                     {rq.log, vtt ? "GetSpeechToTextVTT" : "GetSpeechToTextJSON", target.record.ID,
                      req.user_agent},
                     std::move(body), KindOf(req.format));
}

Task<Status> SpeechToTextDownloads::GetSpeechToTextVTT(const Frame& frame, http::Exchange& ex) {
  return SpeechToTextRoute(frame, ex, SubtitleFormat::kVtt);
}

Task<Status> SpeechToTextDownloads::GetSpeechToTextJSON(const Frame& frame, http::Exchange& ex) {
  return SpeechToTextRoute(frame, ex, SubtitleFormat::kJson);
}

Task<Result<Outcome>> SpeechToTextDownloads::getSubtitlesVTT(const Frame& frame, RequestInfo& rq,
                                                             const RecordTarget& target,
                                                             std::string_view user_agent) {
  const domain::Record& record = target.record;
  if (FromCloud(frame, target)) {
    co_return co_await getSubtitlesGRPC(frame, rq, record, SubtitleFormat::kVtt, user_agent);
  }
  const auto& data = *target.file.data;
  const Uuid& file_id = target.file.row.ID;
  DocumentRead read{record.ID + file_id.String() + ".vtt", rq.ctx,
                    WithoutFileID(data.SubtitlesJSON, file_id), data.S3Id};
  auto vtt = co_await StoredSubtitles(frame, rq, record, std::move(read), VttOf);
  if (!vtt) co_return vtt.error();
  if (auto* early = std::get_if<Outcome>(&*vtt)) co_return std::move(*early);
  const auto executor = co_await asio::this_coro::executor;
  co_return Download(executor, frame, rq, {rq.log, "GetSpeechToTextJSON", record.ID, user_agent},
                     std::get<std::string>(std::move(*vtt)), kVtt);
}

Task<Result<Outcome>> SpeechToTextDownloads::getSummaryJSON(const Frame& frame, RequestInfo& rq,
                                                            const RecordTarget& target,
                                                            std::string_view user_agent) {
  const domain::Record& record = target.record;
  if (FromCloud(frame, target)) co_return co_await getSummaryGRPC(frame, rq, record, user_agent);
  auto& cache = *frame.Deps().cache;
  const Uuid& file_id = target.file.row.ID;
  const std::string cache_key = record.ID + file_id.String() + "summary.json";
  std::string summary = Cached(cache, cache_key);
  if (summary.empty()) {
    const auto& data = *target.file.data;
    auto doc = co_await ReadDocument(frame, rq, Uncancelled(rq.ctx),
                                     WithoutFileID(data.Summary, file_id), data.S3Id);
    if (auto* early = std::get_if<Outcome>(&doc)) co_return std::move(*early);
    summary = std::get<std::string>(std::move(doc));
    if (!IsSummaryJSON(summary)) {
      auto plain = domain::DecryptFile(record.SourceEncKey, record.SourceEncIv, summary);
      if (!plain) co_return Outcome{Refusal::Status(404).Because(plain.error().Text())};
      summary = std::move(*plain);
    }
    cache.Set(cache_key, summary, kSubtitlesLifetime);
  }
  if (summary.empty()) co_return Outcome{Refusal::Status(404).Because("summary is empty")};
  const auto executor = co_await asio::this_coro::executor;
  co_return Download(executor, frame, rq, {rq.log, "GetSpeechToTextJSON", record.ID, user_agent},
                     std::move(summary), kSummary);
}

}  // namespace md::media
