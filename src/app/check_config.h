#pragma once
// -check-config: the configuration loaded as a start loads it (file and environment overrides),
// checked for every problem a start would meet before serving that shows without connecting to
// anything, and written out with its secrets redacted.

#include <string>
#include <string_view>

namespace md::app {

struct CheckReport {
  bool ok = false;   // no problem found (warnings allowed)
  std::string text;  // what -check-config prints: warnings, problems, settings, verdict
};

CheckReport CheckConfig(std::string_view path);

}  // namespace md::app
