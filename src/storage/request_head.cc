#include "storage/request_head.h"

#include <fmt/format.h>

#include <algorithm>

#include "util/strings.h"

namespace md::storage {

namespace {

// Writes `text` as part of a header line: a line break inside it is left out.
void AppendLinePart(std::string& head, std::string_view text) {
  // (A plain scan: string_view's find_first_of asks memchr once per character.)
  const auto line_break = [](char c) { return c == '\r' || c == '\n'; };
  if (std::none_of(text.begin(), text.end(), line_break)) {
    head += text;
    return;
  }
  for (char c : text) {
    if (!line_break(c)) head += c;
  }
}

void AppendField(std::string& head, std::string_view name, std::string_view value) {
  AppendLinePart(head, name);
  head += ": ";
  AppendLinePart(head, value);
  head += "\r\n";
}

}  // namespace

std::string BuildHead(const HttpRequest& request, std::string_view host) {
  std::string head;
  const bool sized = request.method == "PUT" || !request.body.empty();
  std::size_t size = request.method.size() + request.target.size() + host.size() + 96;
  for (const auto& [name, value] : request.headers) size += name.size() + value.size() + 4;
  head.reserve(size);
  // A header of the request replaces the default of the same name.
  auto given = [&](std::string_view name) {
    return std::any_of(request.headers.begin(), request.headers.end(),
                       [&](const auto& h) { return EqualsIgnoreCase(h.first, name); });
  };
  head += request.method;
  head += ' ';
  head += request.target;
  head += " HTTP/1.1\r\n";
  if (!given("Host")) AppendField(head, "Host", host);
  if (!given("User-Agent")) AppendField(head, "User-Agent", "media-delivery");
  for (const auto& [name, value] : request.headers) {
    if (sized && EqualsIgnoreCase(name, "Content-Length")) continue;
    AppendField(head, name, value);
  }
  if (sized) AppendField(head, "Content-Length", std::to_string(request.body.size()));
  head += "\r\n";
  return head;
}

std::string ExtendHead(std::string_view head,
                       const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string out;
  std::size_t size = head.size();
  for (const auto& [name, value] : headers) size += name.size() + value.size() + 4;
  out.reserve(size);
  out.append(head.substr(0, head.size() - 2));  // up to the empty line that ends it
  for (const auto& [name, value] : headers) AppendField(out, name, value);
  out += "\r\n";
  return out;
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
