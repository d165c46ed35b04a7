// The statements behind the table grid: one page of a table with its
// filters, sort and paging (build_page_query), and the capped count of the
// rows that match a set of column values (count_rows_query).
//
// Every identifier goes through the engine's quoting and every typed value
// through its string literal; only LIKE patterns may be bound as
// parameters. A value can therefore never change the shape of a statement;
// the one exception by design is the `raw` filter, whose text is checked by
// the grid-filter guard and then used as a condition.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/app_error.hpp"
#include "sql_text/cell_text.hpp"
#include "sql_text/quoting.hpp"
#include "sql_text/sql_literals.hpp"

namespace pelmar {

enum class Engine;
struct FetchOptions;
struct RowFilter;
struct Sort;
struct TableInfo;

inline constexpr std::size_t kInFilterMaxItems = 1000;

struct PageQuery {
  std::string sql;
  std::vector<std::string> params;  // in placeholder order; empty when binding is off
  bool operator==(const PageQuery&) const = default;
};

// SELECT * with the filters' conditions, ORDER BY the sort column then the
// key columns, and the engine's paging clause. `bind` makes LIKE patterns
// bound parameters. The first refused filter is the answer.
Result<PageQuery> build_page_query(Engine engine, const TableInfo& table, const FetchOptions& options,
                                   const std::vector<std::string>& key_columns, bool bind);

// One condition per filter, in filter order.
Result<std::vector<std::string>> build_filter_condition(const std::vector<RowFilter>& filters,
                                                        const SqlDialect& dialect, ValueSink& sink);

// The items of a typed list: split at line feeds when there is one, else at
// commas; each trimmed (trailing carriage returns too); empty items dropped.
std::vector<std::string> split_value_list(std::string_view text);

using ColumnValue = std::pair<std::string, nlohmann::json>;

// "SELECT COUNT(*) AS n FROM (... at most cap + 1 matching rows ...) AS refs",
// matching every pair by equality (binary columns by their hexadecimal
// literal). Nothing when there is no pair or a value is null.
std::optional<std::string> count_rows_query(Engine engine, const TableInfo& table,
                                            const std::vector<ColumnValue>& pairs,
                                            const std::vector<std::string>& binary_columns, std::uint64_t cap);

}  // namespace pelmar
