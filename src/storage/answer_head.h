#pragma once
// Reading the store's answer: its status and headers straight into an HttpResponse (names in
// lower case, no intermediate field table), and its body either whole into the response (the
// default) or, for a streamed answer, into the buffer Fill() names until it is full (the read
// then ends with need_buffer). Internal to HttpTransport.

#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <cstdint>

#include "storage/http_transport.h"
#include "util/memory_budget.h"

namespace md::storage {

class AnswerParser final : public boost::beast::http::basic_parser<false> {
 public:
  explicit AnswerParser(bool streamed, MemoryBudget* budget = nullptr);
  // The body's reservation, and whether the body did not fit (the read then failed).
  MemoryBudget::Hold& Hold() { return hold_; }
  bool OverBudget() const { return over_budget_; }
  HttpResponse& Response() { return response_; }
  // The next body bytes go to [data, data + size); Filled() counts them.
  void Fill(char* data, std::size_t size) {
    target_ = data;
    room_ = size;
    filled_ = 0;
  }
  std::size_t Filled() const { return filled_; }

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::beast::error_code;

  void on_request_impl(boost::beast::http::verb, string_view, string_view, int,
                       error_code& ec) override;
  void on_response_impl(int code, string_view, int, error_code&) override;
  void on_field_impl(boost::beast::http::field, string_view name, string_view value,
                     error_code&) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override;
  std::size_t on_body_impl(string_view bytes, error_code& ec) override { return Take(bytes, ec); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view bytes, error_code& ec) override {
    return Take(bytes, ec);
  }
  void on_finish_impl(error_code&) override {}

  std::size_t Take(string_view bytes, error_code& ec);

  const bool streamed_;
  MemoryBudget::Hold hold_;
  bool known_length_ = false;
  bool over_budget_ = false;
  HttpResponse response_;
  char* target_ = nullptr;
  std::size_t room_ = 0;
  std::size_t filled_ = 0;
};

}  // namespace md::storage
