#include "util/context.h"

namespace md {

std::uint64_t CancelSignal::Subscribe(Callback cb) {
  std::unique_lock lock(mu_);
  if (cancelled_.load(std::memory_order_relaxed)) {
    lock.unlock();
    cb();
    return 0;
  }
  const auto id = next_id_++;
  callbacks_.emplace_back(id, std::move(cb));
  return id;
}

void CancelSignal::Unsubscribe(std::uint64_t id) {
  std::lock_guard lock(mu_);
  std::erase_if(callbacks_, [id](const auto& p) { return p.first == id; });
}

void CancelSignal::Cancel() {
  std::vector<std::pair<std::uint64_t, Callback>> run;
  {
    std::lock_guard lock(mu_);
    if (cancelled_.load(std::memory_order_relaxed)) return;
    cancelled_.store(true, std::memory_order_release);
    run.swap(callbacks_);
  }
  for (auto& [id, cb] : run) cb();
}

bool CancelSignal::Cancelled() const {
  return cancelled_.load(std::memory_order_acquire);
}

namespace {
const Metadata& NoMetadata() {
  static const Metadata none;
  return none;
}
const std::shared_ptr<CancelSignal>& NoCancel() {
  static const std::shared_ptr<CancelSignal> none;
  return none;
}
}  // namespace

const Context::Node* Context::FindValue(std::string_view key) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->kind == Kind::kValue && n->key == key) return n;
  }
  return nullptr;
}

Context Context::WithOutgoingMetadata(Metadata md) const {
  auto n = std::make_shared<Node>();
  n->kind = Kind::kOutgoing;
  n->md = std::move(md);
  n->parent = node_;
  return Context(std::move(n));
}

Context Context::AppendOutgoingMetadata(std::string key, std::string value) const {
  Metadata md = OutgoingMetadata();
  // The new pair goes last: {a:1, b:2} with a:3 becomes {b:2, a:3}. The parent keeps its list,
  // since md is a copy.
  std::erase_if(md, [&](const auto& p) { return p.first == key; });
  md.emplace_back(std::move(key), std::move(value));
  return WithOutgoingMetadata(std::move(md));
}

const Metadata& Context::OutgoingMetadata() const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->kind == Kind::kOutgoing) return n->md;
    if (n->kind == Kind::kMetadata) return n->md_out;
  }
  return NoMetadata();
}

Context Context::WithIncomingMetadata(Metadata md) const {
  auto n = std::make_shared<Node>();
  n->kind = Kind::kIncoming;
  n->md = std::move(md);
  n->parent = node_;
  return Context(std::move(n));
}

const Metadata& Context::IncomingMetadata() const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->kind == Kind::kIncoming || n->kind == Kind::kMetadata) return n->md;
  }
  return NoMetadata();
}

Context Context::WithMetadata(Metadata incoming, Metadata outgoing) const {
  auto n = std::make_shared<Node>();
  n->kind = Kind::kMetadata;
  n->md = std::move(incoming);
  n->md_out = std::move(outgoing);
  n->parent = node_;
  return Context(std::move(n));
}

Context Context::WithDeadline(std::chrono::steady_clock::time_point deadline) const {
  auto n = std::make_shared<Node>();
  n->kind = Kind::kDeadline;
  // A child never outlives its parent's deadline.
  if (auto parent = Deadline(); parent && *parent < deadline) deadline = *parent;
  n->deadline = deadline;
  n->parent = node_;
  return Context(std::move(n));
}

Context Context::Detached() const {
  auto n = std::make_shared<Node>();
  n->kind = Kind::kDeadline;
  n->parent = node_;
  return Context(std::move(n)).WithCancel(nullptr);
}

std::optional<std::chrono::steady_clock::time_point> Context::Deadline() const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->kind == Kind::kDeadline) return n->deadline;
  }
  return std::nullopt;
}

Context Context::WithCancel(std::shared_ptr<CancelSignal> signal) const {
  auto n = std::make_shared<Node>();
  n->kind = Kind::kCancel;
  n->cancel = std::move(signal);
  n->parent = node_;
  return Context(std::move(n));
}

const std::shared_ptr<CancelSignal>& Context::Cancellation() const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->kind == Kind::kCancel) return n->cancel;
  }
  return NoCancel();
}

}  // namespace md
