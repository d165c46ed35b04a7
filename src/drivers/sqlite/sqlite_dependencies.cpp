// What a SQLite object is linked to. SQLite keeps no dependency records, so
// the links come from the foreign-key pragmas and from the names that view
// and trigger definitions mention.
#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "drivers/catalog/catalog_queries.hpp"
#include "drivers/mod/object_labels.hpp"
#include "drivers/sqlite/sqlite_catalog.hpp"
#include "drivers/sqlite/sqlite_structure.hpp"
#include "records/server_records.hpp"
#include "records/table_structure.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

constexpr std::string_view kNoDependencyRecords =
    "SQLite keeps no dependency records: views and triggers are matched by the names their definitions mention.";

// These words are part of what add_link compares, so one object can be listed twice in a list when
// it is linked for two different reasons.
constexpr std::string_view kViaForeignKey = "foreign key";
constexpr std::string_view kViaFiresOn = "fires on it";
constexpr std::string_view kViaNamedInDefinition = "named in its definition";
constexpr std::string_view kViaTriggerOn = "trigger on it";
constexpr std::string_view kViaNamesIt = "names it in its definition";

// Appends unless the same object and via are already listed.
void add_link(std::vector<DependencyRef>& list, std::string name, ObjectKind kind, std::string_view via) {
  DependencyRef link{DbObject{std::nullopt, std::move(name), kind, std::nullopt, std::nullopt}, std::string(via)};
  // Needed because the child query below returns one row per key column: a table with a two-column
  // key to the target comes up twice and is listed once.
  if (std::find(list.begin(), list.end(), link) == list.end()) list.push_back(std::move(link));
}

Result<void> add_foreign_key_links(SqlSession& session, const MasterEntry& found, const std::string& target,
                                   ObjectDependencies& reply) {
  Result<std::vector<ResultRow>> parents =
      catalog_rows(session, "SELECT DISTINCT \"table\" FROM pragma_foreign_key_list(?)", {ParamValue{found.name}});
  if (!parents) return fail(std::move(parents).error());
  for (const ResultRow& row : *parents) {
    std::optional<std::string> parent = json_as_text(cell_at(row, 0));
    // A table that references itself isn't listed as its own dependency. The parent is reported as
    // the foreign key spells it, which may differ in case from the table's real name.
    if (!parent || unicode_lower(*parent) == target) continue;
    add_link(reply.depends_on, std::move(*parent), ObjectKind::table, kViaForeignKey);
  }
  Result<std::vector<ResultRow>> children = catalog_rows(
      session,
      "SELECT m.name, f.\"table\" FROM sqlite_master m JOIN pragma_foreign_key_list(m.name) f WHERE m.type = 'table' "
      "AND m.name NOT LIKE 'sqlite_%'");
  if (!children) return fail(std::move(children).error());
  for (const ResultRow& row : *children) {
    std::optional<std::string> child = json_as_text(cell_at(row, 0));
    const std::optional<std::string> parent = json_as_text(cell_at(row, 1));
    // The case is ignored because a REFERENCES clause may spell the parent differently from its
    // CREATE TABLE, `Orders` for `orders`, and still mean that table.
    if (!child || !parent || unicode_lower(*parent) != target || unicode_lower(*child) == target) continue;
    add_link(reply.referenced_by, std::move(*child), ObjectKind::table, kViaForeignKey);
  }
  return {};
}

// Works from the known names to the text: each table or view in `entries` is looked for in the
// definition of `found`, so no parsing of the SQL is needed. A name that matches no entry gives no
// link.
void add_definition_links(const MasterEntry& found, const std::string& target, const std::vector<MasterEntry>& entries,
                          ObjectDependencies& reply) {
  // For a trigger this is the table or view it is on, which the caller has already linked as
  // kViaFiresOn; leaving it out below avoids a second link for the same object. For a view SQLite
  // stores its own name here, so it equals `target`.
  const std::string owner = unicode_lower(found.tbl_name);
  for (const MasterEntry& entry : entries) {
    if (entry.type != "table" && entry.type != "view") continue;
    const std::string name = unicode_lower(entry.name);
    if (name == target || name == owner || !mentions_word(found.sql, entry.name)) continue;
    add_link(reply.depends_on, entry.name, entry.type == "view" ? ObjectKind::view : ObjectKind::table,
             kViaNamedInDefinition);
  }
}

void add_referring_links(const MasterEntry& found, const std::string& target, const std::vector<MasterEntry>& entries,
                         ObjectDependencies& reply) {
  for (const MasterEntry& entry : entries) {
    if (entry.type != "trigger" && entry.type != "view") continue;
    // A definition contains its own name, so without this a view would be listed as referring to
    // itself.
    if (unicode_lower(entry.name) == target) continue;
    // Tested before the text is, because such a trigger also names the table in its ON clause and
    // would otherwise be reported with the weaker reason. A trigger on another table is listed
    // only when its definition mentions the object.
    if (entry.type == "trigger" && unicode_lower(entry.tbl_name) == target) {
      add_link(reply.referenced_by, entry.name, ObjectKind::trigger, kViaTriggerOn);
    } else if (mentions_word(entry.sql, found.name)) {
      add_link(reply.referenced_by, entry.name, entry.type == "trigger" ? ObjectKind::trigger : ObjectKind::view,
               kViaNamesIt);
    }
  }
}

// One column of one foreign key. `id` numbers the key within its child table only, and `seq` is
// the column's place in that key, counted from 0.
struct ForeignKeyRow {
  std::int64_t id = 0;
  std::int64_t seq = 0;
  std::string parent;
  std::string from;
  std::optional<std::string> to;
};

// The cells are read by position, so the SELECT that feeds this must keep the order id, seq,
// table, from, to.
std::optional<ForeignKeyRow> read_foreign_key_row(const ResultRow& row) {
  const std::optional<std::int64_t> id = json_as_i64(cell_at(row, 0));
  const std::optional<std::int64_t> seq = json_as_i64(cell_at(row, 1));
  std::optional<std::string> parent = json_as_text(cell_at(row, 2));
  std::optional<std::string> from = json_as_text(cell_at(row, 3));
  // SQLite always fills these; a row without them describes no key.
  if (!id || !seq || !parent || !from) return std::nullopt;
  // `to` may be none: SQLite gives NULL there when the REFERENCES clause names no parent columns,
  // and the caller then takes them from the primary key.
  return ForeignKeyRow{*id, *seq, std::move(*parent), std::move(*from), json_as_text(cell_at(row, 4))};
}

}  // namespace

// One reading of sqlite_master serves both to find the object and to match names. What is done
// next depends on the type of the stored entry, not on the kind in the request, which only goes
// into the error message.
Result<ObjectDependencies> sqlite_object_dependencies(SqlSession& session, const DbObject& object) {
  Result<std::vector<MasterEntry>> entries = list_master_entries(session);
  if (!entries) return fail(std::move(entries).error());
  const std::string target = unicode_lower(object.name);
  const auto found = std::find_if(entries->begin(), entries->end(), [&target](const MasterEntry& entry) {
    // Indexes are passed over, so asking for one by name ends in the not-found error.
    return entry.type != "index" && unicode_lower(entry.name) == target;
  });
  if (found == entries->end()) {
    return fail(
        AppError::query(std::string(object_kind_word(object.kind)) + " " + object_label(object) + " wasn't found."));
  }

  ObjectDependencies reply{{}, {}, std::string(kNoDependencyRecords)};
  if (found->type == "table") {
    if (auto linked = add_foreign_key_links(session, *found, target, reply); !linked) {
      return fail(std::move(linked).error());
    }
  }
  if (found->type == "trigger") {
    // The owner's kind is looked up because it need not be a table: INSTEAD OF triggers are on
    // views.
    add_link(reply.depends_on, found->tbl_name, object_kind_by_name(*entries, found->tbl_name), kViaFiresOn);
  }
  // A table's own text isn't searched for names, since its outgoing links were already read from
  // its foreign keys.
  if (found->type != "table") add_definition_links(*found, target, *entries, reply);
  add_referring_links(*found, target, *entries, reply);
  return reply;
}

// Lists the foreign keys that point at `table`, grouped by child table in name order. Here a key
// from the table to itself is kept, unlike in sqlite_object_dependencies.
Result<std::vector<IncomingForeignKey>> sqlite_incoming_foreign_keys(SqlitePool& pool, std::string_view table) {
  Result<SqliteQueryResult> tables = query_on_pool(
      pool, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name");
  if (!tables) return fail(std::move(tables).error());

  std::optional<std::vector<std::string>> key_columns;  // of `table`, read when first needed
  std::vector<IncomingForeignKey> incoming;
  for (const ResultRow& table_row : tables->rows) {
    const std::string child = json_as_text(cell_at(table_row, 0)).value_or("");
    Result<SqliteQueryResult> rows = query_on_pool(
        pool, "SELECT id, seq, \"table\", \"from\", \"to\" FROM pragma_foreign_key_list(?) ORDER BY id, seq",
        {ParamValue{child}});
    if (!rows) return fail(std::move(rows).error());
    // Made anew for each child, because key ids start again from 0 in every table and would
    // otherwise run together.
    std::map<std::int64_t, std::size_t> key_of_id;  // id to its key's place in `incoming`
    for (const ResultRow& cells : rows->rows) {
      std::optional<ForeignKeyRow> row = read_foreign_key_row(cells);
      if (!row || !equals_ignoring_ascii_case(row->parent, table)) continue;
      // incoming.size() is the place the key will have if it is new; for a known id nothing is
      // inserted and the stored place is returned. With three keys listed, the first row of a
      // two-column key stores 3 and appends, and its second row finds 3 and adds its column there.
      auto [place, is_new] = key_of_id.try_emplace(row->id, incoming.size());
      if (is_new) {
        incoming.push_back(IncomingForeignKey{child + "_fk" + std::to_string(row->id), std::nullopt, child, {}, {}});
      }
      // Taken afresh for each row, since a push_back on `incoming` may move the elements and leave
      // an older reference dangling.
      IncomingForeignKey& key = incoming[place->second];
      key.columns.push_back(row->from);
      if (row->to) {
        key.ref_columns.push_back(*row->to);
        continue;
      }
      // A key without parent columns refers to the parent's primary key. That is the same for
      // every child, so it is read at most once per call, and not at all when the keys name their
      // columns.
      if (!key_columns) {
        Result<std::vector<std::string>> primary = sqlite_primary_key(pool, table);
        if (!primary) return fail(std::move(primary).error());
        key_columns = std::move(*primary);
      }
      // The sign is tested before the cast, as a negative seq would turn into a huge index. When
      // the primary key is shorter than the foreign key, say seq 2 against two columns, an empty
      // name is added so that columns and ref_columns stay paired.
      const bool has_column = row->seq >= 0 && static_cast<std::size_t>(row->seq) < key_columns->size();
      key.ref_columns.push_back(has_column ? (*key_columns)[static_cast<std::size_t>(row->seq)] : "");
    }
  }
  return incoming;
}

}  // namespace pelmar
