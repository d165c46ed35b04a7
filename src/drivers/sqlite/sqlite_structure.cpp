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
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "drivers/catalog/catalog_queries.hpp"
#include "drivers/mod/column_type_details.hpp"
#include "drivers/sqlite/sqlite_catalog.hpp"
#include "drivers/sqlite/sqlite_definition_text.hpp"
#include "drivers/sqlite/sqlite_values.hpp"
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

// A view's text is never asked for here, and a thousand views would be copied for nothing.
constexpr std::string_view kStoredTexts =
    "SELECT type, name, tbl_name, sql FROM sqlite_master WHERE type IN ('table', 'index', 'trigger')";

std::string pragma_call(std::string_view pragma, std::string_view name) {
  return "PRAGMA " + std::string(pragma) + "(" + quote_ident_double(name) + ")";
}

// Empty, unreadable and NO ACTION are the default: absent.
std::optional<std::string> normalize_fk_action(std::optional<std::string> action) {
  if (action && action->empty()) return std::nullopt;
  return drop_no_action(std::move(action));
}

// The cells of one row of a statement from `first` on, each read as the result's JSON cell would read
// (json_as_text, json_as_i64) without making the cell: text and whole numbers straight from SQLite. Each cell is
// one value taken from the statement; read only while the connection's mutex is held (each_row holds it), which
// keeps those values protected.
class PragmaCells {
 public:
  PragmaCells(sqlite3_stmt* statement, int first)
      : statement_(statement), first_(first), count_(sqlite3_column_count(statement)) {}

  std::optional<std::string> text(int index) const {
    const int column = first_ + index;
    if (column >= count_) return std::nullopt;
    if (const std::optional<std::string_view> held = view(index)) return std::string(*held);
    if (sqlite3_column_type(statement_, column) == SQLITE_NULL) return std::nullopt;
    return json_as_text(sqlite_row_value(statement_, column));
  }

  // The text of a cell as SQLite holds it, valid until the next step; none where text() would convert it (not a
  // text, or not UTF-8).
  std::optional<std::string_view> view(int index) const {
    const int column = first_ + index;
    if (column >= count_) return std::nullopt;
    sqlite3_value* value = sqlite3_column_value(statement_, column);
    if (sqlite3_value_type(value) != SQLITE_TEXT) return std::nullopt;
    // The pointer before the size: the size call would convert.
    const auto* data = reinterpret_cast<const char*>(sqlite3_value_text(value));
    const std::string_view bytes(data == nullptr ? "" : data,
                                 data == nullptr ? 0 : static_cast<std::size_t>(sqlite3_value_bytes(value)));
    if (!is_valid_utf8(bytes)) return std::nullopt;
    return bytes;
  }

  // The cells from `count` further on.
  PragmaCells past(int count) const { return PragmaCells(statement_, first_ + count); }

  std::optional<std::int64_t> i64(int index) const {
    const int column = first_ + index;
    if (column >= count_) return std::nullopt;
    sqlite3_value* value = sqlite3_column_value(statement_, column);
    if (sqlite3_value_type(value) == SQLITE_INTEGER) return sqlite3_value_int64(value);
    return json_as_i64(sqlite_row_value(statement_, column));
  }

 private:
  sqlite3_stmt* statement_;
  int first_;
  int count_;
};

// Holds a connection's mutex for a scope: every call inside takes it again without waiting, and the values read
// from its statements stay protected.
class HeldMutex {
 public:
  explicit HeldMutex(sqlite3* db) : mutex_(sqlite3_db_mutex(db)) { sqlite3_mutex_enter(mutex_); }
  ~HeldMutex() { sqlite3_mutex_leave(mutex_); }
  HeldMutex(const HeldMutex&) = delete;
  HeldMutex& operator=(const HeldMutex&) = delete;

 private:
  sqlite3_mutex* mutex_;
};

// Each row of one statement on a pooled connection, given to `each` as it is stepped: no result is kept.
template <class Each>
Result<void> each_row(SqlitePool& pool, std::string_view sql, Each&& each) {
  Result<PooledSqlite> connection = pool.acquire();
  if (!connection) return fail(std::move(connection).error());
  Result<SqliteStatement> statement = (*connection)->prepare(sql);
  if (!statement) return fail(std::move(statement).error());
  if (!*statement) return {};
  int stepped = SQLITE_DONE;
  {
    const HeldMutex held((*connection)->handle());
    stepped = sqlite3_step(statement->get());
    for (; stepped == SQLITE_ROW; stepped = sqlite3_step(statement->get())) each(statement->get());
  }
  if (stepped != SQLITE_DONE) return fail((*connection)->error_from(stepped));
  return {};
}

// table_info's and table_xinfo's columns.
struct ColumnRow {
  std::int64_t cid = 0;
  std::string name;
  std::string type;
  bool nullable = false;
  std::optional<std::string> default_value;
  std::int64_t key_position = 0;
  std::optional<std::int64_t> hidden;  // none from table_info

  static ColumnRow read(const PragmaCells& cells) {
    return ColumnRow{cells.i64(0).value_or(0),
                     cells.text(1).value_or(""),
                     cells.text(2).value_or(""),
                     cells.i64(3) == 0,
                     cells.text(4),
                     cells.i64(5).value_or(0),
                     cells.i64(6)};
  }
  auto order() const { return cid; }
};

// foreign_key_list's.
struct ForeignKeyRow {
  std::int64_t id = 0;
  std::int64_t seq = 0;
  std::string table;
  std::string from;
  std::optional<std::string> to;
  std::optional<std::string> on_update;
  std::optional<std::string> on_delete;

  static ForeignKeyRow read(const PragmaCells& cells) {
    return ForeignKeyRow{cells.i64(0).value_or(0),
                         cells.i64(1).value_or(0),
                         cells.text(2).value_or(""),
                         cells.text(3).value_or(""),
                         cells.text(4),
                         cells.text(5),
                         cells.text(6)};
  }
  auto order() const { return std::pair(id, seq); }
};

// index_xinfo's.
struct MemberRow {
  std::int64_t seqno = 0;
  std::optional<std::string> name;
  bool descending = false;
  std::string collation;
  bool key = true;

  static MemberRow read(const PragmaCells& cells) {
    return MemberRow{cells.i64(0).value_or(0), cells.text(2), cells.i64(3) == 1, cells.text(4).value_or(""),
                     cells.i64(5).value_or(1) == 1};
  }
  auto order() const { return seqno; }
};

// index_list's, with the index's members.
struct IndexRow {
  std::int64_t seq = 0;
  std::string name;
  bool unique = false;
  std::string origin;
  bool partial = false;
  std::vector<MemberRow> members;  // none read for the key's

  static IndexRow read(const PragmaCells& cells) {
    return IndexRow{cells.i64(0).value_or(0),   cells.text(1).value_or(""), cells.i64(2) == 1,
                    cells.text(3).value_or(""), cells.i64(4) == 1,          {}};
  }
  auto order() const { return seq; }
};

// In the pragma's own order, whatever order the statement gave the rows in.
template <class Row>
void sort_by_order(std::vector<Row>& rows) {
  const auto before = [](const Row& left, const Row& right) { return left.order() < right.order(); };
  if (!std::is_sorted(rows.begin(), rows.end(), before)) std::stable_sort(rows.begin(), rows.end(), before);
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

// The catalog pragmas' rows one table's structure is read from, each list in its pragma's order.
struct TablePragmas {
  std::vector<ForeignKeyRow> foreign_keys;  // foreign_key_list
  std::vector<ColumnRow> columns;           // table_xinfo
  std::vector<IndexRow> indexes;            // index_list, each with its index_xinfo but the key's
  std::vector<std::string> key;             // the primary key's columns, in key order
  std::optional<TableTextDetails> details;  // of the CREATE TABLE text, where it was read with the columns

  void put_in_order();
};

// The key columns in key order from table_info's or table_xinfo's rows.
std::vector<std::string> primary_key_of(const std::vector<ColumnRow>& rows) {
  std::vector<std::pair<std::int64_t, const std::string*>> members;
  for (const ColumnRow& row : rows) {
    if (row.key_position > 0) members.emplace_back(row.key_position, &row.name);
  }
  std::stable_sort(members.begin(), members.end(),
                   [](const auto& left, const auto& right) { return left.first < right.first; });
  std::vector<std::string> names;
  names.reserve(members.size());
  for (const auto& member : members) names.push_back(*member.second);
  return names;
}

void TablePragmas::put_in_order() {
  sort_by_order(foreign_keys);
  sort_by_order(columns);
  sort_by_order(indexes);
  for (IndexRow& index : indexes) sort_by_order(index.members);
  key = primary_key_of(columns);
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

std::vector<StructForeignKey> read_foreign_keys(const std::vector<ForeignKeyRow>& rows, const KeyLookup& parent_key) {
  std::vector<PendingForeignKey> pending;
  for (const ForeignKeyRow& row : rows) {
    if (!pending.empty() && pending.back().id == row.id) {
      pending.back().key.columns.push_back(row.from);
      pending.back().targets.push_back(row.to);
      continue;
    }
    StructForeignKey key;
    key.columns.push_back(row.from);
    key.ref_table = row.table;
    key.on_update = normalize_fk_action(row.on_update);
    key.on_delete = normalize_fk_action(row.on_delete);
    pending.push_back(PendingForeignKey{row.id, std::move(key), {row.to}});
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

// The rows' texts are moved into the columns.
std::vector<StructColumn> read_columns(std::vector<ColumnRow>& rows,
                                       const std::map<std::string, std::string>& targets) {
  std::vector<StructColumn> columns;
  columns.reserve(rows.size());
  for (ColumnRow& row : rows) {
    if (row.hidden == 1) continue;  // the hidden columns of virtual tables
    StructColumn column;
    column.name = std::move(row.name);
    column.data_type = std::move(row.type);
    column.nullable = row.nullable;
    column.default_value = std::move(row.default_value);
    column.is_pk = row.key_position > 0;
    column.is_computed = row.hidden.value_or(0) >= 2;
    if (const auto target = targets.find(column.name); target != targets.end()) column.foreign_key = target->second;
    columns.push_back(std::move(column));
  }
  return columns;
}

// index_xinfo's key members; index_info's rows are these.
std::vector<const MemberRow*> key_members(const std::vector<MemberRow>& rows) {
  std::vector<const MemberRow*> members;
  members.reserve(rows.size());
  for (const MemberRow& row : rows) {
    if (row.key) members.push_back(&row);
  }
  return members;
}

// The stored texts of sqlite_master, read once for any number of tables:
// a lookup by name per table would scan it each time. Names match exactly,
// as the column's BINARY comparison does.
class StoredTexts {
 public:
  static Result<StoredTexts> read(SqlitePool& pool) {
    StoredTexts texts;
    Result<void> read = each_row(pool, kStoredTexts, [&texts](sqlite3_stmt* statement) {
      const PragmaCells row(statement, 0);
      std::string type = row.text(0).value_or("");
      std::string name = row.text(1).value_or("");
      std::optional<std::string> sql = row.text(3);
      if (type == "trigger") texts.triggers_[row.text(2).value_or("")].emplace(name, sql);
      if (type == "index") texts.indexes_[ascii_lowered(row.text(2).value_or(""))].emplace_back(name, sql);
      texts.by_type_[std::move(type)].try_emplace(std::move(name), std::move(sql));
    });
    if (!read) return fail(std::move(read).error());
    return texts;
  }

  // The text of the index or table of that name; none for a missing name or a NULL text.
  const std::string* text(std::string_view type, const std::string& name) const {
    const auto of_type = by_type_.find(type);
    if (of_type == by_type_.end()) return nullptr;
    const auto found = of_type->second.find(name);
    return found == of_type->second.end() || !found->second ? nullptr : &*found->second;
  }

  // The indexes of a table (its name matched as SQLite matches it) with their texts, none for an index the engine
  // made for a key or a UNIQUE constraint.
  const std::vector<std::pair<std::string, std::optional<std::string>>>& indexes_on(std::string_view table) const {
    static const std::vector<std::pair<std::string, std::optional<std::string>>> none;
    const auto found = indexes_.find(ascii_lowered(table));
    return found == indexes_.end() ? none : found->second;
  }

  // The names of the tables, as stored.
  std::vector<std::string_view> table_names() const {
    std::vector<std::string_view> names;
    if (const auto tables = by_type_.find("table"); tables != by_type_.end()) {
      names.reserve(tables->second.size());
      for (const auto& entry : tables->second) names.emplace_back(entry.first);
    }
    return names;
  }

  // The triggers on a table by name, with their texts.
  const std::map<std::string, std::optional<std::string>>& triggers_on(const std::string& table) const {
    static const std::map<std::string, std::optional<std::string>> none;
    const auto found = triggers_.find(table);
    return found == triggers_.end() ? none : found->second;
  }

 private:
  std::map<std::string, std::unordered_map<std::string, std::optional<std::string>>, std::less<>> by_type_;
  std::map<std::string, std::map<std::string, std::optional<std::string>>> triggers_;
  std::unordered_map<std::string, std::vector<std::pair<std::string, std::optional<std::string>>>> indexes_;
};

StructIndex read_index(const StoredTexts& texts, const IndexRow& list_row) {
  StructIndex index;
  index.name = list_row.name;
  index.unique = list_row.unique;
  const bool partial = list_row.partial;
  const std::vector<const MemberRow*> members = key_members(list_row.members);

  const bool needs_text = partial || std::any_of(members.begin(), members.end(), [](const MemberRow* member) {
                            return !member->name || member->descending;
                          });
  std::optional<IndexBody> body;
  if (needs_text) {
    if (const std::string* text = texts.text("index", index.name)) {
      index.definition = *text;
      body = read_index_body(*text);
    }
  }

  for (const MemberRow* pointer : members) {
    const MemberRow& member = *pointer;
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
    const MemberRow& member = *members[position];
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

StructConstraint read_unique_constraint(const std::vector<MemberRow>& members) {
  StructConstraint constraint{"", ConstraintKind::unique};
  for (const MemberRow* member : key_members(members)) {
    if (member->name) constraint.columns.push_back(*member->name);
  }
  constraint.system_named = true;
  return constraint;
}

void read_indexes(const TablePragmas& pragmas, const StoredTexts& texts, TableStructure& structure) {
  // index_list answers the newest index first; constraints keep the order they were declared in.
  for (auto row = pragmas.indexes.rbegin(); row != pragmas.indexes.rend(); ++row) {
    if (row->origin == "pk") continue;
    if (row->origin == "u") {
      structure.constraints.push_back(read_unique_constraint(row->members));
      continue;
    }
    structure.indexes.push_back(read_index(texts, *row));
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
void read_definition_details(const StoredTexts& texts, const std::string& table, std::optional<TableTextDetails> read,
                             TableStructure& structure) {
  const std::string* text = read ? nullptr : texts.text("table", table);
  if (!read && text == nullptr) return;
  TableTextDetails details = read ? std::move(*read) : read_table_text_details(*text);
  for (CheckEntry& check : details.checks) {
    const bool unnamed = check.name.empty();
    structure.constraints.push_back(
        StructConstraint{std::move(check.name), ConstraintKind::check, {}, std::move(check.expression), unnamed});
  }
  for (ColumnClauses& clauses : details.columns) {
    StructColumn* column = column_named(structure, clauses.name);
    if (column == nullptr) continue;
    if (clauses.collation && !column->data_type.empty()) column->data_type += " COLLATE " + *clauses.collation;
    if (clauses.generated && column->is_computed) column->extra = std::move(clauses.generated);
  }
}

// The rows of `sql` read as `Row`s from the cell at `first` on.
template <class Row>
Result<void> read_rows(SqlitePool& pool, std::string_view sql, int first, std::vector<Row>& rows) {
  return each_row(pool, sql,
                  [&](sqlite3_stmt* statement) { rows.push_back(Row::read(PragmaCells(statement, first))); });
}

}  // namespace

Result<std::vector<std::string>> sqlite_primary_key(SqlitePool& pool, std::string_view table) {
  std::vector<ColumnRow> rows;
  if (Result<void> read = read_rows(pool, pragma_call("table_info", table), 0, rows); !read) {
    return fail(std::move(read).error());
  }
  return primary_key_of(rows);
}

namespace {

Result<TablePragmas> read_table_pragmas(SqlitePool& pool, std::string_view table) {
  TablePragmas pragmas;
  Result<void> read = read_rows(pool, pragma_call("foreign_key_list", table), 0, pragmas.foreign_keys);
  if (read) read = read_rows(pool, pragma_call("table_xinfo", table), 0, pragmas.columns);
  if (read) read = read_rows(pool, pragma_call("index_list", table), 0, pragmas.indexes);
  for (IndexRow& index : pragmas.indexes) {
    if (!read) break;
    if (index.origin != "pk") read = read_rows(pool, pragma_call("index_xinfo", index.name), 0, index.members);
  }
  if (!read) return fail(std::move(read).error());
  pragmas.key = primary_key_of(pragmas.columns);
  return pragmas;
}

// Each pragma for every table at once: a statement per pragma, not per table. The first cell names the table; the
// rest are the pragma's own (for indexes, index_list's five then index_xinfo's six, null for an index without
// members). Unordered: the engine would sort every row; each table's lists are put in order once read.
constexpr std::string_view kEveryForeignKey =
    "SELECT m.name, p.* FROM sqlite_master AS m, pragma_foreign_key_list(m.name) AS p WHERE m.type = 'table'";
constexpr std::string_view kEveryColumn =
    "SELECT m.name, p.* FROM sqlite_master AS m, pragma_table_xinfo(m.name) AS p WHERE m.type = 'table'";
// index_list once for the indexes and their members alike.
constexpr std::string_view kEveryIndexWithMembers =
    "SELECT m.name, l.seq, l.name, l.\"unique\", l.origin, l.partial, p.* FROM sqlite_master AS m "
    "JOIN pragma_index_list(m.name) AS l ON l.origin <> 'pk' LEFT JOIN pragma_index_xinfo(l.name) AS p "
    "WHERE m.type = 'table'";
constexpr int kIndexListCells = 5;
constexpr int kCapitalTypesFrom = 3037000;

// The names as string literals, for an IN list.
std::string literal_list(const std::vector<std::string_view>& names) {
  std::string list;
  for (const std::string_view name : names) {
    if (!list.empty()) list += ", ";
    list += standard_string_literal(name);
  }
  return list;
}

// The column of that name as the table has it, matched as SQLite matches names.
const std::string* column_named(const std::vector<ColumnRow>& columns, std::string_view name) {
  for (const ColumnRow& column : columns) {
    if (equals_ignoring_ascii_case(column.name, name)) return &column.name;
  }
  return nullptr;
}

// An index's row with its members as index_list and index_xinfo give them, from its text where the text is of the
// plain shape and names only columns of the table; none where the pragmas must tell. DESC is left to them, as a file
// of the oldest schema format ignores it, and so is a member without a COLLATE of its own where the table's text may
// give its column one.
std::optional<IndexRow> index_row_from_text(const std::string& name, std::string_view text,
                                            const std::vector<ColumnRow>& columns, bool table_has_collations) {
  std::optional<PlainIndex> plain = read_plain_index(text);
  if (!plain) return std::nullopt;
  IndexRow row{0, name, plain->unique, "c", false, {}};
  for (PlainIndexMember& member : plain->members) {
    if (member.descending || (!member.collation && table_has_collations)) return std::nullopt;
    // A string, rowid or a name the table lacks is the engine's to read.
    const std::string* column = column_named(columns, member.name);
    if (column == nullptr) return std::nullopt;
    const bool repeated = std::any_of(row.members.begin(), row.members.end(),
                                      [column](const MemberRow& known) { return known.name == *column; });
    if (repeated) return std::nullopt;
    row.members.push_back(MemberRow{static_cast<std::int64_t>(row.members.size()), *column, false,
                                    std::move(member.collation).value_or("BINARY"), true});
  }
  return row;
}

// Every index of the table from its text; none where any index needs the pragmas, an index the engine made for a key
// or a UNIQUE constraint among them.
std::optional<std::vector<IndexRow>> index_rows_from_texts(const StoredTexts& texts, std::string_view table,
                                                           const std::vector<ColumnRow>& columns) {
  std::vector<IndexRow> rows;
  const auto& indexes = texts.indexes_on(table);
  if (indexes.empty()) return rows;
  const std::string* table_text = texts.text("table", std::string(table));
  if (table_text == nullptr) return std::nullopt;
  // A column's collation is written with this word; without it anywhere, every column's is BINARY.
  const bool table_has_collations = ascii_lowered(*table_text).find("collate") != std::string::npos;
  for (const auto& [name, sql] : indexes) {
    std::optional<IndexRow> row = sql ? index_row_from_text(name, *sql, columns, table_has_collations) : std::nullopt;
    if (!row) return std::nullopt;
    rows.push_back(std::move(*row));
  }
  return rows;
}

// table_xinfo's rows of the columns read from a table's text.
std::vector<ColumnRow> column_rows(std::vector<PlainColumn> columns) {
  std::vector<ColumnRow> rows;
  rows.reserve(columns.size());
  for (PlainColumn& column : columns) {
    rows.push_back(ColumnRow{static_cast<std::int64_t>(rows.size()), std::move(column.name), std::move(column.type),
                             !column.not_null, std::move(column.default_value), column.key_position, 0});
  }
  return rows;
}

// foreign_key_list's rows of the keys read from a table's text: the key declared last is numbered 0.
std::vector<ForeignKeyRow> foreign_key_rows(std::vector<PlainForeignKey> keys) {
  std::vector<ForeignKeyRow> rows;
  for (std::size_t at = 0; at < keys.size(); ++at) {
    PlainForeignKey& key = keys[keys.size() - 1 - at];
    for (std::size_t seq = 0; seq < key.from.size(); ++seq) {
      rows.push_back(ForeignKeyRow{static_cast<std::int64_t>(at), static_cast<std::int64_t>(seq), key.table,
                                   std::move(key.from[seq]), std::move(key.to[seq]), key.on_update, key.on_delete});
    }
  }
  return rows;
}

// The pragma rows of every table of the schema, by ASCII-lowered name, as SQLite matches table names. The columns and
// foreign keys of a table whose text reads exactly, and the indexes of one whose index texts all do, come from those
// texts; the pragmas are asked for the rest.
class SchemaPragmas {
 public:
  static Result<SchemaPragmas> read(SqlitePool& pool, const StoredTexts& texts) {
    SchemaPragmas schema;
    const std::vector<std::string_view> others = schema.columns_from_texts(texts);
    Result<void> read = schema.read_columns(pool, others);
    if (read) read = schema.read_foreign_keys(pool, others);
    if (read) read = schema.read_indexes(pool, schema.indexes_from_texts(texts));
    if (!read) return fail(std::move(read).error());
    for (auto& [name, table] : schema.tables_) {
      table.put_in_order();
      schema.keys_.emplace(name, table.key);
    }
    return schema;
  }

  // The table's rows, taken out: none for a name that is no table of the schema (a view, a missing name) or one
  // already taken.
  std::optional<TablePragmas> take(const std::string& table) {
    auto found = tables_.extract(ascii_lowered(table));
    if (found.empty()) return std::nullopt;
    return std::move(found.mapped());
  }

  // The primary key of a table of the schema, taken or not; none for a name that is no table of it.
  const std::vector<std::string>* key_of(const std::string& table) const {
    const auto found = keys_.find(ascii_lowered(table));
    return found == keys_.end() ? nullptr : &found->second;
  }

 private:
  // Each row given with its table's entry; a table's rows come one after another, so its name is looked up once.
  template <class Put>
  Result<void> read_each(SqlitePool& pool, std::string_view sql, Put&& put) {
    std::string last_name;
    TablePragmas* last = nullptr;
    return each_row(pool, sql, [&](sqlite3_stmt* statement) {
      const PragmaCells cells(statement, 0);
      // The name compared where SQLite holds it: only a new table's name is copied.
      const std::optional<std::string_view> held = cells.view(0);
      if (last == nullptr || !held || *held != last_name) {
        last_name = held ? std::string(*held) : cells.text(0).value_or("");
        last = &tables_[ascii_lowered(last_name)];
      }
      put(*last, PragmaCells(statement, 1));
    });
  }

  // The tables whose columns and foreign keys the texts gave, and the names of the others. The engine gives its own
  // type names in capitals from 3.37 on, as the texts are read; an older one is asked for every table.
  std::vector<std::string_view> columns_from_texts(const StoredTexts& texts) {
    std::vector<std::string_view> others;
    const bool texts_read = sqlite3_libversion_number() >= kCapitalTypesFrom;
    for (const std::string_view name : texts.table_names()) {
      const std::string* text = texts_read ? texts.text("table", std::string(name)) : nullptr;
      if (text == nullptr) {
        others.push_back(name);
        continue;
      }
      TableText read = read_table_text(*text);
      TablePragmas& table = tables_[ascii_lowered(name)];
      table.details = std::move(read.details);
      if (!read.plain) {
        others.push_back(name);
        continue;
      }
      table.columns = column_rows(std::move(read.plain->columns));
      table.foreign_keys = foreign_key_rows(std::move(read.plain->foreign_keys));
    }
    return others;
  }

  // The foreign keys of the named tables from the pragma.
  Result<void> read_foreign_keys(SqlitePool& pool, const std::vector<std::string_view>& tables) {
    if (tables.empty()) return {};
    return read_each(pool, std::string(kEveryForeignKey) + " AND m.name IN (" + literal_list(tables) + ")",
                     [](TablePragmas& table, const PragmaCells& cells) {
                       table.foreign_keys.push_back(ForeignKeyRow::read(cells));
                     });
  }

  // The columns of the named tables from the pragma.
  Result<void> read_columns(SqlitePool& pool, const std::vector<std::string_view>& tables) {
    if (tables.empty()) return {};
    return read_each(
        pool, std::string(kEveryColumn) + " AND m.name IN (" + literal_list(tables) + ")",
        [](TablePragmas& table, const PragmaCells& cells) { table.columns.push_back(ColumnRow::read(cells)); });
  }

  // The tables whose indexes the texts gave, and the names of the others.
  std::vector<std::string_view> indexes_from_texts(const StoredTexts& texts) {
    std::vector<std::string_view> others;
    for (const std::string_view name : texts.table_names()) {
      const auto table = tables_.find(ascii_lowered(name));
      if (table == tables_.end()) continue;
      std::optional<std::vector<IndexRow>> rows = index_rows_from_texts(texts, name, table->second.columns);
      if (rows) {
        table->second.indexes = std::move(*rows);
      } else {
        others.push_back(name);
      }
    }
    return others;
  }

  // The indexes of the named tables from the pragmas.
  Result<void> read_indexes(SqlitePool& pool, const std::vector<std::string_view>& tables) {
    if (tables.empty()) return {};
    const std::string sql = std::string(kEveryIndexWithMembers) + " AND m.name IN (" + literal_list(tables) + ")";
    return read_each(pool, sql, [](TablePragmas& table, const PragmaCells& cells) {
      IndexRow read = IndexRow::read(cells);
      auto index = std::find_if(table.indexes.begin(), table.indexes.end(),
                                [&read](const IndexRow& known) { return known.name == read.name; });
      if (index == table.indexes.end()) index = table.indexes.insert(index, std::move(read));
      const PragmaCells member = cells.past(kIndexListCells);
      if (member.i64(0)) index->members.push_back(MemberRow::read(member));
    });
  }

  std::unordered_map<std::string, TablePragmas> tables_;
  std::unordered_map<std::string, std::vector<std::string>> keys_;
};

// The rows' column texts are moved into the structure.
TableStructure structure_with(TablePragmas& pragmas, const StoredTexts& texts, const std::string& table,
                              const KeyLookup& parent_key) {
  TableStructure structure;
  structure.foreign_keys = read_foreign_keys(pragmas.foreign_keys, parent_key);
  structure.columns = read_columns(pragmas.columns, column_targets(structure.foreign_keys));
  read_indexes(pragmas, texts, structure);
  structure.triggers = read_triggers(texts, table);
  if (!pragmas.key.empty()) {
    structure.constraints.push_back(StructConstraint{"", ConstraintKind::primary, pragmas.key, std::nullopt, true});
  }
  read_definition_details(texts, table, std::move(pragmas.details), structure);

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
  return TableSnap{std::move(table), std::move(structure), std::move(pragmas->key)};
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
  Result<SchemaPragmas> schema = SchemaPragmas::read(pool, *texts);
  const KeyLookup parent_key = [&](const std::string& parent) {
    const std::vector<std::string>* found = schema ? schema->key_of(parent) : nullptr;
    return found != nullptr ? *found : key_read_alone(pool, parent);
  };
  std::vector<TableSnap> snaps;
  snaps.reserve(tables.size());
  for (TableInfo& table : tables) {
    std::optional<TablePragmas> pragmas = schema ? schema->take(table.name) : std::nullopt;
    if (!pragmas) {
      Result<TableSnap> alone = snap_alone(pool, *texts, std::move(table));
      if (!alone) return fail(std::move(alone).error());
      snaps.push_back(std::move(*alone));
      continue;
    }
    TableStructure structure = structure_with(*pragmas, *texts, table.name, parent_key);
    snaps.push_back(TableSnap{std::move(table), std::move(structure), std::move(pragmas->key)});
  }
  return snaps;
}

}  // namespace pelmar
