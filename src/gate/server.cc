// The transport of the own gRPC API: grpc++'s callback API, each call handed to a coroutine of the
// I/O pool that runs the interceptor chain and the method and then finishes the call.

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/server_callback.h>
#include <media_gate.grpc.pb.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "gate/accept_filter.h"
#include "gate/service.h"
#include "obs/tracing.h"
#include "util/pem_source.h"

namespace md::gate {

namespace asio = boost::asio;
namespace pb = ::media_gate;

namespace {

static_assert(kMaxMessageSize == std::numeric_limits<std::int32_t>::max());

// Puts s in double quotes with a backslash before each quote and backslash: a"b becomes "a\"b".
// Other characters pass unchanged.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// Why binding host:port fails, as the system says it; empty when a bind would succeed.
std::string BindFailure(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // With a null host this yields the wildcard address, matching an empty host in the options.
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc =
          getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
      rc != 0) {
    return fmt::format("lookup {}: {}", host, gai_strerror(rc));
  }
  std::string why;
  // Probes only the first address found. The socket is bound but never listens, and it is closed
  // again before returning.
  const int fd = socket(found->ai_family, found->ai_socktype, found->ai_protocol);
  if (fd < 0) {
    why = fmt::format("socket: {}", std::strerror(errno));
  } else {
    if (bind(fd, found->ai_addr, found->ai_addrlen) != 0) {
      // errno is read before close, which may overwrite it.
      why = fmt::format("bind: {}", std::strerror(errno));
    }
    close(fd);
  }
  freeaddrinfo(found);
  return why;
}

// Tells whether OpenSSL can parse a certificate from the text; validity dates and issuer are not
// checked. The BIO reads pem in place without copying it, so it is freed before pem can go away.
bool HasCertificate(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  const bool ok = cert != nullptr;
  X509_free(cert);
  BIO_free(bio);
  // A failed parse leaves entries in this thread's OpenSSL error queue, where a later TLS
  // operation could take them for its own.
  ERR_clear_error();
  return ok;
}

// The counterpart of HasCertificate for the key. It does not check that key and certificate belong
// together.
bool HasPrivateKey(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  const bool ok = key != nullptr;
  EVP_PKEY_free(key);
  BIO_free(bio);
  ERR_clear_error();
  return ok;
}

// What a configured value stands for in errors: the file it names, or "inline PEM".
std::string SourceName(const std::string& value) {
  return value.find('\n') == std::string::npos ? value : std::string("inline PEM");
}

// The PEM text of a value, or why it cannot be had: a value that names no readable file is an
// error here (ReadPemSource would take the name itself as the text).
Result<std::string> ReadMaterial(const std::string& name, const std::string& value) {
  if (value.empty()) return Error(fmt::format("{}: not set", name));
  if (value.find('\n') == std::string::npos) {
    std::FILE* f = std::fopen(value.c_str(), "rb");
    if (f == nullptr) return Error(fmt::format("{}: {}: {}", name, value, std::strerror(errno)));
    std::fclose(f);
  }
  auto pem = ReadPemSource(value);
  if (!pem) return pem.error().Wrap(name);
  if (*pem == value && value.find('\n') == std::string::npos) {
    return Error(fmt::format("{}: {}: cannot be read", name, value));
  }
  return pem;
}

}  // namespace

Result<TlsFacts> CheckTls(const TlsOptions& tls) {
  auto cert_pem = ReadMaterial(tls.cert_name, tls.cert);
  if (!cert_pem) return cert_pem.error();
  auto key_pem = ReadMaterial(tls.private_key_name, tls.private_key);
  if (!key_pem) return key_pem.error();
  BIO* bio = BIO_new_mem_buf(cert_pem->data(), static_cast<int>(cert_pem->size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  bio = BIO_new_mem_buf(key_pem->data(), static_cast<int>(key_pem->size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ERR_clear_error();
  Result<TlsFacts> out = TlsFacts{};
  if (cert == nullptr) {
    out = Error(fmt::format("{}: {}: no PEM certificate", tls.cert_name, SourceName(tls.cert)));
  } else if (key == nullptr) {
    out = Error(fmt::format("{}: {}: no PEM private key", tls.private_key_name,
                            SourceName(tls.private_key)));
  } else if (X509_check_private_key(cert, key) != 1) {
    out = Error(fmt::format("{}: {}: not the key of the certificate {}", tls.private_key_name,
                            SourceName(tls.private_key), SourceName(tls.cert)));
  } else {
    std::tm tm{};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) == 1) {
      out->not_after = std::chrono::system_clock::from_time_t(timegm(&tm));
    }
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  ERR_clear_error();
  if (!out) return out;
  if (!tls.ca_cert.empty()) {
    auto ca = ReadMaterial(tls.ca_cert_name, tls.ca_cert);
    if (!ca) return ca.error();
    if (!HasCertificate(*ca)) {
      return Error(
          fmt::format("{}: {}: no PEM certificate", tls.ca_cert_name, SourceName(tls.ca_cert)));
    }
  }
  return out;
}

namespace {

// Reads and parses each PEM input before gRPC sees it, so a bad one is reported by name;
// BuildAndStart would merely return a null server. With TLS off, no input is read.
Result<std::shared_ptr<grpc::ServerCredentials>> Credentials(const TlsOptions& tls) {
  if (!tls.enabled) return grpc::InsecureServerCredentials();
  auto cert = ReadPemSource(tls.cert);
  if (!cert) return cert.error().Wrap("tls: certificate");
  auto key = ReadPemSource(tls.private_key);
  if (!key) return key.error().Wrap("tls: private key");
  if (!HasCertificate(*cert)) return Error("tls: failed to find any PEM data in certificate input");
  if (!HasPrivateKey(*key)) return Error("tls: failed to find any PEM data in key input");
  std::string ca;
  if (!tls.ca_cert.empty()) {
    auto read = ReadPemSource(tls.ca_cert);
    if (!read) return read.error().Wrap("tls: client CA certificate");
    if (!HasCertificate(*read)) return Error("tls: failed to find any PEM data in client CA input");
    ca = std::move(*read);
  }
  // The CA alone decides about client certificates: without one none is requested, with one each
  // client must present a certificate that verifies against it.
  grpc::SslServerCredentialsOptions opts(
      ca.empty() ? GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE
                 : GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  opts.pem_root_certs = ca;
  // The private key comes first in the pair. Both members are strings, so swapping them would
  // still compile.
  opts.pem_key_cert_pairs.push_back({std::move(*key), std::move(*cert)});
  return grpc::SslServerCredentials(opts);
}

// The call's end as grpc reports it: a caller that cancels or whose deadline passes raises the
// call's CancelSignal, which the store reads and peer calls of the method watch.
class CallReactor final : public grpc::ServerUnaryReactor {
 public:
  explicit CallReactor(std::shared_ptr<CancelSignal> cancel) : cancel_(std::move(cancel)) {}
  void OnCancel() override { cancel_->Cancel(); }
  void OnDone() override { delete this; }

 private:
  std::shared_ptr<CancelSignal> cancel_;
};

// The messages of one DownloadCloudFile call, with the budget hold of its answer: grpc releases
// them once the answer was sent, the answer's bytes first, then the hold.
class FileCallMessages final
    : public grpc::MessageHolder<pb::DownloadCloudFileRequest, pb::DownloadCloudFileResponse> {
 public:
  FileCallMessages() {
    set_request(&request_);
    set_response(&response_);
  }
  void Release() override { delete this; }
  MemoryBudget::Hold& Hold() { return hold_; }

 private:
  MemoryBudget::Hold hold_;  // declared first: given back after the messages are freed
  pb::DownloadCloudFileRequest request_;
  pb::DownloadCloudFileResponse response_;
};

class FileCallAllocator final
    : public grpc::MessageAllocator<pb::DownloadCloudFileRequest, pb::DownloadCloudFileResponse> {
 public:
  grpc::MessageHolder<pb::DownloadCloudFileRequest, pb::DownloadCloudFileResponse>*
  AllocateMessages() override {
    return new FileCallMessages();
  }
};

// The caller's deadline on our clock; none when it sent none.
std::optional<std::chrono::steady_clock::time_point> CallDeadline(
    const grpc::CallbackServerContext& sctx) {
  const auto deadline = sctx.deadline();
  if (deadline == std::chrono::system_clock::time_point::max()) return std::nullopt;
  const auto left = deadline - std::chrono::system_clock::now();
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(left);
}

// What every call shares: the methods, the interceptors and where the methods run.
struct Dispatcher {
  std::shared_ptr<const Methods> methods;
  // Order matters: the first entry is the outermost step.
  std::vector<UnaryInterceptor> interceptors;
  std::shared_ptr<http::Runtime> runtime;
};

// Runs one call from span to Finish. The parameters are taken by value because Dispatch returns
// while this coroutine is still pending; reactor stays owned by gRPC.
Task<void> RunCall(UnaryHandler handler, Context ctx, std::string method,
                   grpc::ServerUnaryReactor* reactor) {
  // The server span of the call, a child of the caller's W3C trace context when it sent one.
  std::string_view traceparent;
  std::string_view tracestate;
  // traceparent and tracestate are views into this copy, so it has to stay in the frame while they
  // are used.
  const Metadata incoming = ctx.IncomingMetadata();
  for (const auto& [key, value] : incoming) {
    // gRPC metadata keys are lower case, so an exact comparison is enough. The first non-empty
    // value wins.
    if (key == "traceparent" && traceparent.empty()) traceparent = value;
    if (key == "tracestate" && tracestate.empty()) tracestate = value;
  }
  // "/media_gate.MediaGate/GetSubtitles" becomes "media_gate.MediaGate/GetSubtitles", which is
  // split at the slash below into service and method. The view points into the parameter method.
  const std::string_view name = std::string_view(method).substr(method.starts_with('/') ? 1 : 0);
  auto [span_ctx, span] = obs::StartSpan(obs::ExtractTraceContext(ctx, traceparent, tracestate),
                                         "grpc-server", name, obs::SpanKind::kServer);
  if (span.Recording()) {
    const auto slash = name.find('/');
    span.SetAttribute("rpc.system", "grpc");
    span.SetAttribute("rpc.service", std::string(name.substr(0, slash)));
    if (slash != std::string_view::npos) {
      span.SetAttribute("rpc.method", std::string(name.substr(slash + 1)));
    }
  }
  Status st;
  try {
    st = co_await handler(std::move(span_ctx));
  } catch (...) {  // the recovery step is outermost; this only guards the transport
    st = PanicRecovered();
  }
  // Worked out once, so the span and the caller get the same code and message.
  auto [code, message] = StatusOf(st);
  if (span.Recording()) {
    span.SetAttribute("rpc.grpc.status_code", static_cast<std::int64_t>(code));
    if (code != GrpcCode::kOk) span.SetStatus(obs::SpanStatus::kError, message);
  }
  span.End();
  // Must be the last step: after Finish gRPC may release the request, the response and the call
  // context. The message is moved only now because the span needed it above. The cast relies on
  // GrpcCode having the same numbers as grpc::StatusCode.
  reactor->Finish(code == GrpcCode::kOk
                      ? grpc::Status::OK
                      : grpc::Status(static_cast<grpc::StatusCode>(code), std::move(message)));
}

// Hands one call to a coroutine of the I/O pool; the gRPC thread returns at once.
template <class Req, class Resp, class Fn>
grpc::ServerUnaryReactor* Dispatch(const std::shared_ptr<const Dispatcher>& d,
                                   grpc::CallbackServerContext* sctx, std::string method,
                                   const Req* req, Resp* resp, Fn fn) {
  auto cancel = std::make_shared<CancelSignal>();
  auto* reactor = new CallReactor(cancel);
  Metadata incoming;
  for (const auto& [key, value] : sctx->client_metadata()) {
    incoming.emplace_back(std::string(key.data(), key.size()),
                          std::string(value.data(), value.size()));
  }
  Context ctx = Context::Background().WithIncomingMetadata(std::move(incoming)).WithCancel(cancel);
  if (auto deadline = CallDeadline(*sctx)) ctx = ctx.WithDeadline(*deadline);
  UnaryHandler call = [methods = d->methods, sctx, req, resp, fn](Context c) -> Task<Status> {
    return fn(*methods, std::move(c), sctx, *req, *resp);
  };
  auto handler = ChainUnaryInterceptors(d->interceptors, CallInfo{method}, std::move(call));
  // This is a gRPC thread: the call is handed over through the context's inbox and started there.
  const std::size_t i = d->runtime->NextIndex();
  d->runtime->Post(i, [runtime = d->runtime.get(), i,
                       call = RunCall(std::move(handler), std::move(ctx), std::move(method),
                                      reactor)]() mutable {
    asio::co_spawn(runtime->ContextAt(i), std::move(call), asio::detached);
  });
  return reactor;
}

class CallbackService final : public pb::MediaGate::CallbackService {
 public:
  explicit CallbackService(std::shared_ptr<const Dispatcher> d) : d_(std::move(d)) {
    SetMessageAllocatorFor_DownloadCloudFile(&file_messages_);
  }

  grpc::ServerUnaryReactor* GetSubtitles(grpc::CallbackServerContext* ctx,
                                         const pb::GetSubtitlesRequest* req,
                                         pb::GetSubtitlesResponse* resp) override {
    return Dispatch(d_, ctx, "/media_gate.MediaGate/GetSubtitles", req, resp,
                    [](const Methods& m, Context c, grpc::CallbackServerContext*,
                       const pb::GetSubtitlesRequest& r,
                       pb::GetSubtitlesResponse& o) { return m.GetSubtitles(std::move(c), r, o); });
  }
  grpc::ServerUnaryReactor* GetSummary(grpc::CallbackServerContext* ctx,
                                       const pb::GetSummaryRequest* req,
                                       pb::GetSummaryResponse* resp) override {
    return Dispatch(d_, ctx, "/media_gate.MediaGate/GetSummary", req, resp,
                    [](const Methods& m, Context c, grpc::CallbackServerContext*,
                       const pb::GetSummaryRequest& r,
                       pb::GetSummaryResponse& o) { return m.GetSummary(std::move(c), r, o); });
  }
  grpc::ServerUnaryReactor* DownloadCloudFile(grpc::CallbackServerContext* ctx,
                                              const pb::DownloadCloudFileRequest* req,
                                              pb::DownloadCloudFileResponse* resp) override {
    return Dispatch(d_, ctx, "/media_gate.MediaGate/DownloadCloudFile", req, resp,
                    [](const Methods& m, Context c, grpc::CallbackServerContext* sc,
                       const pb::DownloadCloudFileRequest& r, pb::DownloadCloudFileResponse& o) {
                      auto* messages = static_cast<FileCallMessages*>(sc->GetRpcAllocatorState());
                      return m.DownloadCloudFile(std::move(c), r, o, messages->Hold());
                    });
  }

 private:
  std::shared_ptr<const Dispatcher> d_;
  FileCallAllocator file_messages_;
};

}  // namespace

std::pair<GrpcCode, std::string> StatusOf(const Status& st) {
  if (st.ok()) return {GrpcCode::kOk, ""};
  const Error& err = st.error();
  std::string text = err.Text();
  // Too many bytes held whole at once (a store read of a document): the caller may retry.
  if (err.Is(ErrOverBudget()) && !err.Grpc())
    return {GrpcCode::kResourceExhausted, std::move(text)};
  if (auto code = err.Grpc()) {
    // A status error itself keeps its own message; one wrapped in context keeps the whole text.
    if (text == fmt::format("rpc error: code = {} desc = {}", GrpcCodeName(*code), err.Message())) {
      return {*code, err.Message()};
    }
    return {*code, std::move(text)};
  }
  return {GrpcCode::kUnknown, std::move(text)};
}

// Members are destroyed in reverse order, so server goes before service. This order must be kept,
// because the server holds a plain pointer to the registered service.
struct Service::Impl {
  logging::LoggerPtr log;
  Options options;
  std::shared_ptr<http::Runtime> runtime;
  std::unique_ptr<CallbackService> service;
  // Filled in by gRPC while the server is built; 0 means that nothing was bound.
  int port = 0;
  std::mutex mu;  // guards server and stopping
  std::condition_variable cv;
  std::unique_ptr<grpc::Server> server;
  // Never reset, so a service that was stopped once does not serve again.
  bool stopping = false;
  std::chrono::nanoseconds grace{0};  // given to Stop
};

std::unique_ptr<Service> Service::New(const logging::LoggerPtr& logger,
                                      std::shared_ptr<domain::File> file,
                                      std::shared_ptr<domain::ApiAdapter> api,
                                      std::shared_ptr<domain::Cache> cache, Options options,
                                      std::shared_ptr<http::Runtime> runtime,
                                      std::shared_ptr<obs::RequestTimeHistogram> request_time) {
  auto impl = std::make_unique<Impl>();
  impl->log = logger->Named("grpc-server-api");
  impl->options = std::move(options);
  impl->runtime = runtime ? std::move(runtime) : std::make_shared<http::Runtime>();
  auto d = std::make_shared<Dispatcher>();
  d->methods = std::make_shared<const Methods>(impl->log, std::move(file), std::move(api),
                                               std::move(cache), std::move(request_time),
                                               impl->options.max_file_size, impl->options.budget);
  d->interceptors = {recoverIntercept(impl->log), ContextPropagationUnaryServerInterceptor()};
  d->runtime = impl->runtime;
  impl->service = std::make_unique<CallbackService>(std::move(d));
  return std::unique_ptr<Service>(new Service(std::move(impl)));
}

Service::Service(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Harmless after an explicit Stop, since a second call returns at once.
Service::~Service() {
  Stop();
}

// With a configured port of 0, this is the port the system chose once Start has bound it.
int Service::Port() const {
  return impl_->port;
}

Status Service::Start(const Context& /*ctx*/) {
  Impl& s = *impl_;
  const std::string address = fmt::format("{}:{}", s.options.host, s.options.port);
  auto creds = Credentials(s.options.tls);
  if (!creds) return creds.error().Wrap(fmt::format("cannot listen {}", Quote(address)));
  const bool ipv6 = s.options.host.find(':') != std::string::npos;
  const std::string bind_address =
      s.options.host.empty()
          ? fmt::format("[::]:{}", s.options.port)
          : (ipv6 ? fmt::format("[{}]:{}", s.options.host, s.options.port) : address);

  grpc::ServerBuilder builder;
  builder.AddListeningPort(bind_address, *creds, &s.port);
  builder.RegisterService(s.service.get());
  builder.SetMaxReceiveMessageSize(s.options.max_receive_message_size);
  builder.SetMaxSendMessageSize(static_cast<int>(kMaxMessageSize));
  // A second instance on the same port must fail, not share the port.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  auto server = builder.BuildAndStart();
  if (!server || s.port == 0) {
    std::string why = BindFailure(s.options.host, s.options.port);
    if (why.empty()) why = "the gRPC runtime could not bind the address";
    return Error(fmt::format("cannot listen {}: {}", Quote(address), why));
  }
  // Past the cap, and at the descriptor limit, connections are dropped as they are accepted:
  // grpc 1.51 stops accepting for good after one accept fails for want of descriptors.
  InstallAcceptFilter(
      {s.port, s.options.max_connections, [log = s.log](const std::string& m) { log->Warn(m); }});
  s.log->Info(fmt::format("start listening {}", Quote(address)));
  if (!s.options.tls.enabled || s.options.tls.ca_cert.empty()) {
    s.log->Warn(
        "callers of the gRPC API are not authenticated: any client that reaches the port can read "
        "every file of every store; set listen.grpc.ssl with a server.caCert to require client "
        "certificates");
  }
  s.runtime->Start();

  // grpc++ serves on threads of its own and reports no failure once started: serving ends only
  // when the server is stopped.
  std::unique_lock lock(s.mu);
  s.server = std::move(server);
  if (s.stopping) {
    // Stopped while it was being built: Stop found nothing to shut down.
    const auto deadline = std::chrono::system_clock::now() +
                          std::chrono::duration_cast<std::chrono::system_clock::duration>(s.grace);
    lock.unlock();
    s.server->Shutdown(deadline);
    return Ok();
  }
  s.cv.wait_for(lock, s.options.max_request_processing_time, [&s] { return s.stopping; });
  return Ok();
}

// Ends serving: new calls are refused, running ones get until the deadline and are then cancelled.
// The first call sets the grace period; later ones return at once, without waiting for the
// shutdown to complete.
void Service::Stop(std::chrono::nanoseconds grace) {
  Impl& s = *impl_;
  grpc::Server* server = nullptr;
  {
    std::lock_guard lock(s.mu);
    if (s.stopping) return;
    s.stopping = true;
    // Saved for Start, which performs the shutdown itself if the server is not stored yet.
    s.grace = grace;
    // The plain pointer stays valid after unlocking because Start never replaces or resets a
    // stored server during shutdown.
    server = s.server.get();
  }
  // Wakes Start before the shutdown, so Start may return while calls are still finishing.
  s.cv.notify_all();
  if (server != nullptr) {
    server->Shutdown(std::chrono::system_clock::now() +
                     std::chrono::duration_cast<std::chrono::system_clock::duration>(grace));
  }
}

}  // namespace md::gate
