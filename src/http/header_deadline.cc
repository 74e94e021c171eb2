#include "http/header_deadline.h"

namespace md::http {

HeaderDeadline::HeaderDeadline(HeaderSocket& socket, std::chrono::steady_clock::duration limit)
    : SweptDeadline(DeadlineSweepOf(socket.get_executor().context()), socket, limit) {}

}  // namespace md::http
