#pragma once
// Reading the store's answer without a generic HTTP parser: the head is scanned for the few fields
// the client uses (the status, the body's framing, whether the connection stays open, and the
// object's length, type, tag, date and range), and a body sent in chunks is decoded as it
// arrives. Strict where a store never strays and a lax reading could be fooled (line endings,
// folded lines, several or contradicting lengths, a head longer than kAnswerHeadLimit); lenient
// where stores differ (case of names, spaces around values, a status without its reason).
// Internal to HttpTransport.

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "storage/http_transport.h"

namespace md::storage {

// The longest head an answer may have, its empty line included.
inline constexpr std::size_t kAnswerHeadLimit = 8 * 1024;

// How the body after a head ends.
enum class BodyFraming {
  kNone,     // no body: an answer to HEAD, a 1xx, 204 or 304
  kLength,   // Content-Length bytes
  kChunked,  // chunks, up to the last one and its trailer
  kToEnd,    // everything up to the end of the connection
};

struct AnswerHead {
  HttpResponse response;  // the status and the fields the client reads; no body
  BodyFraming framing = BodyFraming::kNone;
  std::uint64_t length = 0;  // of a kLength body
  bool keep_alive = true;    // the connection may carry another exchange after this answer
};

// Scans the head at the start of `bytes` into `out`. Returns the head's size, its empty line
// included, once all of it is there, and 0 while it is not; sets `ec` (with the HTTP parser's
// error codes, whose texts the error messages carry) when the head is malformed or longer than
// kAnswerHeadLimit. `head_request`: the answer is to a HEAD, whose body is never sent.
std::size_t ScanAnswerHead(std::string_view bytes, bool head_request, AnswerHead& out,
                           boost::system::error_code& ec);

// Decodes a chunked body as its bytes arrive, in any split.
class ChunkedDecoder {
 public:
  struct Step {
    std::size_t used = 0;   // bytes of the input taken, the returned data included
    std::string_view data;  // body bytes found (a view into the input), at most the `max` asked
  };
  // Takes the framing at the start of `in` up to the next body bytes and returns them, or stops at
  // the end of `in` or of the body; sets `ec` on a malformed chunk.
  Step Next(std::string_view in, std::size_t max, boost::system::error_code& ec);
  // The last chunk and the trailer have been read.
  bool Done() const { return state_ == State::kDone; }

 private:
  enum class State {
    kSize,
    kExtension,
    kSizeEnd,
    kData,
    kDataEnd,
    kDataEndLf,
    kTrailer,
    kTrailerLine,
    kTrailerLineLf,
    kTrailerEndLf,
    kDone
  };
  State state_ = State::kSize;
  std::uint64_t size_ = 0;  // of the chunk being read: its size line's value, then what is left
  int digits_ = 0;
  std::size_t framing_ = 0;  // bytes of the current size line or of the trailer
};

}  // namespace md::storage
