// The schema listing and the table statistics of a SQLite session: exact row
// counts and page sizes from the dbstat virtual table.
#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "drivers/catalog/catalog_queries.hpp"
#include "drivers/sqlite/sqlite_catalog.hpp"
#include "records/server_info.hpp"
#include "sql_text/quoting.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

// Measuring a table costs a COUNT(*), so the work is bounded. Entries arrive sorted by name within
// their type, and the cap is applied before the sort by size: the tables kept are the first
// hundred by name.
constexpr std::size_t kMaxMeasuredTables = 100;

constexpr std::string_view kMasterListing =
    "SELECT type, name, tbl_name, COALESCE(sql, '') FROM sqlite_master WHERE type IN ('table', 'view', 'trigger', "
    "'index') AND name NOT LIKE 'sqlite_%' ORDER BY type, name";

using PageSizes = std::map<std::string, std::int64_t>;

// A missing name gives null and not 0, so callers can tell an unknown size from an empty one.
std::optional<std::int64_t> size_of(const PageSizes& sizes, const std::string& name) {
  const auto found = sizes.find(name);
  if (found == sizes.end()) return std::nullopt;
  return found->second;
}

// A table name can't be bound as a parameter, so it is quoted into the text. A failed count gives
// null, which leaves one table's rows blank without failing the whole listing.
std::optional<std::int64_t> row_count(SqlSession& session, const std::string& table) {
  Result<std::vector<ResultRow>> rows = catalog_rows(session, "SELECT COUNT(*) FROM " + quote_ident_double(table));
  if (!rows || rows->empty()) return std::nullopt;
  return json_as_i64(cell_at(rows->front(), 0));
}

TableStats measure_table(SqlSession& session, const MasterEntry& table, const std::vector<MasterEntry>& entries,
                         const PageSizes& sizes) {
  TableStats stats;
  stats.name = table.name;
  stats.rows = row_count(session, table.name);
  // With no page sizes at all, the three byte fields stay unset instead of claiming zero.
  if (sizes.empty()) return stats;
  std::int64_t index_bytes = 0;
  for (const MasterEntry& entry : entries) {
    // SQLite compares identifiers without regard to ASCII case, so an index on "Orders" counts for
    // "orders".
    if (entry.type == "index" && equals_ignoring_ascii_case(entry.tbl_name, table.name)) {
      index_bytes += size_of(sizes, entry.name).value_or(0);
    }
  }
  stats.index_bytes = index_bytes;
  stats.table_bytes = size_of(sizes, table.name);
  // The total needs the table's own size. A table of 8192 bytes with two indexes of 4096 each
  // gives 16384.
  if (stats.table_bytes) stats.total_bytes = *stats.table_bytes + index_bytes;
  return stats;
}

// Null sorts below every number.
bool larger(const std::optional<std::int64_t>& left, const std::optional<std::int64_t>& right) {
  // With a side missing, only "number against null" is true. Two nulls compare as equal, which
  // keeps the strict ordering that sorting requires.
  if (!left || !right) return left.has_value() && !right.has_value();
  return *left > *right;
}

// Null also covers the indexes SQLite creates itself for PRIMARY KEY and UNIQUE: their names start
// with "sqlite_", so the master listing leaves them out.
std::optional<std::string> index_definition(const std::vector<MasterEntry>& entries, const std::string& name) {
  for (const MasterEntry& entry : entries) {
    if (entry.type == "index" && entry.name == name) {
      return entry.sql.empty() ? std::nullopt : std::optional<std::string>(entry.sql);
    }
  }
  return std::nullopt;
}

Result<std::vector<IndexUsage>> list_indexes(SqlSession& session, const std::string& table,
                                             const std::vector<MasterEntry>& entries, const PageSizes& sizes) {
  Result<std::vector<ResultRow>> rows =
      catalog_rows(session, "SELECT name, \"unique\", origin FROM pragma_index_list(?)", {ParamValue{table}});
  if (!rows) return fail(std::move(rows).error());
  std::vector<IndexUsage> indexes;
  for (const ResultRow& row : *rows) {
    std::optional<std::string> name = json_as_text(cell_at(row, 0));
    if (!name) continue;
    IndexUsage index;
    index.bytes = size_of(sizes, *name);
    index.unique = json_as_i64(cell_at(row, 1)) == 1;
    // SQLite reports origin "pk" for a PRIMARY KEY index, "u" for a UNIQUE constraint and "c" for
    // CREATE INDEX.
    index.primary = json_as_text(cell_at(row, 2)) == "pk";
    index.definition = index_definition(entries, *name);
    // Moved last, because the lookups above still read the name.
    index.name = std::move(*name);
    indexes.push_back(std::move(index));
  }
  return indexes;
}

}  // namespace

Result<std::vector<MasterEntry>> list_master_entries(SqlSession& session) {
  Result<std::vector<ResultRow>> rows = catalog_rows(session, kMasterListing);
  if (!rows) return fail(std::move(rows).error());
  std::vector<MasterEntry> entries;
  for (const ResultRow& row : *rows) {
    std::optional<std::string> type = json_as_text(cell_at(row, 0));
    std::optional<std::string> name = json_as_text(cell_at(row, 1));
    if (!type || !name) continue;
    entries.push_back(MasterEntry{std::move(*type), std::move(*name), json_as_text(cell_at(row, 2)).value_or(""),
                                  json_as_text(cell_at(row, 3)).value_or("")});
  }
  return entries;
}

Result<std::vector<TableStats>> sqlite_table_stats(SqlSession& session, const std::optional<std::string>& table) {
  Result<std::vector<MasterEntry>> entries = list_master_entries(session);
  if (!entries) return fail(std::move(entries).error());
  Result<std::vector<ResultRow>> page_rows =
      catalog_rows(session, "SELECT name, SUM(pgsize) FROM dbstat GROUP BY name");
  PageSizes sizes;
  // The dbstat table exists only in SQLite builds that enable it. A failed query is therefore
  // tolerated: sizes stay empty and the row counts are still reported.
  if (page_rows) collect_name_numbers(sizes, *page_rows);

  std::vector<TableStats> stats;
  for (const MasterEntry& entry : *entries) {
    if (stats.size() == kMaxMeasuredTables) break;
    if (entry.type != "table" || (table && !equals_ignoring_ascii_case(entry.name, *table))) continue;
    stats.push_back(measure_table(session, entry, *entries, sizes));
  }
  // Bytes decide first, then rows. Without dbstat every total is null, so rows alone decide, and
  // the stable sort leaves full ties in name order.
  std::stable_sort(stats.begin(), stats.end(), [](const TableStats& left, const TableStats& right) {
    if (left.total_bytes != right.total_bytes) return larger(left.total_bytes, right.total_bytes);
    return larger(left.rows, right.rows);
  });

  // Indexes are listed only when one table was asked for. Table names are unique ignoring case, so
  // the front entry is that table; an unknown name gives an empty list, not an error.
  if (table && !stats.empty()) {
    Result<std::vector<IndexUsage>> indexes = list_indexes(session, stats.front().name, *entries, sizes);
    if (!indexes) return fail(std::move(indexes).error());
    stats.front().indexes = std::move(*indexes);
  }
  return stats;
}

}  // namespace pelmar
