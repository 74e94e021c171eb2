/*
 * Creates the gRPC clients one after another and collects them in Peers. For each, Build looks up
 * the configuration entry, converts it with PeerOptions and hands it to a small function that
 * calls the client's factory. An early return discards the clients already built, so the caller
 * gets either a usable set or an error, and only the media gate may be null in that set.
 */
#include "app/peers_builder.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <string>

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
  // The key can be present with an empty value, which is told apart from a missing key because the
  // value is dereferenced next.
  if (!it->second) return Error(fmt::format("grpc service {} is nil", name));
  return PeerOptions(*it->second);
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

Result<Peers> BuildPeers(const config::Config& cfg, std::shared_ptr<domain::Cache> cache,
                         logging::LoggerPtr logger) {
  Peers built;
  // The lambdas capture by reference, which holds because Build calls them before it returns.
  auto api = Build(cfg, "api_video_service", "api-video", [&](const peers::ClientOptions& c) {
    return peers::ApiVideoClient::NewClient(c, logger);
  });
  if (!api) return api.error();
  built.api_video = std::move(*api);

  auto audit = Build(cfg, "audit_service", "audit_service", [&](const peers::ClientOptions& c) {
    return peers::AuditServiceClient::NewClient(c, logger);
  });
  if (!audit) return audit.error();
  built.audit = std::move(*audit);

  auto users = Build(cfg, "client_api", "users_service", [&](const peers::ClientOptions& c) {
    return peers::UserServiceClient::NewClient(c, logger);
  });
  if (!users) return users.error();
  built.users = std::move(*users);

  auto policy = Build(cfg, "api_video_service", "cfgs_tool", [&](const peers::ClientOptions& c) {
    return peers::CfgsToolClient::NewClient(c, cache, logger);
  });
  if (!policy) return policy.error();
  built.cfgs_tool = std::move(*policy);

  // Files of the cloud instance arrive whole in one message: bounded like every whole read, with
  // room for the message's other fields.
  const std::size_t gate_limit = std::min<std::uint64_t>(
      WholeBodyLimit(cfg.Application) + kGateMessageOverhead, peers::kMaxMessageSize);
  // Takes the options by value, unlike the other steps, to change the message limit on its own
  // copy. With the default body limit this is 536870912 + 65536 = 536936448 bytes, or
  // kMaxMessageSize if that is smaller.
  auto gate = Build(cfg, "media_gate", "media-gate", [&](peers::ClientOptions c) {
    c.transport.max_receive_message_size = gate_limit;
    return peers::MediaGateClient::NewClient(c, logger);
  });
  if (gate) {
    built.media_gate = std::move(*gate);
  } else if (cfg.Application.GrpcClientEnabled) {
    // With the setting off, the error is dropped and media_gate stays null, so users of Peers must
    // check it.
    return gate.error();
  }
  return built;
}

}  // namespace md::app
