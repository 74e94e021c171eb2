#include "storage/s3_clients.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>

namespace md::storage {

namespace asio = boost::asio;

// Scans in list order and returns a pointer into List, so the result is valid only while List is
// neither changed nor destroyed.
const S3Client* S3Clients::GetClientByID(std::string_view id) const {
  for (const auto& client : List) {
    if (client.ID == id) return &client;
  }
  return nullptr;
}

asio::awaitable<Result<std::shared_ptr<S3Api>>> InitS3Client(S3Options options,
                                                             std::string bucket_name) {
  auto client = std::make_shared<S3Api>(std::move(options));
  auto exists = co_await client->BucketExists(bucket_name);
  if (!exists.ok()) co_return exists.error();
  if (!exists.value()) co_return Error(fmt::format("bucket {} does not exists", bucket_name));
  co_return client;
}

asio::awaitable<Result<std::shared_ptr<S3Api>>> InitS3Client(
    std::string host, std::string access_key, std::string secret_key, std::string bucket_name,
    bool use_ssl, bool insecure_skip_verify, std::string /*store_private_key*/,
    std::string /*store_public_key*/) {
  // Leaves max_body_size at the S3Options default, unlike InitS3Clients, which sets it per store.
  S3Options options;
  options.host = std::move(host);
  options.access_key = std::move(access_key);
  options.secret_key = std::move(secret_key);
  options.use_ssl = use_ssl;
  options.insecure_skip_verify = insecure_skip_verify;
  co_return co_await InitS3Client(std::move(options), std::move(bucket_name));
}

asio::awaitable<Result<S3Clients>> InitS3Clients(const std::vector<StoreOptions>& stores) {
  S3Clients clients;
  for (const auto& store : stores) {
    S3Options options;
    options.host = store.host;
    options.access_key = store.access_key;
    options.secret_key = store.secret_key;
    options.use_ssl = store.use_ssl;
    options.insecure_skip_verify = store.insecure_skip_verify;
    options.max_body_size = store.max_body_size;
    options.budget = store.budget;
    options.whole_body_timeout = store.whole_body_timeout;
    auto client = co_await InitS3Client(std::move(options), store.bucket_name);
    // Start-up ends with this error, naming the store and carrying its answer.
    if (!client.ok()) {
      co_return client.error()
          .Wrap(fmt::format("store {}", store.id))
          .Wrap("can't connect to additional s3");
    }
    clients.List.push_back(S3Client{"", std::move(client.value()), store.bucket_name, store.id});
  }
  co_return clients;
}

namespace {

// Takes the stores by value so that the coroutine frame owns its copy; `out` must outlive the run.
asio::awaitable<void> InitInto(std::vector<StoreOptions> stores,
                               std::optional<Result<S3Clients>>* out) {
  out->emplace(co_await InitS3Clients(stores));
}

}  // namespace

Result<S3Clients> InitS3ClientsBlocking(const std::vector<StoreOptions>& stores) {
  std::optional<Result<S3Clients>> result;
  {
    asio::io_context ioc;
    asio::co_spawn(ioc, InitInto(stores, &result), asio::detached);
    ioc.run();
    // `detached` discards an exception from InitInto, which leaves `result` empty; this check and
    // the one after the block cover that case.
    if (result && result->ok()) {
      // The connections opened here belong to `ioc`, which ends with this block.
      for (auto& client : result->value().List) client.Client->CloseIdleConnections();
    }
  }
  if (!result) return Error("can't connect to additional s3");
  return std::move(*result);
}

std::vector<std::shared_ptr<S3Api>> S3Connections(const S3Clients& clients) {
  std::vector<std::shared_ptr<S3Api>> out;
  out.reserve(clients.List.size());
  for (const auto& client : clients.List) out.push_back(client.Client);
  return out;
}

}  // namespace md::storage
