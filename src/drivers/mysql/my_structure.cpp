// The MySQL driver's table structure and incoming foreign keys, read from
// information_schema on the pool. Where MySQL and MariaDB catalogs differ a
// fallback query runs instead of comparing versions.
#include <map>
#include <utility>

#include <nlohmann/json.hpp>

#include "drivers/catalog/catalog_queries.hpp"
#include "drivers/mod/column_type_details.hpp"
#include "drivers/mysql/my_columns.hpp"
#include "drivers/mysql/my_driver.hpp"
#include "records/schema_records.hpp"
#include "records/table_identity.hpp"
#include "records/table_structure.hpp"
#include "sql_text/quoting.hpp"
#include "sql_text/text_helpers.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

using Row = std::vector<nlohmann::json>;

// An index past the row's end reads as no value instead of touching memory outside the row.
std::optional<std::string> text_at(const Row& row, std::size_t index) {
  return index < row.size() ? json_as_text(row[index]) : std::nullopt;
}

// No value means the key part covers the whole column; a number is the count of leading characters
// or bytes indexed.
std::optional<std::int64_t> prefix_length(const Row& row, std::size_t index) {
  if (index >= row.size()) return std::nullopt;
  return json_as_i64(row[index]);
}

// An index while its catalog rows, one for each key part, are still arriving. sql_parts runs
// parallel to index.columns but holds the quoted form that goes into a CREATE INDEX, and
// needs_definition stays set once one part asks for it.
struct WorkingIndex {
  StructIndex index;
  std::vector<std::string> sql_parts;
  bool needs_definition = false;
  std::string type;
};

bool is_special_type(std::string_view type) { return type == "FULLTEXT" || type == "SPATIAL"; }

// Folds one key part into the index being built. Only the last entry is compared by name, so the
// rows of an index must be adjacent and in key order, which the query's ORDER BY index_name,
// seq_in_index ensures. The cells are read by position: name, column, non_unique, expression,
// sub_part, collation, type. by_table has already removed the trailing table name.
void add_index_row(std::vector<WorkingIndex>& indexes, const Row& row) {
  const std::string name = text_or_empty(row, 0);
  const auto column = text_at(row, 1);
  // A part is either a column or an expression, so the expression cell is looked at only when
  // there is no column name.
  const auto expression = column ? std::nullopt : text_at(row, 3);
  const bool descending = text_at(row, 5) == "D";
  const std::string type = text_or_empty(row, 6);
  // MariaDB reports a sub-part for the geometry of a SPATIAL key that no key can be given.
  const auto prefix = type == "SPATIAL" ? std::nullopt : prefix_length(row, 4);

  // The question marks survive only for a part with neither column nor expression; such an index
  // is marked unscriptable below.
  std::string sql_text = "?";
  std::string display = "?";
  if (column) {
    // A column label with a sub-part of 10 becomes `label`(10) for SQL and label(10) for display.
    const std::string suffix = prefix ? "(" + std::to_string(*prefix) + ")" : "";
    sql_text = quote_ident_backtick(*column) + suffix;
    display = *column + suffix;
  } else if (expression) {
    // The server's grammar wants an expression part in parentheses of its own, inside those of the
    // part list.
    sql_text = "(" + *expression + ")";
    display = *expression;
  }
  if (descending) sql_text += " DESC";

  if (indexes.empty() || indexes.back().index.name != name) {
    WorkingIndex added;
    added.index.name = name;
    // The catalog reports non_unique, so 0 means unique. A missing or unreadable cell counts as 1,
    // which keeps the index from being declared unique by mistake.
    added.index.unique = json_as_i64(row.size() > 2 ? row[2] : nlohmann::json()).value_or(1) == 0;
    if (is_special_type(type)) added.index.kind = type;
    added.type = type;
    indexes.push_back(std::move(added));
  }
  WorkingIndex& target = indexes.back();
  target.index.columns.push_back(display);
  target.sql_parts.push_back(sql_text);
  target.index.members.push_back(IndexMember{column, expression, descending, std::nullopt, prefix});
  if (!column && !expression) target.index.unscriptable = "key part without a column or expression";
  // A definition is written only for what a plain list of column names can't express: a direction,
  // a prefix, an expression or a special type. An ordinary index, unique or not, goes without one.
  if (descending || prefix || !column || is_special_type(type)) target.needs_definition = true;
}

// Turns the collected entries into finished indexes, keeping their order. The table argument goes
// into the statement as it is, so the caller must pass it already quoted. For example, parts
// `label`(10) and `qty` DESC of by_prefix give CREATE INDEX `by_prefix` ON the table (`label`(10),
// `qty` DESC).
std::vector<StructIndex> finish_mysql_indexes(std::vector<WorkingIndex> working, const std::string& table) {
  std::vector<StructIndex> indexes;
  for (auto& entry : working) {
    if (entry.needs_definition) {
      // FULLTEXT and SPATIAL are tested before uniqueness because a CREATE INDEX takes just one of
      // these words.
      const std::string kind = is_special_type(entry.type) ? entry.type + " " : entry.index.unique ? "UNIQUE " : "";
      std::string parts;
      for (const auto& part : entry.sql_parts) parts += (parts.empty() ? "" : ", ") + part;
      entry.index.definition =
          "CREATE " + kind + "INDEX " + quote_ident_backtick(entry.index.name) + " ON " + table + " (" + parts + ")";
    }
    indexes.push_back(std::move(entry.index));
  }
  return indexes;
}

// Records one column pair of a foreign key, both in the key itself and in the map that columns
// later look up. Rows (fk_person, pa, a) and (fk_person, pb, b) make one key with columns pa, pb
// and referenced columns a, b, while the map gets pa as people(a) and pb as people(b). The rows
// must come sorted by constraint and ordinal position, since only the last key is checked for the
// same name.
void add_foreign_key_row(TableStructure& structure, ForeignKeyColumnMap& columns, const Row& row,
                         const std::string& database) {
  const std::string name = text_or_empty(row, 0);
  const std::string column = text_or_empty(row, 1);
  const std::string ref_schema = text_or_empty(row, 2);
  const std::string ref_table = text_or_empty(row, 3);
  const std::string ref_column = text_or_empty(row, 4);
  // Where a column belongs to several foreign keys, the one read last is what the map keeps; the
  // list of keys still holds them all.
  columns[column] = ref_table + "(" + ref_column + ")";
  auto& keys = structure.foreign_keys;
  if (!keys.empty() && keys.back().name == name) {
    keys.back().columns.push_back(column);
    keys.back().ref_columns.push_back(ref_column);
    return;
  }
  StructForeignKey key;
  key.name = name;
  key.columns = {column};
  // The schema is stored only when it isn't the connected database, so an empty optional means the
  // reference stays inside it.
  if (ref_schema != database) key.ref_schema = ref_schema;
  key.ref_table = ref_table;
  key.ref_columns = {ref_column};
  key.on_delete = drop_no_action(text_at(row, 5));
  key.on_update = drop_no_action(text_at(row, 6));
  keys.push_back(std::move(key));
}

// Maps one row of name, clause and enforced flag. A missing flag counts as enforced, and a check
// that is not enforced keeps its expression but carries the reason it can't be scripted.
StructConstraint check_constraint(const Row& row) {
  StructConstraint constraint;
  constraint.name = text_or_empty(row, 0);
  constraint.kind = ConstraintKind::check;
  constraint.expression = text_at(row, 1);
  const std::string enforced = text_at(row, 2).value_or("YES");
  if (!equals_ignoring_ascii_case(enforced, "yes")) constraint.unscriptable = "NOT ENFORCED check";
  return constraint;
}

// The catalog statements of table structures, each ending its rows with
// the table's name. Each `{column}` follows a condition on the database and
// stands for the condition on one table's name in that column, or for
// nothing when every table of the database is read at once.
constexpr std::string_view kForeignKeyQuery =
    "SELECT CAST(k.constraint_name AS CHAR), CAST(k.column_name AS CHAR), CAST(k.referenced_table_schema AS CHAR), "
    "CAST(k.referenced_table_name AS CHAR), CAST(k.referenced_column_name AS CHAR), CAST(rc.delete_rule AS CHAR), "
    "CAST(rc.update_rule AS CHAR), CAST(k.table_name AS CHAR) FROM information_schema.key_column_usage k JOIN "
    "information_schema.referential_constraints rc ON rc.constraint_name = k.constraint_name AND rc.table_name = "
    "k.table_name WHERE k.table_schema = ?{k.table_name} AND rc.constraint_schema = ?{rc.table_name} AND "
    "k.referenced_table_name IS NOT "
    "NULL ORDER BY k.constraint_name, k.ordinal_position";

// The column's collation where it isn't its table's comes after the rows
// are read (table_collation), so no statement joins a second catalog table.
constexpr std::string_view kColumnQuery =
    "SELECT CAST(c.column_name AS CHAR), CAST(c.column_type AS CHAR), CAST(c.is_nullable AS CHAR), "
    "CAST(c.column_default AS CHAR), CAST(c.column_key AS CHAR), CAST(c.column_comment AS CHAR), CAST(c.extra AS "
    "CHAR), CAST(c.generation_expression AS CHAR), CAST(c.collation_name AS CHAR), CAST(c.table_name AS CHAR) FROM "
    "information_schema.columns c WHERE c.table_schema = ?{c.table_name} ORDER BY c.ordinal_position";

// The {x} must be filled by with_slot before the query reaches StructureReads::statement, which
// would otherwise take it for a table condition. PRIMARY is left out because the primary key is
// reported as a constraint, and the sort order is what add_index_row relies on to group key parts.
constexpr std::string_view kIndexQuery =
    "SELECT CAST(index_name AS CHAR), CAST(column_name AS CHAR), non_unique, {x}, sub_part, CAST(collation AS CHAR), "
    "CAST(index_type AS CHAR), CAST(table_name AS CHAR) FROM information_schema.statistics WHERE table_schema = "
    "?{table_name} AND index_name != 'PRIMARY' ORDER BY index_name, seq_in_index";

constexpr std::string_view kTriggerQuery =
    "SELECT CAST(trigger_name AS CHAR), CAST(action_timing AS CHAR), CAST(event_manipulation AS CHAR), "
    "CAST(event_object_table AS CHAR) FROM information_schema.triggers WHERE event_object_schema = "
    "?{event_object_table} "
    "ORDER BY trigger_name";

// At most one row answers for each table, so there is no ORDER BY and the reader takes the first
// row.
constexpr std::string_view kTableQuery =
    "SELECT CAST(table_comment AS CHAR), CAST(table_collation AS CHAR), CAST(table_name AS CHAR) FROM "
    "information_schema.tables WHERE table_schema = ?{table_name}";

// The server names every primary key PRIMARY, which is enough to pick it out; ordinal_position
// keeps the columns in key order rather than table order.
constexpr std::string_view kPrimaryKeyQuery =
    "SELECT CAST(column_name AS CHAR), CAST(table_name AS CHAR) FROM information_schema.key_column_usage WHERE "
    "table_schema = ?{table_name} AND constraint_name = 'PRIMARY' ORDER BY ordinal_position";

// Here {x} is the enforced flag, or a constant YES when the server has no such column. Joining on
// schema and name is enough on MySQL, where a check's name is unique within its schema.
constexpr std::string_view kCheckQuery =
    "SELECT CAST(tc.constraint_name AS CHAR), CAST(cc.check_clause AS CHAR), {x}, CAST(tc.table_name AS CHAR) FROM "
    "information_schema.table_constraints tc JOIN information_schema.check_constraints cc ON cc.constraint_schema = "
    "tc.constraint_schema AND cc.constraint_name = tc.constraint_name WHERE tc.table_schema = ?{tc.table_name} AND "
    "tc.constraint_type = 'CHECK' ORDER BY tc.constraint_name";

// MariaDB names checks per table (each table's first unnamed one is
// CONSTRAINT_1), so they are matched by table too.
constexpr std::string_view kMariaDbCheckQuery =
    "SELECT CAST(tc.constraint_name AS CHAR), CAST(cc.check_clause AS CHAR), CAST('YES' AS CHAR), CAST(tc.table_name "
    "AS CHAR) FROM information_schema.table_constraints tc JOIN information_schema.check_constraints cc ON "
    "cc.constraint_name = tc.constraint_name AND cc.table_name = tc.table_name WHERE tc.table_schema = "
    "?{tc.table_name} AND "
    "cc.constraint_schema = ?{cc.table_name} AND tc.constraint_type = 'CHECK' ORDER BY tc.constraint_name";

// The query must contain {x}: without it, find returns npos and replace throws std::out_of_range.
// Just the first slot is filled.
std::string with_slot(std::string_view query, std::string_view fill) {
  std::string text(query);
  text.replace(text.find("{x}"), 3, fill);
  return text;
}

// The statements for one table (its name bound after each schema) or for
// all of them, and the rows they answer moved to the table they name.
class StructureReads {
 public:
  // With one set, the first table's name is taken, so the list must not be empty. The name map is
  // a multimap so that a table listed twice keeps both of its positions.
  StructureReads(std::string database, const std::vector<TableInfo>& tables, bool one)
      : database_(std::move(database)), one_(one) {
    for (std::size_t at = 0; at < tables.size(); ++at) places_.emplace(tables[at].name, at);
    if (one_) name_ = tables.front().name;
    count_ = tables.size();
  }

  // Expands the slots of a query and collects the values to bind in the order of their question
  // marks. For database shop and table orders, "table_schema = ?{table_name}" becomes
  // "table_schema = ? AND table_name = ?" with shop, orders; when reading all tables the slot
  // vanishes and only shop is bound. A query with two slots binds the pair twice.
  std::pair<std::string, std::vector<ParamValue>> statement(std::string_view query) const {
    std::string text;
    std::vector<ParamValue> params;
    std::size_t from = 0;
    for (std::size_t open = query.find('{'); open != std::string_view::npos; open = query.find('{', from)) {
      const std::size_t close = query.find('}', open);
      text.append(query.substr(from, open - from));
      // The database is pushed once for each slot, so a query must have exactly one question mark
      // before each slot and none elsewhere, or the values shift.
      params.emplace_back(database_);
      if (one_) {
        text.append(" AND ").append(query.substr(open + 1, close - open - 1)).append(" = ?");
        params.emplace_back(name_);
      }
      from = close + 1;
    }
    text.append(query.substr(from));
    return {std::move(text), std::move(params)};
  }

  // Every row of one table's statement is that table's, whatever case its
  // name was given in; of all tables', each goes by the name it ends with.
  std::vector<std::vector<Row>> by_table(std::vector<Row> rows) const {
    // There is a group for each requested table, even one without rows, so callers can index the
    // result by the table's position in the list.
    std::vector<std::vector<Row>> grouped(count_);
    for (Row& row : rows) {
      const std::string name = row.empty() ? std::string() : json_as_text(row.back()).value_or("");
      // Dropping the name cell leaves both modes with the same cell positions for the row readers.
      if (!row.empty()) row.pop_back();
      if (one_) {
        grouped.front().push_back(std::move(row));
        continue;
      }
      // The row is copied, not moved, since a table listed twice needs it in both groups. A row of
      // a table nobody asked for finds an empty range and is dropped.
      auto [first, last] = places_.equal_range(name);
      for (auto place = first; place != last; ++place) grouped[place->second].push_back(row);
    }
    return grouped;
  }

 private:
  std::string database_;
  bool one_;
  std::string name_;
  std::size_t count_ = 0;
  std::multimap<std::string, std::size_t> places_;
};

// MariaDB's JSON is a utf8mb4_bin LONGTEXT with a CHECK named after the
// column that calls json_valid on it; read as the JSON column it was
// declared, so a script or copy declares it JSON again (a LONGTEXT with a
// table CHECK is no JSON column to the server's clients).
void read_json_columns(TableStructure& structure, const std::optional<std::string>& table_collation) {
  // For a column doc of the matching text type, a check named doc whose clause is
  // json_valid(`doc`) turns the column into json and is erased. The predicate therefore changes
  // columns while it filters constraints, so both lists must be filled beforehand.
  std::erase_if(structure.constraints, [&](const StructConstraint& constraint) {
    if (constraint.kind != ConstraintKind::check || !constraint.expression) return false;
    for (StructColumn& column : structure.columns) {
      // The collation is spelled out in the type only where it differs from the table's. In a
      // table that is utf8mb4_bin itself the column reads as a bare longtext, hence the second
      // form.
      const bool bin_text = column.data_type == "longtext COLLATE utf8mb4_bin" ||
                            (column.data_type == "longtext" && table_collation == "utf8mb4_bin");
      // The clause has to match in full: a check that tests anything beyond json_valid remains a
      // constraint.
      if (bin_text && equals_ignoring_ascii_case(constraint.name, column.name) &&
          *constraint.expression == "json_valid(" + quote_ident_backtick(column.name) + ")") {
        column.data_type = "json";
        return true;
      }
    }
    return false;
  });
}

// NULL where either is, as the server compares them.
void keep_foreign_collation(Row& row, const std::optional<std::string>& table_collation) {
  // Cell 8 is the column's collation. In a utf8mb4_general_ci table, a utf8mb4_bin column keeps
  // its value and a utf8mb4_general_ci one is blanked, so only the first is shown with a COLLATE.
  if (row.size() <= 8) return;
  const std::optional<std::string> own = json_as_text(row[8]);
  if (!own || !table_collation || *own == *table_collation) row[8] = nullptr;
}

}  // namespace

// Runs one statement for each kind of catalog data, whatever the number of tables, then assembles
// a snapshot for each table in the order given. Foreign keys, table rows, columns, indexes and
// triggers are required, and an error in any of them fails the whole call. The version, primary
// key and check queries are optional.
Result<std::vector<TableSnap>> MysqlDriver::read_table_snapshots(std::vector<TableInfo> tables, bool one) {
  std::vector<TableSnap> snaps;
  // StructureReads reads the first table's name when one is set, so an empty list has to leave
  // here.
  if (tables.empty()) return snaps;
  const StructureReads reads(database_, tables, one);
  // Yields the rows grouped by table: the outer position is the table's place in the list.
  const auto read = [&](std::string_view query) -> Result<std::vector<std::vector<Row>>> {
    auto [sql, params] = reads.statement(query);
    auto rows = catalog_rows(sql, params);
    if (!rows) return fail(std::move(rows).error());
    return reads.by_table(std::move(rows->rows));
  };

  auto keys = read(kForeignKeyQuery);
  if (!keys) return fail(std::move(keys).error());
  // If the version can't be read, the server is treated as MySQL.
  bool mariadb = false;
  if (auto version = catalog_rows("SELECT VERSION()", {}); version && !version->rows.empty()) {
    mariadb = ascii_lowered(text_or_empty(version->rows.front(), 0)).find("mariadb") != std::string::npos;
  }
  auto table_rows = read(kTableQuery);
  if (!table_rows) return fail(std::move(table_rows).error());
  auto columns = read(kColumnQuery);
  if (!columns) return fail(std::move(columns).error());
  auto indexes = read(with_slot(kIndexQuery, "CAST(expression AS CHAR)"));
  // A server whose statistics table has no expression column rejects the first form, so NULL takes
  // its place and the later cells keep their positions.
  if (!indexes) indexes = read(with_slot(kIndexQuery, "CAST(NULL AS CHAR)"));
  if (!indexes) return fail(std::move(indexes).error());
  auto triggers = read(kTriggerQuery);
  if (!triggers) return fail(std::move(triggers).error());
  // An error here is not returned: the snapshot then has an empty key and no PRIMARY constraint.
  auto primary = read(kPrimaryKeyQuery);
  auto checks = mariadb ? read(kMariaDbCheckQuery) : read(with_slot(kCheckQuery, "CAST(tc.enforced AS CHAR)"));
  // On MariaDB that fallback would be the same query without the table's own match.
  if (!checks && !mariadb) checks = read(with_slot(kCheckQuery, "CAST('YES' AS CHAR)"));

  snaps.reserve(tables.size());
  for (std::size_t at = 0; at < tables.size(); ++at) {
    // The table is moved out of the list, so from here on it is read through snap.table; the name
    // lookup in reads has its own copies.
    TableSnap snap{std::move(tables[at]), {}, {}};
    TableStructure& structure = snap.structure;
    ForeignKeyColumnMap fk_columns;
    // Foreign keys go first because building the columns needs the finished fk_columns map.
    for (const auto& row : (*keys)[at]) add_foreign_key_row(structure, fk_columns, row, database_);

    std::optional<std::string> collation;
    // A name the catalog doesn't know has no row here and no rows elsewhere, so it ends as an
    // empty structure, not an error.
    if (!(*table_rows)[at].empty()) {
      const Row& row = (*table_rows)[at].front();
      if (row.empty() || !(row[0].is_string() || row[0].is_null())) {
        return fail(AppError::internal("table comment is not text"));
      }
      // The server stores a table without a comment as an empty text, which is reported as none.
      if (auto text = text_at(row, 0); text && !text->empty()) structure.comment = std::move(*text);
      collation = text_at(row, 1);
    }
    for (Row& row : (*columns)[at]) {
      // This has to precede the conversion, which reads the collation from the same row.
      keep_foreign_collation(row, collation);
      structure.columns.push_back(mysql_column_from_row(row, fk_columns, mariadb));
    }

    std::vector<WorkingIndex> working;
    for (const auto& row : (*indexes)[at]) add_index_row(working, row);
    structure.indexes = finish_mysql_indexes(std::move(working), qualify_name(snap.table, quote_ident_backtick));

    for (const auto& row : (*triggers)[at]) {
      structure.triggers.push_back(StructTrigger{text_or_empty(row, 0), text_or_empty(row, 1), text_or_empty(row, 2)});
    }
    if (primary) {
      for (const auto& row : (*primary)[at]) snap.pk.push_back(text_or_empty(row, 0));
    }
    if (!snap.pk.empty()) {
      structure.constraints.push_back(
          StructConstraint{"PRIMARY", ConstraintKind::primary, snap.pk, std::nullopt, true, std::nullopt});
    }
    if (checks) {
      for (const auto& row : (*checks)[at]) structure.constraints.push_back(check_constraint(row));
    }
    // Needs the columns and the checks both in place, since it matches one against the other.
    if (mariadb) read_json_columns(structure, collation);
    for (auto& column : structure.columns) identity_kind(column);
    snaps.push_back(std::move(snap));
  }
  return snaps;
}

// Exactly one table goes in, so a successful result has a front element to take.
Result<TableStructure> MysqlDriver::table_structure(const TableInfo& table) {
  auto snaps = read_table_snapshots({table}, true);
  if (!snaps) return fail(std::move(snaps).error());
  return std::move(snaps->front().structure);
}

Result<std::vector<TableSnap>> MysqlDriver::table_snapshots(std::vector<TableInfo> tables) {
  return read_table_snapshots(std::move(tables), false);
}

// Finds the keys of other tables, in any database, that point at this one. The column pairs of a
// key are merged by comparing with the last entry, which works because the rows are sorted by
// schema, table, constraint and position.
Result<std::vector<IncomingForeignKey>> MysqlDriver::incoming_foreign_keys(const TableInfo& table) {
  auto rows = catalog_rows(
      "SELECT CAST(constraint_name AS CHAR), CAST(table_schema AS CHAR), CAST(table_name AS CHAR), CAST(column_name "
      "AS CHAR), CAST(referenced_column_name AS CHAR) FROM information_schema.key_column_usage WHERE "
      "referenced_table_schema = ? AND referenced_table_name = ? ORDER BY table_schema, table_name, constraint_name, "
      "ordinal_position",
      {database_, table.name});
  if (!rows) return fail(std::move(rows).error());
  std::vector<IncomingForeignKey> keys;
  for (const auto& row : rows->rows) {
    const std::string name = text_or_empty(row, 0);
    const std::string schema_text = text_or_empty(row, 1);
    const std::optional<std::string> schema =
        schema_text == database_ ? std::nullopt : std::optional<std::string>(schema_text);
    const std::string referencing = text_or_empty(row, 2);
    // The name alone would not do: keys of the same name in two tables or two schemas must stay
    // separate.
    if (!keys.empty() && keys.back().name == name && keys.back().table == referencing && keys.back().schema == schema) {
      keys.back().columns.push_back(text_or_empty(row, 3));
      keys.back().ref_columns.push_back(text_or_empty(row, 4));
      continue;
    }
    keys.push_back(IncomingForeignKey{name, schema, referencing, {text_or_empty(row, 3)}, {text_or_empty(row, 4)}});
  }
  return keys;
}

}  // namespace pelmar
