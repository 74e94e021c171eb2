#include "peers/media_gate.h"

#include <fmt/format.h>

namespace md::peers {

namespace pb = ::media_gate;

Result<std::shared_ptr<MediaGateClient>> MediaGateClient::NewClient(const ClientOptions& options,
                                                                    logging::LoggerPtr logger) {
  auto conn = New(options);
  // A failed New ends here without a log line, unlike a failed call; the caller has to report it.
  if (!conn) return conn.error();
  return std::make_shared<MediaGateClient>(std::move(*conn), std::move(logger));
}

MediaGateClient::MediaGateClient(std::shared_ptr<Connection> conn, logging::LoggerPtr logger)
    : conn_(std::move(conn)), logger_(std::move(logger)) {}

domain::Task<Result<domain::FileStream>> MediaGateClient::DownloadCloudFile(const Context& ctx,
                                                                            std::string file_path,
                                                                            std::string s3_id) {
  pb::DownloadCloudFileRequest req;
  req.set_file_path(std::move(file_path));
  req.set_s3_id(std::move(s3_id));
  pb::DownloadCloudFileResponse resp;
  auto answer = co_await UnaryInto(ctx, std::nullopt, *conn_,
                                   "/media_gate.MediaGate/DownloadCloudFile", req, resp);
  if (!answer) {
    logger_->Error(fmt::format("grpc - DownloadCloudFile error: {}", answer.error().Text()));
    co_return answer.error();
  }
  domain::FileStream file;
  file.FileContent = std::move(*resp.mutable_file_content());
  file.FileName = std::move(*resp.mutable_file_name());
  file.FileSize = resp.file_size();
  co_return file;
}

domain::Task<Result<std::pair<std::string, std::string>>> MediaGateClient::GetSubtitles(
    const Context& ctx, std::string record_id) {
  pb::GetSubtitlesRequest req;
  req.set_record_id(std::move(record_id));
  pb::GetSubtitlesResponse resp;
  auto answer = co_await UnaryInto(ctx, std::nullopt, *conn_, "/media_gate.MediaGate/GetSubtitles",
                                   req, resp);
  if (!answer) {
    logger_->Error(fmt::format("api-grpc GetSubtitles got err:{}", answer.error().Text()));
    co_return answer.error();
  }
  co_return std::pair{std::move(*resp.mutable_subtitles_json()),
                      std::move(*resp.mutable_subtitles_vtt())};
}

domain::Task<Result<std::string>> MediaGateClient::GetSummary(const Context& ctx,
                                                              std::string record_id) {
  pb::GetSummaryRequest req;
  req.set_record_id(std::move(record_id));
  pb::GetSummaryResponse resp;
  auto answer =
      co_await UnaryInto(ctx, std::nullopt, *conn_, "/media_gate.MediaGate/GetSummary", req, resp);
  if (!answer) {
    logger_->Error(fmt::format("api-grpc GetSummary got err:{}", answer.error().Text()));
    co_return answer.error();
  }
  co_return std::move(*resp.mutable_summary_json());
}

}  // namespace md::peers
