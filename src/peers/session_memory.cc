#include "peers/session_memory.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace md::peers {

namespace {

// Before every block: its usable size, which names its class too. 16 bytes keep the block as
// aligned as malloc's own.
struct alignas(16) Header {
  std::size_t usable;
};

Header* HeaderOf(void* p) {
  return static_cast<Header*>(p) - 1;
}

// The class of a block of `usable` bytes, or kClasses for one that is not kept.
std::size_t ClassOf(std::size_t usable) {
  if (usable == 0 || usable > SessionMemory::kLargestKept ||
      usable % SessionMemory::kGranule != 0) {
    return SessionMemory::kClasses;
  }
  return usable / SessionMemory::kGranule - 1;
}

}  // namespace

SessionMemory::SessionMemory() : mem_{this, &Malloc, &Free, &Calloc, &Realloc} {
  for (auto& list : free_) list.reserve(kKeptPerClass);
}

SessionMemory::~SessionMemory() {
  for (auto& list : free_) {
    for (void* block : list) std::free(block);
  }
}

void* SessionMemory::Allocate(std::size_t size) {
  std::size_t usable = size;
  if (size <= kLargestKept) {
    usable = size == 0 ? kGranule : (size + kGranule - 1) / kGranule * kGranule;
    auto& list = free_[ClassOf(usable)];
    if (!list.empty()) {
      void* block = list.back();
      list.pop_back();
      return static_cast<Header*>(block) + 1;
    }
  }
  if (usable > std::numeric_limits<std::size_t>::max() - sizeof(Header)) return nullptr;
  auto* h = static_cast<Header*>(std::malloc(sizeof(Header) + usable));
  if (h == nullptr) return nullptr;
  h->usable = usable;
  return h + 1;
}

void SessionMemory::Release(void* p) {
  if (p == nullptr) return;
  Header* h = HeaderOf(p);
  const std::size_t cls = ClassOf(h->usable);
  if (cls < kClasses && free_[cls].size() < kKeptPerClass) {
    free_[cls].push_back(h);
    return;
  }
  std::free(h);
}

void* SessionMemory::AllocateZeroed(std::size_t count, std::size_t size) {
  if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size) return nullptr;
  void* p = Allocate(count * size);
  if (p != nullptr) std::memset(p, 0, count * size);
  return p;
}

void* SessionMemory::Reallocate(void* p, std::size_t size) {
  if (p == nullptr) return Allocate(size);
  const std::size_t usable = HeaderOf(p)->usable;
  if (size <= usable) return p;
  void* grown = Allocate(size);
  if (grown == nullptr) return nullptr;  // `p` stays as it was, as with realloc
  std::memcpy(grown, p, usable);
  Release(p);
  return grown;
}

std::size_t SessionMemory::Kept() const {
  std::size_t n = 0;
  for (const auto& list : free_) n += list.size();
  return n;
}

void* SessionMemory::Malloc(std::size_t size, void* self) {
  return static_cast<SessionMemory*>(self)->Allocate(size);
}

void SessionMemory::Free(void* p, void* self) {
  static_cast<SessionMemory*>(self)->Release(p);
}

void* SessionMemory::Calloc(std::size_t count, std::size_t size, void* self) {
  return static_cast<SessionMemory*>(self)->AllocateZeroed(count, size);
}

void* SessionMemory::Realloc(void* p, std::size_t size, void* self) {
  return static_cast<SessionMemory*>(self)->Reallocate(p, size);
}

}  // namespace md::peers
