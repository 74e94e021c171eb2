#include <algorithm>

#include "http/middlewares.h"
#include "util/strings.h"

namespace md::http {

namespace {

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += ",";
    out += s;
  }
  return out;
}

// "*" inside a pattern matches any run of characters ("https://*.example.com").
bool WildcardMatch(std::string_view pattern, std::string_view text) {
  const auto star = pattern.find('*');
  if (star == std::string_view::npos) return pattern == text;
  const std::string_view head = pattern.substr(0, star);
  const std::string_view tail = pattern.substr(star + 1);
  // The length test keeps head and tail from overlapping: "ab*bc" needs at least four characters,
  // so "abc" is refused although it starts with "ab" and ends with "bc".
  return text.size() >= head.size() + tail.size() && text.starts_with(head) && text.ends_with(tail);
}

// The Access-Control-Allow-Origin value for `origin` (a view of it or of the configuration), ""
// when it is not allowed.
std::string_view AllowedOrigin(const CorsConfig& cfg, std::string_view origin) {
  for (const auto& o : cfg.allow_origins) {
    if (o == "*") return cfg.allow_credentials ? origin : std::string_view("*");
    if (o == origin) return o;
    if (o.find('*') != std::string::npos && WildcardMatch(o, origin)) return origin;
  }
  return {};
}

bool Contains(const std::vector<std::string>& list, std::string_view item) {
  return std::any_of(list.begin(), list.end(),
                     [&](const std::string& s) { return EqualsIgnoreCase(s, item); });
}

// Checks a comma-separated list name by name, ignoring blanks and empty items. With "Origin"
// configured, "origin, X-A" passes the first name and fails at the second; an empty request list
// passes.
bool HeadersAllowed(const CorsConfig& cfg, std::string_view requested) {
  if (cfg.allow_headers.empty()) return true;  // no list: the requested headers are mirrored
  while (!requested.empty()) {
    const auto comma = requested.find(',');
    const std::string_view name = TrimBlanks(requested.substr(0, comma));
    if (!name.empty() && !Contains(cfg.allow_headers, name)) return false;
    if (comma == std::string_view::npos) break;
    requested.remove_prefix(comma + 1);
  }
  return true;
}

}  // namespace

CorsStep::CorsStep(CorsConfig config)
    : cfg_(std::move(config)),
      methods_(Join(cfg_.allow_methods)),
      allow_headers_(Join(cfg_.allow_headers)),
      expose_(Join(cfg_.expose_headers)) {}

bool CorsStep::Apply(Exchange& ex) const {
  const Request& req = ex.Req();
  HeaderMap& h = ex.Res().Header();
  const std::string_view origin = req.headers.Get("Origin");
  const bool preflight = req.method == "OPTIONS";
  if (origin.empty()) {
    if (!preflight) return false;
    h.Add("Vary", "Origin");
    return true;
  }
  const std::string_view allow_origin = AllowedOrigin(cfg_, origin);
  if (!preflight) {
    if (allow_origin.empty()) return false;
    // Only an answer whose headers name the request's origin differs from one origin to the
    // next; "*" is the same for all.
    if (allow_origin != "*") h.Add("Vary", "Origin");
    h.Set("Access-Control-Allow-Origin", allow_origin);
    if (cfg_.allow_credentials) h.Set("Access-Control-Allow-Credentials", "true");
    if (!expose_.empty()) h.Set("Access-Control-Expose-Headers", expose_);
    return false;
  }

  h.Add("Vary", "Origin");
  h.Add("Vary", "Access-Control-Request-Method");
  h.Add("Vary", "Access-Control-Request-Headers");
  const std::string_view want_method = req.headers.Get("Access-Control-Request-Method");
  const bool allowed = !allow_origin.empty() &&
                       (want_method.empty() || Contains(cfg_.allow_methods, want_method)) &&
                       HeadersAllowed(cfg_, req.headers.Get("Access-Control-Request-Headers"));
  if (allowed) {
    h.Set("Access-Control-Allow-Origin", allow_origin);
    h.Set("Access-Control-Allow-Methods", methods_);
    if (cfg_.allow_credentials) h.Set("Access-Control-Allow-Credentials", "true");
    if (!allow_headers_.empty()) {
      h.Set("Access-Control-Allow-Headers", allow_headers_);
    } else if (auto want = req.headers.Get("Access-Control-Request-Headers"); !want.empty()) {
      h.Set("Access-Control-Allow-Headers", want);
    }
  }
  return true;
}

Middleware Cors(CorsConfig config) {
  auto step = std::make_shared<const CorsStep>(std::move(config));
  return [step](HandlerFunc next) -> HandlerFunc {
    return [step, next = std::move(next)](Exchange& ex) -> Task<Status> {
      if (step->Apply(ex)) return ex.NoContent(204);
      return next(ex);
    };
  };
}

}  // namespace md::http
