#pragma once
// The S3Repository over the configured stores: every operation first finds its store by ID
// ("Error" when none matches) and runs inside a "repository.<Operation>" span. Writes no log
// lines; failures travel as errors. Read-only after construction, safe for concurrent use.

#include <memory>
#include <string>
#include <vector>

#include "domain/interfaces.h"
#include "obs/meter.h"
#include "storage/s3_clients.h"

namespace md::storage {

inline constexpr std::chrono::seconds kPresignExpiry{10};
// The piece in which a streamed object's body is read and passed on: what one streamed answer
// holds in memory besides its connection's read buffer.
inline constexpr std::size_t kStreamPieceSize = 64 * 1024;

// The series of one store: requests by operation and outcome, and their latency by operation.
struct StoreMetrics {
  enum class Op { kGetObject, kHeadObject, kPutObject };
  enum class Outcome { kOk, kNotFound, kError };
  static constexpr int kOperations = 3;
  static constexpr int kOutcomes = 3;
  struct Operation {
    obs::CounterSeries requests[kOutcomes];
    obs::HistogramSeries latency;
  };
  Operation ops[kOperations];

  // The store's series in the process's meter.
  static StoreMetrics For(const std::string& store_id);
};

class Repository : public domain::S3Repository {
 public:
  explicit Repository(S3Clients clients);

  const S3Client* GetClientByID(std::string_view store_id) const;
  bool HasStore(const std::string& store_id) const override;
  domain::Task<Result<std::string>> GetPresignURL(const Context& ctx, std::string key,
                                                  std::string store_id) override;
  domain::Task<Result<domain::StoredObject>> GetObject(const Context& ctx, std::string key,
                                                       std::string store_id) override;
  domain::Task<Result<domain::OpenedObject>> OpenObject(const Context& ctx, std::string key,
                                                        std::string store_id,
                                                        domain::ReadRequest read) override;
  domain::Task<Result<bool>> CheckObjectExists(const Context& ctx, std::string key,
                                               std::string store_id) override;
  domain::Task<Status> PutObject(const Context& ctx, std::string key, std::string store_id,
                                 std::int64_t size, std::string content) override;

 private:
  const StoreMetrics::Operation& MetricsOf(const S3Client* store, StoreMetrics::Op op) const;

  S3Clients clients_;
  std::vector<StoreMetrics> metrics_;  // one per store, in the order of clients_.List
};

// The repository the App hands to the file interactor.
std::shared_ptr<domain::S3Repository> NewRepository(S3Clients clients);

}  // namespace md::storage
