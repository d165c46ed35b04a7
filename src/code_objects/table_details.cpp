/*
 * Routes a request for table details, or for the partitions of one table, to the catalog reader of
 * the connection's engine. A command handler loads the stored profile, finds the connection of the
 * calling window and passes its driver, with the engine named in the profile, to the public read
 * function. That function picks a reader by engine and gives it to run_object_read, which supplies
 * the session. An engine without a reader gets an empty answer, and a failed lookup returns its
 * own error before a read starts.
 */
#include "code_objects/table_details.hpp"

#include "code_objects/code_object_reads.hpp"
#include "code_objects/table_catalog.hpp"
#include "commands/command_guards.hpp"
#include "conn_io/connection_store.hpp"
#include "dispatch/window_labels.hpp"
#include "records/schema_records.hpp"
#include "records/table_identity.hpp"

namespace pelmar {

namespace {

using DetailsRead = Result<std::vector<TableDetails>> (*)(SqlSession&);
using PartitionsRead = Result<TablePartitions> (*)(SqlSession&, const TableInfo&);

DetailsRead details_read_of(Engine engine) {
  switch (engine) {
    case Engine::postgres: return &pg_table_details;
    case Engine::mysql: return &mysql_table_details;
    case Engine::mssql: return &mssql_table_details;
    // Named instead of left to a default label, so a compiler that checks enum switches can point
    // here when an engine is added.
    case Engine::sqlite:
    case Engine::redis: break;
  }
  return nullptr;
}

PartitionsRead partitions_read_of(Engine engine) {
  switch (engine) {
    case Engine::postgres: return &pg_table_partitions;
    case Engine::mysql: return &mysql_table_partitions;
    case Engine::mssql: return &mssql_table_partitions;
    case Engine::sqlite:
    case Engine::redis: break;
  }
  return nullptr;
}

Result<std::vector<TableDetails>> table_details(std::string id, CallingWindow window, AppHandle& app,
                                                ConnectionStore& store, ConnectionRegistry& registry) {
  // The profile comes first, so when both lookups fail the caller sees the profile's error.
  auto profile = load_connection_profile(store, id);
  if (!profile) return fail(std::move(profile).error());
  auto connection = get_connection(registry, scoped_key(window, id));
  if (!connection) return fail(std::move(connection).error());
  SqlDriver* driver = (*connection)->sql();
  // A connection that has no SQL driver answers an empty list, not an error.
  if (driver == nullptr) return std::vector<TableDetails>();
  return read_table_details(app.runtime(), *driver, profile->engine);
}

Result<TablePartitions> table_partitions(std::string id, TableInfo table, CallingWindow window, AppHandle& app,
                                         ConnectionStore& store, ConnectionRegistry& registry) {
  auto profile = load_connection_profile(store, id);
  if (!profile) return fail(std::move(profile).error());
  auto connection = sql_connection(registry, window, id);
  if (!connection) return fail(std::move(connection).error());
  return read_table_partitions(app.runtime(), *connection->driver, profile->engine, table);
}

}  // namespace

Result<std::vector<TableDetails>> read_table_details(TaskRuntime& runtime, SqlDriver& driver, Engine engine) {
  const DetailsRead read = details_read_of(engine);
  if (read == nullptr) return std::vector<TableDetails>();
  return run_object_read(runtime, driver, engine, read);
}

Result<TablePartitions> read_table_partitions(TaskRuntime& runtime, SqlDriver& driver, Engine engine,
                                              const TableInfo& table) {
  const PartitionsRead read = partitions_read_of(engine);
  if (read == nullptr) return TablePartitions{};
  // The lambda holds table by reference, which is sound because the read ends before this function
  // returns. A read left running in the background would need a copy.
  return run_object_read(runtime, driver, engine, [read, &table](SqlSession& session) { return read(session, table); });
}

std::vector<CommandSpec> table_detail_commands() {
  using namespace command;
  // The argument sources stand in the order of the handler's parameters, so a change to one
  // signature has to be made here too.
  return {
      task("table_details", &table_details, arg<std::string>("id"), window(), app(), state<ConnectionStore>("store"),
           state<ConnectionRegistry>("registry")),
      task("table_partitions", &table_partitions, arg<std::string>("id"), arg<TableInfo>("table"), window(), app(),
           state<ConnectionStore>("store"), state<ConnectionRegistry>("registry")),
  };
}

}  // namespace pelmar
