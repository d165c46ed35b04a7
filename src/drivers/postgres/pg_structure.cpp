// The structures of tables, read with seven catalog statements whatever
// their number: primary keys, foreign keys, columns, indexes, triggers,
// comments and constraints. Every statement takes the tables as one array
// of quoted names and ends its rows with the table's place in it.
#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "drivers/mod/column_type_details.hpp"
#include "drivers/postgres/pg_catalog.hpp"
#include "drivers/postgres/pg_catalog_rows.hpp"
#include "records/schema_records.hpp"
#include "records/table_identity.hpp"
#include "records/table_structure.hpp"
#include "sql_text/quoting.hpp"

namespace pelmar {
namespace {

// The tables asked for, by their place in the array (from 1); a name the
// server doesn't know has no relation and so no rows. Each statement reads
// a table's rows in a subquery of its own (OFFSET 0 keeps the planner from
// merging it into the join), so the plan is one indexed lookup per table
// asked for: the catalogs' statistics of a database whose tables were just
// made say too few rows, and a join the planner was free to order then
// scanned the names once for each catalog row (quadratic: 41 s at 10,000
// tables).
#define PELMAR_PG_WANTED                                                                                \
  "WITH wanted AS MATERIALIZED (SELECT k.ord, to_regclass(k.name) AS rel FROM unnest($1::text[]) WITH " \
  "ORDINALITY AS k(name, ord)) "

// The last select column is the table's place, which rows_by_table takes off again. k.ord follows
// the key's own order, not the table's column order, and the indnkeyatts test drops INCLUDE
// columns, which indkey lists after the key: PRIMARY KEY (b, a) INCLUDE (c) has three entries in
// indkey and gives two rows, b then a.
constexpr std::string_view kPrimaryKeys = PELMAR_PG_WANTED
    "SELECT x.attname, w.ord FROM wanted w CROSS JOIN LATERAL (SELECT a.attname, k.ord AS key_ord FROM pg_index i "
    "CROSS JOIN LATERAL unnest(i.indkey::int2[]) WITH ORDINALITY AS k(attnum, ord) JOIN pg_attribute a ON "
    "a.attrelid = i.indrelid AND a.attnum = k.attnum WHERE i.indrelid = w.rel AND i.indisprimary AND k.ord <= "
    "i.indnkeyatts OFFSET 0) x ORDER BY w.ord, x.key_ord";

// conkey and confkey are unnested side by side, so the nth referencing column meets the nth
// referenced one; a composite key gives one row per pair. The sort by key name and then pair keeps
// the rows of a key next to each other, which read_foreign_keys needs to fold them into one entry.
constexpr std::string_view kForeignKeys = PELMAR_PG_WANTED
    "SELECT x.conname, x.attname, x.nspname, x.relname, x.ref_attname, x.confdeltype, x.confupdtype, w.ord FROM "
    "wanted w CROSS JOIN LATERAL (SELECT c.conname AS sort_name, c.conname::text AS conname, a.attname::text AS "
    "attname, rn.nspname::text AS nspname, rc.relname::text AS relname, ra.attname::text AS ref_attname, "
    "c.confdeltype::text AS confdeltype, c.confupdtype::text AS confupdtype, k.ord AS key_ord FROM pg_constraint c "
    "CROSS JOIN LATERAL unnest(c.conkey, c.confkey) WITH ORDINALITY AS k(attnum, refnum, ord) JOIN pg_attribute a ON "
    "a.attrelid = c.conrelid AND a.attnum = k.attnum JOIN pg_class rc ON rc.oid = c.confrelid JOIN pg_namespace rn "
    "ON rn.oid = rc.relnamespace JOIN pg_attribute ra ON ra.attrelid = c.confrelid AND ra.attnum = k.refnum WHERE "
    "c.conrelid = w.rel AND c.contype = 'f' OFFSET 0) x ORDER BY w.ord, x.sort_name, x.key_ord";

// read_columns takes these cells by position, so a change in the select list has to be made there
// as well. The type carries its modifier, and a collation only where it differs from the type's
// default, for example character varying(20) COLLATE pg_catalog."C". attnum > 0 leaves out system
// columns, and dropped columns, which stay in pg_attribute, are skipped.
constexpr std::string_view kColumns = PELMAR_PG_WANTED
    "SELECT x.attname, x.type, x.nullable, x.default_expr, x.comment, x.generated, x.identity, w.ord FROM wanted w "
    "CROSS JOIN LATERAL (SELECT a.attnum, a.attname::text AS attname, format_type(a.atttypid, a.atttypmod) || CASE "
    "WHEN a.attcollation <> 0 AND a.attcollation <> t.typcollation THEN ' COLLATE ' || quote_ident(cn.nspname) || "
    "'.' || quote_ident(co.collname) ELSE '' END AS type, NOT a.attnotnull AS nullable, pg_get_expr(d.adbin, "
    "d.adrelid) AS default_expr, col_description(a.attrelid, a.attnum) AS comment, a.attgenerated::text AS "
    "generated, a.attidentity::text AS identity FROM pg_attribute a JOIN pg_type t ON t.oid = a.atttypid LEFT JOIN "
    "pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum LEFT JOIN pg_collation co ON co.oid = "
    "a.attcollation LEFT JOIN pg_namespace cn ON cn.oid = co.collnamespace WHERE a.attrelid = w.rel AND a.attnum > 0 "
    "AND NOT a.attisdropped OFFSET 0) x ORDER BY w.ord, x.attnum";

// One row per index member, key columns first and INCLUDE columns after them. Indexes behind a
// primary key, unique or exclusion constraint are left out because kConstraints reports those. A
// member with attnum 0 is an expression: it has no column name, so pg_get_indexdef is asked for
// the text of that one member. indoption counts from 0 while k.ord counts from 1, and it covers
// key columns only, hence the COALESCE to 0 for included ones.
constexpr std::string_view kIndexes = PELMAR_PG_WANTED
    "SELECT x.relname, x.indisunique, x.included, x.col, x.expr, x.opt, x.method, x.pred, x.def, x.custom_opclass, "
    "x.partitioned, x.indisvalid, w.ord FROM wanted w CROSS JOIN LATERAL (SELECT i.relname AS sort_name, "
    "i.relname::text AS relname, ix.indisunique, (k.ord > ix.indnkeyatts) AS included, a.attname::text AS col, CASE "
    "WHEN k.attnum = 0 THEN pg_get_indexdef(ix.indexrelid, k.ord::int, true) END AS expr, "
    "COALESCE(ix.indoption[k.ord - 1], 0)::int AS opt, am.amname::text AS method, pg_get_expr(ix.indpred, "
    "ix.indrelid, true) AS pred, pg_get_indexdef(ix.indexrelid) AS def, EXISTS (SELECT 1 FROM "
    "unnest(ix.indclass::oid[]) c(oid) JOIN pg_opclass o ON o.oid = c.oid WHERE NOT o.opcdefault) AS "
    "custom_opclass, (i.relkind = 'I') AS partitioned, ix.indisvalid, k.ord AS key_ord FROM pg_index ix JOIN "
    "pg_class i ON i.oid = ix.indexrelid JOIN pg_am am ON am.oid = i.relam CROSS JOIN LATERAL "
    "unnest(ix.indkey::int2[]) WITH ORDINALITY AS k(attnum, ord) LEFT JOIN pg_attribute a ON a.attrelid = "
    "ix.indrelid AND a.attnum = k.attnum AND k.attnum <> 0 WHERE ix.indrelid = w.rel AND NOT ix.indisprimary AND NOT "
    "EXISTS (SELECT 1 FROM pg_constraint pc WHERE pc.conindid = ix.indexrelid AND pc.conrelid = ix.indrelid AND "
    "pc.contype IN ('u','x')) OFFSET 0) x ORDER BY w.ord, x.sort_name, x.key_ord";

// tgtype is a bit mask: 2 is BEFORE, 64 INSTEAD OF, 4 INSERT, 8 DELETE, 16 UPDATE and 32 TRUNCATE.
// A value of 23 (1 + 2 + 4 + 16) reads as BEFORE and "INSERT OR UPDATE", since concat_ws skips the
// null parts. In PostgreSQL & binds tighter than <>, unlike in C++, so the tests need no brackets.
// The triggers the server makes itself for constraints are internal and left out.
constexpr std::string_view kTriggers = PELMAR_PG_WANTED
    "SELECT x.tgname, x.timing, x.events, w.ord FROM wanted w CROSS JOIN LATERAL (SELECT t.tgname AS sort_name, "
    "t.tgname::text AS tgname, CASE WHEN t.tgtype::int & 2 <> 0 THEN 'BEFORE' WHEN t.tgtype::int & 64 <> 0 THEN "
    "'INSTEAD OF' ELSE 'AFTER' END AS timing, concat_ws(' OR ', CASE WHEN t.tgtype::int & 4 <> 0 THEN 'INSERT' END, "
    "CASE WHEN t.tgtype::int & 16 <> 0 THEN 'UPDATE' END, CASE WHEN t.tgtype::int & 8 <> 0 THEN 'DELETE' END, CASE "
    "WHEN t.tgtype::int & 32 <> 0 THEN 'TRUNCATE' END) AS events FROM pg_trigger t WHERE t.tgrelid = w.rel AND NOT "
    "t.tgisinternal OFFSET 0) x ORDER BY w.ord, x.sort_name";

// Unlike the other statements this one answers a row for each wanted name, with a null text when
// there is no comment or no such table.
constexpr std::string_view kComments =
    PELMAR_PG_WANTED "SELECT obj_description(w.rel::oid, 'pg_class'), w.ord FROM wanted w ORDER BY w.ord";

// Foreign keys are missing from the type list because kForeignKeys reads them. The columns come as
// one array in the constraint's order, so each constraint is a single row and needs no folding.
// Only a check has an expression; the full definition is there for constraint_unscriptable to
// search.
constexpr std::string_view kConstraints = PELMAR_PG_WANTED
    "SELECT x.conname, x.contype, x.cols, x.expr, x.def, x.condeferrable, x.connoinherit, w.ord FROM wanted w CROSS "
    "JOIN LATERAL (SELECT c.contype AS sort_type, c.conname AS sort_name, c.conname::text AS conname, "
    "c.contype::text AS contype, ARRAY(SELECT a.attname::text FROM unnest(c.conkey) WITH ORDINALITY k(n, ord) JOIN "
    "pg_attribute a ON a.attrelid = c.conrelid AND a.attnum = k.n ORDER BY k.ord) AS cols, CASE WHEN c.contype = "
    "'c' THEN pg_get_expr(c.conbin, c.conrelid, false) END AS expr, pg_get_constraintdef(c.oid) AS def, "
    "c.condeferrable, c.connoinherit FROM pg_constraint c WHERE c.conrelid = w.rel AND c.contype IN ('p','u','c','x') "
    "OFFSET 0) x ORDER BY w.ord, x.sort_type, x.sort_name";

#undef PELMAR_PG_WANTED

// pg_index.indoption bits of one member.
constexpr std::int64_t kIndexOptionDesc = 1;
constexpr std::int64_t kIndexOptionNullsFirst = 2;

// A flag whose unreadable cell counts as `fallback`.
bool flag_cell(const nlohmann::json& cell, bool fallback) { return cell.is_boolean() ? cell.get<bool>() : fallback; }

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// PostgreSQL stores "a" for NO ACTION, the default when a key names no action, so that letter
// gives no value, as does an empty cell. RESTRICT is kept apart from it because it can't be
// deferred.
std::optional<std::string> referential_action(const nlohmann::json& cell) {
  const std::string letter = text_or_empty(cell);
  if (letter == "c") return "CASCADE";
  if (letter == "d") return "SET DEFAULT";
  if (letter == "n") return "SET NULL";
  if (letter == "r") return "RESTRICT";
  return std::nullopt;
}

// The reference text of each referencing column: "table(column)", with the
// schema in front when it is not the table's own. A column in several keys
// keeps the reference of the key whose name sorts last.
using ColumnReferences = std::map<std::string, std::string>;

// Folds the rows of one table into keys and fills `references` for read_columns, so it has to run
// first. It relies on the order of kForeignKeys: a row belongs to the last key exactly when the
// names match.
void read_foreign_keys(const std::vector<ResultRow>& rows, std::string_view own_schema,
                       std::vector<StructForeignKey>& keys, ColumnReferences& references) {
  for (const ResultRow& row : rows) {
    std::string name = text_or_empty(cell_at(row, 0));
    std::string column = text_or_empty(cell_at(row, 1));
    std::string ref_schema = text_or_empty(cell_at(row, 2));
    std::string ref_table = text_or_empty(cell_at(row, 3));
    std::string ref_column = text_or_empty(cell_at(row, 4));
    std::string reference = fmt::format("{}({})", ref_table, ref_column);
    // Neither part is quoted: from a table in public, a column pointing at id of orders in schema
    // sales reads "sales.orders(id)", and at one in public just "orders(id)". The text is built
    // before ref_schema and ref_table are moved into the key below.
    if (ref_schema != own_schema) reference = ref_schema + "." + reference;
    references[column] = std::move(reference);
    // A key over two columns arrives as two rows: the first makes the entry, the second finds the
    // same name and only adds its pair of columns. The schema, table and actions are the same in
    // both rows, so the first one's are enough.
    if (keys.empty() || keys.back().name != name) {
      StructForeignKey key;
      key.name = std::move(name);
      key.ref_schema = std::move(ref_schema);
      key.ref_table = std::move(ref_table);
      key.on_delete = referential_action(cell_at(row, 5));
      key.on_update = referential_action(cell_at(row, 6));
      keys.push_back(std::move(key));
    }
    // Both lists grow together, so columns[i] always refers to ref_columns[i]. `column` is moved
    // only here, after it has served as the key of `references`.
    keys.back().columns.push_back(std::move(column));
    keys.back().ref_columns.push_back(std::move(ref_column));
  }
}

// The text that follows a column's type, if it has any. A generated column whose expression can't
// be read gives nothing rather than a clause with empty brackets. The identity letters are those
// of attidentity: "d" for BY DEFAULT and "a" for ALWAYS, empty for an ordinary column.
std::optional<std::string> column_extra(bool computed, const std::optional<std::string>& expression,
                                        std::string_view identity) {
  if (computed) {
    if (!expression) return std::nullopt;
    return fmt::format("GENERATED ALWAYS AS ({}) STORED", *expression);
  }
  if (identity == "d") return "GENERATED BY DEFAULT AS IDENTITY";
  if (identity == "a") return "GENERATED ALWAYS AS IDENTITY";
  return std::nullopt;
}

// Joins each column row with what was read before: `key` holds the primary key's column names and
// `references` the foreign key texts. Both are matched by the plain, unquoted attname, which all
// three statements return alike.
std::vector<StructColumn> read_columns(const std::vector<ResultRow>& rows, const std::vector<std::string>& key,
                                       const ColumnReferences& references) {
  std::vector<StructColumn> columns;
  columns.reserve(rows.size());
  for (const ResultRow& row : rows) {
    StructColumn column;
    column.name = text_or_empty(cell_at(row, 0));
    column.data_type = text_or_empty(cell_at(row, 1));
    column.nullable = json_as_bool(cell_at(row, 2));
    // pg_attrdef holds a default and a generation expression in the same place. The generated flag
    // decides which it is: default_value for an ordinary column, `extra` for a computed one, never
    // both.
    const std::optional<std::string> expression = json_as_text(cell_at(row, 3));
    column.is_computed = !text_or_empty(cell_at(row, 5)).empty();
    if (!column.is_computed) column.default_value = expression;
    column.is_pk = std::find(key.begin(), key.end(), column.name) != key.end();
    if (auto found = references.find(column.name); found != references.end()) column.foreign_key = found->second;
    column.comment = json_as_text(cell_at(row, 4));
    column.extra = column_extra(column.is_computed, expression, text_or_empty(cell_at(row, 6)));
    columns.push_back(std::move(column));
  }
  return columns;
}

// Gives the first reason why the index can't be rebuilt from its members, method and predicate
// alone, or nothing when it can. These are properties that StructIndex has no field for in
// read_indexes, so without a reason they would be lost silently.
std::optional<std::string> index_unscriptable(const ResultRow& row) {
  // An unreadable flag counts as a custom operator class, so doubt ends in a reason rather than in
  // a script.
  if (flag_cell(cell_at(row, 9), true)) return "non-default operator class";
  // A partitioned table's index is written without ONLY, so the replay makes
  // or attaches one on each partition: sound only where every partition has one.
  const nlohmann::json& partitioned = cell_at(row, 10);
  // Here the two fallbacks differ: an unreadable validity counts as not valid, while an unreadable
  // partitioned flag counts as not partitioned and is left to the ON ONLY test below.
  if (flag_cell(partitioned, false) && !flag_cell(cell_at(row, 11), false))
    return "partitioned index not built on every partition";
  const std::string definition = text_or_empty(cell_at(row, 8));
  // From here on the whole text of pg_get_indexdef is searched, so the same words inside an
  // expression or the predicate count too. The server writes a COLLATE for a member only where it
  // differs from the column's own collation.
  if (contains(definition, " COLLATE ")) return "per-member collation";
  if (contains(definition, " WITH (")) return "storage options";
  if (contains(definition, "NULLS NOT DISTINCT")) return "NULLS NOT DISTINCT";
  // Reached only as a stand-by when the flag cell is no boolean: pg_get_indexdef writes ON ONLY
  // for a partitioned index. With a readable flag the text is not consulted, since a partitioned
  // index valid on every partition may be scripted.
  if (!partitioned.is_boolean() && contains(definition, " ON ONLY ")) return "partitioned index";
  return std::nullopt;
}

// Reads one key member; included columns don't come here. `nulls` is set only where it departs
// from the server's default, which is NULLS LAST for ascending and NULLS FIRST for descending. So
// options 0 and 3 leave it unset, 1 (descending only) gives "LAST" and 2 (nulls first only) gives
// "FIRST".
IndexMember index_member(const ResultRow& row) {
  IndexMember member;
  member.column = json_as_text(cell_at(row, 3));
  member.expression = json_as_text(cell_at(row, 4));
  const std::int64_t options = json_as_i64(cell_at(row, 5)).value_or(0);
  member.descending = (options & kIndexOptionDesc) != 0;
  const bool nulls_first = (options & kIndexOptionNullsFirst) != 0;
  if (member.descending && !nulls_first) member.nulls = "LAST";
  if (!member.descending && nulls_first) member.nulls = "FIRST";
  return member;
}

// Folds member rows into indexes. Comparing with the last name is enough: kIndexes sorts by name,
// and the indexes of one table share its schema, where names are unique.
std::vector<StructIndex> read_indexes(const std::vector<ResultRow>& rows) {
  std::vector<StructIndex> indexes;
  for (const ResultRow& row : rows) {
    const std::string name = text_or_empty(cell_at(row, 0));
    if (indexes.empty() || indexes.back().name != name) {
      StructIndex index;
      index.name = name;
      index.unique = json_as_bool(cell_at(row, 1));
      index.method = json_as_text(cell_at(row, 6));
      // btree is what CREATE INDEX uses when no method is named, so an unset method stands for it,
      // and for a method that couldn't be read.
      if (index.method == "btree") index.method.reset();
      index.predicate = json_as_text(cell_at(row, 7));
      index.definition = json_as_text(cell_at(row, 8));
      // The cells tested there describe the index as a whole and repeat on each of its rows, so
      // the first row settles it.
      index.unscriptable = index_unscriptable(row);
      indexes.push_back(std::move(index));
    }
    StructIndex& index = indexes.back();
    // The column name, or the expression's text for a member that has no column.
    std::string display = json_as_text(cell_at(row, 3)).value_or(json_as_text(cell_at(row, 4)).value_or(std::string()));
    // An included column has no sort order and so gets no member. An index on (a, lower(b))
    // INCLUDE (c) ends with two columns, two members and one include; columns and members stay in
    // step by position.
    if (json_as_bool(cell_at(row, 2))) {
      index.include.push_back(std::move(display));
      continue;
    }
    index.columns.push_back(std::move(display));
    index.members.push_back(index_member(row));
  }
  return indexes;
}

std::vector<StructTrigger> read_triggers(const std::vector<ResultRow>& rows) {
  std::vector<StructTrigger> triggers;
  triggers.reserve(rows.size());
  for (const ResultRow& row : rows) {
    triggers.push_back(
        StructTrigger{text_or_empty(cell_at(row, 0)), text_or_empty(cell_at(row, 1)), text_or_empty(cell_at(row, 2))});
  }
  return triggers;
}

// The same idea as index_unscriptable, for constraints: the first reason why name, kind, columns
// and expression don't say all of it.
std::optional<std::string> constraint_unscriptable(std::string_view type, const ResultRow& row) {
  if (type == "x") return "exclusion constraint";
  if (flag_cell(cell_at(row, 5), false)) return "deferrable constraint";
  // The type test matters: PostgreSQL also sets connoinherit on ordinary primary key and unique
  // constraints, which would all be marked without it.
  if (type == "c" && flag_cell(cell_at(row, 6), false)) return "NO INHERIT constraint";
  const std::string definition = text_or_empty(cell_at(row, 4));
  for (std::string_view option : {"NULLS NOT DISTINCT", " INCLUDE (", " WITH (", " USING INDEX TABLESPACE"}) {
    if (contains(definition, option)) return "constraint options";
  }
  return std::nullopt;
}

std::vector<StructConstraint> read_constraints(const std::vector<ResultRow>& rows) {
  std::vector<StructConstraint> constraints;
  constraints.reserve(rows.size());
  for (const ResultRow& row : rows) {
    const std::string type = text_or_empty(cell_at(row, 1));
    StructConstraint constraint;
    constraint.name = text_or_empty(cell_at(row, 0));
    // "x" has no kind of its own and comes out as unique; only `unscriptable`, set below for each
    // exclusion constraint, tells the two apart. Code that scripts constraints has to look at it
    // before the kind.
    constraint.kind = type == "p"   ? ConstraintKind::primary
                      : type == "c" ? ConstraintKind::check
                                    : ConstraintKind::unique;
    // A cell that is no array leaves the columns empty, as does a check that names no column.
    if (cell_at(row, 2).is_array()) {
      for (const nlohmann::json& column : cell_at(row, 2)) constraint.columns.push_back(text_or_empty(column));
    }
    constraint.expression = json_as_text(cell_at(row, 3));
    constraint.unscriptable = constraint_unscriptable(type, row);
    constraints.push_back(std::move(constraint));
  }
  return constraints;
}

// Rows of one statement, moved to the table whose place ends each of them;
// a place outside the array means the statement isn't the one sent.
Result<std::vector<std::vector<ResultRow>>> rows_by_table(std::vector<ResultRow> rows, std::size_t tables) {
  // There is a group for every table from the start, so one without rows has an empty group and
  // callers can index by table without a test.
  std::vector<std::vector<ResultRow>> grouped(tables);
  for (ResultRow& row : rows) {
    const std::optional<std::int64_t> place = row.empty() ? std::nullopt : json_as_i64(row.back());
    // With three tables the places 1 to 3 are taken and land in groups 0 to 2. The test against 1
    // comes before the cast: a 0 would pass the upper bound and then index one before the first
    // group.
    if (!place || *place < 1 || static_cast<std::size_t>(*place) > tables) {
      return fail(AppError::internal("a catalog row named no table that was asked for"));
    }
    // The place is dropped so that the readers see only the cells of their own statement. Rows are
    // appended in the order they came, which keeps the sorting that the folding by name depends
    // on.
    row.pop_back();
    grouped[static_cast<std::size_t>(*place) - 1].push_back(std::move(row));
  }
  return grouped;
}

// Sends every statement with the same parameter, so a place means the same table in all the
// answers. It keeps the number of tables but no reference to them, which lets pg_table_snapshots
// move them out later. The connection is borrowed and has to outlive it.
class CatalogReads {
 public:
  CatalogReads(PostgresConnection& connection, const std::vector<TableInfo>& tables)
      : connection_(connection), count_(tables.size()) {
    std::vector<std::string> names;
    names.reserve(tables.size());
    // to_regclass reads its argument as an SQL name and folds unquoted letters to lower case, so a
    // table called Orders would not be found without the quotes.
    for (const TableInfo& table : tables) names.push_back(qualify_name(table, quote_ident_double));
    params_.push_back(pg_text_param(pg_text_array_literal(names)));
  }

  Result<std::vector<std::vector<ResultRow>>> read(std::string_view sql) {
    auto rows = pg_catalog_rows(connection_, sql, params_);
    if (!rows) return fail(std::move(rows).error());
    return rows_by_table(std::move(*rows), count_);
  }

 private:
  PostgresConnection& connection_;
  std::size_t count_;
  std::vector<PgParam> params_;
};

// The names stay in key order, as kPrimaryKeys sorted them; a table without a primary key gives an
// empty list.
std::vector<std::string> read_key(const std::vector<ResultRow>& rows) {
  std::vector<std::string> key;
  key.reserve(rows.size());
  for (const ResultRow& row : rows) key.push_back(text_or_empty(cell_at(row, 0)));
  return key;
}

}  // namespace

// First reads all seven answers, each grouped by table, then builds the snaps in memory. The first
// statement that fails ends the whole call with its error, so there is never a partial list. On
// success the result has one snap per table, in the order given.
Result<std::vector<TableSnap>> pg_table_snapshots(PostgresConnection& connection, std::vector<TableInfo> tables) {
  CatalogReads reads(connection, tables);
  auto keys = reads.read(kPrimaryKeys);
  if (!keys) return fail(std::move(keys).error());
  auto foreign_keys = reads.read(kForeignKeys);
  if (!foreign_keys) return fail(std::move(foreign_keys).error());
  auto columns = reads.read(kColumns);
  if (!columns) return fail(std::move(columns).error());
  auto indexes = reads.read(kIndexes);
  if (!indexes) return fail(std::move(indexes).error());
  auto triggers = reads.read(kTriggers);
  if (!triggers) return fail(std::move(triggers).error());
  auto comments = reads.read(kComments);
  if (!comments) return fail(std::move(comments).error());
  auto constraints = reads.read(kConstraints);
  if (!constraints) return fail(std::move(constraints).error());

  std::vector<TableSnap> snaps;
  snaps.reserve(tables.size());
  for (std::size_t at = 0; at < tables.size(); ++at) {
    // Moves the table out of the list, so tables[at] must not be read after this; its name and
    // schema are taken from snap.table. The list's size doesn't change, so the loop bound holds.
    TableSnap snap{std::move(tables[at]), {}, read_key((*keys)[at])};
    TableStructure& structure = snap.structure;
    ColumnReferences references;
    // The order matters: read_columns needs both the references filled here and snap.pk from the
    // line above. A table given without a schema is taken to be in public when deciding whether a
    // reference needs its schema in front.
    read_foreign_keys((*foreign_keys)[at], snap.table.schema.value_or("public"), structure.foreign_keys, references);
    structure.columns = read_columns((*columns)[at], snap.pk, references);
    structure.indexes = read_indexes((*indexes)[at]);
    structure.triggers = read_triggers((*triggers)[at]);
    // The test guards front(), which must not be called on an empty group.
    if (!(*comments)[at].empty()) structure.comment = json_as_text(cell_at((*comments)[at].front(), 0));
    structure.constraints = read_constraints((*constraints)[at]);
    for (StructColumn& column : structure.columns) identity_kind(column);
    snaps.push_back(std::move(snap));
  }
  return snaps;
}

// Goes through the list version with a single table, so both give the same structure. front() is
// there because a successful call returns one snap for each table asked for. A table the server
// doesn't know is no error here: it yields a structure without columns, keys or indexes.
Result<TableStructure> pg_table_structure(PostgresConnection& connection, const TableInfo& table) {
  auto snaps = pg_table_snapshots(connection, {table});
  if (!snaps) return fail(std::move(snaps).error());
  return std::move(snaps->front().structure);
}

}  // namespace pelmar
