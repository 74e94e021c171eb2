#pragma once
// The media routes: gzip as the last global step, the "/v1" and "/v2" groups with their access
// steps as guards and every media route bound to the media handler.

#include <memory>

#include "api/access.h"
#include "api/media_handler.h"
#include "http/router.h"

namespace md::api {

struct RouteDeps {
  std::shared_ptr<MediaHandler> handler;
  std::shared_ptr<UserMiddleware> api;
  std::shared_ptr<domain::UserService> users;
  std::shared_ptr<const ErrorService> errors;
  logging::LoggerPtr logger;
};

void AddRoutes(http::Router& router, const RouteDeps& deps);

}  // namespace md::api
