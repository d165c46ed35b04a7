// The generated DDL of tables and views from their catalog records: index,
// constraint and foreign-key clauses, the CREATE TABLE script with what
// follows it, view scripts, and the row templates, DROP, TRUNCATE and
// REFRESH statements of the script_table command. Catalog texts are untrusted: every piece
// passes the DDL guard, and what fails is written as a manual-review
// comment with a warning appended to the caller's list, never as SQL.
// Pure functions: any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/app_error.hpp"

namespace pelmar {

enum class SqlEngine;
enum class TableKind;
struct StructColumn;
struct StructConstraint;
struct StructForeignKey;
struct StructIndex;
struct TableInfo;
struct TableStructure;
using QuoteIdent = std::string (*)(std::string_view);

// Each answers the text, or the short reason it can't be written.
Expected<std::string, std::string> render_index_ddl(const TableInfo& table, const StructIndex& index, SqlEngine engine);
Expected<std::string, std::string> render_constraint_clause(const StructConstraint& constraint, SqlEngine engine);
Expected<std::string, std::string> render_foreign_key_clause(const StructForeignKey& foreign_key, SqlEngine engine);
// The clause written from `shown` once `judged`, the same object with the
// database's own texts, passes the guard; else the judged reason, in the
// shown words where it is a catalog text.
Expected<std::string, std::string> render_index_ddl_shown(const TableInfo& table, const StructIndex& judged,
                                                          const StructIndex& shown, SqlEngine engine);
Expected<std::string, std::string> render_constraint_clause_shown(const StructConstraint& judged,
                                                                  const StructConstraint& shown, SqlEngine engine);
// A name and one parenthesised group, such as lower(email).
bool is_function_call_text(std::string_view text);

// Nothing when the text is exactly one safe statement, else the reason.
std::optional<std::string> check_single_statement(std::string_view text, SqlEngine engine);
// The statement unchanged (also a comment), or its manual-review comment.
std::string vet_catalog_statement(std::string_view statement, const TableInfo& table, SqlEngine engine,
                                  std::vector<std::string>& warnings);
// The view's CREATE script ending in one ";", or its definition commented out.
std::string script_view_definition(const TableInfo& view, std::string_view definition, SqlEngine engine,
                                   std::vector<std::string>& warnings);

// Two spaces and the column's definition, as it stands in CREATE TABLE.
std::string column_line(const StructColumn& column, SqlEngine engine);
std::vector<std::string> column_lines(const std::vector<StructColumn>& columns, SqlEngine engine);
// The foreign key's ALTER TABLE ... ADD statement, vetted, or its
// manual-review comment.
std::string foreign_key_statement(const TableInfo& table, const StructForeignKey& foreign_key, SqlEngine engine,
                                  std::vector<std::string>& warnings);
std::string foreign_key_statement(const TableInfo& table, const StructForeignKey& foreign_key,
                                  const StructForeignKey& shown, SqlEngine engine, std::vector<std::string>& warnings);

// CREATE TABLE with the statements that follow it, or one manual-review
// comment when the table can't be written.
std::string script_create_table(const TableInfo& table, const TableStructure& structure,
                                const std::vector<std::string>& key_columns, SqlEngine engine,
                                std::vector<std::string>& warnings);
// One ALTER TABLE ... ADD statement (or comment) per foreign key; none on
// SQLite, whose keys are inside CREATE TABLE.
std::vector<std::string> script_foreign_keys(const TableInfo& table, const TableStructure& structure, SqlEngine engine,
                                             std::vector<std::string>& warnings);
// Both, joined by line feeds, warnings dropped.
std::string script_table_ddl(const TableInfo& table, const TableStructure& structure,
                             const std::vector<std::string>& key_columns, SqlEngine engine);

// The same scripts for a reader who may see the catalog's texts only
// through a mask: `structure` (or `definition`) is the table as the
// database has it and is what the guard judges; `shown`, the same after the
// mask (texts and names replaced by its marker, nothing added or removed),
// is what is written, so a masked text is never judged as if the database
// had written it. A shown structure of another shape loses the table.
std::string script_create_table_shown(const TableInfo& table, const TableStructure& structure,
                                      const TableStructure& shown, const std::vector<std::string>& key_columns,
                                      SqlEngine engine, std::vector<std::string>& warnings);
std::vector<std::string> script_foreign_keys_shown(const TableInfo& table, const TableStructure& structure,
                                                   const TableStructure& shown, SqlEngine engine,
                                                   std::vector<std::string>& warnings);
std::string script_table_ddl_shown(const TableInfo& table, const TableStructure& structure, const TableStructure& shown,
                                   const std::vector<std::string>& key_columns, SqlEngine engine);
std::string script_view_definition_shown(const TableInfo& view, std::string_view definition, std::string_view shown,
                                         SqlEngine engine, std::vector<std::string>& warnings);

// The view's script with the warnings dropped.
std::string script_create_view(const TableInfo& view, std::string_view definition, SqlEngine engine);

// --- row templates and table statements; names quoted per engine, values
// left as <name> placeholders for the user to fill in.

// "table", "view", "materialized view", "partitioned table", "foreign table".
std::string_view table_kind_word(TableKind kind);
std::string script_select(const TableInfo& table, const std::vector<StructColumn>& columns, SqlEngine engine);
// Computed columns are left out.
std::string script_insert_row(const TableInfo& table, const std::vector<StructColumn>& columns, SqlEngine engine);
std::string script_update_row(const TableInfo& table, const std::vector<StructColumn>& columns,
                              const std::vector<std::string>& key_columns, SqlEngine engine);
std::string script_delete_row(const TableInfo& table, const std::vector<std::string>& key_columns, SqlEngine engine);
// "<condition>" without key columns, for the user to replace.
std::string key_where_clause(const std::vector<std::string>& key_columns, QuoteIdent quote);
std::string script_drop_table(const TableInfo& table, SqlEngine engine);
std::string script_drop_view(const TableInfo& table, SqlEngine engine);
std::string script_truncate(const TableInfo& table, SqlEngine engine);
// Only a PostgreSQL materialized view; anything else is refused.
Result<std::string> script_refresh_materialized_view(const TableInfo& table, SqlEngine engine);
// ") PARTITION BY <key>;" in place of the first ");" of the script, which
// ends the CREATE TABLE statement; a script without one is answered as is.
std::string with_partition_clause(std::string script, std::string_view partition_key);

// The parts of the dotted name at `at` (each bare or double-quoted; a bare
// part also ends at one of `bare_ends`), `at` moved past it; none when a
// quote isn't closed.
std::vector<std::string> leading_name_parts(std::string_view text, std::size_t& at, std::string_view bare_ends);

// A PostgreSQL column whose default draws from a sequence (a serial
// column): the sequence as the default names it, and its name parts.
struct SerialSequence {
  std::string name;
  std::optional<std::string> schema;
  std::string bare_name;
  const StructColumn* column = nullptr;
};
std::vector<SerialSequence> serial_sequences(const TableStructure& structure);
// CREATE SEQUENCE IF NOT EXISTS, of the server's type where it is known
// (a bigint sequence behind an integer column), else sized as the column.
std::string create_serial_sequence_sql(const SerialSequence& sequence, std::string_view server_type = {});
std::string own_serial_sequence_sql(const TableInfo& table, const SerialSequence& sequence);

}  // namespace pelmar
