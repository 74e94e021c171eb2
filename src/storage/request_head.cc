#include "storage/request_head.h"

#include <fmt/format.h>

#include <algorithm>

#include "util/strings.h"

namespace md::storage {

std::string BuildHead(const HttpRequest& request, std::string_view host) {
  std::string head;
  const bool sized = request.method == "PUT" || !request.body.empty();
  std::size_t size = request.method.size() + request.target.size() + host.size() + 96;
  for (const auto& [name, value] : request.headers) size += name.size() + value.size() + 4;
  head.reserve(size);
  auto append_line_part = [&](std::string_view text) {
    // (A plain scan: string_view's find_first_of asks memchr once per character.)
    const auto line_break = [](char c) { return c == '\r' || c == '\n'; };
    if (std::none_of(text.begin(), text.end(), line_break)) {
      head += text;
      return;
    }
    for (char c : text) {
      if (!line_break(c)) head += c;
    }
  };
  auto field = [&](std::string_view name, std::string_view value) {
    append_line_part(name);
    head += ": ";
    append_line_part(value);
    head += "\r\n";
  };
  // A header of the request replaces the default of the same name.
  auto given = [&](std::string_view name) {
    return std::any_of(request.headers.begin(), request.headers.end(),
                       [&](const auto& h) { return EqualsIgnoreCase(h.first, name); });
  };
  head += request.method;
  head += ' ';
  head += request.target;
  head += " HTTP/1.1\r\n";
  if (!given("Host")) field("Host", host);
  if (!given("User-Agent")) field("User-Agent", "media-delivery");
  for (const auto& [name, value] : request.headers) {
    if (sized && EqualsIgnoreCase(name, "Content-Length")) continue;
    field(name, value);
  }
  if (sized) field("Content-Length", std::to_string(request.body.size()));
  head += "\r\n";
  return head;
}

WireRequest BuildRequest(const HttpRequest& request, std::string_view host) {
  WireRequest w;
  w.body = request.body;
  w.head_only = request.method == "HEAD";
  if (!request.wire_head.empty()) {
    w.prepared = request.wire_head;
  } else {
    w.built = BuildHead(request, host);
  }
  return w;
}

std::string RequestName(const HttpRequest& request, std::string_view host, bool use_ssl) {
  std::string_view target = request.target;
  target = target.substr(0, target.find('?'));
  return fmt::format("{} \"{}://{}{}\"", request.method, use_ssl ? "https" : "http", host, target);
}

}  // namespace md::storage
