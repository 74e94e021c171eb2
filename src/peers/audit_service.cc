#include "peers/audit_service.h"

#include <fmt/format.h>

#include <chrono>

namespace md::peers {

namespace {

namespace pb = ::st_audit_service;

pb::Message BuildMessage(std::string event, std::string payload, domain::Headers headers,
                         std::string user_id, std::string user_ip) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // Splits the time into whole seconds and the remainder, as a protobuf time stamp needs:
  // 12.345678901 s since the epoch gives 12 and 345678901.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now);
  pb::Message m;
  m.set_servicename(kAuditServiceName);
  m.set_messagetype(std::move(event));
  m.mutable_createdat()->set_seconds(secs.count());
  m.mutable_createdat()->set_nanos(static_cast<std::int32_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count()));
  m.set_payload(std::move(payload));
  // The headers were passed by value, so their values can be moved out. If a key came twice, the
  // later value would win.
  for (auto& [k, v] : headers) (*m.mutable_headers())[k] = std::move(v);
  m.mutable_user()->set_userid(std::move(user_id));
  m.mutable_user()->set_userip(std::move(user_ip));
  return m;
}

}  // namespace

// Only the connection and logger are kept; the options serve just to open the connection.
Result<std::shared_ptr<AuditServiceClient>> AuditServiceClient::NewClient(
    const ClientOptions& options, logging::LoggerPtr logger) {
  auto conn = New(options);
  if (!conn) return conn.error();
  return std::make_shared<AuditServiceClient>(std::move(*conn), std::move(logger));
}

AuditServiceClient::AuditServiceClient(std::shared_ptr<Connection> conn, logging::LoggerPtr logger)
    : conn_(std::move(conn)), logger_(std::move(logger)) {}

domain::Task<Status> AuditServiceClient::Hit(const Context& ctx, std::string event,
                                             std::string payload, domain::Headers headers,
                                             std::string user_id, std::string user_ip) {
  pb::Message message = BuildMessage(std::move(event), std::move(payload), std::move(headers),
                                     std::move(user_id), std::move(user_ip));
  google::protobuf::Empty resp;
  auto answer = co_await UnaryInto(ctx, std::nullopt, *conn_, "/st_audit_service.AuditService/Hit",
                                   message, resp);
  if (!answer) {
    logger_->Error(fmt::format("Hit error {}", answer.error().Text()));
    co_return answer.error();
  }
  co_return Ok();
}

}  // namespace md::peers
