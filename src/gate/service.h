#pragma once
// The service's own gRPC API (media_gate.MediaGate), served to sibling instances: subtitles,
// summaries and raw files of the local stores. Calls arrive on gRPC's callback threads and are
// handed at once to the I/O pool's coroutines, which do the store and peer I/O and finish the
// call; no gRPC thread waits on I/O. Built once by the application; the methods hold no mutable
// state besides the shared expiring cache (its own lock) and are safe for concurrent calls.

#include <media_gate.pb.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "domain/cache.h"
#include "domain/interfaces.h"
#include "gate/interceptors.h"
#include "http/runtime.h"
#include "logging/logger.h"
#include "obs/metrics.h"
#include "util/memory_budget.h"
#include "util/result.h"

namespace md::gate {

// Transport security of the API. Without `enabled` the port is plaintext. `ca_cert`, when given,
// makes a client certificate signed by it required. Each value is a file path or the PEM text.
struct TlsOptions {
  bool enabled = false;
  std::string cert;
  std::string private_key;
  std::string ca_cert;
  // How the three values are named in errors (the configuration keys they came from).
  std::string cert_name = "cert";
  std::string private_key_name = "privateKey";
  std::string ca_cert_name = "caCert";
};

// The TLS material as Start loads it, checked before the service starts: an error names the value
// that cannot be used and the file it names ("<name>: <file>: <why>"). `not_after`: when the
// server certificate expires.
struct TlsFacts {
  std::chrono::system_clock::time_point not_after;
};
Result<TlsFacts> CheckTls(const TlsOptions& tls);

// The most one answer message may carry: the largest 32-bit signed length.
inline constexpr std::uint64_t kMaxMessageSize = 2147483647;
// What DownloadCloudFileResponse needs besides the file's bytes: its name (an object key is at
// most 1 KiB), its size and the fields' tags and lengths.
inline constexpr std::uint64_t kFileMessageOverhead = 1100;
// The largest file one DownloadCloudFileResponse can carry.
inline constexpr std::uint64_t kMaxFileInMessage = kMaxMessageSize - kFileMessageOverhead;

struct Options {
  std::string host;  // empty: all interfaces
  std::uint16_t port = 0;
  // How long Start waits for the server to fail before it reports success.
  std::chrono::nanoseconds max_request_processing_time{0};
  TlsOptions tls;
  // Largest request message taken; a larger one is answered RESOURCE_EXHAUSTED unread. The
  // methods' requests are a few IDs and a key.
  int max_receive_message_size = 64 * 1024;
  // Largest file DownloadCloudFile reads (at most kMaxFileInMessage).
  std::uint64_t max_file_size = std::uint64_t{512} << 20;
  // Connections the API holds at once; more are closed as they are accepted. 0: no cap.
  std::size_t max_connections = 0;
  // Bytes of whole files in flight, shared with the rest of the process; null: no budget.
  std::shared_ptr<MemoryBudget> budget;
};

// Lifetime of converted subtitles and summaries in the cache.
inline constexpr std::chrono::seconds kGateCacheLifetime{3600};

// The three methods, apart from the transport so that tests can call them directly. Each writes
// its answer into `out` and returns the call's outcome; an error carries its gRPC code when it has
// one (see StatusOf), and an internal failure (Error::IsInternal) is for the recovery step.
class Methods {
 public:
  // `max_file_size`: the largest file DownloadCloudFile answers; `budget` (may be null): the
  // process-wide budget its answers are reserved from.
  Methods(logging::LoggerPtr logger, std::shared_ptr<domain::File> file,
          std::shared_ptr<domain::ApiAdapter> api, std::shared_ptr<domain::Cache> cache,
          std::shared_ptr<obs::RequestTimeHistogram> request_time,
          std::uint64_t max_file_size = kMaxFileInMessage,
          std::shared_ptr<MemoryBudget> budget = nullptr);

  // The file's bytes are reserved from the budget twice (the answer and its serialized copy)
  // before its body is read, into `hold`, which the caller keeps until the answer was sent. A
  // file that does not fit answers RESOURCE_EXHAUSTED at once.
  Task<Status> DownloadCloudFile(Context ctx, const ::media_gate::DownloadCloudFileRequest& req,
                                 ::media_gate::DownloadCloudFileResponse& out,
                                 MemoryBudget::Hold& hold) const;
  Task<Status> GetSubtitles(Context ctx, const ::media_gate::GetSubtitlesRequest& req,
                            ::media_gate::GetSubtitlesResponse& out) const;
  Task<Status> GetSummary(Context ctx, const ::media_gate::GetSummaryRequest& req,
                          ::media_gate::GetSummaryResponse& out) const;

 private:
  struct Target;
  Task<Result<Target>> RecordTarget(const Context& ctx, const std::string& record_id,
                                    const logging::LoggerPtr& log) const;
  void Observe(std::chrono::steady_clock::time_point start) const;
  Task<Result<std::string>> ReadWhole(const Context& ctx, domain::FileStream& file,
                                      MemoryBudget::Hold& hold,
                                      const logging::LoggerPtr& log) const;

  logging::LoggerPtr logger_;
  std::shared_ptr<domain::File> file_;
  std::shared_ptr<domain::ApiAdapter> api_;
  std::shared_ptr<domain::Cache> cache_;
  std::shared_ptr<obs::RequestTimeHistogram> request_time_;
  std::uint64_t max_file_size_;
  std::shared_ptr<MemoryBudget> budget_;
};

// The gRPC code and message a method's outcome reaches the caller with: a status error as it came
// (its own code and message), an error that wraps one with that code and the whole text, any other
// error UNKNOWN with its text.
std::pair<GrpcCode, std::string> StatusOf(const Status& st);

class Service {
 public:
  // `logger` is the application logger; the service logs as "grpc-server-api". The methods run on
  // `runtime`'s contexts. `request_time` may be null (durations are then not recorded).
  static std::unique_ptr<Service> New(const logging::LoggerPtr& logger,
                                      std::shared_ptr<domain::File> file,
                                      std::shared_ptr<domain::ApiAdapter> api,
                                      std::shared_ptr<domain::Cache> cache, Options options,
                                      std::shared_ptr<http::Runtime> runtime,
                                      std::shared_ptr<obs::RequestTimeHistogram> request_time);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Listens on host:port ("cannot listen %q: <cause>" when it cannot), logs "start listening %q",
  // then waits up to max_request_processing_time for serving to end (with grpc++ only Stop ends
  // it, and a stop is no failure: Start then succeeds). `ctx` is not consulted. Serving goes on
  // after it returns until Stop or the end of the process. Blocks: run it on a thread of its own.
  Status Start(const Context& ctx);
  // The bound port (after a successful Start).
  int Port() const;
  // Stops serving (thread-safe, also while Start waits): no new calls are taken, and the calls in
  // flight are cancelled once `grace` has passed. Blocks until every call has ended. The I/O pool
  // must still run. Also done by the destructor (a second call does nothing).
  void Stop(std::chrono::nanoseconds grace = std::chrono::seconds(2));

 private:
  struct Impl;
  explicit Service(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace md::gate
