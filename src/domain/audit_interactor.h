#pragma once
// Audit reports of subtitle and summary downloads: the interactor that sends one message through
// the audit adapter, and the builders of the message's header map and payload. Fire-and-forget:
// a failure is logged and returned, never retried. Holds no mutable state; safe for concurrent use.

#include <memory>
#include <string>
#include <string_view>

#include "domain/interfaces.h"
#include "logging/logger.h"

namespace md::domain {

class AuditInteractor final : public Audit {
 public:
  // `logger` is used as given.
  AuditInteractor(std::shared_ptr<AuditService> audit_service, logging::LoggerPtr logger);

  Task<Status> SendAuditMessage(const Context& ctx, std::string event, std::string payload,
                                Headers headers, std::string user_id, std::string user_ip) override;

 private:
  std::shared_ptr<AuditService> audit_service_;
  logging::LoggerPtr logger_;
};

// The audit interactor; its logger is `app_logger` named "domain - Audit".
std::shared_ptr<Audit> NewAuditInteractor(std::shared_ptr<AuditService> audit_service,
                                          const logging::LoggerPtr& app_logger);

// The header map of an audit message: {"user-agent": the request's User-Agent, "" when missing}.
Headers AuditHeader(std::string_view user_agent);

// {"record_id":"<id>","url":"<link>/<id>"}: the ID joined to the link's path with exactly one "/",
// the path cleaned of empty, "." and ".." segments, query and fragment kept; "url" is "" when the
// link does not parse. Compact JSON; <, > and & written as \u003c, \u003e and \u0026.
std::string RecordPayload(std::string_view link, std::string_view record_id);

}  // namespace md::domain
