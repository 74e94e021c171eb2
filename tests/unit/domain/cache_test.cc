#include "domain/cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

namespace md::domain {
namespace {

using namespace std::chrono_literals;

// Nanoseconds since the epoch. It must not be zero, since an Expiration of 0 marks an entry that
// never expires, and it leaves room below the int64 maximum for the hundred-year jumps: 1.7e18 +
// 3.15e18 is well under 9.22e18.
constexpr std::int64_t kStart = 1'700'000'000'000'000'000;

// A cache on a hand-moved wall clock, without a janitor unless asked.
class CacheTest : public ::testing::Test {
 protected:
  // Atomic because a janitor or worker thread may read the time while another thread advances it.
  std::shared_ptr<std::atomic<std::int64_t>> now_ =
      std::make_shared<std::atomic<std::int64_t>>(kStart);
  // The returned function shares ownership of the time value, so a janitor that outlives the
  // fixture can still read it.
  Cache::Clock Clock() {
    return [now = now_] { return now->load(); };
  }
  // Adds the raw count, which is right only while Cache::Duration counts nanoseconds like the
  // clock.
  void Advance(Cache::Duration d) { *now_ += d.count(); }
};

// Counts the threads of this process on Linux, where /proc/self/task holds one entry per thread.
std::size_t ThreadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST_F(CacheTest, LifetimesAndTheDefault) {
  Cache c(300s, 0s, Clock());
  c.Set("default", 1, Cache::kDefaultExpiration);
  c.SetDefault("default2", 2);
  c.Set("never", 3, Cache::kNoExpiration);
  // A negative lifetime other than the named constant also means no expiry.
  c.Set("never2", 4, -5s);
  c.Set("short", 5, 10s);

  Advance(10s);  // expiry equal to now: still live
  EXPECT_EQ(c.GetAs<int>("short"), 5);
  Advance(1ns);
  EXPECT_FALSE(c.Get("short"));
  EXPECT_EQ(c.ItemCount(), 5u);  // expired but not swept

  // The clock has moved 10s + 1ns so far, so this step lands exactly on the 300s default, where
  // entries are still live. One more nanosecond ends them.
  Advance(290s - 1ns);
  EXPECT_EQ(c.GetAs<int>("default"), 1);
  EXPECT_EQ(c.GetAs<int>("default2"), 2);
  Advance(1ns);
  EXPECT_FALSE(c.Get("default"));
  EXPECT_FALSE(c.Get("default2"));

  Advance(24h * 365 * 100);
  EXPECT_EQ(c.GetAs<int>("never"), 3);
  EXPECT_EQ(c.GetAs<int>("never2"), 4);

  // The sweep removes the two default entries and "short", leaving the two without expiry.
  c.DeleteExpired();
  EXPECT_EQ(c.ItemCount(), 2u);
}

TEST_F(CacheTest, ZeroDefaultNeverExpires) {
  Cache c(0s, 0s, Clock());
  c.SetDefault("k", std::string("v"));
  Advance(24h * 365 * 100);
  EXPECT_EQ(c.GetAs<std::string>("k"), "v");
  EXPECT_EQ(c.Items().at("k").Expiration, 0);
}

TEST_F(CacheTest, GetAsChecksTheType) {
  Cache c(0s, 0s, Clock());
  c.Set("b", true, 1min);
  EXPECT_EQ(c.GetAs<bool>("b"), true);
  // Asking for the wrong type gives an empty optional, the same answer as for an absent key, and
  // does not throw.
  EXPECT_EQ(c.GetAs<std::string>("b"), std::nullopt);
  EXPECT_EQ(c.GetAs<bool>("absent"), std::nullopt);
}

TEST_F(CacheTest, AddAndReplace) {
  Cache c(0s, 0s, Clock());
  ASSERT_TRUE(c.Add("k", 1, 10s));
  const Status again = c.Add("k", 2, 10s);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "Item k already exists");
  EXPECT_EQ(c.GetAs<int>("k"), 1);

  // Replace needs a live entry and gives it a fresh lifetime, here 20s from now.
  ASSERT_TRUE(c.Replace("k", 3, 20s));
  EXPECT_EQ(c.GetAs<int>("k"), 3);
  Advance(20s + 1ns);

  // Expired and not swept: Replace refuses and stores nothing, Add overwrites.
  const Status gone = c.Replace("k", 4, 10s);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(), "Item k doesn't exist");
  EXPECT_FALSE(c.Get("k"));
  ASSERT_TRUE(c.Add("k", 5, 10s));
  EXPECT_EQ(c.GetAs<int>("k"), 5);

  const Status absent = c.Replace("other key", 1, 10s);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().Text(), "Item other key doesn't exist");
  // Only "k" is stored, so the refused Replace did not create "other key".
  EXPECT_EQ(c.ItemCount(), 1u);
}

TEST_F(CacheTest, EvictionCallbacksRunOutsideTheLock) {
  Cache c(0s, 0s, Clock());
  std::vector<std::pair<std::string, int>> evicted;
  // Registered once for the whole cache. It runs for explicit deletes and for sweeps, and receives
  // the key with the removed value.
  c.OnEvicted([&](const std::string& key, const std::any& value) {
    evicted.emplace_back(key, std::any_cast<int>(value));
    // Using the cache from the callback would deadlock if the lock were still held.
    c.Set("seen-" + key, 0, Cache::kNoExpiration);
    EXPECT_TRUE(c.Get("seen-" + key));
  });

  // Deleting a key that is not there must not run the callback.
  c.Delete("absent");
  EXPECT_TRUE(evicted.empty());

  c.Set("a", 1, 10s);
  c.Set("b", 2, 20s);
  c.Set("c", 3, Cache::kNoExpiration);
  c.Delete("a");
  ASSERT_EQ(evicted.size(), 1u);
  EXPECT_EQ(evicted[0], std::make_pair(std::string("a"), 1));

  Advance(20s);  // equal to b's expiry: not swept yet
  c.DeleteExpired();
  EXPECT_EQ(evicted.size(), 1u);
  Advance(1ns);
  c.DeleteExpired();
  ASSERT_EQ(evicted.size(), 2u);
  EXPECT_EQ(evicted[1], std::make_pair(std::string("b"), 2));
  EXPECT_TRUE(c.Get("seen-b"));

  // At this point the cache holds "c", "seen-a" and "seen-b". Flush drops them all without
  // reporting any of them as evicted.
  c.Flush();
  EXPECT_EQ(evicted.size(), 2u);
  EXPECT_EQ(c.ItemCount(), 0u);

  // A null callback unregisters the old one, and deletes go on working without it.
  c.OnEvicted(nullptr);
  c.Set("d", 4, 10s);
  c.Delete("d");
  EXPECT_EQ(evicted.size(), 2u);
  EXPECT_FALSE(c.Get("d"));
}

// A read that renews: the entry's lifetime starts again at the read; an expired or absent entry is
// neither returned nor brought back.
TEST_F(CacheTest, GetAndRenewSlidesTheExpiry) {
  Cache c(0s, 0s, Clock());
  c.Set("live", true, 10s);
  c.Set("dead", true, 1s);
  Advance(8s);
  // The entry would have ended at 10s. Read at 8s with a 10s lifetime, it now ends at 18s, so it
  // is live at 17s and gone at 19s.
  EXPECT_EQ(c.GetAndRenewAs<bool>("live", 10s), std::optional<bool>(true));
  EXPECT_FALSE(c.GetAndRenew("dead", 10s));
  EXPECT_FALSE(c.GetAndRenew("absent", 10s));
  EXPECT_FALSE(c.GetAndRenewAs<int>("live", 10s));  // another type: nothing, but renewed
  Advance(9s);                                      // 17 s after the set, 9 s after the renewal
  EXPECT_TRUE(c.Get("live"));
  EXPECT_FALSE(c.Get("dead"));
  Advance(2s);
  EXPECT_FALSE(c.Get("live"));
  EXPECT_FALSE(c.GetAndRenew("live", 10s));
}

TEST_F(CacheTest, GetWithExpirationAndItems) {
  Cache c(0s, 0s, Clock());
  c.Set("never", 1, Cache::kNoExpiration);
  c.Set("live", 2, 10s);
  c.Set("dead", 3, 1s);
  Advance(1s + 1ns);

  auto never = c.GetWithExpiration("never");
  ASSERT_TRUE(never);
  EXPECT_EQ(std::any_cast<int>(never->first), 1);
  // An entry without expiry is found, but its time point is empty, so callers must test both
  // levels of optional.
  EXPECT_FALSE(never->second);

  auto live = c.GetWithExpiration("live");
  ASSERT_TRUE(live);
  ASSERT_TRUE(live->second);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(live->second->time_since_epoch())
                .count(),
            kStart + std::chrono::nanoseconds(10s).count());

  EXPECT_FALSE(c.GetWithExpiration("dead"));
  EXPECT_FALSE(c.GetWithExpiration("absent"));

  const auto items = c.Items();
  // Items leaves out the expired "dead" entry, while ItemCount below still counts it because
  // nothing has swept it.
  EXPECT_EQ(items.size(), 2u);
  EXPECT_EQ(items.at("never").Expiration, 0);
  EXPECT_EQ(items.at("live").Expiration, kStart + std::chrono::nanoseconds(10s).count());
  EXPECT_EQ(c.ItemCount(), 3u);
}

TEST(ItemTest, Expired) {
  // Zero means no expiry, and the comparison is strict: an entry that expires at 5 is live at 5
  // and expired at 6.
  EXPECT_FALSE((Item{1, 0}.Expired(5)));
  EXPECT_FALSE((Item{1, 5}.Expired(5)));
  EXPECT_TRUE((Item{1, 5}.Expired(6)));
  EXPECT_TRUE((Item{1, 5}.Expired()));  // against the real wall clock
}

TEST_F(CacheTest, HugeLifetimeSaturates) {
  Cache c(0s, 0s, Clock());
  // Adding the largest duration to the current time would overflow int64, so the stored expiry
  // must be clamped to the maximum.
  c.Set("k", 1, Cache::Duration::max());
  Advance(24h * 365 * 100);
  EXPECT_TRUE(c.Get("k"));
  EXPECT_EQ(c.Items().at("k").Expiration, std::numeric_limits<std::int64_t>::max());
}

TEST_F(CacheTest, JanitorSweepsAndStopsPromptly) {
  // Baseline for the thread counts below, which show whether a cache has started or ended its
  // janitor.
  const std::size_t before = ThreadCount();
  {
    Cache none(0s, 0s, Clock());
    Cache negative(0s, -1s, Clock());
    EXPECT_EQ(ThreadCount(), before);
  }

  auto c = std::make_unique<Cache>(0s, 1ms, Clock());
  EXPECT_EQ(ThreadCount(), before + 1);
  std::atomic<int> evicted = 0;
  c->OnEvicted([&](const std::string&, const std::any&) { ++evicted; });
  c->Set("a", 1, 1s);
  c->Set("b", 2, Cache::kNoExpiration);
  Advance(2s);
  // Sweeps are paced by real time although expiry follows the hand-moved clock, so the test polls
  // and gives up after ten real seconds.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (c->ItemCount() != 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(c->ItemCount(), 1u);
  EXPECT_EQ(evicted.load(), 1);
  c.reset();
  // The janitor must already be gone when the destructor returns, since the count is taken
  // straight afterwards.
  EXPECT_EQ(ThreadCount(), before);

  // A long interval must not delay the end of the handle.
  const auto t0 = std::chrono::steady_clock::now();
  { Cache slow(0s, 10min, Clock()); }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

TEST_F(CacheTest, HandleMayEndInsideTheJanitorsCallback) {
  auto c = std::make_unique<Cache>(0s, 1ms, Clock());
  std::atomic<bool> done = false;
  // This callback runs on the janitor's own thread, which cannot join itself, so ending the handle
  // here must not wait for that thread. The callback still uses its captures after the reset, so
  // the stored function has to stay alive until it returns.
  c->OnEvicted([&](const std::string&, const std::any&) {
    c.reset();
    done = true;
  });
  c->Set("a", 1, 1s);
  Advance(2s);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(done);
  std::this_thread::sleep_for(10ms);  // let the detached janitor finish
}

TEST_F(CacheTest, ConcurrentUse) {
  Cache c(0s, 1ms, Clock());
  std::atomic<int> evicted = 0;
  c.OnEvicted([&](const std::string&, const std::any&) { ++evicted; });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // Since 7 and 64 share no factor, each thread walks through all 64 keys, and the four
        // threads keep meeting on the same ones. The operation repeats every 5 steps, so over 2000
        // steps every operation reaches every key.
        const std::string key = "k" + std::to_string((i * 7 + t) % 64);
        switch (i % 5) {
          case 0:
            c.Set(key, i, 1s);
            break;
          case 1:
            (void)c.Add(key, i, 1s);
            break;
          case 2:
            c.Delete(key);
            break;
          case 3:
            // Moving the shared clock makes other threads' one-second entries expire in the middle
            // of their work.
            Advance(1s);
            break;
          default:
            (void)c.GetAs<int>(key);
            (void)c.Items();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // The clock stands still once the workers are joined, so after this sweep no expired entry is
  // left and the raw count must equal the filtered one.
  c.DeleteExpired();
  EXPECT_EQ(c.ItemCount(), c.Items().size());
}

// The entries are spread over locks of their own, yet they are one cache: what one thread sets,
// every thread reads, and the whole-cache operations reach every entry.
TEST_F(CacheTest, ManyKeysAreOneCacheForEveryThread) {
  Cache c(0s, 0s, Clock());
  constexpr int kKeys = 1000;
  std::thread writer([&] {
    for (int i = 0; i < kKeys; ++i) c.Set("key-" + std::to_string(i), i, i % 2 ? 10s : 20s);
  });
  writer.join();
  std::thread reader([&] {
    for (int i = 0; i < kKeys; ++i) EXPECT_EQ(c.GetAs<int>("key-" + std::to_string(i)), i) << i;
  });
  reader.join();
  EXPECT_EQ(c.ItemCount(), std::size_t{kKeys});
  EXPECT_EQ(c.Items().size(), std::size_t{kKeys});

  std::atomic<int> evicted = 0;
  c.OnEvicted([&](const std::string&, const std::any&) { ++evicted; });
  Advance(15s);  // the odd ones expire
  EXPECT_EQ(c.Items().size(), std::size_t{kKeys / 2});
  c.DeleteExpired();
  EXPECT_EQ(evicted, kKeys / 2);
  EXPECT_EQ(c.ItemCount(), std::size_t{kKeys / 2});
  for (int i = 0; i < kKeys; i += 2) c.Delete("key-" + std::to_string(i));
  EXPECT_EQ(evicted, kKeys);

  for (int i = 0; i < kKeys; ++i) c.Set("again-" + std::to_string(i), i, 10s);
  c.Flush();
  EXPECT_EQ(c.ItemCount(), 0u);
  EXPECT_EQ(evicted, kKeys);  // a flush evicts without callbacks
}

// A key built of parts is the text of the parts one after another, whether it fits inline or not,
// and finds what the concatenated text was stored under.
TEST(CacheKeyTest, PartsMakeTheConcatenatedText) {
  const Uuid user = *Uuid::Parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  const Uuid record = *Uuid::Parse("123e4567-e89b-12d3-a456-426614174000");
  const std::string long_text(120, 'x');
  struct Case {
    std::vector<std::string> parts;  // "@user" and "@record" stand for the UUIDs
  };
  for (const Case& c : {Case{{"@user", "@record", "record"}}, Case{{"@record", "channel"}},
                        Case{{long_text, "record"}}, Case{{"@user", long_text, "record"}},
                        Case{{"@user", "@record", std::string(24, 'y'), "record"}}, Case{{}}}) {
    CacheKey key;
    std::string expected;
    for (const auto& part : c.parts) {
      if (part == "@user" || part == "@record") {
        const Uuid& id = part == "@user" ? user : record;
        key.Add(id);
        expected += id.String();
      } else {
        key.Add(part);
        expected += part;
      }
    }
    EXPECT_EQ(key.View(), expected);
    Cache cache(0s, 0s);
    cache.Set(expected, true, 10s);
    EXPECT_EQ(cache.GetAs<bool>(key), true) << expected;
  }
}

}  // namespace
}  // namespace md::domain
