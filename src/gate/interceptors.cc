#include "gate/interceptors.h"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "util/recover.h"
#include "util/strings.h"
#include "util/uuid.h"

namespace md::gate {

namespace {

// Runs step i, whose `next` continues at i + 1; with two interceptors, i = 2 calls the method. The
// parameters are taken by value so that this coroutine frame keeps them alive while it is
// suspended.
Task<Status> RunLink(std::shared_ptr<const std::vector<UnaryInterceptor>> chain, std::size_t i,
                     std::shared_ptr<const CallInfo> info, UnaryHandler method, Context ctx) {
  if (i == chain->size()) co_return co_await method(std::move(ctx));
  UnaryHandler next = [chain, i, info, method](Context c) {
    return RunLink(chain, i + 1, info, method, std::move(c));
  };
  co_return co_await (*chain)[i](std::move(ctx), *info, next);
}

}  // namespace

UnaryHandler ChainUnaryInterceptors(std::vector<UnaryInterceptor> interceptors, CallInfo info,
                                    UnaryHandler method) {
  auto chain = std::make_shared<const std::vector<UnaryInterceptor>>(std::move(interceptors));
  auto shared_info = std::make_shared<const CallInfo>(std::move(info));
  return [chain, shared_info, method = std::move(method)](Context ctx) {
    return RunLink(chain, 0, shared_info, method, std::move(ctx));
  };
}

Error PanicRecovered() {
  return Error::Grpc(GrpcCode::kInternal, "panic recovered");
}

UnaryInterceptor recoverIntercept(logging::LoggerPtr logger) {
  return [logger = std::move(logger)](Context ctx, const CallInfo&,
                                      const UnaryHandler& next) -> Task<Status> {
    Status st;
    auto fault = co_await AwaitRecovering([&] { return next(std::move(ctx)); }, st);
    if (!fault) co_return st;
    logger->Error(fmt::format("panic recovered:{}", *fault),
                  {logging::F("stack_trace", StackText())});
    co_return PanicRecovered();
  };
}

UnaryInterceptor ContextPropagationUnaryServerInterceptor() {
  return [](Context ctx, const CallInfo&, const UnaryHandler& next) -> Task<Status> {
    // A named copy in the coroutine frame, because org points into it.
    Metadata incoming = ctx.IncomingMetadata();
    const std::string* org = nullptr;
    for (const auto& [key, value] : incoming) {
      if (EqualsIgnoreCase(key, "org-id")) {
        org = &value;
        break;
      }
    }
    if (org == nullptr) co_return co_await next(std::move(ctx));
    auto id = Uuid::Parse(*org);
    // With recoverIntercept earlier in the chain, this text goes to the log and the caller gets
    // the fixed answer.
    if (!id) co_return Error::Internal(fmt::format("ORG-ID {}: {}", *org, id.error().Text()));
    Metadata outgoing = incoming;
    outgoing.emplace_back("org-id", id->String());
    co_return co_await next(ctx.WithOutgoingMetadata(std::move(outgoing)));
  };
}

}  // namespace md::gate
