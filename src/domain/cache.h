#pragma once
// The one expiring key/value store of the process. Values keep their type (std::any); readers
// check it on the way out. The entries are split by key hash into shards, each behind its own
// read-write lock, so that request threads rarely meet on one lock; an entry is still one for the
// whole process (every thread sees it, with the same expiry). Expired entries are removed by a
// janitor thread every cleanup interval, stopped when the handle is destroyed. Eviction callbacks
// run outside the locks. The clock is injectable for tests.

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "util/result.h"
#include "util/uuid.h"

namespace md::domain {

struct Item {
  std::any Object;
  std::int64_t Expiration = 0;  // wall-clock ns since the epoch; 0 = never expires
  // Expired against the wall clock (or `now_ns` when given).
  bool Expired(std::optional<std::int64_t> now_ns = std::nullopt) const;
};

// What a lookup is for, as the cache-lookup metrics tell hits from misses.
enum class CacheFamily : int {
  kAccess,         // access decisions of a user for a record or channel
  kCloudFlag,      // whether a record or channel lives on the cloud instance
  kConverted,      // converted subtitles and summaries
  kEmotionPolicy,  // whether an organization's subtitles may show emotions
};
inline constexpr int kCacheFamilies = 4;

// A key of a few parts (UUIDs as text, short words), built without the heap while it fits in
// kInline bytes (a user's access to a record does), on the heap beyond. The same parts make the
// same text as concatenating them.
class CacheKey {
 public:
  static constexpr std::size_t kInline = 96;
  CacheKey() = default;
  CacheKey(const CacheKey&) = delete;
  CacheKey& operator=(const CacheKey&) = delete;

  CacheKey& Add(std::string_view part);
  CacheKey& Add(const Uuid& id);
  std::string_view View() const {
    return spilled_ ? std::string_view(heap_) : std::string_view(inline_, size_);
  }
  operator std::string_view() const { return View(); }  // NOLINT: used wherever a key is

 private:
  char inline_[kInline];
  std::size_t size_ = 0;
  bool spilled_ = false;
  std::string heap_;
};

class Cache {
 public:
  using Duration = std::chrono::nanoseconds;
  using Clock = std::function<std::int64_t()>;  // wall-clock ns since the epoch
  using EvictedFn = std::function<void(const std::string&, const std::any&)>;
  // Lifetimes: 0 = the default lifetime; negative = never expires.
  static constexpr Duration kDefaultExpiration{0};
  static constexpr Duration kNoExpiration{-1};

  // A default lifetime of 0 means "never expires"; a cleanup interval <= 0 starts no janitor.
  Cache(Duration default_expiration, Duration cleanup_interval, Clock clock = {});
  ~Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  void Set(std::string_view key, std::any value, Duration lifetime);
  void SetDefault(std::string_view key, std::any value);
  Status Add(std::string_view key, std::any value,
             Duration lifetime);  // "Item %s already exists"
  Status Replace(std::string_view key, std::any value,
                 Duration lifetime);  // "Item %s doesn't exist"
  std::optional<std::any> Get(std::string_view key) const;
  template <class T>
  std::optional<T> GetAs(std::string_view key) const {
    return As<T>(Get(key));
  }
  // Counts one lookup of `family` in the cache-lookup metrics (for a caller whose test of a hit is
  // its own; the counted lookups below call it).
  static void CountLookup(CacheFamily family, bool hit);
  // The same, counted as a hit or a miss of `family` (a value of another type is a miss).
  template <class T>
  std::optional<T> GetAs(std::string_view key, CacheFamily family) const {
    auto v = As<T>(Get(key));
    CountLookup(family, v.has_value());
    return v;
  }
  // The live value of `key`, whose lifetime then starts again from now (a sliding expiry); nothing
  // when there is none.
  std::optional<std::any> GetAndRenew(std::string_view key, Duration lifetime);
  template <class T>
  std::optional<T> GetAndRenewAs(std::string_view key, Duration lifetime) {
    return As<T>(GetAndRenew(key, lifetime));
  }
  template <class T>
  std::optional<T> GetAndRenewAs(std::string_view key, Duration lifetime, CacheFamily family) {
    auto v = As<T>(GetAndRenew(key, lifetime));
    CountLookup(family, v.has_value());
    return v;
  }
  // (value, expiry or empty for never, found).
  std::optional<std::pair<std::any, std::optional<std::chrono::system_clock::time_point>>>
  GetWithExpiration(std::string_view key) const;
  void Delete(std::string_view key);
  void DeleteExpired();
  void OnEvicted(EvictedFn fn);
  std::unordered_map<std::string, Item> Items() const;
  std::size_t ItemCount() const;
  void Flush();

 private:
  // A found value as a T; nothing when none was found or it holds another type.
  template <class T>
  static std::optional<T> As(const std::optional<std::any>& v) {
    if (!v) return std::nullopt;
    if (const T* p = std::any_cast<T>(&*v)) return *p;
    return std::nullopt;
  }

  struct Inner;
  std::shared_ptr<Inner> inner_;
};

}  // namespace md::domain
