#pragma once
// Decryption of a record's stored speech-to-text and summary documents: AES in output feedback
// mode over the whole object, with the record's key and vector given as hexadecimal text.

#include <string>
#include <string_view>

#include "util/result.h"

namespace md::domain {

// Decrypts (or, the mode being symmetric, encrypts) `source`. The key must decode to 16, 24 or 32
// bytes (AES-128/192/256) and the vector to 16 bytes; anything else is an error. Stateless, safe
// from any thread.
Result<std::string> DecryptFile(std::string_view key_hex, std::string_view iv_hex,
                                std::string_view source);

}  // namespace md::domain
