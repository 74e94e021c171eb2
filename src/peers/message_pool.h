#pragma once
// Protobuf messages kept per thread for reuse. A message that is cleared and filled (or parsed
// into) again keeps its string fields and their room, so a call that sends and receives the same
// small messages (IDs, flags) stops allocating them. Only for messages whose fields stay small, or
// whose large ones are moved out before the message goes back: a kept message keeps its room.

#include <google/protobuf/message_lite.h>

#include <cstddef>
#include <memory>
#include <vector>

namespace md::peers {

template <class M>
class Pooled {
 public:
  Pooled() : m_(Take()) {}
  ~Pooled() { Give(std::move(m_)); }
  Pooled(const Pooled&) = delete;
  Pooled& operator=(const Pooled&) = delete;

  M& operator*() { return *m_; }
  M* operator->() { return m_.get(); }

  // Messages of this type kept by the calling thread, for tests.
  static std::size_t Kept() { return Alive() ? List().messages.size() : 0; }

 private:
  static constexpr std::size_t kKept = 8;

  struct FreeList {
    std::vector<std::unique_ptr<M>> messages;
    ~FreeList() { Alive() = false; }
  };
  // Trivially destructible, so still readable while the thread's list is being destroyed or
  // after: a message given back then (a coroutine destroyed during the thread's exit) is freed.
  static bool& Alive() {
    thread_local bool alive = true;
    return alive;
  }
  static FreeList& List() {
    thread_local FreeList list;
    return list;
  }

  static std::unique_ptr<M> Take() {
    if (Alive()) {
      auto& free = List().messages;
      if (!free.empty()) {
        auto m = std::move(free.back());
        free.pop_back();
        return m;
      }
    }
    return std::make_unique<M>();
  }

  static void Give(std::unique_ptr<M> m) {
    if (!Alive()) return;
    auto& free = List().messages;
    if (free.size() == kKept) return;
    m->Clear();
    free.push_back(std::move(m));
  }

  std::unique_ptr<M> m_;
};

}  // namespace md::peers
