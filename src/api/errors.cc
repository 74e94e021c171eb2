/*
 * Builds the JSON bodies of error answers and translates gRPC codes into HTTP ones. The
 * ErrorService methods fill a JSONError, taking the message from the two tables here or from the
 * caller, and ToJson then writes it out by hand so that strings go through one escaping mode.
 * GRPCToHTTPErrorCode stands apart: it yields only a number, which a caller can pass on to the
 * service. The tables are constant and no function here keeps state between calls.
 */
#include "api/errors.h"

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "util/json_writer.h"

namespace md::api {

namespace {

// The view points at a string literal, so what RussianText returns stays valid for the life of the
// program.
struct Messages {
  int code;
  std::string_view ru;
};

// Codes that have a Russian text; the English text is always the reason phrase.
constexpr Messages kRussian[] = {
    {400, "Неправильный запрос"},
    {401, "Вы не авторизованы"},
    {403, "Запрещено"},
    {404, "Объект не найден"},
    {422, "Ошибка валидации"},
    {429, "Слишком много запросов"},
    {500, "Внутренняя ошибка сервера"},
};

struct Phrase {
  int code;
  std::string_view text;
};

// Searched from the front by StatusText. The texts reach clients as the English message, so
// rewording a row changes answers.
constexpr Phrase kReasonPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// A code without a row, such as 409, gives an empty view; there is no fallback to the English
// phrase.
std::string_view RussianText(int code) {
  for (const auto& m : kRussian) {
    if (m.code == code) return m.ru;
  }
  return {};
}

}  // namespace

namespace {

// A JSON value with every string written as the platform's documents write them (HTML-safe,
// valid UTF-8); numbers, booleans and null as Boost.JSON writes them.
void AppendValue(std::string& out, const boost::json::value& v) {
  // Each if_ call returns null when the value is of another kind, so exactly one branch runs.
  // Arrays and objects recurse instead of being serialized whole, because Boost.JSON would then
  // apply its own escaping to the strings inside them. The recursion goes as deep as the value is
  // nested.
  if (const auto* s = v.if_string()) {
    AppendJsonString(out, *s, JsonEscaping::kHtmlSafe);
  } else if (const auto* a = v.if_array()) {
    out += '[';
    for (std::size_t i = 0; i < a->size(); ++i) {
      if (i > 0) out += ',';
      AppendValue(out, (*a)[i]);
    }
    out += ']';
  } else if (const auto* o = v.if_object()) {
    out += '{';
    // Object iteration has no index, so this flag puts a comma before every member but the first:
    // two members a and b give {"a":1,"b":2}.
    bool first = true;
    for (const auto& [key, item] : *o) {
      if (!first) out += ',';
      first = false;
      AppendJsonString(out, key, JsonEscaping::kHtmlSafe);
      out += ':';
      AppendValue(out, item);
    }
    out += '}';
  } else {
    // Only null, booleans and numbers get here, so there is no text to escape.
    out += boost::json::serialize(v);
  }
}

}  // namespace

// Code and message are written even when the message is empty, while the two optional parts leave
// out their key entirely when they have no entries. Code 404 with the message "Not Found" and
// nothing else gives {"code":404,"message":"Not Found"}.
std::string JSONError::ToJson() const {
  std::string out = "{\"code\":";
  out += std::to_string(Code);
  out += ",\"message\":";
  AppendJsonString(out, Message, JsonEscaping::kHtmlSafe);
  if (!ValidationErrors.empty()) {
    out += ",\"validation_errors\":[";
    for (std::size_t i = 0; i < ValidationErrors.size(); ++i) {
      if (i > 0) out += ',';
      out += "{\"path\":";
      AppendJsonString(out, ValidationErrors[i].Path, JsonEscaping::kHtmlSafe);
      out += ",\"message\":";
      AppendJsonString(out, ValidationErrors[i].Message, JsonEscaping::kHtmlSafe);
      out += '}';
    }
    out += ']';
  }
  if (!AdditionalFields.empty()) {
    out += ",\"additional_fields\":";
    AppendValue(out, AdditionalFields);
  }
  out += '}';
  return out;
}

// Returns an empty view for a code the table lacks, for example 306, so callers must be ready for
// no text.
std::string_view StatusText(int code) {
  for (const auto& p : kReasonPhrases) {
    if (p.code == code) return p.text;
  }
  return {};
}

// For 404 the message is "Not Found" in English and the Russian table's text otherwise. The code
// itself is not checked: one missing from the chosen table still produces an error, with an empty
// message.
JSONError ErrorService::NewJSONError(int code, std::string_view lang) const {
  JSONError e;
  e.Code = code;
  e.Message = std::string(IsEnglish(lang) ? StatusText(code) : RussianText(code));
  return e;
}

// Both texts come from the caller and the tables are not consulted, so this also suits codes
// without a Russian row. An empty `additional` leaves the additional_fields key out of the JSON.
JSONError ErrorService::NewCustomError(int code, std::string_view lang, std::string_view ru,
                                       std::string_view en, boost::json::object additional) const {
  JSONError e;
  e.Code = code;
  e.Message = std::string(IsEnglish(lang) ? en : ru);
  e.AdditionalFields = std::move(additional);
  return e;
}

// Takes no language: the code is fixed at 400 and the top-level message is the Russian one. The
// caller's message goes unchanged into the single validation entry, next to the path it concerns.
JSONError ErrorService::NewCustomValidationError(std::string_view path,
                                                 std::string_view message) const {
  JSONError e;
  e.Code = 400;
  e.Message = std::string(RussianText(400));
  e.ValidationErrors.push_back({std::string(path), std::string(message)});
  return e;
}

int GRPCToHTTPErrorCode(const Error& err) {
  const auto code = err.Grpc();
  // The code is optional, so this check must come before the switch dereferences it. An error that
  // carries no gRPC code counts as a server failure.
  if (!code) return 500;
  switch (*code) {
    case GrpcCode::kInvalidArgument:
      return 400;
    case GrpcCode::kNotFound:
      return 404;
    case GrpcCode::kPermissionDenied:
      return 403;
    case GrpcCode::kInternal:
      return 500;
    // Peers report an unreachable dependency this way; the API has always answered it with 406.
    case GrpcCode::kUnavailable:
      return 406;
    case GrpcCode::kUnauthenticated:
      return 401;
    // Codes not listed above fall back to 500. Because of this branch the compiler will not point
    // out a newly added GrpcCode that needs its own mapping.
    default:
      return 500;
  }
}

}  // namespace md::api
