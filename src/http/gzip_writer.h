#pragma once
// The writer of the gzip step (internal to src/http): it compresses what the handler writes and
// hands the result to the connection's writer. The status line is held back until the first body
// bytes so that an empty body is never compressed. One request's, in that request's frame.

#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "http/exchange.h"

namespace md::http {

class GzipWriter final : public ResponseWriter {
 public:
  GzipWriter(ResponseWriter& inner, const Request& req, int level)
      : inner_(inner), req_(req), level_(level) {}
  ~GzipWriter() override;
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  HeaderMap& Header() override { return inner_.Header(); }
  Task<Status> WriteHeader(int status) override;
  Task<Status> Write(std::string_view data) override;
  // A body sent as it is may be moved to the connection by the kernel; a compressed one may not.
  Task<Result<SpliceEnd*>> OpenSplice(std::uint64_t bytes) override;
  bool Committed() const override { return committed_; }
  int StatusCode() const override { return committed_ ? status_ : inner_.StatusCode(); }
  std::int64_t Size() const override { return size_; }

  // Ends the compressed stream; a response that was never started is left to the caller.
  Task<Status> Finish();

 private:
  Task<Status> WriteThrough(std::string_view data);
  Task<Status> Start(bool has_body);
  Status Deflate(std::string_view data, int flush);

  // Counts the bytes moved past this writer, as Write counts those it passes on.
  struct Counter final : SpliceEnd {
    explicit Counter(std::int64_t& size) : size(size) {}
    int Descriptor() const override { return inner->Descriptor(); }
    Task<Status> WaitReady() override { return inner->WaitReady(); }
    void Moved(std::size_t n) override {
      size += static_cast<std::int64_t>(n);
      inner->Moved(n);
    }
    Error Failed(std::string_view why) override { return inner->Failed(why); }
    std::int64_t& size;
    SpliceEnd* inner = nullptr;
  };

  ResponseWriter& inner_;
  const Request& req_;
  const int level_;
  z_stream zs_{};
  bool zinit_ = false;
  bool committed_ = false;
  bool pending_ = false;
  bool compress_ = false;
  int status_ = 200;
  std::int64_t size_ = 0;
  std::string out_;
  Counter counter_{size_};
};

}  // namespace md::http
