/*
 * Turns a table, its filters, sort and paging into one SELECT, and a set of column values into a
 * capped COUNT. build_page_query refuses negative paging first, then build_filter_condition runs
 * filter_condition once per filter, and the resulting strings are joined with AND. One ValueSink
 * is passed by reference through that whole path and gathers the bound LIKE patterns, so
 * conditions must be built in the order they appear in the SQL. A refusal travels up unchanged
 * through Result and no partial statement is returned. count_rows_query shares the dialect's
 * quoting and literals but uses no sink: its values are all written inline.
 */
#include "drivers/mod/grid_page.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "drivers/mod/cell_values.hpp"
#include "drivers/mod/changeset.hpp"
#include "gate/readonly/filter_condition.hpp"
#include "records/connection_config.hpp"
#include "records/query_records.hpp"
#include "records/table_identity.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

// The word is the one shown to the user, not the operator's name: gt, gte, lt and lte all report
// "compare", and notIn reports "in".
AppError needs_a_value(std::string_view word, std::string_view column) {
  return AppError::query(fmt::format("The “{}” filter on {} needs a value.", word, column));
}

std::string trimmed_text(std::string_view text) { return std::string(trim_unicode_white_space(text)); }

// The literals of an in / notIn list, or its refusal.
Result<std::string> list_literals(const RowFilter& filter, const SqlDialect& dialect) {
  // Blank items are gone before the two checks below, so " , ," counts as empty and a trailing
  // comma doesn't count towards the maximum. Duplicates are kept and do count.
  const std::vector<std::string> items = split_value_list(filter.value);
  if (items.empty()) return fail(needs_a_value("in", filter.column));
  if (items.size() > kInFilterMaxItems) {
    return fail(AppError::query(fmt::format("An “in” filter takes at most {} values.", kInFilterMaxItems)));
  }
  std::vector<std::string> literals;
  literals.reserve(items.size());
  for (const std::string& item : items) literals.push_back(dialect.literal(item));
  return fmt::format("{}", fmt::join(literals, ", "));
}

// The two bounds of a between filter: cut at the first line feed, else at
// the first comma; a further comma stays in the upper bound.
std::optional<std::pair<std::string, std::string>> between_bounds(std::string_view value) {
  // "1,5,9" gives "1" and "5,9", while "1,5 \n 9" gives "1,5" and "9": a line feed lets the lower
  // bound contain commas.
  const char separator = value.find('\n') != std::string_view::npos ? '\n' : ',';
  const std::size_t cut = value.find(separator);
  if (cut == std::string_view::npos) return std::nullopt;
  std::string low = trimmed_text(value.substr(0, cut));
  std::string high = trimmed_text(value.substr(cut + 1));
  // Tested after trimming, so "5, " has no upper bound and is refused just like a value without
  // any separator.
  if (low.empty() || high.empty()) return std::nullopt;
  return std::pair{std::move(low), std::move(high)};
}

// Meant for the four comparison operators only: the default branch stands for lte and would also
// answer "<=" for any other operator.
std::string_view comparison_operator(FilterOp op) {
  switch (op) {
    case FilterOp::gt: return ">";
    case FilterOp::gte: return ">=";
    case FilterOp::lt: return "<";
    default: return "<=";
  }
}

// Builds the condition for one filter. Column names in refusals are the raw ones, while the SQL
// gets the quoted form. Operators that accept NULL rows or join alternatives wrap themselves in
// parentheses, because the caller joins conditions with AND, which binds tighter than OR.
Result<std::string> filter_condition(const RowFilter& filter, const SqlDialect& dialect, ValueSink& sink) {
  const std::string column = dialect.quote_ident(filter.column);
  auto like = [&](std::string_view prefix, std::string_view suffix) {
    return like_filter_value(dialect.engine, filter.value, prefix, suffix, sink);
  };
  // Text filters ignore case, as the grid tells the user; only PostgreSQL's LIKE does not.
  const std::string_view like_word = dialect.engine == Engine::postgres ? "ILIKE" : "LIKE";
  // Each call goes through the sink once, so when binding is on it must run once per placeholder
  // written. The column is cast to text so that numbers and dates can be matched by pattern too.
  auto like_condition = [&](std::string_view prefix, std::string_view suffix) {
    return fmt::format("{} {} {} ESCAPE '!'", dialect.text_cast(column), like_word, like(prefix, suffix));
  };
  switch (filter.op) {
    case FilterOp::contains: return like_condition("%", "%");
    case FilterOp::startsWith: return like_condition("", "%");
    case FilterOp::endsWith: return like_condition("%", "");
    // NULL NOT LIKE '...' yields NULL, which WHERE treats as no match. The IS NULL branch keeps
    // rows with no value, since they don't contain the text; ne and notIn do the same.
    case FilterOp::notContains:
      return fmt::format("({} IS NULL OR {} NOT {} {} ESCAPE '!')", column, dialect.text_cast(column), like_word,
                         like("%", "%"));
    // The value is deliberately left untrimmed: " a " looks for the spaces as well, and an empty
    // value compares with the empty string instead of being refused.
    case FilterOp::equals: return fmt::format("{} = {}", column, dialect.literal(filter.value));
    case FilterOp::ne: return fmt::format("({0} IS NULL OR {0} <> {1})", column, dialect.literal(filter.value));
    case FilterOp::isNull: return fmt::format("{} IS NULL", column);
    case FilterOp::notNull: return fmt::format("{} IS NOT NULL", column);
    case FilterOp::gt:
    case FilterOp::gte:
    case FilterOp::lt:
    case FilterOp::lte: {
      // Unlike equals, comparisons trim first: " 5 " becomes '5', and a value of blanks is
      // refused.
      const std::string value = trimmed_text(filter.value);
      if (value.empty()) return fail(needs_a_value("compare", filter.column));
      return fmt::format("{} {} {}", column, comparison_operator(filter.op), dialect.literal(value));
    }
    case FilterOp::in:
    case FilterOp::notIn: {
      auto literals = list_literals(filter, dialect);
      if (!literals) return literals;
      if (filter.op == FilterOp::in) return fmt::format("{} IN ({})", column, *literals);
      return fmt::format("({0} IS NULL OR {0} NOT IN ({1}))", column, *literals);
    }
    case FilterOp::between: {
      auto bounds = between_bounds(filter.value);
      if (!bounds)
        return fail(AppError::query(fmt::format("The “between” filter on {} needs two values.", filter.column)));
      return fmt::format("{} BETWEEN {} AND {}", column, dialect.literal(bounds->first),
                         dialect.literal(bounds->second));
    }
    // The check must come before the text is used. The parentheses keep an OR inside the text from
    // escaping the AND with neighbouring filters: "a = 1 OR b = 2" stays one condition.
    case FilterOp::raw:
      if (auto refusal = check_filter_condition(filter.value, dialect.engine)) return fail(AppError::query(*refusal));
      return fmt::format("({})", trimmed_text(filter.value));
  }
  // Reached only when op holds a value outside the cases above, for example after a cast from an
  // integer.
  return fail(AppError::internal("unknown filter operator"));
}

// The SQL engine whose binary literal a connection engine uses; Redis has
// none and borrows SQLite's.
SqlEngine binary_engine_of(Engine engine) {
  switch (engine) {
    case Engine::mysql: return SqlEngine::mysql;
    case Engine::postgres: return SqlEngine::postgres;
    case Engine::mssql: return SqlEngine::mssql;
    case Engine::sqlite:
    case Engine::redis: break;
  }
  return SqlEngine::sqlite;
}

// Strings are taken without their JSON quotes, so "it's" is compared as it's and not as "it's" in
// double quotes. An object falls through to its JSON text, such as {"a":1}.
std::string value_text(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  return json_text(value);
}

}  // namespace

Result<PageQuery> build_page_query(Engine engine, const TableInfo& table, const FetchOptions& options,
                                   const std::vector<std::string>& key_columns, bool bind) {
  // SQLite reads a negative LIMIT as "no limit": the whole table would be read.
  if (options.limit < 0 || options.offset < 0) {
    return fail(AppError::query(fmt::format("A page can't start at row {} or hold {} rows: both must be zero or more.",
                                            options.offset, options.limit)));
  }
  const SqlDialect dialect = dialect_for(engine);
  std::string sql = "SELECT * FROM " + qualify_name(table, dialect.quote_ident);
  // Starts with no parameters; the conditions append theirs, and the list moves into the result
  // once the SQL is complete.
  ValueSink sink{dialect.placeholder, dialect.literal, bind, {}};
  auto conditions = build_filter_condition(options.filters, dialect, sink);
  if (!conditions) return fail(std::move(conditions).error());
  if (!conditions->empty()) sql += fmt::format(" WHERE {}", fmt::join(*conditions, " AND "));

  std::vector<std::string> terms = order_by_terms(options.sort, key_columns, dialect.quote_ident);
  if (engine == Engine::mssql) {
    // SQL Server accepts OFFSET ... FETCH only after an ORDER BY. This constant term satisfies the
    // grammar when there is neither a sort nor a key, without asking for a particular order.
    if (terms.empty()) terms.emplace_back("(SELECT NULL)");
    sql += fmt::format(" ORDER BY {} OFFSET {} ROWS FETCH NEXT {} ROWS ONLY", fmt::join(terms, ", "), options.offset,
                       options.limit);
  } else {
    if (!terms.empty()) sql += fmt::format(" ORDER BY {}", fmt::join(terms, ", "));
    sql += fmt::format(" LIMIT {} OFFSET {}", options.limit, options.offset);
  }
  return PageQuery{std::move(sql), std::move(sink.params)};
}

Result<std::vector<std::string>> build_filter_condition(const std::vector<RowFilter>& filters,
                                                        const SqlDialect& dialect, ValueSink& sink) {
  std::vector<std::string> conditions;
  conditions.reserve(filters.size());
  for (const RowFilter& filter : filters) {
    auto condition = filter_condition(filter, dialect, sink);
    // Stops at the first refusal. The sink may already hold patterns from earlier filters, so it
    // must not be reused after a failure.
    if (!condition) return fail(std::move(condition).error());
    conditions.push_back(std::move(*condition));
  }
  return conditions;
}

std::vector<std::string> split_value_list(std::string_view text) {
  const char separator = text.find('\n') != std::string_view::npos ? '\n' : ',';
  std::vector<std::string> items;
  std::size_t start = 0;
  // The bound is inclusive so that a start equal to the size is still valid for substr. The last
  // pass sets end to the size and start to one past it, which ends the loop; empty text makes one
  // pass and yields nothing.
  while (start <= text.size()) {
    std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view item = trim_unicode_white_space(text.substr(start, end - start));
    while (item.ends_with('\r')) item = trim_unicode_white_space(item.substr(0, item.size() - 1));
    if (!item.empty()) items.emplace_back(item);
    start = end + 1;
  }
  return items;
}

std::optional<std::string> count_rows_query(Engine engine, const TableInfo& table,
                                            const std::vector<ColumnValue>& pairs,
                                            const std::vector<std::string>& binary_columns, std::uint64_t cap) {
  if (pairs.empty()) return std::nullopt;
  const SqlDialect dialect = dialect_for(engine);
  std::vector<std::string> conditions;
  conditions.reserve(pairs.size());
  for (const auto& [column, value] : pairs) {
    // "column = NULL" is never true, so counting would report zero matches; no query is returned
    // instead.
    if (value.is_null()) return std::nullopt;
    // Names are compared exactly, so a binary column "b" does not make "B" binary.
    const bool binary = std::find(binary_columns.begin(), binary_columns.end(), column) != binary_columns.end();
    const std::string literal =
        binary ? binary_literal(binary_engine_of(engine), value) : dialect.literal(value_text(value));
    conditions.push_back(dialect.quote_ident(column) + " = " + literal);
  }
  const std::string target = qualify_name(table, dialect.quote_ident);
  // One row beyond the cap tells "exactly the cap" from "more": with a cap of 1000, a count of
  // 1001 means there are over 1000 matches.
  const std::uint64_t limit = cap + 1;
  // The limit sits in the inner query because the outer COUNT returns a single row; limiting that
  // would not bound the rows counted. SQL Server spells it TOP, before the column list.
  if (engine == Engine::mssql) {
    return fmt::format("SELECT COUNT(*) AS n FROM (SELECT TOP {} 1 AS one FROM {} WHERE {}) AS refs", limit, target,
                       fmt::join(conditions, " AND "));
  }
  return fmt::format("SELECT COUNT(*) AS n FROM (SELECT 1 AS one FROM {} WHERE {} LIMIT {}) AS refs", target,
                     fmt::join(conditions, " AND "), limit);
}

}  // namespace pelmar
