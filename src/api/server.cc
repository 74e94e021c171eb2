#include "api/server.h"

#include "api/routes.h"
#include "http/instance.h"
#include "obs/metrics.h"
#include "util/pem_source.h"

namespace md::api {

std::unique_ptr<Server> Server::New(
    std::shared_ptr<logging::ServiceLogger> logger, std::shared_ptr<const ErrorService> errors,
    std::shared_ptr<MediaHandler> handler, std::shared_ptr<UserMiddleware> api,
    std::shared_ptr<domain::UserService> users, ListenOptions listen,
    std::vector<std::shared_ptr<obs::MonitoredService>> components, Options options) {
  std::unique_ptr<Server> s(new Server());
  s->logger_ = std::move(logger);
  s->errors_ = std::move(errors);
  s->handler_ = std::move(handler);
  s->api_ = std::move(api);
  s->users_ = std::move(users);
  s->listen_ = std::move(listen);
  s->options_ = std::move(options);
  if (!s->options_.runtime) s->options_.runtime = std::make_shared<http::Runtime>();
  if (!s->options_.registry) s->options_.registry = obs::DefaultRegistry();

  const logging::LoggerPtr log = s->logger_ ? s->logger_->Log() : logging::Logger::Discard();
  s->metrics_ = std::make_shared<http::RequestMetrics>(s->options_.registry);

  http::InstanceOptions o;
  o.logger = log;
  if (s->logger_) {
    const auto& cfg = s->logger_->Cfg();
    o.request_log = {cfg.RequestIDFieldName, cfg.ServiceName, cfg.ServiceVersion};
  }
  o.recover = s->options_.panic_log ? s->options_.panic_log : http::StderrPlainLog();
  o.metrics = s->metrics_;
  // What a player or a page on another origin reads of the answers: ranges, validators, the
  // request ID and the name of a download.
  o.expose_headers = {"Filename", "Content-Disposition", "Content-Range", "Accept-Ranges",
                      "ETag",     "X-Request-Id"};
  o.cors_allow_origins = s->listen_.cors_allow_origins;
  o.cors_allow_headers = s->listen_.cors_allow_headers;
  o.span_opener = s->options_.span_opener;
  s->router_ = http::NewInstance(std::move(o));

  s->router_->GET("/healthCheck",
                  [](http::Exchange& ex) -> http::Task<Status> { return ex.NoContent(204); });
  s->router_->GET("/api/v1/health",
                  [](http::Exchange& ex) -> http::Task<Status> { return ex.JSON(200, R"("")"); });
  s->health_ = std::make_shared<ExtendedHealthCheckService>(log, std::move(components));
  s->router_->GET("/api/v1/ready",
                  [health = s->health_](http::Exchange& ex) { return health->CheckReady(ex); });
  return s;
}

Server::~Server() {
  if (listener_) listener_->Close();
}

Status Server::Listen() {
  // The flag lets Listen() be called again, for example after a certificate could not be read,
  // without registering the routes twice. Routes added through Router() must come before this
  // point, as the router is sealed here.
  if (!routes_added_) {
    AddRoutes(*router_, RouteDeps{handler_, api_, users_, errors_,
                                  logger_ ? logger_->Log() : logging::Logger::Discard()});
    router_->Seal();
    routes_added_ = true;
  }
  http::ListenerOptions lo;
  lo.host = listen_.host;
  lo.port = listen_.port;
  lo.limits = listen_.limits;
  lo.trusted_proxies = listen_.trusted_proxies;
  // Both PEM sources are read before listener_ is touched, so a failure here leaves it as it was.
  if (listen_.tls) {
    auto cert = ReadPemSource(listen_.tls_cert);
    if (!cert) return cert.error().Wrap("tls: certificate");
    auto key = ReadPemSource(listen_.tls_private_key);
    if (!key) return key.error().Wrap("tls: private key");
    lo.tls = http::TlsPair{std::move(*cert), std::move(*key)};
  }
  // The listener's callback shares ownership of the router instead of pointing back at the Server.
  auto router = router_;
  listener_ = std::make_unique<http::Listener>(
      *options_.runtime, [router](http::Exchange& ex) { return router->Serve(ex); }, std::move(lo));
  return listener_->Open();
}

std::uint16_t Server::Port() const {
  return listener_ ? listener_->Port() : 0;
}

Status Server::Serve() {
  if (!listener_) return Error("http: server is not listening");
  return listener_->Serve();
}

Status Server::Start() {
  if (auto st = Listen(); !st.ok()) return st;
  return Serve();
}

// Unlike Drain(), this leaves the readiness answer as it is.
void Server::Stop() {
  if (listener_) listener_->Close();
}

// Readiness is switched to failing first, so a check that arrives while the listener drains
// already gets 504.
void Server::Drain() {
  health_->Stopping();
  if (listener_) listener_->Drain();
}

std::size_t Server::InFlight() const {
  return listener_ ? listener_->InFlight() : 0;
}

std::size_t Server::OpenConnections() const {
  return listener_ ? listener_->OpenConnections() : 0;
}

void Server::Cut() {
  if (listener_) listener_->Cut();
}

}  // namespace md::api
