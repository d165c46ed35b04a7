/*
 * Builds SQL text from catalog records and returns it as strings; nothing here runs a statement.
 * Table and column names go through the target engine's quoting, while row values appear as
 * placeholders that must be filled in before the script can run. A second group of functions
 * serves PostgreSQL: it adds a partition clause to a finished script, and it finds columns whose
 * default calls nextval and writes the statements for their sequences. The create statement
 * belongs before the table, whose default needs the sequence, and the ownership statement after
 * it, since OWNED BY needs the column to exist.
 */
#include <algorithm>

#include "errors/app_error.hpp"
#include "records/catalog_details.hpp"
#include "records/table_identity.hpp"
#include "records/table_structure.hpp"
#include "script/table_scripts.hpp"
#include "sql_text/quoting.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

QuoteIdent quoting_of(SqlEngine engine) { return dialect_for(engine).quote_ident; }

std::string qualified(const TableInfo& table, SqlEngine engine) { return qualify_name(table, quoting_of(engine)); }

// The name goes in unquoted and unescaped, so column k] gives <k]>. This marks a spot to edit and
// is not meant to parse as SQL.
std::string placeholder(std::string_view name) { return "<" + std::string(name) + ">"; }

// Drops computed columns, which the server fills itself and refuses as write targets. The result
// points into the given vector, so that vector must outlive it and stay unchanged.
std::vector<const StructColumn*> written_columns(const std::vector<StructColumn>& columns) {
  std::vector<const StructColumn*> written;
  for (const StructColumn& column : columns) {
    if (!column.is_computed) written.push_back(&column);
  }
  return written;
}

}  // namespace

std::string_view table_kind_word(TableKind kind) {
  switch (kind) {
    case TableKind::view: return "view";
    case TableKind::materializedView: return "materialized view";
    case TableKind::partitionedTable: return "partitioned table";
    case TableKind::foreignTable: return "foreign table";
    case TableKind::table: break;
  }
  // Plain tables leave the switch through break and land here, as would a value outside the
  // enumerators, so a word is always returned.
  return "table";
}

// Joins the key columns in the order given: {"b", "a"} gives "b" = <b> AND "a" = <a> with double
// quotes. Without a key it yields a marker instead of an empty text, so an UPDATE or DELETE built
// on it cannot run unedited and hit all rows.
std::string key_where_clause(const std::vector<std::string>& key_columns, QuoteIdent quote) {
  if (key_columns.empty()) return "<condition>";
  std::vector<std::string> terms;
  for (const std::string& column : key_columns) terms.push_back(quote(column) + " = " + placeholder(column));
  return join_texts(terms, " AND ");
}

// Computed columns stay in the list here, since they can be read though not written.
std::string script_select(const TableInfo& table, const std::vector<StructColumn>& columns, SqlEngine engine) {
  const QuoteIdent quote = quoting_of(engine);
  std::vector<std::string> names;
  for (const StructColumn& column : columns) names.push_back(quote(column.name));
  return "SELECT " + join_texts(names, ", ") + "\nFROM " + qualified(table, engine) + ";";
}

std::string script_insert_row(const TableInfo& table, const std::vector<StructColumn>& columns, SqlEngine engine) {
  const QuoteIdent quote = quoting_of(engine);
  std::vector<std::string> names;
  std::vector<std::string> values;
  for (const StructColumn* column : written_columns(columns)) {
    names.push_back(quote(column->name));
    values.push_back(placeholder(column->name));
  }
  return "INSERT INTO " + qualified(table, engine) + " (" + join_texts(names, ", ") + ")\nVALUES (" +
         join_texts(values, ", ") + ");";
}

std::string script_update_row(const TableInfo& table, const std::vector<StructColumn>& columns,
                              const std::vector<std::string>& key_columns, SqlEngine engine) {
  const QuoteIdent quote = quoting_of(engine);
  std::vector<std::string> assignments;
  for (const StructColumn* column : written_columns(columns)) {
    // Key columns identify the row in the WHERE clause, so they are not assigned as well. The
    // comparison is exact, including letter case.
    if (std::find(key_columns.begin(), key_columns.end(), column->name) != key_columns.end()) continue;
    assignments.push_back("    " + quote(column->name) + " = " + placeholder(column->name));
  }
  return "UPDATE " + qualified(table, engine) + "\nSET\n" + join_texts(assignments, ",\n") + "\nWHERE " +
         key_where_clause(key_columns, quote) + ";";
}

std::string script_delete_row(const TableInfo& table, const std::vector<std::string>& key_columns, SqlEngine engine) {
  return "DELETE FROM " + qualified(table, engine) + "\nWHERE " + key_where_clause(key_columns, quoting_of(engine)) +
         ";";
}

std::string script_drop_table(const TableInfo& table, SqlEngine engine) {
  return "DROP TABLE IF EXISTS " + qualified(table, engine) + ";";
}

std::string script_drop_view(const TableInfo& table, SqlEngine engine) {
  // Any kind other than a materialized view gets the plain wording; the caller picks between this
  // and the table variant.
  const std::string_view words = table.kind == TableKind::materializedView ? "MATERIALIZED VIEW" : "VIEW";
  return "DROP " + std::string(words) + " IF EXISTS " + qualified(table, engine) + ";";
}

std::string script_truncate(const TableInfo& table, SqlEngine engine) {
  // SQLite has no TRUNCATE; a DELETE without WHERE takes its fast path.
  if (engine == SqlEngine::sqlite) return "DELETE FROM " + qualified(table, engine) + ";";
  return "TRUNCATE TABLE " + qualified(table, engine) + ";";
}

// Kind and engine must both match, otherwise a query error naming the actual kind comes back. The
// concurrent form is added as an SQL comment, so running the whole script performs just the plain
// refresh.
Result<std::string> script_refresh_materialized_view(const TableInfo& table, SqlEngine engine) {
  if (table.kind != TableKind::materializedView || engine != SqlEngine::postgres) {
    return fail(AppError::query("only a materialized view can be refreshed (this is a " +
                                std::string(table_kind_word(table.kind)) + ")"));
  }
  const std::string name = qualified(table, engine);
  return "REFRESH MATERIALIZED VIEW " + name +
         ";\n-- Without blocking readers (needs a unique index on the view):\n-- REFRESH MATERIALIZED VIEW "
         "CONCURRENTLY " +
         name + ";";
}

// Inserts the clause between the closing parenthesis and semicolon of the first ");" found, so the
// CREATE TABLE statement must come first in the script. A type such as numeric(10, 2) followed by
// a comma does not match. A script without ");" is returned unchanged.
std::string with_partition_clause(std::string script, std::string_view partition_key) {
  const std::size_t end = script.find(");");
  if (end == std::string::npos) return script;
  return script.substr(0, end) + ") PARTITION BY " + std::string(partition_key) + ";" + script.substr(end + 2);
}

namespace {

// A name as the server writes it, with nothing after it.
std::vector<std::string> dotted_name_parts(std::string_view text) {
  std::size_t at = 0;
  std::vector<std::string> parts = leading_name_parts(text, at, "");
  // Rejects text left over after the name, as in "a"b, and empty parts, as in a..b. An unclosed
  // quote also ends as an empty list.
  if (at != text.size() || std::ranges::any_of(parts, [](const std::string& part) { return part.empty(); })) return {};
  return parts;
}

std::optional<SerialSequence> serial_sequence_of(const StructColumn& column) {
  const std::string_view text = column.default_value ? std::string_view(*column.default_value) : std::string_view();
  if (!ascii_lowered(text).starts_with("nextval('")) return std::nullopt;
  // Index 8 is the opening quote of nextval('. Lower-casing served just the prefix test; the name
  // is read from the original text and keeps its case.
  std::optional<QuotedRun> name = read_quoted(text, 8, '\'');
  if (!name || name->text.empty()) return std::nullopt;
  std::vector<std::string> parts = dotted_name_parts(name->text);
  if (parts.empty() || parts.size() > 2) return std::nullopt;
  // The parts were copied out of the name before it is moved away here. The last part is the bare
  // sequence name, and a first part, if there are two, is the schema.
  SerialSequence sequence{std::move(name->text), std::nullopt, parts.back(), &column};
  if (parts.size() == 2) sequence.schema = std::move(parts.front());
  return sequence;
}

}  // namespace

// Reads a dotted name starting at the given position and leaves that position on the first
// character not consumed. Dots inside double quotes do not split: public."My.Seq" ( with a space
// in bare_ends gives public and My.Seq and stops at 15. The characters in bare_ends end unquoted
// parts only. An unclosed quote gives an empty list.
std::vector<std::string> leading_name_parts(std::string_view text, std::size_t& at, std::string_view bare_ends) {
  std::vector<std::string> parts;
  while (at < text.size()) {
    std::string part;
    if (text[at] == '"') {
      std::optional<QuotedRun> quoted = read_quoted(text, at, '"');
      if (!quoted) return {};
      part = std::move(quoted->text);
      at = quoted->end;
    } else {
      while (at < text.size() && text[at] != '.' && text[at] != '"' &&
             bare_ends.find(text[at]) == std::string_view::npos)
        part += text[at++];
    }
    parts.push_back(std::move(part));
    if (at >= text.size() || text[at] != '.') break;
    ++at;
  }
  return parts;
}

// Each result keeps a pointer to its column inside the structure, so the structure must stay alive
// and its columns unmoved while the results are in use.
std::vector<SerialSequence> serial_sequences(const TableStructure& structure) {
  std::vector<SerialSequence> found;
  for (const StructColumn& column : structure.columns) {
    if (std::optional<SerialSequence> sequence = serial_sequence_of(column)) found.push_back(std::move(*sequence));
  }
  return found;
}

std::string create_serial_sequence_sql(const SerialSequence& sequence, std::string_view server_type) {
  const std::string type = ascii_lowered(server_type.empty() ? sequence.column->data_type : server_type);
  // PostgreSQL sequences accept just these three types after AS. For another spelling the clause
  // is left out and the server's default applies. An empty server_type falls back to the column's
  // own type, so INTEGER gives AS integer.
  const bool sized = type == "smallint" || type == "integer" || type == "bigint";
  return "CREATE SEQUENCE IF NOT EXISTS " + sequence.name + (sized ? " AS " + type : "") + ";";
}

// The sequence name is written as it stood in the default, already quoted where needed; quoting it
// again would turn public.s into one name containing a dot. The table and column names are raw and
// do need quoting.
std::string own_serial_sequence_sql(const TableInfo& table, const SerialSequence& sequence) {
  return "ALTER SEQUENCE " + sequence.name + " OWNED BY " + qualify_name(table, &quote_ident_double) + "." +
         quote_ident_double(sequence.column->name) + ";";
}

std::string script_create_view(const TableInfo& view, std::string_view definition, SqlEngine engine) {
  // Collected by the call below and then dropped, as this variant returns the script alone.
  std::vector<std::string> warnings;
  return script_view_definition(view, definition, engine, warnings);
}

}  // namespace pelmar
