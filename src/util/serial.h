#pragma once
// Serial numbers that tell objects apart for the whole life of the process. A per-thread cache
// keys what it keeps by its owner's serial, not its address: an address is reused once its owner
// is gone, a serial never is.

#include <cstdint>

namespace md {

// The next serial: never 0, never handed out twice. Safe from any thread.
std::uint64_t NextSerial();

}  // namespace md
