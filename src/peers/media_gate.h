#pragma once
// The client of the cloud instance's own API. No deadline of its own (the caller's context
// bounds each call), no metadata added, no retries; failures are logged once and returned.
// Shared by all request tasks; holds no mutable state.

#include <media_gate.pb.h>

#include <memory>
#include <string>
#include <utility>

#include "domain/interfaces.h"
#include "logging/logger.h"
#include "peers/call.h"
#include "peers/connection.h"

namespace md::peers {

class MediaGateClient final : public domain::MediaGateService {
 public:
  static Result<std::shared_ptr<MediaGateClient>> NewClient(const ClientOptions& options,
                                                            logging::LoggerPtr logger);
  MediaGateClient(std::shared_ptr<Connection> conn, logging::LoggerPtr logger);

  // FileSize is the size the cloud's store reported, not the length of the content.
  domain::Task<Result<domain::FileStream>> DownloadCloudFile(const Context& ctx,
                                                             std::string file_path,
                                                             std::string s3_id) override;
  domain::Task<Result<std::pair<std::string, std::string>>> GetSubtitles(
      const Context& ctx, std::string record_id) override;
  // Empty bytes without error when the record has no summary.
  domain::Task<Result<std::string>> GetSummary(const Context& ctx, std::string record_id) override;

 private:
  std::shared_ptr<Connection> conn_;
  logging::LoggerPtr logger_;
};

}  // namespace md::peers
