#include "util/paths.h"

#include <boost/container/small_vector.hpp>

namespace md {

namespace {

// True when PathClean would give the path back unchanged: no empty, "." or ".." element and no
// trailing slash, i.e. an object key, rooted or not. Most paths built from a document are, so they
// skip the element list.
bool AlreadyClean(std::string_view path) {
  if (path == "/") return true;
  return IsObjectKey(path.front() == '/' ? path.substr(1) : path);
}

}  // namespace

bool IsObjectKey(std::string_view key) {
  if (key.empty()) return false;
  std::size_t i = 0;
  while (true) {
    std::size_t j = key.find('/', i);
    if (j == std::string_view::npos) j = key.size();
    const std::string_view el = key.substr(i, j - i);
    if (el.empty() || el == "." || el == "..") return false;
    if (j == key.size()) return true;
    i = j + 1;
  }
}

std::string PathClean(std::string_view path) {
  if (path.empty()) return ".";
  if (AlreadyClean(path)) return std::string(path);
  const bool rooted = path.front() == '/';
  boost::container::small_vector<std::string_view, 16> parts;
  std::size_t i = 0;
  // The bound includes size() so that the last element is handled; i then becomes size() + 1.
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    if (el.empty() || el == ".") {
      // skip
    } else if (el == "..") {
      // ".." removes the element before it, unless that is itself a kept "..": "a/../../b" becomes
      // "../b". At the root it is dropped, so "/../a" becomes "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
    } else {
      parts.push_back(el);
    }
    i = j + 1;
  }
  std::string out;
  out.reserve(path.size());
  if (rooted) out.push_back('/');
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string PathJoin(std::initializer_list<std::string_view> elements) {
  std::string joined;
  std::size_t size = 0;
  for (std::string_view e : elements) size += e.size() + 1;
  joined.reserve(size);
  for (std::string_view e : elements) {
    if (e.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined.append(e);
  }
  // Returned before cleaning, which would turn an empty text into ".".
  if (joined.empty()) return "";
  if (AlreadyClean(joined)) return joined;
  return PathClean(joined);
}

std::string_view PathBase(std::string_view path) {
  const auto pos = path.rfind('/');
  return pos == std::string_view::npos ? path : path.substr(pos + 1);
}

}  // namespace md
