#include "domain/json_codec.h"

#include <boost/json/parse.hpp>
#include <charconv>
#include <cmath>
#include <limits>

#include "util/json_writer.h"

namespace md::domain::json {

namespace bj = boost::json;

Result<bj::value> Parse(std::string_view text, bj::storage_ptr sp) {
  bj::parse_options opts;
  opts.max_depth = 10000;
  opts.allow_invalid_utf8 = true;
  boost::system::error_code ec;
  bj::value v = bj::parse(bj::string_view(text.data(), text.size()), ec, std::move(sp), opts);
  if (ec) return Error("json: " + ec.message());
  return v;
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
    out = v.to_number<double>();
  } else if (!v.is_null()) {
    TypeError(v, field, "float64");
  }
}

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
  const bool exp_form = a != 0 && (a < 1e-6 || a >= 1e21);
  auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, v,
                    exp_form ? std::chars_format::scientific : std::chars_format::fixed);
  std::size_t len = ec == std::errc() ? static_cast<std::size_t>(end - buf) : 0;
  // "1e-07" is written "1e-7".
  if (exp_form && len >= 4 && buf[len - 4] == 'e' && buf[len - 3] == '-' && buf[len - 2] == '0') {
    buf[len - 2] = buf[len - 1];
    --len;
  }
  out.append(buf, len);
}

void AppendInt(std::string& out, std::int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, end);
}

}  // namespace md::domain::json
