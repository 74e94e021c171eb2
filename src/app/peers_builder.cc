#include "app/peers_builder.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/options.h"
#include "peers/api_video.h"
#include "peers/audit_service.h"
#include "peers/cfgs_tool.h"
#include "peers/media_gate.h"
#include "peers/user_service.h"

namespace md::app {

namespace {

constexpr std::uint64_t kGateMessageOverhead = 64 * 1024;

Result<peers::ClientOptions> Entry(const config::Config& cfg, const std::string& name) {
  auto it = cfg.Services.grpc.find(name);
  if (it == cfg.Services.grpc.end()) {
    return Error(fmt::format("grpc service {} not found in config", name));
  }
  if (!it->second) return Error(fmt::format("grpc service {} is nil", name));
  auto options = PeerOptions(*it->second);
  options.name = name;  // the peer's label in the call metrics
  return options;
}

// Builds one adapter from the entry `name`, its failure reported as the step's text.
template <class Make>
auto Build(const config::Config& cfg, const std::string& name, const char* step, Make make)
    -> decltype(make(std::declval<const peers::ClientOptions&>())) {
  // The entry name selects the configuration, while step appears only in the error text. This
  // matters for "api_video_service", which serves two clients: the step tells which of them
  // failed.
  auto entry = Entry(cfg, name);
  if (!entry) {
    return Error(
        fmt::format("app - Run - can't init {} grpc client: {}", step, entry.error().Text()));
  }
  auto made = make(*entry);
  if (!made) {
    return Error(
        fmt::format("app - Run - can't init {} grpc client: {}", step, made.error().Text()));
  }
  return made;
}

}  // namespace

namespace {

// Every adapter in start-up order. Without `failures` the first failure ends the build; with it
// every failure is collected and the build goes on (the configuration check).
Result<Peers> BuildAll(const config::Config& cfg, std::shared_ptr<domain::Cache> cache,
                       logging::LoggerPtr logger, std::vector<Error>* failures) {
  Peers built;
  std::optional<Error> first;
  const auto take = [&](auto made, auto& into) {
    if (made) {
      into = std::move(*made);
      return true;
    }
    if (failures != nullptr) failures->push_back(made.error());
    if (!first) first = made.error();
    return failures != nullptr;
  };
  const bool go_on =
      take(Build(cfg, "api_video_service", "api-video",
                 [&](const peers::ClientOptions& c) {
                   return peers::ApiVideoClient::NewClient(c, logger);
                 }),
           built.api_video) &&
      take(Build(cfg, "audit_service", "audit_service",
                 [&](const peers::ClientOptions& c) {
                   return peers::AuditServiceClient::NewClient(c, logger);
                 }),
           built.audit) &&
      take(Build(cfg, "client_api", "users_service",
                 [&](const peers::ClientOptions& c) {
                   return peers::UserServiceClient::NewClient(c, logger);
                 }),
           built.users) &&
      // The policy adapter reads the video API's entry again: a check reports its failure once.
      ((failures != nullptr && !built.api_video) ||
       take(Build(cfg, "api_video_service", "cfgs_tool",
                  [&](const peers::ClientOptions& c) {
                    return peers::CfgsToolClient::NewClient(c, cache, logger);
                  }),
            built.cfgs_tool));
  if (!go_on) return *first;

  // Files of the cloud instance arrive whole in one message: bounded like every whole read, with
  // room for the message's other fields.
  const std::size_t gate_limit = std::min<std::uint64_t>(
      WholeBodyLimit(cfg.Application) + kGateMessageOverhead, peers::kMaxMessageSize);
  auto gate = Build(cfg, "media_gate", "media-gate", [&](peers::ClientOptions c) {
    c.transport.max_receive_message_size = gate_limit;
    return peers::MediaGateClient::NewClient(c, logger);
  });
  if (gate) {
    built.media_gate = std::move(*gate);
  } else if (cfg.Application.GrpcClientEnabled) {
    if (failures != nullptr) failures->push_back(gate.error());
    if (!first) first = gate.error();
  }
  if (first) return *first;
  return built;
}

}  // namespace

Result<Peers> BuildPeers(const config::Config& cfg, std::shared_ptr<domain::Cache> cache,
                         logging::LoggerPtr logger) {
  return BuildAll(cfg, std::move(cache), std::move(logger), nullptr);
}

std::vector<Error> CheckPeers(const config::Config& cfg) {
  std::vector<Error> failures;
  auto cache = std::make_shared<domain::Cache>(std::chrono::minutes(1), std::chrono::minutes(1));
  (void)BuildAll(cfg, cache, logging::Logger::Discard(), &failures);
  return failures;
}

}  // namespace md::app
