#pragma once
// The users adapter: a user ID in, the service's User record out. No deadline of its own, no
// retries, nothing logged. Shared by all request tasks; holds no mutable state.

#include <st_users_service.pb.h>

#include <memory>

#include "domain/interfaces.h"
#include "logging/logger.h"
#include "peers/call.h"
#include "peers/connection.h"

namespace md::peers {

class UserServiceClient final : public domain::UserService {
 public:
  static Result<std::shared_ptr<UserServiceClient>> NewClient(const ClientOptions& options,
                                                              logging::LoggerPtr logger);
  UserServiceClient(std::shared_ptr<Connection> conn, logging::LoggerPtr logger);

  // The user carries the requested ID. An answer whose OrgID or DomainID is not a UUID is an
  // Error::Internal: the request is aborted as an internal failure.
  domain::Task<Result<domain::User>> GetUserByID(const Context& ctx, Uuid user_id) override;

 private:
  std::shared_ptr<Connection> conn_;
  logging::LoggerPtr logger_;
};

}  // namespace md::peers
