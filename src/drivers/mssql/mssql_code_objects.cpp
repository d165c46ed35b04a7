// The code objects of a SQL Server database: listing from sys.objects,
// definitions (OBJECT_DEFINITION, or a CREATE text for sequences and
// synonyms) and dependencies from sys.sql_expression_dependencies, foreign
// keys and triggers.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <utility>

#include "drivers/catalog/catalog_queries.hpp"
#include "drivers/mod/object_labels.hpp"
#include "drivers/mssql/mssql_object_names.hpp"
#include "drivers/mssql/mssql_session.hpp"
#include "records/server_records.hpp"
#include "records/table_identity.hpp"
#include "sql_text/quoting.hpp"

namespace pelmar {

namespace {

// Copied into the note of each dependency answer, even when both lists come out empty, so that an
// empty list isn't taken as proof that nothing uses the object.
constexpr std::string_view kNote =
    "From sys.sql_expression_dependencies: references through dynamic SQL aren't recorded — use find_references for "
    "those.";

// Lists user objects only (is_ms_shipped = 0). The fourth column carries a value just for
// triggers: the name of the table or view they sit on. ORDER BY 3, 1, 2 goes by position, so kind,
// then schema, then name; moving a column in the select list also changes the sort.
std::string list_objects_sql() {
  return "SELECT SCHEMA_NAME(o.schema_id), o.name, " + object_kind_expression("o.type") +
         ", CASE WHEN o.type = 'TR' THEN OBJECT_NAME(o.parent_object_id) END, CAST(o.object_id AS nvarchar(20)) FROM "
         "sys.objects o WHERE o.is_ms_shipped = 0 AND o.type IN ('U', 'V', 'P', 'PC', 'FN', 'IF', 'TF', 'FS', 'FT', "
         "'TR', 'SO', 'SN') ORDER BY 3, 1, 2";
}

// An unknown name gives one row holding NULL, not an empty result.
constexpr std::string_view kObjectId = "SELECT OBJECT_ID(@P1)";
// The server answers NULL for a module created WITH ENCRYPTION or one whose definition the login
// may not see.
constexpr std::string_view kDefinition = "SELECT OBJECT_DEFINITION(@P1)";
// The bounds are sql_variant in sys.sequences, hence the casts to text. sequence_text reads these
// columns by position, so both must change together.
constexpr std::string_view kSequence =
    "SELECT SCHEMA_NAME(s.schema_id), s.name, TYPE_NAME(s.user_type_id), CAST(s.start_value AS nvarchar(40)), "
    "CAST(s.increment AS nvarchar(40)), CAST(s.minimum_value AS nvarchar(40)), CAST(s.maximum_value AS "
    "nvarchar(40)), CAST(s.is_cycling AS int) FROM sys.sequences s WHERE s.object_id = @P1";
constexpr std::string_view kSynonym =
    "SELECT SCHEMA_NAME(s.schema_id), s.name, s.base_object_name FROM sys.synonyms s WHERE s.object_id = @P1";

// `id_column` is the side reported and `match_column` the side bound to @P1: ("referenced_id",
// "referencing_id") finds what the object uses, and the swapped pair finds its users. The inner
// join drops references without an object id in this database, such as those to another server.
// Both names go into the SQL as they stand, so pass fixed column names.
std::string dependency_sql(std::string_view id_column, std::string_view match_column) {
  return "SELECT OBJECT_SCHEMA_NAME(d." + std::string(id_column) + "), OBJECT_NAME(d." + std::string(id_column) +
         "), " + object_kind_expression("o.type") +
         " FROM sys.sql_expression_dependencies d JOIN sys.objects o ON o.object_id = d." + std::string(id_column) +
         " WHERE d." + std::string(match_column) + " = @P1";
}

constexpr std::string_view kForeignKeysOut =
    "SELECT OBJECT_SCHEMA_NAME(fk.referenced_object_id), OBJECT_NAME(fk.referenced_object_id), fk.name FROM "
    "sys.foreign_keys fk WHERE fk.parent_object_id = @P1";
constexpr std::string_view kForeignKeysIn =
    "SELECT OBJECT_SCHEMA_NAME(fk.parent_object_id), OBJECT_NAME(fk.parent_object_id), fk.name FROM sys.foreign_keys "
    "fk WHERE fk.referenced_object_id = @P1";
// parent_class = 1 keeps triggers on tables and views; a database-level trigger has no parent
// object to report.
constexpr std::string_view kTriggerParent =
    "SELECT OBJECT_SCHEMA_NAME(t.parent_id), OBJECT_NAME(t.parent_id) FROM sys.triggers t WHERE t.object_id = @P1 "
    "AND t.parent_class = 1";
constexpr std::string_view kTriggersOn =
    "SELECT OBJECT_SCHEMA_NAME(t.object_id), t.name FROM sys.triggers t WHERE t.parent_id = @P1";

bool has_stored_text(ObjectKind kind) {
  return kind == ObjectKind::view || kind == ObjectKind::function || kind == ObjectKind::procedure ||
         kind == ObjectKind::trigger;
}

// The object's id: the listed one, else looked up by its quoted name.
Result<std::optional<std::int64_t>> object_id_of(SqlSession& session, const DbObject& object) {
  if (object.id) {
    // The listed id is text, so it is converted through JSON. One that doesn't read as an integer
    // falls through to the lookup by name.
    if (auto id = json_as_i64(nlohmann::json(*object.id))) return std::optional<std::int64_t>(*id);
  }
  // OBJECT_ID parses its argument as a multi-part name, so the quoting matters even in a bound
  // value: an unquoted a.b would mean object b in schema a.
  auto rows = catalog_rows(session, kObjectId, {mssql_qualified_name(object.schema, object.name)});
  if (!rows) return fail(std::move(rows).error());
  if (rows->empty()) return std::optional<std::int64_t>();
  return json_as_i64(cell_at(rows->front(), 0));
}

// Builds the statement from the first kSequence row, for example "... AS bigint START WITH 1
// INCREMENT BY 1 MINVALUE 1 MAXVALUE 100 NO CYCLE;". No row, as when the sequence was dropped
// after it was listed, gives no text.
std::optional<std::string> sequence_text(const std::vector<ResultRow>& rows) {
  if (rows.empty()) return std::nullopt;
  const ResultRow& row = rows.front();
  std::string text = "CREATE SEQUENCE " + mssql_qualified_name(json_as_text(cell_at(row, 0)), text_or_empty(row, 1)) +
                     " AS " + text_or_empty(row, 2) + " START WITH " + text_or_empty(row, 3) + " INCREMENT BY " +
                     text_or_empty(row, 4) + " MINVALUE " + text_or_empty(row, 5) + " MAXVALUE " +
                     text_or_empty(row, 6);
  return text + (json_as_bool(cell_at(row, 7)) ? " CYCLE;" : " NO CYCLE;");
}

std::optional<std::string> synonym_text(const std::vector<ResultRow>& rows) {
  if (rows.empty()) return std::nullopt;
  const ResultRow& row = rows.front();
  // base_object_name comes from the server already quoted and may have several parts, so it is not
  // quoted again.
  return "CREATE SYNONYM " + mssql_qualified_name(json_as_text(cell_at(row, 0)), text_or_empty(row, 1)) + " FOR " +
         text_or_empty(row, 2) + ";";
}

// Reads only the first two columns, schema and name, which lets queries with different further
// columns share it.
void add_ref(std::vector<DependencyRef>& list, const ResultRow& row, ObjectKind kind, std::string via) {
  DependencyRef ref{DbObject{json_as_text(cell_at(row, 0)), text_or_empty(row, 1), kind, std::nullopt, std::nullopt},
                    std::move(via)};
  // OBJECT_NAME gives NULL for an object that is gone or hidden from the login; such a row has no
  // name to show.
  if (ref.object.name.empty()) return;
  // Several rows can lead to the same reference, for instance one per column used; the first stays
  // and keeps its place.
  if (std::find(list.begin(), list.end(), ref) == list.end()) list.push_back(std::move(ref));
}

ObjectKind kind_at(const ResultRow& row, std::size_t index) {
  return parse_object_kind(text_or_empty(row, index)).value_or(ObjectKind::table);
}

bool is_routine(ObjectKind kind) { return kind == ObjectKind::function || kind == ObjectKind::procedure; }

Result<void> collect(SqlSession& session, std::string_view sql, std::int64_t id,
                     const std::function<void(const ResultRow&)>& each) {
  // The whole result is read before the first callback, so a failed query adds nothing to the
  // lists.
  auto rows = catalog_rows(session, sql, {id});
  if (!rows) return fail(std::move(rows).error());
  for (const ResultRow& row : *rows) each(row);
  return {};
}

}  // namespace

Result<std::vector<DbObject>> MssqlSession::do_list_objects() {
  auto rows = catalog_rows(*this, list_objects_sql());
  if (!rows) return fail(std::move(rows).error());
  return collect_db_objects(*rows);
}

Result<std::optional<std::string>> MssqlSession::do_object_definition(const DbObject& object) {
  const bool sequence = object.kind == ObjectKind::sequence;
  const bool synonym = object.kind == ObjectKind::synonym;
  // Kinds without a definition, such as tables, are answered with an empty optional before any
  // query runs.
  if (!has_stored_text(object.kind) && !sequence && !synonym) return std::optional<std::string>();
  auto id = object_id_of(*this, object);
  if (!id) return fail(std::move(id).error());
  if (!*id) return std::optional<std::string>();
  auto rows = catalog_rows(*this, sequence ? kSequence : synonym ? kSynonym : kDefinition, {**id});
  if (!rows) return fail(std::move(rows).error());
  if (sequence) return sequence_text(*rows);
  if (synonym) return synonym_text(*rows);
  if (rows->empty()) return std::optional<std::string>();
  return json_as_text(cell_at(rows->front(), 0));
}

Result<ObjectDependencies> MssqlSession::do_object_dependencies(const DbObject& object) {
  auto id = object_id_of(*this, object);
  if (!id) return fail(std::move(id).error());
  // An object that can't be found is an error here, whereas do_object_definition answers it with
  // an empty optional.
  if (!*id) {
    return fail(
        AppError::query(std::string(object_kind_word(object.kind)) + " " + object_label(object) + " wasn't found."));
  }
  ObjectDependencies deps;
  deps.note = std::string(kNote);
  const std::int64_t object_id = **id;
  // The first three reads fill depends_on and the last three referenced_by, in the order shown to
  // the caller. All six run whatever the object's kind; those that don't apply return no rows. The
  // callbacks hold `deps` by reference, so they must not outlive this call.
  const std::pair<std::string, std::function<void(const ResultRow&)>> reads[] = {
      {dependency_sql("referenced_id", "referencing_id"),
       [&](const ResultRow& row) {
         const ObjectKind kind = kind_at(row, 2);
         add_ref(deps.depends_on, row, kind, is_routine(kind) ? "calls it" : "reads it");
       }},
      {std::string(kForeignKeysOut),
       [&](const ResultRow& row) {
         add_ref(deps.depends_on, row, ObjectKind::table, "foreign key " + text_or_empty(row, 2));
       }},
      {std::string(kTriggerParent),
       [&](const ResultRow& row) { add_ref(deps.depends_on, row, ObjectKind::table, "fires on it"); }},
      {dependency_sql("referencing_id", "referenced_id"),
       [&](const ResultRow& row) {
         const ObjectKind kind = kind_at(row, 2);
         add_ref(deps.referenced_by, row, kind, kind == ObjectKind::trigger ? "trigger uses it" : "uses it");
       }},
      {std::string(kForeignKeysIn),
       [&](const ResultRow& row) {
         add_ref(deps.referenced_by, row, ObjectKind::table, "foreign key " + text_or_empty(row, 2));
       }},
      {std::string(kTriggersOn),
       [&](const ResultRow& row) { add_ref(deps.referenced_by, row, ObjectKind::trigger, "trigger on it"); }},
  };
  for (const auto& [sql, each] : reads) {
    // One failed read fails the whole answer, and what earlier reads gathered is dropped.
    if (auto read = collect(*this, sql, object_id, each); !read) return fail(std::move(read).error());
  }
  return deps;
}

}  // namespace pelmar
