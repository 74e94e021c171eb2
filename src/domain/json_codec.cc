/*
 * Turns JSON text into Boost.JSON values, those values into typed fields, and typed values back
 * into JSON text. Parse checks that the text holds exactly one document and builds its value. A
 * caller then walks an object, turns each key into an index with MatchField and passes the value
 * to a Decoder, which copies it into a field. A mismatch does not stop the walk, so a caller that
 * cares must look at error() afterwards. The Append functions only extend the given string;
 * braces, commas and colons are the caller's business.
 */
#include "domain/json_codec.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <boost/json/value_stack.hpp>
#include <charconv>
#include <cmath>
#include <limits>

#include "util/json_writer.h"

namespace md::domain::json {

namespace bj = boost::json;

namespace {

// Builds the value of a document as boost::json::parse does, except for numbers with a fraction or
// an exponent: the library's own conversion of those is not correctly rounded (a long mantissa or
// a large exponent can land one unit off, so a document written back would not read the same), so
// their text is converted again with std::from_chars, which is.
class PreciseHandler {
 public:
  static constexpr std::size_t max_object_size = bj::object::max_size();
  static constexpr std::size_t max_array_size = bj::array::max_size();
  static constexpr std::size_t max_key_size = bj::string::max_size();
  static constexpr std::size_t max_string_size = bj::string::max_size();

  explicit PreciseHandler(bj::storage_ptr sp) { stack_.reset(std::move(sp)); }
  bj::value Release() { return stack_.release(); }

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) { return true; }
  // `n` is the member count: push_object takes that many key and value pairs off the stack and
  // puts one object in their place. Inner containers end first, so they are already single values
  // by then.
  bool on_object_end(std::size_t n, boost::system::error_code&) {
    stack_.push_object(n);
    return true;
  }
  bool on_array_begin(boost::system::error_code&) { return true; }
  bool on_array_end(std::size_t n, boost::system::error_code&) {
    stack_.push_array(n);
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, boost::system::error_code&) {
    stack_.push_chars(s);
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, boost::system::error_code&) {
    stack_.push_key(s);
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, boost::system::error_code&) {
    stack_.push_chars(s);
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, boost::system::error_code&) {
    stack_.push_string(s);
    return true;
  }
  // Digits of a number that arrives in several pieces collect here; the closing callback brings
  // the last piece.
  bool on_number_part(bj::string_view s, boost::system::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, bj::string_view, boost::system::error_code&) {
    // The integer is already exact, but collected digits must go, or they would be prefixed to the
    // text of the next fractional number.
    number_.clear();
    stack_.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, bj::string_view, boost::system::error_code&) {
    number_.clear();
    stack_.push_uint64(u);
    return true;
  }
  bool on_double(double d, bj::string_view s, boost::system::error_code&) {
    number_.append(s.data(), s.size());
    double precise = 0;
    const char* first = number_.data();
    const char* last = first + number_.size();
    // from_chars takes no leading '+' (JSON has none) and handles the '-' itself.
    if (auto [end, ec] = std::from_chars(first, last, precise); ec == std::errc() && end == last) {
      // Reached only when the whole text converted. On failure, such as a magnitude out of range
      // for a double, the library's own value stays in `d`.
      d = precise;
    }
    number_.clear();
    stack_.push_double(d);
    return true;
  }
  bool on_bool(bool b, boost::system::error_code&) {
    stack_.push_bool(b);
    return true;
  }
  bool on_null(boost::system::error_code&) {
    stack_.push_null();
    return true;
  }
  bool on_comment_part(bj::string_view, boost::system::error_code&) { return true; }
  bool on_comment(bj::string_view, boost::system::error_code&) { return true; }

 private:
  bj::value_stack stack_;
  std::string number_;
};

}  // namespace

Result<bj::value> Parse(std::string_view text, bj::storage_ptr sp) {
  bj::parse_options opts;
  // Deeper nesting is reported as a parse error.
  opts.max_depth = 10000;
  opts.allow_invalid_utf8 = true;
  bj::basic_parser<PreciseHandler> parser(opts, std::move(sp));
  boost::system::error_code ec;
  // `false` says that no more text follows, so a document cut short, such as `{"a":`, is an error
  // here instead of a wait for more input.
  const std::size_t n = parser.write_some(false, text.data(), text.size(), ec);
  // The parser stops after one complete document without an error, so leftover text has to be
  // caught here: `{} x` is refused.
  if (!ec && n < text.size()) ec = bj::error::extra_data;
  if (ec) return Error("json: " + ec.message());
  return parser.handler().Release();
}

namespace {

// Next character of `key` folded to upper-case ASCII; the two non-ASCII letters that fold to
// ASCII ones (long s, Kelvin sign) count as S and K; any other non-ASCII character gives 0.
char FoldNext(std::string_view key, std::size_t& i) {
  const auto c = static_cast<unsigned char>(key[i]);
  if (c < 0x80) {
    ++i;
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c);
  }
  if (key.substr(i, 2) == "\xC5\xBF") {
    i += 2;
    return 'S';
  }
  if (key.substr(i, 3) == "\xE2\x84\xAA") {
    i += 3;
    return 'K';
  }
  ++i;
  return 0;
}

// Walks both texts in step rather than comparing lengths first, because one character of `name`
// may match two or three bytes of `key`. The final check refuses a longer key: "sizes" against
// "size" ends with i = 4 of 5.
bool FoldEquals(std::string_view key, std::string_view name) {
  std::size_t i = 0;
  for (char n : name) {
    if (i >= key.size()) return false;
    const char k = FoldNext(key, i);
    const char u = (n >= 'a' && n <= 'z') ? static_cast<char>(n - 'a' + 'A') : n;
    if (k == 0 || k != u) return false;
  }
  return i == key.size();
}

std::string_view KindName(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::bool_:
      return "bool";
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_:
      return "number";
    case bj::kind::string:
      return "string";
    case bj::kind::array:
      return "array";
    case bj::kind::object:
      return "object";
    case bj::kind::null:
      return "null";
  }
  return "value";
}

}  // namespace

// The exact pass covers the whole list before folding starts, so an exact name late in the list
// beats an earlier one that differs in case. With {"status", "error"}, "ERROR" fails the first
// pass and gives 1 in the second. Callers switch on this index, so the order of their names is
// tied to their case labels.
int MatchField(std::string_view key, std::initializer_list<std::string_view> names) {
  int i = 0;
  for (std::string_view n : names) {
    if (n == key) return i;
    ++i;
  }
  i = 0;
  for (std::string_view n : names) {
    if (FoldEquals(key, n)) return i;
    ++i;
  }
  return -1;
}

void Decoder::Fail(std::string text) {
  if (!error_) error_ = Error(std::move(text));
}

// A number in a text field reads: json: cannot unmarshal number into field "mime_type" of type
// string.
void Decoder::TypeError(const bj::value& v, std::string_view field, std::string_view type) {
  if (error_) return;
  std::string text = "json: cannot unmarshal ";
  text += KindName(v);
  text += " into field \"";
  text += field;
  text += "\" of type ";
  text += type;
  error_ = Error(std::move(text));
}

void Decoder::String(const bj::value& v, std::string& out, std::string_view field) {
  if (const auto* s = v.if_string()) {
    out.assign(s->data(), s->size());
  } else if (!v.is_null()) {
    TypeError(v, field, "string");
  }
}

// Goes by the kind the parser chose, not by the numeric value: 1.0 is a double and is refused
// although it is whole. 9223372036854775808 arrives as uint64, fails the bound and ends in the
// type error.
void Decoder::Int64(const bj::value& v, std::int64_t& out, std::string_view field) {
  if (const auto* i = v.if_int64()) {
    out = *i;
  } else if (const auto* u = v.if_uint64();
             u != nullptr &&
             *u <= static_cast<std::uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<std::int64_t>(*u);
  } else if (!v.is_null()) {
    // Fractions, exponents and out-of-range numbers do not fit an integer field.
    TypeError(v, field, "int64");
  }
}

void Decoder::Double(const bj::value& v, double& out, std::string_view field) {
  if (v.is_number()) {
    // Integers are accepted too; those beyond 2^53 may be rounded.
    out = v.to_number<double>();
  } else if (!v.is_null()) {
    TypeError(v, field, "float64");
  }
}

// Text that is no UUID is recorded with the UUID parser's own message, without the field name, and
// `out` keeps its value.
void Decoder::UuidText(const bj::value& v, Uuid& out, std::string_view field) {
  if (const auto* s = v.if_string()) {
    auto parsed = Uuid::Parse(std::string_view(s->data(), s->size()));
    if (parsed) {
      out = *parsed;
    } else {
      Fail(parsed.error().Text());
    }
  } else if (!v.is_null()) {
    TypeError(v, field, "UUID");
  }
}

// The pointer leads into `v` and is valid only as long as `v` is.
const bj::object* Decoder::Object(const bj::value& v, std::string_view field,
                                  std::string_view type) {
  if (const auto* o = v.if_object()) return o;
  if (!v.is_null()) TypeError(v, field, type);
  return nullptr;
}

const bj::array* Decoder::Array(const bj::value& v, std::string_view field, std::string_view type) {
  if (const auto* a = v.if_array()) return a;
  if (!v.is_null()) TypeError(v, field, type);
  return nullptr;
}

void AppendString(std::string& out, std::string_view s) {
  AppendJsonString(out, s, JsonEscaping::kHtmlSafe);
}

void AppendDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  const double a = std::fabs(v);
  // Zero is excluded because it is below 1e-6 and would otherwise get an exponent.
  const bool exp_form = a != 0 && (a < 1e-6 || a >= 1e21);
  auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, v,
                    exp_form ? std::chars_format::scientific : std::chars_format::fixed);
  std::size_t len = ec == std::errc() ? static_cast<std::size_t>(end - buf) : 0;
  // "1e-07" is written "1e-7".
  if (exp_form && len >= 4 && buf[len - 4] == 'e' && buf[len - 3] == '-' && buf[len - 2] == '0') {
    // For "1e-07" the 7 moves over the 0 and the length drops from 5 to 4. "1e-10" has no leading
    // zero and stays; large numbers start at e+21, so they need no such step.
    buf[len - 2] = buf[len - 1];
    --len;
  }
  out.append(buf, len);
}

void AppendInt(std::string& out, std::int64_t v) {
  // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run out
  // of room.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, end);
}

}  // namespace md::domain::json
