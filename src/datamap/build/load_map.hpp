// load_map: a connection's data map from the cache, or built afresh with its
// stored evidence and rejected links, its declared links merged in, and
// kept unless the connection was invalidated while it was being built.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "datamap/map_cache.hpp"
#include "errors/app_error.hpp"
#include "records/connection_config.hpp"
#include "records/library_records.hpp"

namespace pelmar {

class SqlDriver;
class TaskRuntime;
struct MapStore;
struct PolicyCache;

// Started only on a miss; yields no entries when the history can't be searched.
using MapHistoryRead = std::function<std::vector<HistoryEntry>()>;

struct MapLoad {
  std::string_view key;
  std::shared_ptr<SqlDriver> driver;
  MapHistoryRead history;
  const ConnectionConfig* config = nullptr;
  PolicyCache* catalog_slot = nullptr;
  bool refresh = false;
};

Result<SharedDataMap> load_map(TaskRuntime& runtime, MapCache& cache, const MapStore& store, const MapLoad& load);

}  // namespace pelmar
