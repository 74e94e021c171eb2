#pragma once
// The pieces of the gRPC wire format that a unary call over HTTP/2 needs: the 5-byte message
// prefix, the "grpc-timeout" text, "grpc-message" decoding, metadata checks and the status a
// response without "grpc-status" stands for. Pure functions; no I/O.

#include <google/protobuf/message_lite.h>

#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace md::peers {

// Length of the prefix of every message: a compression flag byte and a big-endian length.
inline constexpr std::size_t kMessagePrefixSize = 5;

// `payload` behind an uncompressed prefix.
std::string FrameMessage(std::string_view payload);

// Writes the uncompressed prefix of a message of `size` bytes to `p` (kMessagePrefixSize bytes).
inline void WritePrefix(std::uint8_t* p, std::size_t size) {
  const auto n = static_cast<std::uint32_t>(size);
  p[0] = 0;
  p[1] = static_cast<std::uint8_t>(n >> 24);
  p[2] = static_cast<std::uint8_t>(n >> 16);
  p[3] = static_cast<std::uint8_t>(n >> 8);
  p[4] = static_cast<std::uint8_t>(n);
}

// Whether `message`, of `size` bytes (its ByteSizeLong), can go out: of a size the prefix can
// carry, and complete.
inline bool Serializable(const google::protobuf::MessageLite& message, std::size_t size) {
  return size <= INT_MAX && message.IsInitialized();
}

// The error of a request that cannot be serialized.
inline Error MarshalError() {
  return Error::Grpc(GrpcCode::kInternal, "grpc: error while marshaling the request");
}

// A deadline as "grpc-timeout" wants it: at most eight digits and a unit, rounded up.
std::string EncodeTimeout(std::chrono::nanoseconds left);

// "grpc-message" with its %XX escapes decoded; a malformed escape stays as it is.
std::string DecodeGrpcMessage(std::string_view text);

// The code a response stands for that carries no "grpc-status": its HTTP status, mapped as gRPC
// clients do (a 200 that lacks the status altogether is handled by the caller).
GrpcCode CodeFromHttpStatus(int status);

// The "grpc-status" value: a known code; other numbers read as Unknown, garbage as nothing.
std::optional<GrpcCode> ParseGrpcStatus(std::string_view text);

// A metadata pair gRPC would send: a lower-case key of [0-9a-z_.-] and, unless the key ends in
// "-bin", a value of printable ASCII. Keys that the transport writes itself are refused too.
bool LegalMetadata(std::string_view key, std::string_view value);
bool IsBinaryKey(std::string_view key);

// Unpadded standard base64, the form "-bin" values travel in.
std::string Base64Unpadded(std::string_view bytes);

// Collects the DATA of one response into its single message, or parses it into `into` when set:
// where the message arrives whole in one piece, straight from that piece. Thread-compatible.
class MessageReader {
 public:
  explicit MessageReader(std::size_t max_size, google::protobuf::MessageLite* into = nullptr)
      : max_size_(max_size), into_(into) {}
  // Appends received bytes; an error when the message is compressed, larger than the limit, or
  // followed by a second one (a unary answer holds exactly one).
  Status Append(const std::uint8_t* data, std::size_t size);
  // The message, once it is complete (empty when parsed into `into`); an error when the stream
  // ended inside it or without one, or when it does not parse.
  Result<std::string> Take();

 private:
  // The length the prefix announces, checked; `prefix` holds kMessagePrefixSize bytes.
  Status Announce(const std::uint8_t* prefix);
  void Keep(const std::uint8_t* data, std::size_t size);

  std::size_t max_size_;
  google::protobuf::MessageLite* into_;
  std::string prefix_;
  std::optional<std::size_t> length_;
  std::string message_;
  bool complete_ = false;
  bool parsed_ = false;    // `into_` holds the message
  bool unparsed_ = false;  // the message did not parse
};

}  // namespace md::peers
