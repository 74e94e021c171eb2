#pragma once
// The HTTP server of the service: the global chain, the service routes ("/metrics",
// "/healthCheck", "/api/v1/health", "/api/v1/ready", "/"), the media routes with their access
// middlewares, and the listener (plain or TLS) on an I/O pool.
//
// Built once at start-up by the application; Start() blocks the calling thread while serving.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/access.h"
#include "api/errors.h"
#include "api/health_check.h"
#include "api/media_handler.h"
#include "http/listener.h"
#include "http/middlewares.h"
#include "http/router.h"
#include "http/runtime.h"
#include "logging/logger.h"
#include "obs/health.h"

namespace md::api {

// Where and how the server listens, and whom browsers may let read its answers.
struct ListenOptions {
  std::string host;  // empty: all interfaces
  std::uint16_t port = 0;
  bool tls = false;
  std::string tls_cert;         // a file path or the PEM text itself
  std::string tls_private_key;  // likewise
  std::vector<std::string> cors_allow_origins;
  std::vector<std::string> cors_allow_headers;
  http::ServerLimits limits;  // time limits and the connection limit
  // Peers whose forwarding headers name the client; unset: every peer's (http::ListenerOptions).
  std::optional<std::vector<std::string>> trusted_proxies;
};

class Server {
 public:
  // Seams for tests and for sharing the I/O pool; defaults serve production.
  struct Options {
    std::shared_ptr<http::Runtime> runtime;          // null: a pool of one thread per core
    std::shared_ptr<prometheus::Registry> registry;  // null: obs::DefaultRegistry()
    http::PlainLog panic_log;                        // null: standard error
    http::SpanOpener span_opener;                    // null: obs::TraceFunc
  };

  // `api` resolves access tokens (the video API adapter, see UserMiddlewareOf); `users` fetches
  // users; `components` are the readiness checks (one per S3 store).
  static std::unique_ptr<Server> New(
      std::shared_ptr<logging::ServiceLogger> logger, std::shared_ptr<const ErrorService> errors,
      std::shared_ptr<MediaHandler> handler, std::shared_ptr<UserMiddleware> api,
      std::shared_ptr<domain::UserService> users, ListenOptions listen,
      std::vector<std::shared_ptr<obs::MonitoredService>> components, Options options = {});
  ~Server();

  // Adds the media routes and serves until the listener fails; returns that error (a listener
  // that cannot be opened, invalid TLS material, or "http: Server closed" after Stop()).
  Status Start();

  // Start() in two steps, for callers that need the bound port before serving.
  Status Listen();
  std::uint16_t Port() const;
  Status Serve();
  // Stops accepting; Serve()/Start() then return.
  void Stop();

  // Begins an orderly stop (thread-safe): readiness fails from now on, and the listener drains
  // (http::Listener::Drain); Serve()/Start() then return "http: Server closed".
  void Drain();
  // Requests in flight and connections open (0 before Listen()).
  std::size_t InFlight() const;
  std::size_t OpenConnections() const;
  // Ends the connections still open after Drain(), cutting answers in flight.
  void Cut();

  http::Router& Router() { return *router_; }

 private:
  Server() = default;
  std::shared_ptr<logging::ServiceLogger> logger_;
  std::shared_ptr<const ErrorService> errors_;
  std::shared_ptr<MediaHandler> handler_;
  std::shared_ptr<UserMiddleware> api_;
  std::shared_ptr<domain::UserService> users_;
  ListenOptions listen_;
  Options options_;
  std::shared_ptr<http::RequestMetrics> metrics_;
  std::shared_ptr<ExtendedHealthCheckService> health_;
  std::shared_ptr<http::Router> router_;
  std::unique_ptr<http::Listener> listener_;
  bool routes_added_ = false;
};

}  // namespace md::api
