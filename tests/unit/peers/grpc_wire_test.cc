// The wire pieces of a unary call: prefix, timeout text, status and message decoding.
#include "peers/grpc_wire.h"

#include <gtest/gtest.h>

#include "api_video.pb.h"
#include "peers/call.h"

namespace md::peers {
namespace {

using std::chrono::nanoseconds;

// A value moves to the next unit when it would need nine digits. 100'000'000 ns becomes 100000u,
// and one nanosecond more rounds up to 100001u; 30 hours are 108'000'000 ms, so they become
// 108000S. Zero is sent as 1n, so the text never says 0.
TEST(GrpcWireTest, TimeoutUsesTheFinestUnitThatFitsEightDigitsRoundedUp) {
  struct Case {
    nanoseconds in;
    const char* out;
  } cases[] = {
      {nanoseconds(0), "1n"},
      {nanoseconds(99'999'999), "99999999n"},
      {nanoseconds(100'000'000), "100000u"},
      {nanoseconds(100'000'001), "100001u"},
      {std::chrono::seconds(300), "300000m"},
      {std::chrono::hours(30), "108000S"},
      {std::chrono::hours(24 * 365 * 20), "10512000M"},
      {std::chrono::hours(2'000'000), "2000000H"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeTimeout(c.in), c.out) << c.in.count();
}

TEST(GrpcWireTest, StatusAndMessageDecoding) {
  EXPECT_EQ(DecodeGrpcMessage("no%20record%3A%20%D0%BD%D0%B5%D1%82"), "no record: нет");
  // A percent sign without two hex digits after it is kept as it stands, in the middle as well as
  // at the end.
  EXPECT_EQ(DecodeGrpcMessage("100% sure%2"), "100% sure%2");
  // This is not form encoding: a plus sign does not turn into a space.
  EXPECT_EQ(DecodeGrpcMessage("a+b"), "a+b");

  EXPECT_EQ(ParseGrpcStatus("0"), GrpcCode::kOk);
  EXPECT_EQ(ParseGrpcStatus("16"), GrpcCode::kUnauthenticated);
  // A number outside the known codes still counts as a status and becomes unknown, while text that
  // is not a number gives no status at all.
  EXPECT_EQ(ParseGrpcStatus("42"), GrpcCode::kUnknown);
  EXPECT_EQ(ParseGrpcStatus("x1"), std::nullopt);
  EXPECT_EQ(ParseGrpcStatus(""), std::nullopt);

  // For answers that carry only an HTTP status. Codes without a mapping of their own, here 500 and
  // 302, fall back to unknown.
  struct Case {
    int http;
    GrpcCode code;
  } cases[] = {{400, GrpcCode::kInternal},         {401, GrpcCode::kUnauthenticated},
               {403, GrpcCode::kPermissionDenied}, {404, GrpcCode::kUnimplemented},
               {429, GrpcCode::kUnavailable},      {502, GrpcCode::kUnavailable},
               {503, GrpcCode::kUnavailable},      {504, GrpcCode::kUnavailable},
               {500, GrpcCode::kUnknown},          {302, GrpcCode::kUnknown}};
  for (const auto& c : cases) EXPECT_EQ(CodeFromHttpStatus(c.http), c.code) << c.http;
}

TEST(GrpcWireTest, MetadataRules) {
  EXPECT_TRUE(LegalMetadata("x-request-id", "abc"));
  // Keys ending in "-bin" may hold arbitrary bytes. The explicit length is needed because the
  // literal begins with a zero byte.
  EXPECT_TRUE(LegalMetadata("trace-bin", std::string("\0\xff", 2)));
  EXPECT_FALSE(LegalMetadata("X-Upper", "v"));
  EXPECT_FALSE(LegalMetadata("bad key", "v"));
  EXPECT_FALSE(LegalMetadata("x-line", "a\nb"));
  // Well-formed, but these header names belong to the protocol itself, so callers may not set
  // them.
  EXPECT_FALSE(LegalMetadata("te", "trailers"));
  EXPECT_FALSE(LegalMetadata("content-type", "text/plain"));
  EXPECT_EQ(Base64Unpadded(std::string("\0\x01\xff", 3)), "AAH/");
  // Two bytes give three characters; the usual "=" at the end is left off.
  EXPECT_EQ(Base64Unpadded("ab"), "YWI");
}

TEST(GrpcWireTest, ReaderTakesOneMessageInAnyPieces) {
  const std::string framed = FrameMessage("hello");
  // Five bytes of prefix, a flag and a four-byte length, plus five bytes of text.
  ASSERT_EQ(framed.size(), 10u);
  MessageReader reader(100);
  for (char c : framed) {
    // Feeding single bytes splits the prefix as well as the text, so the reader must keep its
    // state between calls.
    ASSERT_TRUE(reader.Append(reinterpret_cast<const std::uint8_t*>(&c), 1).ok());
  }
  auto m = reader.Take();
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(*m, "hello");

  MessageReader empty(100);
  const std::string zero = FrameMessage("");
  ASSERT_TRUE(empty.Append(reinterpret_cast<const std::uint8_t*>(zero.data()), zero.size()).ok());
  EXPECT_EQ(*empty.Take(), "");
}

TEST(GrpcWireTest, ReaderRefusals) {
  auto feed = [](MessageReader& r, const std::string& bytes) {
    return r.Append(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  };
  // The limit applies to the message without its prefix: 5 bytes against 4.
  MessageReader small(4);
  auto big = feed(small, FrameMessage("hello"));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().Grpc(), GrpcCode::kResourceExhausted);
  EXPECT_EQ(big.error().Message(), "grpc: received message larger than max (5 vs. 4)");

  MessageReader two(100);
  // A unary answer has exactly one message, so a second one is an error even within the size
  // limit.
  EXPECT_FALSE(feed(two, FrameMessage("a") + FrameMessage("b")).ok());

  MessageReader compressed(100);
  std::string c = FrameMessage("a");
  // The first byte is the compression flag, and the reader refuses a message that has it set.
  c[0] = 1;
  EXPECT_FALSE(feed(compressed, c).ok());

  MessageReader cut(100);
  // Seven bytes are the full prefix and two of the five text bytes. Append accepts them, as more
  // could follow; the gap is reported only by Take.
  ASSERT_TRUE(feed(cut, FrameMessage("hello").substr(0, 7)).ok());
  EXPECT_EQ(cut.Take().error().Grpc(), GrpcCode::kInternal);
  MessageReader none(100);
  EXPECT_EQ(none.Take().error().Grpc(), GrpcCode::kInternal);
}

TEST(GrpcWireTest, ReaderParsesIntoTheMessageFromOnePieceOrSeveral) {
  api_video::GetRecordResponse sent;
  sent.set_record_id("r-1");
  sent.set_s3_dir_path("records/r-1");
  auto framed = FrameProto(sent);
  ASSERT_TRUE(framed.ok());
  ASSERT_EQ(*framed, FrameMessage(sent.SerializeAsString()));
  std::string garbage = FrameMessage("\xff\xff\xff");

  const auto* bytes = reinterpret_cast<const std::uint8_t*>(framed->data());
  for (std::size_t cut = 0; cut <= framed->size(); ++cut) {
    api_video::GetRecordResponse got;
    MessageReader reader(100, &got);
    ASSERT_TRUE(reader.Append(bytes, cut).ok()) << cut;
    ASSERT_TRUE(reader.Append(bytes + cut, framed->size() - cut).ok()) << cut;
    auto m = reader.Take();
    ASSERT_TRUE(m.ok()) << cut << ": " << m.error().Text();
    EXPECT_EQ(*m, "") << cut;
    EXPECT_EQ(got.record_id(), "r-1") << cut;
    EXPECT_EQ(got.s3_dir_path(), "records/r-1") << cut;

    if (cut > garbage.size()) continue;
    api_video::GetRecordResponse bad;
    MessageReader unparsable(100, &bad);
    const auto* g = reinterpret_cast<const std::uint8_t*>(garbage.data());
    ASSERT_TRUE(unparsable.Append(g, cut).ok());
    ASSERT_TRUE(unparsable.Append(g + cut, garbage.size() - cut).ok());
    auto e = unparsable.Take();
    ASSERT_FALSE(e.ok()) << cut;
    EXPECT_EQ(e.error().Grpc(), GrpcCode::kInternal);
    EXPECT_EQ(e.error().Message(), "grpc: failed to unmarshal the received message");
  }
}

}  // namespace
}  // namespace md::peers
