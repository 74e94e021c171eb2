#pragma once
// The access steps: they turn the request's access token into a user identity and leave it in the
// exchange's caller (http::Exchange::caller) before a media handler runs, as the guard of a route
// group (http/front.h). They keep no state between requests; the collaborators they call are safe
// for concurrent use.

#include <memory>
#include <string>

#include "api/errors.h"
#include "domain/interfaces.h"
#include "http/exchange.h"
#include "http/front.h"
#include "logging/logger.h"
#include "util/uuid.h"

namespace md::api {

// What the access steps need from the video API: the user an access token belongs to.
// Shared by all requests; implementations must be safe for concurrent use.
class UserMiddleware {
 public:
  virtual ~UserMiddleware() = default;
  // `ctx` carries the request's metadata (request ID) to the peer; it is lent for the call.
  virtual http::Task<Result<Uuid>> GetUserIDByToken(const Context& ctx, std::string token) = 0;
};

// The video API adapter seen as a UserMiddleware.
std::shared_ptr<UserMiddleware> UserMiddlewareOf(std::shared_ptr<domain::ApiAdapter> api);

// What the access steps call and where they report.
struct AccessDeps {
  std::shared_ptr<UserMiddleware> api;
  logging::LoggerPtr logger;
  std::shared_ptr<const ErrorService> errors;
  std::shared_ptr<domain::UserService> users;
};

// The access steps of "/v1" as its guard (TokenMiddleware): the caller is anonymous without a
// token; a token is resolved to a user and the user fetched, and the caller becomes that user with
// the token and the user's organization. A failure is logged ("Token middleware:<cause>") and
// answered 401; a failure marked Error::IsInternal() aborts the request instead (answered 500 by
// the recovery). Only a request with a token waits.
std::shared_ptr<const http::Guard> V1Access(AccessDeps deps);

// The access steps of "/v2" as its guard: CheckUnAuth (the exchange's UnAuth() =
// HasNotAccessToken), TokenMiddleware as for "/v1", then GetUserIDMiddleware, which leaves the
// caller's user anonymous when the request counts as without token ("Bearer" and blanks) and keeps
// the user the token resolved to otherwise: the token is resolved once per request.
std::shared_ptr<const http::Guard> V2Access(AccessDeps deps);

}  // namespace md::api
