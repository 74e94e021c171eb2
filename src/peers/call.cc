/*
 * Turns a callback-style gRPC call into one a coroutine can await, and builds gRPC errors from
 * statuses. AwaitCall first fills the client context with metadata and a deadline, then subscribes
 * to cancellation, and only then runs start, since metadata and deadline have to be set before the
 * call begins. The status travels from gRPC's callback back to the awaiting coroutine through a
 * post to its executor.
 */
#include "peers/call.h"

#include <grpc/grpc.h>
#include <grpc/slice.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>

#include "util/strings.h"

// GCC 12 misreads the frame allocator of asio coroutines at -O1 and above.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace md::peers {

namespace {

bool LegalPair(const std::string& key, const std::string& value) {
  if (key.empty()) return false;
  // The slices only point at the strings, so nothing is copied or has to be released; both strings
  // outlive the checks.
  grpc_slice k = grpc_slice_from_static_buffer(key.data(), key.size());
  if (grpc_header_key_is_legal(k) == 0) return false;
  // Binary keys, those ending in -bin, may carry arbitrary bytes, so their value is not checked.
  if (grpc_is_binary_header(k) != 0) return true;
  grpc_slice v = grpc_slice_from_static_buffer(value.data(), value.size());
  return grpc_header_nonbin_value_is_legal(v) != 0;
}

}  // namespace

Error StatusError(const grpc::Status& status) {
  return Error::Grpc(static_cast<GrpcCode>(status.error_code()), status.error_message());
}

Error NoAddressError() {
  return Error::Grpc(GrpcCode::kUnavailable, "name resolver produced zero addresses");
}

boost::asio::awaitable<grpc::Status> AwaitCall(Context ctx, Timeout timeout,
                                               grpc::ClientContext* client,
                                               std::shared_ptr<void> owner,
                                               std::function<void(Done)> start) {
  for (auto& [key, value] : ctx.OutgoingMetadata()) {
    std::string k = ToLower(key);
    // A value gRPC rejects would abort the process inside the runtime; such pairs are dropped.
    if (LegalPair(k, value)) client->AddMetadata(k, value);
  }

  auto deadline = ctx.Deadline();
  const auto steady_now = std::chrono::steady_clock::now();
  if (timeout) {
    const auto limit =
        steady_now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(*timeout);
    if (!deadline || limit < *deadline) deadline = limit;
  }
  if (deadline) {
    // gRPC gets a wall-clock time here while the deadline is on the steady clock, so the time left
    // is carried over: 2 s left becomes system time now plus 2 s.
    client->set_deadline(
        std::chrono::system_clock::now() +
        std::chrono::duration_cast<std::chrono::system_clock::duration>(*deadline - steady_now));
  }

  // TryCancel before the call starts is remembered by the client context and applied at start.
  auto signal = ctx.Cancellation();
  std::uint64_t subscription = 0;
  if (signal) subscription = signal->Subscribe([owner, client] { client->TryCancel(); });

  grpc::Status status = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>,
                                                             void(grpc::Status)>(
      [&start, &owner](auto handler) {
        using Handler = decltype(handler);
        // std::function needs a copyable target and the handler can only be moved, so the callback
        // holds it through a shared pointer.
        auto shared = std::make_shared<Handler>(std::move(handler));
        // Tracked work keeps the executor's context running until the call completes.
        auto ex = boost::asio::prefer(boost::asio::get_associated_executor(*shared),
                                      boost::asio::execution::outstanding_work.tracked);
        // The handler is moved from when it runs, so start must report the status exactly once.
        start([shared, ex, owner](grpc::Status st) {
          boost::asio::post(
              ex, [shared, st = std::move(st)]() mutable { std::move (*shared)(std::move(st)); });
        });
      },
      boost::asio::use_awaitable);

  if (signal && subscription != 0) signal->Unsubscribe(subscription);
  co_return status;
}

}  // namespace md::peers
