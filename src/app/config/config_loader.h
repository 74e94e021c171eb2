#pragma once
// Loads the YAML configuration file into Config with environment overrides and tolerant decoding.

#include <string_view>

#include "app/config/config.h"
#include "util/result.h"

namespace md::config {

// Errors: "read config, file=[%s]: <reason>" and "unmarshal config, file=[%s]: <reason>" (the
// reason names the key whose value could not be converted).
Status ParseCommonConfig(std::string_view path, Config& target);

}  // namespace md::config
