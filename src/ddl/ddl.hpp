// DDL editing: schema change operations (ddl_op.hpp) turned into exactly
// one statement of an engine, the change checks that run before, and the
// final check that ends every preview and apply. The guard over generated
// text is ddl/guard/guard.hpp. Pure functions: any thread, no state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "errors/app_error.hpp"

namespace pelmar {

enum class SqlEngine;
enum class ConstraintDefKind;
struct ConstraintDef;
struct DdlOp;
struct TableInfo;

// --- generation (never fails: a clause that cannot be built becomes a
// manual-review comment line, which the final check refuses)

std::string render_ddl(const DdlOp& op, SqlEngine engine);
// One column as it stands in CREATE TABLE, ADD COLUMN and MODIFY COLUMN.
std::string render_column_def(std::string_view name, std::string_view data_type, bool nullable,
                              const std::optional<std::string>& default_value, const std::optional<std::string>& extra,
                              const std::optional<std::string>& comment, SqlEngine engine);
// The SQL Server MS_Description batch: one IF with its ELSE.
std::string render_comment_ddl(const TableInfo& table, const std::optional<std::string>& column,
                               const std::optional<std::string>& comment);
// "schema.table" or "table", for a string argument of sp_rename.
std::string sp_rename_object_name(const TableInfo& table);

// The clause that adds a constraint, or why it can't be written.
Expected<std::string, std::string> render_added_constraint(const ConstraintDef& constraint, SqlEngine engine);
// The statement that drops a named constraint (ending with ";"), or why not.
Expected<std::string, std::string> drop_constraint_statement(const TableInfo& table, std::string_view name,
                                                             ConstraintDefKind kind, SqlEngine engine);

// --- checks

bool is_plain_default_text(std::string_view text);
bool is_plain_extra_text(std::string_view text);
// The shape of the column's free texts; messages quote the text as given.
Result<void> check_column_texts(std::string_view data_type, const std::optional<std::string>& default_value,
                                const std::optional<std::string>& extra);
// At most 1024 characters; tab, line feed and carriage return are the only
// control characters allowed.
Result<void> check_comment_text(const std::optional<std::string>& comment);
// The free texts a user typed.
Result<void> check_ddl_op_text(const DdlOp& op);
// What the engine can do, and every column, index condition and constraint
// through the guard; the message of the first problem.
std::optional<std::string> check_ddl_op_support(const DdlOp& op, SqlEngine engine);
std::optional<std::string> check_column_def(std::string_view name, std::string_view data_type,
                                            const std::optional<std::string>& default_value,
                                            const std::optional<std::string>& extra, SqlEngine engine);

// The engine-support check, generation and the guard's single-statement
// test: what a preview shows is exactly what an apply runs.
Result<std::string> final_check_ddl(const DdlOp& op, SqlEngine engine);

}  // namespace pelmar
