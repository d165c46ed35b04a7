// What uses a table, view or column before it changes: the map's links to
// it, the definitions that name it (a read-only search of the database),
// the saved queries and the recent history statements that touch it. Only
// the map and the lookup of the object can fail; a source that fails adds
// nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datamap/build/sql_refs.hpp"
#include "dispatch/app_handle.hpp"
#include "errors/app_error.hpp"
#include "gate/allow/statement_reduction.hpp"
#include "records/data_map.hpp"
#include "records/datamap_requests.hpp"
#include "records/library_records.hpp"

namespace pelmar {

struct MapFrame;
struct TouchingObject;

inline constexpr std::uint64_t kImpactSearchLimit = 500;
inline constexpr std::size_t kImpactHistoryExamined = 5000;
inline constexpr std::size_t kImpactRecent = 5;
inline constexpr std::size_t kImpactLibraryEntries = 2000;
inline constexpr std::uint64_t kImpactFileBytes = 262'144;

struct ImpactTarget {
  std::string id;  // a column's table for a column
  std::string name;
  std::optional<std::string> schema;
  std::optional<std::string> column;
};

Result<ImpactTarget> impact_of_object(const DataMap& map, std::string_view node_id);

bool contains_table_ref(const TableRef& table, const std::vector<TableRef>& references);
bool touches_target(std::string_view sql, const SqlRefs& references, const ImpactTarget& target);

// The lower-cased names and schemas of the map's tables, views and
// materialized views and of their columns.
KnownNames map_known_names(const DataMap& map);

// The map part and the definitions that read the target (each read whole),
// sorted stronger first then by name.
std::vector<Neighbor> impact_users(const DataMap& map, const ImpactTarget& target, Engine engine,
                                   const std::vector<TouchingObject>& definitions);
// Saved-query paths whose statement touches the target.
std::vector<std::string> impact_saved_queries(const std::vector<LibraryEntry>& entries, const ImpactTarget& target,
                                              Engine engine, const TableNameIndex& index);
void add_impact_history(ObjectImpact& impact, std::vector<HistoryEntry> entries, const ImpactTarget& target,
                        Engine engine, const TableNameIndex& index, const KnownNames& known);

Result<ObjectImpact> object_impact(AppHandle& app, const MapFrame& frame, std::string_view node_id);

}  // namespace pelmar
