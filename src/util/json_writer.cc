#include "util/json_writer.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "util/strings.h"

namespace md {

namespace {

// What each ASCII byte is written as: 0 for itself, else the letter after the backslash of its
// escape ('n' for a line feed, 'u' for \u00XX).
using EscapeTable = std::array<char, 128>;

constexpr EscapeTable MakeTable(JsonEscaping escaping) {
  EscapeTable t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['"'] = '"';
  t['\\'] = '\\';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  if (escaping == JsonEscaping::kHtmlSafe) {
    t['\b'] = 'b';
    t['\f'] = 'f';
    t['<'] = 'u';
    t['>'] = 'u';
    t['&'] = 'u';
  }
  return t;
}

constexpr EscapeTable kMinimalTable = MakeTable(JsonEscaping::kMinimal);
constexpr EscapeTable kHtmlSafeTable = MakeTable(JsonEscaping::kHtmlSafe);

bool IsLineOrParagraphSeparator(std::string_view s, std::size_t i) {
  return s[i] == '\xE2' && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9');
}

// Whether any of the eight bytes of `w` is a control, '"', '\\' or not ASCII: only such bytes are
// looked at one by one under the minimal escaping.
bool AnyNotPlain(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighs = 0x8080808080808080;
  const std::uint64_t quote = w ^ (kOnes * '"');              // zero bytes where '"' was
  const std::uint64_t backslash = w ^ (kOnes * '\\');         // zero bytes where '\\' was
  const std::uint64_t below_space = (w - kOnes * 0x20) & ~w;  // high bit set where byte < 0x20
  const std::uint64_t zero_quote = (quote - kOnes) & ~quote;
  const std::uint64_t zero_backslash = (backslash - kOnes) & ~backslash;
  return ((below_space | zero_quote | zero_backslash | w) & kHighs) != 0;
}

// Whether `s` holds nothing that the minimal escaping changes (the tail is padded to a word).
bool IsPlain(std::string_view s) {
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, sizeof w);
    if (AnyNotPlain(w)) return false;
  }
  if (i == s.size()) return true;
  std::uint64_t w = 0x6161616161616161;  // "aaaaaaaa"
  std::memcpy(&w, s.data() + i, s.size() - i);
  return !AnyNotPlain(w);
}

}  // namespace

bool IsPlainJsonText(std::string_view s) {
  return IsPlain(s);
}

void AppendJsonString(std::string& out, std::string_view s, JsonEscaping escaping) {
  static constexpr char kHex[] = "0123456789abcdef";
  const EscapeTable& table = escaping == JsonEscaping::kHtmlSafe ? kHtmlSafeTable : kMinimalTable;
  const bool escape_separators = escaping == JsonEscaping::kHtmlSafe;
  if (!escape_separators && IsPlain(s)) {  // most of a log line: one copy
    const std::size_t at = out.size();
    out.resize(at + s.size() + 2);
    char* p = out.data() + at;
    p[0] = '"';
    if (!s.empty()) std::memcpy(p + 1, s.data(), s.size());
    p[s.size() + 1] = '"';
    return;
  }
  out.push_back('"');
  std::size_t done = 0;  // bytes of `s` already in `out`
  std::size_t i = 0;
  // Plain bytes are copied a run at a time; only the others are looked at one by one.
  const auto flush = [&] { out.append(s.data() + done, i - done); };
  while (i < s.size()) {
    if (!escape_separators) {
      // Plain text (most of a log line) eight bytes at a time.
      while (i + 8 <= s.size()) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, sizeof w);
        if (AnyNotPlain(w)) break;
        i += 8;
      }
      if (i >= s.size()) break;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      const char escape = table[c];
      if (escape == 0) {
        ++i;
        continue;
      }
      flush();
      out.push_back('\\');
      out.push_back(escape);
      if (escape == 'u') {
        out += "00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0x0f]);
      }
      done = ++i;
      continue;
    }
    const std::size_t n = Utf8SequenceLength(s.substr(i));
    if (n == 0) {
      flush();
      out += "\\ufffd";
      done = ++i;
      continue;
    }
    if (escape_separators && n == 3 && IsLineOrParagraphSeparator(s, i)) {
      flush();
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      done = i += 3;
      continue;
    }
    i += n;
  }
  flush();
  out.push_back('"');
}

}  // namespace md
