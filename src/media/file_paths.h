#pragma once
// Names and keys of the files of a record served by path.

#include <optional>
#include <string>
#include <string_view>

namespace md::media {

// True when `name` ends with one of the endings a record's file may have: ".ts", ".jpg", ".jpeg",
// ".png", ".srt", ".vtt", ".json", ".webp".
bool HasRecordFileEnding(std::string_view name);

// The media type of a record's file by its ending; "application/octet-stream" for others.
std::string_view RecordFileContentType(std::string_view name);

// The cleaned key of `rel` inside the directory `dir`, or nothing when `rel` has a ".." element
// or the key would not lie under `dir`.
std::optional<std::string> KeyUnderDir(std::string_view dir, std::string_view rel);

}  // namespace md::media
