#pragma once
// 16-byte UUIDs, written as 36-character lower-case hyphenated text.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace md {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // Parses the 36-character form (either letter case); also accepts the 32-digit form, a
  // "urn:uuid:" prefix and braces. The error text names what is wrong.
  static Result<Uuid> Parse(std::string_view text);
  // A random (version 4) UUID.
  static Uuid NewRandom();

  static constexpr std::size_t kTextSize = 36;
  // The 36-character form written at `out`; returns one past its end.
  char* Write(char* out) const;
  std::string String() const;
  bool IsNil() const;
  friend bool operator==(const Uuid&, const Uuid&) = default;
};

// A UUID with a validity flag; not valid means "none" and reads as the all-zero UUID.
struct NullUuid {
  Uuid uuid;
  bool valid = false;
};

}  // namespace md
