/*
 * Decodes percent escapes for queries and paths through one loop, Unescape. FirstBadEscape finds
 * where the well-formed text ends, Boost.URL decodes the piece before it, and the policy then
 * either fails or keeps the "%" and goes on.
 */
#include "util/percent.h"

#include <boost/url/grammar/string_token.hpp>
#include <boost/url/pct_string_view.hpp>

#include "util/hex.h"

namespace md {

namespace {

enum class BadEscape { kKeep, kReject };

// Position of the first "%" that does not start a well-formed escape, or npos.
std::size_t FirstBadEscape(std::string_view text) {
  for (auto pct = text.find('%'); pct != std::string_view::npos; pct = text.find('%', pct + 1)) {
    if (pct + 2 >= text.size() || HexDigitValue(text[pct + 1]) < 0 ||
        HexDigitValue(text[pct + 2]) < 0) {
      return pct;
    }
    // Skips both digits, so the next search starts right after the escape.
    pct += 2;
  }
  return std::string_view::npos;
}

Result<std::string> Unescape(std::string_view text, BadEscape bad_escape, bool plus_is_blank) {
  const boost::urls::encoding_opts opts(/*space_as_plus=*/plus_is_blank);
  std::string out;
  out.reserve(text.size());
  while (true) {
    const std::size_t bad = FirstBadEscape(text);
    // Every escape before `bad` is well formed, so the piece always validates.
    const auto piece = boost::urls::make_pct_string_view(text.substr(0, bad));
    piece->decode(opts, boost::urls::string_token::append_to(out));
    if (bad == std::string_view::npos) return out;
    if (bad_escape == BadEscape::kReject) {
      return Error("invalid URL escape \"" + std::string(text.substr(bad, 3)) + "\"");
    }
    // Only the "%" is copied and the scan resumes right behind it, so "%%41" gives "%A": the
    // second "%" still starts an escape.
    out.push_back('%');
    text.remove_prefix(bad + 1);
  }
}

}  // namespace

Result<std::string> QueryUnescape(std::string_view text) {
  return Unescape(text, BadEscape::kReject, true);
}

std::string QueryUnescapeLenient(std::string_view text) {
  // Dereferencing is sound because kKeep never takes the error return.
  return *Unescape(text, BadEscape::kKeep, true);
}

Result<std::string> PathUnescape(std::string_view text) {
  return Unescape(text, BadEscape::kReject, false);
}

}  // namespace md
