#pragma once
// Percent-decoding of URLs: "%XX" escapes in either letter case; in query components "+" is a
// blank too ("a+b%20c" -> "a b c"), in paths it stays a plus.

#include <string>
#include <string_view>

#include "util/result.h"

namespace md {

// A malformed escape ("%zz", or a "%" with fewer than two characters after it) is an error that
// names it: `invalid URL escape "%zz"` (the "%" and at most two characters after it).
Result<std::string> QueryUnescape(std::string_view text);

// The same, but a malformed escape stays in the text as it is ("100%" -> "100%").
std::string QueryUnescapeLenient(std::string_view text);

// A path: escapes decoded, "+" kept. A malformed escape is the error QueryUnescape gives.
Result<std::string> PathUnescape(std::string_view text);

}  // namespace md
