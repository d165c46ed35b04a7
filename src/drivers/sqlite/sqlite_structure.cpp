// The structure of a SQLite table from its catalog pragmas and the SQL text
// sqlite_master keeps: columns, indexes, foreign keys, constraints and
// triggers. Statements go one after another to the pool; nothing changes.
// Many tables are read with one statement per pragma for the whole schema,
// and sqlite_master once.
#include "drivers/sqlite/sqlite_structure.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "drivers/catalog/catalog_queries.hpp"
#include "drivers/mod/column_type_details.hpp"
#include "drivers/sqlite/sqlite_catalog.hpp"
#include "drivers/sqlite/sqlite_definition_text.hpp"
#include "records/schema_records.hpp"
#include "records/table_structure.hpp"
#include "sql_text/quoting.hpp"
#include "sql_text/text_helpers.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

constexpr std::string_view kPerMemberCollation = "per-member collation";
constexpr std::string_view kUnrecognisedClause = "unrecognised index clause";
constexpr std::string_view kUnreadableCondition = "unreadable index condition";
constexpr std::string_view kUnreadableExpression = "unreadable index expression";
constexpr std::string_view kUnknownExpression = "<expression>";

constexpr std::string_view kStoredTexts = "SELECT type, name, tbl_name, sql FROM sqlite_master";

std::string pragma_call(std::string_view pragma, std::string_view name) {
  return "PRAGMA " + std::string(pragma) + "(" + quote_ident_double(name) + ")";
}

// Empty, unreadable and NO ACTION are the default: absent.
std::optional<std::string> normalize_fk_action(const nlohmann::json& cell) {
  std::optional<std::string> action = json_as_text(cell);
  if (action && action->empty()) return std::nullopt;
  return drop_no_action(std::move(action));
}

// A foreign key while it is built: its id and raw targets (absent where
// SQLite gives NULL).
struct PendingForeignKey {
  std::int64_t id = 0;
  StructForeignKey key;
  std::vector<std::optional<std::string>> targets;
};

// The primary key of another table, by the name a foreign key gives it.
using KeyLookup = std::function<std::vector<std::string>(const std::string& table)>;

// The catalog pragmas' rows one table's structure is read from, each as its pragma answers it.
struct TablePragmas {
  std::vector<ResultRow> foreign_keys;                    // foreign_key_list
  std::vector<ResultRow> columns;                         // table_xinfo
  std::vector<ResultRow> indexes;                         // index_list
  std::map<std::string, std::vector<ResultRow>> members;  // index_xinfo of each index but the key's

  const std::vector<ResultRow>& members_of(const std::string& index) const {
    static const std::vector<ResultRow> none;
    const auto found = members.find(index);
    return found == members.end() ? none : found->second;
  }
};

// The key columns in key order from table_info's or table_xinfo's rows.
std::vector<std::string> primary_key_of(const std::vector<ResultRow>& rows) {
  std::vector<std::pair<std::int64_t, std::string>> members;
  for (const ResultRow& row : rows) {
    const std::int64_t position = json_as_i64(cell_at(row, 5)).value_or(0);
    if (position > 0) members.emplace_back(position, json_as_text(cell_at(row, 1)).value_or(""));
  }
  std::stable_sort(members.begin(), members.end(),
                   [](const auto& left, const auto& right) { return left.first < right.first; });
  std::vector<std::string> names;
  for (auto& member : members) names.push_back(std::move(member.second));
  return names;
}

std::vector<std::string> resolve_ref_columns(const KeyLookup& parent_key, const PendingForeignKey& pending) {
  const bool all_present = std::all_of(pending.targets.begin(), pending.targets.end(),
                                       [](const auto& target) { return target.has_value(); });
  std::vector<std::string> columns;
  if (all_present) {
    for (const auto& target : pending.targets) columns.push_back(*target);
    return columns;
  }
  const std::vector<std::string> key = parent_key(pending.key.ref_table);
  for (std::size_t position = 0; position < pending.targets.size(); ++position) {
    const auto& target = pending.targets[position];
    columns.push_back(target ? *target : (position < key.size() ? key[position] : ""));
  }
  return columns;
}

std::vector<StructForeignKey> read_foreign_keys(const std::vector<ResultRow>& rows, const KeyLookup& parent_key) {
  std::vector<PendingForeignKey> pending;
  for (const ResultRow& row : rows) {
    const std::int64_t id = json_as_i64(cell_at(row, 0)).value_or(0);
    std::string from = json_as_text(cell_at(row, 3)).value_or("");
    std::optional<std::string> to = json_as_text(cell_at(row, 4));
    if (!pending.empty() && pending.back().id == id) {
      pending.back().key.columns.push_back(std::move(from));
      pending.back().targets.push_back(std::move(to));
      continue;
    }
    StructForeignKey key;
    key.columns.push_back(std::move(from));
    key.ref_table = json_as_text(cell_at(row, 2)).value_or("");
    key.on_update = normalize_fk_action(cell_at(row, 5));
    key.on_delete = normalize_fk_action(cell_at(row, 6));
    pending.push_back(PendingForeignKey{id, std::move(key), {std::move(to)}});
  }
  // SQLite numbers the key declared last 0: highest id first is declaration order.
  std::stable_sort(pending.begin(), pending.end(),
                   [](const auto& left, const auto& right) { return left.id > right.id; });
  std::vector<StructForeignKey> keys;
  for (PendingForeignKey& entry : pending) {
    entry.key.ref_columns = resolve_ref_columns(parent_key, entry);
    keys.push_back(std::move(entry.key));
  }
  return keys;
}

// Column name to "refTable(refColumn)"; a column in several keys keeps the
// target of the key with the lowest id, which comes last.
std::map<std::string, std::string> column_targets(const std::vector<StructForeignKey>& keys) {
  std::map<std::string, std::string> targets;
  for (const StructForeignKey& key : keys) {
    const std::size_t count = std::min(key.columns.size(), key.ref_columns.size());
    for (std::size_t position = 0; position < count; ++position) {
      targets[key.columns[position]] = key.ref_table + "(" + key.ref_columns[position] + ")";
    }
  }
  return targets;
}

std::vector<StructColumn> read_columns(const std::vector<ResultRow>& rows,
                                       const std::map<std::string, std::string>& targets) {
  std::vector<StructColumn> columns;
  for (const ResultRow& row : rows) {
    const std::optional<std::int64_t> hidden = json_as_i64(cell_at(row, 6));
    if (hidden == 1) continue;  // the hidden columns of virtual tables
    StructColumn column;
    column.name = json_as_text(cell_at(row, 1)).value_or("");
    column.data_type = json_as_text(cell_at(row, 2)).value_or("");
    column.nullable = json_as_i64(cell_at(row, 3)) == 0;
    column.default_value = json_as_text(cell_at(row, 4));
    column.is_pk = json_as_i64(cell_at(row, 5)).value_or(0) > 0;
    column.is_computed = hidden.value_or(0) >= 2;
    if (const auto target = targets.find(column.name); target != targets.end()) column.foreign_key = target->second;
    columns.push_back(std::move(column));
  }
  return columns;
}

struct IndexMemberRow {
  std::optional<std::string> name;
  bool descending = false;
  std::string collation;
};

// index_xinfo's key members; index_info's rows are these.
std::vector<IndexMemberRow> read_index_members(const std::vector<ResultRow>& rows) {
  std::vector<IndexMemberRow> members;
  for (const ResultRow& row : rows) {
    if (json_as_i64(cell_at(row, 5)).value_or(1) != 1) continue;
    members.push_back(IndexMemberRow{json_as_text(cell_at(row, 2)), json_as_i64(cell_at(row, 3)) == 1,
                                     json_as_text(cell_at(row, 4)).value_or("")});
  }
  return members;
}

// The stored texts of sqlite_master, read once for any number of tables:
// a lookup by name per table would scan it each time. Names match exactly,
// as the column's BINARY comparison does.
class StoredTexts {
 public:
  static Result<StoredTexts> read(SqlitePool& pool) {
    Result<SqliteQueryResult> rows = query_on_pool(pool, kStoredTexts);
    if (!rows) return fail(std::move(rows).error());
    StoredTexts texts;
    for (const ResultRow& row : rows->rows) {
      const std::string type = json_as_text(cell_at(row, 0)).value_or("");
      std::string name = json_as_text(cell_at(row, 1)).value_or("");
      std::optional<std::string> sql = json_as_text(cell_at(row, 3));
      if (type == "trigger") texts.triggers_[json_as_text(cell_at(row, 2)).value_or("")].emplace(name, sql);
      texts.by_name_.try_emplace({type, std::move(name)}, std::move(sql));
    }
    return texts;
  }

  // The text of the index or table of that name.
  std::optional<std::string> text(std::string_view type, const std::string& name) const {
    const auto found = by_name_.find({std::string(type), name});
    return found == by_name_.end() ? std::nullopt : found->second;
  }

  // The triggers on a table by name, with their texts.
  const std::map<std::string, std::optional<std::string>>& triggers_on(const std::string& table) const {
    static const std::map<std::string, std::optional<std::string>> none;
    const auto found = triggers_.find(table);
    return found == triggers_.end() ? none : found->second;
  }

 private:
  std::map<std::pair<std::string, std::string>, std::optional<std::string>> by_name_;
  std::map<std::string, std::map<std::string, std::optional<std::string>>> triggers_;
};

StructIndex read_index(const TablePragmas& pragmas, const StoredTexts& texts, const ResultRow& list_row) {
  StructIndex index;
  index.name = json_as_text(cell_at(list_row, 1)).value_or("");
  index.unique = json_as_i64(cell_at(list_row, 2)) == 1;
  const bool partial = json_as_i64(cell_at(list_row, 4)) == 1;
  const std::vector<IndexMemberRow> members = read_index_members(pragmas.members_of(index.name));

  const bool needs_text = partial || std::any_of(members.begin(), members.end(), [](const IndexMemberRow& member) {
                            return !member.name || member.descending;
                          });
  std::optional<IndexBody> body;
  if (needs_text) {
    if (std::optional<std::string> text = texts.text("index", index.name)) {
      index.definition = *text;
      body = read_index_body(*text);
    }
  }

  for (const IndexMemberRow& member : members) {
    const bool plain_collation = member.collation.empty() || equals_ignoring_ascii_case(member.collation, "BINARY");
    if (member.name && !plain_collation) index.unscriptable = std::string(kPerMemberCollation);
  }
  if (body && !body->tail.empty()) {
    index.predicate = index_condition(body->tail);
    if (!index.predicate) index.unscriptable = std::string(kUnrecognisedClause);
  } else if (partial) {
    index.unscriptable = std::string(kUnreadableCondition);
  }
  for (std::size_t position = 0; position < members.size(); ++position) {
    const IndexMemberRow& member = members[position];
    IndexMember entry{member.name, std::nullopt, member.descending};
    if (!member.name) {
      if (body && position < body->members.size()) {
        entry.expression = index_member_expression(body->members[position]);
      } else {
        entry.expression = std::string(kUnknownExpression);
        index.unscriptable = std::string(kUnreadableExpression);
      }
    }
    index.columns.push_back(member.name ? *member.name : *entry.expression);
    index.members.push_back(std::move(entry));
  }
  return index;
}

StructConstraint read_unique_constraint(const std::vector<ResultRow>& members) {
  StructConstraint constraint{"", ConstraintKind::unique};
  for (const IndexMemberRow& member : read_index_members(members)) {
    if (member.name) constraint.columns.push_back(*member.name);
  }
  constraint.system_named = true;
  return constraint;
}

void read_indexes(const TablePragmas& pragmas, const StoredTexts& texts, TableStructure& structure) {
  // index_list answers the newest index first; constraints keep the order they were declared in.
  for (auto row = pragmas.indexes.rbegin(); row != pragmas.indexes.rend(); ++row) {
    const std::string origin = json_as_text(cell_at(*row, 3)).value_or("");
    if (origin == "pk") continue;
    if (origin == "u") {
      structure.constraints.push_back(
          read_unique_constraint(pragmas.members_of(json_as_text(cell_at(*row, 1)).value_or(""))));
      continue;
    }
    structure.indexes.push_back(read_index(pragmas, texts, *row));
  }
  std::stable_sort(structure.indexes.begin(), structure.indexes.end(),
                   [](const StructIndex& left, const StructIndex& right) { return left.name < right.name; });
}

std::vector<StructTrigger> read_triggers(const StoredTexts& texts, const std::string& table) {
  std::vector<StructTrigger> triggers;
  for (const auto& [name, sql] : texts.triggers_on(table)) {
    const std::optional<TriggerHead> head = read_trigger_head(sql.value_or(""));
    triggers.push_back(StructTrigger{name, head ? head->timing : "", head ? head->event : ""});
  }
  return triggers;
}

// The column clause of the definition text, matched as SQLite matches names.
StructColumn* column_named(TableStructure& structure, std::string_view name) {
  for (StructColumn& column : structure.columns) {
    if (equals_ignoring_ascii_case(column.name, name)) return &column;
  }
  return nullptr;
}

// What only the stored CREATE TABLE text tells: checks, collations and the
// expressions of generated columns.
void read_definition_details(const StoredTexts& texts, const std::string& table, TableStructure& structure) {
  const std::optional<std::string> text = texts.text("table", table);
  if (!text) return;
  for (CheckEntry& check : read_check_constraints(*text)) {
    const bool unnamed = check.name.empty();
    structure.constraints.push_back(
        StructConstraint{std::move(check.name), ConstraintKind::check, {}, std::move(check.expression), unnamed});
  }
  for (ColumnClauses& clauses : read_column_clauses(*text)) {
    StructColumn* column = column_named(structure, clauses.name);
    if (column == nullptr) continue;
    if (clauses.collation && !column->data_type.empty()) column->data_type += " COLLATE " + *clauses.collation;
    if (clauses.generated && column->is_computed) column->extra = std::move(clauses.generated);
  }
}

}  // namespace

Result<std::vector<std::string>> sqlite_primary_key(SqlitePool& pool, std::string_view table) {
  Result<SqliteQueryResult> rows = query_on_pool(pool, pragma_call("table_info", table));
  if (!rows) return fail(std::move(rows).error());
  return primary_key_of(rows->rows);
}

namespace {

Result<TablePragmas> read_table_pragmas(SqlitePool& pool, std::string_view table) {
  TablePragmas pragmas;
  const std::pair<std::string_view, std::vector<ResultRow>*> lists[] = {
      {"foreign_key_list", &pragmas.foreign_keys}, {"table_xinfo", &pragmas.columns}, {"index_list", &pragmas.indexes}};
  for (const auto& [pragma, rows] : lists) {
    Result<SqliteQueryResult> answered = query_on_pool(pool, pragma_call(pragma, table));
    if (!answered) return fail(std::move(answered).error());
    *rows = std::move(answered->rows);
  }
  for (const ResultRow& index : pragmas.indexes) {
    if (json_as_text(cell_at(index, 3)) == "pk") continue;
    const std::string name = json_as_text(cell_at(index, 1)).value_or("");
    Result<SqliteQueryResult> answered = query_on_pool(pool, pragma_call("index_xinfo", name));
    if (!answered) return fail(std::move(answered).error());
    pragmas.members[name] = std::move(answered->rows);
  }
  return pragmas;
}

// Each pragma for every table at once: a statement per pragma, not per table. The leading cells name the table
// (and, for index members, the index); the rest are the pragma's own.
constexpr std::string_view kEveryForeignKey =
    "SELECT m.name, p.* FROM sqlite_master AS m, pragma_foreign_key_list(m.name) AS p WHERE m.type = 'table' "
    "ORDER BY m.name, p.id, p.seq";
constexpr std::string_view kEveryColumn =
    "SELECT m.name, p.* FROM sqlite_master AS m, pragma_table_xinfo(m.name) AS p WHERE m.type = 'table' "
    "ORDER BY m.name, p.cid";
constexpr std::string_view kEveryIndex =
    "SELECT m.name, p.* FROM sqlite_master AS m, pragma_index_list(m.name) AS p WHERE m.type = 'table' "
    "ORDER BY m.name, p.seq";
constexpr std::string_view kEveryIndexMember =
    "SELECT m.name, l.name, p.* FROM sqlite_master AS m, pragma_index_list(m.name) AS l, "
    "pragma_index_xinfo(l.name) AS p WHERE m.type = 'table' AND l.origin <> 'pk' ORDER BY m.name, l.seq, p.seqno";

// A row's cells past the names that lead it.
ResultRow pragma_cells(ResultRow& row, std::size_t names) {
  return ResultRow(std::make_move_iterator(row.begin() + static_cast<std::ptrdiff_t>(names)),
                   std::make_move_iterator(row.end()));
}

// The pragma rows of every table of the schema, by ASCII-lowered name, as SQLite matches table names.
class SchemaPragmas {
 public:
  static Result<SchemaPragmas> read(SqlitePool& pool) {
    SchemaPragmas schema;
    const std::pair<std::string_view, std::vector<ResultRow> TablePragmas::*> lists[] = {
        {kEveryColumn, &TablePragmas::columns},
        {kEveryForeignKey, &TablePragmas::foreign_keys},
        {kEveryIndex, &TablePragmas::indexes}};
    for (const auto& [sql, list] : lists) {
      Result<SqliteQueryResult> answered = query_on_pool(pool, sql);
      if (!answered) return fail(std::move(answered).error());
      for (ResultRow& row : answered->rows) (schema.entry(row).*list).push_back(pragma_cells(row, 1));
    }
    Result<SqliteQueryResult> members = query_on_pool(pool, kEveryIndexMember);
    if (!members) return fail(std::move(members).error());
    for (ResultRow& row : members->rows) {
      schema.entry(row).members[json_as_text(cell_at(row, 1)).value_or("")].push_back(pragma_cells(row, 2));
    }
    return schema;
  }

  // None for a name that is no table of the schema (a view, a missing name).
  const TablePragmas* find(const std::string& table) const {
    const auto found = tables_.find(ascii_lowered(table));
    return found == tables_.end() ? nullptr : &found->second;
  }

 private:
  TablePragmas& entry(const ResultRow& row) {
    return tables_[ascii_lowered(json_as_text(cell_at(row, 0)).value_or(""))];
  }

  std::map<std::string, TablePragmas> tables_;
};

TableStructure structure_with(const TablePragmas& pragmas, const StoredTexts& texts, const std::string& table,
                              const KeyLookup& parent_key) {
  TableStructure structure;
  structure.foreign_keys = read_foreign_keys(pragmas.foreign_keys, parent_key);
  structure.columns = read_columns(pragmas.columns, column_targets(structure.foreign_keys));
  read_indexes(pragmas, texts, structure);
  structure.triggers = read_triggers(texts, table);
  if (std::vector<std::string> key = primary_key_of(pragmas.columns); !key.empty()) {
    structure.constraints.push_back(StructConstraint{"", ConstraintKind::primary, std::move(key), std::nullopt, true});
  }
  read_definition_details(texts, table, structure);

  std::stable_sort(structure.constraints.begin(), structure.constraints.end(),
                   [](const StructConstraint& left, const StructConstraint& right) { return left.kind < right.kind; });
  for (StructColumn& column : structure.columns) identity_kind(column);
  return structure;
}

// A parent's key read on its own; none where it cannot be read, as for a missing parent.
std::vector<std::string> key_read_alone(SqlitePool& pool, const std::string& table) {
  Result<std::vector<std::string>> key = sqlite_primary_key(pool, table);
  return key ? std::move(*key) : std::vector<std::string>{};
}

KeyLookup key_on_pool(SqlitePool& pool) {
  return [&pool](const std::string& table) { return key_read_alone(pool, table); };
}

Result<TableSnap> snap_alone(SqlitePool& pool, const StoredTexts& texts, TableInfo table) {
  Result<TablePragmas> pragmas = read_table_pragmas(pool, table.name);
  if (!pragmas) return fail(std::move(pragmas).error());
  TableStructure structure = structure_with(*pragmas, texts, table.name, key_on_pool(pool));
  std::vector<std::string> key = primary_key_of(pragmas->columns);
  return TableSnap{std::move(table), std::move(structure), std::move(key)};
}

}  // namespace

Result<TableStructure> sqlite_table_structure(SqlitePool& pool, const std::string& table) {
  Result<StoredTexts> texts = StoredTexts::read(pool);
  if (!texts) return fail(std::move(texts).error());
  Result<TablePragmas> pragmas = read_table_pragmas(pool, table);
  if (!pragmas) return fail(std::move(pragmas).error());
  return structure_with(*pragmas, *texts, table, key_on_pool(pool));
}

Result<std::vector<TableSnap>> sqlite_table_snapshots(SqlitePool& pool, std::vector<TableInfo> tables) {
  Result<StoredTexts> texts = StoredTexts::read(pool);
  if (!texts) return fail(std::move(texts).error());
  // A table the set-wise read cannot take (a virtual table whose module is missing fails it whole) leaves each
  // table to be read on its own, as the structure view reads it.
  Result<SchemaPragmas> schema = SchemaPragmas::read(pool);
  const KeyLookup parent_key = [&](const std::string& parent) {
    const TablePragmas* found = schema ? schema->find(parent) : nullptr;
    return found != nullptr ? primary_key_of(found->columns) : key_read_alone(pool, parent);
  };
  std::vector<TableSnap> snaps;
  snaps.reserve(tables.size());
  for (TableInfo& table : tables) {
    const TablePragmas* pragmas = schema ? schema->find(table.name) : nullptr;
    if (pragmas == nullptr) {
      Result<TableSnap> alone = snap_alone(pool, *texts, std::move(table));
      if (!alone) return fail(std::move(alone).error());
      snaps.push_back(std::move(*alone));
      continue;
    }
    TableStructure structure = structure_with(*pragmas, *texts, table.name, parent_key);
    snaps.push_back(TableSnap{std::move(table), std::move(structure), primary_key_of(pragmas->columns)});
  }
  return snaps;
}

}  // namespace pelmar
