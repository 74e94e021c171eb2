#pragma once
// Builds every gRPC peer adapter of the service from the configuration, in start-up order.

#include <memory>
#include <vector>

#include "app/config/config.h"
#include "domain/cache.h"
#include "domain/interfaces.h"
#include "logging/logger.h"
#include "util/result.h"

namespace md::app {

struct Peers {
  std::shared_ptr<domain::ApiAdapter> api_video;       // "api_video_service"
  std::shared_ptr<domain::AuditService> audit;         // "audit_service"
  std::shared_ptr<domain::UserService> users;          // "client_api"
  std::shared_ptr<domain::CgfsToolService> cfgs_tool;  // "api_video_service" again
  // "media_gate"; null when its connection failed while `grpc_client_enabled` is off.
  std::shared_ptr<domain::MediaGateService> media_gate;
};

// The video API, audit, users, policy and cloud-instance adapters, in this order; the first
// failure ends the build with "app - Run - can't init <peer> grpc client: <cause>". A missing or
// empty `services.grpc` entry is such a failure, its cause "grpc service <name> not found in
// config" or "grpc service <name> is nil". The media-gate failure counts only when
// `application.grpc_client_enabled` is set. `logger` is the application logger.
Result<Peers> BuildPeers(const config::Config& cfg, std::shared_ptr<domain::Cache> cache,
                         logging::LoggerPtr logger);

// Every failure BuildPeers could meet, each with its step's text; builds the adapters (which read
// their TLS material) without connecting to any peer.
std::vector<Error> CheckPeers(const config::Config& cfg);

}  // namespace md::app
