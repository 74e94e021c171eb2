#pragma once
// What a media operation answers, as values: the operation decides, the adapter (answer.h) turns
// the decision into HTTP. Plain values owned by the request's coroutine.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "domain/models.h"
#include "util/memory_budget.h"
#include "util/result.h"

namespace md::media {

inline constexpr std::string_view kLangForLimit = "ru-RU";  // the 429 answer is always Russian

// A file to send paced: a store object (its body still in the store, or read whole) or content in
// memory. The status follows the read the store answered: 200, 206 for a range, 304 when the
// conditions held, 416 for a range past the end (see Answer in answer.h).
struct Stream {
  domain::FileStream file;
  std::string_view content_type;
  std::string_view cache_control;  // "" = none; the handler's policies and constants outlive it
  bool content_length = true;      // off: sent chunked (content in memory only)
  // A download's own name, which browsers save it under ("Content-Disposition"); "" = none.
  std::string_view attachment;
};

// A redirect (302) to a URL no cache may keep.
struct Redirect {
  std::string url;
};

// A whole answer in memory (200). With `revalidate` its validators are sent and the request's
// conditions compared against them: a 304 without a body when they hold.
struct Document {
  std::string bytes;
  std::string_view type;
  std::string_view cache_control;  // "" = none
  bool revalidate = false;
  std::string etag;
  std::string last_modified;
  std::shared_ptr<MemoryBudget::Hold> hold;  // the bytes' reservation, kept until they are written
};

// An error answer: its status and the JSON body's text (the error service's for the status, a
// fixed pair of texts, or the validation body), and what the request's failure line says.
struct Refusal {
  enum class Body { kStatus, kText, kValidation };

  int status = 500;
  Body body = Body::kStatus;
  std::string ru;         // kText: the Russian text; kValidation: the path of the invalid value
  std::string en;         // kText: the English text; kValidation: what is wrong with it
  std::string_view lang;  // kStatus: the error service's language when not the request's
  // The request's failure when set; else, unless one was noted before, the answer's own text.
  std::optional<std::string> failure;

  // The error service's text for `status`, in the request's language or `lang`.
  static Refusal Status(int status, std::string_view lang = {}) {
    return Refusal{.status = status, .lang = lang};
  }
  static Refusal Text(int status, std::string_view ru, std::string_view en) {
    return Refusal{
        .status = status, .body = Body::kText, .ru = std::string(ru), .en = std::string(en)};
  }
  // 400 with the validation body.
  static Refusal Validation(std::string_view path, std::string_view message) {
    return Refusal{.status = 400,
                   .body = Body::kValidation,
                   .ru = std::string(path),
                   .en = std::string(message)};
  }
  Refusal Because(std::string why) && {
    failure = std::move(why);
    return std::move(*this);
  }
};

using Outcome = std::variant<Stream, Redirect, Document, Refusal>;

// The refusal of a failed step (limit, access check, file document): the HTTP status its error
// names (500 when none), its text as the request's failure; the over-the-limit 429 in Russian.
inline Refusal RefusalOf(const Error& err) {
  const int status = err.HttpStatus().value_or(500);
  return Refusal::Status(status, status == 429 ? kLangForLimit : std::string_view())
      .Because(err.Text());
}

// The refusal of a failed fetch: 404 for a missing file, 400 for a key the store refuses, 503 over
// the budget of whole bodies, else 500 "get file stream: ..."; the error is the request's failure.
Refusal FetchRefusal(const Error& err);
// 500 "get file stream: <text>" (also a cloud instance's failure), the text the request's failure.
Refusal FileStreamRefusal(std::string text);

}  // namespace md::media
