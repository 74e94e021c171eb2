// The allocator of an HTTP/2 session: blocks come back as they were asked for (zeroed, grown with
// their bytes), and freed small blocks are handed out again.
#include "peers/session_memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace md::peers {
namespace {

TEST(SessionMemoryTest, FreedSmallBlocksAreReusedAndLargeOnesAreNot) {
  SessionMemory mem;
  void* small = mem.Allocate(100);
  mem.Release(small);
  EXPECT_EQ(mem.Kept(), 1u);
  // Any size of the same class gets the same block back.
  EXPECT_EQ(mem.Allocate(65), small);
  EXPECT_EQ(mem.Kept(), 0u);
  mem.Release(small);

  void* large = mem.Allocate(SessionMemory::kLargestKept + 1);
  mem.Release(large);
  EXPECT_EQ(mem.Kept(), 1u);  // only the small one

  // Past the limit of a class, freed blocks go back to the heap.
  std::vector<void*> many;
  for (std::size_t i = 0; i < SessionMemory::kKeptPerClass + 5; ++i)
    many.push_back(mem.Allocate(8));
  for (void* p : many) mem.Release(p);
  EXPECT_EQ(mem.Kept(), 1 + SessionMemory::kKeptPerClass);
  mem.Release(nullptr);
}

TEST(SessionMemoryTest, ZeroedAndGrownBlocksHoldWhatTheyMust) {
  SessionMemory mem;
  // A reused block is dirty: calloc's must still come back zeroed.
  auto* dirty = static_cast<unsigned char*>(mem.Allocate(48));
  std::memset(dirty, 0xab, 48);
  mem.Release(dirty);
  auto* zeroed = static_cast<unsigned char*>(mem.AllocateZeroed(6, 8));
  ASSERT_EQ(zeroed, dirty);
  for (int i = 0; i < 48; ++i) ASSERT_EQ(zeroed[i], 0) << i;
  mem.Release(zeroed);

  struct Case {
    std::size_t from, to;
  } cases[] = {{10, 20}, {10, 64}, {10, 65}, {64, 600}, {600, 700}, {700, 10}, {0, 1000}};
  for (const auto& c : cases) {
    auto* p = static_cast<unsigned char*>(mem.Allocate(c.from));
    ASSERT_NE(p, nullptr);
    for (std::size_t i = 0; i < c.from; ++i) p[i] = static_cast<unsigned char>(i * 7 + 1);
    auto* q = static_cast<unsigned char*>(mem.Reallocate(p, c.to));
    ASSERT_NE(q, nullptr) << c.from << " -> " << c.to;
    for (std::size_t i = 0; i < std::min(c.from, c.to); ++i) {
      ASSERT_EQ(q[i], static_cast<unsigned char>(i * 7 + 1))
          << c.from << " -> " << c.to << " @" << i;
    }
    std::memset(q, 0, c.to);  // the whole new size is writable (the sanitizer build checks)
    mem.Release(q);
  }
  EXPECT_EQ(mem.AllocateZeroed(std::size_t(1) << 40, std::size_t(1) << 40), nullptr);
}

}  // namespace
}  // namespace md::peers
