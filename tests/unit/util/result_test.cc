#include "util/result.h"

#include <gtest/gtest.h>

namespace md {
namespace {

TEST(ErrorTest, WrapReadsLikeAChain) {
  const Error err = Error("disk full").Wrap("write object").Wrap("S3 error");
  EXPECT_EQ(err.Text(), "S3 error: write object: disk full");
  EXPECT_EQ(err.Message(), "S3 error");
}

TEST(ErrorTest, SentinelIsFoundThroughWrapping) {
  const Error sentinel = Error::Sentinel("file not found");
  const Error other = Error::Sentinel("file not found");  // same text, another value

  const Error direct = sentinel.Wrap("S3 error");
  EXPECT_TRUE(direct.Is(sentinel));
  EXPECT_FALSE(direct.Is(other));

  const Error tailed = Error::WithSentinel("NoSuchKey: key a/b", sentinel).Wrap("S3 error");
  EXPECT_EQ(tailed.Text(), "S3 error: NoSuchKey: key a/b: file not found");
  EXPECT_TRUE(tailed.Is(sentinel));
  EXPECT_FALSE(tailed.Is(other));

  EXPECT_FALSE(Error("file not found").Is(sentinel));

  // Classified: the sentinel sorts the error without adding its text.
  const Error sorted = Error::Classified("The specified key does not exist.", sentinel);
  EXPECT_EQ(sorted.Text(), "The specified key does not exist.");
  EXPECT_TRUE(sorted.Wrap("S3 error").Is(sentinel));
  EXPECT_EQ(sorted.Wrap("S3 error").Text(), "S3 error: The specified key does not exist.");
  EXPECT_FALSE(sorted.Is(other));
}

TEST(ErrorTest, GrpcCodeAndTextThroughWrapping) {
  const Error err = Error::Grpc(GrpcCode::kInternal, "x");
  EXPECT_EQ(err.Text(), "rpc error: code = Internal desc = x");
  EXPECT_EQ(err.GrpcText(), "rpc error: code = Internal desc = x");

  const Error wrapped = err.Wrap("GRPC error").Wrap("GetRecord");
  EXPECT_EQ(wrapped.Grpc(), GrpcCode::kInternal);
  EXPECT_EQ(wrapped.Text(), "GetRecord: GRPC error: rpc error: code = Internal desc = x");

  // The outermost code along the chain wins.
  EXPECT_EQ(Error::Grpc(GrpcCode::kNotFound, "y").Wrap("a").Grpc(), GrpcCode::kNotFound);
  EXPECT_EQ(Error("plain").Wrap("ctx").Grpc(), std::nullopt);
  EXPECT_EQ(Error::Grpc(GrpcCode::kCancelled, "c").Text(), "rpc error: code = Canceled desc = c");
}

TEST(ErrorTest, KindsOtherThanGrpc) {
  EXPECT_EQ(Error::Http(429, "limit").Wrap("ctx").HttpStatus(), 429);
  EXPECT_EQ(Error("plain").HttpStatus(), std::nullopt);
  EXPECT_TRUE(Error::Internal("bad time").Wrap("convert").IsInternal());
  EXPECT_FALSE(Error("plain").Wrap("ctx").IsInternal());
}

TEST(ResultTest, HoldsValueOrError) {
  Result<std::string> ok = std::string("v");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "v");
  EXPECT_EQ(ok->size(), 1u);

  Result<std::string> bad = Error("nope");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "nope");

  Status st = Ok();
  EXPECT_TRUE(st);
  st = Error("failed");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "failed");
}

}  // namespace
}  // namespace md
