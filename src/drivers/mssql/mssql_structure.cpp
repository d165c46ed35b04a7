// The SQL Server driver's table structure and schema columns: catalog views
// read one statement at a time on the pool, each row matched only against
// the record built last, which relies on the statements' ORDER BY.
#include "drivers/mssql/mssql_structure.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "drivers/mod/column_type_details.hpp"
#include "drivers/mssql/mssql_catalog_sql.hpp"
#include "drivers/mssql/mssql_driver.hpp"
#include "drivers/mssql/mssql_type_text.hpp"
#include "records/catalog_details.hpp"
#include "records/table_identity.hpp"
#include "records/table_structure.hpp"
#include "sql_text/quoting.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

// Column name -> "table(column)" its foreign key points at.
using ForeignKeyTargets = std::map<std::string, std::string>;

// An absent text stays absent; only a present but empty one is turned into none.
std::optional<std::string> non_empty(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

// Expects one row per column pair, with the rows of a key next to each other. A key over (a, b)
// arrives as two rows and becomes one entry with two columns. It also fills targets, which
// read_columns looks up later.
void read_foreign_keys(const MssqlRows& rows, std::string_view own_schema, TableStructure& structure,
                       ForeignKeyTargets& targets) {
  for (std::size_t index = 0; index < rows.rows.size(); ++index) {
    MssqlRowReader row(rows, index);
    const std::string name = row.required_text("fk_name");
    std::string column = row.required_text("col");
    std::string ref_schema = row.required_text("ref_schema");
    std::string ref_table = row.required_text("ref_table");
    std::string ref_column = row.required_text("ref_col");
    // A table in the same schema is written as orders(id), one elsewhere as sales.orders(id).
    const std::string target = ref_schema == own_schema ? ref_table : ref_schema + "." + ref_table;
    // Has to run before the moves below empty column and ref_column. A column that belongs to
    // several foreign keys keeps the target read last.
    targets[column] = target + "(" + ref_column + ")";
    auto& keys = structure.foreign_keys;
    // Only the last key is compared, so rows of one key that were not adjacent would produce it
    // twice.
    if (keys.empty() || keys.back().name != name) {
      StructForeignKey key;
      key.name = name;
      key.ref_schema = std::move(ref_schema);
      key.ref_table = std::move(ref_table);
      key.on_delete = mssql_referential_action(row.required_text("on_del"));
      key.on_update = mssql_referential_action(row.required_text("on_upd"));
      keys.push_back(std::move(key));
    }
    keys.back().columns.push_back(std::move(column));
    keys.back().ref_columns.push_back(std::move(ref_column));
  }
}

// A user-defined type is written by name alone, because its length and precision belong to the
// type's own definition. For a built-in type the catalog's numbers go to format_mssql_type, with 0
// for a missing one.
std::string column_type_text(const MssqlRowReader& row) {
  std::string text =
      row.flag("user_type")
          ? mssql_user_type_text(row.required_text("type_schema"), row.required_text("type_name"))
          : format_mssql_type(row.required_text("type_name"), row.exact<std::int16_t>("max_length").value_or(0),
                              row.exact<std::uint8_t>("precision").value_or(0),
                              row.exact<std::uint8_t>("scale").value_or(0));
  // Present only where the catalog row has a collation; the text then reads like varchar(20)
  // COLLATE Latin1_General_CI_AS.
  if (auto collation = row.text("coll")) text += " COLLATE " + *collation;
  return text;
}

// What the type text can't say about a column. Being computed is checked before being an identity,
// and ordinary columns get none.
std::optional<std::string> column_extra(const MssqlRowReader& row) {
  if (row.flag("is_computed")) {
    auto definition = row.text("comp_def");
    // The server returns NULL for a definition the login may not see; the column is then still
    // flagged as computed, but without its expression.
    if (!definition) return std::nullopt;
    return "AS " + *definition + (row.flag("is_persisted") ? " PERSISTED" : "");
  }
  if (row.flag("is_identity")) {
    // Seed 1000 and increment 10 give IDENTITY(1000,10); a missing number counts as 1.
    return "IDENTITY(" + std::to_string(row.exact<std::int64_t>("seed").value_or(1)) + "," +
           std::to_string(row.exact<std::int64_t>("incr").value_or(1)) + ")";
  }
  return std::nullopt;
}

// Both key and targets must be complete before this runs, since each column is finished in one
// pass and not revisited.
void read_columns(const MssqlRows& rows, const std::vector<std::string>& key, const ForeignKeyTargets& targets,
                  TableStructure& structure) {
  for (std::size_t index = 0; index < rows.rows.size(); ++index) {
    MssqlRowReader row(rows, index);
    StructColumn column;
    column.name = row.required_text("col");
    column.data_type = column_type_text(row);
    column.nullable = row.flag("is_nullable");
    column.default_value = row.text("def");
    column.default_constraint = row.text("def_name");
    // The comparison is exact, so the key must spell its columns as the catalog does.
    column.is_pk = std::find(key.begin(), key.end(), column.name) != key.end();
    column.is_computed = row.flag("is_computed");
    if (const auto target = targets.find(column.name); target != targets.end()) column.foreign_key = target->second;
    column.comment = non_empty(row.text("col_desc"));
    column.extra = column_extra(row);
    structure.columns.push_back(std::move(column));
  }
}

// An index while its rows are read: the key texts of its definition and
// what decides whether it needs one.
struct IndexBuilder {
  StructIndex index;
  std::vector<std::string> key_texts;
  // Set as soon as one key column is descending, and never cleared again.
  bool descending = false;
  bool clustered = false;
  std::optional<std::string> filter;
};

// Takes what is the same in every row of the index from its first row. The columns, that row's
// included, are left to add_index_column.
void start_index(std::vector<IndexBuilder>& builders, const MssqlRowReader& row) {
  IndexBuilder builder;
  const std::string type = row.required_text("type_desc");
  builder.index.name = row.required_text("idx");
  builder.index.unique = row.flag("is_unique");
  builder.clustered = type == "CLUSTERED";
  if (builder.clustered) builder.index.kind = "CLUSTERED";
  if (row.flag("has_filter")) builder.filter = row.text("filter_def");
  builder.index.predicate = builder.filter;
  // Anything beyond the two plain kinds, such as CLUSTERED COLUMNSTORE, is marked with a text like
  // "clustered columnstore index". The clustered flag stays false for it, as the comparison is
  // with the whole word.
  if (type != "CLUSTERED" && type != "NONCLUSTERED") builder.index.unscriptable = ascii_lowered(type) + " index";
  builders.push_back(std::move(builder));
}

void add_index_column(IndexBuilder& builder, const MssqlRowReader& row) {
  std::string column = row.required_text("col");
  // An included column is no part of the key: it must reach neither columns nor key_texts, or the
  // definition would index it.
  if (row.flag("incl")) {
    builder.index.include.push_back(std::move(column));
    return;
  }
  const bool descending = row.flag("descending");
  builder.key_texts.push_back(quote_ident_brackets(column) + (descending ? " DESC" : ""));
  // The name is copied here and moved only on the next line; swapping the two would record an
  // empty member.
  builder.index.members.push_back(IndexMember{column, std::nullopt, descending});
  builder.index.columns.push_back(std::move(column));
  builder.descending = builder.descending || descending;
}

// The engine's own statement, for what the record's fields cannot say: a
// clustered index, a filter or a descending key.
std::string index_definition(const IndexBuilder& builder, std::string_view object_name) {
  // Unique, clustered and keyed on a and descending b gives CREATE UNIQUE CLUSTERED INDEX [ix] ON
  // [dbo].[t] ([a], [b] DESC). Here object_name is inserted as it comes, so it must already be
  // quoted.
  std::string text = fmt::format("CREATE {}{}INDEX {} ON {} ({})", builder.index.unique ? "UNIQUE " : "",
                                 builder.clustered ? "CLUSTERED " : "", quote_ident_brackets(builder.index.name),
                                 object_name, fmt::join(builder.key_texts, ", "));
  if (!builder.index.include.empty()) {
    std::vector<std::string> included;
    for (const std::string& column : builder.index.include) included.push_back(quote_ident_brackets(column));
    text += fmt::format(" INCLUDE ({})", fmt::join(included, ", "));
  }
  // The filter is the catalog's own expression and is appended unchanged.
  if (builder.filter) text += " WHERE " + *builder.filter;
  return text;
}

// Works in two passes. Whether an index needs a definition, and what that contains, is known only
// after its last row, because a descending or included column may come late.
void read_indexes(const MssqlRows& rows, std::string_view object_name, TableStructure& structure) {
  std::vector<IndexBuilder> builders;
  for (std::size_t index = 0; index < rows.rows.size(); ++index) {
    MssqlRowReader row(rows, index);
    if (builders.empty() || builders.back().index.name != row.required_text("idx")) start_index(builders, row);
    add_index_column(builders.back(), row);
  }
  for (IndexBuilder& builder : builders) {
    // A plain ascending nonclustered index gets no definition; its fields describe it completely.
    if (builder.descending || builder.clustered || builder.filter) {
      builder.index.definition = index_definition(builder, object_name);
    }
    structure.indexes.push_back(std::move(builder.index));
  }
}

void read_triggers(const MssqlRows& rows, TableStructure& structure) {
  for (std::size_t index = 0; index < rows.rows.size(); ++index) {
    MssqlRowReader row(rows, index);
    // A trigger that is not INSTEAD OF is an AFTER trigger, SQL Server having only these two kinds
    // on tables.
    structure.triggers.push_back({row.required_text("name"), row.flag("instead_of") ? "INSTEAD OF" : "AFTER", ""});
  }
}

// Notes only departures from the server's defaults, which are clustered for a primary key and
// nonclustered for a unique constraint. A clustered primary key therefore gives none.
std::optional<std::string> key_constraint_note(bool primary, std::string_view type) {
  if (primary && type != "CLUSTERED") return "nonclustered primary key";
  if (!primary && type == "CLUSTERED") return "clustered unique constraint";
  return std::nullopt;
}

void read_key_constraints(const MssqlRows& rows, TableStructure& structure) {
  auto& constraints = structure.constraints;
  for (std::size_t index = 0; index < rows.rows.size(); ++index) {
    MssqlRowReader row(rows, index);
    const std::string name = row.required_text("name");
    if (constraints.empty() || constraints.back().name != name) {
      // The catalog's type code is a fixed-width text, so blanks around it are trimmed before the
      // comparison.
      const bool primary = trim_unicode_white_space(row.required_text("ktype")) == "PK";
      StructConstraint constraint;
      constraint.name = name;
      constraint.kind = primary ? ConstraintKind::primary : ConstraintKind::unique;
      constraint.system_named = row.flag("sys_named");
      constraint.unscriptable = key_constraint_note(primary, row.required_text("type_desc"));
      constraints.push_back(std::move(constraint));
    }
    // Checked for every row, not just the first, and it replaces an earlier note: a nonclustered
    // primary key with a descending column ends up as "descending key column".
    if (row.flag("descending")) constraints.back().unscriptable = "descending key column";
    constraints.back().columns.push_back(row.required_text("col"));
  }
}

// Each row is a whole check, so nothing is grouped. The checks are appended to the list that
// already holds the key constraints.
void read_checks(const MssqlRows& rows, TableStructure& structure) {
  for (std::size_t index = 0; index < rows.rows.size(); ++index) {
    MssqlRowReader row(rows, index);
    StructConstraint check;
    check.name = row.required_text("name");
    check.kind = ConstraintKind::check;
    check.expression = row.text("definition");
    check.system_named = row.flag("sys_named");
    if (row.flag("disabled")) check.unscriptable = "disabled check";
    structure.constraints.push_back(std::move(check));
  }
}

}  // namespace

std::optional<std::string> mssql_referential_action(std::string_view action_desc) {
  // NO ACTION is what a foreign key does when nothing is declared, so leaving it out loses
  // nothing.
  if (action_desc.empty() || equals_ignoring_ascii_case(action_desc, "NO_ACTION")) return std::nullopt;
  std::string text(action_desc);
  std::replace(text.begin(), text.end(), '_', ' ');
  return text;
}

std::string mssql_user_type_text(std::string_view type_schema, std::string_view type_name) {
  // The schema comparison is exact: a schema spelled DBO is written out.
  if (type_schema.empty() || type_schema == "dbo" || type_schema == "sys") return quote_ident_brackets(type_name);
  return quote_ident_brackets(type_schema) + "." + quote_ident_brackets(type_name);
}

// The order of the reads matters in one place: primary key and foreign keys come before the
// columns, which are marked from both. The first read that fails ends the whole call with its
// error, so a caller never gets a partial structure.
Result<TableStructure> MssqlDriver::table_structure(const TableInfo& table) {
  // Serves twice: as the parameter of each structure query and as the table name inside the index
  // definitions.
  const std::string object_name = qualify_name(table, &quote_ident_brackets);
  // A table without a schema counts as dbo here, which decides whether foreign key targets are
  // shown with a schema.
  const std::string own_schema = table.schema.value_or("dbo");
  auto key = primary_key(table);
  if (!key) return fail(std::move(key).error());
  const std::vector<std::string> params{object_name};
  TableStructure structure;
  ForeignKeyTargets targets;

  auto foreign_keys = query_rows(mssql_sql::kStructureForeignKeys, params);
  if (!foreign_keys) return fail(std::move(foreign_keys).error());
  read_foreign_keys(*foreign_keys, own_schema, structure, targets);
  auto columns = query_rows(mssql_sql::kStructureColumns, params);
  if (!columns) return fail(std::move(columns).error());
  read_columns(*columns, *key, targets, structure);
  auto indexes = query_rows(mssql_sql::kStructureIndexes, params);
  if (!indexes) return fail(std::move(indexes).error());
  read_indexes(*indexes, object_name, structure);
  auto triggers = query_rows(mssql_sql::kStructureTriggers, params);
  if (!triggers) return fail(std::move(triggers).error());
  read_triggers(*triggers, structure);
  auto keys = query_rows(mssql_sql::kStructureKeyConstraints, params);
  if (!keys) return fail(std::move(keys).error());
  read_key_constraints(*keys, structure);
  auto checks = query_rows(mssql_sql::kStructureChecks, params);
  if (!checks) return fail(std::move(checks).error());
  read_checks(*checks, structure);
  auto comment = query_rows(mssql_sql::kStructureComment, params);
  if (!comment) return fail(std::move(comment).error());
  // No row simply means no table comment.
  if (!comment->rows.empty()) structure.comment = non_empty(MssqlRowReader(*comment, 0).text("d"));

  for (StructColumn& column : structure.columns) identity_kind(column);
  return structure;
}

// Reads all columns in one query and folds them into one record per table, relying on each table's
// rows being adjacent.
Result<std::vector<TableComments>> MssqlDriver::schema_columns() {
  auto rows = query_rows(mssql_sql::kSchemaColumns, {});
  if (!rows) return fail(std::move(rows).error());
  std::vector<TableComments> tables;
  for (std::size_t index = 0; index < rows->rows.size(); ++index) {
    MssqlRowReader row(*rows, index);
    std::string schema = row.required_text("TABLE_SCHEMA");
    std::string name = row.required_text("TABLE_NAME");
    // Both names are compared, so dbo.orders followed directly by sales.orders stays two tables.
    if (tables.empty() || tables.back().table != name || tables.back().schema != schema) {
      TableComments table;
      table.schema = std::move(schema);
      table.table = std::move(name);
      table.table_comment = non_empty(row.text("TABLE_DESC"));
      tables.push_back(std::move(table));
    }
    std::string column = row.required_text("COLUMN_NAME");
    // Only columns with a description get an entry in the map, while every column is listed. The
    // name is still needed as the map's key here, so it is moved afterwards.
    if (auto comment = non_empty(row.text("COLUMN_DESC"))) tables.back().column_comments[column] = std::move(*comment);
    tables.back().columns.push_back(std::move(column));
  }
  return tables;
}

}  // namespace pelmar
