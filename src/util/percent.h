#pragma once
// Percent-decoding of URL query components ("a+b%20c" -> "a b c"): "%XX" escapes in either letter
// case, and "+" as a blank.

#include <string>
#include <string_view>

#include "util/result.h"

namespace md {

// A malformed escape ("%zz", or a "%" with fewer than two characters after it) is an error that
// names it: `invalid URL escape "%zz"` (the "%" and at most two characters after it).
Result<std::string> QueryUnescape(std::string_view text);

// The same, but a malformed escape stays in the text as it is ("100%" -> "100%").
std::string QueryUnescapeLenient(std::string_view text);

}  // namespace md
