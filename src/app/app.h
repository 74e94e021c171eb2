#pragma once
// The application object: owns a copy of the configuration and wires the service's components in
// a fixed order. Only this module reads the configuration and builds objects from it.

#include <memory>
#include <thread>

#include "app/config/config.h"
#include "logging/logger.h"
#include "util/context.h"
#include "util/memory_budget.h"
#include "util/result.h"

#include "app/peers_builder.h"
#include "obs/metrics.h"
#include "storage/s3_clients.h"

namespace md::gate {
class Service;
struct TlsOptions;
}  // namespace md::gate
namespace md::tracing {
class DTracer;
}  // namespace md::tracing
namespace md::http {
class Runtime;
}  // namespace md::http
namespace md::api {
class ErrorService;
class MediaHandler;
class Server;
}  // namespace md::api
namespace md::app {
class StopSignals;
}  // namespace md::app
namespace md::domain {
class Cache;
class S3Repository;
class File;
class Data;
class Audit;
}  // namespace md::domain

namespace md::app {

class App {
 public:
  // `logger` is the process logger the entry point built (null: nothing is logged).
  App(config::Config config, std::shared_ptr<logging::ServiceLogger> logger);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Assembles the service step by step and serves HTTP; the first failing step ends start-up with
  // its error. Returns when start-up fails, when the HTTP server fails, or (successfully) after an
  // orderly stop begun by SIGINT or SIGTERM; on every way out the tracer (when one was made)
  // flushes its spans and stops.
  Status Start();
  // Start() without the last step (serving): every component is built. For tests.
  Status Assemble();
  // The limits of what is held whole in memory: the whole-body limit, capped with a warning to what
  // the own gRPC API can send when it runs, and the process-wide budget.
  void InitMemoryLimits();

  const config::Config& Cfg() const { return config_; }
  const logging::LoggerPtr& Log() const { return logger_; }
  // Made by Start; null before it (or when it failed earlier).
  const std::shared_ptr<const api::ErrorService>& ErrorService() const { return error_service_; }
  const std::shared_ptr<domain::Cache>& Cache() const { return cache_; }
  const std::shared_ptr<obs::RequestTimeHistogram>& RequestTime() const { return request_time_; }
  // The own gRPC API; null unless `grpc_server_enabled`.
  gate::Service* GrpcServer() const { return grpc_server_.get(); }

 private:
  Status RegisterMetrics();
  // The tracer when tracing is enabled, null when it is not, or the error that ends start-up.
  Result<std::shared_ptr<tracing::DTracer>> InitTracing(const Context& ctx);
  void ShutdownTracer();
  void InitErrorService();
  void InitCache();
  Status initS3Clients();
  void InitRepository();
  Status InitPeers();
  void InitInteractors();
  Status InitHandler();
  void InitHTTPServer();
  Status StartGRPCServer();
  // With TLS configured for the own gRPC API, its certificate and key must load (the start fails
  // with the key and the file otherwise); one that has expired or expires within 7 days is
  // warned about.
  Status CheckGRPCTls(const gate::TlsOptions& tls);
  // Stops the gRPC API and waits for its task to end (nothing when it was not started).
  void StopGRPCServer();
  // Serves HTTP until the listener fails or a termination signal's orderly stop is done.
  Status Serve();
  // The rest of an orderly stop, once the listener is closed: waits for requests in flight (at most
  // `application.shutdown_timeout`, then cuts them) while the gRPC API stops likewise.
  void FinishStop();

  config::Config config_;
  std::shared_ptr<logging::ServiceLogger> service_logger_;
  logging::LoggerPtr logger_;
  std::shared_ptr<obs::RequestTimeHistogram> request_time_;
  std::shared_ptr<tracing::DTracer> tracer_;
  std::shared_ptr<const api::ErrorService> error_service_;
  std::shared_ptr<domain::Cache> cache_;
  storage::S3Clients S3Clients;
  std::shared_ptr<domain::S3Repository> repository_;
  Peers peers_;
  std::shared_ptr<domain::File> file_interactor_;
  std::shared_ptr<domain::Data> data_interactor_;
  std::shared_ptr<domain::Audit> audit_interactor_;
  std::shared_ptr<api::MediaHandler> handler_;
  // The I/O pool shared by the HTTP server and the gRPC API's methods.
  std::shared_ptr<http::Runtime> runtime_;
  std::unique_ptr<api::Server> http_server_;
  std::unique_ptr<gate::Service> grpc_server_;
  // Bytes held whole in memory, process-wide: the stores' whole-body reads and the gRPC answers.
  std::shared_ptr<MemoryBudget> budget_;
  std::thread grpc_task_;                 // starts the gRPC API beside HTTP
  std::unique_ptr<StopSignals> signals_;  // while serving and after
};

}  // namespace md::app
