#pragma once
// String keys of maps split into shards, each behind its own lock: a key is hashed once, and the
// one hash picks the shard and is the map's hash within it (lookups by string_view, no copy).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace md {

// A key with its hash, computed once per operation.
struct HashedKey {
  std::string_view text;
  std::size_t hash;

  explicit HashedKey(std::string_view key) : text(key), hash(std::hash<std::string_view>{}(key)) {}

  // The shard of `shards` (a power of two) this key belongs to, taken from the hash's top bits:
  // the map inside the shard uses its low bits for buckets.
  template <std::size_t shards>
  std::size_t Shard() const {
    static_assert(shards > 1 && (shards & (shards - 1)) == 0);
    constexpr int kBits = __builtin_ctzll(shards);
    return static_cast<std::size_t>((static_cast<std::uint64_t>(hash) * 0x9E3779B97F4A7C15ull) >>
                                    (64 - kBits));
  }
};

// The hash and equality of a map of std::string keys that is also looked up by HashedKey.
struct HashedKeyHash {
  using is_transparent = void;
  std::size_t operator()(const HashedKey& k) const noexcept { return k.hash; }
  std::size_t operator()(std::string_view k) const noexcept {
    return std::hash<std::string_view>{}(k);
  }
};
struct HashedKeyEqual {
  using is_transparent = void;
  static std::string_view View(const HashedKey& k) noexcept { return k.text; }
  static std::string_view View(std::string_view k) noexcept { return k; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    return View(a) == View(b);
  }
};

// Room for one shard's lock and map on cache lines of their own, so that threads working in
// neighbouring shards do not slow each other down.
inline constexpr std::size_t kShardAlign = 64;

}  // namespace md
