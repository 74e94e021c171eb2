#pragma once
// The memory of one HTTP/2 session, handed to nghttp2 as its allocator. A unary call makes the
// session allocate the same few small blocks each time (the stream, the HEADERS and DATA items,
// the copy of the header list) and free them when the call ends: freed blocks of up to
// kLargestKept bytes are kept by size class and handed out again, so that a connection making
// calls one after the other stops asking the heap. Larger blocks come from the heap and go back
// to it. One thread only, like the session itself.

#include <nghttp2/nghttp2.h>

#include <array>
#include <cstddef>
#include <vector>

namespace md::peers {

class SessionMemory {
 public:
  static constexpr std::size_t kGranule = 64;
  static constexpr std::size_t kClasses = 8;
  static constexpr std::size_t kLargestKept = kGranule * kClasses;
  // Freed blocks kept per size class; more are given back to the heap.
  static constexpr std::size_t kKeptPerClass = 64;

  SessionMemory();
  ~SessionMemory();
  SessionMemory(const SessionMemory&) = delete;
  SessionMemory& operator=(const SessionMemory&) = delete;

  // For nghttp2_session_client_new3; valid while this object lives, which must be as long as
  // the session.
  nghttp2_mem* Mem() { return &mem_; }

  void* Allocate(std::size_t size);
  void Release(void* p);
  void* AllocateZeroed(std::size_t count, std::size_t size);
  void* Reallocate(void* p, std::size_t size);

  // Blocks kept for reuse, for tests.
  std::size_t Kept() const;

 private:
  static void* Malloc(std::size_t size, void* self);
  static void Free(void* p, void* self);
  static void* Calloc(std::size_t count, std::size_t size, void* self);
  static void* Realloc(void* p, std::size_t size, void* self);

  nghttp2_mem mem_;
  std::array<std::vector<void*>, kClasses> free_;  // blocks with their header, by class
};

}  // namespace md::peers
