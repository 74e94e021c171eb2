#include "app/options.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "util/build_info.h"
#include "util/descriptor_budget.h"

namespace md::app {

// The verification switch comes from the server half of the TLS entry, the certificate and key
// from the client half. Transport settings keep their defaults, so a caller that needs a larger
// message size sets it on the result.
peers::ClientOptions PeerOptions(const config::GRPCClient& entry) {
  peers::ClientOptions o;
  o.hosts = entry.hosts;
  o.request_timeout = entry.requestTimeOut;
  o.tls.enabled = entry.ssl.isEnabled;
  o.tls.insecure_skip_verify = entry.ssl.server.insecureSkipVerify;
  o.tls.cert = entry.ssl.client.cert;
  o.tls.private_key = entry.ssl.client.privateKey;
  return o;
}

namespace {
constexpr std::int64_t kDefaultWholeBodyMB = 512;
}  // namespace

std::uint64_t WholeBodyLimit(const config::Application& application) {
  const std::int64_t mb =
      application.WholeBodyLimitMB > 0 ? application.WholeBodyLimitMB : kDefaultWholeBodyMB;
  return static_cast<std::uint64_t>(mb) << 20;
}

namespace {
// Seconds of the cache policy's max-age when a setting is left out (or not positive).
constexpr std::int64_t kDefaultSegmentsMaxAge = 31536000;
constexpr std::int64_t kDefaultMasterPlaylistMaxAge = 10;
constexpr std::int64_t kDefaultPlaylistsMaxAge = 3600;
constexpr std::int64_t kDefaultRecordFilesMaxAge = 3600;
}  // namespace

media::CachePolicy CachePolicyOf(const config::Application& application) {
  const auto age = [](std::int64_t set, std::int64_t fallback) {
    return std::to_string(set > 0 ? set : fallback);
  };
  media::CachePolicy policy;
  policy.segments =
      "public, max-age=" + age(application.CacheSegmentsMaxAge, kDefaultSegmentsMaxAge) +
      ", immutable";
  policy.master_playlist = "private, max-age=" +
                           age(application.CacheMasterPlaylistMaxAge, kDefaultMasterPlaylistMaxAge);
  policy.playlists =
      "private, max-age=" + age(application.CachePlaylistsMaxAge, kDefaultPlaylistsMaxAge);
  policy.record_files =
      "private, max-age=" + age(application.CacheRecordFilesMaxAge, kDefaultRecordFilesMaxAge);
  return policy;
}

std::uint64_t WholeBodyBudget(const config::Application& application) {
  constexpr std::int64_t kDefaultMB = 1024;
  const std::int64_t mb =
      application.WholeBodyBudgetMB > 0 ? application.WholeBodyBudgetMB : kDefaultMB;
  return static_cast<std::uint64_t>(mb) << 20;
}

namespace {
constexpr std::chrono::seconds kDefaultShutdownTimeout{25};
constexpr std::chrono::seconds kDefaultWholeBodyTimeout{30};

std::string Seconds(std::chrono::nanoseconds d) {
  return fmt::format("{:g}s", std::chrono::duration<double>(d).count());
}
}  // namespace

std::chrono::nanoseconds ShutdownTimeout(const config::Application& application) {
  return application.ShutdownTimeout.count() > 0 ? application.ShutdownTimeout
                                                 : kDefaultShutdownTimeout;
}

std::chrono::nanoseconds WholeBodyTimeout(const config::Application& application) {
  return application.WholeBodyTimeout.count() > 0 ? application.WholeBodyTimeout
                                                  : kDefaultWholeBodyTimeout;
}

std::vector<std::string> SettingWarnings(const config::Config& config) {
  std::vector<std::string> out;
  const auto& app = config.Application;
  if (app.MaxUserDownloadsCountPerMinute <= 0) {
    out.push_back(fmt::format(
        "application.max_user_downloads_count_per_minute is {} (absent, zero or negative): every "
        "media request is answered 429 Too Many Requests; set the downloads a client may start "
        "per minute",
        app.MaxUserDownloadsCountPerMinute));
  }
  auto negative = [&out](std::string_view key, std::chrono::nanoseconds value,
                         std::chrono::nanoseconds used) {
    if (value.count() < 0) {
      out.push_back(fmt::format("{} {} is negative: the default of {} is used", key, Seconds(value),
                                Seconds(used)));
    }
  };
  const http::ServerLimits front;
  negative("listen.http.readHeaderTimeout", config.Listen.http.readHeaderTimeout,
           std::chrono::duration_cast<std::chrono::nanoseconds>(front.header_timeout));
  negative("listen.http.idleTimeout", config.Listen.http.idleTimeout,
           std::chrono::duration_cast<std::chrono::nanoseconds>(front.idle_timeout));
  negative("listen.http.writeTimeout", config.Listen.http.writeTimeout,
           std::chrono::duration_cast<std::chrono::nanoseconds>(front.write_timeout));
  negative("application.shutdown_timeout", app.ShutdownTimeout, kDefaultShutdownTimeout);
  negative("application.whole_body_timeout", app.WholeBodyTimeout, kDefaultWholeBodyTimeout);
  auto negative_age = [&out](std::string_view key, std::int64_t value, std::int64_t used) {
    if (value < 0) {
      out.push_back(
          fmt::format("{} {} is negative: the default of {} seconds is used", key, value, used));
    }
  };
  negative_age("application.cache_segments_max_age", app.CacheSegmentsMaxAge,
               kDefaultSegmentsMaxAge);
  negative_age("application.cache_master_playlist_max_age", app.CacheMasterPlaylistMaxAge,
               kDefaultMasterPlaylistMaxAge);
  negative_age("application.cache_playlists_max_age", app.CachePlaylistsMaxAge,
               kDefaultPlaylistsMaxAge);
  negative_age("application.cache_record_files_max_age", app.CacheRecordFilesMaxAge,
               kDefaultRecordFilesMaxAge);
  if (app.WholeBodyLimitMB < 0) {
    out.push_back(
        fmt::format("application.whole_body_limit_mb {} is negative: the default of {} MiB is used",
                    app.WholeBodyLimitMB, kDefaultWholeBodyMB));
  }
  return out;
}

std::vector<storage::StoreOptions> StoreOptions(const std::map<std::string, config::S3>& stores,
                                                std::uint64_t max_body_size,
                                                std::shared_ptr<MemoryBudget> budget,
                                                std::chrono::nanoseconds whole_body_timeout) {
  std::vector<storage::StoreOptions> out;
  out.reserve(stores.size());
  for (const auto& [id, s3] : stores) {
    storage::StoreOptions o;
    o.id = id;
    o.host = s3.host;
    o.access_key = s3.accessKey;
    o.secret_key = s3.secretKey;
    o.bucket_name = s3.bucketName;
    o.use_ssl = s3.useSSL;
    o.insecure_skip_verify = s3.insecureSkipVerify;
    o.max_body_size = max_body_size;
    o.budget = budget;
    o.whole_body_timeout = whole_body_timeout;
    out.push_back(std::move(o));
  }
  return out;
}

api::ListenOptions HttpListenOptions(const config::HTTPListen& listen) {
  api::ListenOptions o;
  o.host = listen.host;
  o.port = listen.port;
  o.tls = listen.ssl.isEnabled;
  o.tls_cert = listen.ssl.server.cert;
  o.tls_private_key = listen.ssl.server.privateKey;
  o.cors_allow_origins = listen.security.corsAllowOrigin;
  o.cors_allow_headers = listen.security.corsAllowHeaders;
  if (listen.readHeaderTimeout.count() > 0) o.limits.header_timeout = listen.readHeaderTimeout;
  if (listen.idleTimeout.count() > 0) o.limits.idle_timeout = listen.idleTimeout;
  if (listen.writeTimeout.count() > 0) o.limits.write_timeout = listen.writeTimeout;
  o.limits.max_connections = static_cast<std::size_t>(listen.maxConnections);
  o.trusted_proxies = listen.trustedProxies;
  return o;
}

std::size_t GrpcMaxConnections(const config::GRPCListen& listen, std::size_t descriptor_limit) {
  if (listen.maxConnections > 0) return static_cast<std::size_t>(listen.maxConnections);
  // A quarter of the descriptors: each call of the API also needs a store connection, and the
  // HTTP side needs the rest.
  return std::max<std::size_t>(16, descriptor_limit / 4);
}

bool GrpcTlsConfigured(const config::GRPCListen& listen) {
  return listen.ssl.isEnabled &&
         (!listen.ssl.server.cert.empty() || !listen.ssl.server.privateKey.empty());
}

gate::Options GrpcListenOptions(const config::GRPCListen& listen) {
  gate::Options o;
  o.host = listen.host;
  o.port = listen.port;
  o.max_request_processing_time = listen.maxRequestProcessingTime;
  // `ssl.isEnabled` alone (no certificate, no key), as older configurations carry it, keeps the
  // plaintext API they always had.
  o.tls.enabled = GrpcTlsConfigured(listen);
  o.tls.cert = listen.ssl.server.cert;
  o.tls.private_key = listen.ssl.server.privateKey;
  o.tls.ca_cert = listen.ssl.server.caCert;
  o.tls.cert_name = "listen.grpc.ssl.server.cert";
  o.tls.private_key_name = "listen.grpc.ssl.server.privateKey";
  o.tls.ca_cert_name = "listen.grpc.ssl.server.caCert";
  o.max_connections = GrpcMaxConnections(listen, md::DescriptorLimit());
  if (listen.maxReceiveMessageSize > 0) {
    o.max_receive_message_size = static_cast<int>(
        std::min<std::int64_t>(listen.maxReceiveMessageSize, gate::kMaxMessageSize));
  }
  return o;
}

std::string ServiceVersion() {
  const char* env = std::getenv("VERSION");
  if (env != nullptr && *env != '\0') return env;
  return std::string(BuildVersion());
}

media::DeliveryMode DeliveryModeOf(std::string_view value) {
  // The comparison is exact, so "Proxy" or " proxy" also means redirect.
  return value == "proxy" ? media::DeliveryMode::kProxy : media::DeliveryMode::kRedirect;
}

std::string_view DeliveryModeName(media::DeliveryMode mode) {
  return mode == media::DeliveryMode::kProxy ? "proxy" : "redirect";
}

}  // namespace md::app
