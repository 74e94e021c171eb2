#pragma once
// The policy adapter: are emotion labels enabled in subtitles for an organization. Answers, false
// ones included, are kept 30 seconds in the shared expiring cache; failures are not kept. Shared
// by all request tasks; the cache has its own lock.

#include <cfgs.pb.h>

#include <chrono>
#include <memory>
#include <string>

#include "domain/cache.h"
#include "domain/interfaces.h"
#include "logging/logger.h"
#include "peers/call.h"
#include "peers/connection.h"

namespace md::peers {

inline constexpr char kEmotionCachePrefix[] = "is_s2t_emotional_enabled";
inline constexpr std::chrono::seconds kEmotionCacheLifetime{30};

class CfgsToolClient final : public domain::CgfsToolService {
 public:
  static Result<std::shared_ptr<CfgsToolClient>> NewClient(const ClientOptions& options,
                                                           std::shared_ptr<domain::Cache> cache,
                                                           logging::LoggerPtr logger);
  CfgsToolClient(std::shared_ptr<Connection> conn, std::shared_ptr<domain::Cache> cache,
                 logging::LoggerPtr logger);

  domain::Task<Result<bool>> GetEmotionEnabled(const Context& ctx, Uuid organization_id) override;

 private:
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<domain::Cache> cache_;
  logging::LoggerPtr logger_;
};

}  // namespace md::peers
