#include "gate/interceptors.h"

#include <execinfo.h>

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <exception>
#include <memory>
#include <utility>

#include "util/strings.h"
#include "util/uuid.h"

// GCC 12 misreads the frame allocator of asio coroutines at -O1 and above.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace md::gate {

namespace {

// The stack of the current thread, one line, at most 4096 bytes.
std::string StackText() {
  std::array<void*, 64> frames{};
  const int n = backtrace(frames.data(), static_cast<int>(frames.size()));
  char** symbols = backtrace_symbols(frames.data(), n);
  std::string out;
  for (int i = 1; i < n && out.size() < 4096; ++i) {
    if (!out.empty()) out += " | ";
    out += symbols != nullptr ? symbols[i] : "?";
  }
  std::free(symbols);  // NOLINT: backtrace_symbols allocates with malloc
  if (out.size() > 4096) out.resize(4096);
  return out;
}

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
    std::string fault;
    bool faulted = false;
    Status st;
    try {
      st = co_await next(std::move(ctx));
    } catch (const std::exception& e) {
      faulted = true;
      fault = e.what();
    } catch (...) {
      faulted = true;
      fault = "unknown exception";
    }
    if (!faulted && (st.ok() || !st.error().IsInternal())) co_return st;
    if (!faulted) fault = st.error().Text();
    logger->Error(fmt::format("panic recovered:{}", fault),
                  {logging::F("stack_trace", StackText())});
    co_return PanicRecovered();
  };
}

UnaryInterceptor ContextPropagationUnaryServerInterceptor() {
  return [](Context ctx, const CallInfo&, const UnaryHandler& next) -> Task<Status> {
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
    if (!id) co_return Error::Internal(fmt::format("ORG-ID {}: {}", *org, id.error().Text()));
    Metadata outgoing = incoming;
    outgoing.emplace_back("org-id", id->String());
    co_return co_await next(ctx.WithOutgoingMetadata(std::move(outgoing)));
  };
}

}  // namespace md::gate
