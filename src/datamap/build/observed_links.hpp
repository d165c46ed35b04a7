// Links seen in the statements that really run: equality joins between
// columns of two tables, counted per column pair over the server's
// statement statistics and over the user's query history.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "datamap/build/sql_refs.hpp"
#include "errors/app_error.hpp"
#include "records/library_records.hpp"
#include "records/server_records.hpp"

namespace pelmar {

inline constexpr std::size_t kMaxHistoryEntriesRead = 5000;

// Columns that alone are a table's primary or unique key, each as key_column_entry gives it.
using KeyColumns = std::unordered_set<std::string>;
std::string key_column_entry(const std::optional<std::string>& schema, std::string_view table, std::string_view column);

// (from, to): the side whose column is a key is referenced; when both or
// neither are, the lone "id" side, else the smaller schema.table.column comes first.
std::pair<ColumnRef, ColumnRef> orient_join_pair(const ColumnRef& a, const ColumnRef& b, const KeyColumns& keys = {});
Edge make_edge(const ColumnRef& from, const ColumnRef& to, EvidenceKind kind, std::string detail, std::string at);

// Oriented, without repeats, in order of first appearance.
std::vector<std::pair<ColumnRef, ColumnRef>> statement_links(std::string_view sql, Engine engine,
                                                             const TableNameIndex& tables, const KeyColumns& keys = {});

struct ObservedLinks {
  std::vector<Edge> edges;
  std::vector<std::string> notes;
};

// From a statistics read's outcome: its links, or the note saying why there are none.
ObservedLinks statistics_links(const Result<TopQueriesReply>& reply, Engine engine, const TableNameIndex& tables,
                               const std::string& built_at, const KeyColumns& keys = {});
std::vector<Edge> history_links(const std::vector<HistoryEntry>& entries, Engine engine, const TableNameIndex& tables,
                                const std::string& built_at, const KeyColumns& keys = {});

}  // namespace pelmar
