#include "peers/grpc_wire.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>

namespace md::peers {

std::string FrameMessage(std::string_view payload) {
  std::string out(kMessagePrefixSize + payload.size(), '\0');
  const auto n = static_cast<std::uint32_t>(payload.size());
  // The length is big-endian; byte 0 stays zero for uncompressed. A payload of 300 bytes gets the
  // prefix 00 00 00 01 2C.
  out[1] = static_cast<char>(n >> 24);
  out[2] = static_cast<char>(n >> 16);
  out[3] = static_cast<char>(n >> 8);
  out[4] = static_cast<char>(n);
  if (!payload.empty()) std::memcpy(out.data() + kMessagePrefixSize, payload.data(), n);
  return out;
}

std::string EncodeTimeout(std::chrono::nanoseconds left) {
  constexpr std::int64_t kMax = 99'999'999;
  struct Unit {
    std::int64_t ns;
    char letter;
  };
  constexpr std::array<Unit, 6> kUnits{{{1, 'n'},
                                        {1'000, 'u'},
                                        {1'000'000, 'm'},
                                        {1'000'000'000, 'S'},
                                        {60'000'000'000, 'M'},
                                        {3'600'000'000'000, 'H'}}};
  // Nothing below 1 ns is sent, so an expired deadline becomes "1n". The finest unit that fits
  // eight digits is chosen: 250 ms is 250,000,000 ns, one digit too many, so it goes out as
  // "250000u".
  const std::int64_t ns = std::max<std::int64_t>(left.count(), 1);
  for (const auto& u : kUnits) {
    const std::int64_t v = (ns + u.ns - 1) / u.ns;
    if (v <= kMax) return fmt::format("{}{}", v, u.letter);
  }
  return fmt::format("{}H", kMax);
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string DecodeGrpcMessage(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A % that starts no full escape is copied and the scan goes on from the next character: %%41
    // gives %A.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = HexValue(text[i + 1]);
      const int lo = HexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

GrpcCode CodeFromHttpStatus(int status) {
  switch (status) {
    case 400:
      return GrpcCode::kInternal;
    case 401:
      return GrpcCode::kUnauthenticated;
    case 403:
      return GrpcCode::kPermissionDenied;
    case 404:
      return GrpcCode::kUnimplemented;
    case 429:
    case 502:
    case 503:
    case 504:
      return GrpcCode::kUnavailable;
    default:
      return GrpcCode::kUnknown;
  }
}

std::optional<GrpcCode> ParseGrpcStatus(std::string_view text) {
  // Nine digits at most keep v below the limit of int. "16" is the last known code; "17" reads as
  // Unknown.
  if (text.empty() || text.size() > 9) return std::nullopt;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v > static_cast<int>(GrpcCode::kUnauthenticated)) return GrpcCode::kUnknown;
  return static_cast<GrpcCode>(v);
}

bool IsBinaryKey(std::string_view key) {
  // The bare suffix is not a binary key: something must precede it.
  return key.size() > 4 && key.substr(key.size() - 4) == "-bin";
}

namespace {

constexpr std::array<bool, 256> kKeyChars = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  t['_'] = t['-'] = t['.'] = true;
  return t;
}();

}  // namespace

bool LegalMetadata(std::string_view key, std::string_view value) {
  if (key.empty()) return false;
  for (char c : key) {
    if (!kKeyChars[static_cast<unsigned char>(c)]) return false;
  }
  for (std::string_view reserved : {"te", "content-type", "grpc-timeout", "user-agent", "host",
                                    "connection", "grpc-encoding", "grpc-accept-encoding"}) {
    if (key == reserved) return false;
  }
  if (IsBinaryKey(key)) return true;
  for (char c : value) {
    if (static_cast<unsigned char>(c - 0x20) > 0x7e - 0x20) return false;
  }
  return true;
}

std::string Base64Unpadded(std::string_view bytes) {
  // EVP_EncodeBlock writes padded text and a closing zero byte, hence the extra one. Four bytes
  // need 9: 8 characters, the last two of them =, and the zero; 6 characters remain.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

Status MessageReader::Announce(const std::uint8_t* p) {
  if (p[0] != 0) {
    return Error::Grpc(GrpcCode::kInternal,
                       "compressed message received without a negotiated encoding");
  }
  const std::size_t len = (std::size_t{p[1]} << 24) | (std::size_t{p[2]} << 16) |
                          (std::size_t{p[3]} << 8) | std::size_t{p[4]};
  if (len > max_size_) {
    return Error::Grpc(
        GrpcCode::kResourceExhausted,
        fmt::format("grpc: received message larger than max ({} vs. {})", len, max_size_));
  }
  length_ = len;
  return Ok();
}

void MessageReader::Keep(const std::uint8_t* data, std::size_t size) {
  if (into_ == nullptr) {
    message_.assign(reinterpret_cast<const char*>(data), size);
  } else if (into_->ParseFromArray(data, static_cast<int>(size))) {
    parsed_ = true;
  } else {
    unparsed_ = true;
  }
  complete_ = true;
}

Status MessageReader::Append(const std::uint8_t* data, std::size_t size) {
  if (!complete_ && !length_ && prefix_.empty() && size >= kMessagePrefixSize) {
    // The usual answer: prefix and message in one piece, read where they lie.
    if (auto st = Announce(data); !st) return st;
    if (size - kMessagePrefixSize >= *length_) {
      Keep(data + kMessagePrefixSize, *length_);
      if (size - kMessagePrefixSize > *length_) {
        return Error::Grpc(GrpcCode::kInternal, "more than one message in a unary answer");
      }
      return Ok();
    }
    prefix_.assign(reinterpret_cast<const char*>(data), kMessagePrefixSize);
    data += kMessagePrefixSize;
    size -= kMessagePrefixSize;
    // A hostile prefix cannot make us reserve gigabytes before any of it arrived.
    message_.reserve(std::min<std::size_t>(*length_, 16u << 20));
  }
  while (size > 0) {
    if (complete_)
      return Error::Grpc(GrpcCode::kInternal, "more than one message in a unary answer");
    if (!length_) {
      const std::size_t take = std::min(size, kMessagePrefixSize - prefix_.size());
      prefix_.append(reinterpret_cast<const char*>(data), take);
      data += take;
      size -= take;
      if (prefix_.size() < kMessagePrefixSize) return Ok();
      if (auto st = Announce(reinterpret_cast<const std::uint8_t*>(prefix_.data())); !st) {
        return st;
      }
      message_.reserve(std::min<std::size_t>(*length_, 16u << 20));
    }
    const std::size_t take = std::min(size, *length_ - message_.size());
    message_.append(reinterpret_cast<const char*>(data), take);
    data += take;
    size -= take;
    if (message_.size() == *length_) complete_ = true;
  }
  if (length_ && message_.size() == *length_) complete_ = true;
  return Ok();
}

Result<std::string> MessageReader::Take() {
  if (!complete_) {
    if (!length_ && prefix_.empty()) {
      return Error::Grpc(GrpcCode::kInternal, "no message in a unary answer");
    }
    return Error::Grpc(GrpcCode::kInternal, "stream ended inside a message");
  }
  if (into_ != nullptr && !parsed_ && !unparsed_) {
    // Gathered from several pieces: parsed now.
    if (into_->ParseFromString(message_)) {
      parsed_ = true;
    } else {
      unparsed_ = true;
    }
    std::string().swap(message_);
  }
  if (unparsed_) {
    return Error::Grpc(GrpcCode::kInternal, "grpc: failed to unmarshal the received message");
  }
  return std::move(message_);
}

}  // namespace md::peers
