#pragma once
// One HTTP/2 connection to one host of a gRPC peer, owned by one io_context: every member runs on
// that context's thread, so nothing here locks. HTTP/2 framing, HPACK and flow control are
// nghttp2's; this class moves bytes between it and the socket and turns streams into unary calls.
// A connection reads only while it has work (calls in flight, an unanswered ping, the server's
// first SETTINGS still due), and one timer serves the deadlines, cancellations and keepalive of
// all its calls, so an idle one leaves its io_context free to run out of work.

#include <google/protobuf/message_lite.h>

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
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

#include "util/context.h"
#include "util/result.h"

namespace md::peers {

// Settings of the HTTP/2 transport; the defaults suit production.
struct TransportOptions {
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(20);
  // A ping goes out when nothing was heard for this long while the connection has work; the
  // connection (and its host) counts as failed when the ack is not back within the timeout.
  // Servers refuse pings more often than every 5 minutes on a silent connection by default.
  std::chrono::nanoseconds keepalive_time = std::chrono::minutes(5);
  std::chrono::nanoseconds keepalive_timeout = std::chrono::seconds(20);
  // How often a connection with calls in flight looks for calls whose caller went away (their
  // deadlines are kept exactly); an idle connection stops looking, and so leaves its io_context
  // free to run out of work, at most this long after its last call.
  std::chrono::nanoseconds sweep_interval = std::chrono::milliseconds(50);
  std::size_t max_receive_message_size = 2147483647;
  std::size_t max_send_message_size = 2147483647;
  // Reconnect backoff of a failed host: initial, growth factor, ceiling (each +-20 % jitter).
  std::chrono::nanoseconds backoff_initial = std::chrono::seconds(1);
  double backoff_multiplier = 1.6;
  std::chrono::nanoseconds backoff_max = std::chrono::minutes(2);
};

// Where a host is and how to secure it. Immutable; shared by the connections of every thread.
struct HostTarget {
  std::string authority;  // "host:port" as configured
  std::string name;       // host name or address, without brackets
  std::string port;
  std::shared_ptr<boost::asio::ssl::context> tls;  // null: plaintext
  bool verify = true;                              // check the server's name (TLS only)
};

// Whether a host works, seen by the connections of every thread. Lock-free except for the text
// of the last failure, which is only touched when a host fails or is skipped.
class HostHealth {
 public:
  explicit HostHealth(const TransportOptions& options) : options_(options) {}
  bool InBackoff(std::chrono::steady_clock::time_point now) const;
  void MarkHealthy();
  void MarkFailed(const std::string& error);
  std::string LastError() const;

 private:
  TransportOptions options_;
  std::atomic<int> failures_{0};
  std::atomic<std::int64_t> retry_at_{0};  // steady clock, nanoseconds since its epoch
  mutable std::mutex mu_;
  std::string last_error_;
};

// One unary call as the transport sends it. It only points at what the caller holds: the
// connection copies what it needs when the call starts, and reads `cancel` until the call's
// outcome is handed over.
struct UnaryRequest {
  std::string_view path;  // "/pkg.Service/Method"
  std::string_view body;  // the message behind its 5-byte prefix
  // Legal, "-bin" values encoded; may be null.
  const Metadata* metadata = nullptr;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  const CancelSignal* cancel = nullptr;  // may be null
  // Where the answer's message is parsed, straight from the received frames; null: its bytes are
  // the call's result. Touched only until the call completes.
  google::protobuf::MessageLite* response = nullptr;
};

struct UnaryOutcome {
  // The answer's message, or nothing when it was parsed into the request's `response`.
  Result<std::string> result = Error("call not finished");
  // The server cannot have seen the request (refused by GOAWAY, or a reused connection that
  // turned out closed): one more try on a fresh connection is safe.
  bool retryable = false;
};

// The continuation of a call waiting for its outcome.
class UnaryCompletion {
 public:
  virtual ~UnaryCompletion() = default;
  // Hands the outcome over on the call's own executor, never inline; `self` owns this
  // completion, which goes with the outcome.
  virtual void Complete(std::unique_ptr<UnaryCompletion> self, UnaryOutcome outcome) = 0;
};

class H2Connection {
 public:
  // Does not connect; the first call does.
  static std::shared_ptr<H2Connection> Create(boost::asio::any_io_executor executor,
                                              std::shared_ptr<const HostTarget> target,
                                              std::shared_ptr<HostHealth> health,
                                              const TransportOptions& options);
  virtual ~H2Connection() = default;

  // False once the connection failed, was closed or was told to go away.
  virtual bool Accepting() const = 0;
  // Runs one call to its end. Must be awaited on the connection's io_context, with the
  // connection held meanwhile.
  boost::asio::awaitable<UnaryOutcome> Unary(const UnaryRequest& request);
  // Drops everything without completing any call (the io_context is going away).
  virtual void Shutdown() = 0;

 private:
  // Starts the call; `done` is completed exactly once, unless the connection is shut down.
  virtual void Start(const UnaryRequest& request, std::unique_ptr<UnaryCompletion> done) = 0;
};

namespace detail {

// Blocks of `Size` bytes freed by this thread, kept for its next ones: a call's completion is
// made and freed once per call.
template <std::size_t Size>
class ThreadBlocks {
 public:
  static void* Take() {
    if (Alive()) {
      auto& free = List().blocks;
      if (!free.empty()) {
        void* p = free.back();
        free.pop_back();
        return p;
      }
    }
    return ::operator new(Size);
  }
  static void Give(void* p) {
    if (Alive()) {
      auto& free = List().blocks;
      if (free.size() < kKept) {
        free.push_back(p);
        return;
      }
    }
    ::operator delete(p);
  }

 private:
  static constexpr std::size_t kKept = 16;
  struct FreeList {
    std::vector<void*> blocks;
    ~FreeList() {
      Alive() = false;
      for (void* p : blocks) ::operator delete(p);
    }
  };
  // Trivially destructible: still readable while the thread's list goes away, and after.
  static bool& Alive() {
    thread_local bool alive = true;
    return alive;
  }
  static FreeList& List() {
    thread_local FreeList list;
    return list;
  }
};

template <class Handler>
class HandlerCompletion final : public UnaryCompletion {
 public:
  explicit HandlerCompletion(Handler h) : handler_(std::move(h)) {}

  static void* operator new(std::size_t size) {
    return size == sizeof(HandlerCompletion) ? ThreadBlocks<sizeof(HandlerCompletion)>::Take()
                                             : ::operator new(size);
  }
  static void operator delete(void* p, std::size_t size) {
    if (size == sizeof(HandlerCompletion)) {
      ThreadBlocks<sizeof(HandlerCompletion)>::Give(p);
    } else {
      ::operator delete(p);
    }
  }
  void Complete(std::unique_ptr<UnaryCompletion> self, UnaryOutcome outcome) override {
    outcome_.emplace(std::move(outcome));
    auto ex = boost::asio::get_associated_executor(handler_);
    // One small function goes through the queue, the handler and its outcome stay here; run
    // there, it resumes the call at once. Dropped unrun, it drops the call.
    std::unique_ptr<HandlerCompletion> own(static_cast<HandlerCompletion*>(self.release()));
    boost::asio::post(ex, [own = std::move(own)]() mutable {
      std::move(own->handler_)(std::move(*own->outcome_));
    });
  }

 private:
  Handler handler_;
  std::optional<UnaryOutcome> outcome_;  // not default-built: that would make an Error
};

}  // namespace detail

inline boost::asio::awaitable<UnaryOutcome> H2Connection::Unary(const UnaryRequest& request) {
  // The call starts when awaited; the request is the awaiting caller's and outlives the wait.
  auto start = [this, &request](auto handler) {
    Start(request,
          std::make_unique<detail::HandlerCompletion<decltype(handler)>>(std::move(handler)));
  };
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(UnaryOutcome)>(
      std::move(start), boost::asio::use_awaitable);
}

}  // namespace md::peers
