/*
 * Checks how keys name connections, how long a stored map is served, when a store is refused, what
 * happens to derived maps and which settings move the fingerprint. The tests run on one thread: a
 * change during a build is played by calling invalidate between taking a stamp and storing with
 * it. The built_at text acts as a label that tells one map from another.
 */
#include "datamap/map_cache.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelmar {
namespace {

DataMap map_built_at(std::string at) {
  DataMap map;
  map.built_at = std::move(at);
  return map;
}

// Stamps and stores in one step with fingerprint 7, so later lookups must pass 7 to hit. A refused
// store comes back as null, which the callers' ASSERT_TRUE catches.
SharedDataMap build_and_store(MapCache& cache, std::string_view key, std::string at = "t0") {
  auto stored = store_cached_map(cache, map_cache_stamp(cache, key, 7), map_built_at(std::move(at)));
  return stored ? *stored : nullptr;
}

TEST(MapCacheKeys, NameTheirConnections) {
  struct Case {
    std::string key;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {"main:A", {"A"}},           {"main:", {""}}, {"a:b:c", {"c"}}, {"plain", {"plain"}}, {"x:multi|a|b", {"a", "b"}},
      {"multi|a||b|", {"a", "b"}}, {"multi|", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(cache_key_connections(c.key), c.ids) << c.key;
}

TEST(MapCache, ServesAStoredMapUntilItsConnectionChanges) {
  MapCache cache;
  // A connection the cache has never heard of reads as generation 0.
  EXPECT_EQ(map_cache_stamp(cache, "main:A", 7).generations, (Generations{{"A", 0}}));
  const SharedDataMap stored = build_and_store(cache, "main:A");
  ASSERT_TRUE(stored);
  EXPECT_EQ(cached_map(cache, "main:A", 7), stored);
  // A different fingerprint misses while the entry stays in place. The next line misses for
  // another reason: "win-2:A" is a separate key, though it names the same connection.
  EXPECT_EQ(cached_map(cache, "main:A", 8), nullptr);
  EXPECT_EQ(cached_map(cache, "win-2:A", 7), nullptr);

  ASSERT_TRUE(build_and_store(cache, "win-2:A"));
  ASSERT_TRUE(build_and_store(cache, "main:B"));
  ASSERT_TRUE(build_and_store(cache, "multi|A|B"));
  // Eviction removes one key and leaves generations alone, so the map under "win-2:A" is still
  // served for the same connection.
  evict_cached_map(cache, "main:A");
  EXPECT_EQ(cached_map(cache, "main:A", 7), nullptr);
  EXPECT_NE(cached_map(cache, "win-2:A", 7), nullptr);

  // Invalidation works by connection: it drops "win-2:A" and also "multi|A|B", which names A among
  // others, while "main:B" stays.
  invalidate_maps(cache, "A");
  EXPECT_EQ(cached_map(cache, "win-2:A", 7), nullptr);
  EXPECT_EQ(cached_map(cache, "multi|A|B", 7), nullptr);
  EXPECT_NE(cached_map(cache, "main:B", 7), nullptr);
  // A went from 0 to 1 and B was not touched. The pairs come in the order the key names them.
  EXPECT_EQ(map_cache_stamp(cache, "multi|A|B", 7).generations, (Generations{{"A", 1}, {"B", 0}}));
  EXPECT_EQ(stored->built_at, "t0");  // a handed-out map outlives its entry
}

TEST(MapCache, RefusesAMapWhoseBuildOverlappedAnInvalidation) {
  MapCache cache;
  // The order matters: the stamp records generation 0, the invalidation raises it to 1, and the
  // store then finds 1 where the stamp says 0.
  const MapCacheStamp stamp = map_cache_stamp(cache, "main:A", 7);
  invalidate_maps(cache, "A");
  const auto refused = store_cached_map(cache, stamp, map_built_at("stale"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::queryError);
  EXPECT_EQ(refused.error().message, kMapChangedMessage);
  EXPECT_EQ(cached_map(cache, "main:A", 7), nullptr);

  // A later store for the same key replaces the entry.
  ASSERT_TRUE(build_and_store(cache, "main:A", "first"));
  // Storing does not change the generation, so the second stamp is as valid as the first and its
  // map takes over the entry.
  ASSERT_TRUE(build_and_store(cache, "main:A", "second"));
  EXPECT_EQ(cached_map(cache, "main:A", 7)->built_at, "second");
}

TEST(MapCache, KeepsWhatWasMadeFromAMapOnlyWithThatMap) {
  MapCache cache;
  // `made_for` can be null here because the cache stores it without reading it.
  const auto made = [](std::string at) {
    return DerivedMap{"view", nullptr, std::make_shared<const DataMap>(map_built_at(std::move(at)))};
  };
  // Lists the labels of the derived maps in kept order. The list is empty both when nothing was
  // derived and when `source` is no longer the kept map.
  const auto made_at = [&](const SharedDataMap& source) {
    std::vector<std::string> at;
    for (const DerivedMap& kept : cache.derived("main:A", source)) at.push_back(kept.map->built_at);
    return at;
  };
  const SharedDataMap first = build_and_store(cache, "main:A");
  cache.keep_derived("main:A", first, made("v1"));
  cache.keep_derived("main:A", first, made("v2"));
  EXPECT_EQ(made_at(first), (std::vector<std::string>{"v2", "v1"}));
  // Six records are added in total against a limit of four, so v1 and v2 fall off the end.
  for (int more = 3; more <= 6; ++more) cache.keep_derived("main:A", first, made("v" + std::to_string(more)));
  EXPECT_EQ(made_at(first), (std::vector<std::string>{"v6", "v5", "v4", "v3"})) << "a few, newest first";

  // A map built again, evicted or invalidated takes what was made from it along.
  const SharedDataMap second = build_and_store(cache, "main:A");
  // Both builds carry the label "t0", so it is the pointer that tells `first` from `second`.
  EXPECT_TRUE(made_at(first).empty());
  EXPECT_TRUE(made_at(second).empty());
  // Keeping a record for a replaced source is silently ignored; it must not end up attached to
  // `second`.
  cache.keep_derived("main:A", first, made("stale"));
  EXPECT_TRUE(made_at(second).empty()) << "made from a map no longer kept";
  cache.keep_derived("main:A", second, made("w1"));
  invalidate_maps(cache, "A");
  EXPECT_TRUE(made_at(second).empty());
  const SharedDataMap third = build_and_store(cache, "main:A");
  cache.keep_derived("main:A", third, made("x1"));
  evict_cached_map(cache, "main:A");
  EXPECT_TRUE(made_at(third).empty());
}

TEST(MapCacheFingerprint, FollowsTheAssistantSettingsIdAndEngineOnly) {
  ConnectionConfig config;
  config.id = "A";
  const std::uint64_t base = config_fingerprint(config);
  EXPECT_EQ(config_fingerprint(config), base);

  // Host and database are not part of the hash, so changing them leaves the fingerprint as it was.
  ConnectionConfig other_host = config;
  other_host.host = "elsewhere";
  other_host.database = "other";
  EXPECT_EQ(config_fingerprint(other_host), base);

  // Each copy changes one hashed field and leaves the others equal, so a field dropped from the
  // hash would make its own comparison fail.
  ConnectionConfig redact = config;
  redact.assistant.redact.push_back("*ssn*");
  ConnectionConfig engine = config;
  engine.engine = Engine::mysql;
  ConnectionConfig id = config;
  id.id = "B";
  for (const ConnectionConfig* changed : {&redact, &engine, &id}) EXPECT_NE(config_fingerprint(*changed), base);
}

}  // namespace
}  // namespace pelmar
