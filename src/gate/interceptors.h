#pragma once
// The chain of steps every call of the own gRPC API passes before its method: recovery of internal
// failures and the propagation of the caller's metadata. Plain functions over the request Context;
// they keep no state between calls and are safe from any thread.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <vector>

#include "logging/logger.h"
#include "util/context.h"
#include "util/result.h"

namespace md::gate {

template <class T>
using Task = boost::asio::awaitable<T>;

struct CallInfo {
  std::string full_method;  // "/media_gate.MediaGate/GetSubtitles"
};

// The rest of the chain and finally the method; writes the answer message in place and returns
// the call's outcome (an error carries its gRPC code, see StatusOf in server.h).
using UnaryHandler = std::function<Task<Status>(Context)>;
// One step: may change the context it passes on, or answer without calling `next`.
using UnaryInterceptor =
    std::function<Task<Status>(Context, const CallInfo&, const UnaryHandler& next)>;

// One handler running `interceptors` in order (the first outermost), then `method`.
UnaryHandler ChainUnaryInterceptors(std::vector<UnaryInterceptor> interceptors, CallInfo info,
                                    UnaryHandler method);

// The answer to a call that failed inside: code INTERNAL, message "panic recovered".
Error PanicRecovered();

// An exception escaping the rest of the chain, or an internal failure it returns
// (Error::IsInternal), is logged at error level ("panic recovered:<fault>" with the field
// "stack_trace") and answered with PanicRecovered(). Other outcomes pass unchanged.
UnaryInterceptor recoverIntercept(logging::LoggerPtr logger);

// With an incoming "org-id" (any letter case): the outgoing metadata becomes a copy of the whole
// incoming metadata followed by one more "org-id", the first incoming value in canonical UUID
// text. A value that is not a UUID is an internal failure. Without the key the context passes
// unchanged.
UnaryInterceptor ContextPropagationUnaryServerInterceptor();

}  // namespace md::gate
