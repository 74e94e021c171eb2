#pragma once
// An in-memory HTTP exchange for handler tests: a ResponseWriter that keeps the status, headers
// and body (and can fail like a client that went away), the request it answers, and a helper
// that runs a coroutine to completion on a local io_context.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fakes/run.h"
#include "http/exchange.h"
#include "util/context.h"
#include "util/result.h"

namespace md::fakes {

class FakeResponseWriter : public http::ResponseWriter {
 public:
  http::HeaderMap& Header() override { return header_; }
  void VaryOnCompressibleType() override { vary_on_compressible = true; }
  bool vary_on_compressible = false;  // the gzip middleware asked for it

  http::Task<Status> WriteHeader(int status) override {
    if (committed_) co_return Error("header already written");
    status_ = status;
    committed_ = true;
    sent_header_ = header_;
    co_return Ok();
  }

  http::Task<Status> Write(std::string_view data) override {
    if (!committed_) {
      if (auto st = co_await WriteHeader(200); !st) co_return st;
    }
    if (fail_after_writes >= 0 && static_cast<int>(pieces.size()) >= fail_after_writes) {
      ++failed_writes;
      co_return Error("write: broken pipe");
    }
    body_.append(data);
    pieces.push_back(data.size());
    if (on_write) on_write(data);
    co_return Ok();
  }

  bool Committed() const override { return committed_; }
  int StatusCode() const override { return status_; }
  std::int64_t Size() const override { return static_cast<std::int64_t>(body_.size()); }

  const std::string& Body() const { return body_; }
  // The headers as they were when the status line went out.
  const http::HeaderMap& SentHeader() const { return sent_header_; }

  // Knobs and observations.
  int fail_after_writes = -1;  // Write fails once this many pieces were written; -1 = never
  int failed_writes = 0;
  std::vector<std::size_t> pieces;  // sizes of the body pieces written
  std::function<void(std::string_view)> on_write;

 private:
  http::HeaderMap header_;
  http::HeaderMap sent_header_;
  std::string body_;
  int status_ = 0;
  bool committed_ = false;
};

// One request with its writer and exchange. Not movable: the exchange refers to both.
struct FakeExchange {
  explicit FakeExchange(std::vector<std::pair<std::string, std::string>> params = {},
                        Context ctx = {})
      : ex(request, writer, std::move(ctx)) {
    request.method = "GET";
    request.remote_addr = "10.0.0.1:52000";
    ex.SetParams(std::move(params));
  }
  FakeExchange(const FakeExchange&) = delete;
  FakeExchange& operator=(const FakeExchange&) = delete;

  http::Request request;
  FakeResponseWriter writer;
  http::Exchange ex;
};

}  // namespace md::fakes
