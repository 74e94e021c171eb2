#pragma once
// The process-wide budget of bytes held whole in memory (objects read whole, answers of the gRPC
// API). A read reserves its object's length before it reads the body, and grows its hold while a
// body of unknown length arrives; what does not fit is refused at once with ErrOverBudget, so the
// caller can retry later instead of the process running out of memory. Thread-safe.

#include <atomic>
#include <cstdint>
#include <memory>

#include "util/result.h"

namespace md {

// "whole-body budget exhausted": test with err.Is(ErrOverBudget()). The HTTP edge answers it 503,
// the gRPC edge RESOURCE_EXHAUSTED.
const Error& ErrOverBudget();

class MemoryBudget {
 public:
  // `limit` bytes in all; 0 means no limit (every reservation fits).
  explicit MemoryBudget(std::uint64_t limit) : limit_(limit) {}

  // Bytes reserved from a budget, given back when it is destroyed. A hold without a budget (the
  // default) reserves nothing and always grows. Used by one task at a time.
  class Hold {
   public:
    Hold() = default;
    ~Hold();
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&& other) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    // Reserves `bytes` more; false (and nothing reserved) when they do not fit.
    [[nodiscard]] bool Grow(std::uint64_t bytes);
    std::uint64_t Bytes() const { return bytes_; }

   private:
    friend class MemoryBudget;
    explicit Hold(MemoryBudget* budget) : budget_(budget) {}
    void Release();
    MemoryBudget* budget_ = nullptr;
    std::uint64_t bytes_ = 0;
  };

  // A hold of `bytes`, or ErrOverBudget (wrapped with the figures) when they do not fit.
  [[nodiscard]] Result<Hold> Reserve(std::uint64_t bytes);
  // An empty hold of this budget, to be grown.
  Hold Empty() { return Hold(this); }

  std::uint64_t Limit() const { return limit_; }
  std::uint64_t InUse() const { return in_use_.load(std::memory_order_relaxed); }

 private:
  bool TryTake(std::uint64_t bytes);
  void Give(std::uint64_t bytes);

  const std::uint64_t limit_;
  std::atomic<std::uint64_t> in_use_{0};
};

// Hands memory that the allocator keeps free back to the system, when the allocator can (the
// release builds' tcmalloc); does nothing otherwise. Called after large bodies are dropped, so
// that resident memory after a burst says what is in use.
void ReleaseFreeMemory();

}  // namespace md
