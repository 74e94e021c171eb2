// The path decoding of a record's files, from "<record directory>\n<file_path as requested>": the
// percent-decoding of the request's parameter, the ending check, the key under the record's
// directory and the media type. A key that leaves the directory, or is not clean, is a finding.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "media/file_paths.h"
#include "util/paths.h"
#include "util/percent.h"

namespace {

void Expect(bool ok, const char* what, std::string_view dir, std::string_view rel) {
  if (ok) return;
  std::fprintf(stderr, "file_paths: %s (dir \"%.*s\", path \"%.*s\")\n", what,
               static_cast<int>(dir.size()), dir.data(), static_cast<int>(rel.size()), rel.data());
  std::abort();
}

bool HasDotDotElement(std::string_view key) {
  std::size_t i = 0;
  while (i <= key.size()) {
    auto j = key.find('/', i);
    if (j == std::string_view::npos) j = key.size();
    if (key.substr(i, j - i) == "..") return true;
    i = j + 1;
  }
  return false;
}

// A key is clean and lies under the record's directory, and the part of it below the directory
// does not climb (the directory itself comes from the record and may be any text).
void CheckKey(std::string_view dir, std::string_view rel) {
  const auto key = md::media::KeyUnderDir(dir, rel);
  if (!key) return;
  Expect(md::PathClean(*key) == *key, "the key is not clean", dir, rel);
  const std::string clean_dir = md::PathClean(dir);
  if (clean_dir == ".") {
    Expect(!key->empty() && key->front() != '/' && *key != ".", "the key leaves the store root",
           dir, rel);
    Expect(!HasDotDotElement(*key), "the key climbs out of the store root", dir, rel);
    return;
  }
  const std::string prefix = clean_dir == "/" ? clean_dir : clean_dir + "/";
  Expect(key->size() > prefix.size() && key->compare(0, prefix.size(), prefix) == 0,
         "the key is not under the record's directory", dir, rel);
  Expect(!HasDotDotElement(std::string_view(*key).substr(prefix.size())),
         "the key climbs out of the record's directory", dir, rel);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t eol = text.find('\n');
  const std::string_view dir = eol == std::string_view::npos ? "records/r1" : text.substr(0, eol);
  const std::string_view raw = eol == std::string_view::npos ? text : text.substr(eol + 1);

  const std::string clean = md::PathClean(raw);
  Expect(md::PathClean(clean) == clean, "cleaning twice changes the path", dir, raw);
  (void)md::media::HasRecordFileEnding(raw);
  (void)md::PathUnescape(raw);
  auto decoded = md::QueryUnescape(raw);
  if (!decoded) return 0;
  Expect(md::QueryUnescapeLenient(raw) == *decoded, "the two decoders disagree", dir, raw);
  (void)md::media::RecordFileContentType(*decoded);
  CheckKey(dir, *decoded);
  CheckKey(dir, raw);
  return 0;
}
