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
// True for a key that names one object inside its bucket: not empty, and no element of it empty,
// "." or ".." (so no leading, trailing or doubled "/"). A store or a proxy that normalises paths
// would resolve any other key somewhere else, possibly outside the bucket.
bool IsObjectKey(std::string_view key);

}  // namespace md
