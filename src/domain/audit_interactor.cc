#include "domain/audit_interactor.h"

#include <fmt/format.h>

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <boost/url/url.hpp>

#include "domain/json_codec.h"
#include "obs/tracing.h"
#include "util/paths.h"

namespace md::domain {

namespace {

// The link with `id` added as the last path segment, or "" when the link does not parse.
std::string JoinLink(std::string_view link, std::string_view id) {
  // A link that does not parse yields "", so the payload is still produced, with an empty url.
  auto parsed = boost::urls::parse_uri_reference(link);
  if (!parsed) return "";
  boost::urls::url url(*parsed);
  // Escapes characters that would end or split the segment: an ID "a/b" becomes "a%2Fb" and stays
  // one segment.
  const std::string segment = boost::urls::encode(id, boost::urls::pchars);
  std::string base(url.encoded_path());
  std::string path;
  const bool relative = base.empty() || base.front() != '/';
  // A relative path is cleaned as if rooted, so that it never climbs above its start.
  std::string joined;
  joined.reserve(base.size() + segment.size() + 2);
  if (relative) joined.push_back('/');
  joined.append(base).push_back('/');
  joined.append(segment);
  path = PathClean(joined);
  if (relative) path.erase(0, 1);
  if (!id.empty() && id.back() == '/' && (path.empty() || path.back() != '/')) path += '/';
  // After a host, a path must begin with a slash. A link with a host and no path counts as
  // relative above, so the ID "r1" arrives here as "r1" and becomes "/r1".
  if (url.has_authority() && (path.empty() || path.front() != '/')) path.insert(path.begin(), '/');
  // The path is already encoded, so it is set as such; the plain setter would escape its percent
  // signs again. The link's query and fragment are kept.
  url.set_encoded_path(path);
  return std::string(url.buffer());
}

}  // namespace

AuditInteractor::AuditInteractor(std::shared_ptr<AuditService> audit_service,
                                 logging::LoggerPtr logger)
    : audit_service_(std::move(audit_service)), logger_(std::move(logger)) {}

std::shared_ptr<Audit> NewAuditInteractor(std::shared_ptr<AuditService> audit_service,
                                          const logging::LoggerPtr& app_logger) {
  return std::make_shared<AuditInteractor>(std::move(audit_service),
                                           app_logger->Named("domain - Audit"));
}

Task<Status> AuditInteractor::SendAuditMessage(const Context& ctx, std::string event,
                                               std::string payload, Headers headers,
                                               std::string user_id, std::string user_ip) {
  const obs::ScopedSpan traced = obs::TraceScope(ctx, "domain.SendAuditMessage");
  Status st =
      co_await audit_service_->Hit(traced.Ctx(), std::move(event), std::move(payload),
                                   std::move(headers), std::move(user_id), std::move(user_ip));
  if (!st) {
    logger_->Error(fmt::format("Hit error {}", st.error().Text()));
    co_return st.error();
  }
  co_return Ok();
}

Headers AuditHeader(std::string_view user_agent) {
  return Headers{{"user-agent", std::string(user_agent)}};
}

std::string RecordPayload(std::string_view link, std::string_view record_id) {
  std::string out = "{\"record_id\":";
  json::AppendString(out, record_id);
  out += ",\"url\":";
  json::AppendString(out, JoinLink(link, record_id));
  out += '}';
  return out;
}

}  // namespace md::domain
