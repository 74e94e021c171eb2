#include "peers/cfgs_tool.h"

namespace md::peers {

Result<std::shared_ptr<CfgsToolClient>> CfgsToolClient::NewClient(
    const ClientOptions& options, std::shared_ptr<domain::Cache> cache, logging::LoggerPtr logger) {
  // Making the connection opens no socket; only TLS settings that cannot be loaded fail here.
  auto conn = New(options);
  if (!conn) return conn.error();
  return std::make_shared<CfgsToolClient>(std::move(*conn), std::move(cache), std::move(logger));
}

CfgsToolClient::CfgsToolClient(std::shared_ptr<Connection> conn,
                               std::shared_ptr<domain::Cache> cache, logging::LoggerPtr logger)
    : conn_(std::move(conn)), cache_(std::move(cache)), logger_(std::move(logger)) {}

domain::Task<Result<bool>> CfgsToolClient::GetEmotionEnabled(const Context& ctx,
                                                             Uuid organization_id) {
  const std::string org = organization_id.String();
  const std::string key = kEmotionCachePrefix + org;
  if (auto cached = cache_->GetAs<bool>(key, domain::CacheFamily::kEmotionPolicy))
    co_return *cached;

  cfgs::PolicyRequest req;
  req.mutable_object()->set_type("organization");
  req.mutable_object()->set_id(org);
  req.set_code("zelt_is_s2t_emotion_enabled");
  req.set_groupid("org.root");
  google::protobuf::BoolValue resp;
  auto answer =
      co_await UnaryInto(ctx, std::nullopt, *conn_, "/cfgs.Policies/GetBoolValue", req, resp);
  if (!answer) co_return answer.error();
  cache_->Set(key, resp.value(), kEmotionCacheLifetime);
  co_return resp.value();
}

}  // namespace md::peers
