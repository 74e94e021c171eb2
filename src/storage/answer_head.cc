#include "storage/answer_head.h"

#include <array>
#include <boost/beast/http/error.hpp>
#include <cstdint>
#include <cstring>
#include <limits>

#include "util/strings.h"

namespace md::storage {

namespace {

using boost::beast::http::error;

// Control characters other than the tab: never in a reason or a value.
constexpr std::array<bool, 256> kControl = [] {
  std::array<bool, 256> control{};
  for (int c = 0; c < 256; ++c) control[c] = (c < 0x20 && c != '\t') || c == 0x7f;
  return control;
}();

// A word with no byte below 0x20 and none equal to 0x7f may still hold a tab, which is allowed:
// false means it holds no control character for sure.
bool MayHoldControl(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHigh = 0x8080808080808080;
  const std::uint64_t del = w ^ (0x7f * kOnes);
  // A byte below 0x20 (or a 0x7f, turned into zero) sets its high bit here; a byte of 0x80 and up
  // is masked out by ~w, and a borrow only runs on from a byte that is itself flagged.
  return ((((w - 0x20 * kOnes) & ~w) | ((del - kOnes) & ~del)) & kHigh) != 0;
}

bool HasControlByte(std::string_view s) {
  for (unsigned char c : s) {
    if (kControl[c]) return true;
  }
  return false;
}

// Eight bytes at a time (the last eight overlapping the ones before), a word byte by byte only
// when it may hold one.
bool HasControl(std::string_view s) {
  if (s.size() < 8) return HasControlByte(s);
  for (std::size_t i = 0;; i += 8) {
    if (i + 8 > s.size()) i = s.size() - 8;
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (MayHoldControl(w) && HasControlByte(s.substr(i, 8))) return true;
    if (i + 8 == s.size()) return false;
  }
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls `each` with every element of a comma-separated list, trimmed, empty ones left out.
template <class Each>
void ForEachElement(std::string_view list, Each&& each) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view element = Trim(list.substr(0, comma));
    if (!element.empty()) each(element);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

// The fields the client reads, by name.
enum class Field {
  kOther,
  kContentLength,
  kContentType,
  kETag,
  kLastModified,
  kContentRange,
  kTransferEncoding,
  kConnection
};

// A name the client reads, in lower case (letters and '-'), with the bit that sets a letter's
// case at each of its letters.
struct KnownName {
  char lower[24]{};
  char case_bits[24]{};
  std::size_t size = 0;

  constexpr explicit KnownName(std::string_view text) : size(text.size()) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      lower[i] = text[i];
      case_bits[i] = text[i] >= 'a' && text[i] <= 'z' ? 0x20 : 0;
    }
  }
};

std::uint64_t Word(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// `name` is `known` in any case: setting bit 5 of an upper-case letter lowers it, nothing but a
// letter turns into a letter so, and elsewhere the bytes must be equal. Eight bytes at a time
// (the last eight overlapping the ones before), as the names are 4 to 17 bytes long.
bool IsName(std::string_view name, const KnownName& known) {
  const std::size_t n = known.size;
  if (name.size() != n) return false;
  if (n < 8) {
    for (std::size_t i = 0; i < n; ++i) {
      if ((name[i] | known.case_bits[i]) != known.lower[i]) return false;
    }
    return true;
  }
  for (std::size_t i = 0;; i += 8) {
    if (i + 8 > n) i = n - 8;
    if ((Word(name.data() + i) | Word(known.case_bits + i)) != Word(known.lower + i)) return false;
    if (i + 8 == n) return true;
  }
}

constexpr KnownName kETagName("etag");
constexpr KnownName kConnectionName("connection");
constexpr KnownName kContentTypeName("content-type");
constexpr KnownName kLastModifiedName("last-modified");
constexpr KnownName kContentRangeName("content-range");
constexpr KnownName kContentLengthName("content-length");
constexpr KnownName kTransferEncodingName("transfer-encoding");

Field FieldOf(std::string_view name) {
  // By length first: most names of an answer are none of these, and that costs one comparison.
  switch (name.size()) {
    case 4:
      if (IsName(name, kETagName)) return Field::kETag;
      break;
    case 10:
      if (IsName(name, kConnectionName)) return Field::kConnection;
      break;
    case 12:
      if (IsName(name, kContentTypeName)) return Field::kContentType;
      break;
    case 13:
      if (IsName(name, kLastModifiedName)) return Field::kLastModified;
      if (IsName(name, kContentRangeName)) return Field::kContentRange;
      break;
    case 14:
      if (IsName(name, kContentLengthName)) return Field::kContentLength;
      break;
    case 17:
      if (IsName(name, kTransferEncodingName)) return Field::kTransferEncoding;
      break;
    default:
      break;
  }
  return Field::kOther;
}

// Keeps the first value of a field sent twice, as a lookup of the name would find.
void Keep(std::string& slot, bool& seen, std::string_view value) {
  if (seen) return;
  seen = true;
  slot.assign(value);
}

// The status line: "HTTP/1.x NNN[ reason]".
bool ScanStatusLine(std::string_view line, int& status, bool& http10,
                    boost::system::error_code& ec) {
  constexpr std::string_view kPrefix = "HTTP/1.";
  if (line.size() < kPrefix.size() + 1 || line.substr(0, kPrefix.size()) != kPrefix ||
      (line[kPrefix.size()] != '0' && line[kPrefix.size()] != '1')) {
    ec = error::bad_version;
    return false;
  }
  http10 = line[kPrefix.size()] == '0';
  line.remove_prefix(kPrefix.size() + 1);
  if (line.size() < 4 || line[0] != ' ') {
    ec = error::bad_status;
    return false;
  }
  status = 0;
  for (int i = 1; i <= 3; ++i) {
    if (line[i] < '0' || line[i] > '9') {
      ec = error::bad_status;
      return false;
    }
    status = status * 10 + (line[i] - '0');
  }
  line.remove_prefix(4);
  if (line.empty()) return true;
  if (line[0] != ' ') {
    ec = error::bad_status;
    return false;
  }
  if (HasControl(line)) {
    ec = error::bad_reason;
    return false;
  }
  return true;
}

bool ParseLength(std::string_view text, std::uint64_t& out) {
  if (text.empty()) return false;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
    n = n * 10 + digit;
  }
  out = n;
  return true;
}

}  // namespace

std::size_t ScanAnswerHead(std::string_view bytes, bool head_request, AnswerHead& out,
                           boost::system::error_code& ec) {
  ec = {};
  out = AnswerHead{};
  HttpResponse& response = out.response;
  bool http10 = false;
  bool close = false;
  bool keep_alive = false;
  bool has_length = false;
  bool transfer_encoding = false;
  bool chunked_last = false;
  bool seen_type = false, seen_tag = false, seen_date = false, seen_range = false;
  std::size_t pos = 0;
  for (bool first = true;; first = false) {
    const std::size_t window = std::min(bytes.size(), kAnswerHeadLimit);
    const void* found =
        pos < window ? std::memchr(bytes.data() + pos, '\n', window - pos) : nullptr;
    if (found == nullptr) {
      if (bytes.size() >= kAnswerHeadLimit) ec = error::header_limit;
      return 0;
    }
    const std::size_t lf = static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data());
    if (lf == pos || bytes[lf - 1] != '\r') {
      ec = error::bad_line_ending;
      return 0;
    }
    const std::string_view line = bytes.substr(pos, lf - 1 - pos);
    pos = lf + 1;
    if (first) {
      if (!ScanStatusLine(line, response.status, http10, ec)) return 0;
      continue;
    }
    if (line.empty()) break;  // the end of the head
    if (line.front() == ' ' || line.front() == '\t') {
      ec = error::bad_obs_fold;  // a folded line: no store sends one
      return 0;
    }
    const std::size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) {
      ec = error::bad_field;
      return 0;
    }
    const std::string_view name = line.substr(0, colon);
    // Space before the colon could make a name pass for another one: refused. Otherwise a name
    // is only compared with the ones read (which a name with other characters cannot match),
    // and the value of one not read is not looked at either.
    if (name.back() == ' ' || name.back() == '\t') {
      ec = error::bad_field;
      return 0;
    }
    const Field field = FieldOf(name);
    if (field == Field::kOther) continue;
    const std::string_view value = Trim(line.substr(colon + 1));
    if (HasControl(value)) {
      ec = error::bad_value;
      return 0;
    }
    switch (field) {
      case Field::kContentLength:
        if (has_length) {
          ec = error::multiple_content_length;
          return 0;
        }
        if (!ParseLength(value, out.length)) {
          ec = error::bad_content_length;
          return 0;
        }
        has_length = true;
        response.content_length.assign(value);
        break;
      case Field::kTransferEncoding: {
        bool bad = false;
        ForEachElement(value, [&](std::string_view coding) {
          // Chunked comes last, and once: anything after it would leave the body's end unknown.
          if (chunked_last) bad = true;
          chunked_last = EqualsIgnoreCase(coding, "chunked");
        });
        if (bad) {
          ec = error::bad_transfer_encoding;
          return 0;
        }
        transfer_encoding = true;
        break;
      }
      case Field::kConnection:
        ForEachElement(value, [&](std::string_view option) {
          if (EqualsIgnoreCase(option, "close")) close = true;
          if (EqualsIgnoreCase(option, "keep-alive")) keep_alive = true;
        });
        break;
      case Field::kContentType:
        Keep(response.content_type, seen_type, value);
        break;
      case Field::kETag:
        Keep(response.etag, seen_tag, value);
        break;
      case Field::kLastModified:
        Keep(response.last_modified, seen_date, value);
        break;
      case Field::kContentRange:
        Keep(response.content_range, seen_range, value);
        break;
      case Field::kOther:
        break;
    }
  }
  if (pos > kAnswerHeadLimit) {
    ec = error::header_limit;
    return 0;
  }
  // A coding other than chunked last leaves the body's end to the connection's, and a length
  // beside chunks contradicts them: neither is what a store sends.
  if (transfer_encoding && (!chunked_last || has_length)) {
    ec = error::bad_transfer_encoding;
    return 0;
  }
  out.keep_alive = !close && (!http10 || keep_alive);
  const int status = response.status;
  if (head_request || status / 100 == 1 || status == 204 || status == 304) {
    out.framing = BodyFraming::kNone;
  } else if (chunked_last) {
    out.framing = BodyFraming::kChunked;
  } else if (has_length) {
    out.framing = out.length == 0 ? BodyFraming::kNone : BodyFraming::kLength;
  } else {
    out.framing = BodyFraming::kToEnd;
    out.keep_alive = false;
  }
  return pos;
}

ChunkedDecoder::Step ChunkedDecoder::Next(std::string_view in, std::size_t max,
                                          boost::system::error_code& ec) {
  // Longest size line (with its extensions) and trailer taken.
  constexpr std::size_t kFramingLimit = 4096;
  ec = {};
  Step step;
  std::size_t i = 0;
  const auto fail = [&](error e) {
    ec = e;
    step.used = i;
    return step;
  };
  while (i < in.size() && state_ != State::kDone) {
    if (state_ == State::kData) {
      const std::size_t n = static_cast<std::size_t>(
          std::min<std::uint64_t>({size_, in.size() - i, static_cast<std::uint64_t>(max)}));
      if (n == 0) break;
      step.data = in.substr(i, n);
      i += n;
      size_ -= n;
      if (size_ == 0) state_ = State::kDataEnd;
      break;
    }
    const char c = in[i++];
    switch (state_) {
      case State::kSize: {
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') digit = (c | 0x20) - 'a' + 10;
        if (digit >= 0) {
          if (size_ > (std::numeric_limits<std::uint64_t>::max() >> 4))
            return fail(error::bad_chunk);
          size_ = size_ * 16 + static_cast<std::uint64_t>(digit);
          ++digits_;
          break;
        }
        if (digits_ == 0) return fail(error::bad_chunk);
        if (c == '\r') {
          state_ = State::kSizeEnd;
        } else if (c == ';' || c == ' ' || c == '\t') {
          state_ = State::kExtension;
          framing_ = 0;
        } else {
          return fail(error::bad_chunk);
        }
        break;
      }
      case State::kExtension:
        if (c == '\r') {
          state_ = State::kSizeEnd;
        } else if (c == '\n' || ++framing_ > kFramingLimit) {
          return fail(error::bad_chunk_extension);
        }
        break;
      case State::kSizeEnd:
        if (c != '\n') return fail(error::bad_chunk);
        digits_ = 0;
        framing_ = 0;
        state_ = size_ == 0 ? State::kTrailer : State::kData;
        break;
      case State::kDataEnd:
        if (c != '\r') return fail(error::bad_chunk);
        state_ = State::kDataEndLf;
        break;
      case State::kDataEndLf:
        if (c != '\n') return fail(error::bad_chunk);
        state_ = State::kSize;
        break;
      case State::kTrailer:
        if (c == '\r') {
          state_ = State::kTrailerEndLf;
        } else if (c == '\n') {
          return fail(error::bad_chunk);
        } else {
          state_ = State::kTrailerLine;
        }
        break;
      case State::kTrailerLine:
        if (++framing_ > kFramingLimit) return fail(error::header_limit);
        if (c == '\r') state_ = State::kTrailerLineLf;
        if (c == '\n') return fail(error::bad_chunk);
        break;
      case State::kTrailerLineLf:
        if (c != '\n') return fail(error::bad_chunk);
        state_ = State::kTrailer;
        break;
      case State::kTrailerEndLf:
        if (c != '\n') return fail(error::bad_chunk);
        state_ = State::kDone;
        break;
      case State::kData:
      case State::kDone:
        break;
    }
  }
  step.used = i;
  return step;
}

}  // namespace md::storage
