#include "util/json_writer.h"

#include <array>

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

}  // namespace

void AppendJsonString(std::string& out, std::string_view s, JsonEscaping escaping) {
  static constexpr char kHex[] = "0123456789abcdef";
  const EscapeTable& table = escaping == JsonEscaping::kHtmlSafe ? kHtmlSafeTable : kMinimalTable;
  const bool escape_separators = escaping == JsonEscaping::kHtmlSafe;
  out.push_back('"');
  std::size_t done = 0;  // bytes of `s` already in `out`
  std::size_t i = 0;
  // Plain bytes are copied a run at a time; only the others are looked at one by one.
  const auto flush = [&] { out.append(s.data() + done, i - done); };
  while (i < s.size()) {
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
