#pragma once
// The access middlewares: they turn the request's access token into a user identity and leave it
// in the exchange's caller (http::Exchange::caller) before a media handler runs. They keep no
// state between requests; the collaborators they call are safe for concurrent use.

#include <memory>
#include <string>

#include "api/errors.h"
#include "domain/interfaces.h"
#include "http/exchange.h"
#include "logging/logger.h"
#include "util/uuid.h"

namespace md::api {

// What the middlewares need from the video API: the user an access token belongs to.
// Shared by all requests; implementations must be safe for concurrent use.
class UserMiddleware {
 public:
  virtual ~UserMiddleware() = default;
  // `ctx` carries the request's metadata (request ID) to the peer.
  virtual http::Task<Result<Uuid>> GetUserIDByToken(Context ctx, std::string token) = 0;
};

// The video API adapter seen as a UserMiddleware.
std::shared_ptr<UserMiddleware> UserMiddlewareOf(std::shared_ptr<domain::ApiAdapter> api);

// Notes HasNotAccessToken(request) as the exchange's UnAuth.
http::Middleware CheckUnAuth();

// Sets the caller's user (not valid without a token). A token is resolved to a user and the user
// fetched; then the caller becomes that user, the token and the user's organization. A failure is
// logged
// ("Token middleware:<cause>") and answered 401; a failure marked Error::IsInternal() aborts the
// request instead (answered 500 by the recovery middleware).
http::Middleware TokenMiddleware(std::shared_ptr<UserMiddleware> api, logging::LoggerPtr logger,
                                 std::shared_ptr<const ErrorService> errors,
                                 std::shared_ptr<domain::UserService> users);

// Sets the caller's user: not valid when UnAuth is true, else the user the token resolves to (even
// an empty token is sent to the resolver); a failure is answered 401.
http::Middleware GetUserIDMiddleware(std::shared_ptr<UserMiddleware> api, logging::LoggerPtr logger,
                                     std::shared_ptr<const ErrorService> errors);

}  // namespace md::api
