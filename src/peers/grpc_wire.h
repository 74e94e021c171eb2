#pragma once
// The pieces of the gRPC wire format that a unary call over HTTP/2 needs: the 5-byte message
// prefix, the "grpc-timeout" text, "grpc-message" decoding, metadata checks and the status a
// response without "grpc-status" stands for. Pure functions; no I/O.

#include <chrono>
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

// Collects the DATA of one response into its single message. Thread-compatible.
class MessageReader {
 public:
  explicit MessageReader(std::size_t max_size) : max_size_(max_size) {}
  // Appends received bytes; an error when the message is compressed, larger than the limit, or
  // followed by a second one (a unary answer holds exactly one).
  Status Append(const std::uint8_t* data, std::size_t size);
  // The message, once it is complete; an error when the stream ended inside it or without one.
  Result<std::string> Take();

 private:
  std::size_t max_size_;
  std::string prefix_;
  std::optional<std::size_t> length_;
  std::string message_;
  bool complete_ = false;
};

}  // namespace md::peers
