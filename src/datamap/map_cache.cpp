/*
 * Keeps built maps in a table guarded by one mutex and hands them out as shared pointers, so a map
 * in use survives the removal of its entry. A builder calls stamp before it reads anything, builds
 * without the lock, then calls store, which refuses the map if a connection named by the key has
 * moved to a new generation meanwhile. Changes arrive through invalidate, which raises the
 * generation and drops the affected entries. Derived maps live inside the entry of the map they
 * were made from.
 */
#include "datamap/map_cache.hpp"

#include <algorithm>

#include "records/record_io.hpp"
#include "sql_text/comparable_text.hpp"

namespace pelmar {
namespace {

constexpr std::string_view kMultiPrefix = "multi|";
// The byte 0xFF never occurs in valid UTF-8, so it cannot be mistaken for part of a UTF-8 field,
// and neighbouring fields cannot run together in the hash.
constexpr char kSeparator = '\xFF';
constexpr std::size_t kDerivedMapsKept = 4;

std::string_view engine_variant_name(Engine engine) {
  switch (engine) {
    case Engine::mysql: return "Mysql";
    case Engine::postgres: return "Postgres";
    case Engine::sqlite: return "Sqlite";
    case Engine::redis: return "Redis";
    case Engine::mssql: return "Mssql";
  }
  return "";
}

bool key_names(std::string_view key, std::string_view connection_id) {
  const std::vector<std::string> ids = cache_key_connections(key);
  return std::ranges::find(ids, connection_id) != ids.end();
}

}  // namespace

std::vector<std::string> cache_key_connections(std::string_view key) {
  std::vector<std::string> ids;
  // The prefix may stand anywhere in the key, so "x:multi|a|b" gives a and b. Empty pieces are
  // skipped: "multi|a||b|" gives the same two.
  if (const std::size_t multi = key.find(kMultiPrefix); multi != std::string_view::npos) {
    std::string_view rest = key.substr(multi + kMultiPrefix.size());
    while (!rest.empty()) {
      const std::size_t bar = rest.find('|');
      const std::string_view piece = rest.substr(0, bar);
      if (!piece.empty()) ids.emplace_back(piece);
      // Without this break, npos + 1 would wrap to 0, remove nothing and loop forever on the last
      // piece.
      if (bar == std::string_view::npos) break;
      rest.remove_prefix(bar + 1);
    }
    return ids;
  }
  // "a:b:c" gives "c", and "main:" gives one empty id rather than none.
  const std::size_t colon = key.rfind(':');
  ids.emplace_back(colon == std::string_view::npos ? key : key.substr(colon + 1));
  return ids;
}

std::uint64_t config_fingerprint(const ConnectionConfig& config) {
  SipHash13 hash;
  const auto profile = record::to_compact_json(config.assistant);
  // Settings that fail to serialize are hashed as empty text, so a fingerprint is still returned.
  hash.update(profile ? std::string_view(*profile) : std::string_view());
  hash.update(std::string_view(&kSeparator, 1));
  hash.update(config.id);
  hash.update(std::string_view(&kSeparator, 1));
  hash.update(engine_variant_name(config.engine));
  hash.update(std::string_view(&kSeparator, 1));
  return hash.finish();
}

MapCache::MapCache() : shared_(std::make_shared<Shared>()) {}

// The caller must hold the mutex. A connection that was never invalidated counts as generation 0,
// and looking it up adds no entry. Pairs follow the order of ids in the key, so two results for
// one key compare directly.
Generations MapCache::current_generations(const Shared& shared, std::string_view key) {
  Generations generations;
  for (std::string& id : cache_key_connections(key)) {
    const auto found = shared.generations.find(id);
    generations.emplace_back(std::move(id), found == shared.generations.end() ? 0 : found->second);
  }
  return generations;
}

void MapCache::evict(std::string_view key) {
  std::lock_guard guard(shared_->mutex);
  shared_->maps.erase(std::string(key));
}

SharedDataMap MapCache::find(std::string_view key, std::uint64_t fingerprint) const {
  std::lock_guard guard(shared_->mutex);
  const auto entry = shared_->maps.find(std::string(key));
  if (entry == shared_->maps.end() || entry->second.fingerprint != fingerprint) return nullptr;
  if (entry->second.generations != current_generations(*shared_, key)) return nullptr;
  return entry->second.map;
}

MapCacheStamp MapCache::stamp(std::string_view key, std::uint64_t fingerprint) const {
  std::lock_guard guard(shared_->mutex);
  return MapCacheStamp{std::string(key), current_generations(*shared_, key), fingerprint};
}

Result<SharedDataMap> MapCache::store(const MapCacheStamp& stamp, DataMap map) {
  std::lock_guard guard(shared_->mutex);
  // The check and the insert share one lock, so no invalidate can fall between them and leave an
  // outdated map in the cache.
  if (current_generations(*shared_, stamp.key) != stamp.generations) {
    return fail(AppError::query(std::string(kMapChangedMessage)));
  }
  auto shared = std::make_shared<const DataMap>(std::move(map));
  // The whole entry is replaced with an empty derived list, so records made from the previous map
  // go with it.
  shared_->maps.insert_or_assign(stamp.key, Entry{stamp.generations, shared, stamp.fingerprint, {}});
  return SharedDataMap(shared);
}

std::vector<DerivedMap> MapCache::derived(std::string_view key, const SharedDataMap& source) const {
  std::lock_guard guard(shared_->mutex);
  const auto entry = shared_->maps.find(std::string(key));
  // Maps are compared by pointer, not content: a rebuilt map counts as a different source even if
  // it holds the same data.
  if (entry == shared_->maps.end() || entry->second.map != source) return {};
  return entry->second.derived;
}

void MapCache::keep_derived(std::string_view key, const SharedDataMap& source, DerivedMap made) {
  std::lock_guard guard(shared_->mutex);
  const auto entry = shared_->maps.find(std::string(key));
  if (entry == shared_->maps.end() || entry->second.map != source) return;
  std::vector<DerivedMap>& kept = entry->second.derived;
  kept.insert(kept.begin(), std::move(made));
  // New records go in front, so the cut removes the oldest: with v4 to v1 kept, adding v5 drops
  // v1.
  if (kept.size() > kDerivedMapsKept) kept.resize(kDerivedMapsKept);
}

void MapCache::invalidate(std::string_view connection_id) {
  std::lock_guard guard(shared_->mutex);
  // The generation rises even when nothing is cached for the connection, because a build may be
  // under way whose stamp must no longer match.
  ++shared_->generations[std::string(connection_id)];
  std::erase_if(shared_->maps, [&](const auto& entry) { return key_names(entry.first, connection_id); });
}

}  // namespace pelmar
