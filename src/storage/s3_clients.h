#pragma once
// The configured S3 stores: one bucket on one endpoint per store ID. Built once at start-up and
// read-only afterwards (shared by every request without a lock).
//
// Start-up: the App calls InitS3ClientsBlocking (it runs a private io_context until every store
// answered, then drops the connections that belong to it). Code already running on an io_context
// co_awaits InitS3Clients instead.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "storage/s3_api.h"
#include "util/result.h"

namespace md::storage {

// One store as the service connects to it.
struct StoreOptions {
  std::string id;  // the store ID that file documents name
  std::string host;
  std::string access_key;
  std::string secret_key;
  std::string bucket_name;
  bool use_ssl = false;
  bool insecure_skip_verify = false;
  std::uint64_t max_body_size = std::uint64_t{512} << 20;  // whole-body reads (GetObject)
  std::shared_ptr<MemoryBudget> budget;  // shared by every store's whole-body reads; may be null
  std::chrono::nanoseconds whole_body_timeout = std::chrono::seconds(30);  // likewise
};

struct S3Client {
  std::string Name;  // not set by the service
  std::shared_ptr<S3Api> Client;
  std::string BucketName;
  std::string ID;  // the store ID
};

struct S3Clients {
  std::vector<S3Client> List;
  // The first store whose ID equals `id` byte for byte, or null.
  const S3Client* GetClientByID(std::string_view id) const;
};

// Connects one store: builds the client (fixed region "dc1", TLS exactly when `use_ssl`,
// certificate checks skipped exactly when `insecure_skip_verify`) and asks whether the bucket
// exists. Errors: the store's answer unchanged, or "bucket %s does not exists". The key texts
// are accepted and not used.
boost::asio::awaitable<Result<std::shared_ptr<S3Api>>> InitS3Client(
    std::string host, std::string access_key, std::string secret_key, std::string bucket_name,
    bool use_ssl, bool insecure_skip_verify, std::string store_private_key,
    std::string store_public_key);
// The same with every client setting given (tests: timeouts, a fixed signing clock).
boost::asio::awaitable<Result<std::shared_ptr<S3Api>>> InitS3Client(S3Options options,
                                                                    std::string bucket_name);

// Connects every store in the order given. The first failure ends with "can't connect to
// additional s3: store <id>: <cause>" (the cause never holds the store's keys). No store gives an
// empty list.
boost::asio::awaitable<Result<S3Clients>> InitS3Clients(const std::vector<StoreOptions>& stores);

// InitS3Clients run to completion on a private io_context; for the App's start-up, before any
// io_context of the service runs.
Result<S3Clients> InitS3ClientsBlocking(const std::vector<StoreOptions>& stores);

// The client handle of every store, in the order of the list (for the readiness check).
std::vector<std::shared_ptr<S3Api>> S3Connections(const S3Clients& clients);

}  // namespace md::storage
