#pragma once
// Where a request carries its access token: the "Authorization" header (with or without the
// "Bearer " prefix), else the "accessToken" header, else the "accessToken" query parameter.

#include <string>

#include "http/exchange.h"

namespace md::api {

// The token to resolve: "Authorization" without a leading "Bearer " (nothing trimmed), else the
// "accessToken" header, else the "accessToken" query parameter; "" when none.
std::string GetAccessToken(const http::Request& req);

// True when the request carries no token: "Authorization" without a leading "Bearer" and blanks,
// else the "accessToken" header, else the query parameter, is empty.
bool HasNotAccessToken(const http::Request& req);

}  // namespace md::api
