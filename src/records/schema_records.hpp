// What the schema tools exchange with the front end: snapshot records, the
// migration plan and the diff replies, partition and routine replies, and the
// foreign-key draft of a data-map link.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "records/catalog_details.hpp"
#include "records/field_keys.hpp"
#include "records/record_fields.hpp"
#include "records/table_identity.hpp"
#include "records/table_structure.hpp"

namespace pelmar {

// ------------------------------------------------------------- snapshot --

// A partition of a PostgreSQL partitioned table, kept with the table at the
// root of its tree; a partition partitioned itself has its own below it.
struct SnapPartition {
  TableInfo table;
  TableInfo parent;                               // the table it is a partition of
  std::string bound;                              // as the server writes it: "FOR VALUES ..." or "DEFAULT"
  std::optional<std::string> key = std::nullopt;  // its own partition key, where it is partitioned
  // Its indexes of its own, not attached to one of its parent's; unknown in
  // a file written before they were kept.
  std::optional<std::vector<StructIndex>> indexes = std::nullopt;

  static constexpr std::string_view kRecordName = "SnapPartition";
  static constexpr auto record_fields() {
    return std::tuple{record::required("table", &SnapPartition::table),
                      record::required("parent", &SnapPartition::parent),
                      record::required("bound", &SnapPartition::bound), record::omitted("key", &SnapPartition::key),
                      record::omitted("indexes", &SnapPartition::indexes)};
  }
  bool operator==(const SnapPartition&) const = default;
};

struct TableSnap {
  TableInfo table;
  TableStructure structure;
  std::vector<std::string> pk;  // primary-key column names
  // A partitioned table's partitions, depth first; the key is left out of
  // the file for every other table.
  std::optional<std::vector<SnapPartition>> partitions = std::nullopt;

  static constexpr std::string_view kRecordName = "TableSnap";
  static constexpr auto record_fields() {
    return std::tuple{record::required("table", &TableSnap::table),
                      record::required("structure", &TableSnap::structure), record::required("pk", &TableSnap::pk),
                      record::omitted("partitions", &TableSnap::partitions)};
  }
  bool operator==(const TableSnap&) const = default;
};

struct ObjectSnap {
  DbObject object;
  std::optional<std::string> definition;
  std::optional<std::string> drop_sql;
  // MySQL: the sql_mode the routine, trigger or event was created under,
  // which decides what it computes; absent where it couldn't be read. Read
  // from the live server only: a baseline file doesn't hold it.
  std::optional<std::string> sql_mode = std::nullopt;

  static constexpr std::string_view kRecordName = "ObjectSnap";
  static constexpr auto record_fields() {
    return std::tuple{record::required("object", &ObjectSnap::object),
                      record::optional("definition", &ObjectSnap::definition),
                      record::defaulted("dropSql", &ObjectSnap::drop_sql)};
  }
  bool operator==(const ObjectSnap&) const = default;
};

struct SchemaSnapshot {
  std::string format;  // the snapshot file's marker
  std::uint32_t version = 0;
  SqlEngine engine = SqlEngine::mysql;
  std::string taken_at;
  std::string source;
  std::vector<TableSnap> tables;
  std::vector<ObjectSnap> objects;

  static constexpr std::string_view kRecordName = "SchemaSnapshot";
  static constexpr auto record_fields() {
    return std::tuple{
        record::required("format", &SchemaSnapshot::format),   record::required("version", &SchemaSnapshot::version),
        record::required("engine", &SchemaSnapshot::engine),   record::defaulted("takenAt", &SchemaSnapshot::taken_at),
        record::defaulted("source", &SchemaSnapshot::source),  record::required("tables", &SchemaSnapshot::tables),
        record::defaulted("objects", &SchemaSnapshot::objects)};
  }
  bool operator==(const SchemaSnapshot&) const = default;
};

// The seven keys; anything else is skipped.
constexpr std::optional<std::size_t> match_schema_snapshot_field(std::string_view key) {
  return field_index<SchemaSnapshot>(key);
}

// ------------------------------------------------------ migration plan --

// Statements run ordered by phase in this order, then rank, then the plan
// item's position, then the statement's position within its item.
enum class MigrationPhase {
  dropObjects,
  dropForeignKeys,
  dropKeys,
  createTables,
  columns,
  dropColumns,
  addKeys,
  addForeignKeys,
  objects,
  dropTables
};
constexpr auto enum_names(MigrationPhase) {
  return std::array<std::string_view, 10>{"dropObjects", "dropForeignKeys", "dropKeys", "createTables",
                                          "columns",     "dropColumns",     "addKeys",  "addForeignKeys",
                                          "objects",     "dropTables"};
}

struct PlanStatement {
  MigrationPhase phase = MigrationPhase::dropObjects;
  std::uint64_t rank = 0;  // order within the phase
  std::string sql;
  bool code = false;  // a code object's definition, checked as such rather than as DDL

  static constexpr std::string_view kRecordName = "PlanStatement";
  static constexpr auto record_fields() {
    return std::tuple{record::required("phase", &PlanStatement::phase), record::required("rank", &PlanStatement::rank),
                      record::required("sql", &PlanStatement::sql), record::required("code", &PlanStatement::code)};
  }
  bool operator==(const PlanStatement&) const = default;
};

struct PlanRisk {
  std::string text;
  std::optional<std::string> check;        // read-only query counting the rows at risk
  std::optional<std::string> check_label;  // the words after such a count

  static constexpr std::string_view kRecordName = "PlanRisk";
  static constexpr auto record_fields() {
    return std::tuple{record::required("text", &PlanRisk::text), record::optional("check", &PlanRisk::check),
                      record::optional("checkLabel", &PlanRisk::check_label)};
  }
  bool operator==(const PlanRisk&) const = default;
};

struct PlanItem {
  std::string id;
  std::string table;
  std::string kind;
  std::string action;  // create, alter or drop
  std::string summary;
  std::vector<PlanStatement> up;
  std::vector<PlanStatement> down;
  std::optional<std::string> lossy;  // why reverting loses data
  bool manual = false;               // needs review; never run
  bool selected = false;
  std::vector<std::string> warnings;
  std::vector<PlanRisk> risks;

  static constexpr std::string_view kRecordName = "PlanItem";
  static constexpr auto record_fields() {
    return std::tuple{record::required("id", &PlanItem::id),
                      record::required("table", &PlanItem::table),
                      record::required("kind", &PlanItem::kind),
                      record::required("action", &PlanItem::action),
                      record::required("summary", &PlanItem::summary),
                      record::required("up", &PlanItem::up),
                      record::required("down", &PlanItem::down),
                      record::optional("lossy", &PlanItem::lossy),
                      record::required("manual", &PlanItem::manual),
                      record::required("selected", &PlanItem::selected),
                      record::required("warnings", &PlanItem::warnings),
                      record::required("risks", &PlanItem::risks)};
  }
  bool operator==(const PlanItem&) const = default;
};

// ---------------------------------------------------------- diff replies --

struct SchemaDiffReply {
  std::vector<std::string> summary;
  std::string script;  // of the items that start selected
  std::string down_script;
  std::uint64_t creates = 0;
  std::uint64_t drops = 0;
  std::uint64_t alters = 0;
  std::vector<std::string> warnings;
  std::vector<PlanItem> items;
  bool transactional = false;
  std::optional<SqlEngine> flavor;
  std::optional<std::string> diff_id;  // none when no result was kept

  static constexpr std::string_view kRecordName = "SchemaDiffReply";
  static constexpr auto record_fields() {
    return std::tuple{record::required("summary", &SchemaDiffReply::summary),
                      record::required("script", &SchemaDiffReply::script),
                      record::required("downScript", &SchemaDiffReply::down_script),
                      record::required("creates", &SchemaDiffReply::creates),
                      record::required("drops", &SchemaDiffReply::drops),
                      record::required("alters", &SchemaDiffReply::alters),
                      record::required("warnings", &SchemaDiffReply::warnings),
                      record::required("items", &SchemaDiffReply::items),
                      record::required("transactional", &SchemaDiffReply::transactional),
                      record::optional("flavor", &SchemaDiffReply::flavor),
                      record::optional("diffId", &SchemaDiffReply::diff_id)};
  }
  bool operator==(const SchemaDiffReply&) const = default;
};

struct DiffScriptReply {
  std::string script;
  std::string down_script;
  std::uint64_t statements = 0;            // 0 when the final check refused
  std::optional<std::string> apply_token;  // one-time handle for exactly these statements
  std::optional<std::string> down_token;
  std::optional<std::string> refused;  // the final check's message

  static constexpr std::string_view kRecordName = "DiffScriptReply";
  static constexpr auto record_fields() {
    return std::tuple{record::required("script", &DiffScriptReply::script),
                      record::required("downScript", &DiffScriptReply::down_script),
                      record::required("statements", &DiffScriptReply::statements),
                      record::optional("applyToken", &DiffScriptReply::apply_token),
                      record::optional("downToken", &DiffScriptReply::down_token),
                      record::optional("refused", &DiffScriptReply::refused)};
  }
  bool operator==(const DiffScriptReply&) const = default;
};

struct ApplyItemResult {
  std::string item_id;
  std::string summary;
  std::string text;
  std::optional<std::string> check_label;
  std::optional<std::int64_t> count;  // none when the check was not run
  std::optional<std::string> error;

  static constexpr std::string_view kRecordName = "ApplyItemResult";
  static constexpr auto record_fields() {
    return std::tuple{record::required("itemId", &ApplyItemResult::item_id),
                      record::required("summary", &ApplyItemResult::summary),
                      record::required("text", &ApplyItemResult::text),
                      record::optional("checkLabel", &ApplyItemResult::check_label),
                      record::optional("count", &ApplyItemResult::count),
                      record::optional("error", &ApplyItemResult::error)};
  }
  bool operator==(const ApplyItemResult&) const = default;
};

struct RiskPreviewReply {
  static constexpr std::string_view kSuggestion =
      "To try the migration itself, copy the database first (Export database, or Copy to connection into a scratch "
      "database) and apply it there.";

  std::vector<ApplyItemResult> risks;
  bool counted = false;  // the checks ran against a live connection
  std::string suggestion;

  static constexpr std::string_view kRecordName = "RiskPreviewReply";
  static constexpr auto record_fields() {
    return std::tuple{record::required("risks", &RiskPreviewReply::risks),
                      record::required("counted", &RiskPreviewReply::counted),
                      record::required("suggestion", &RiskPreviewReply::suggestion)};
  }
  bool operator==(const RiskPreviewReply&) const = default;
};

struct DiffApplyReply {
  std::uint64_t statements = 0;
  bool transactional = false;
  std::uint64_t elapsed_ms = 0;

  static constexpr std::string_view kRecordName = "DiffApplyReply";
  static constexpr auto record_fields() {
    return std::tuple{record::required("statements", &DiffApplyReply::statements),
                      record::required("transactional", &DiffApplyReply::transactional),
                      record::required("elapsedMs", &DiffApplyReply::elapsed_ms)};
  }
  bool operator==(const DiffApplyReply&) const = default;
};

// ------------------------------------------------- code-object replies --

// One table of the database (partitioned or not).
struct TableDetails {
  std::optional<std::string> schema;
  std::string name;
  std::optional<std::int64_t> row_estimate;
  std::optional<std::int64_t> size_bytes;
  std::optional<std::int64_t> partitions;

  static constexpr std::string_view kRecordName = "TableDetails";
  static constexpr auto record_fields() {
    return std::tuple{record::optional("schema", &TableDetails::schema), record::required("name", &TableDetails::name),
                      record::optional("rowEstimate", &TableDetails::row_estimate),
                      record::optional("sizeBytes", &TableDetails::size_bytes),
                      record::optional("partitions", &TableDetails::partitions)};
  }
  bool operator==(const TableDetails&) const = default;
};

struct PartitionInfo {
  std::optional<std::string> schema;
  std::string name;
  std::optional<std::string> bound;
  std::optional<std::int64_t> row_estimate;
  std::optional<std::int64_t> size_bytes;
  std::optional<TableKind> kind;

  static constexpr std::string_view kRecordName = "PartitionInfo";
  static constexpr auto record_fields() {
    return std::tuple{record::optional("schema", &PartitionInfo::schema),
                      record::required("name", &PartitionInfo::name),
                      record::optional("bound", &PartitionInfo::bound),
                      record::optional("rowEstimate", &PartitionInfo::row_estimate),
                      record::optional("sizeBytes", &PartitionInfo::size_bytes),
                      record::optional("kind", &PartitionInfo::kind)};
  }
  bool operator==(const PartitionInfo&) const = default;
};

struct TablePartitions {
  std::optional<std::string> method;
  std::vector<PartitionInfo> partitions;

  static constexpr std::string_view kRecordName = "TablePartitions";
  static constexpr auto record_fields() {
    return std::tuple{record::optional("method", &TablePartitions::method),
                      record::required("partitions", &TablePartitions::partitions)};
  }
  bool operator==(const TablePartitions&) const = default;
};

// One statement a partition needs beyond its parent's: an index or a
// constraint of its own. A foreign key waits until the data is in.
struct PartitionStatement {
  std::string sql;
  bool foreign_key = false;
  bool operator==(const PartitionStatement&) const = default;
};

// A foreign key proposed for a data-map link.
struct ForeignKeyDraft {
  TableInfo table;
  std::string name;
  std::vector<std::string> columns;
  TableInfo ref_table;
  std::vector<std::string> ref_columns;

  static constexpr std::string_view kRecordName = "ForeignKeyDraft";
  static constexpr auto record_fields() {
    return std::tuple{record::required("table", &ForeignKeyDraft::table),
                      record::required("name", &ForeignKeyDraft::name),
                      record::required("columns", &ForeignKeyDraft::columns),
                      record::required("refTable", &ForeignKeyDraft::ref_table),
                      record::required("refColumns", &ForeignKeyDraft::ref_columns)};
  }
  bool operator==(const ForeignKeyDraft&) const = default;
};

}  // namespace pelmar
