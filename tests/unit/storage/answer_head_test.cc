// The store answer's head and chunked body, read from bytes: what is taken from a store's head
// (in any case and spacing), what framing it gives the body, and what is refused and why.

#include "storage/answer_head.h"

#include <gtest/gtest.h>

#include <boost/beast/http/error.hpp>
#include <cctype>
#include <string>
#include <string_view>

namespace md::storage {
namespace {

using boost::beast::http::error;

struct Scanned {
  std::size_t size = 0;
  AnswerHead head;
  std::string error;  // the error's text, "" when none
};

Scanned Scan(std::string_view bytes, bool head_request = false) {
  Scanned s;
  boost::system::error_code ec;
  s.size = ScanAnswerHead(bytes, head_request, s.head, ec);
  if (ec) s.error = ec.message();
  return s;
}

TEST(AnswerHead, FieldsAndFramingOfWhatStoresSend) {
  const std::string head =
      "HTTP/1.1 206 Partial Content\r\n"
      "x-amz-request-id: 1A2B\r\n"
      "content-LENGTH:   5\r\n"  // any case, several spaces
      "ETag: \"abc\"\t\r\n"
      "Last-Modified: Sat, 02 Jan 2027 20:30:24 GMT\r\n"
      "Content-Range: bytes 0-4/10\r\n"
      "Content-Type: video/mp2t\r\n"
      "ETag: \"second\"\r\n"  // the first of a name sent twice counts
      "Connection: keep-alive\r\n"
      "\r\n";
  const Scanned s = Scan(head + "hello");
  ASSERT_EQ(s.error, "");
  EXPECT_EQ(s.size, head.size());
  const HttpResponse& r = s.head.response;
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.content_length, "5");
  EXPECT_EQ(r.etag, "\"abc\"");
  EXPECT_EQ(r.last_modified, "Sat, 02 Jan 2027 20:30:24 GMT");
  EXPECT_EQ(r.content_range, "bytes 0-4/10");
  EXPECT_EQ(r.content_type, "video/mp2t");
  EXPECT_EQ(s.head.framing, BodyFraming::kLength);
  EXPECT_EQ(s.head.length, 5u);
  EXPECT_TRUE(s.head.keep_alive);

  // A head is taken only once all of it is there, whatever byte it was cut at.
  for (std::size_t cut = 0; cut < head.size(); ++cut) {
    const Scanned part = Scan(std::string_view(head).substr(0, cut));
    EXPECT_EQ(part.size, 0u) << cut;
    EXPECT_EQ(part.error, "") << cut;
  }
}

TEST(AnswerHead, FramingAndKeepAlive) {
  struct Case {
    const char* name;
    std::string head;
    bool head_request;
    BodyFraming framing;
    bool keep_alive;
  };
  const Case cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n", false, BodyFraming::kLength, true},
      {"empty body", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, BodyFraming::kNone,
       true},
      {"chunked", "HTTP/1.1 404 Not Found\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n", false,
       BodyFraming::kChunked, true},
      {"to the end", "HTTP/1.1 500 Internal Server Error\r\n\r\n", false, BodyFraming::kToEnd,
       false},
      {"answer to HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n", true, BodyFraming::kNone,
       true},
      {"304", "HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\n\r\n", false, BodyFraming::kNone, true},
      {"204", "HTTP/1.1 204 No Content\r\n\r\n", false, BodyFraming::kNone, true},
      {"no reason", "HTTP/1.1 200\r\nContent-Length: 1\r\n\r\n", false, BodyFraming::kLength, true},
      {"close", "HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Length: 1\r\n\r\n", false,
       BodyFraming::kLength, false},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\n", false, BodyFraming::kLength,
       false},
      {"HTTP/1.0 kept alive",
       "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 1\r\n\r\n", false,
       BodyFraming::kLength, true},
  };
  for (const auto& c : cases) {
    const Scanned s = Scan(c.head, c.head_request);
    ASSERT_EQ(s.error, "") << c.name;
    EXPECT_EQ(s.size, c.head.size()) << c.name;
    EXPECT_EQ(s.head.framing, c.framing) << c.name;
    EXPECT_EQ(s.head.keep_alive, c.keep_alive) << c.name;
  }
}

TEST(AnswerHead, MalformedOrOversizedHeadsAreRefused) {
  struct Case {
    const char* name;
    std::string head;
    error why;
  };
  const Case cases[] = {
      {"not HTTP", "ICY 200 OK\r\n\r\n", error::bad_version},
      {"HTTP/2", "HTTP/2 200 OK\r\n\r\n", error::bad_version},
      {"short status", "HTTP/1.1 20 OK\r\n\r\n", error::bad_status},
      {"status glued to reason", "HTTP/1.1 200OK\r\n\r\n", error::bad_status},
      {"control in reason", "HTTP/1.1 200 O\x01K\r\n\r\n", error::bad_reason},
      {"bare line feed", "HTTP/1.1 200 OK\nContent-Length: 1\r\n\r\n", error::bad_line_ending},
      {"folded line", "HTTP/1.1 200 OK\r\nETag: \"a\r\n b\"\r\n\r\n", error::bad_obs_fold},
      {"no colon", "HTTP/1.1 200 OK\r\nETag\r\n\r\n", error::bad_field},
      {"empty name", "HTTP/1.1 200 OK\r\n: x\r\n\r\n", error::bad_field},
      {"space before colon", "HTTP/1.1 200 OK\r\nETag : x\r\n\r\n", error::bad_field},
      {"control in value", "HTTP/1.1 200 OK\r\nETag: a\x7f\r\n\r\n", error::bad_value},
      {"length not a number", "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n",
       error::bad_content_length},
      {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n",
       error::bad_content_length},
      {"length overflows", "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\n",
       error::bad_content_length},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\n",
       error::multiple_content_length},
      {"chunks and a length",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 1\r\n\r\n",
       error::bad_transfer_encoding},
      {"chunked not last", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
       error::bad_transfer_encoding},
      {"other coding only", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n",
       error::bad_transfer_encoding},
      {"head too long",
       "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(kAnswerHeadLimit, 'a') + "\r\n\r\n",
       error::header_limit},
      {"endless head without a line end", "HTTP/1.1 200 OK\r\nX: " + std::string(9000, 'a'),
       error::header_limit},
  };
  for (const auto& c : cases) {
    const Scanned s = Scan(c.head);
    EXPECT_EQ(s.error, boost::beast::http::make_error_code(c.why).message()) << c.name;
    EXPECT_EQ(s.size, 0u) << c.name;
  }
}

// Values are checked for control characters a word at a time and names compared a word at a
// time: every byte of either is seen, wherever it stands in the word, at any length.
TEST(AnswerHead, EveryByteOfAValueAndOfANameCounts) {
  const auto head_with = [](std::string_view field) {
    return "HTTP/1.1 200 OK\r\n" + std::string(field) + "\r\nContent-Length: 0\r\n\r\n";
  };
  for (std::size_t size = 1; size <= 20; ++size) {
    for (std::size_t at = 0; at < size; ++at) {
      SCOPED_TRACE(std::to_string(size) + " " + std::to_string(at));
      for (unsigned char bad : {0x00, 0x01, 0x0b, 0x1f, 0x7f}) {
        std::string value(size, 'v');
        value[at] = static_cast<char>(bad);
        EXPECT_EQ(Scan(head_with("ETag: " + value)).error,
                  boost::beast::http::make_error_code(error::bad_value).message())
            << int{bad};
      }
      // Inside a value (not at its ends, where blanks are trimmed): allowed, and kept.
      if (at == 0 || at + 1 == size) continue;
      for (unsigned char fine : {0x09, 0x20, 0x21, 0x7e, 0x80, 0xa0, 0xff}) {
        std::string value(size, 'v');
        value[at] = static_cast<char>(fine);
        const Scanned s = Scan(head_with("ETag: " + value));
        EXPECT_EQ(s.error, "") << int{fine};
        EXPECT_EQ(s.head.response.etag, value) << int{fine};
      }
    }
  }
  // Each name read (4 to 17 bytes long), in any case, and with any one byte turned into its other
  // case, or into the byte after or before it ('-' into ',', a letter into '@' or '`'): only the
  // letters' cases still name the field.
  struct Named {
    std::string name;
    std::string value;
  };
  const Named names[] = {{"ETag", "x"},           {"Content-Type", "x"},
                         {"Last-Modified", "x"},  {"Content-Range", "x"},
                         {"Content-Length", "7"}, {"Transfer-Encoding", "chunked"}};
  const auto read = [&](const std::string& field, const std::string& value) {
    const Scanned s = Scan("HTTP/1.1 200 OK\r\n" + field + ": " + value + "\r\n\r\n");
    EXPECT_EQ(s.error, "") << field;
    const HttpResponse& r = s.head.response;
    return !(r.content_type + r.etag + r.last_modified + r.content_range + r.content_length)
                .empty() ||
           s.head.framing == BodyFraming::kChunked;
  };
  for (const Named& n : names) {
    std::string upper = n.name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(read(upper, n.value)) << upper;
    for (std::size_t at = 0; at < n.name.size(); ++at) {
      const char c = n.name[at];
      for (char other :
           {static_cast<char>(c ^ 0x20), static_cast<char>(c + 1), static_cast<char>(c - 1)}) {
        std::string changed = n.name;
        changed[at] = other;
        const bool case_only = std::isalpha(static_cast<unsigned char>(c)) && other == (c ^ 0x20);
        EXPECT_EQ(read(changed, n.value), case_only) << n.name << " " << at << " " << int{other};
      }
    }
  }
}

// Decodes `wire` fed `step` bytes at a time into pieces of at most `max` bytes.
struct Decoded {
  std::string body;
  bool done = false;
  std::size_t used = 0;
  std::string error;
};

Decoded Decode(std::string_view wire, std::size_t step, std::size_t max) {
  Decoded out;
  ChunkedDecoder decoder;
  std::string pending;
  std::size_t fed = 0;
  while (!decoder.Done()) {
    if (pending.empty() || fed < wire.size()) {
      const std::size_t n = std::min(step, wire.size() - fed);
      if (n == 0 && pending.empty()) break;
      pending.append(wire.substr(fed, n));
      fed += n;
    }
    boost::system::error_code ec;
    const auto got = decoder.Next(pending, max, ec);
    if (ec) {
      out.error = ec.message();
      break;
    }
    EXPECT_LE(got.data.size(), max);
    out.body.append(got.data);
    out.used += got.used;
    pending.erase(0, got.used);
    if (got.used == 0 && fed == wire.size()) break;
  }
  out.done = decoder.Done();
  return out;
}

TEST(ChunkedBody, DecodesInAnySplitAndStopsAtItsEnd) {
  const std::string wire =
      "5;name=value\r\nhello\r\n"
      "1A\r\nabcdefghijklmnopqrstuvwxyz\r\n"
      "0\r\nX-Trailer: 1\r\n\r\n";
  for (std::size_t step : {1u, 2u, 7u, 1000u}) {
    for (std::size_t max : {1u, 3u, 64u}) {
      const Decoded d = Decode(wire + "NEXT", step, max);
      EXPECT_EQ(d.error, "") << step << " " << max;
      EXPECT_TRUE(d.done) << step << " " << max;
      EXPECT_EQ(d.body, "helloabcdefghijklmnopqrstuvwxyz") << step << " " << max;
      EXPECT_EQ(d.used, wire.size()) << "what follows the body is left: " << step << " " << max;
    }
  }
}

TEST(ChunkedBody, MalformedChunksAreRefused) {
  struct Case {
    const char* name;
    std::string wire;
    error why;
  };
  const Case cases[] = {
      {"no size", "\r\nabc\r\n0\r\n\r\n", error::bad_chunk},
      {"not hex", "5g\r\nhello\r\n0\r\n\r\n", error::bad_chunk},
      {"size overflows", "10000000000000000\r\n", error::bad_chunk},
      {"data longer than its size", "3\r\nhello\r\n0\r\n\r\n", error::bad_chunk},
      {"bare line feed", "5\nhello\r\n0\r\n\r\n", error::bad_chunk},
      {"endless extension", "5;" + std::string(5000, 'x') + "\r\n", error::bad_chunk_extension},
      {"endless trailer", "0\r\nX: " + std::string(5000, 'x'), error::header_limit},
  };
  for (const auto& c : cases) {
    const Decoded d = Decode(c.wire, 1000, 1000);
    EXPECT_EQ(d.error, boost::beast::http::make_error_code(c.why).message()) << c.name;
    EXPECT_FALSE(d.done) << c.name;
  }
}

}  // namespace
}  // namespace md::storage
