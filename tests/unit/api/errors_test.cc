/*
 * Pins down the error bodies clients receive and the mapping from gRPC codes to HTTP statuses.
 * Most tests walk a table of cases through an ErrorService and compare either the chosen message
 * or the complete JSON text, so member order and escaping are part of what is checked. The service
 * is built without arguments and the language is passed with each call, which lets one instance
 * serve a whole table.
 */
#include "api/errors.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace md::api {
namespace {

// The language tag is compared as a whole: another case, a trailing space or a full
// Accept-Language list such as "en-EN,en;q=0.9" falls back to Russian, as does an empty tag.
TEST(ErrorsTest, OnlyTheExactEnglishTagSelectsEnglish) {
  const ErrorService svc;
  struct Case {
    std::string_view lang;
    std::string_view message;
  };
  // Each element has to be spelled Case{...}, because the loop deduces an initializer_list from
  // the braces and bare inner braces have no type to deduce.
  for (const Case& c : {
           Case{"en-EN", "Forbidden"},
           Case{"", "Запрещено"},
           Case{"en", "Запрещено"},
           Case{"en-US", "Запрещено"},
           Case{"EN-EN", "Запрещено"},
           Case{"ru-RU", "Запрещено"},
           Case{"en-EN,en;q=0.9", "Запрещено"},
           Case{"en-EN ", "Запрещено"},
       }) {
    EXPECT_EQ(svc.NewJSONError(403, c.lang).Message, c.message) << c.lang;
    // The custom texts go in Russian first, English second, and must follow the same language
    // choice as the built-in table.
    EXPECT_EQ(svc.NewCustomError(429, c.lang, "Запрещено", "Forbidden").Message, c.message)
        << c.lang;
  }
}

TEST(ErrorsTest, MessageTable) {
  const ErrorService svc;
  struct Case {
    int code;
    std::string_view ru;
    std::string_view en;
  };
  for (const Case& c : {
           Case{400, "Неправильный запрос", "Bad Request"},
           Case{401, "Вы не авторизованы", "Unauthorized"},
           Case{403, "Запрещено", "Forbidden"},
           Case{404, "Объект не найден", "Not Found"},
           Case{422, "Ошибка валидации", "Unprocessable Entity"},
           Case{429, "Слишком много запросов", "Too Many Requests"},
           Case{500, "Внутренняя ошибка сервера", "Internal Server Error"},
           // Outside the table: the reason phrase in English, nothing in Russian.
           Case{406, "", "Not Acceptable"},
           Case{418, "", "I'm a teapot"},
           Case{503, "", "Service Unavailable"},
           Case{599, "", ""},
       }) {
    // The code is kept even when there is no text for it: 599 yields an empty message in both
    // languages but still carries 599.
    const JSONError ru = svc.NewJSONError(c.code, kLangRussian);
    EXPECT_EQ(ru.Code, c.code);
    EXPECT_EQ(ru.Message, c.ru) << c.code;
    EXPECT_EQ(svc.NewJSONError(c.code, kLangEnglish).Message, c.en) << c.code;
  }
}

TEST(ErrorsTest, StatusTextCoversTheRegisteredCodes) {
  struct Case {
    int code;
    std::string_view text;
  };
  for (const Case& c : {
           Case{100, "Continue"},
           Case{103, "Early Hints"},
           Case{200, "OK"},
           Case{226, "IM Used"},
           Case{308, "Permanent Redirect"},
           Case{413, "Request Entity Too Large"},
           Case{421, "Misdirected Request"},
           Case{451, "Unavailable For Legal Reasons"},
           Case{511, "Network Authentication Required"},
           Case{0, ""},
           Case{306, ""},
           Case{420, ""},
           Case{509, ""},
       }) {
    EXPECT_EQ(StatusText(c.code), c.text) << c.code;
  }
  // Counts the codes from 100 to 599 that have a phrase. The samples above would miss an entry
  // added or dropped elsewhere in the table; the total does not, so it has to change together with
  // the table.
  int known = 0;
  for (int code = 100; code <= 599; ++code) known += StatusText(code).empty() ? 0 : 1;
  EXPECT_EQ(known, 62);
}

TEST(ErrorsTest, BodiesHaveOnlyTheMembersThatAreSet) {
  const ErrorService svc;
  EXPECT_EQ(svc.NewJSONError(403, "").ToJson(), R"({"code":403,"message":"Запрещено"})");
  EXPECT_EQ(svc.NewJSONError(403, "en-EN").ToJson(), R"({"code":403,"message":"Forbidden"})");
  // An empty message is still written as a member, unlike validation_errors and additional_fields,
  // which are left out when there is nothing to put in them.
  EXPECT_EQ(svc.NewJSONError(406, "").ToJson(), R"({"code":406,"message":""})");

  // Parsing the body back and counting its members shows that code and message are the only two.
  const auto parsed = boost::json::parse(svc.NewJSONError(500, "").ToJson()).as_object();
  EXPECT_EQ(parsed.size(), 2u);

  EXPECT_EQ(svc.NewCustomValidationError("RecordID parsing", "invalid UUID length: 3").ToJson(),
            R"({"code":400,"message":"Неправильный запрос","validation_errors":)"
            R"([{"path":"RecordID parsing","message":"invalid UUID length: 3"}]})");

  boost::json::object extra;
  extra["limit"] = 10;
  EXPECT_EQ(
      svc.NewCustomError(429, "en-EN", "ру", "a \"quoted\" <b>\n", extra).ToJson(),
      R"({"code":429,"message":"a \"quoted\" \u003cb\u003e\n","additional_fields":{"limit":10}})");
}

// Bodies echo request text (a path segment in a validation message): they stay valid UTF-8 JSON
// that is safe to embed in a page.
TEST(ErrorsTest, BodiesAreHtmlSafeAndValidUtf8) {
  const ErrorService svc;
  struct Case {
    std::string_view text;
    std::string_view json;
  };
  for (const Case& c : {
           Case{"x%<&.json", R"("x%\u003c\u0026.json")"},
           Case{"a>b", R"("a\u003eb")"},
           Case{"bad\xff\xfe utf8", R"("bad\ufffd\ufffd utf8")"},
           Case{"cut \xd0", R"("cut \ufffd")"},
           Case{"ok ру", R"("ok ру")"},
           Case{"line\xe2\x80\xa8sep", R"("line\u2028sep")"},
       }) {
    // The same text goes in as path and as message, so both members must be escaped alike.
    const std::string body = svc.NewCustomValidationError(c.text, c.text).ToJson();
    EXPECT_EQ(body,
              std::string(
                  R"({"code":400,"message":"Неправильный запрос","validation_errors":[{"path":)") +
                  std::string(c.json) + R"(,"message":)" + std::string(c.json) + "}]}")
        << c.text;
    boost::json::object extra;
    // Request text nested inside an array of the additional fields needs the same escaping as the
    // message. The other elements fix how plain values are printed, with 1.5 coming out as 1.5E0.
    extra["echo"] = boost::json::array{boost::json::string(c.text), 1.5, true, nullptr};
    const std::string custom = svc.NewCustomError(400, "en-EN", "", c.text, extra).ToJson();
    EXPECT_EQ(custom, R"({"code":400,"message":)" + std::string(c.json) +
                          R"(,"additional_fields":{"echo":[)" + std::string(c.json) +
                          R"(,1.5E0,true,null]}})")
        << c.text;
  }
}

// The call takes no language, so there is nothing by which a caller could ask for English.
TEST(ErrorsTest, ValidationBodyIsRussianWhateverTheLanguage) {
  const JSONError e = ErrorService().NewCustomValidationError("p", "m");
  EXPECT_EQ(e.Code, 400);
  EXPECT_EQ(e.Message, "Неправильный запрос");
  ASSERT_EQ(e.ValidationErrors.size(), 1u);
  EXPECT_EQ(e.ValidationErrors[0].Path, "p");
  EXPECT_EQ(e.ValidationErrors[0].Message, "m");
}

TEST(ErrorsTest, GrpcStatusToHttp) {
  struct Case {
    GrpcCode code;
    int http;
  };
  // Codes without a mapping of their own end as 500, and so does kOk, since an error holding it is
  // still an error. Note that kUnavailable gives 406, not 503.
  for (const Case& c : {
           Case{GrpcCode::kInvalidArgument, 400},
           Case{GrpcCode::kNotFound, 404},
           Case{GrpcCode::kPermissionDenied, 403},
           Case{GrpcCode::kInternal, 500},
           Case{GrpcCode::kUnavailable, 406},
           Case{GrpcCode::kUnauthenticated, 401},
           Case{GrpcCode::kOk, 500},
           Case{GrpcCode::kDeadlineExceeded, 500},
           Case{GrpcCode::kResourceExhausted, 500},
       }) {
    EXPECT_EQ(GRPCToHTTPErrorCode(Error::Grpc(c.code, "x")), c.http);
    // Wrapping adds context to the text but must not hide the gRPC code from the mapping.
    EXPECT_EQ(GRPCToHTTPErrorCode(Error::Grpc(c.code, "x").Wrap("GRPC error")), c.http);
  }
  // Errors that carry no gRPC code give 500, even one built with an HTTP status of 404.
  EXPECT_EQ(GRPCToHTTPErrorCode(Error("connection refused")), 500);
  EXPECT_EQ(GRPCToHTTPErrorCode(Error::Http(404, "not found")), 500);
}

}  // namespace
}  // namespace md::api
