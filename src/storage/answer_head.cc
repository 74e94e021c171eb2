#include "storage/answer_head.h"

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <tuple>

#include "util/strings.h"

namespace md::storage {

namespace http = boost::beast::http;

AnswerParser::AnswerParser(bool streamed, MemoryBudget* budget) : streamed_(streamed) {
  if (budget && !streamed) hold_ = budget->Empty();
}

void AnswerParser::on_request_impl(http::verb, string_view, string_view, int, error_code& ec) {
  ec = http::error::bad_status;  // never called for an answer
}

void AnswerParser::on_response_impl(int code, string_view, int, error_code&) {
  response_.status = code;
  response_.headers.reserve(12);  // what a store answers, mostly
}

void AnswerParser::on_field_impl(http::field, string_view name, string_view value, error_code&) {
  auto& [lower, text] = response_.headers.emplace_back(
      std::piecewise_construct, std::forward_as_tuple(name.data(), name.size()),
      std::forward_as_tuple(value.data(), value.size()));
  for (char& c : lower) c = AsciiLower(c);
}

void AnswerParser::on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) {
  // The parser has checked the length against its body limit already.
  if (length && !streamed_) {
    known_length_ = true;
    if (!hold_.Grow(*length)) {
      over_budget_ = true;
      ec = http::error::body_limit;
      return;
    }
    response_.body.reserve(static_cast<std::size_t>(*length));
  }
}

std::size_t AnswerParser::Take(string_view bytes, error_code& ec) {
  if (!streamed_) {
    if (!known_length_ && !hold_.Grow(bytes.size())) {
      over_budget_ = true;
      ec = http::error::body_limit;
      return 0;
    }
    response_.body.append(bytes.data(), bytes.size());
    return bytes.size();
  }
  const std::size_t n = std::min(bytes.size(), room_ - filled_);
  if (n > 0) std::copy_n(bytes.data(), n, target_ + filled_);
  filled_ += n;
  if (n < bytes.size()) ec = http::error::need_buffer;
  return n;
}

}  // namespace md::storage
