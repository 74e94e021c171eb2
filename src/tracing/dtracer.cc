/*
 * Turns a tracing configuration into a running tracer for the process and takes it down again.
 * NewConfig fills and checks a Config; NewDTracer picks the exporter, puts a batch processor and a
 * provider on top of it, and then installs that provider globally. The DTracer it returns shares
 * ownership of the provider, and its Shutdown uninstalls the provider before stopping it. Options
 * are applied in the order given, so a later one can overwrite what an earlier one set.
 */
#include "tracing/dtracer.h"

#include <fmt/format.h>

#include "peers/connection.h"
#include "tracing/otlp_exporter.h"

namespace md::tracing {

namespace {

constexpr auto kDefaultShutdownTimeout = std::chrono::seconds(30);

// A target the transport can dial: a host name or address and a port, nothing else.
bool DialableTarget(const std::string& address) {
  if (address.empty()) return false;
  for (char c : address) {
    if (c <= ' ' || c == '/' || c == '@' || c == '?' || c == '#' || c == '\\' || c == 0x7f)
      return false;
  }
  return true;
}

Result<peers::TlsOptions> ClientCredentials(const TLSConfig& tls) {
  peers::TlsOptions out;
  out.enabled = true;
  out.insecure_skip_verify = tls.Server.SkipVerify;
  // The inline value wins over the file field. Certificate and key are chosen separately, so each
  // can come from a different source.
  out.cert = !tls.Client.Cert.empty() ? tls.Client.Cert : tls.Client.CertFile;
  out.private_key = !tls.Client.Key.empty() ? tls.Client.Key : tls.Client.KeyFile;
  if (out.cert.empty() || out.private_key.empty()) {
    return Error("making TLS client clientCredentials: client certificate and key are required");
  }
  return out;
}

}  // namespace

ConfigOption WithTags(std::map<std::string, std::string> tags) {
  return [tags = std::move(tags)](Config& c) {
    // Entries are copied, so one option can be applied to several configs. They follow the tags
    // already present, in key order, and a repeated name is not merged.
    for (const auto& [key, value] : tags) c.Tags.emplace_back(key, value);
  };
}

Result<Config> NewConfig(std::string service_name, std::string environment, std::string host,
                         const std::vector<ConfigOption>& options) {
  Config c;
  c.ServiceName = std::move(service_name);
  c.Environment = std::move(environment);
  c.AgentHost = std::move(host);
  // Added before the options run, so it is the first tag and keeps the environment passed as
  // argument even if an option changes Environment.
  c.Tags.emplace_back("service.environment", c.Environment);
  for (const auto& opt : options) opt(c);
  std::optional<std::string> problem;
  // Checked after the options, so values they set are validated too.
  if (c.ServiceName.empty()) {
    problem = "empty service name";
  } else if (c.Environment.empty()) {
    problem = "empty environment";
  } else if (c.AgentHost.empty()) {
    problem = "empty host";
  }
  if (problem) return Error(*problem).Wrap("validating config");
  return c;
}

ProviderOption WithLogger(logging::LoggerPtr log) {
  return [log = std::move(log)](ProviderSettings& s) { s.log = log; };
}

DTracer::DTracer(std::string name, std::shared_ptr<const obs::TracerProvider> provider)
    : name_(std::move(name)), provider_(std::move(provider)) {}

Status DTracer::Shutdown(const Context& ctx) {
  // A caller that arrives during the first run waits for it to finish, then reads the same
  // result_.
  std::call_once(once_, [&] {
    std::chrono::nanoseconds timeout = kDefaultShutdownTimeout;
    if (auto deadline = ctx.Deadline()) {
      // A deadline that has already passed would give a negative timeout, so it is raised to zero.
      timeout = std::max<std::chrono::nanoseconds>(*deadline - std::chrono::steady_clock::now(),
                                                   std::chrono::nanoseconds(0));
    }
    // Another provider may have been installed since; in that case it and the propagation setting
    // are left alone.
    if (obs::GlobalTracerProvider() == provider_.get()) {
      obs::SetTracerProvider(nullptr);
      obs::SetPropagation(false);
    }
    result_ = provider_->Shutdown(timeout);
  });
  return result_;
}

Result<std::shared_ptr<DTracer>> NewDTracer(const Context& /*ctx*/, const Config& config,
                                            std::shared_ptr<const obs::Sampler> sampler,
                                            const std::vector<ProviderOption>& options) {
  ProviderSettings settings;
  for (const auto& opt : options) opt(settings);

  // These attributes reach only the OTLP exporter built below; an exporter supplied through the
  // options does not receive them.
  std::vector<Tag> resource = config.Tags;
  resource.emplace_back("service.name", config.ServiceName);

  std::shared_ptr<obs::SpanExporter> exporter = settings.exporter;
  if (!exporter) {
    const std::string address = fmt::format("{}:{}", config.AgentHost, config.AgentPort);
    peers::ClientOptions client;
    client.hosts = {address};
    if (config.TLS) {
      auto tls = ClientCredentials(*config.TLS);
      if (!tls) return tls.error().Wrap("getting gRPC credentials");
      client.tls = std::move(*tls);
    }
    if (!DialableTarget(address)) {
      return Error(fmt::format("invalid target address \"{}\"", address))
          .Wrap("creating gRPC connection to collector");
    }
    auto conn = peers::New(client);
    if (!conn) return conn.error().Wrap("creating gRPC connection to collector");
    exporter = std::make_shared<OtlpExporter>(std::move(*conn), std::move(resource));
  }

  obs::BatchOptions batch;
  // A negative int cast to size_t would become a huge queue, so -1 and 0 both turn into 1.
  batch.max_queue_size = static_cast<std::size_t>(std::max(config.MaxQueueSize, 1));
  batch.batch_timeout = config.BatchTimeout;
  batch.export_timeout = config.ExportTimeout;
  batch.max_export_batch_size = static_cast<std::size_t>(std::max(config.MaxExportBatchSize, 1));
  auto processor =
      std::make_shared<obs::BatchSpanProcessor>(std::move(exporter), batch, settings.log);
  auto provider = std::make_shared<const obs::TracerProvider>(obs::ParentBased(std::move(sampler)),
                                                              std::move(processor));
  // Installed only after everything is built, so the error returns above leave the current global
  // provider in place.
  obs::SetTracerProvider(provider);
  obs::SetPropagation(true);
  return std::make_shared<DTracer>(config.ServiceName, std::move(provider));
}

}  // namespace md::tracing
