// The start every data-map command shares: the saved connection and the
// calling window's live SQL connection, then that window's map of it (kept
// or built), and for commands that read rows the hidden-column gate. Nothing
// is kept here between calls; the maps live in MapCache and the map files.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datamap/map_cache.hpp"
#include "dispatch/command.hpp"
#include "errors/app_error.hpp"
#include "gate/policy/policy_loading.hpp"
#include "gate/redact/hidden_columns.hpp"
#include "records/connection_config.hpp"
#include "records/library_records.hpp"
#include "records/table_identity.hpp"
#include "registry/connection_registry.hpp"

namespace pelmar {

class ConnectionStore;
class SqlDriver;
struct LinkReads;
struct MapStore;

inline constexpr std::chrono::seconds kMapReadLimit{30};
inline constexpr std::string_view kNotSqlForMaps = "Data maps are for SQL connections.";
inline constexpr std::string_view kGateUnreadable =
    "The hidden-column settings of this connection couldn't be read, so nothing was read.";
inline constexpr std::string_view kTableNotInMap = "That table isn't in this database's map.";

// The live handle keeps the driver open as long as the command holds it.
struct CommandConnection {
  ConnectionConfig config;
  ConnectionRegistry::Handle live;
  std::shared_ptr<SqlDriver> driver;
};

struct MapFrame {
  CommandConnection connection;
  SharedDataMap map;
  // The build's policy catalog, reused by the gate of the same command.
  std::shared_ptr<PolicyCache> catalog_slot;
};

Result<CommandConnection> command_connection(const CallingWindow& window, AppHandle& app, std::string_view id);
Result<MapFrame> map_for_command(const CallingWindow& window, AppHandle& app, std::string_view id, bool refresh);

std::vector<HistoryEntry> recent_history_for_map(AppHandle& app, std::string_view connection_id);
std::optional<ConnectionConfig> saved_config_for_map(AppHandle& app, std::string_view connection_id);

// The frame of a command whose one read confirms the catalog inside its own
// transaction: the model the app keeps for the connection, unchecked, where
// its catalog is read and the window's map is built; else map_for_command's.
Result<MapFrame> map_for_read(const CallingWindow& window, AppHandle& app, std::string_view id);

// Reads nothing when the profile hides no column by pattern.
Result<HiddenColumns> load_column_gate(AppHandle& app, const MapFrame& frame);
// The same on `cache` instead of the frame's.
Result<HiddenColumns> load_column_gate(AppHandle& app, const MapFrame& frame, PolicyCache& cache);
// The command's row reads: on a read-only connection, or one that hides
// columns, each passes the read-only gate; otherwise the user reads as himself.
LinkReads map_reads(AppHandle& app, const MapFrame& frame, const HiddenColumns& gate);

bool is_table_like(NodeKind kind);
// The first node with exactly this id, or null.
const MapNode* find_node(const DataMap& map, std::string_view id);

// Tables, views and materialized views only.
Result<TableInfo> find_table_node(const DataMap& map, std::string_view node_id);

// The managed state or the programming error of a set-up without it.
template <class T>
Result<std::reference_wrapper<T>> managed(AppHandle& app) {
  T* state = app.states().template find<T>();
  if (state == nullptr) return fail(AppError::internal("a data-map state is not managed"));
  return std::ref(*state);
}

}  // namespace pelmar
