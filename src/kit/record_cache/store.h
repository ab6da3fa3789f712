#pragma once
// The record caches' stores. A store is a concurrent map (one read-write lock
// per map, held only for one entry's read or write); a whole store is replaced
// by swapping its reference under a lock of its own, so a reader works on
// either the old or the new map and never on a torn one. A store that was never made (the caches
// are disabled) reads as empty.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <unordered_map>

namespace rowferry::kit::record_cache {

template <typename K, typename V>
class ConcurrentMap {
  public:
    // Adds the entry or replaces the entry of the same key.
    void Store(const K& key, V value) {
        std::unique_lock lock(mu_);
        map_.insert_or_assign(key, std::move(value));
    }

    std::optional<V> Load(const K& key) const {
        std::shared_lock lock(mu_);
        auto it = map_.find(key);
        if (it == map_.end()) return std::nullopt;
        return it->second;
    }

    // Calls `read` with the value of `key` under the read lock, without
    // copying it; `read` must not use this map. False when there is none.
    template <typename F>
    bool Read(const K& key, F&& read) const {
        std::shared_lock lock(mu_);
        auto it = map_.find(key);
        if (it == map_.end()) return false;
        read(it->second);
        return true;
    }

    size_t Size() const {
        std::shared_lock lock(mu_);
        return map_.size();
    }

  private:
    // Keys that are JSON values are ordered by value, so that numbers compare
    // equal whatever their stored kind.
    using Container = std::conditional_t<std::is_same_v<K, std::string>, std::unordered_map<K, V>,
                                         std::map<K, V>>;

    mutable std::shared_mutex mu_;  // guards map_
    Container map_;
};

template <typename K, typename V>
class Store {
  public:
    using Map = ConcurrentMap<K, V>;

    // The current map; null until the store was made.
    std::shared_ptr<Map> Get() const {
        std::lock_guard lock(mu_);
        return map_;
    }
    // Makes a new, empty map the current one.
    void Reset() {
        auto fresh = std::make_shared<Map>();
        std::lock_guard lock(mu_);
        map_.swap(fresh);
    }

  private:
    // Held only to copy or swap the reference, never while a map is used.
    // (std::atomic<std::shared_ptr> of libstdc++ 12 is not understood by
    // ThreadSanitizer.)
    mutable std::mutex mu_;  // guards map_
    std::shared_ptr<Map> map_;
};

}  // namespace rowferry::kit::record_cache
