#include "http/exchange.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "util/percent.h"
#include "util/strings.h"

namespace md::http {

namespace {
// A name as it is usually looked up: spelled as it was set (one comparison of the bytes), else
// in another letter case.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a == b || EqualsIgnoreCase(a, b));
}
}  // namespace

const FieldList::Field* FieldList::Find(std::string_view name) const {
  if (!lengths_.MayHold(name)) return nullptr;
  for (const Field& f : fields_) {
    if (SameName(f.name, name)) return &f;
  }
  return nullptr;
}

std::string_view FieldList::Get(std::string_view name) const {
  const Field* f = Find(name);
  return f != nullptr ? f->value : std::string_view();
}

bool FieldList::Has(std::string_view name) const {
  return Find(name) != nullptr;
}

void FieldList::Del(std::string_view name) {
  if (!lengths_.MayHold(name)) return;
  const auto end = std::remove_if(fields_.begin(), fields_.end(),
                                  [&](const Field& f) { return SameName(f.name, name); });
  fields_.erase(end, fields_.end());
}

char* FieldList::NewBlock(std::size_t n) {
  void* raw = ::operator new(sizeof(Block) + n);
  blocks_ = new (raw) Block{blocks_};
  return static_cast<char*>(raw) + sizeof(Block);
}

void FieldList::Clear() {
  fields_.clear();
  lengths_.Clear();
  FreeBlocks();
}

void FieldList::FreeBlocks() {
  while (blocks_ != nullptr) {
    Block* next = blocks_->next;
    ::operator delete(blocks_);
    blocks_ = next;
  }
}

void HeaderMap::Set(std::string_view name, std::string_view value) {
  // Kept before the old fields go: the new value may be a view of one (their text stays).
  const Field f = Keep(name, value);
  Del(name);
  fields_.push_back(f);
}

void HeaderMap::Add(std::string_view name, std::string_view value) {
  fields_.push_back(Keep(name, value));
}

HeaderMap::Field HeaderMap::Keep(std::string_view name, std::string_view value) {
  lengths_.Note(name);
  const std::size_t n = name.size() + value.size();
  char* text = nullptr;
  if (n <= room_.size() - used_) {
    text = room_.data() + used_;
    used_ += n;
  } else {
    text = NewBlock(n);
  }
  // Text already in the map (a value set from another field's) never moves, so copying from it
  // is safe.
  if (!name.empty()) std::memcpy(text, name.data(), name.size());
  if (!value.empty()) std::memcpy(text + name.size(), value.data(), value.size());
  // A CR or LF must never split the header block it goes into: each becomes a blank. Fields
  // almost never hold one, so two vectorised searches decide before any byte is rewritten.
  if (n != 0 && (std::memchr(text, '\r', n) != nullptr || std::memchr(text, '\n', n) != nullptr)) {
    std::replace_if(
        text, text + n, [](char c) { return c == '\r' || c == '\n'; }, ' ');
  }
  return {{text, name.size()}, {text + name.size(), value.size()}};
}

HeaderMap& HeaderMap::operator=(const HeaderMap& other) {
  if (this == &other) return *this;
  Clear();
  used_ = 0;
  for (const Field& f : other.fields_) fields_.push_back(Keep(f.name, f.value));
  return *this;
}

void RequestHeaders::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void RequestHeaders::Add(std::string_view name, std::string_view value) {
  lengths_.Note(name);
  const std::size_t n = name.size() + value.size();
  char* text = nullptr;
  if (spans_.empty() && block_.capacity() - block_.size() >= n) {
    // Room left in the block: it does not move, so the views of the fields in it stay valid.
    const std::size_t at = block_.size();
    block_.resize(at + n);
    text = block_.data() + at;
  } else {
    text = NewBlock(n);
  }
  // Text already held here (a value taken from another field) never moves: copying it is safe.
  if (!name.empty()) std::memmove(text, name.data(), name.size());
  if (!value.empty()) std::memmove(text + name.size(), value.data(), value.size());
  fields_.push_back({{text, name.size()}, {text + name.size(), value.size()}});
}

RequestHeaders& RequestHeaders::operator=(const RequestHeaders& other) {
  if (this == &other) return *this;
  // The other's text lies in its own block and links: none of it goes away here.
  Clear();
  block_.clear();
  spans_.clear();
  for (const auto& f : other.fields_) Add(f.name, f.value);
  return *this;
}

void RequestHeaders::AppendParsed(std::string_view name, std::string_view value) {
  lengths_.Note(name);
  const std::size_t at = block_.size();
  block_.insert(block_.end(), name.begin(), name.end());
  block_.insert(block_.end(), value.begin(), value.end());
  spans_.push_back({at, name.size(), at + name.size(), value.size()});
}

void RequestHeaders::EndParsed() {
  const std::string_view all(block_.data(), block_.size());
  for (const Span& s : spans_) {
    fields_.push_back({all.substr(s.name_at, s.name_size), all.substr(s.value_at, s.value_size)});
  }
  spans_.clear();
}

std::string_view Request::Path() const {
  std::string_view t = target;
  if (const auto q = t.find('?'); q != std::string_view::npos) t = t.substr(0, q);
  // Absolute form ("http://host/path"): the path starts after the authority.
  if (!t.empty() && t.front() != '/') {
    if (const auto scheme = t.find("://"); scheme != std::string_view::npos) {
      const auto slash = t.find('/', scheme + 3);
      return slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
    }
  }
  return t;
}

std::string_view Request::RawQuery() const {
  std::string_view t = target;
  const auto q = t.find('?');
  if (q == std::string_view::npos) return {};
  t = t.substr(q + 1);
  if (const auto frag = t.find('#'); frag != std::string_view::npos) t = t.substr(0, frag);
  return t;
}

// Keys are decoded before comparing, so "a%62=1" answers to "ab". In "x=1&&flag" a search for
// "flag" passes "x", skips the empty pair and returns "", while an absent name returns nullopt.
std::optional<std::string> Request::QueryParam(std::string_view name) const {
  std::string_view q = RawQuery();
  while (!q.empty()) {
    const auto amp = q.find('&');
    const std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    const std::string_view key = pair.substr(0, eq);
    if (QueryUnescapeLenient(key) != name) continue;
    return eq == std::string_view::npos ? std::string() : QueryUnescapeLenient(pair.substr(eq + 1));
  }
  return std::nullopt;
}

std::string_view Exchange::Param(std::string_view name) const {
  for (std::size_t i = 0; i < n_params_; ++i) {
    if (params_[i].name == name) return params_[i].value;
  }
  return {};
}

void Exchange::SetParams(std::vector<std::pair<std::string, std::string>> params) {
  owned_params_ = std::move(params);
  n_params_ = std::min(owned_params_.size(), kMaxParams);
  for (std::size_t i = 0; i < n_params_; ++i) {
    params_[i] = {owned_params_[i].first, owned_params_[i].second};
  }
}

Task<Status> Exchange::Blob(int status, std::string_view content_type, std::string_view body) {
  ResponseWriter& w = Res();
  if (!content_type.empty()) w.Header().Set("Content-Type", content_type);
  char length[24];
  w.Header().Set("Content-Length",
                 {length, std::to_chars(length, length + sizeof length, body.size()).ptr});
  co_return co_await w.WriteWhole(status, body);
}

namespace {
// An error answer tells of one moment: no cache may keep it.
void NoStoreIfError(ResponseWriter& w, int status) {
  if (status >= 400) w.Header().Set("Cache-Control", "no-store");
}
}  // namespace

Task<Status> Exchange::JSON(int status, std::string_view json) {
  NoStoreIfError(Res(), status);
  std::string body;
  body.reserve(json.size() + 1);
  body.append(json);
  body.push_back('\n');
  co_return co_await Blob(status, "application/json; charset=UTF-8", body);
}

Task<Status> Exchange::NoContent(int status) {
  NoStoreIfError(Res(), status);
  co_return co_await Res().WriteHeader(status);
}

Task<Status> Exchange::Redirect(int status, std::string_view location) {
  Res().Header().Set("Location", location);
  co_return co_await Res().WriteHeader(status);
}

}  // namespace md::http
