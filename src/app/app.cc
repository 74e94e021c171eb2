#include "app/app.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "api/access.h"
#include "api/errors.h"
#include "api/server.h"
#include "app/options.h"
#include "app/stop_signals.h"
#include "domain/audit_interactor.h"
#include "domain/cache.h"
#include "domain/data_interactor.h"
#include "domain/file_interactor.h"
#include "gate/service.h"
#include "http/runtime.h"
#include "media/handler.h"
#include "media/speech_to_text.h"
#include "obs/metrics.h"
#include "storage/s3_health.h"
#include "storage/s3_repository.h"
#include "tracing/dtracer.h"
#include "util/build_info.h"

namespace md::app {

namespace {
// Lifetimes of the one expiring cache.
constexpr auto kCacheDefaultExpiration = std::chrono::minutes(5);
constexpr auto kCacheCleanupInterval = std::chrono::minutes(10);
}  // namespace

// A null logger is replaced by one that discards its output, with a default configuration, so
// later steps use both without a check.
App::App(config::Config config, std::shared_ptr<logging::ServiceLogger> logger)
    : config_(std::move(config)), service_logger_(std::move(logger)) {
  if (!service_logger_) {
    service_logger_ = std::make_shared<logging::ServiceLogger>(
        logging::Logger::Discard(), std::make_shared<const logging::Config>());
  }
  logger_ = service_logger_->Log();
}

App::~App() {
  StopGRPCServer();
  ShutdownTracer();
  // The components' sockets (store pools, peer connections) live on the runtime's contexts: stop
  // its threads, free the components, and the contexts last.
  if (runtime_) runtime_->Stop();
  signals_.reset();
  grpc_server_.reset();
  http_server_.reset();
  handler_.reset();
  file_interactor_.reset();
  data_interactor_.reset();
  audit_interactor_.reset();
  peers_ = Peers{};
  repository_.reset();
  S3Clients = storage::S3Clients{};
  runtime_.reset();
}

Status App::Start() {
  // However Start ends (a failed step, the listener's error, an orderly stop), spans are flushed.
  struct TracerGuard {
    App* app;
    // Runs on each way out of Start(), after the return value has been made. The destructor's
    // later call finds no tracer and does nothing.
    ~TracerGuard() { app->ShutdownTracer(); }
  } tracer_guard{this};
  if (auto st = Assemble(); !st) return st;
  return Serve();
}

Status App::Serve() {
  if (auto st = http_server_->Listen(); !st) {
    // The cause must be the last line of the log: the gRPC task ends before the error goes up.
    StopGRPCServer();
    return st;
  }
  // The signal set belongs to the first context, which the gRPC API may have set running.
  runtime_->RunOn(0, [this] {
    signals_ = std::make_unique<StopSignals>(runtime_->Context(), logger_, [this](int signo) {
      logger_->Info(fmt::format(
          "shutting down: {} received; {} requests in flight, new connections are refused",
          SignalName(signo), http_server_->InFlight()));
      http_server_->Drain();
    });
  });
  auto served = http_server_->Serve();
  if (signals_->Received() == 0) return served;
  FinishStop();
  return Ok();
}

void App::FinishStop() {
  using Clock = std::chrono::steady_clock;
  const auto timeout = ShutdownTimeout(config_.Application);
  // Kept as a double so that fractions survive in the log: 1500 ms is printed as 1.5.
  const auto seconds = std::chrono::duration<double>(timeout).count();
  std::thread grpc_stop;
  // The gRPC server stops on its own thread, so both servers use up the same timeout side by side.
  // With 30 s, the two waits take about 30 s together, not 60.
  if (grpc_server_) grpc_stop = std::thread([this, timeout] { grpc_server_->Stop(timeout); });

  // Polls every 10 ms until no connection is open or the deadline has passed. The count is read
  // once more at the end, so a connection that closes during the last sleep still counts as closed
  // in time.
  auto wait_closed = [this](Clock::time_point until) {
    while (http_server_->OpenConnections() > 0 && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return http_server_->OpenConnections() == 0;
  };
  // Open connections decide whether to cut, while the message gives the requests in flight; an
  // idle connection can therefore lead here with 0 requests. After the cut there is at most about
  // one more second of waiting, and its outcome shows just in the final log line.
  if (!wait_closed(Clock::now() + timeout)) {
    logger_->Warn(
        fmt::format("shutting down: {} requests still in flight after {:g}s; cutting them",
                    http_server_->InFlight(), seconds));
    http_server_->Cut();
    // The cut connections' coroutines end at their next step.
    wait_closed(Clock::now() + std::chrono::seconds(1));
  }
  // A std::thread that is still joinable when destroyed ends the process, so the join can't be
  // left out.
  if (grpc_stop.joinable()) grpc_stop.join();
  logger_->Info(fmt::format("shutting down: done; {} requests in flight, {} connections open",
                            http_server_->InFlight(), http_server_->OpenConnections()));
}

Status App::Assemble() {
  for (const std::string& warning : SettingWarnings(config_)) logger_->Warn(warning);
  if (auto st = RegisterMetrics(); !st) return st;
  auto tracer = InitTracing(Context::Background());
  if (!tracer) return Error::Grpc(GrpcCode::kInternal, tracer.error().Text());
  tracer_ = std::move(*tracer);
  InitMemoryLimits();
  InitErrorService();
  InitCache();
  if (auto st = initS3Clients(); !st) return st;
  InitRepository();
  if (auto st = InitPeers(); !st) return st;
  InitInteractors();
  if (auto st = InitHandler(); !st) return st;
  InitHTTPServer();
  return StartGRPCServer();
}

Status App::RegisterMetrics() {
  auto histogram = obs::RegisterMetrics(*obs::DefaultRegistry());
  if (!histogram) return Error::Grpc(GrpcCode::kInternal, histogram.error().Text());
  request_time_ = std::move(*histogram);
  // The version the service reports everywhere ("VERSION" where set), and the stamped commit.
  obs::RegisterBuildInfo(ServiceVersion(), BuildCommit());
  return Ok();
}

Result<std::shared_ptr<tracing::DTracer>> App::InitTracing(const Context& ctx) {
  const auto& tc = config_.Infrastructure.tracing.main;
  if (!tc.isEnabled) return std::shared_ptr<tracing::DTracer>();
  const std::string version = ServiceVersion();
  // The collector's port is fixed (4317) and "service.environment" carries the version.
  auto cfg = tracing::NewConfig(tc.applicationName, version, tc.host,
                                {tracing::WithTags({{"service.version", version}})});
  Result<std::shared_ptr<tracing::DTracer>> tracer =
      cfg ? tracing::NewDTracer(
                ctx, *cfg, obs::ParentBased(obs::TraceIdRatioBased(tc.samplerTraceIDRatioBased)),
                {tracing::WithLogger(logger_->Named("tracing"))})
          : Result<std::shared_ptr<tracing::DTracer>>(cfg.error());
  if (!tracer) {
    logger_->Error(tracer.error().Text());
    return tracer.error();
  }
  logger_->Info("Tracing enabled");
  return tracer;
}

// May be called repeatedly: the reset at the end turns the next call into a no-op. A failed
// shutdown is logged and not reported to the caller.
void App::ShutdownTracer() {
  if (!tracer_) return;
  if (auto st = tracer_->Shutdown(Context::Background()); !st) logger_->Error(st.error().Text());
  tracer_.reset();
}

void App::InitMemoryLimits() {
  auto& application = config_.Application;
  if (application.GrpcServerEnabled && application.WholeBodyLimitMB > kGrpcWholeBodyLimitMB) {
    logger_->Warn(fmt::format(
        "application.whole_body_limit_mb {} is more than one answer of the gRPC API can carry; "
        "{} is used",
        application.WholeBodyLimitMB, kGrpcWholeBodyLimitMB));
    application.WholeBodyLimitMB = kGrpcWholeBodyLimitMB;
  }
  budget_ = std::make_shared<MemoryBudget>(WholeBodyBudget(application));
}

void App::InitErrorService() {
  error_service_ = std::make_shared<const api::ErrorService>();
}

void App::InitCache() {
  cache_ = std::make_shared<domain::Cache>(kCacheDefaultExpiration, kCacheCleanupInterval);
}

Status App::initS3Clients() {
  auto clients = storage::InitS3ClientsBlocking(
      StoreOptions(config_.LocalInfra.S3, WholeBodyLimit(config_.Application), budget_,
                   WholeBodyTimeout(config_.Application)));
  if (!clients) {
    return Error(fmt::format("app - Run - can't init s3 clients: {}", clients.error().Text()));
  }
  S3Clients = std::move(*clients);
  return Ok();
}

void App::InitRepository() {
  repository_ = storage::NewRepository(S3Clients);
}

Status App::InitPeers() {
  auto built = BuildPeers(config_, cache_, logger_);
  if (!built) return built.error();
  peers_ = std::move(*built);
  return Ok();
}

void App::InitInteractors() {
  file_interactor_ =
      domain::NewFileInteractor(peers_.api_video, peers_.media_gate, repository_, logger_);
  data_interactor_ = domain::NewDataInteractor(peers_.api_video, logger_);
  audit_interactor_ = domain::NewAuditInteractor(peers_.audit, logger_);
}

Status App::InitHandler() {
  const media::DeliveryMode mode = DeliveryModeOf(config_.Application.DeliveryMode);
  media::HandlerOptions options;
  options.delivery_mode = mode;
  options.download_limit_rate = config_.Application.DownloadLimitRate;
  options.download_cloud_files = config_.Application.GrpcClientEnabled;
  options.cache_policy = CachePolicyOf(config_.Application);
  options.audit_video_link = config_.Application.MurnVideoLink;
  options.request_time = request_time_;
  options.cache = cache_;
  options.audit = audit_interactor_;
  options.hls_grpc_client = peers_.media_gate;
  options.user_service = peers_.users;
  options.cfgs_tool = peers_.cfgs_tool;
  options.subtitles = std::make_shared<media::SpeechToTextDownloads>();
  auto handler = media::Handler::New(logger_, error_service_, file_interactor_,
                                     config_.Application.MaxUserDownloadsCountPerMinute,
                                     data_interactor_, peers_.api_video, std::move(options));
  if (!handler)
    return Error(fmt::format("app - Run - can't init handler: {}", handler.error().Text()));
  handler_ = std::move(*handler);
  logger_->Info(fmt::format("segments are delivered in {} mode", DeliveryModeName(mode)));
  return Ok();
}

void App::InitHTTPServer() {
  if (!config_.Listen.http.trustedProxies) {
    logger_->Warn(
        "client addresses are taken from the X-Forwarded-For and X-Real-Ip headers of any peer "
        "without a check; list the proxies to trust in listen.http.trustedProxies");
  }
  // The readiness check gets one component per store, in store order.
  std::vector<std::string> store_ids;
  for (const auto& client : S3Clients.List) store_ids.push_back(client.ID);
  api::Server::Options options;
  options.registry = obs::DefaultRegistry();
  runtime_ = std::make_shared<http::Runtime>();
  options.runtime = runtime_;
  http_server_ = api::Server::New(
      service_logger_, error_service_, handler_, api::UserMiddlewareOf(peers_.api_video),
      peers_.users, HttpListenOptions(config_.Listen.http),
      storage::NewS3HealthComponents(storage::S3Connections(S3Clients), logger_, store_ids),
      std::move(options));
}

void App::StopGRPCServer() {
  if (grpc_server_) grpc_server_->Stop();
  if (grpc_task_.joinable()) grpc_task_.join();
}

Status App::StartGRPCServer() {
  if (!config_.Application.GrpcServerEnabled) return Ok();
  gate::Options options = GrpcListenOptions(config_.Listen.grpc);
  if (auto st = CheckGRPCTls(options.tls); !st) return st;
  options.max_file_size = WholeBodyLimit(config_.Application);
  options.budget = budget_;
  grpc_server_ = gate::Service::New(logger_, file_interactor_, peers_.api_video, cache_,
                                    std::move(options), runtime_, request_time_);
  // Start waits a while for the server to fail: on a thread of its own, so HTTP is not delayed.
  // A failure leaves the rest of the service running.
  grpc_task_ = std::thread([server = grpc_server_.get(), log = logger_] {
    if (auto st = server->Start(Context::Background()); !st) {
      log->Warn(fmt::format("grpc api start err: {}", st.error().Text()));
    }
  });
  return Ok();
}

Status App::CheckGRPCTls(const gate::TlsOptions& tls) {
  const auto& ssl = config_.Listen.grpc.ssl;
  if (ssl.isEnabled && !tls.enabled) {
    logger_->Warn(
        "listen.grpc.ssl.isEnabled is set without listen.grpc.ssl.server.cert and privateKey: the "
        "gRPC API is served without TLS, as before; set both to serve it over TLS");
    return Ok();
  }
  if (!tls.enabled) return Ok();
  auto facts = gate::CheckTls(tls);
  if (!facts) {
    return Error(fmt::format("app - Run - can't init grpc server tls: {}", facts.error().Text()));
  }
  using namespace std::chrono;
  const auto now = system_clock::now();
  if (facts->not_after.time_since_epoch().count() != 0 && facts->not_after < now + days(7)) {
    const auto when = fmt::format("{:%Y-%m-%d %H:%M:%S} UTC",
                                  fmt::gmtime(system_clock::to_time_t(facts->not_after)));
    logger_->Warn(fmt::format("the gRPC API's certificate {} ({}) {} {}", tls.cert_name,
                              tls.cert.find('\n') == std::string::npos ? tls.cert : "inline PEM",
                              facts->not_after < now ? "expired on" : "expires on", when));
  }
  return Ok();
}

}  // namespace md::app
