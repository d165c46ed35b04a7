// The one place the agents' tools (the assistant's, the MCP server's, a
// room's) read a database's schema texts: every reader here passes what it
// read through the schema-text mask of the connection's hidden columns.
// Where a guard must judge the database's own structure (which columns a
// table has, whether a script may be written from a text), the reader hands
// it back beside the masked copy, and only the masked copy is for showing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "code_objects/object_script.hpp"
#include "errors/app_error.hpp"
#include "records/table_structure.hpp"

namespace pelmar {

enum class Engine;
class SqlDriver;
class SqlSession;
class TaskRuntime;
struct DbObject;
struct DefinitionMatch;
struct HiddenColumns;
struct IncomingForeignKey;
struct IndexUsage;
struct SchemaScripting;
struct TableComments;
struct TableInfo;

// A table's structure as the database has it and as the agent may read it.
struct AgentTableStructure {
  // For the guards alone (which columns and indexes there are, what a script
  // is judged by); never shown.
  TableStructure actual;
  // Through the mask: what the agent reads.
  TableStructure shown;
};

// `masked` is set when the mask changed anything.
Result<AgentTableStructure> agent_table_structure(SqlDriver& driver, const TableInfo& table,
                                                  const HiddenColumns& hidden, Engine engine, bool& masked);

// A table's columns by name and type alone, for a tool that only looks one
// up: no default, comment, index or other text of the catalog comes with
// them, so no mask is needed.
Result<TableStructure> agent_table_columns(SqlDriver& driver, const TableInfo& table);

// A table's key columns by name: no text of the catalog comes with them.
Result<std::vector<std::string>> agent_primary_key(SqlDriver& driver, const TableInfo& table);

// The other tables' keys that point at this one, those over a hidden column
// masked.
Result<std::vector<IncomingForeignKey>> agent_incoming_keys(SqlDriver& driver, const TableInfo& table,
                                                            const HiddenColumns& hidden, bool& masked);

// Every table's columns and comments as the agent may read them: a table
// with hidden columns keeps no comment of its own or of its columns (they
// could describe the values), a hidden column none, and every comment kept
// passes the secret mask.
Result<std::vector<TableComments>> agent_schema_comments(SqlDriver& driver, const HiddenColumns& hidden);

// The definitions holding `term`, each line through the secret mask and,
// where columns are hidden, the fragment mask (a line holds only part of its
// definition, so every literal goes); a line whose term stood only in a
// masked literal is dropped, as is an object left with none, and `masked`
// tells only of lines shown (a note on a dropped one would tell).
Result<std::vector<DefinitionMatch>> agent_definition_matches(SqlSession& session, std::string_view term,
                                                              std::uint64_t limit, const HiddenColumns& hidden,
                                                              Engine engine, bool& masked);

// A view's stored text as the database has it (for the view-text guard) and
// as the agent may read it; none when the server shows none.
struct AgentViewDefinition {
  std::string actual;
  std::string shown;
};
Result<std::optional<AgentViewDefinition>> agent_view_definition(SqlDriver& driver, const TableInfo& view,
                                                                 const HiddenColumns& hidden, Engine engine,
                                                                 bool& masked);

// An object's stored definition through the mask as its kind is masked;
// none when the server shows none.
Result<std::optional<std::string>> agent_object_definition(SqlSession& session, const DbObject& object,
                                                           const HiddenColumns& hidden, Engine engine, bool& masked);

// Index usage rows of one table with those over a hidden column masked, told
// by the table's structure; when that can't be read, every name goes.
bool mask_agent_index_usage(SqlDriver& driver, const TableInfo& table, const HiddenColumns& hidden, Engine engine,
                            std::vector<IndexUsage>& indexes);

// The schema snapshot as the database has it, for a diff: the diff must
// compare the real texts (masked ones hide a change, or make one), and all
// it shows passes shown_schema_text with `masked_names`, the names of the
// indexes, constraints and foreign keys the mask replaces.
struct AgentSchemaForDiff {
  SchemaRead actual;  // never shown
  std::vector<std::string> masked_names;
  // The connection's, which the caller keeps while the side is used; where it
  // hides anything, every shown text passes the mask.
  const HiddenColumns* hidden = nullptr;
};
Result<AgentSchemaForDiff> agent_schema_for_diff(TaskRuntime& runtime, SqlDriver& driver, const HiddenColumns& hidden,
                                                 Engine engine);

// A text made from a diffed schema (a statement, a summary or a warning) as
// the agent may read it: the masked names, then every literal. `masked` is
// set when anything changed.
std::string shown_schema_text(const AgentSchemaForDiff& side, Engine engine, std::string_view text, bool& masked);

// The whole schema dump scripted from the masked texts, each table and view
// judged by the guard as the database wrote it (a masked marker judged as
// the database's own text would lose every table with a serial key or a
// numeric default).
Result<std::string> masked_schema_dump(SqlDriver& driver, const SchemaScripting& scripting, const HiddenColumns& hidden,
                                       Engine engine, bool& masked);

}  // namespace pelmar
