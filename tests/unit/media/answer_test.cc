// The adapter's paced answer of a store body, failed at every step in turn: each read of the store
// and each write to the client. Each failure gives its answer, and the store body is let go by the
// time the answer is done.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "handler_fixture.h"
#include "media/answer.h"

namespace md::media::testing {
namespace {

constexpr std::size_t kPiece = 64 * 1024;
constexpr int kPieces = 4;

class AnswerStreamTest : public HandlerTest {
 public:
  struct Run {
    Status status;
    std::unique_ptr<fakes::FakeExchange> fx;
    std::optional<std::string> failure;
    bool body_released = false;
  };

  // The paced answer of a 4-piece body whose read fails after `reads` pieces and whose client
  // takes `writes` pieces (-1: all of them).
  Run Answer(int reads, int writes) {
    auto fx = std::make_unique<fakes::FakeExchange>();
    fx->writer.fail_after_writes = writes;
    domain::FileStream file;
    file.FileName = "seg.ts";
    file.FileSize = kPiece * kPieces;
    file.Meta.Ranges = true;
    auto body =
        std::make_shared<fakes::FakeFile::Body>(std::string(kPiece * kPieces, 'b'), kPiece, reads);
    std::weak_ptr<fakes::FakeFile::Body> watched = body;
    file.Body = std::move(body);
    RequestInfo rq = H().CommonFrame().Begin(fx->ex, "GetFile");
    Stream stream{std::move(file), "application/octet-stream", "public"};
    Status st = fakes::RunSync(AnswerStream(H().CommonFrame(), fx->ex, rq, std::move(stream)));
    return Run{st, std::move(fx), rq.last_error, watched.expired()};
  }
};

TEST_F(AnswerStreamTest, AFailureAtEveryStepGivesItsAnswerAndLetsTheBodyGo) {
  // The store fails before its n-th piece.
  for (int n = 0; n <= kPieces; ++n) {
    SCOPED_TRACE("read " + std::to_string(n));
    auto run = Answer(n, -1);
    EXPECT_TRUE(run.body_released);
    ASSERT_TRUE(run.failure.has_value());
    EXPECT_NE(run.failure->find("unexpected EOF"), std::string::npos) << *run.failure;
    if (n == 0) {  // nothing went out: answered like a failed fetch, without the file's headers
      EXPECT_TRUE(run.status.ok());
      EXPECT_EQ(run.fx->writer.StatusCode(), 500);
      EXPECT_EQ(run.failure->rfind("S3 error: GET", 0), 0u) << *run.failure;
      EXPECT_FALSE(run.fx->writer.SentHeader().Has("Filename"));
      EXPECT_FALSE(run.fx->writer.SentHeader().Has("Accept-Ranges"));
      EXPECT_EQ(run.fx->writer.SentHeader().Get("Cache-Control"), "no-store");
      continue;
    }
    // After the header: an error, so that the connection is closed short of its length.
    EXPECT_FALSE(run.status.ok());
    EXPECT_EQ(run.fx->writer.StatusCode(), 200);
    EXPECT_EQ(run.fx->writer.Body().size(), n * kPiece);
    EXPECT_EQ(run.fx->writer.SentHeader().Get("Content-Length"), std::to_string(kPiece * kPieces));
  }
  // The client is gone before its n-th piece.
  for (int n = 0; n < kPieces; ++n) {
    SCOPED_TRACE("write " + std::to_string(n));
    auto run = Answer(-1, n);
    EXPECT_TRUE(run.body_released);
    EXPECT_FALSE(run.status.ok());
    EXPECT_EQ(run.fx->writer.Body().size(), n * kPiece);
    ASSERT_TRUE(run.failure.has_value());
    EXPECT_EQ(*run.failure, "write: broken pipe");
  }
  // And nothing failing: the whole body, the request without a failure.
  auto whole = Answer(-1, -1);
  EXPECT_TRUE(whole.status.ok());
  EXPECT_TRUE(whole.body_released);
  EXPECT_FALSE(whole.failure.has_value());
  EXPECT_EQ(whole.fx->writer.Body().size(), kPiece * kPieces);
}

}  // namespace
}  // namespace md::media::testing
