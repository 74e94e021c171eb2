// A store's answer, from its bytes: the head scanned as the transport does, as an answer to a GET
// and to a HEAD, then what follows it decoded as a chunked body, fed in pieces of the sizes the
// input's first byte picks. Beyond memory safety it checks that a scan never claims more than it
// was given or more than the head limit, that a head cut short is never taken, that a scanned
// head's framing agrees with its fields, and that the chunked decoder's output is a part of its
// input in every split alike.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "storage/answer_head.h"

namespace {

using namespace md::storage;

void Expect(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "store_answer: %s\n", what);
  std::abort();
}

struct Decoded {
  std::string body;
  bool done = false;
  bool failed = false;
  std::size_t used = 0;
};

Decoded Decode(std::string_view wire, std::size_t step, std::size_t max) {
  Decoded out;
  ChunkedDecoder decoder;
  std::size_t fed = 0;  // bytes handed to the decoder so far
  while (!decoder.Done()) {
    fed = std::min(wire.size(), std::max(fed, out.used) + step);
    const std::string_view in = wire.substr(out.used, fed - out.used);
    boost::system::error_code ec;
    const auto next = decoder.Next(in, max, ec);
    Expect(next.used <= in.size(), "the decoder took more than it was given");
    Expect(next.data.size() <= max, "a piece is larger than asked");
    if (!next.data.empty()) {
      Expect(next.data.data() >= in.data() &&
                 next.data.data() + next.data.size() <= in.data() + next.used,
             "a piece lies outside what the decoder took");
    }
    out.body.append(next.data);
    out.used += next.used;
    if (ec) {
      out.failed = true;
      break;
    }
    if (next.used == 0 && fed == wire.size()) break;
  }
  out.done = decoder.Done();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 16;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  for (const bool head_request : {false, true}) {
    AnswerHead head;
    boost::system::error_code ec;
    const std::size_t n = ScanAnswerHead(bytes, head_request, head, ec);
    Expect(n <= bytes.size() && n <= kAnswerHeadLimit, "a head longer than its input or limit");
    if (ec || n == 0) continue;
    Expect(bytes.substr(n - 4, 4) == "\r\n\r\n", "a head that does not end in an empty line");
    AnswerHead again;
    Expect(ScanAnswerHead(bytes.substr(0, n - 1), head_request, again, ec) == 0,
           "a head taken before its end");
    Expect(head.response.status >= 0 && head.response.status <= 999, "a status of four digits");
    if (head_request) Expect(head.framing == BodyFraming::kNone, "a body after a HEAD");
    if (head.framing == BodyFraming::kLength) {
      Expect(head.length > 0 && !head.response.content_length.empty(), "a length from nowhere");
    }
    if (head.framing == BodyFraming::kToEnd) Expect(!head.keep_alive, "a body to the end kept");
  }

  // The bytes as a chunked body: the same result however they arrive and are taken.
  const Decoded one = Decode(bytes, bytes.size() + 1, bytes.size() + 1);
  const Decoded split = Decode(bytes, step, 1 + data[0] / 16);
  Expect(one.done == split.done && one.failed == split.failed, "the split changed the outcome");
  if (!one.failed) {
    Expect(one.body == split.body && one.used == split.used, "the split changed the body");
  }
  Expect(one.body.size() <= bytes.size(), "a body longer than its chunks");
  return 0;
}
