/*
 * Finds a request's access token, or tells that there is none, by trying the same three places in
 * the same order.
 */
#include "api/token.h"

#include "util/strings.h"

namespace md::api {

namespace {

// An empty header counts as absent, so the query parameter still gets its turn.
std::string FromHeaderOrQuery(const http::Request& req) {
  if (auto h = req.headers.Get("accessToken"); !h.empty()) return std::string(h);
  return req.QueryParam("accessToken").value_or("");
}

}  // namespace

std::string GetAccessToken(const http::Request& req) {
  std::string_view auth = req.headers.Get("Authorization");
  // "Bearer abc" gives "abc"; a bare "abc" is taken whole.
  if (auth.size() >= 7 && auth.starts_with("Bearer ")) auth.remove_prefix(7);
  if (!auth.empty()) return std::string(auth);
  return FromHeaderOrQuery(req);
}

bool HasNotAccessToken(const http::Request& req) {
  std::string_view auth = req.headers.Get("Authorization");
  if (auth.size() >= 6 && auth.starts_with("Bearer")) auth.remove_prefix(6);
  auth = TrimSpace(auth);
  if (!auth.empty()) return false;
  return FromHeaderOrQuery(req).empty();
}

}  // namespace md::api
