#pragma once
// Reading and writing the platform's JSON documents the way their producers do: keys matched to
// fields without regard to letter case, a value of the wrong type leaves its field empty and is
// reported once at the end, strings written as UTF-8 with <, > and & escaped. Stateless helpers,
// safe from any thread.

#include <boost/json/value.hpp>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"
#include "util/uuid.h"

namespace md::domain::json {

// Parses one JSON text (no comments, no trailing commas; invalid UTF-8 inside strings is kept).
// The value lives in `sp` (the default resource when null).
Result<boost::json::value> Parse(std::string_view text, boost::json::storage_ptr sp = {});

// Index of the field named by `key` in `names` (ASCII): an exact match is preferred,
// else a case-insensitive one; -1 when none matches.
int MatchField(std::string_view key, std::initializer_list<std::string_view> names);

// Decodes values into fields; keeps going after a type error and remembers the first one.
// JSON null leaves a field unchanged.
class Decoder {
 public:
  void String(const boost::json::value& v, std::string& out, std::string_view field);
  void Int64(const boost::json::value& v, std::int64_t& out, std::string_view field);
  void Double(const boost::json::value& v, double& out, std::string_view field);
  // A UUID written as text.
  void UuidText(const boost::json::value& v, Uuid& out, std::string_view field);
  // The object under `v`, or null (after noting an error unless `v` is null).
  const boost::json::object* Object(const boost::json::value& v, std::string_view field,
                                    std::string_view type);
  // The array under `v`, or null (after noting an error unless `v` is null).
  const boost::json::array* Array(const boost::json::value& v, std::string_view field,
                                  std::string_view type);

  void Fail(std::string text);
  const std::optional<Error>& error() const { return error_; }

 private:
  void TypeError(const boost::json::value& v, std::string_view field, std::string_view type);
  std::optional<Error> error_;
};

// Appends `s` as a JSON string, HTML-safe (util/json_writer.h): control characters, quote and
// backslash escaped, also <, > and & as \u003c, \u003e, \u0026 and U+2028/U+2029; an invalid
// UTF-8 byte becomes \ufffd.
void AppendString(std::string& out, std::string_view s);
// Appends a number in the shortest form that reads back exactly (1.5, 1e-7, 1e+21); null for
// NaN and infinities, which JSON cannot carry.
void AppendDouble(std::string& out, double v);
void AppendInt(std::string& out, std::int64_t v);

}  // namespace md::domain::json
