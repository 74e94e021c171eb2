// DownloadCloudFile's admission: what the store declares is checked and reserved before a byte of
// the body is read, a body of unknown length is reserved as it arrives, and a caller that goes away
// ends the read; every way out gives the reservation back.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fakes/run.h"
#include "gate/service.h"

namespace md::gate {
namespace {

namespace pb = ::media_gate;
constexpr std::uint64_t kKiB = 1024;

// A body that hands out `pieces` and counts the reads; `on_read` runs before each.
class Pieces final : public domain::ObjectBody {
 public:
  explicit Pieces(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  domain::Task<Result<std::string_view>> Next() override {
    ++reads;
    if (on_read) on_read();
    if (next_ == pieces_.size()) co_return std::string_view();
    co_return std::string_view(pieces_[next_++]);
  }
  int reads = 0;
  std::function<void()> on_read;

 private:
  std::vector<std::string> pieces_;
  std::size_t next_ = 0;
};

// A store that declares `size` (-1: no length) and streams `body`.
class DeclaringFile final : public domain::File {
 public:
  DeclaringFile(std::int64_t size, std::shared_ptr<Pieces> body)
      : size_(size), body_(std::move(body)) {}
  domain::Task<Result<domain::FileStream>> GetFile(const Context&, std::string, std::string,
                                                   std::string) override {
    co_return Error("not used");
  }
  domain::Task<Result<domain::FileStream>> OpenFile(const Context&, std::string path, std::string,
                                                    std::string, domain::ReadRequest) override {
    domain::FileStream file;
    file.FileName = std::move(path);
    file.FileSize = size_;
    file.Body = body_;
    co_return file;
  }
  domain::Task<Result<domain::FileStream>> GetCloudFile(const Context&, std::string, std::string,
                                                        std::string, bool) override {
    co_return Error("not used");
  }
  domain::Task<Result<std::string>> GetPresignURL(const Context&, std::string, domain::Resolution,
                                                  std::string, std::string) override {
    co_return Error("not used");
  }

 private:
  std::int64_t size_;
  std::shared_ptr<Pieces> body_;
};

struct Outcome {
  GrpcCode code;
  std::string message;
  std::uint64_t held;  // bytes the answer's hold kept
};

Outcome Download(std::int64_t declared, std::shared_ptr<Pieces> body,
                 std::shared_ptr<MemoryBudget> budget, std::uint64_t max_file_size,
                 const Context& ctx = Context()) {
  Methods methods(logging::Logger::Discard(), std::make_shared<DeclaringFile>(declared, body),
                  nullptr, nullptr, nullptr, max_file_size, budget);
  pb::DownloadCloudFileRequest req;
  req.set_file_path("records/a/file.bin");
  req.set_s3_id("main");
  pb::DownloadCloudFileResponse resp;
  MemoryBudget::Hold hold;
  auto st = fakes::RunSync(methods.DownloadCloudFile(ctx, req, resp, hold));
  auto [code, message] = StatusOf(st);
  if (code == GrpcCode::kOk) {
    EXPECT_EQ(resp.file_content().size(), static_cast<std::size_t>(resp.file_size()));
  }
  return {code, message, hold.Bytes()};
}

TEST(DownloadCloudFile, DeclaredSizesAreAdmittedBeforeTheBodyIsRead) {
  struct Case {
    const char* name;
    std::int64_t declared;
    std::uint64_t budget;
    std::uint64_t max_file_size;
    GrpcCode code;
    std::string message_start;
  };
  const std::vector<Case> cases = {
      {"over one message", std::int64_t{3} << 30, 0, kMaxFileInMessage,
       GrpcCode::kResourceExhausted,
       "file of 3221225472 bytes is larger than one gRPC message can carry"},
      {"over the limit", 2001, 0, 2000, GrpcCode::kResourceExhausted,
       "file of 2001 bytes exceeds the whole-body limit of 2000 bytes"},
      {"over the budget", 600 * kKiB, kKiB * kKiB, kMaxFileInMessage, GrpcCode::kResourceExhausted,
       "too many bytes of files in flight, retry later: 1228800 more bytes do not fit"},
  };
  for (const auto& c : cases) {
    auto body = std::make_shared<Pieces>(std::vector<std::string>{"never read"});
    auto budget = std::make_shared<MemoryBudget>(c.budget);
    const auto out = Download(c.declared, body, budget, c.max_file_size);
    EXPECT_EQ(out.code, c.code) << c.name;
    EXPECT_EQ(out.message.rfind(c.message_start, 0), 0u) << c.name << ": " << out.message;
    EXPECT_EQ(body->reads, 0) << c.name;
    EXPECT_EQ(budget->InUse(), 0u) << c.name;
  }
}

TEST(DownloadCloudFile, AnAnswerHoldsTwiceItsSizeUntilItIsSent) {
  auto budget = std::make_shared<MemoryBudget>(kKiB * kKiB);
  auto body = std::make_shared<Pieces>(std::vector<std::string>{std::string(300, 'a'), "bc"});
  const auto out = Download(302, body, budget, kMaxFileInMessage);
  EXPECT_EQ(out.code, GrpcCode::kOk) << out.message;
  EXPECT_EQ(out.held, 604u);
  EXPECT_EQ(budget->InUse(), 0u);  // the hold went with the answer
}

TEST(DownloadCloudFile, BodiesOfUnknownLengthGrowTheirHoldAndStopAtTheBudget) {
  auto budget = std::make_shared<MemoryBudget>(2000);
  const std::vector<std::string> two(2, std::string(400, 'x'));
  const auto fits = Download(-1, std::make_shared<Pieces>(two), budget, kMaxFileInMessage);
  EXPECT_EQ(fits.code, GrpcCode::kOk) << fits.message;
  EXPECT_EQ(fits.held, 1600u);

  auto over = std::make_shared<Pieces>(std::vector<std::string>(4, std::string(400, 'x')));
  const auto out = Download(-1, over, budget, kMaxFileInMessage);
  EXPECT_EQ(out.code, GrpcCode::kResourceExhausted);
  EXPECT_EQ(over->reads, 3);  // the third piece does not fit: 2 x 1200 bytes
  EXPECT_EQ(budget->InUse(), 0u);
}

TEST(DownloadCloudFile, ACallerThatWentAwayEndsTheReadBetweenPieces) {
  auto cancel = std::make_shared<CancelSignal>();
  auto body = std::make_shared<Pieces>(std::vector<std::string>(5, std::string(100, 'x')));
  body->on_read = [&] { cancel->Cancel(); };
  auto budget = std::make_shared<MemoryBudget>(kKiB * kKiB);
  const auto out = Download(500, body, budget, kMaxFileInMessage, Context().WithCancel(cancel));
  EXPECT_EQ(out.code, GrpcCode::kCancelled);
  EXPECT_EQ(body->reads, 1);
  EXPECT_EQ(budget->InUse(), 0u);
}

}  // namespace
}  // namespace md::gate
