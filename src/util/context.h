#pragma once
// The request context: an immutable chain of values handed down every call made for one request.
// It carries what the request logger, the access middlewares and the tracer put in it, the gRPC
// metadata to send to peers, an optional deadline and the request's cancellation signal.
// Copying is cheap (one shared pointer, two atomic counts); calls that do not keep it take it by
// const reference. A Context is safe to read from any thread.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace md {

// Raised once when the request ends early (the client went away). Thread-safe.
class CancelSignal {
 public:
  using Callback = std::function<void()>;
  // Runs `cb` at once if already cancelled; otherwise on Cancel(). Returns an id for Unsubscribe.
  std::uint64_t Subscribe(Callback cb);
  void Unsubscribe(std::uint64_t id);
  void Cancel();
  bool Cancelled() const;

 private:
  mutable std::mutex mu_;
  // Written under mu_; read without it by Cancelled(), which a request asks at every step.
  std::atomic<bool> cancelled_{false};
  std::uint64_t next_id_ = 1;
  std::vector<std::pair<std::uint64_t, Callback>> callbacks_;
};

using Metadata = std::vector<std::pair<std::string, std::string>>;

class Context {
 public:
  // The empty background context.
  Context() = default;
  static Context Background() { return {}; }

  // A child that carries `value` under `key` (a later value under the same key shadows earlier).
  // The value lives in the child's node: one allocation, whatever its size.
  template <class T>
  [[nodiscard]] Context WithValue(std::string key, T&& value) const {
    using V = std::decay_t<T>;
    auto n = std::make_shared<ValueNode<V>>(std::forward<T>(value));
    n->kind = Kind::kValue;
    n->key = std::move(key);
    n->value = &n->held;
    n->type = &typeid(V);
    n->parent = node_;
    return Context(std::shared_ptr<const Node>(std::move(n)));
  }
  // Whether a value is stored under `key`, of any type.
  [[nodiscard]] bool HasValue(std::string_view key) const { return FindValue(key) != nullptr; }
  // The value under `key` when it is a T, else null.
  template <class T>
  [[nodiscard]] const T* Get(std::string_view key) const {
    const Node* n = FindValue(key);
    return n && *n->type == typeid(T) ? static_cast<const T*>(n->value) : nullptr;
  }

  // A child whose outgoing gRPC metadata is replaced by `md`.
  [[nodiscard]] Context WithOutgoingMetadata(Metadata md) const;
  // A child whose outgoing metadata has one more pair (replacing a pair of the same key).
  [[nodiscard]] Context AppendOutgoingMetadata(std::string key, std::string value) const;
  // Valid while this context or a copy of it lives.
  [[nodiscard]] const Metadata& OutgoingMetadata() const;
  // Incoming metadata (of a gRPC server call, or set by the HTTP request logger).
  [[nodiscard]] Context WithIncomingMetadata(Metadata md) const;
  [[nodiscard]] const Metadata& IncomingMetadata() const;
  // A child whose incoming and outgoing metadata are both replaced: WithIncomingMetadata then
  // WithOutgoingMetadata in one node.
  [[nodiscard]] Context WithMetadata(Metadata incoming, Metadata outgoing) const;

  [[nodiscard]] Context WithDeadline(std::chrono::steady_clock::time_point deadline) const;
  [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> Deadline() const;

  [[nodiscard]] Context WithCancel(std::shared_ptr<CancelSignal> signal) const;
  // A child with every value and metadata of this one but neither its deadline nor its
  // cancellation: for work that is worth finishing after the request gave up.
  [[nodiscard]] Context Detached() const;
  // The nearest cancellation signal, or null for a context that cannot be cancelled. Valid
  // while this context or a copy of it lives: copy it to keep the signal longer.
  [[nodiscard]] const std::shared_ptr<CancelSignal>& Cancellation() const;

 private:
  enum class Kind : unsigned char { kValue, kOutgoing, kIncoming, kMetadata, kDeadline, kCancel };
  struct Node {
    Kind kind = Kind::kValue;
    std::string key;
    const void* value = nullptr;           // kValue: the value, held by the node itself
    const std::type_info* type = nullptr;  // kValue: its type
    Metadata md;                           // kOutgoing, kIncoming; kMetadata: the incoming
    Metadata md_out;                       // kMetadata: the outgoing
    std::optional<std::chrono::steady_clock::time_point> deadline;  // none: no deadline from here
    std::shared_ptr<CancelSignal> cancel;
    std::shared_ptr<const Node> parent;
  };
  template <class V>
  struct ValueNode final : Node {
    template <class T>
    explicit ValueNode(T&& v) : held(std::forward<T>(v)) {}
    V held;
  };

  explicit Context(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  // The nearest node holding a value under `key`, or null.
  const Node* FindValue(std::string_view key) const;
  std::shared_ptr<const Node> node_;
};

}  // namespace md
