#pragma once
// Loads the YAML configuration file into Config with environment overrides and tolerant decoding.

#include <string>
#include <string_view>
#include <vector>

#include "app/config/config.h"
#include "util/result.h"

namespace md::config {

// A key of the file that no setting reads, and the known key nearest to it (empty: none is near).
struct UnknownKey {
  std::string path;        // as spelled in the file, "application.delivery_mod"
  std::string suggestion;  // "application.delivery_mode"
  // "unknown configuration key <path>; did you mean <suggestion>?"
  std::string Text() const;
};

// One setting as decoded, its value written out ("30s", "true", "[a, b]"), secrets redacted.
struct Setting {
  std::string path;
  std::string value;
};

// What a load noticed beside the record itself.
struct LoadNotes {
  std::vector<UnknownKey> unknown_keys;  // in the order of the file
  std::vector<Setting> settings;         // every value the file (or its override) sets
};

// Errors: "read config, file=[%s]: <reason>" and "unmarshal config, file=[%s]: <reason>" (the
// reason names the key whose value could not be converted).
// `notes`, when given, receives the unknown keys and the decoded settings.
Status ParseCommonConfig(std::string_view path, Config& target, LoadNotes* notes = nullptr);

}  // namespace md::config
