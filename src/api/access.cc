#include "api/access.h"

#include "api/token.h"

namespace md::api {

namespace {

class ApiUserMiddleware final : public UserMiddleware {
 public:
  explicit ApiUserMiddleware(std::shared_ptr<domain::ApiAdapter> api) : api_(std::move(api)) {}
  // Not a coroutine: the adapter's awaitable is the answer, with no frame of this layer.
  http::Task<Result<Uuid>> GetUserIDByToken(const Context& ctx, std::string token) override {
    return api_->GetUserIDByToken(ctx, std::move(token));
  }

 private:
  std::shared_ptr<domain::ApiAdapter> api_;
};

// Logs the cause and answers 401 in the request's language; internal failures abort instead.
http::Task<Status> Unauthorized(http::Exchange& ex, const logging::Logger& logger,
                                const ErrorService& errors, const Error& cause) {
  if (cause.IsInternal()) co_return cause;
  logger.Error("Token middleware:" + cause.Text());
  // The raw Accept-Language value is passed on; NewJSONError picks the language from it.
  const auto body = errors.NewJSONError(401, ex.Req().headers.Get("Accept-Language")).ToJson();
  co_return co_await ex.JSON(401, body);
}

}  // namespace

std::shared_ptr<UserMiddleware> UserMiddlewareOf(std::shared_ptr<domain::ApiAdapter> api) {
  return std::make_shared<ApiUserMiddleware>(std::move(api));
}

namespace {

// TokenMiddleware, and for "/v2" CheckUnAuth before it and GetUserIDMiddleware after it.
class Access final : public http::Guard {
 public:
  Access(AccessDeps deps, bool v2) : deps_(std::move(deps)), v2_(v2) {}

  bool Admit(http::Exchange& ex) const override {
    const http::Request& req = ex.Req();
    if (v2_) ex.SetUnAuth(HasNotAccessToken(req));
    ex.caller().user = NullUuid{};
    // Without a token the caller stays anonymous (such a request also counts as without token for
    // CheckUnAuth, so GetUserIDMiddleware would leave it anonymous too).
    return GetAccessToken(req).empty();
  }

  http::Task<Status> Check(http::Exchange& ex) const override {
    std::string token = GetAccessToken(ex.Req());
    const logging::Logger& logger = *deps_.logger;
    const ErrorService& errors = *deps_.errors;
    auto user_id = co_await deps_.api->GetUserIDByToken(ex.Ctx(), token);
    if (!user_id.ok()) co_return co_await Unauthorized(ex, logger, errors, user_id.error());
    auto user = co_await deps_.users->GetUserByID(ex.Ctx(), *user_id);
    if (!user.ok()) co_return co_await Unauthorized(ex, logger, errors, user.error());
    ex.caller() = domain::Caller{NullUuid{*user_id, true}, token, user->OrganizationID};
    if (!v2_) co_return Ok();
    // GetUserIDMiddleware: a request that counts as without token ("Bearer" and blanks) is
    // anonymous whatever its blanks resolved to; any other is resolved again, and its user is
    // what that answer says (the video API is asked as the route set-up always asked it).
    if (ex.UnAuth().value_or(false)) {
      ex.caller().user = NullUuid{};
      co_return Ok();
    }
    auto again = co_await deps_.api->GetUserIDByToken(ex.Ctx(), std::move(token));
    if (!again.ok()) co_return co_await Unauthorized(ex, logger, errors, again.error());
    ex.caller().user = NullUuid{*again, true};
    co_return Ok();
  }

 private:
  AccessDeps deps_;
  bool v2_;
};

}  // namespace

std::shared_ptr<const http::Guard> V1Access(AccessDeps deps) {
  return std::make_shared<Access>(std::move(deps), false);
}

std::shared_ptr<const http::Guard> V2Access(AccessDeps deps) {
  return std::make_shared<Access>(std::move(deps), true);
}

}  // namespace md::api
