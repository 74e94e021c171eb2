#include "media/outcome.h"

#include <string>
#include <utility>

#include "util/memory_budget.h"

namespace md::media {

Refusal FetchRefusal(const Error& err) {
  std::string text = err.Text();
  if (err.Is(domain::ErrFileNotFound())) return Refusal::Status(404).Because(std::move(text));
  if (err.Is(domain::ErrInvalidKey())) return Refusal::Status(400).Because(std::move(text));
  // Too many bytes held whole at once: the caller may retry shortly.
  if (err.Is(ErrOverBudget())) return Refusal::Status(503).Because(std::move(text));
  return FileStreamRefusal(std::move(text));
}

Refusal FileStreamRefusal(std::string text) {
  return Refusal::Text(500, "получение потока байтов из файла: " + text, "get file stream: " + text)
      .Because(std::move(text));
}

}  // namespace md::media
