#pragma once
// The front of every request: the global steps (recovery, request metrics, tracing, the request
// log, CORS, gzip), then the route group's guard (who the caller is), then the route's handler.
// They are fixed at start-up and run as plain calls, in that order, inside one coroutine per
// request (RunFront): no chain of function objects and no coroutine frame per step. A step that
// must wait (a guard resolving an access token) is the only other coroutine.

#include <memory>
#include <optional>
#include <string_view>

#include "http/exchange.h"
#include "http/middlewares.h"

namespace md::http {

// A route group's check of the caller before its handler runs. Shared by every request of the
// group: implementations keep no per-request state and are safe for concurrent use.
class Guard {
 public:
  virtual ~Guard() = default;
  // What can be decided without waiting: true when the handler may run now, false when Check
  // must be awaited first.
  virtual bool Admit(Exchange& ex) const = 0;
  // Awaited when Admit said so. An answer written (a refusal) or an error ends the request there;
  // Ok() with nothing written lets the handler run.
  virtual Task<Status> Check(Exchange& ex) const = 0;
};

// The global steps, each left out when not set.
struct FrontSteps {
  std::optional<PlainLog> recover;  // panic recovery and the writer of its line
  std::shared_ptr<const RequestMetrics> metrics;
  std::optional<TracingStep> tracing;
  std::optional<RequestLogStep> log;
  std::optional<CorsStep> cors;
  std::optional<int> gzip;  // the compression level
};

// What the router found for a request: the group's guard (or none) and the handler.
struct RouteRun {
  const Guard* guard = nullptr;
  const HandlerFunc* handler = nullptr;
};

// Runs one request through the steps, the guard and the handler. A fault (an exception or an
// internal error) is caught here once: without a recovery step an exception goes on to the
// caller. An error returned without an answer gets the framework's default answer.
Task<Status> RunFront(const FrontSteps& steps, Exchange& ex, RouteRun route);

}  // namespace md::http
