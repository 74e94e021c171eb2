#include "peers/user_service.h"

#include <fmt/format.h>

namespace md::peers {

namespace {

namespace pb = ::st_users_service;

// OrgID is parsed before DomainID, so when both are malformed the error names only OrgID. No
// partly filled user is returned.
Result<domain::User> MapUser(const Uuid& requested, const pb::User& answer) {
  auto org = Uuid::Parse(answer.orgid());
  if (!org) return Error::Internal(fmt::format("users service: OrgID: {}", org.error().Text()));
  auto dom = Uuid::Parse(answer.domainid());
  if (!dom) return Error::Internal(fmt::format("users service: DomainID: {}", dom.error().Text()));
  domain::User user;
  user.ID = requested;
  user.Name = answer.name();
  user.AvatarHttpPath = answer.avatarpath();
  user.Initials = answer.initials();
  user.OrganizationID = *org;
  user.DomainID = *dom;
  return user;
}

}  // namespace

Result<std::shared_ptr<UserServiceClient>> UserServiceClient::NewClient(
    const ClientOptions& options, logging::LoggerPtr logger) {
  auto conn = New(options);
  if (!conn) return conn.error();
  return std::make_shared<UserServiceClient>(std::move(*conn), std::move(logger));
}

UserServiceClient::UserServiceClient(std::shared_ptr<Connection> conn, logging::LoggerPtr logger)
    : conn_(std::move(conn)), logger_(std::move(logger)) {}

domain::Task<Result<domain::User>> UserServiceClient::GetUserByID(const Context& ctx,
                                                                  Uuid user_id) {
  pb::UserRequest req;
  req.set_userid(user_id.String());
  pb::User resp;
  auto answer = co_await UnaryInto(ctx, std::nullopt, *conn_, "/st_users_service.UsersService/Get",
                                   req, resp);
  if (!answer) co_return answer.error();
  co_return MapUser(user_id, resp);
}

}  // namespace md::peers
