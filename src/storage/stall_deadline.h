#pragma once
// The stall limit of one step of a store exchange (the connect, the request's write and its
// answer's head, or one read of a body): an entry of its connection's I/O context's deadlines
// (util/deadline_sweep.h), not a timer of its own. Internal to src/storage.

#include "util/deadline_sweep.h"

namespace md::storage {

using StallDeadlines = DeadlineSweep;
using StallDeadline = SweptDeadline;

inline StallDeadlines& StallDeadlinesOf(boost::asio::execution_context& ctx) {
  return DeadlineSweepOf(ctx);
}

}  // namespace md::storage
