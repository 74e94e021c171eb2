#pragma once
// The JSON error body of every error answer of the media API, in Russian or English, and the
// mapping of a failed gRPC call's status to an HTTP status.

#include <boost/json/object.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace md::api {

// The only language value that selects English, compared exactly.
inline constexpr std::string_view kLangEnglish = "en-EN";
inline constexpr std::string_view kLangRussian = "ru-RU";
inline bool IsEnglish(std::string_view lang) {
  return lang == kLangEnglish;
}

struct ValidationFields {
  std::string Path;
  std::string Message;
};

struct JSONError {
  int Code = 0;
  std::string Message;
  std::vector<ValidationFields> ValidationErrors;  // omitted when empty
  boost::json::object AdditionalFields;            // omitted when empty

  // {"code":..,"message":..[,"validation_errors":[..]][,"additional_fields":{..}]}, no newline.
  std::string ToJson() const;
};

// The standard reason phrase of an HTTP status ("Not Acceptable"), "" for an unknown code.
std::string_view StatusText(int code);

// Builds error bodies; read-only after construction, safe from any thread.
class ErrorService {
 public:
  JSONError NewJSONError(int code, std::string_view lang) const;
  JSONError NewCustomError(int code, std::string_view lang, std::string_view ru,
                           std::string_view en, boost::json::object additional = {}) const;
  JSONError NewCustomValidationError(std::string_view path, std::string_view message) const;
};

// 400/404/403/500/406/401 for InvalidArgument/NotFound/PermissionDenied/Internal/Unavailable/
// Unauthenticated; 500 for anything else and for errors without a gRPC status.
int GRPCToHTTPErrorCode(const Error& err);

}  // namespace md::api
