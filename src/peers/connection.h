#pragma once
// Client connections to gRPC peers. One Connection per peer, made once at start from the peer's
// options and shared by every call for the life of the process. It holds no socket itself: each
// io_context keeps its own HTTP/2 connection to each host of the peer, so a call runs wholly on
// the thread of the coroutine that makes it.

#include <google/protobuf/message_lite.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "obs/meter.h"
#include "peers/h2_connection.h"
#include "util/context.h"
#include "util/result.h"

namespace md::peers {

// Transport security of a peer: plaintext unless `enabled`; the client certificate and key are each
// a file path or the PEM text itself.
struct TlsOptions {
  bool enabled = false;
  bool insecure_skip_verify = false;
  std::string cert;
  std::string private_key;
};

// What a peer adapter reads of its peer: where it is, how long a call may take (no limit when not
// positive) and how to secure the connection; `transport` is not configured (tests tune it).
struct ClientOptions {
  std::vector<std::string> hosts;
  std::chrono::nanoseconds request_timeout{0};
  TlsOptions tls;
  TransportOptions transport;
  // The peer's name in the call metrics (the configuration's name of its entry); empty: its calls
  // are not counted.
  std::string name;
};

// Largest message sent and received: whole files travel in one message.
inline constexpr int kMaxMessageSize = 2147483647;

using Timeout = std::optional<std::chrono::nanoseconds>;

// The hosts of one peer, taken in turn so that consecutive calls of a thread reach every host; a
// host whose connection failed is passed over while another one works, and is tried again after a
// backoff.
// Creation never connects; the first call on a thread does. Thread-safe.
class Connection {
 public:
  Connection(std::vector<std::shared_ptr<const HostTarget>> hosts, TransportOptions options,
             std::string name = {});
  ~Connection();

  // One unary call of `path` with `framed` (the serialized message behind its 5-byte prefix, see
  // FrameMessage): the answer's message or the call's error with its gRPC status. With
  // `response`, the answer is parsed into it as it arrives (an Internal error when it does not
  // parse) and the bytes returned are empty. The deadline is the earlier of `ctx`'s and now +
  // `timeout`; `ctx`'s outgoing metadata is sent (keys in lower case; pairs gRPC would reject
  // are left out) and its cancellation signal ends the call. Must be awaited on an io_context
  // run by one thread (the service's I/O pool has one per thread); it completes there.
  // While tracing is on, the call has a client span, whose W3C trace context goes out in the
  // "traceparent" and "tracestate" metadata (in place of any the context carried).
  boost::asio::awaitable<Result<std::string>> Call(
      const Context& ctx, Timeout timeout, std::string_view path, std::string framed,
      google::protobuf::MessageLite* response = nullptr) {
    return Run(ctx, timeout, path, nullptr, std::move(framed), response);
  }
  // The same call with `request` serialized where the connection needs its bytes, into no buffer
  // of its own: it is read when the call starts (and again if the call is tried once more), so it
  // must outlive the call, which is awaited at once. A request that cannot be serialized fails
  // with Internal before anything else.
  boost::asio::awaitable<Result<std::string>> Call(const Context& ctx, Timeout timeout,
                                                   std::string_view path,
                                                   const google::protobuf::MessageLite& request,
                                                   google::protobuf::MessageLite* response) {
    return Run(ctx, timeout, path, &request, std::string(), response);
  }

  std::size_t HostCount() const { return hosts_.size(); }

 private:
  // The series of one method: calls by gRPC code, and their latency.
  // gRPC status codes OK (0) to UNAUTHENTICATED (16), a series each.
  static constexpr std::size_t kCodes = 17;
  struct MethodMetrics {
    std::string path;
    obs::CounterSeries calls[kCodes];
    obs::HistogramSeries latency;
  };
  // The first kMethods methods called get series of their own; later ones share "other".
  static constexpr std::size_t kMethods = 16;

  const MethodMetrics* MetricsOf(std::string_view path);

  struct Host {
    std::shared_ptr<const HostTarget> target;
    std::uint64_t key;  // names the host's connection in each io_context
    std::shared_ptr<HostHealth> health;
  };
  // The host of a call on its thread's `turn`, passing over hosts in backoff while one is not.
  std::size_t Next(std::size_t turn) const;
  // The call, its message either `message` (serialized per try) or `framed`.
  boost::asio::awaitable<Result<std::string>> Run(const Context& ctx, Timeout timeout,
                                                  std::string_view path,
                                                  const google::protobuf::MessageLite* message,
                                                  std::string framed,
                                                  google::protobuf::MessageLite* response);

  // What a call holds for the transport while it runs, beside its message.
  struct CallParts {
    Metadata own;  // the pairs sent when the context's cannot be sent as they are
    std::shared_ptr<CancelSignal> cancel;
  };
  // The call as the transport takes it, or why it cannot start; it points into `ctx`, `framed`
  // and `parts`.
  Result<UnaryRequest> Prepare(const Context& ctx, Timeout timeout, std::string_view framed,
                               google::protobuf::MessageLite* response, CallParts& parts) const;

  TransportOptions options_;
  std::vector<Host> hosts_;
  std::string name_;
  // Filled once each, in order, under methods_mu_; read without a lock.
  std::atomic<MethodMetrics*> methods_[kMethods + 1] = {};
  std::mutex methods_mu_;
};

// Opens the connection to a peer: plaintext, or TLS with the client certificate and key, trusted
// roots taken from the certificate PEM and verification skipped when `tls.insecure_skip_verify` is
// set. A bad certificate or key is the only error.
Result<std::shared_ptr<Connection>> New(const ClientOptions& options);

// The error of a call to a peer without hosts.
Error NoAddressError();

}  // namespace md::peers
