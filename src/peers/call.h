#pragma once
// Unary gRPC calls awaited from coroutines. The call runs on gRPC's callback API; its completion
// is posted back to the awaiting coroutine's executor, so no thread blocks on a peer.

#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "util/context.h"
#include "util/result.h"

namespace md::peers {

using Timeout = std::optional<std::chrono::nanoseconds>;
using Done = std::function<void(grpc::Status)>;

// Runs one call: `start` issues it on `client` and hands gRPC `done`. Before that the client
// context gets the outgoing metadata of `ctx` (keys in lower case; pairs gRPC would reject are
// left out), a deadline (the earlier of `ctx`'s and now + `timeout`) and a link to `ctx`'s
// cancellation signal. `owner` keeps `client` and the messages alive until the call completes.
boost::asio::awaitable<grpc::Status> AwaitCall(Context ctx, Timeout timeout,
                                               grpc::ClientContext* client,
                                               std::shared_ptr<void> owner,
                                               std::function<void(Done)> start);

// The error of a failed call, keeping the peer's status code.
Error StatusError(const grpc::Status& status);
// The error of a call to a peer without hosts.
Error NoAddressError();

template <class Req, class Resp>
struct CallData {
  grpc::ClientContext client;
  Req request;
  Resp response;
};

// One unary call on `stub` (null: the peer has no hosts). `method(stub, client, request,
// response, done)` starts it, e.g. `stub->async()->Get(client, request, response, done)`.
template <class Resp, class Stub, class Req, class Method>
boost::asio::awaitable<Result<Resp>> Unary(Context ctx, Timeout timeout, Stub* stub, Req request,
                                           Method method) {
  if (stub == nullptr) co_return NoAddressError();
  auto call = std::make_shared<CallData<Req, Resp>>();
  call->request = std::move(request);
  grpc::ClientContext* client = &call->client;
  // Named, not temporaries: g++ 12 destroys a lambda passed (converted) inside a co_await
  // expression twice.
  std::shared_ptr<void> owner = call;
  std::function<void(Done)> start = [call, stub, method](Done done) mutable {
    method(stub, &call->client, &call->request, &call->response, std::move(done));
  };
  grpc::Status status =
      co_await AwaitCall(std::move(ctx), timeout, client, std::move(owner), std::move(start));
  if (!status.ok()) co_return StatusError(status);
  co_return std::move(call->response);
}

}  // namespace md::peers
