// Links seen in the statements that really run: equality joins between
// columns of two tables, counted per column pair over the server's
// statement statistics and over the user's query history.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "datamap/build/sql_refs.hpp"
#include "errors/app_error.hpp"
#include "records/library_records.hpp"
#include "records/server_records.hpp"

namespace pelmar {

inline constexpr std::size_t kMaxHistoryEntriesRead = 5000;

// Every statement the data map sends itself (measures, follows, subject
// counts, samples) ends with this mark, and a build never takes a statement
// that carries it as a join of the user's. At the end, where
// pg_stat_statements keeps a comment (it drops one before the statement).
inline constexpr std::string_view kMapStatementMark = " /* pelmar data map */";
std::string map_statement(std::string_view sql);
bool is_map_statement(std::string_view text);

// A primary key outranks a unique one: a unique column that joins a primary
// key (a store's one manager) references it.
enum class KeyRank { unique = 1, primary = 2 };
// Columns that alone are a table's primary or unique key, each as key_column_entry gives it.
using KeyColumns = std::unordered_map<std::string, KeyRank>;
std::string key_column_entry(const std::optional<std::string>& schema, std::string_view table, std::string_view column);
// Files the column under the higher of its ranks.
void add_key_column(KeyColumns& keys, std::string entry, KeyRank rank);

// (from, to): the side whose column is the higher-ranked key is referenced;
// when both rank alike or neither is a key, the lone "id" side, else the
// smaller schema.table.column comes first.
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
