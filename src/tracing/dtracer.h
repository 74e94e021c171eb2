#pragma once
// The tracing library: its configuration (NewConfig with options), and NewDTracer, which builds the
// OTLP/gRPC exporter, the batch processor and the tracer provider, and installs that provider and
// W3C Trace Context propagation for the whole process.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "logging/logger.h"
#include "obs/batch_processor.h"
#include "obs/tracing.h"
#include "util/context.h"
#include "util/result.h"

namespace md::tracing {

struct TLSServerConfig {
  std::string CACert;
  std::string File;
  bool SkipVerify = false;
};
struct TLSClientConfig {
  std::string Key;
  std::string Cert;
  std::string CertFile;
  std::string KeyFile;
};
struct TLSConfig {
  TLSServerConfig Server;
  TLSClientConfig Client;
};

struct Config {
  std::string ServiceName;
  std::string Environment;
  std::string AgentHost;
  int AgentPort = 4317;
  int MaxQueueSize = 2048;
  std::chrono::nanoseconds BatchTimeout = std::chrono::seconds(5);
  std::chrono::nanoseconds ExportTimeout = std::chrono::seconds(30);
  int MaxExportBatchSize = 512;
  std::optional<TLSConfig> TLS;                           // none: plaintext toward the collector
  std::vector<std::pair<std::string, std::string>> Tags;  // resource attributes
};

using ConfigOption = std::function<void(Config&)>;
// Appends one attribute per entry to Tags.
ConfigOption WithTags(std::map<std::string, std::string> tags);

// Defaults, then the options in order, then validation: "validating config: " followed by
// "empty service name", "empty environment" or "empty host" (the first that applies).
Result<Config> NewConfig(std::string service_name, std::string environment, std::string host,
                         const std::vector<ConfigOption>& options = {});

// What NewDTracer builds beside the configuration; the defaults suit production.
struct ProviderSettings {
  logging::LoggerPtr log;                       // export failures, at a bounded rate
  std::shared_ptr<obs::SpanExporter> exporter;  // set: used instead of the OTLP exporter
};
using ProviderOption = std::function<void(ProviderSettings&)>;
ProviderOption WithLogger(logging::LoggerPtr log);

// The library's tracer and the provider it installed.
class DTracer {
 public:
  DTracer(std::string name, std::shared_ptr<const obs::TracerProvider> provider);
  // The tracer's name (the service name).
  const std::string& Name() const { return name_; }
  const std::shared_ptr<const obs::TracerProvider>& Provider() const { return provider_; }
  // Exports what is pending and stops the provider; spans started later are not exported.
  // Runs once; later calls return at once. Bounded by the context's deadline (else 30 s).
  Status Shutdown(const Context& ctx);

 private:
  std::string name_;
  std::shared_ptr<const obs::TracerProvider> provider_;
  std::once_flag once_;
  Status result_;
};

// Builds the exporter toward "AgentHost:AgentPort" (not connecting yet), the batch processor and
// a provider with a parent-based sampler over `sampler`, and installs provider and propagation.
Result<std::shared_ptr<DTracer>> NewDTracer(const Context& ctx, const Config& config,
                                            std::shared_ptr<const obs::Sampler> sampler,
                                            const std::vector<ProviderOption>& options = {});

}  // namespace md::tracing
