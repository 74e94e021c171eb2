#include "util/memory_budget.h"

#include <fmt/format.h>

#include <utility>

// Defined by tcmalloc when the binary links it; null otherwise.
extern "C" void MallocExtension_ReleaseFreeMemory(void) __attribute__((weak));

namespace md {

namespace {

// Giving back a hold of at least this much also hands free memory back to the system.
constexpr std::uint64_t kReleaseAfter = std::uint64_t{32} << 20;

}  // namespace

const Error& ErrOverBudget() {
  static const Error kErr = Error::Sentinel("whole-body budget exhausted");
  return kErr;
}

void ReleaseFreeMemory() {
  if (&MallocExtension_ReleaseFreeMemory != nullptr) MallocExtension_ReleaseFreeMemory();
}

bool MemoryBudget::TryTake(std::uint64_t bytes) {
  if (limit_ == 0) {
    in_use_.fetch_add(bytes, std::memory_order_relaxed);
    return true;
  }
  std::uint64_t used = in_use_.load(std::memory_order_relaxed);
  do {
    if (bytes > limit_ || used > limit_ - bytes) return false;
  } while (!in_use_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

void MemoryBudget::Give(std::uint64_t bytes) {
  in_use_.fetch_sub(bytes, std::memory_order_relaxed);
}

Result<MemoryBudget::Hold> MemoryBudget::Reserve(std::uint64_t bytes) {
  Hold hold(this);
  if (!hold.Grow(bytes)) {
    return Error::WithSentinel(
        fmt::format("{} bytes do not fit: {} of {} bytes in use", bytes, InUse(), limit_),
        ErrOverBudget());
  }
  return hold;
}

MemoryBudget::Hold::~Hold() {
  Release();
}

MemoryBudget::Hold::Hold(Hold&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

MemoryBudget::Hold& MemoryBudget::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    Release();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

bool MemoryBudget::Hold::Grow(std::uint64_t bytes) {
  if (budget_ == nullptr || bytes == 0) return true;
  if (!budget_->TryTake(bytes)) return false;
  bytes_ += bytes;
  return true;
}

void MemoryBudget::Hold::Release() {
  if (budget_ == nullptr || bytes_ == 0) return;
  budget_->Give(bytes_);
  const bool large = bytes_ >= kReleaseAfter;
  bytes_ = 0;
  if (large) ReleaseFreeMemory();
}

}  // namespace md
