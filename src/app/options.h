#pragma once
// The configuration turned into each module's own options. Only the application reads
// config::Config; every module below it takes the small struct it declares.

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "api/server.h"
#include "app/config/config.h"
#include "gate/service.h"
#include "media/frame.h"
#include "peers/connection.h"
#include "storage/s3_clients.h"

namespace md::app {

// A peer's `services.grpc` entry.
peers::ClientOptions PeerOptions(const config::GRPCClient& entry);

// The `infrastructure.s3` stores in the order of their IDs, which is the order they are connected
// and checked in.
// `max_body_size` and `whole_body_timeout`: the whole-body limits of every store's client.
// `budget`: the process-wide budget of whole bodies in flight, shared by all stores.
std::vector<storage::StoreOptions> StoreOptions(
    const std::map<std::string, config::S3>& stores, std::uint64_t max_body_size,
    std::shared_ptr<MemoryBudget> budget = nullptr,
    std::chrono::nanoseconds whole_body_timeout = std::chrono::seconds(30));
// The whole-body limit in bytes: `whole_body_limit_mb`, 512 MiB when not set.
std::uint64_t WholeBodyLimit(const config::Application& application);
// The largest `whole_body_limit_mb` the own gRPC API can send a file of in one answer.
inline constexpr std::int64_t kGrpcWholeBodyLimitMB = 2047;
// The process-wide budget of bytes held whole in memory: `whole_body_budget_mb`, 1 GiB when not
// set.
std::uint64_t WholeBodyBudget(const config::Application& application);
// `whole_body_timeout`: the longest one whole-body read may take; 30 s when not set.
std::chrono::nanoseconds WholeBodyTimeout(const config::Application& application);

// One warning per setting whose value makes the service misbehave or is replaced by its default
// (absent limits that refuse every request, negative durations and sizes).
std::vector<std::string> SettingWarnings(const config::Config& config);

// `shutdown_timeout`: how long an orderly stop waits for requests in flight; 25 s when not set.
std::chrono::nanoseconds ShutdownTimeout(const config::Application& application);

// `listen.http` with its TLS pair, CORS lists, front-door limits and trusted proxies.
api::ListenOptions HttpListenOptions(const config::HTTPListen& listen);

// `listen.grpc`: where the own gRPC API listens, its start wait and its TLS (with the CA of the
// client certificates it requires).
gate::Options GrpcListenOptions(const config::GRPCListen& listen);
// Whether the own gRPC API serves TLS: `ssl.isEnabled` with a certificate or a key. The flag alone
// (older configurations) keeps the API in plaintext.
bool GrpcTlsConfigured(const config::GRPCListen& listen);
// `listen.grpc.maxConnections`; when not set, a quarter of `descriptor_limit` (at least 16).
std::size_t GrpcMaxConnections(const config::GRPCListen& listen, std::size_t descriptor_limit);

// The version the service reports at start and in its trace resource: "VERSION" when set (and
// not empty), else the one stamped into the binary at build time.
std::string ServiceVersion();

// The Cache-Control of each kind of answer from `application.cache_*_max_age` (seconds; 0 or
// absent: the default): segments "public, max-age=<31536000>, immutable" (never access-checked,
// never changed once stored); master playlist "private, max-age=<10>" (it changes when the 1080p
// rendition is done); variant playlists "private, max-age=<3600>"; /v1 record files "private,
// max-age=<3600>". Access-checked answers are private: a browser may keep them, no shared cache.
media::CachePolicy CachePolicyOf(const config::Application& application);

// `application.delivery_mode`: "proxy" streams segments through the service; any other value,
// empty included, redirects players to the store.
media::DeliveryMode DeliveryModeOf(std::string_view value);
std::string_view DeliveryModeName(media::DeliveryMode mode);

}  // namespace md::app
