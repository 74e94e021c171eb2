#pragma once
// A request as it goes on the wire to the store: its head written out by hand (it is small and of
// one fixed form, and a serializer costs more than its bytes), and its name in error texts.
// Internal to HttpTransport.

#include <string>
#include <string_view>

#include "storage/http_transport.h"

namespace md::storage {

// The head as written (or the one the request was prepared with) and the body as given.
struct WireRequest {
  std::string built;
  std::string_view prepared;  // the request's own wire_head, when it has one
  std::string_view body;
  bool head_only = false;  // a HEAD: the answer has no body

  std::string_view Head() const { return prepared.empty() ? std::string_view(built) : prepared; }
};

// The request line and headers for `host` ("host[:port]"): the default Host and User-Agent
// unless the request gives them, its headers in their order, each on a line of its own (a line
// break inside a name or value is left out), and a Content-Length for a PUT or a body.
std::string BuildHead(const HttpRequest& request, std::string_view host);

// A head as BuildHead wrote it with `headers` added after its own, written the same way.
std::string ExtendHead(std::string_view head,
                       const std::vector<std::pair<std::string, std::string>>& headers);

WireRequest BuildRequest(const HttpRequest& request, std::string_view host);

// The request's name in error texts: `GET "http://host/path"`, never with its query, which may
// carry signatures.
std::string RequestName(const HttpRequest& request, std::string_view host, bool use_ssl);

}  // namespace md::storage
