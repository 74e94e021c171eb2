#include "api/access.h"

#include "api/token.h"

namespace md::api {

namespace {

class ApiUserMiddleware final : public UserMiddleware {
 public:
  explicit ApiUserMiddleware(std::shared_ptr<domain::ApiAdapter> api) : api_(std::move(api)) {}
  http::Task<Result<Uuid>> GetUserIDByToken(Context ctx, std::string token) override {
    co_return co_await api_->GetUserIDByToken(std::move(ctx), std::move(token));
  }

 private:
  std::shared_ptr<domain::ApiAdapter> api_;
};

// Logs the cause and answers 401 in the request's language; internal failures abort instead.
http::Task<Status> Unauthorized(http::Exchange& ex, const logging::Logger& logger,
                                const ErrorService& errors, const Error& cause) {
  if (cause.IsInternal()) co_return cause;
  logger.Error("Token middleware:" + cause.Text());
  const auto body = errors.NewJSONError(401, ex.Req().headers.Get("Accept-Language")).ToJson();
  co_return co_await ex.JSON(401, body);
}

}  // namespace

std::shared_ptr<UserMiddleware> UserMiddlewareOf(std::shared_ptr<domain::ApiAdapter> api) {
  return std::make_shared<ApiUserMiddleware>(std::move(api));
}

// The middlewares below hand the rest of the chain's task straight back when they have nothing
// left to do after it: no coroutine of their own on a request's common path.

http::Middleware CheckUnAuth() {
  return [](http::HandlerFunc next) -> http::HandlerFunc {
    return [next = std::move(next)](http::Exchange& ex) -> http::Task<Status> {
      ex.SetUnAuth(HasNotAccessToken(ex.Req()));
      return next(ex);
    };
  };
}

namespace {

http::Task<Status> WithUserOfToken(http::Exchange& ex, std::string token, UserMiddleware& api,
                                   const logging::Logger& logger, const ErrorService& errors,
                                   domain::UserService& users, const http::HandlerFunc& next) {
  auto user_id = co_await api.GetUserIDByToken(ex.Ctx(), token);
  if (!user_id.ok()) co_return co_await Unauthorized(ex, logger, errors, user_id.error());
  auto user = co_await users.GetUserByID(ex.Ctx(), *user_id);
  if (!user.ok()) co_return co_await Unauthorized(ex, logger, errors, user.error());

  ex.caller() = domain::Caller{NullUuid{*user_id, true}, std::move(token), user->OrganizationID};
  co_return co_await next(ex);
}

http::Task<Status> WithUserID(http::Exchange& ex, UserMiddleware& api,
                              const logging::Logger& logger, const ErrorService& errors,
                              const http::HandlerFunc& next) {
  auto user_id = co_await api.GetUserIDByToken(ex.Ctx(), GetAccessToken(ex.Req()));
  if (!user_id.ok()) co_return co_await Unauthorized(ex, logger, errors, user_id.error());
  ex.caller().user = NullUuid{*user_id, true};
  co_return co_await next(ex);
}

}  // namespace

http::Middleware TokenMiddleware(std::shared_ptr<UserMiddleware> api, logging::LoggerPtr logger,
                                 std::shared_ptr<const ErrorService> errors,
                                 std::shared_ptr<domain::UserService> users) {
  return [api, logger, errors, users](http::HandlerFunc next) -> http::HandlerFunc {
    return [api, logger, errors, users,
            next = std::move(next)](http::Exchange& ex) -> http::Task<Status> {
      std::string token = GetAccessToken(ex.Req());
      ex.caller().user = NullUuid{};
      if (token.empty()) return next(ex);
      return WithUserOfToken(ex, std::move(token), *api, *logger, *errors, *users, next);
    };
  };
}

http::Middleware GetUserIDMiddleware(std::shared_ptr<UserMiddleware> api, logging::LoggerPtr logger,
                                     std::shared_ptr<const ErrorService> errors) {
  return [api, logger, errors](http::HandlerFunc next) -> http::HandlerFunc {
    return [api, logger, errors, next = std::move(next)](http::Exchange& ex) -> http::Task<Status> {
      if (ex.UnAuth().value_or(false)) {
        ex.caller().user = NullUuid{};
        return next(ex);
      }
      return WithUserID(ex, *api, *logger, *errors, next);
    };
  };
}

}  // namespace md::api
