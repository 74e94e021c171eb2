#include "domain/cache.h"

#include <condition_variable>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "obs/meter.h"
#include "util/sharded_key.h"

namespace md::domain {

namespace {

std::int64_t WallClockNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

CacheKey& CacheKey::Add(std::string_view part) {
  if (!spilled_ && size_ + part.size() <= kInline) {
    part.copy(inline_ + size_, part.size());
    size_ += part.size();
    return *this;
  }
  if (!spilled_) {
    heap_.assign(inline_, size_);
    spilled_ = true;
  }
  heap_ += part;
  return *this;
}

CacheKey& CacheKey::Add(const Uuid& id) {
  char text[Uuid::kTextSize];
  id.Write(text);
  return Add(std::string_view(text, sizeof text));
}

bool Item::Expired(std::optional<std::int64_t> now_ns) const {
  if (Expiration == 0) return false;
  // The stamp itself still counts as live: with Expiration 100, a now of 100 gives false and 101
  // gives true. The fallback is the system clock, not a cache's injected one.
  return now_ns.value_or(WallClockNs()) > Expiration;
}

// All state lives here; the janitor thread shares it, never the handle.
struct Cache::Inner {
  // Enough that the I/O threads of a large machine rarely take the same lock at once.
  static constexpr std::size_t kShards = 64;
  using Map = std::unordered_map<std::string, Item, HashedKeyHash, HashedKeyEqual>;
  struct alignas(kShardAlign) Shard {
    mutable std::shared_mutex mu;
    Map items;             // guarded by mu
    EvictedFn on_evicted;  // guarded by mu; the same in every shard
  };

  Duration default_expiration;
  Clock clock;
  Shard shards[kShards];

  // The janitor and its stop signal.
  std::thread janitor;
  std::mutex stop_mu;
  std::condition_variable stop_cv;
  bool stop = false;

  std::int64_t Now() const { return clock ? clock() : WallClockNs(); }

  Shard& ShardOf(const HashedKey& key) { return shards[key.Shard<kShards>()]; }
  const Shard& ShardOf(const HashedKey& key) const { return shards[key.Shard<kShards>()]; }

  // Absolute expiry for a lifetime; 0 for never. Saturates instead of overflowing.
  std::int64_t ExpiryFor(Duration lifetime) const { return ExpiryFor(lifetime, Now()); }
  std::int64_t ExpiryFor(Duration lifetime, std::int64_t now) const {
    if (lifetime == kDefaultExpiration) lifetime = default_expiration;
    if (lifetime <= Duration::zero()) return 0;
    std::int64_t at = 0;
    if (__builtin_add_overflow(now, lifetime.count(), &at)) {
      return std::numeric_limits<std::int64_t>::max();
    }
    return at;
  }

  // Lookup of a live entry; the caller holds the shard's lock.
  const Item* Live(const Shard& shard, const HashedKey& key) const {
    auto it = shard.items.find(key);
    if (it == shard.items.end()) return nullptr;
    if (it->second.Expiration > 0 && Now() > it->second.Expiration) return nullptr;
    return &it->second;
  }

  // Sets `key` in its shard; the caller holds the shard's lock. An existing entry keeps its key.
  static void Put(Shard& shard, const HashedKey& key, std::any value, std::int64_t exp) {
    if (auto it = shard.items.find(key); it != shard.items.end()) {
      it->second = Item{std::move(value), exp};
      return;
    }
    shard.items.emplace(std::string(key.text), Item{std::move(value), exp});
  }

  void DeleteExpired() {
    const std::int64_t now = Now();
    for (Shard& shard : shards) {
      std::vector<std::pair<std::string, std::any>> evicted;
      EvictedFn fn;
      {
        std::unique_lock lock(shard.mu);
        for (auto it = shard.items.begin(); it != shard.items.end();) {
          const std::int64_t exp = it->second.Expiration;
          if (exp > 0 && now > exp) {
            if (shard.on_evicted) evicted.emplace_back(it->first, std::move(it->second.Object));
            it = shard.items.erase(it);
          } else {
            ++it;
          }
        }
        if (!evicted.empty()) fn = shard.on_evicted;
      }
      for (const auto& [key, value] : evicted) fn(key, value);
    }
  }

  void RunJanitor(Duration interval) {
    // The steady clock keeps the sweep schedule independent of wall-clock adjustments, which do
    // affect the expiry stamps.
    auto next = std::chrono::steady_clock::now() + interval;
    std::unique_lock lock(stop_mu);
    while (!stop_cv.wait_until(lock, next, [this] { return stop; })) {
      // The sweep runs without stop_mu, because an eviction callback may destroy the handle and
      // the destructor takes that mutex.
      lock.unlock();
      DeleteExpired();
      lock.lock();
      // A sweep that outlasts the interval leaves one tick pending, not a backlog.
      next += interval;
      const auto now = std::chrono::steady_clock::now();
      // With a 10 s interval, a sweep running from second 10 to 35 leaves next at 20; it is moved
      // to 35, so one sweep follows at once and the one after is due at 45.
      if (next < now) next = now;
    }
  }
};

Cache::Cache(Duration default_expiration, Duration cleanup_interval, Clock clock)
    : inner_(std::make_shared<Inner>()) {
  inner_->default_expiration =
      default_expiration == Duration::zero() ? kNoExpiration : default_expiration;
  inner_->clock = std::move(clock);
  if (cleanup_interval > Duration::zero()) {
    // The thread's own shared_ptr keeps Inner alive even if the handle goes first, as happens when
    // a callback destroys it.
    inner_->janitor =
        std::thread([inner = inner_, cleanup_interval] { inner->RunJanitor(cleanup_interval); });
  }
}

Cache::~Cache() {
  std::thread& janitor = inner_->janitor;
  if (!janitor.joinable()) return;
  {
    // Setting the flag under the mutex closes the gap between the janitor's check of it and its
    // wait, where a notification would be lost.
    std::lock_guard lock(inner_->stop_mu);
    inner_->stop = true;
  }
  inner_->stop_cv.notify_all();
  // An eviction callback that destroys the handle runs on the janitor itself: let it finish alone.
  if (janitor.get_id() == std::this_thread::get_id()) {
    janitor.detach();
  } else {
    janitor.join();
  }
}

void Cache::Set(std::string_view key, std::any value, Duration lifetime) {
  const std::int64_t exp = inner_->ExpiryFor(lifetime);
  const HashedKey k(key);
  auto& shard = inner_->ShardOf(k);
  std::unique_lock lock(shard.mu);
  Inner::Put(shard, k, std::move(value), exp);
}

void Cache::SetDefault(std::string_view key, std::any value) {
  Set(key, std::move(value), kDefaultExpiration);
}

Status Cache::Add(std::string_view key, std::any value, Duration lifetime) {
  const HashedKey k(key);
  auto& shard = inner_->ShardOf(k);
  std::unique_lock lock(shard.mu);
  if (inner_->Live(shard, k) != nullptr) return Error(fmt::format("Item {} already exists", key));
  Inner::Put(shard, k, std::move(value), inner_->ExpiryFor(lifetime));
  return Ok();
}

Status Cache::Replace(std::string_view key, std::any value, Duration lifetime) {
  const HashedKey k(key);
  auto& shard = inner_->ShardOf(k);
  std::unique_lock lock(shard.mu);
  if (inner_->Live(shard, k) == nullptr) return Error(fmt::format("Item {} doesn't exist", key));
  Inner::Put(shard, k, std::move(value), inner_->ExpiryFor(lifetime));
  return Ok();
}

void Cache::CountLookup(CacheFamily family, bool hit) {
  struct Series {
    obs::CounterSeries hit[kCacheFamilies];
    obs::CounterSeries miss[kCacheFamilies];
    Series() {
      static constexpr const char* kNames[kCacheFamilies] = {"access", "cloud_flag", "converted",
                                                             "emotion_policy"};
      auto& meter = obs::DefaultMeter();
      for (int f = 0; f < kCacheFamilies; ++f) {
        for (const bool h : {true, false}) {
          (h ? hit : miss)[f] = meter.Counter(
              "media_delivery_cache_lookups_total",
              "Lookups in the expiring cache, by family of key and result (hit or miss).",
              {"family", "result"}, {kNames[f], h ? "hit" : "miss"});
        }
      }
    }
  };
  static const Series series;
  const auto f = static_cast<std::size_t>(family);
  (hit ? series.hit : series.miss)[f].Inc();
}

std::optional<std::any> Cache::Get(std::string_view key) const {
  const HashedKey k(key);
  const auto& shard = inner_->ShardOf(k);
  std::shared_lock lock(shard.mu);
  const Item* item = inner_->Live(shard, k);
  if (item == nullptr) return std::nullopt;
  return item->Object;
}

std::optional<std::any> Cache::GetAndRenew(std::string_view key, Duration lifetime) {
  // One reading of the clock: the entry is live at it, and its new lifetime starts at it.
  const std::int64_t now = inner_->Now();
  const std::int64_t exp = inner_->ExpiryFor(lifetime, now);
  const HashedKey k(key);
  auto& shard = inner_->ShardOf(k);
  std::unique_lock lock(shard.mu);
  auto it = shard.items.find(k);
  if (it == shard.items.end()) return std::nullopt;
  if (it->second.Expiration > 0 && now > it->second.Expiration) return std::nullopt;
  it->second.Expiration = exp;
  return it->second.Object;
}

std::optional<std::pair<std::any, std::optional<std::chrono::system_clock::time_point>>>
Cache::GetWithExpiration(std::string_view key) const {
  const HashedKey k(key);
  const auto& shard = inner_->ShardOf(k);
  std::shared_lock lock(shard.mu);
  const Item* item = inner_->Live(shard, k);
  if (item == nullptr) return std::nullopt;
  std::optional<std::chrono::system_clock::time_point> at;
  if (item->Expiration > 0) {
    at = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(item->Expiration)));
  }
  return std::make_pair(item->Object, at);
}

void Cache::Delete(std::string_view key) {
  const HashedKey k(key);
  auto& shard = inner_->ShardOf(k);
  std::optional<std::any> evicted;
  std::string name;
  EvictedFn fn;
  {
    std::unique_lock lock(shard.mu);
    auto it = shard.items.find(k);
    if (it == shard.items.end()) return;
    if (shard.on_evicted) {
      evicted = std::move(it->second.Object);
      fn = shard.on_evicted;
      name = std::move(shard.items.extract(it).key());
    } else {
      shard.items.erase(it);
    }
  }
  if (evicted) fn(name, *evicted);
}

void Cache::DeleteExpired() {
  inner_->DeleteExpired();
}

void Cache::OnEvicted(EvictedFn fn) {
  for (auto& shard : inner_->shards) {
    std::unique_lock lock(shard.mu);
    shard.on_evicted = fn;
  }
}

std::unordered_map<std::string, Item> Cache::Items() const {
  std::unordered_map<std::string, Item> out;
  const std::int64_t now = inner_->Now();
  for (const auto& shard : inner_->shards) {
    std::shared_lock lock(shard.mu);
    for (const auto& [key, item] : shard.items) {
      if (item.Expiration <= 0 || item.Expiration >= now) out.emplace(key, item);
    }
  }
  return out;
}

std::size_t Cache::ItemCount() const {
  std::size_t n = 0;
  for (const auto& shard : inner_->shards) {
    std::shared_lock lock(shard.mu);
    n += shard.items.size();
  }
  return n;
}

void Cache::Flush() {
  for (auto& shard : inner_->shards) {
    Inner::Map old;
    {
      std::unique_lock lock(shard.mu);
      old.swap(shard.items);
    }
    // The old entries are destroyed here, outside the lock.
  }
}

}  // namespace md::domain
