#pragma once
// The body of a streamed answer, read a piece at a time on its connection (see HttpBodyReader):
// a body of known length straight into the pieces, or lent from the connection's buffer, or
// moved by the kernel (Splice); one in chunks or of unknown length through the connection's buffer.
// The connection goes back to the pool once the body was read to its end. Internal to
// HttpTransport.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "storage/answer_head.h"
#include "storage/connection.h"
#include "storage/connection_pool.h"
#include "storage/http_transport.h"

namespace md::storage {

// `head` is the answer's, read on `conn`. `pool` (which the reader keeps alive) takes the
// connection back; every read may stall for `io_timeout`, cut short by `deadline`.
std::unique_ptr<HttpBodyReader> NewBodyReader(std::shared_ptr<ConnectionPool> pool,
                                              std::chrono::milliseconds io_timeout,
                                              std::unique_ptr<Connection> conn, AnswerHead head,
                                              std::size_t piece_size, std::string what,
                                              std::optional<SteadyClock::time_point> deadline);

}  // namespace md::storage
