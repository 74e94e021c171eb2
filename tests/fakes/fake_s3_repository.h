#pragma once
// An in-memory S3Repository: stores of key -> bytes, a call log, and failures injected per
// operation. Missing objects fail the way the real repository does (ErrFileNotFound).

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "domain/interfaces.h"

namespace md::fakes {

class FakeS3Repository : public domain::S3Repository {
 public:
  explicit FakeS3Repository(std::set<std::string> stores = {"main"}) : stores_(std::move(stores)) {}

  void Put(const std::string& store, const std::string& key, std::string content) {
    std::lock_guard lock(mu_);
    objects_[{store, key}] = std::move(content);
  }
  std::optional<std::string> Get(const std::string& store, const std::string& key) const {
    std::lock_guard lock(mu_);
    auto it = objects_.find({store, key});
    if (it == objects_.end()) return std::nullopt;
    return it->second;
  }
  // Every later call of `operation` ("GetObject", "CheckObjectExists", "PutObject",
  // "GetPresignURL") fails with `error`.
  void Fail(const std::string& operation, Error error) {
    std::lock_guard lock(mu_);
    failures_.insert_or_assign(operation, std::move(error));
  }
  // "<Operation> <store>/<key>" for every call, in order.
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  // Reads without the mutex because stores_ is filled by the constructor and not changed
  // afterwards; a setter for it would need the lock here. The query leaves no entry in the call
  // log.
  bool HasStore(const std::string& store_id) const override { return stores_.count(store_id) > 0; }

  domain::Task<Result<std::string>> GetPresignURL(const Context&, std::string key,
                                                  std::string store_id) override {
    if (auto err = Begin("GetPresignURL", store_id, key)) co_return *err;
    co_return "https://s3.test/" + store_id + "/" + key + "?X-Amz-Expires=10";
  }
  domain::Task<Result<domain::StoredObject>> GetObject(const Context&, std::string key,
                                                       std::string store_id) override {
    if (auto err = Begin("GetObject", store_id, key)) co_return *err;
    auto content = Get(store_id, key);
    if (!content) {
      co_return Error::WithSentinel("The specified key does not exist.", domain::ErrFileNotFound());
    }
    domain::StoredObject obj;
    obj.Info.Key = key;
    obj.Info.Size = static_cast<std::int64_t>(content->size());
    obj.Content = std::move(*content);
    co_return obj;
  }
  domain::Task<Result<bool>> CheckObjectExists(const Context&, std::string key,
                                               std::string store_id) override {
    if (auto err = Begin("CheckObjectExists", store_id, key)) co_return *err;
    co_return Get(store_id, key).has_value();
  }
  domain::Task<Status> PutObject(const Context&, std::string key, std::string store_id,
                                 std::int64_t size, std::string content) override {
    if (auto err = Begin("PutObject", store_id, key)) co_return *err;
    if (size >= 0 && static_cast<std::size_t>(size) < content.size()) content.resize(size);
    Put(store_id, key, std::move(content));
    co_return Ok();
  }

 private:
  // The call is logged before any check, so failed calls show up in Calls() too. An unknown store
  // wins over a failure injected for the same operation.
  std::optional<Error> Begin(const std::string& op, const std::string& store,
                             const std::string& key) {
    std::lock_guard lock(mu_);
    calls_.push_back(op + " " + store + "/" + key);
    if (!stores_.count(store)) return Error("Error");
    auto it = failures_.find(op);
    if (it != failures_.end()) return it->second;
    return std::nullopt;
  }

  std::set<std::string> stores_;
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> objects_;
  std::map<std::string, Error> failures_;
  std::vector<std::string> calls_;
};

}  // namespace md::fakes
