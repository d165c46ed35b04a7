// What reads or writes one table or column of the map: definitions of views,
// routines and triggers (dollar-quoted bodies included), saved queries of
// the library and the user's history. Only resolving the target can fail;
// every source that fails adds nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datamap/build/sql_refs.hpp"
#include "errors/app_error.hpp"
#include "records/data_map.hpp"
#include "records/datamap_requests.hpp"
#include "records/library_records.hpp"
#include "records/record_fields.hpp"
#include "records/table_identity.hpp"

namespace pelmar {

class SqlDriver;
class SqlSession;
class TaskRuntime;
class Library;

inline constexpr std::size_t kTouchesPerList = 200;
inline constexpr std::size_t kTouchesDefinitions = 200;
inline constexpr std::size_t kTouchesRecentHistory = 5;

struct TouchTarget {
  std::string table;  // node id
  std::string name;
  std::optional<std::string> schema;
  std::optional<std::string> column;
};

enum class TouchKind { none, reads, writes };

struct TouchesResult {
  std::string target;
  std::vector<TouchEntry> reads;
  std::vector<TouchEntry> writes;

  static constexpr std::string_view kRecordName = "TouchesResult";
  static constexpr auto record_fields() {
    return std::tuple{record::required("target", &TouchesResult::target),
                      record::required("reads", &TouchesResult::reads),
                      record::required("writes", &TouchesResult::writes)};
  }
  bool operator==(const TouchesResult&) const = default;
};

Result<TouchTarget> resolve_touch_target(const DataMap& map, std::string_view id);
std::vector<std::string_view> dollar_quoted_bodies(std::string_view sql);
TouchKind touch_kind(const SqlRefs& refs, std::string_view sql, const TouchTarget& target);

struct TouchingObject {
  DbObject object;
  std::string definition;
};

// What a whole definition reads and writes, its dollar-quoted bodies included.
SqlRefs definition_refs(std::string_view definition, Engine engine, const TableNameIndex& index);
// The objects whose definitions contain the name, each with its whole
// definition: at most 200 of the search's first 500.
std::vector<TouchingObject> search_touching_objects(SqlSession& session, const std::string& name);

// Definitions first, then saved queries, then history, each list cut at 200.
TouchesResult touches_from(const std::vector<TouchingObject>& objects, const std::vector<LibraryEntry>& library,
                           std::vector<HistoryEntry> history, const DataMap& map, const TouchTarget& target,
                           Engine engine);

Result<TouchesResult> touches_report(TaskRuntime& runtime, SqlDriver& driver, std::vector<HistoryEntry> history,
                                     const DataMap& map, std::string_view node, const Library* library, Engine engine);

}  // namespace pelmar
