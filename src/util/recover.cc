/*
 * Turns the calling thread's stack into one line of text, from at most 64 frames.
 */
#include "util/recover.h"

#include <execinfo.h>

#include <array>
#include <cstdlib>

namespace md {

std::string StackText() {
  std::array<void*, 64> frames{};
  const int n = backtrace(frames.data(), static_cast<int>(frames.size()));
  char** symbols = backtrace_symbols(frames.data(), n);
  std::string out;
  // Starts at 1 to leave out this function's own frame.
  for (int i = 1; i < n && out.size() < 4096; ++i) {
    if (!out.empty()) out += " | ";
    out += symbols != nullptr ? symbols[i] : "?";
  }
  std::free(symbols);  // NOLINT: backtrace_symbols allocates with malloc
  if (out.size() > 4096) out.resize(4096);
  return out;
}

}  // namespace md
