#pragma once
// Errors as values. An Error is an immutable chain: a message, an optional kind tag (a gRPC status
// code, an HTTP status, or a sentinel identity) and the wrapped cause. Text() reads like a chain:
// "S3 error: <cause>". Result<T> holds a T or an Error; exceptions never carry these across
// modules.

#include <cassert>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace md {

// gRPC status codes, mirrored here so that layers without gRPC can reason about them.
enum class GrpcCode : int {
  kOk = 0,
  kCancelled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

// Name of a code as gRPC writes it ("Internal", "NotFound", ...).
std::string_view GrpcCodeName(GrpcCode code);

class Error {
 public:
  // A plain error with a message.
  explicit Error(std::string message);

  // An error of a failed gRPC call (or one that must be reported as such).
  static Error Grpc(GrpcCode code, std::string message);
  // An error that carries the HTTP status it should be answered with.
  static Error Http(int status, std::string message);
  // A request that must be aborted as an internal failure (answered 500 at the edge).
  static Error Internal(std::string message);
  // A sentinel: a named error value that others test for with Is().
  static Error Sentinel(std::string message);

  // New error whose text is "<context>: <this text>" and whose cause is this error.
  [[nodiscard]] Error Wrap(std::string context) const;
  // New error whose text is "<this text>: <sentinel text>" and which Is(sentinel). Used where a
  // library's text is followed by the error value callers test for ("...: file not found").
  [[nodiscard]] static Error WithSentinel(std::string text, const Error& sentinel);
  // New error whose text is `text` alone and which Is(sentinel): for a sentinel that sorts errors
  // of many texts (every store's wording of a missing object) without adding its own.
  [[nodiscard]] static Error Classified(std::string text, const Error& sentinel);

  // The whole chain as text.
  [[nodiscard]] std::string Text() const;
  // This link's own message, without its causes.
  [[nodiscard]] const std::string& Message() const;

  // True when this error or any cause is (the same instance as) the sentinel.
  [[nodiscard]] bool Is(const Error& sentinel) const;
  // The first gRPC status code found along the chain, if any.
  [[nodiscard]] std::optional<GrpcCode> Grpc() const;
  // The first HTTP status found along the chain, if any.
  [[nodiscard]] std::optional<int> HttpStatus() const;
  // True when the chain holds an internal-failure marker.
  [[nodiscard]] bool IsInternal() const;
  // "rpc error: code = %s desc = %s" for gRPC errors, Text() otherwise.
  [[nodiscard]] std::string GrpcText() const;

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT
  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;
inline Status Ok() {
  return {};
}

}  // namespace md
