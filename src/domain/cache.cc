#include "domain/cache.h"

#include <condition_variable>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "obs/meter.h"

namespace md::domain {

namespace {

std::int64_t WallClockNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

bool Item::Expired(std::optional<std::int64_t> now_ns) const {
  if (Expiration == 0) return false;
  return now_ns.value_or(WallClockNs()) > Expiration;
}

// All state lives here; the janitor thread shares it, never the handle.
struct Cache::Inner {
  Duration default_expiration;
  Clock clock;
  mutable std::shared_mutex mu;
  std::unordered_map<std::string, Item> items;  // guarded by mu
  EvictedFn on_evicted;                         // guarded by mu

  // The janitor and its stop signal.
  std::thread janitor;
  std::mutex stop_mu;
  std::condition_variable stop_cv;
  bool stop = false;

  std::int64_t Now() const { return clock ? clock() : WallClockNs(); }

  // Absolute expiry for a lifetime; 0 for never. Saturates instead of overflowing.
  std::int64_t ExpiryFor(Duration lifetime) const {
    if (lifetime == kDefaultExpiration) lifetime = default_expiration;
    if (lifetime <= Duration::zero()) return 0;
    std::int64_t at = 0;
    if (__builtin_add_overflow(Now(), lifetime.count(), &at)) {
      return std::numeric_limits<std::int64_t>::max();
    }
    return at;
  }

  // Lookup of a live entry; the caller holds the lock.
  const Item* Live(const std::string& key) const {
    auto it = items.find(key);
    if (it == items.end()) return nullptr;
    if (it->second.Expiration > 0 && Now() > it->second.Expiration) return nullptr;
    return &it->second;
  }

  // Removes `key`; returns its value when an eviction callback is due. The caller holds the lock.
  std::optional<std::any> Remove(const std::string& key) {
    auto it = items.find(key);
    if (it == items.end()) return std::nullopt;
    std::optional<std::any> evicted;
    if (on_evicted) evicted = std::move(it->second.Object);
    items.erase(it);
    return evicted;
  }

  void DeleteExpired() {
    const std::int64_t now = Now();
    std::vector<std::pair<std::string, std::any>> evicted;
    EvictedFn fn;
    {
      std::unique_lock lock(mu);
      for (auto it = items.begin(); it != items.end();) {
        const std::int64_t exp = it->second.Expiration;
        if (exp > 0 && now > exp) {
          if (on_evicted) evicted.emplace_back(it->first, std::move(it->second.Object));
          it = items.erase(it);
        } else {
          ++it;
        }
      }
      fn = on_evicted;
    }
    for (const auto& [key, value] : evicted) fn(key, value);
  }

  void RunJanitor(Duration interval) {
    auto next = std::chrono::steady_clock::now() + interval;
    std::unique_lock lock(stop_mu);
    while (!stop_cv.wait_until(lock, next, [this] { return stop; })) {
      lock.unlock();
      DeleteExpired();
      lock.lock();
      // A sweep that outlasts the interval leaves one tick pending, not a backlog.
      next += interval;
      const auto now = std::chrono::steady_clock::now();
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
    inner_->janitor =
        std::thread([inner = inner_, cleanup_interval] { inner->RunJanitor(cleanup_interval); });
  }
}

Cache::~Cache() {
  std::thread& janitor = inner_->janitor;
  if (!janitor.joinable()) return;
  {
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

void Cache::Set(const std::string& key, std::any value, Duration lifetime) {
  const std::int64_t exp = inner_->ExpiryFor(lifetime);
  std::unique_lock lock(inner_->mu);
  inner_->items.insert_or_assign(key, Item{std::move(value), exp});
}

void Cache::SetDefault(const std::string& key, std::any value) {
  Set(key, std::move(value), kDefaultExpiration);
}

Status Cache::Add(const std::string& key, std::any value, Duration lifetime) {
  std::unique_lock lock(inner_->mu);
  if (inner_->Live(key) != nullptr) return Error(fmt::format("Item {} already exists", key));
  inner_->items.insert_or_assign(key, Item{std::move(value), inner_->ExpiryFor(lifetime)});
  return Ok();
}

Status Cache::Replace(const std::string& key, std::any value, Duration lifetime) {
  std::unique_lock lock(inner_->mu);
  if (inner_->Live(key) == nullptr) return Error(fmt::format("Item {} doesn't exist", key));
  inner_->items.insert_or_assign(key, Item{std::move(value), inner_->ExpiryFor(lifetime)});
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

std::optional<std::any> Cache::Get(const std::string& key) const {
  std::shared_lock lock(inner_->mu);
  const Item* item = inner_->Live(key);
  if (item == nullptr) return std::nullopt;
  return item->Object;
}

std::optional<std::any> Cache::GetAndRenew(const std::string& key, Duration lifetime) {
  const std::int64_t exp = inner_->ExpiryFor(lifetime);
  std::unique_lock lock(inner_->mu);
  auto it = inner_->items.find(key);
  if (it == inner_->items.end()) return std::nullopt;
  if (it->second.Expiration > 0 && inner_->Now() > it->second.Expiration) return std::nullopt;
  it->second.Expiration = exp;
  return it->second.Object;
}

std::optional<std::pair<std::any, std::optional<std::chrono::system_clock::time_point>>>
Cache::GetWithExpiration(const std::string& key) const {
  std::shared_lock lock(inner_->mu);
  const Item* item = inner_->Live(key);
  if (item == nullptr) return std::nullopt;
  std::optional<std::chrono::system_clock::time_point> at;
  if (item->Expiration > 0) {
    at = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(item->Expiration)));
  }
  return std::make_pair(item->Object, at);
}

void Cache::Delete(const std::string& key) {
  std::optional<std::any> evicted;
  EvictedFn fn;
  {
    std::unique_lock lock(inner_->mu);
    evicted = inner_->Remove(key);
    if (evicted) fn = inner_->on_evicted;
  }
  if (evicted) fn(key, *evicted);
}

void Cache::DeleteExpired() {
  inner_->DeleteExpired();
}

void Cache::OnEvicted(EvictedFn fn) {
  std::unique_lock lock(inner_->mu);
  inner_->on_evicted = std::move(fn);
}

std::unordered_map<std::string, Item> Cache::Items() const {
  std::shared_lock lock(inner_->mu);
  std::unordered_map<std::string, Item> out(inner_->items.size());
  const std::int64_t now = inner_->Now();
  for (const auto& [key, item] : inner_->items) {
    if (item.Expiration <= 0 || item.Expiration >= now) out.emplace(key, item);
  }
  return out;
}

std::size_t Cache::ItemCount() const {
  std::shared_lock lock(inner_->mu);
  return inner_->items.size();
}

void Cache::Flush() {
  std::unordered_map<std::string, Item> old;
  {
    std::unique_lock lock(inner_->mu);
    old.swap(inner_->items);
  }
  // The old entries are destroyed here, outside the lock.
}

}  // namespace md::domain
