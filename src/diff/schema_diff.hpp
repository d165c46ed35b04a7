// The schema diff driver: two sides (tables and code objects) compared into
// a SchemaDiff, translating the source tables first when the engines
// differ; the migration and down scripts of a selection; and the
// translation of one table to another engine. Pure: any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "records/catalog_details.hpp"
#include "records/schema_records.hpp"

namespace pelmar {

using SchemaDiff = SchemaDiffReply;

struct DiffOptions {
  std::vector<TypeOverride> type_overrides;
  std::vector<ObjectSnap> source_objects;
  std::vector<ObjectSnap> target_objects;
  SqlEngine source_engine = SqlEngine::postgres;
  SqlEngine target_engine = SqlEngine::postgres;
  bool include_drops = false;
  bool create_or_alter = true;  // SQL Server targets only
};

SchemaDiff diff_schemas(const std::vector<TableSnap>& source, const std::vector<TableSnap>& target,
                        const DiffOptions& options);
SchemaDiff assemble_schema_diff(std::vector<PlanItem> items, SqlEngine engine, const std::vector<std::string>& notes);

enum class PlanDirection;
// The script of a selection (none: each item's `selected`) in one direction;
// `notes` head the migration script's warnings.
std::string migration_script_text(const std::vector<PlanItem>& items,
                                  const std::optional<std::vector<std::string>>& selection, SqlEngine engine,
                                  PlanDirection direction, const std::vector<std::string>& notes);

// One source table as the target engine would hold it; every loss is a warning.
TableSnap translate_table(const TableSnap& table, SqlEngine source, SqlEngine target,
                          const std::vector<TypeOverride>& overrides, std::vector<std::string>& warnings);
std::vector<TableSnap> translate_tables(const std::vector<TableSnap>& tables, SqlEngine source, SqlEngine target,
                                        const std::vector<TypeOverride>& overrides, std::vector<std::string>& notes);

}  // namespace pelmar
