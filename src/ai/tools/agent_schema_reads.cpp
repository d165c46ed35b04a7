/*
 * Reads keys, comments, structures and definitions through a driver or session and masks what
 * carries catalog text before handing it back. A failed read is passed on as an error, except in
 * the index usage reader, which blanks the names instead. For a diff, agent_schema_for_diff has to
 * run first, because shown_schema_text relies on the names it collects and the hidden columns it
 * points to. The dump takes another path: its scripting callbacks are replaced, so masking happens
 * while the statements are being written.
 */
#include "ai/tools/agent_schema_reads.hpp"

#include <algorithm>
#include <map>

#include "ai/secrets/secret_masking.hpp"
#include "commands/schema_dump.hpp"
#include "drivers/mod/driver.hpp"
#include "gate/redact/error_masking.hpp"
#include "gate/redact/hidden_columns.hpp"
#include "gate/redact/schema_text_mask.hpp"
#include "records/catalog_details.hpp"
#include "records/connection_config.hpp"
#include "records/definition_match.hpp"
#include "records/server_info.hpp"
#include "script/table_scripts.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

// The dump's scripting with every text it writes taken from the masked
// copy, the guards still judging the database's own.
SchemaScripting masked_scripting(const SchemaScripting& plain, const HiddenColumns& gate, Engine engine, bool& masked) {
  if (!schema_mask_applies(gate)) return plain;
  // The callbacks set below hold references to `plain`, `gate` and `masked`, so the returned
  // scripting must not outlive them. The flag changes while the callbacks run, not by the time
  // this function returns.
  SchemaScripting scripting = plain;
  const auto shown_of = [&gate, engine, &masked](const TableStructure& structure) {
    TableStructure shown = structure;
    // The mask call stands first so that it runs even when the flag is already set; the other way
    // round, `||` would skip it and every table after the first masked one would come out raw.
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
  // Wrapped only when the plain scripting has one, so an unset callback stays unset for code that
  // tests it.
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
      // Judged once from the partition method and applied to all the bounds, since a bound such as
      // FROM ('A') TO ('M') holds values without naming the column they belong to.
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

TableComments shown_comments(TableComments table, const HiddenColumns& hidden) {
  // Works on the table as a whole: one hidden column is enough to drop the table's comment and
  // those of its other columns too.
  const bool hiding = schema_mask_applies(hidden) && has_hidden_columns(hidden, table.table);
  table.table_comment =
      table.table_comment && !hiding ? std::optional(mask_secrets(*table.table_comment)) : std::nullopt;
  std::map<std::string, std::string> kept;
  if (!hiding) {
    for (const auto& [column, text] : table.column_comments) {
      // Still tested column by column when the table as a whole isn't hiding, so a column the
      // rules name loses its comment either way.
      if (!is_hidden_column(hidden, column)) kept.emplace(column, mask_secrets(text));
    }
  }
  table.column_comments = std::move(kept);
  return table;
}

// The line as the agent may read it; none when the term stood only in what
// the mask took.
std::optional<std::string> shown_match_line(std::string_view line, std::string_view lowered_term,
                                            const HiddenColumns& hidden, Engine engine, bool& masked) {
  std::string shown = mask_secrets(line);
  if (!schema_mask_applies(hidden)) return shown;
  // A flag of its own, merged into `masked` only once the line is known to be kept, so a dropped
  // line leaves the caller's flag as it was.
  bool line_masked = false;
  shown = mask_schema_text(hidden, engine, SchemaTextKind::fragment, shown, line_masked);
  // `lowered_term` must already be lower case, as only the line is lowered here. For the term sc-7
  // and a line ending in = 'SC-7-VIEW', the masked literal no longer holds the term and the line
  // is dropped.
  if (unicode_lower(shown).find(lowered_term) == std::string::npos) return std::nullopt;
  masked = masked || line_masked;
  return shown;
}

}  // namespace

Result<std::vector<std::string>> agent_primary_key(SqlDriver& driver, const TableInfo& table) {
  return driver.primary_key(table);
}

Result<std::vector<IncomingForeignKey>> agent_incoming_keys(SqlDriver& driver, const TableInfo& table,
                                                            const HiddenColumns& hidden, bool& masked) {
  auto keys = driver.incoming_foreign_keys(table);
  if (!keys) return keys;
  masked = mask_incoming_keys(hidden, *keys) || masked;
  return keys;
}

Result<std::vector<TableComments>> agent_schema_comments(SqlDriver& driver, const HiddenColumns& hidden) {
  auto tables = driver.schema_columns();
  if (!tables) return tables;
  // The row is moved into the by-value parameter and the result assigned back to its place, so the
  // order and number of tables stay as read.
  for (TableComments& table : *tables) table = shown_comments(std::move(table), hidden);
  return tables;
}

Result<std::vector<DefinitionMatch>> agent_definition_matches(SqlSession& session, std::string_view term,
                                                              std::uint64_t limit, const HiddenColumns& hidden,
                                                              Engine engine, bool& masked) {
  // The limit applies to the search, before any line is dropped, so the answer can be shorter: 20
  // objects found, 3 of them left without lines, gives 17.
  auto found = session.search_definitions(term, limit);
  if (!found) return found;
  const std::string lowered_term = unicode_lower(term);
  std::vector<DefinitionMatch> matches;
  for (DefinitionMatch& match : *found) {
    std::vector<std::string> kept;
    for (const std::string& line : match.lines) {
      if (auto shown = shown_match_line(line, lowered_term, hidden, engine, masked)) kept.push_back(std::move(*shown));
    }
    match.lines = std::move(kept);
    if (!match.lines.empty()) matches.push_back(std::move(match));
  }
  return matches;
}

Result<AgentTableStructure> agent_table_structure(SqlDriver& driver, const TableInfo& table,
                                                  const HiddenColumns& hidden, Engine engine, bool& masked) {
  auto actual = driver.table_structure(table);
  if (!actual) return fail(std::move(actual).error());
  AgentTableStructure read{std::move(*actual), {}};
  // Copied before masking, because the mask edits its argument in place and `actual` has to keep
  // the database's texts.
  read.shown = read.actual;
  masked = mask_table_structure(hidden, engine, read.shown) || masked;
  return read;
}

Result<TableStructure> agent_table_columns(SqlDriver& driver, const TableInfo& table) {
  auto structure = driver.table_structure(table);
  if (!structure) return fail(std::move(structure).error());
  TableStructure columns;
  for (const StructColumn& column : structure->columns) {
    // Fields are copied by name into a fresh column rather than cleared from the one read, so a
    // field added to StructColumn later stays out until it is copied here.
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
  // Two levels of absence: a failed read is an error, while a read that worked but found no text
  // is a success holding an empty optional.
  if (!*actual) return std::optional<AgentViewDefinition>();
  // Has to come before the return below, which moves the raw text away.
  std::string shown = mask_schema_text(hidden, engine, SchemaTextKind::definition, **actual, masked);
  return std::optional(AgentViewDefinition{std::move(**actual), std::move(shown)});
}

Result<std::optional<std::string>> agent_object_definition(SqlSession& session, const DbObject& object,
                                                           const HiddenColumns& hidden, Engine engine, bool& masked) {
  auto text = session.object_definition(object);
  if (!text) return fail(std::move(text).error());
  // Replaced in place, so the raw text isn't handed back; an empty optional passes through
  // unchanged.
  if (*text) **text = mask_schema_text(hidden, engine, object_text_kind(object.kind), **text, masked);
  return text;
}

bool mask_agent_index_usage(SqlDriver& driver, const TableInfo& table, const HiddenColumns& hidden, Engine engine,
                            std::vector<IndexUsage>& indexes) {
  // Checked first so that no structure is read when there is nothing to mask.
  if (!schema_mask_applies(hidden) || indexes.empty()) return false;
  auto structure = driver.table_structure(table);
  if (!structure) {
    // Without the structure there is no telling which indexes cover a hidden column, so all of
    // them lose their name and definition, and the read error itself is not reported. The other
    // fields of the row stay.
    for (IndexUsage& index : indexes) {
      index.name = std::string(kRedacted);
      index.definition.reset();
    }
    return true;
  }
  return mask_index_usage(hidden, engine, *structure, indexes);
}

namespace {

// The raw names of the indexes, constraints and foreign keys that the mask of
// a table's structure replaces.
void collect_masked_names(const HiddenColumns& hidden, Engine engine, const TableStructure& actual,
                          std::vector<std::string>& names) {
  // The masked copy is made just to be compared with the raw structure and is then thrown away.
  TableStructure shown = actual;
  if (!mask_table_structure(hidden, engine, shown)) return;
  const auto collect = [&names](const auto& raw, const auto& masked) {
    // Entries are paired by position, which relies on the mask keeping their order. If raw entry 0
    // is club_code_sc and masked entry 0 has another name, club_code_sc is collected; entries with
    // equal names are skipped.
    for (std::size_t at = 0; at < raw.size() && at < masked.size(); ++at) {
      if (masked[at].name != raw[at].name) names.push_back(raw[at].name);
    }
  };
  collect(actual.indexes, shown.indexes);
  collect(actual.constraints, shown.constraints);
  collect(actual.foreign_keys, shown.foreign_keys);
}

}  // namespace

Result<AgentSchemaForDiff> agent_schema_for_diff(TaskRuntime& runtime, SqlDriver& driver, const HiddenColumns& hidden,
                                                 Engine engine) {
  auto schema = snapshot_schema(runtime, driver);
  if (!schema) return fail(std::move(schema).error());
  // Stores the address of `hidden`, not a copy, so the caller's object has to live as long as the
  // returned side.
  AgentSchemaForDiff side{std::move(*schema), {}, &hidden};
  // With nothing to mask, the list of names stays empty and the snapshot is returned as read.
  if (!schema_mask_applies(hidden)) return side;
  for (const TableSnap& table : side.actual.tables) {
    collect_masked_names(hidden, engine, table.structure, side.masked_names);
    if (!table.partitions) continue;
    // A partition's own indexes are over its parent's columns.
    for (const SnapPartition& partition : *table.partitions) {
      if (!partition.indexes) continue;
      collect_masked_names(hidden, engine, TableStructure{table.structure.columns, *partition.indexes},
                           side.masked_names);
    }
  }
  // Longest first, so a name inside another is not masked before it.
  std::ranges::sort(side.masked_names, [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return side;
}

std::string shown_schema_text(const AgentSchemaForDiff& side, Engine engine, std::string_view text, bool& masked) {
  // A side without hidden columns, as a default one has, gives the text back unchanged and leaves
  // `masked` alone.
  if (side.hidden == nullptr || !schema_mask_applies(*side.hidden)) return std::string(text);
  // Names are looked for first, while the text still reads as it was written; the fragment mask
  // then works on the result.
  const std::string named = mask_names(text, side.masked_names, masked);
  return mask_schema_text(*side.hidden, engine, SchemaTextKind::fragment, named, masked);
}

Result<std::string> masked_schema_dump(SqlDriver& driver, const SchemaScripting& scripting, const HiddenColumns& hidden,
                                       Engine engine, bool& masked) {
  // The temporary scripting lives until the dump call has returned, so its references stay valid
  // for the whole run, and `masked` is final only after it.
  return schema_dump_text(driver, masked_scripting(scripting, hidden, engine, masked));
}

}  // namespace pelmar
