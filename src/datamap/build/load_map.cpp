/*
 * Serves a map from the cache when its key and config fingerprint match, and otherwise gathers the
 * inputs, builds the map, merges the declared links and caches the result.
 */
#include "datamap/build/load_map.hpp"

#include <utility>

#include "datamap/build/build_map.hpp"
#include "datamap/map_store.hpp"
#include "datamap/vfk.hpp"
#include "gate/policy/policy_loading.hpp"
#include "gate/redact/redaction_policy.hpp"

namespace pelmar {
namespace {

// A failed load counts as empty, so unreadable stored links cost the map those links but not the
// build.
template <class T>
T value_or_empty(Result<T> loaded) {
  return loaded ? std::move(*loaded) : T{};
}

}  // namespace

Result<SharedDataMap> load_map(TaskRuntime& runtime, MapCache& cache, const MapStore& store, const MapLoad& load) {
  if (load.refresh) evict_cached_map(cache, load.key);
  const ConnectionConfig& config = *load.config;
  const std::uint64_t fingerprint = config_fingerprint(config);
  if (SharedDataMap hit = cached_map(cache, load.key, fingerprint)) return hit;
  // Must be taken before the build starts, so that the store step can notice an invalidation that
  // happened meanwhile.
  const MapCacheStamp stamp = map_cache_stamp(cache, load.key, fingerprint);

  const RedactionPolicy policy = redaction_policy_from_profile(config.assistant);
  BuildInputs inputs;
  inputs.history_entries = load.history ? load.history() : std::vector<HistoryEntry>{};
  inputs.stored_links = value_or_empty(load_evidence(store, config.id));
  inputs.driver = load.driver;
  inputs.config = &config;
  // The inputs hold a pointer to this local, which has to live until build_map returns.
  inputs.policy = &policy;
  inputs.catalog_slot = load.catalog_slot;
  inputs.rejected = value_or_empty(load_rejected_set(store, config.id));
  inputs.engine = config.engine;
  auto built = build_map(runtime, inputs);
  if (!built) return fail(std::move(built).error());
  merge_declared_links(*built, value_or_empty(load_vfks(store, config.id)));
  return store_cached_map(cache, stamp, std::move(*built));
}

}  // namespace pelmar
