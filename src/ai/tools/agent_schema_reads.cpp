#include "ai/tools/agent_schema_reads.hpp"

#include "ai/redact/error_masking.hpp"
#include "ai/redact/hidden_columns.hpp"
#include "ai/redact/schema_text_mask.hpp"
#include "commands/schema_dump.hpp"
#include "drivers/mod/driver.hpp"
#include "records/connection_config.hpp"
#include "records/server_info.hpp"
#include "script/table_scripts.hpp"

namespace pelmar {

namespace {

// The dump's scripting with every text it writes taken from the masked
// copy, the guards still judging the database's own.
SchemaScripting masked_scripting(const SchemaScripting& plain, const HiddenColumns& gate, Engine engine, bool& masked) {
  if (!schema_mask_applies(gate)) return plain;
  SchemaScripting scripting = plain;
  const auto shown_of = [&gate, engine, &masked](const TableStructure& structure) {
    TableStructure shown = structure;
    masked = mask_table_structure(gate, engine, shown) || masked;
    return shown;
  };
  scripting.script_create_table = [shown_of](const TableInfo& table, const TableStructure& structure,
                                             const std::vector<std::string>& key_columns, SqlEngine sql_engine,
                                             std::vector<std::string>& warnings) {
    return script_create_table_shown(table, structure, shown_of(structure), key_columns, sql_engine, warnings);
  };
  scripting.script_foreign_keys = [shown_of](const TableInfo& table, const TableStructure& structure,
                                             SqlEngine sql_engine, std::vector<std::string>& warnings) {
    return script_foreign_keys_shown(table, structure, shown_of(structure), sql_engine, warnings);
  };
  scripting.script_view_definition = [&gate, engine, &masked](const TableInfo& view, std::string_view definition,
                                                              SqlEngine sql_engine,
                                                              std::vector<std::string>& warnings) {
    const std::string shown = mask_schema_text(gate, engine, SchemaTextKind::definition, definition, masked);
    return script_view_definition_shown(view, definition, shown, sql_engine, warnings);
  };
  if (plain.partition_statements) {
    // A partition's own indexes and constraints are the catalog's texts too.
    scripting.partition_statements = [&plain, &gate, engine, &masked](
                                         SqlDriver& driver,
                                         const TableInfo& partition) -> Result<std::vector<PartitionStatement>> {
      auto statements = plain.partition_statements(driver, partition);
      if (!statements) return statements;
      for (PartitionStatement& statement : *statements) {
        statement.sql = mask_schema_text(gate, engine, SchemaTextKind::definition, statement.sql, masked);
      }
      return statements;
    };
  }
  if (plain.table_partitions) {
    // Bounds over a hidden partition key are its values.
    scripting.table_partitions = [&plain, &gate, engine, &masked](SqlDriver& driver,
                                                                  const TableInfo& table) -> Result<TablePartitions> {
      auto partitions = plain.table_partitions(driver, table);
      if (!partitions) return partitions;
      const bool hidden_key = partitions->method && names_hidden_column(gate, *partitions->method, false);
      for (PartitionInfo& partition : partitions->partitions) {
        if (partition.bound) {
          partition.bound = mask_schema_text(gate, engine, SchemaTextKind::owned, *partition.bound, masked, hidden_key);
        }
      }
      return partitions;
    };
  }
  return scripting;
}

}  // namespace

Result<AgentTableStructure> agent_table_structure(SqlDriver& driver, const TableInfo& table,
                                                  const HiddenColumns& hidden, Engine engine, bool& masked) {
  auto actual = driver.table_structure(table);
  if (!actual) return fail(std::move(actual).error());
  AgentTableStructure read{std::move(*actual), {}};
  read.shown = read.actual;
  masked = mask_table_structure(hidden, engine, read.shown) || masked;
  return read;
}

Result<TableStructure> agent_table_columns(SqlDriver& driver, const TableInfo& table) {
  auto structure = driver.table_structure(table);
  if (!structure) return fail(std::move(structure).error());
  TableStructure columns;
  for (const StructColumn& column : structure->columns) {
    StructColumn kept;
    kept.name = column.name;
    kept.data_type = column.data_type;
    kept.nullable = column.nullable;
    kept.is_pk = column.is_pk;
    kept.is_computed = column.is_computed;
    columns.columns.push_back(std::move(kept));
  }
  return columns;
}

Result<std::optional<AgentViewDefinition>> agent_view_definition(SqlDriver& driver, const TableInfo& view,
                                                                 const HiddenColumns& hidden, Engine engine,
                                                                 bool& masked) {
  auto actual = driver.view_definition(view);
  if (!actual) return fail(std::move(actual).error());
  if (!*actual) return std::optional<AgentViewDefinition>();
  std::string shown = mask_schema_text(hidden, engine, SchemaTextKind::definition, **actual, masked);
  return std::optional(AgentViewDefinition{std::move(**actual), std::move(shown)});
}

Result<std::optional<std::string>> agent_object_definition(SqlSession& session, const DbObject& object,
                                                           const HiddenColumns& hidden, Engine engine, bool& masked) {
  auto text = session.object_definition(object);
  if (!text) return fail(std::move(text).error());
  if (*text) **text = mask_schema_text(hidden, engine, object_text_kind(object.kind), **text, masked);
  return text;
}

bool mask_agent_index_usage(SqlDriver& driver, const TableInfo& table, const HiddenColumns& hidden, Engine engine,
                            std::vector<IndexUsage>& indexes) {
  if (!schema_mask_applies(hidden) || indexes.empty()) return false;
  auto structure = driver.table_structure(table);
  if (!structure) {
    for (IndexUsage& index : indexes) {
      index.name = std::string(kRedacted);
      index.definition.reset();
    }
    return true;
  }
  return mask_index_usage(hidden, engine, *structure, indexes);
}

Result<SchemaRead> masked_schema_snapshot(TaskRuntime& runtime, SqlDriver& driver, const HiddenColumns& hidden,
                                          Engine engine, bool& masked) {
  auto schema = snapshot_schema(runtime, driver);
  if (!schema) return fail(std::move(schema).error());
  masked = mask_schema_snapshot(hidden, engine, schema->tables, schema->objects) || masked;
  return schema;
}

Result<std::string> masked_schema_dump(SqlDriver& driver, const SchemaScripting& scripting, const HiddenColumns& hidden,
                                       Engine engine, bool& masked) {
  return schema_dump_text(driver, masked_scripting(scripting, hidden, engine, masked));
}

}  // namespace pelmar
