/*
 * Decides which file names a record may serve and under which media type, and builds store keys
 * that stay inside a directory. One table of endings drives both name checks, so they agree on
 * what is known.
 */
#include "media/file_paths.h"

#include <array>
#include <utility>

#include "util/paths.h"

namespace md::media {

namespace {

// The size test comes first because the unsigned subtraction would wrap for a name shorter than
// the suffix.
bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kEndings = {{
    {".ts", "video/mp2t"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".png", "image/png"},
    {".srt", "application/x-subrip"},
    {".vtt", "text/vtt"},
    {".json", "application/json"},
    {".webp", "image/webp"},
}};

// Compares whole elements: "a/../b" is caught at its second element, while "a..b" passes.
bool HasDotDotElement(std::string_view path) {
  std::size_t i = 0;
  while (i <= path.size()) {
    auto j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (path.substr(i, j - i) == "..") return true;
    i = j + 1;
  }
  return false;
}

}  // namespace

bool HasRecordFileEnding(std::string_view name) {
  for (const auto& [ending, type] : kEndings) {
    if (EndsWith(name, ending)) return true;
  }
  return false;
}

std::string_view RecordFileContentType(std::string_view name) {
  for (const auto& [ending, type] : kEndings) {
    if (EndsWith(name, ending)) return type;
  }
  return "application/octet-stream";
}

std::optional<std::string> KeyUnderDir(std::string_view dir, std::string_view rel) {
  // Tested before joining, since cleaning would fold "a/../b" into "b" and hide the "..".
  if (HasDotDotElement(rel)) return std::nullopt;
  std::string key = PathJoin({dir, rel});
  const std::string clean_dir = PathClean(dir);
  if (clean_dir == ".") {  // the store's root: anything that stays relative
    if (key.empty() || key == "." || key.front() == '/') return std::nullopt;
    return key;
  }
  // The closing slash keeps "rec" from matching "rec2/a.ts".
  const std::string prefix = clean_dir == "/" ? clean_dir : clean_dir + "/";
  if (key.size() <= prefix.size() || key.compare(0, prefix.size(), prefix) != 0) {
    return std::nullopt;
  }
  return key;
}

}  // namespace md::media
