// The structure of a SQLite table from its catalog pragmas and the SQL text
// sqlite_master keeps: columns, indexes, foreign keys, constraints and
// triggers. Statements go one after another to the pool; nothing changes;
// sqlite_master is read once for any number of tables.
#include "drivers/sqlite/sqlite_structure.hpp"

#include <algorithm>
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

std::vector<std::string> resolve_ref_columns(SqlitePool& pool, const PendingForeignKey& pending) {
  const bool all_present = std::all_of(pending.targets.begin(), pending.targets.end(),
                                       [](const auto& target) { return target.has_value(); });
  std::vector<std::string> columns;
  if (all_present) {
    for (const auto& target : pending.targets) columns.push_back(*target);
    return columns;
  }
  Result<std::vector<std::string>> parent_key = sqlite_primary_key(pool, pending.key.ref_table);
  const std::vector<std::string> key = parent_key ? std::move(*parent_key) : std::vector<std::string>{};
  for (std::size_t position = 0; position < pending.targets.size(); ++position) {
    const auto& target = pending.targets[position];
    columns.push_back(target ? *target : (position < key.size() ? key[position] : ""));
  }
  return columns;
}

Result<std::vector<StructForeignKey>> read_foreign_keys(SqlitePool& pool, std::string_view table) {
  Result<SqliteQueryResult> rows = query_on_pool(pool, pragma_call("foreign_key_list", table));
  if (!rows) return fail(std::move(rows).error());
  std::vector<PendingForeignKey> pending;
  for (const ResultRow& row : rows->rows) {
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
    entry.key.ref_columns = resolve_ref_columns(pool, entry);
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

Result<std::vector<StructColumn>> read_columns(SqlitePool& pool, std::string_view table,
                                               const std::map<std::string, std::string>& targets) {
  Result<SqliteQueryResult> rows = query_on_pool(pool, pragma_call("table_xinfo", table));
  if (!rows) return fail(std::move(rows).error());
  std::vector<StructColumn> columns;
  for (const ResultRow& row : rows->rows) {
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

Result<std::vector<IndexMemberRow>> read_index_members(SqlitePool& pool, const std::string& index) {
  Result<SqliteQueryResult> rows = query_on_pool(pool, pragma_call("index_xinfo", index));
  if (!rows) return fail(std::move(rows).error());
  std::vector<IndexMemberRow> members;
  for (const ResultRow& row : rows->rows) {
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

Result<StructIndex> read_index(SqlitePool& pool, const StoredTexts& texts, const ResultRow& list_row) {
  StructIndex index;
  index.name = json_as_text(cell_at(list_row, 1)).value_or("");
  index.unique = json_as_i64(cell_at(list_row, 2)) == 1;
  const bool partial = json_as_i64(cell_at(list_row, 4)) == 1;
  Result<std::vector<IndexMemberRow>> members = read_index_members(pool, index.name);
  if (!members) return fail(std::move(members).error());

  const bool needs_text = partial || std::any_of(members->begin(), members->end(), [](const IndexMemberRow& member) {
                            return !member.name || member.descending;
                          });
  std::optional<IndexBody> body;
  if (needs_text) {
    if (std::optional<std::string> text = texts.text("index", index.name)) {
      index.definition = *text;
      body = read_index_body(*text);
    }
  }

  for (const IndexMemberRow& member : *members) {
    const bool plain_collation = member.collation.empty() || equals_ignoring_ascii_case(member.collation, "BINARY");
    if (member.name && !plain_collation) index.unscriptable = std::string(kPerMemberCollation);
  }
  if (body && !body->tail.empty()) {
    index.predicate = index_condition(body->tail);
    if (!index.predicate) index.unscriptable = std::string(kUnrecognisedClause);
  } else if (partial) {
    index.unscriptable = std::string(kUnreadableCondition);
  }
  for (std::size_t position = 0; position < members->size(); ++position) {
    const IndexMemberRow& member = (*members)[position];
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

Result<StructConstraint> read_unique_constraint(SqlitePool& pool, const std::string& index) {
  Result<SqliteQueryResult> rows = query_on_pool(pool, pragma_call("index_info", index));
  if (!rows) return fail(std::move(rows).error());
  StructConstraint constraint{"", ConstraintKind::unique};
  for (const ResultRow& row : rows->rows) {
    if (std::optional<std::string> name = json_as_text(cell_at(row, 2))) constraint.columns.push_back(std::move(*name));
  }
  constraint.system_named = true;
  return constraint;
}

Result<void> read_indexes(SqlitePool& pool, const StoredTexts& texts, std::string_view table,
                          TableStructure& structure) {
  Result<SqliteQueryResult> rows = query_on_pool(pool, pragma_call("index_list", table));
  if (!rows) return fail(std::move(rows).error());
  // index_list answers the newest index first; constraints keep the order they were declared in.
  for (auto row = rows->rows.rbegin(); row != rows->rows.rend(); ++row) {
    const std::string origin = json_as_text(cell_at(*row, 3)).value_or("");
    if (origin == "pk") continue;
    if (origin == "u") {
      Result<StructConstraint> unique = read_unique_constraint(pool, json_as_text(cell_at(*row, 1)).value_or(""));
      if (!unique) return fail(std::move(unique).error());
      structure.constraints.push_back(std::move(*unique));
      continue;
    }
    Result<StructIndex> index = read_index(pool, texts, *row);
    if (!index) return fail(std::move(index).error());
    structure.indexes.push_back(std::move(*index));
  }
  std::stable_sort(structure.indexes.begin(), structure.indexes.end(),
                   [](const StructIndex& left, const StructIndex& right) { return left.name < right.name; });
  return {};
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
  std::vector<std::pair<std::int64_t, std::string>> members;
  for (const ResultRow& row : rows->rows) {
    const std::int64_t position = json_as_i64(cell_at(row, 5)).value_or(0);
    if (position > 0) members.emplace_back(position, json_as_text(cell_at(row, 1)).value_or(""));
  }
  std::stable_sort(members.begin(), members.end(),
                   [](const auto& left, const auto& right) { return left.first < right.first; });
  std::vector<std::string> names;
  for (auto& member : members) names.push_back(std::move(member.second));
  return names;
}

namespace {

Result<TableStructure> structure_with(SqlitePool& pool, const StoredTexts& texts, const std::string& table) {
  TableStructure structure;
  Result<std::vector<StructForeignKey>> foreign_keys = read_foreign_keys(pool, table);
  if (!foreign_keys) return fail(std::move(foreign_keys).error());
  structure.foreign_keys = std::move(*foreign_keys);

  Result<std::vector<StructColumn>> columns = read_columns(pool, table, column_targets(structure.foreign_keys));
  if (!columns) return fail(std::move(columns).error());
  structure.columns = std::move(*columns);

  if (auto indexes = read_indexes(pool, texts, table, structure); !indexes) return fail(std::move(indexes).error());
  structure.triggers = read_triggers(texts, table);

  if (Result<std::vector<std::string>> key = sqlite_primary_key(pool, table); key && !key->empty()) {
    structure.constraints.push_back(StructConstraint{"", ConstraintKind::primary, std::move(*key), std::nullopt, true});
  }
  read_definition_details(texts, table, structure);

  std::stable_sort(structure.constraints.begin(), structure.constraints.end(),
                   [](const StructConstraint& left, const StructConstraint& right) { return left.kind < right.kind; });
  for (StructColumn& column : structure.columns) identity_kind(column);
  return structure;
}

}  // namespace

Result<TableStructure> sqlite_table_structure(SqlitePool& pool, const std::string& table) {
  Result<StoredTexts> texts = StoredTexts::read(pool);
  if (!texts) return fail(std::move(texts).error());
  return structure_with(pool, *texts, table);
}

Result<std::vector<TableSnap>> sqlite_table_snapshots(SqlitePool& pool, std::vector<TableInfo> tables) {
  Result<StoredTexts> texts = StoredTexts::read(pool);
  if (!texts) return fail(std::move(texts).error());
  std::vector<TableSnap> snaps;
  snaps.reserve(tables.size());
  for (TableInfo& table : tables) {
    Result<TableStructure> structure = structure_with(pool, *texts, table.name);
    if (!structure) return fail(std::move(structure).error());
    Result<std::vector<std::string>> key = sqlite_primary_key(pool, table.name);
    snaps.push_back(
        TableSnap{std::move(table), std::move(*structure), key ? std::move(*key) : std::vector<std::string>{}});
  }
  return snaps;
}

}  // namespace pelmar
