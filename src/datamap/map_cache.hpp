// Built data maps kept per cache key (a window's "<owner>:<connection id>"),
// and the per-connection generations that keep a map whose build overlapped
// a change of its connection out of the cache. One mutex, held only for
// each lookup or update, never across a build.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "errors/app_error.hpp"
#include "records/connection_config.hpp"
#include "records/data_map.hpp"

namespace pelmar {

using SharedDataMap = std::shared_ptr<const DataMap>;
using Generations = std::vector<std::pair<std::string, std::uint64_t>>;

inline constexpr std::string_view kMapChangedMessage =
    "The connection's settings changed while its data map was being read: nothing was kept. Try again.";

struct MapCacheStamp {
  std::string key;
  Generations generations;
  std::uint64_t fingerprint = 0;
};

// What a caller made from a kept map (an agent's view of it) and what it made it for, kept with that map and
// dropped with it. `kind` tells the callers' records apart.
struct DerivedMap {
  std::string kind;
  std::shared_ptr<const void> made_for;
  SharedDataMap map;
};

// Copies share one cache.
class MapCache {
 public:
  MapCache();

  void evict(std::string_view key);
  SharedDataMap find(std::string_view key, std::uint64_t fingerprint) const;
  MapCacheStamp stamp(std::string_view key, std::uint64_t fingerprint) const;
  Result<SharedDataMap> store(const MapCacheStamp& stamp, DataMap map);
  void invalidate(std::string_view connection_id);
  // Only while `source` is the map kept under `key`; the newest first.
  std::vector<DerivedMap> derived(std::string_view key, const SharedDataMap& source) const;
  void keep_derived(std::string_view key, const SharedDataMap& source, DerivedMap made);

 private:
  struct Entry {
    Generations generations;
    SharedDataMap map;
    std::uint64_t fingerprint = 0;
    std::vector<DerivedMap> derived;  // newest first, a few
  };
  struct Shared {
    mutable std::mutex mutex;
    std::unordered_map<std::string, Entry> maps;
    std::unordered_map<std::string, std::uint64_t> generations;
  };
  static Generations current_generations(const Shared& shared, std::string_view key);
  std::shared_ptr<Shared> shared_;
};

// "multi|a|b" names a and b; otherwise the piece after the last ":", or the whole key.
std::vector<std::string> cache_key_connections(std::string_view key);
// Equal for equal assistant settings, id and engine within one run.
std::uint64_t config_fingerprint(const ConnectionConfig& config);

inline void evict_cached_map(MapCache& cache, std::string_view key) { cache.evict(key); }
inline SharedDataMap cached_map(const MapCache& cache, std::string_view key, std::uint64_t fingerprint) {
  return cache.find(key, fingerprint);
}
inline MapCacheStamp map_cache_stamp(const MapCache& cache, std::string_view key, std::uint64_t fingerprint) {
  return cache.stamp(key, fingerprint);
}
inline Result<SharedDataMap> store_cached_map(MapCache& cache, const MapCacheStamp& stamp, DataMap map) {
  return cache.store(stamp, std::move(map));
}
inline void invalidate_maps(MapCache& cache, std::string_view connection_id) { cache.invalidate(connection_id); }

}  // namespace pelmar
