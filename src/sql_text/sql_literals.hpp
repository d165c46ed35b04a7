// Pieces of SQL text that generators share: LIKE values with their escape
// character, the sink that binds a value or writes it inline, string
// literals per engine, comment literals, the deletion plan's key condition,
// EXPLAIN option items, the statement that adds a foreign key and the check
// of a column's free-text parts. None keeps state.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/app_error.hpp"
#include "sql_text/quoting.hpp"

namespace pelmar {

struct StructColumn;
struct StructForeignKey;
struct TableInfo;
struct TableStructure;

// Where a page-query generator puts its values: bound as parameters
// (`params` grows, `placeholder` names the 1-based position) or written
// inline with `literal`.
struct ValueSink {
  std::function<std::string(std::size_t)> placeholder;
  std::function<std::string(std::string_view)> literal;
  bool use_params = false;
  std::vector<std::string> params;
};

// The SQL text standing for the value: its placeholder, or its literal.
std::string bind_or_inline_value(ValueSink& sink, std::string value);

// The text escaped for LIKE ... ESCAPE '!' (! then % then _, and [ on SQL
// Server), between the wildcard pieces, handed to the sink.
std::string escape_like_text(Engine engine, std::string_view text);
std::string like_filter_value(Engine engine, std::string_view text, std::string_view prefix, std::string_view suffix,
                              ValueSink& sink);

// The literal writer of SQL values from JSON (dumps, the assistant's
// policy): the engine's own form of dialect_for.
std::string sql_string_literal(SqlEngine engine, std::string_view text);

using LiteralWriter = std::string (*)(std::string_view);

// A blank or absent comment is '' in MySQL's ALTER TABLE ... COMMENT = and
// NULL in COMMENT ON ... IS; any other comment is its literal.
enum class CommentForm { mysqlTableOption, commentOn };
std::string comment_literal(const std::optional<std::string>& comment, CommentForm form, LiteralWriter literal);

// "subject_" and the name with every character outside A-Z, a-z, 0-9 and _
// replaced by "_": a bindable parameter name for any column.
std::string subject_identifier(std::string_view name);

// "{alias}.{quoted column} = :{subject_identifier(column)}" per key column,
// joined with " AND ".
std::string deletion_key_condition(std::string_view alias, const std::vector<std::string>& key_columns,
                                   QuoteIdent quote);

// The deletion plan's renderer (owned by the data map), already bound to
// its engine, table and alias: it calls the condition builder for each
// WHERE condition and answers the script, or nothing when it can't.
using DeletionConditionBuilder =
    std::function<std::string(std::string_view alias, const std::vector<StructColumn>& key_columns)>;
using DeletionScriptRenderer = std::function<std::optional<std::string>(const std::vector<StructColumn>& key_columns,
                                                                        const DeletionConditionBuilder& condition)>;

// Nothing when a key column is not in the table or the renderer fails.
std::optional<std::string> assemble_deletion_script(const TableStructure& table,
                                                    const std::vector<std::string>& key_names, QuoteIdent quote,
                                                    const DeletionScriptRenderer& render);

// "NAME VALUE" per pair, both upper-cased in ASCII, in order.
std::vector<std::string> explain_option_items(const std::vector<std::pair<std::string, std::string>>& pairs);

// The constraint clause of a foreign key (owned by code objects); fails
// with its own text.
using ForeignKeyClauseRenderer =
    std::function<Expected<std::string, std::string>(const StructForeignKey& foreign_key, SqlEngine engine)>;

inline constexpr std::string_view kSqliteCantAddForeignKey =
    "SQLite can't add a foreign key in place — recreate the table instead";

// "ALTER TABLE {table} ADD {clause};"; on SQLite the plain error text above.
Expected<std::string, std::string> add_foreign_key_statement(SqlEngine engine, const TableInfo& table,
                                                             const StructForeignKey& foreign_key,
                                                             const ForeignKeyClauseRenderer& render_clause);

// The DDL guard's checks of a column's free-text parts (owned by DDL
// editing).
struct ColumnTextChecks {
  std::function<bool(std::string_view)> plain_type;
  std::function<bool(std::string_view)> default_value;
  std::function<bool(std::string_view)> attributes;
};

// In order: the type, a default that is not blank, attributes when given.
// Messages quote the texts as they came in.
Result<void> check_column_text(std::string_view type, const std::optional<std::string>& default_value,
                               const std::optional<std::string>& attributes, const ColumnTextChecks& checks);

}  // namespace pelmar
