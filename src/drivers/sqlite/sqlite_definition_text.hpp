// Readers of the SQL text SQLite keeps for tables and indexes, for what the
// catalog pragmas do not give: CHECK constraints, the expressions of
// expression indexes, the condition of a partial index and the timing and
// event of a trigger. None is a SQL parser: all share one tokenizer that
// knows quotes, brackets and comments, and each looks only for what it
// needs. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmar {

struct CheckEntry {
  std::string name;  // empty when the constraint has no name
  std::string expression;
  bool operator==(const CheckEntry&) const = default;
};

struct IndexBody {
  std::vector<std::string> members;  // one per entry between the parentheses, trimmed
  std::string tail;                  // what follows the closing parenthesis, trimmed
  bool operator==(const IndexBody&) const = default;
};

// What a column definition of a CREATE TABLE text says that the pragmas
// do not: its collation and its generated-column clause.
struct ColumnClauses {
  std::string name;
  std::optional<std::string> collation;
  // "GENERATED ALWAYS AS (<expression>) VIRTUAL" or "... STORED".
  std::optional<std::string> generated;
  bool operator==(const ColumnClauses&) const = default;
};

// One entry per column definition that has either, in text order.
std::vector<ColumnClauses> read_column_clauses(std::string_view create_table);

struct TriggerHead {
  std::string timing;  // "BEFORE", "AFTER" or "INSTEAD OF"
  std::string event;   // "DELETE", "INSERT" or "UPDATE"
  bool operator==(const TriggerHead&) const = default;
};

// The CHECK constraints of a CREATE TABLE text, column and table
// constraints alike, in text order.
std::vector<CheckEntry> read_check_constraints(std::string_view create_table);

struct TableTextDetails {
  std::vector<CheckEntry> checks;
  std::vector<ColumnClauses> columns;
};

// read_check_constraints and read_column_clauses of one text, scanned once.
TableTextDetails read_table_text_details(std::string_view create_table);

// The member list after the word ON of a CREATE INDEX text; none when no
// list is found or it does not close.
std::optional<IndexBody> read_index_body(std::string_view create_index);

// A member of a plain index: a column named as written, with its own
// collation (a bare word) and order when given.
struct PlainIndexMember {
  std::string name;
  std::optional<std::string> collation;
  bool descending = false;
  bool operator==(const PlainIndexMember&) const = default;
};

struct PlainIndex {
  bool unique = false;
  std::vector<PlainIndexMember> members;
  bool operator==(const PlainIndex&) const = default;
};

// The one shape of CREATE INDEX text read exactly: CREATE [UNIQUE] INDEX
// [IF NOT EXISTS] name ON table (column [COLLATE word] [ASC|DESC], ...)
// and nothing after; a column is a bare word or a name in "", [] or ``.
// None for any other text: an expression, a string, a WHERE, anything
// unexpected.
std::optional<PlainIndex> read_plain_index(std::string_view create_index);

// A column of a plain table text as the engine's table_xinfo gives it.
struct PlainColumn {
  std::string name;
  std::string type;  // as written; one of the engine's standard names in capitals
  bool not_null = false;
  std::optional<std::string> default_value;  // the DEFAULT as the engine keeps it
  int key_position = 0;                      // 1 on in the primary key, 0 outside it
  bool operator==(const PlainColumn&) const = default;
};

// A foreign key of a plain table text as the engine's foreign_key_list gives it.
struct PlainForeignKey {
  std::string table;
  std::vector<std::string> from;               // the columns as the table declares them
  std::vector<std::optional<std::string>> to;  // none where the text names no column
  std::string on_update = "NO ACTION";
  std::string on_delete = "NO ACTION";
  bool operator==(const PlainForeignKey&) const = default;
};

struct PlainTable {
  std::vector<PlainColumn> columns;
  std::vector<PlainForeignKey> foreign_keys;  // in text order
  bool operator==(const PlainTable&) const = default;
};

// The one shape of CREATE TABLE text read exactly: CREATE TABLE [IF NOT
// EXISTS] name (definition, ...) and nothing after. A column is a name, a type
// of known words with an optional (n[, m]), and any of NOT NULL, PRIMARY KEY
// [AUTOINCREMENT], UNIQUE, CHECK (...), COLLATE word, DEFAULT of a literal or
// (...), REFERENCES name [(name)] [ON DELETE|UPDATE action], CONSTRAINT name; a
// table constraint one of PRIMARY KEY (name, ...), UNIQUE (...), CHECK (...),
// FOREIGN KEY (name, ...) REFERENCES name [(name, ...)] [ON ...], each after
// an optional CONSTRAINT name. None for any other text: a generated column,
// WITHOUT ROWID, a comment, an ON CONFLICT, a MATCH or DEFERRABLE, a name the
// table lacks, anything unexpected.
std::optional<PlainTable> read_plain_table(std::string_view create_table);

struct TableText {
  std::optional<PlainTable> plain;  // read_plain_table's
  TableTextDetails details;         // read_table_text_details's
};

// read_plain_table and read_table_text_details of one text, scanned once.
TableText read_table_text(std::string_view create_table);

// The member without a trailing " DESC", " ASC", " desc" or " asc".
std::string index_member_expression(std::string_view member);

// The condition of a "WHERE ..." tail; none (unrecognised) for any other
// tail.
std::optional<std::string> index_condition(std::string_view tail);

// The timing and event of a CREATE TRIGGER text; a trigger that names no
// timing fires BEFORE, as SQLite reads it. None when the words after the
// trigger's name are not a timing and an event.
std::optional<TriggerHead> read_trigger_head(std::string_view create_trigger);

}  // namespace pelmar
