#pragma once
// TLS material named in the configuration: each value is either a file path or the PEM text itself.

#include <cstddef>
#include <string>

#include "util/result.h"

namespace md {

// Largest file read as PEM material: a certificate chain or key is a few KiB, a CA bundle some
// hundred; anything bigger is a wrong path (a log, a device) and is refused rather than read whole.
inline constexpr std::size_t kMaxPemFileSize = 1024 * 1024;

// The PEM text a configuration value stands for:
//  - a value holding a line break is PEM text, returned unchanged; it is never looked up as a path
//    (PEM text always spans lines, so key material never reaches the file system as a name);
//  - any other value names a file, whose whole content is returned;
//  - when that file cannot be opened or read (missing, a directory, no permission) the value
//    itself is returned, and whoever parses it reports that it holds no PEM data.
// Fails only for a file larger than kMaxPemFileSize. Thread-safe.
Result<std::string> ReadPemSource(const std::string& value);

}  // namespace md
