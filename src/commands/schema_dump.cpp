/*
 * Writes a database's schema as one SQL script that can be replayed. The object list is first
 * cleared of what can't be written, then tables and views are scripted into a ScriptedSchema, and
 * each table's text gets its sequences and then its partitions. The steps add to the same warnings
 * and foreign keys, so the script is put together last, when the header can name every warning.
 * Failed reads mostly end the dump with an error, while gaps that leave a usable script become
 * warnings.
 */
#include "commands/schema_dump.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <map>
#include <utility>

#include <nlohmann/json.hpp>

#include "commands/command_guards.hpp"
#include "commands/dump_table_kinds.hpp"
#include "dispatch/window_labels.hpp"
#include "drivers/mod/driver.hpp"
#include "drivers/mod/result_stream.hpp"
#include "gate/read_tx/read_only_tx.hpp"
#include "records/catalog_details.hpp"
#include "records/schema_records.hpp"
#include "records/table_identity.hpp"
#include "records/table_structure.hpp"
#include "script/table_scripts.hpp"
#include "sql_text/cell_text.hpp"
#include "sql_text/quoting.hpp"
#include "sql_text/script_assumptions.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

constexpr std::string_view kDumpTitle = "schema dump";
constexpr std::string_view kDumpInclusion =
    "tables, primary keys, indexes, comments, foreign keys and views (in name order)";
constexpr std::string_view kDumpInclusionWithSerials =
    "schemas, tables, the sequences of serial columns, partitions, primary keys, indexes, comments, foreign keys and "
    "views (in name order)";
// Partitions of partitions, deeper than any schema we have met.
constexpr int kMaxPartitionDepth = 8;

bool is_view_kind(TableKind kind) { return kind == TableKind::view || kind == TableKind::materializedView; }

// The types PostgreSQL's database defines itself; none when they can't be listed.
std::vector<DbObject> user_defined_types(SqlDriver& driver, SqlEngine engine) {
  std::vector<DbObject> types;
  if (engine != SqlEngine::postgres) return types;
  auto session = driver.open_session();
  // The types serve only the warnings and the column lists, so a failed session or listing gives
  // an empty list here instead of ending the dump.
  if (!session) return types;
  auto objects = (*session)->list_objects();
  if (!objects) return types;
  for (DbObject& object : *objects) {
    if (object.kind == ObjectKind::type) types.push_back(std::move(object));
  }
  return types;
}

// The name parts of a column type as the server writes it (a quoted or bare
// name, perhaps qualified), when nothing but array brackets and a collation
// follow them.
std::vector<std::string> type_name_parts(std::string_view type) {
  // Reading stops at a bracket or a space, and what is left decides. "mood[][]" loses both bracket
  // pairs and gives {"mood"}; "double precision" leaves " precision" and gives no parts, so it
  // matches no user type.
  std::size_t at = 0;
  std::vector<std::string> parts = leading_name_parts(type, at, "[ ");
  std::string_view rest = type.substr(at);
  while (rest.starts_with("[]")) rest.remove_prefix(2);
  if (!rest.empty() && !rest.starts_with(" COLLATE ")) return {};
  return parts;
}

// A bare name matches a type of that name in whatever schema; a qualified one needs both parts to
// match. No parts, or more than two, match nothing.
bool names_type(const StructColumn& column, const DbObject& type) {
  const std::vector<std::string> parts = type_name_parts(column.data_type);
  if (parts.size() == 1) return parts[0] == type.name;
  return parts.size() == 2 && type.schema && parts[0] == *type.schema && parts[1] == type.name;
}

// A dump leaves the database's own types out: a table that uses one is
// still written, with its rows, and the header says what to create first.
// The columns of such types.
std::vector<std::string> warn_of_user_types(const TableInfo& table, const TableStructure& structure,
                                            const std::vector<DbObject>& types, std::vector<std::string>& warnings) {
  std::vector<std::string> columns;
  std::string used;
  for (const DbObject& type : types) {
    bool uses = false;
    for (const StructColumn& column : structure.columns) {
      if (!names_type(column, type)) continue;
      uses = true;
      // One column can match two types that share a name in different schemas, so it is listed
      // once. A type used by several columns is likewise named once in the warning.
      if (std::ranges::find(columns, column.name) == columns.end()) columns.push_back(column.name);
    }
    if (uses) used += (used.empty() ? "" : ", ") + type.name;
  }
  if (!used.empty()) {
    warnings.push_back("table " + table.name + ": uses the user-defined types " + used +
                       ", which are not included \u2014 create them before running the script");
  }
  return columns;
}

Result<void> script_tables(SqlDriver& driver, const SchemaScripting& scripting, SqlEngine engine,
                           const std::vector<TableInfo>& tables, ScriptedSchema& parts) {
  // With no tables there is nothing to check, so the session for listing types is saved.
  const std::vector<DbObject> types = tables.empty() ? std::vector<DbObject>() : user_defined_types(driver, engine);
  auto snaps = driver.table_snapshots(tables);
  if (!snaps) return fail(std::move(snaps).error());
  for (TableSnap& snap : *snaps) {
    const TableInfo& table = snap.table;
    // Must come before the structure is moved into the DumpTable at the end of the loop body.
    std::vector<std::string> user_typed = warn_of_user_types(table, snap.structure, types, parts.warnings);
    std::string text = scripting.script_create_table(table, snap.structure, snap.pk, engine, parts.warnings);
    // A text with this prefix is passed on as it stands: no foreign keys are taken for it here,
    // and later neither sequences nor partitions are added.
    if (!text.starts_with(kManualScriptPrefix)) {
      for (std::string& statement : scripting.script_foreign_keys(table, snap.structure, engine, parts.warnings)) {
        // Kept apart from the table's text because a key may point to a table that comes later in
        // the script; assemble_dump writes them once all tables exist.
        parts.foreign_keys.push_back(std::move(statement));
      }
    }
    parts.tables.push_back(DumpTable{table, std::move(snap.structure), std::move(text), std::move(user_typed)});
  }
  return {};
}

Result<void> script_views(SqlDriver& driver, const SchemaScripting& scripting, SqlEngine engine,
                          const std::vector<TableInfo>& views, ScriptedSchema& parts) {
  for (const TableInfo& view : views) {
    auto definition = driver.view_definition(view);
    // A failed read ends the dump, but a read that succeeds without a definition only leaves a
    // comment line in the view's place.
    if (!definition) return fail(std::move(definition).error());
    if (*definition) {
      parts.views.push_back(scripting.script_view_definition(view, **definition, engine, parts.warnings));
      continue;
    }
    std::string text = "-- view ";
    // The name stands in a "--" comment, which a raw line break would end, leaving the rest to be
    // run as SQL.
    push_blank_control_chars(view.name, text);
    text += ": definition unavailable";
    parts.views.push_back(std::move(text));
  }
  return {};
}

// Extends one partitioned table's script with its partition key and the partitions below it. It
// holds references to the dump's warnings and foreign keys and adds to both, so it must not
// outlive them.
class PartitionWriter {
 public:
  PartitionWriter(SqlDriver& driver, const SchemaScripting& scripting, std::vector<std::string>& warnings,
                  std::vector<std::string>& foreign_keys)
      : driver_(driver), scripting_(scripting), warnings_(warnings), foreign_keys_(foreign_keys) {}

  // The partitioned table's script with its key, followed by its partitions'.
  Result<std::string> script(const DumpTable& dumped) {
    if (dumped.script.starts_with(kManualScriptPrefix)) return dumped.script;
    if (!scripting_.table_partitions) return unwritten(dumped.table, dumped.script);
    std::string partitions;
    auto key = partitions_of(dumped.table, 0, partitions);
    if (!key) return fail(std::move(key).error());
    if (!*key) return unwritten(dumped.table, dumped.script);
    // The partitions follow their parent's statement, since PARTITION OF needs the parent to exist
    // already.
    return with_partition_clause(dumped.script, **key) + partitions;
  }

 private:
  std::string unwritten(const TableInfo& table, const std::string& script) {
    warnings_.push_back("table " + table.name + ": its partitioning couldn't be read \u2014 written as a plain table");
    return script;
  }

  // Appends "CREATE TABLE ... PARTITION OF" for each partition, depth first; answers the table's key.
  Result<std::optional<std::string>> partitions_of(const TableInfo& table, int depth, std::string& out) {
    auto read = scripting_.table_partitions(driver_, table);
    if (!read) return fail(std::move(read).error());
    // Without a key the partitions aren't looked at, and script falls back to the plain table with
    // a warning.
    if (!read->method) return std::optional<std::string>();
    const std::string parent = qualify_name(table, &quote_ident_double);
    for (const PartitionInfo& partition : read->partitions) {
      // A partition in public is given no schema, and one of unknown kind counts as a plain table,
      // so its own partitions aren't searched for.
      const TableInfo child{partition.schema == "public" ? std::nullopt : partition.schema, partition.name,
                            partition.kind.value_or(TableKind::table)};
      if (!partition.bound) {
        warnings_.push_back("partition " + partition.name + " of " + table.name +
                            ": its bound couldn't be read \u2014 not written");
        // PARTITION OF can't be written without a bound, so this partition and whatever lies below
        // it are skipped while its siblings go on.
        continue;
      }
      std::string statement = "\nCREATE TABLE " + qualify_name(child, &quote_ident_double) + " PARTITION OF " + parent +
                              " " + *partition.bound;
      // Partitions below this one collect in a string of their own, because the same recursive
      // call also answers the key that must be added to this statement before they are written.
      std::string nested;
      if (child.kind == TableKind::partitionedTable) {
        // The top table's partitions are read at depth 0, so depths 0 to 7 are read. A partitioned
        // child found at depth 7 gives 7 + 1 = 8 and is written without PARTITION BY, which also
        // ends the recursion.
        if (depth + 1 >= kMaxPartitionDepth) {
          warnings_.push_back("partition " + partition.name + " of " + table.name +
                              ": nested too deep \u2014 its own partitions are not written");
        } else {
          auto key = partitions_of(child, depth + 1, nested);
          if (!key) return fail(std::move(key).error());
          if (*key) statement += " PARTITION BY " + **key;
        }
      }
      out += statement + ";";
      // The partition's own indexes and constraints need its table, so they come right after its
      // CREATE and before the nested partitions.
      if (auto own = own_statements(child, table, out); !own) return fail(std::move(own).error());
      out += nested;
    }
    // The caller places the key: script puts it into the top table's text, and the recursive call
    // appends it as PARTITION BY.
    return read->method;
  }

  // The partition's indexes and constraints of its own, which attaching it
  // to its parent doesn't give it.
  Result<void> own_statements(const TableInfo& partition, const TableInfo& parent, std::string& out) {
    if (!scripting_.partition_statements) {
      warnings_.push_back("partition " + partition.name + " of " + parent.name +
                          ": its own indexes and constraints couldn't be read \u2014 not written");
      return {};
    }
    auto statements = scripting_.partition_statements(driver_, partition);
    if (!statements) return fail(std::move(statements).error());
    for (PartitionStatement& statement : *statements) {
      if (statement.foreign_key) {
        // Joins the dump's shared foreign keys, to be written after all tables, while the other
        // statements stay beside their partition.
        foreign_keys_.push_back(std::move(statement.sql));
      } else {
        out += "\n" + statement.sql;
      }
    }
    return {};
  }

  SqlDriver& driver_;
  const SchemaScripting& scripting_;
  std::vector<std::string>& warnings_;
  std::vector<std::string>& foreign_keys_;
};

// The PostgreSQL schemas other than public that the tables are in, made
// first so the script replays into an empty database.
std::string schema_statements(const ScriptedSchema& parts, SqlEngine engine) {
  if (engine != SqlEngine::postgres) return {};
  std::vector<std::string> schemas;
  for (const DumpTable& dumped : parts.tables) {
    const std::optional<std::string>& schema = dumped.table.schema;
    // Each schema is taken once, at its first table: tables in sales, public and sales give one
    // CREATE SCHEMA for sales. IF NOT EXISTS lets the script run where the schema is already
    // there.
    if (!schema || schema->empty() || *schema == "public" || std::ranges::find(schemas, *schema) != schemas.end())
      continue;
    schemas.push_back(*schema);
  }
  std::string text;
  for (const std::string& schema : schemas) text += "CREATE SCHEMA IF NOT EXISTS " + quote_ident_double(schema) + ";\n";
  return text.empty() ? text : text + "\n";
}

// Joins the parts in the order they depend on each other: schemas, tables, foreign keys, then
// views, which may read from the tables. The warnings must be complete by now, as the header is
// written first.
std::string assemble_dump(const ScriptedSchema& parts, const std::vector<std::string>& scripts, SqlEngine engine,
                          const ScriptAssumptions& assumptions) {
  // A single table with serial sequences is enough to switch the header to the wording that names
  // them as included.
  const bool serials =
      std::ranges::any_of(parts.tables, [&](const DumpTable& dumped) { return has_serial_sequences(dumped, engine); });
  std::string script =
      serials ? sql_dump_header(parts.tables.size(), parts.views.size(), parts.warnings, kDumpTitle,
                                kDumpInclusionWithSerials, kDumpNotIncludedBesideSerials)
              : sql_dump_header(parts.tables.size(), parts.views.size(), parts.warnings, kDumpTitle, kDumpInclusion);
  script += script_assumption_lines(engine, assumptions);
  script += schema_statements(parts, engine);
  for (const std::string& table : scripts) script += table + "\n\n";
  if (!parts.foreign_keys.empty()) {
    script += "-- foreign keys\n";
    for (std::size_t index = 0; index < parts.foreign_keys.size(); ++index) {
      if (index > 0) script += '\n';
      script += parts.foreign_keys[index];
    }
    script += "\n\n";
  }
  for (const std::string& view : parts.views) script += view_script_text(view, engine);
  return script;
}

Result<std::string> dump_schema(std::string id, CallingWindow window, ConnectionRegistry& registry,
                                SchemaScripting& scripting) {
  // The connection stays in scope for the whole dump, as the text is built through a reference to
  // its driver.
  auto connection = sql_connection(registry, window, id);
  if (!connection) return fail(std::move(connection).error());
  return schema_dump_text(*connection->driver, scripting);
}

// The relations each installed extension made, as the catalog records them.
constexpr std::string_view kExtensionMembersSql =
    "SELECT x.extname::text, n.nspname::text, c.relname::text FROM pg_catalog.pg_depend d "
    "JOIN pg_catalog.pg_extension x ON x.oid = d.refobjid JOIN pg_catalog.pg_class c ON c.oid = d.objid "
    "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace WHERE d.classid = 'pg_catalog.pg_class'::regclass "
    "AND d.refclassid = 'pg_catalog.pg_extension'::regclass AND d.deptype = 'e' ORDER BY 1, 2, 3";

// A table the script can't write is left out, never written as another kind; the header names it.
Result<void> leave_out_unwritable_tables(SqlDriver& driver, std::vector<TableInfo>& objects,
                                         std::vector<std::string>& warnings) {
  auto unwritable = unwritable_tables(driver, objects);
  if (!unwritable) return fail(std::move(unwritable).error());
  for (const UnwritableTable& table : *unwritable) {
    // Removing the table from the caller's list keeps it out of every later step, so its warning
    // is the one trace of it in the script.
    std::erase(objects, table.table);
    warnings.push_back(fmt::format("Table {} is not included: {}. Back the database up with Backup to keep it.",
                                   table.table.name, table.reason));
  }
  return {};
}

}  // namespace

// Lists what the dump should write. On PostgreSQL, relations that belong to an extension are taken
// out and reported, as creating the extension makes them again; other engines get the driver's
// list, or its error, unchanged.
Result<std::vector<TableInfo>> dump_objects(SqlDriver& driver, std::vector<std::string>& warnings) {
  auto objects = driver.list_tables();
  if (!objects || driver.engine() != SqlEngine::postgres) return objects;
  auto session = driver.open_session();
  if (!session) return fail(std::move(session).error());
  auto members = collect_results(**session, kExtensionMembersSql);
  if (!members) return fail(std::move(members).error());
  // Grouping by extension gives one warning for each, in name order, however many relations it
  // made.
  std::map<std::string, std::vector<std::string>> left_out;
  std::vector<TableInfo> kept;
  for (TableInfo& object : *objects) {
    // A row holds extension, schema and relation name. The row ["postgis", "gis",
    // "spatial_ref_sys"] takes the table gis.spatial_ref_sys out and files its name under postgis.
    const auto member = std::ranges::find_if(members->rows, [&object](const nlohmann::json& row) {
      return row.at(1) == object.schema.value_or("") && row.at(2) == object.name;
    });
    if (member == members->rows.end()) {
      kept.push_back(std::move(object));
    } else {
      left_out[member->at(0).get<std::string>()].push_back(object.name);
    }
  }
  for (const auto& [extension, names] : left_out) {
    warnings.push_back(fmt::format(
        "Extension {0} is not included, nor what it made ({1}): create it in the target database before loading "
        "the script (CREATE EXTENSION {0}).",
        extension, join_texts(names, ", ")));
  }
  return kept;
}

// Runs the whole dump on an open driver. The order matters: unwritable tables go before scripting
// starts, and sequences and partitions are added before the text is assembled, because they still
// bring warnings and foreign keys.
Result<std::string> schema_dump_text(SqlDriver& driver, const SchemaScripting& scripting) {
  const SqlEngine engine = driver.engine();
  std::vector<std::string> left_out;
  auto objects = dump_objects(driver, left_out);
  if (!objects) return fail(std::move(objects).error());
  if (auto unwritable = leave_out_unwritable_tables(driver, *objects, left_out); !unwritable)
    return fail(std::move(unwritable).error());
  auto parts = script_schema(driver, scripting, engine, *objects);
  if (!parts) return fail(std::move(parts).error());
  // script_schema starts a warning list of its own, so what was left out earlier is put in front
  // of it here.
  parts->warnings.insert(parts->warnings.begin(), left_out.begin(), left_out.end());
  if (engine == SqlEngine::sqlite) {
    if (auto added = add_sqlite_table_options(driver, parts->tables); !added) return fail(std::move(added).error());
  }
  auto sequence_types = serial_sequence_types(driver, parts->tables);
  if (!sequence_types) return fail(std::move(sequence_types).error());
  std::vector<std::string> scripts;
  for (const DumpTable& dumped : parts->tables) {
    // Sequences go in before partitions. A text with the manual prefix comes back from the first
    // step unchanged, so the partition step still finds the prefix at its start.
    auto text =
        script_with_partitions(driver, scripting, dumped, with_serial_sequences(dumped, engine, *sequence_types),
                               parts->warnings, parts->foreign_keys);
    if (!text) return fail(std::move(text).error());
    scripts.push_back(std::move(*text));
  }
  auto assumptions = dump_script_assumptions(driver);
  if (!assumptions) return fail(std::move(assumptions).error());
  return assemble_dump(*parts, scripts, engine, *assumptions);
}

// Reads the schemas the session resolves unqualified names in, so the script can state them.
// Engines other than PostgreSQL get empty assumptions without a query.
Result<ScriptAssumptions> dump_script_assumptions(SqlDriver& driver) {
  if (driver.engine() != SqlEngine::postgres) return ScriptAssumptions{};
  auto session = driver.open_session();
  if (!session) return fail(std::move(session).error());
  // The argument false leaves out schemas that are searched implicitly, such as pg_catalog.
  auto path = collect_results(**session, "SELECT pg_catalog.current_schemas(false)");
  if (!path) return fail(std::move(path).error());
  // A path the session can't name leaves the script's unqualified names unresolvable: refuse.
  const auto unreadable = [] {
    return AppError::query(
        "The connection's search_path couldn't be read, so the script couldn't say which schemas its names are "
        "in. Run SHOW search_path on the connection and try again.");
  };
  // Exactly one row with one array cell is accepted, such as ["app", "public"]. An empty array
  // passes and gives an empty list.
  if (path->rows.size() != 1 || path->rows.front().size() != 1 || !path->rows.front().front().is_array())
    return fail(unreadable());
  std::vector<std::string> schemas;
  for (const nlohmann::json& schema : path->rows.front().front()) {
    if (!schema.is_string()) return fail(unreadable());
    schemas.push_back(schema.get<std::string>());
  }
  return ScriptAssumptions{std::move(schemas)};
}

// The header wording, the type lookup and the table text all ask this one question, so they agree
// on which tables bring sequences.
bool has_serial_sequences(const DumpTable& dumped, SqlEngine engine) {
  return engine == SqlEngine::postgres && !dumped.script.starts_with(kManualScriptPrefix) &&
         !serial_sequences(dumped.structure).empty();
}

// Asks the server for each serial sequence's number type and full name, keyed by the name the
// table structure gives. A sequence it can't find gets no entry, and with_serial_sequences then
// keeps that given name and passes an empty type.
Result<SequenceTypes> serial_sequence_types(SqlDriver& driver, const std::vector<DumpTable>& tables) {
  SequenceTypes types;
  std::unique_ptr<SqlSession> session;
  for (const DumpTable& dumped : tables) {
    if (!has_serial_sequences(dumped, driver.engine())) continue;
    for (const SerialSequence& sequence : serial_sequences(dumped.structure)) {
      // The session is opened at the first sequence and reused for the rest, so a schema without
      // serial columns costs none.
      if (!session) {
        auto opened = driver.open_session();
        if (!opened) return fail(std::move(opened).error());
        session = std::move(*opened);
      }
      // to_regclass answers null for an unknown name instead of failing, so a missing sequence
      // gives no row. The operators and functions are qualified with pg_catalog so that the
      // search_path can't put others in their place.
      auto read = collect_results(
          *session,
          "SELECT pg_catalog.format_type(s.seqtypid, NULL), n.nspname, c.relname FROM pg_catalog.pg_sequence s "
          "JOIN pg_catalog.pg_class c ON c.oid OPERATOR(pg_catalog.=) s.seqrelid JOIN pg_catalog.pg_namespace n ON "
          "n.oid OPERATOR(pg_catalog.=) c.relnamespace WHERE s.seqrelid OPERATOR(pg_catalog.=) "
          "pg_catalog.to_regclass(" +
              quote_sql_string(sequence.name, SqlEngine::postgres) + ")");
      if (!read) return fail(std::move(read).error());
      if (read->rows.size() != 1 || read->rows.front().size() != 3) continue;
      const ResultRow& row = read->rows.front();
      if (!row[0].is_string() || !row[1].is_string() || !row[2].is_string()) continue;
      // Schema and name are quoted apart and then joined: sales and orders_id_seq become
      // "sales"."orders_id_seq", whatever the search_path is when the script runs.
      types[sequence.name] =
          ServerSequence{row[0].get<std::string>(), quote_ident_double(row[1].get<std::string>()) + "." +
                                                        quote_ident_double(row[2].get<std::string>())};
    }
  }
  return types;
}

// A serial column's default names a sequence the script must create first
// and tie to the column after its table, or the table can't be created and
// setval finds no sequence.
std::string with_serial_sequences(const DumpTable& dumped, SqlEngine engine, const SequenceTypes& types) {
  if (!has_serial_sequences(dumped, engine)) return dumped.script;
  std::string before;
  std::string after;
  // Copied by value because its name may be replaced below; both statements must then use the same
  // replaced name.
  for (SerialSequence sequence : serial_sequences(dumped.structure)) {
    const auto known = types.find(sequence.name);
    std::string_view type;
    if (known != types.end()) {
      type = known->second.type;
      sequence.name = known->second.qualified_name;
    }
    // CREATE SEQUENCE lines gather ahead of the table and ownership lines behind it, so a table
    // with two serial columns gets both sequences, then itself, then both ties.
    before += create_serial_sequence_sql(sequence, type) + "\n";
    after += "\n" + own_serial_sequence_sql(dumped.table, sequence);
  }
  return before + dumped.script + after;
}

Result<std::string> script_with_partitions(SqlDriver& driver, const SchemaScripting& scripting, const DumpTable& dumped,
                                           std::string script, std::vector<std::string>& warnings,
                                           std::vector<std::string>& foreign_keys) {
  if (dumped.table.kind != TableKind::partitionedTable) return script;
  PartitionWriter partitions(driver, scripting, warnings, foreign_keys);
  // The rebuilt DumpTable carries the text that already has its sequences, in place of the script
  // stored in dumped.
  return partitions.script(DumpTable{dumped.table, dumped.structure, std::move(script)});
}

// Scripts tables and views into one fresh ScriptedSchema; the first error drops what was gathered
// so far.
Result<ScriptedSchema> script_schema(SqlDriver& driver, const SchemaScripting& scripting, SqlEngine engine,
                                     const std::vector<TableInfo>& objects) {
  auto [tables, views] = partition_objects_by_kind(objects);
  ScriptedSchema parts;
  if (auto scripted = script_tables(driver, scripting, engine, tables, parts); !scripted) return fail(scripted.error());
  if (auto scripted = script_views(driver, scripting, engine, views, parts); !scripted) return fail(scripted.error());
  return parts;
}

std::string view_script_text(const std::string& view, SqlEngine engine) {
  // SQL Server wants CREATE VIEW to be the first statement of its batch, hence the GO before and
  // after. A comment, such as the line for an unavailable definition, needs no batch of its own.
  if (engine != SqlEngine::mssql || view.starts_with("--")) return view + "\n\n";
  return "GO\n" + view + "\nGO\n\n";
}

std::pair<std::vector<TableInfo>, std::vector<TableInfo>> partition_objects_by_kind(
    const std::vector<TableInfo>& objects) {
  std::pair<std::vector<TableInfo>, std::vector<TableInfo>> parts;
  // Everything that isn't a view or materialized view counts as a table, partitioned tables
  // included. Both lists keep the order of the input.
  for (const TableInfo& object : objects) (is_view_kind(object.kind) ? parts.second : parts.first).push_back(object);
  return parts;
}

std::string sql_dump_header(std::size_t tables, std::size_t views, const std::vector<std::string>& warnings,
                            std::string_view title, std::string_view inclusion, std::string_view exclusion) {
  std::string header = "-- Pelmar " + std::string(title) + " \u2014 " + std::to_string(tables) + " table(s), " +
                       std::to_string(views) + " view(s)\n";
  header += "-- Includes " + std::string(inclusion) + ".\n";
  header += "-- Not included: " + std::string(exclusion) + ".\n";
  for (const std::string& warning : warnings) {
    header += "-- WARNING: ";
    // Warnings can carry names from the database, and a line break in one would end the comment
    // and leave its rest as SQL.
    push_blank_control_chars(warning, header);
    header += '\n';
  }
  header += '\n';
  return header;
}

CommandSpec dump_schema_command() {
  using namespace command;
  // The bindings after the function stand in the order of dump_schema's parameters: id, window,
  // registry, scripting.
  return task("dump_schema", &dump_schema, arg<std::string>("id"), window(), state<ConnectionRegistry>("registry"),
              state<SchemaScripting>("scripting"));
}

}  // namespace pelmar
