#pragma once
// Slash-separated object keys, cleaned like a POSIX path: doubled "/" collapsed, "." and ".."
// elements resolved, trailing "/" removed. An empty result is ".".

#include <initializer_list>
#include <string>
#include <string_view>

namespace md {

std::string PathClean(std::string_view path);
// Joins the non-empty elements with "/" and cleans the result ("" when all are empty).
std::string PathJoin(std::initializer_list<std::string_view> elements);
// The text after the last "/" (the whole text when it has none).
std::string_view PathBase(std::string_view path);

}  // namespace md
