#pragma once
// What the recovery steps of the HTTP chain and of the gRPC API share: running a handler so that
// an escaped exception or an internal error becomes a text to log, and the stack of that moment.

#include <boost/asio/awaitable.hpp>
#include <exception>
#include <optional>
#include <string>

#include "util/result.h"

namespace md {

// The stack of the current thread, one line ("frame | frame | ..."), at most 4096 bytes.
std::string StackText();

// Awaits `call()` (an awaitable of Status) and leaves its status in `st`. Returns the fault's text
// when the call threw or ended with an internal error, nothing when it ended otherwise.
template <class Call>
boost::asio::awaitable<std::optional<std::string>> AwaitRecovering(Call call, Status& st) {
  try {
    st = co_await call();
  } catch (const std::exception& e) {
    co_return std::string(e.what());
  } catch (...) {
    co_return std::string("unknown exception");
  }
  if (!st.ok() && st.error().IsInternal()) co_return st.error().Text();
  co_return std::nullopt;
}

}  // namespace md
