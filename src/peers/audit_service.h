#pragma once
// The audit adapter: one Hit of the audit peer per report, stamped with the time it is built. No
// deadline of its own, no retries; a failure is logged and returned. Shared by all tasks.

#include <st_audit_service.pb.h>

#include <memory>
#include <string>

#include "domain/interfaces.h"
#include "logging/logger.h"
#include "peers/call.h"
#include "peers/connection.h"

namespace md::peers {

inline constexpr char kAuditServiceName[] = "murn-video";

class AuditServiceClient final : public domain::AuditService {
 public:
  static Result<std::shared_ptr<AuditServiceClient>> NewClient(const ClientOptions& options,
                                                               logging::LoggerPtr logger);
  AuditServiceClient(std::shared_ptr<Connection> conn, logging::LoggerPtr logger);

  domain::Task<Status> Hit(const Context& ctx, std::string event, std::string payload,
                           domain::Headers headers, std::string user_id,
                           std::string user_ip) override;

 private:
  std::shared_ptr<Connection> conn_;
  logging::LoggerPtr logger_;
};

}  // namespace md::peers
