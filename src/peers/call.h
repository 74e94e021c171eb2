#pragma once
// Unary gRPC calls with generated protobuf messages, awaited from coroutines on the caller's own
// io_context (see Connection::Call).

#include <google/protobuf/message_lite.h>

#include <boost/asio/awaitable.hpp>
#include <climits>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "peers/connection.h"
#include "peers/grpc_wire.h"
#include "util/context.h"
#include "util/result.h"

namespace md::peers {

// `message` serialized straight behind its 5-byte prefix, in one buffer.
inline Result<std::string> FrameProto(const google::protobuf::MessageLite& message) {
  const std::size_t size = message.ByteSizeLong();
  if (!Serializable(message, size)) return MarshalError();
  std::string out(kMessagePrefixSize + size, '\0');
  auto* p = reinterpret_cast<std::uint8_t*>(out.data());
  WritePrefix(p, size);
  // ByteSizeLong above cached the sizes this writes by.
  message.SerializeWithCachedSizesToArray(p + kMessagePrefixSize);
  return out;
}

namespace detail {

template <class Resp>
boost::asio::awaitable<Result<Resp>> UnaryFramed(const Context& ctx, Timeout timeout,
                                                 Connection& conn, std::string_view path,
                                                 Result<std::string> framed) {
  if (!framed) co_return framed.error();
  Result<Resp> response = Resp();  // parsed in the result it is returned in
  auto answer = co_await conn.Call(ctx, timeout, path, std::move(*framed), &*response);
  if (!answer) co_return answer.error();
  co_return response;
}

}  // namespace detail

// The answer of `path` to `request`, parsed as Resp. A peer without hosts (`conn` without hosts)
// fails with Unavailable. The request is serialized at once: it need not outlive this call.
template <class Resp, class Req>
boost::asio::awaitable<Result<Resp>> Unary(const Context& ctx, Timeout timeout, Connection& conn,
                                           std::string_view path, const Req& request) {
  return detail::UnaryFramed<Resp>(ctx, timeout, conn, path, FrameProto(request));
}

// The answer of `path` to `request`, parsed into `response` (the bytes returned are then empty).
// Unlike Unary, no coroutine of its own: the connection's call is the one awaited, and `request`
// and `response` must outlive it.
inline boost::asio::awaitable<Result<std::string>> UnaryInto(
    const Context& ctx, Timeout timeout, Connection& conn, std::string_view path,
    const google::protobuf::MessageLite& request, google::protobuf::MessageLite& response) {
  return conn.Call(ctx, timeout, path, request, &response);
}

}  // namespace md::peers
