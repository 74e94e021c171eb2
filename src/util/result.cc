#include "util/result.h"

#include <fmt/format.h>

namespace md {

namespace {
enum class Kind { kPlain, kGrpc, kHttp, kInternal, kSentinel };
}  // namespace

struct Error::Node {
  Kind kind = Kind::kPlain;
  int code = 0;
  std::string message;
  std::shared_ptr<const Node> cause;
  // For WithSentinel and Classified: the link that Is() matches, whose text is appended after
  // ours unless `quiet_tail`.
  std::shared_ptr<const Node> tail;
  bool quiet_tail = false;
};

std::string_view GrpcCodeName(GrpcCode code) {
  switch (code) {
    case GrpcCode::kOk:
      return "OK";
    case GrpcCode::kCancelled:
      return "Canceled";
    case GrpcCode::kUnknown:
      return "Unknown";
    case GrpcCode::kInvalidArgument:
      return "InvalidArgument";
    case GrpcCode::kDeadlineExceeded:
      return "DeadlineExceeded";
    case GrpcCode::kNotFound:
      return "NotFound";
    case GrpcCode::kAlreadyExists:
      return "AlreadyExists";
    case GrpcCode::kPermissionDenied:
      return "PermissionDenied";
    case GrpcCode::kResourceExhausted:
      return "ResourceExhausted";
    case GrpcCode::kFailedPrecondition:
      return "FailedPrecondition";
    case GrpcCode::kAborted:
      return "Aborted";
    case GrpcCode::kOutOfRange:
      return "OutOfRange";
    case GrpcCode::kUnimplemented:
      return "Unimplemented";
    case GrpcCode::kInternal:
      return "Internal";
    case GrpcCode::kUnavailable:
      return "Unavailable";
    case GrpcCode::kDataLoss:
      return "DataLoss";
    case GrpcCode::kUnauthenticated:
      return "Unauthenticated";
  }
  // Reached by a value outside the enumerators, which a cast from an integer can produce.
  return "Unknown";
}

Error::Error(std::string message) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  node_ = std::move(n);
}

Error Error::Grpc(GrpcCode code, std::string message) {
  auto n = std::make_shared<Node>();
  n->kind = Kind::kGrpc;
  n->code = static_cast<int>(code);
  n->message = std::move(message);
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

Error Error::Http(int status, std::string message) {
  auto n = std::make_shared<Node>();
  n->kind = Kind::kHttp;
  n->code = status;
  n->message = std::move(message);
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

Error Error::Internal(std::string message) {
  auto n = std::make_shared<Node>();
  n->kind = Kind::kInternal;
  n->message = std::move(message);
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

Error Error::Sentinel(std::string message) {
  auto n = std::make_shared<Node>();
  n->kind = Kind::kSentinel;
  n->message = std::move(message);
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

Error Error::Wrap(std::string context) const {
  auto n = std::make_shared<Node>();
  n->message = std::move(context);
  // The cause is shared, not copied, so its node keeps its address and Is() still matches it
  // through the wrapper.
  n->cause = node_;
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

Error Error::WithSentinel(std::string text, const Error& sentinel) {
  auto n = std::make_shared<Node>();
  n->message = std::move(text);
  n->tail = sentinel.node_;
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

Error Error::Classified(std::string text, const Error& sentinel) {
  auto n = std::make_shared<Node>();
  n->message = std::move(text);
  n->tail = sentinel.node_;
  n->quiet_tail = true;
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

std::string Error::Text() const {
  std::string out;
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (!out.empty()) out += ": ";
    if (n->kind == Kind::kGrpc) {
      out += fmt::format("rpc error: code = {} desc = {}",
                         GrpcCodeName(static_cast<GrpcCode>(n->code)), n->message);
    } else {
      out += n->message;
    }
    if (n->tail && !n->quiet_tail) {
      out += ": ";
      out += n->tail->message;
    }
  }
  return out;
}

const std::string& Error::Message() const {
  return node_->message;
}

// Compares node addresses, not texts: two sentinels made with the same message differ, while
// copies of one sentinel match.
bool Error::Is(const Error& sentinel) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == sentinel.node_.get() || n->tail.get() == sentinel.node_.get()) return true;
  }
  return false;
}

// With several gRPC links the outermost code wins; a code on a tail is not seen.
std::optional<GrpcCode> Error::Grpc() const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->kind == Kind::kGrpc) return static_cast<GrpcCode>(n->code);
  }
  return std::nullopt;
}

std::optional<int> Error::HttpStatus() const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->kind == Kind::kHttp) return n->code;
  }
  return std::nullopt;
}

// Looks for the mark set by Internal(); a gRPC error with code kInternal does not count.
bool Error::IsInternal() const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->kind == Kind::kInternal) return true;
  }
  return false;
}

std::string Error::GrpcText() const {
  return Text();
}

}  // namespace md
