#include "app/check_config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

#include "app/config/config_loader.h"
#include "app/config/decode.h"
#include "app/options.h"
#include "app/peers_builder.h"
#include "http/tls_context.h"
#include "logging/logger.h"
#include "media/token_bucket.h"
#include "tracing/dtracer.h"
#include "util/pem_source.h"
#include "util/strings.h"

namespace md::app {

namespace {

struct Findings {
  std::vector<std::string> warnings;
  std::vector<std::string> problems;
};

// The PEM material a TLS setting names. A path that cannot be opened is reported with the reason
// the system gives (a start would only see "no PEM data" later).
Result<std::string> TlsMaterial(const std::string& key, const std::string& value) {
  if (value.empty()) return Error(fmt::format("{} is empty", key));
  if (value.find('\n') == std::string::npos) {
    const int fd = ::open(value.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      std::string reason = std::strerror(errno);
      if (!reason.empty()) reason[0] = AsciiLower(reason[0]);
      return Error(fmt::format("{}: open {}: {}", key, value, reason));
    }
    ::close(fd);
  }
  auto pem = ReadPemSource(value);
  if (!pem) return pem.error().Wrap(key);
  return pem;
}

// A certificate chain and its key, loaded the way the listeners load them.
void CheckServerPair(const std::string& prefix, const config::SSLServerPair& pair, Findings& out) {
  auto cert = TlsMaterial(prefix + ".cert", pair.cert);
  auto key = TlsMaterial(prefix + ".privateKey", pair.privateKey);
  if (!cert) out.problems.push_back(cert.error().Text());
  if (!key) out.problems.push_back(key.error().Text());
  if (!cert || !key) return;
  if (auto ctx = http::NewServerTlsContext(http::TlsPair{*cert, *key}); !ctx) {
    out.problems.push_back(ctx.error().Wrap(prefix).Text());
  }
}

void CheckStores(const config::Config& cfg, Findings& out) {
  if (cfg.LocalInfra.S3.empty()) {
    out.warnings.push_back("infrastructure.s3 names no store: every request for a file fails");
  }
  for (const auto& [id, store] : cfg.LocalInfra.S3) {
    std::vector<std::string> missing;
    if (store.host.empty()) missing.push_back("host");
    if (store.accessKey.empty()) missing.push_back("accessKey");
    if (store.secretKey.empty()) missing.push_back("secretKey");
    if (store.bucketName.empty()) missing.push_back("bucketName");
    if (!missing.empty()) {
      out.problems.push_back(fmt::format("app - Run - can't init s3 clients: store {}: no {}", id,
                                         fmt::join(missing, ", ")));
    }
  }
}

void CheckTracing(const config::Config& cfg, Findings& out) {
  const auto& tc = cfg.Infrastructure.tracing.main;
  if (!tc.isEnabled) return;
  if (auto made = tracing::NewConfig(tc.applicationName, ServiceVersion(), tc.host); !made) {
    out.problems.push_back(Error::Grpc(GrpcCode::kInternal, made.error().Text()).Text());
  }
}

void CheckListeners(const config::Config& cfg, Findings& out) {
  const auto& http = cfg.Listen.http;
  if (http.ssl.isEnabled) CheckServerPair("listen.http.ssl.server", http.ssl.server, out);
  if (!http.trustedProxies) {
    out.warnings.push_back(
        "listen.http.trustedProxies is not set: client addresses are taken from the "
        "X-Forwarded-For and X-Real-Ip headers of any peer");
  }
  const auto& grpc = cfg.Listen.grpc;
  if (!cfg.Application.GrpcServerEnabled) return;
  if (!grpc.ssl.isEnabled) {
    out.warnings.push_back(
        "application.grpc_server_enabled without listen.grpc.ssl: any client that reaches the port "
        "may download every stored file");
    return;
  }
  // A failing gRPC API leaves HTTP running at start; it is still a problem of this file.
  CheckServerPair("listen.grpc.ssl.server", grpc.ssl.server, out);
  if (!grpc.ssl.server.caCert.empty()) {
    auto ca = TlsMaterial("listen.grpc.ssl.server.caCert", grpc.ssl.server.caCert);
    if (!ca) {
      out.problems.push_back(ca.error().Text());
    } else if (ca->find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
      out.problems.push_back("listen.grpc.ssl.server.caCert: no PEM certificate in it");
    }
  }
}

void CheckApplication(const config::Config& cfg, Findings& out) {
  const auto& a = cfg.Application;
  if (auto st = media::ValidateDownloadLimitRate(a.DownloadLimitRate); !st) {
    out.problems.push_back(fmt::format("app - Run - can't init handler: {}", st.error().Text()));
  }
  if (!a.DeliveryMode.empty() && a.DeliveryMode != "proxy" && a.DeliveryMode != "redirect") {
    out.warnings.push_back(fmt::format(
        "application.delivery_mode \"{}\" is neither proxy nor redirect: segments are redirected",
        a.DeliveryMode));
  }
  // The same warnings a start logs.
  for (std::string& warning : SettingWarnings(cfg)) out.warnings.push_back(std::move(warning));
}

// Settings the service gives a value of its own when the file leaves them out.
void AddDefaults(const config::Config& cfg, std::vector<config::Setting>& settings) {
  std::set<std::string> present;
  for (const auto& s : settings) present.insert(s.path);
  const auto add = [&](const std::string& path, std::string value) {
    if (present.count(path) == 0) settings.push_back({path, value + " (default)"});
  };
  add("application.delivery_mode", std::string(DeliveryModeName(DeliveryModeOf(""))));
  add("application.shutdown_timeout", config::FormatDuration(ShutdownTimeout(cfg.Application)));
  add("application.whole_body_limit_mb", fmt::format("{}", WholeBodyLimit(cfg.Application) >> 20));
  add("application.whole_body_timeout", config::FormatDuration(WholeBodyTimeout(cfg.Application)));
  const media::CachePolicy policy = CachePolicyOf(cfg.Application);
  const auto header = [](const std::string& v) { return fmt::format("Cache-Control \"{}\"", v); };
  add("application.cache_segments_max_age", header(policy.segments));
  add("application.cache_master_playlist_max_age", header(policy.master_playlist));
  add("application.cache_playlists_max_age", header(policy.playlists));
  add("application.cache_record_files_max_age", header(policy.record_files));
}

}  // namespace

CheckReport CheckConfig(std::string_view path) {
  CheckReport report;
  std::string& text = report.text;
  text += fmt::format("configuration file: {}\n", path);

  config::Config cfg = config::New();
  config::LoadNotes notes;
  if (auto st = config::ParseCommonConfig(path, cfg, &notes); !st) {
    text += fmt::format("problem: parse config err: {}\n", st.error().Text());
    text += "configuration has 1 problem\n";
    return report;
  }

  Findings found;
  for (const auto& unknown : notes.unknown_keys) found.warnings.push_back(unknown.Text());
  const auto& lc = cfg.Logging;
  if (auto logger = logging::InitLogger(
          lc.level, lc.encoding, lc.development, lc.disableCaller, lc.disableStacktrace,
          lc.requestIDFieldName, lc.writeToFile.isEnabled, lc.writeToFile.path, lc.applicationName);
      !logger) {
    found.problems.push_back(logger.error().Text());
  }
  CheckTracing(cfg, found);
  CheckStores(cfg, found);
  for (const auto& failure : CheckPeers(cfg)) found.problems.push_back(failure.Text());
  CheckApplication(cfg, found);
  CheckListeners(cfg, found);

  for (const auto& w : found.warnings) text += fmt::format("warning: {}\n", w);
  for (const auto& p : found.problems) text += fmt::format("problem: {}\n", p);
  AddDefaults(cfg, notes.settings);
  std::stable_sort(notes.settings.begin(), notes.settings.end(),
                   [](const auto& a, const auto& b) { return a.path < b.path; });
  text += "effective settings (secrets redacted):\n";
  for (const auto& s : notes.settings) text += fmt::format("  {}: {}\n", s.path, s.value);
  report.ok = found.problems.empty();
  if (report.ok) {
    text += fmt::format("configuration ok ({} warning{})\n", found.warnings.size(),
                        found.warnings.size() == 1 ? "" : "s");
  } else {
    text += fmt::format("configuration has {} problem{}\n", found.problems.size(),
                        found.problems.size() == 1 ? "" : "s");
  }
  return report;
}

}  // namespace md::app
