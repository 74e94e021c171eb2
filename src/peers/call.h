#pragma once
// Unary gRPC calls with generated protobuf messages, awaited from coroutines on the caller's own
// io_context (see Connection::Call).

#include <google/protobuf/message_lite.h>

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "peers/connection.h"
#include "util/context.h"
#include "util/result.h"

namespace md::peers {

// The answer of `path` to `request`, parsed as Resp. A peer without hosts (`conn` without hosts)
// fails with Unavailable.
template <class Resp, class Req>
boost::asio::awaitable<Result<Resp>> Unary(Context ctx, Timeout timeout, Connection& conn,
                                           std::string_view path, Req request) {
  std::string bytes;
  if (!request.SerializeToString(&bytes)) {
    co_return Error::Grpc(GrpcCode::kInternal, "grpc: error while marshaling the request");
  }
  auto answer = co_await conn.Call(std::move(ctx), timeout, path, std::move(bytes));
  if (!answer) co_return answer.error();
  Resp response;
  if (!response.ParseFromString(*answer)) {
    co_return Error::Grpc(GrpcCode::kInternal, "grpc: failed to unmarshal the received message");
  }
  co_return response;
}

}  // namespace md::peers
