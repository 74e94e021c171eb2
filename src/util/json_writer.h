#pragma once
// Writing JSON text by hand where a document model would cost too much (log lines, the platform's
// documents). Stateless, safe from any thread.

#include <string>
#include <string_view>

namespace md {

// What a JSON string escapes besides the quote, the backslash and control characters. Either way
// the output is valid UTF-8: a byte that is not part of a valid UTF-8 sequence becomes \ufffd.
enum class JsonEscaping {
  // Log lines: nothing more. Controls other than \n, \r and \t are written \u00XX; "<", ">", "&"
  // and U+2028/U+2029 stay as they are.
  kMinimal,
  // Documents that may be embedded in a web page: "<", ">", "&" as \u003c, \u003e, \u0026 and
  // U+2028/U+2029 (line ends to some script parsers) as \u2028, \u2029; \b and \f short too.
  kHtmlSafe,
};

// Appends `s` as a quoted JSON string.
void AppendJsonString(std::string& out, std::string_view s, JsonEscaping escaping);

// Whether the minimal escaping writes `s` as it is (between its quotes).
bool IsPlainJsonText(std::string_view s);

}  // namespace md
