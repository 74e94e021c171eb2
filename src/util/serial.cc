/*
 * One atomic counter, starting at 1, hands out the serials.
 */
#include "util/serial.h"

#include <atomic>

namespace md {

std::uint64_t NextSerial() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace md
