/*
 * Implements the commands that show a server's state and registers them together with the explain
 * command. Each handler first resolves the connection id for the calling window through
 * ops_connection and returns that error unchanged. The overview, sessions, top queries and table
 * statistics then read through run_ops_read, while the index fixes go to the connection's driver
 * directly.
 */
#include "ops/ops_commands.hpp"

#include <algorithm>
#include <utility>

#include "conn_io/connection_store.hpp"
#include "ops/explain_analyze.hpp"
#include "ops/index_fixes.hpp"
#include "ops/ops_frame.hpp"
#include "records/copy_sources.hpp"
#include "records/ops_replies.hpp"
#include "records/server_info.hpp"
#include "records/server_records.hpp"
#include "records/table_identity.hpp"
#include "records/table_structure.hpp"
#include "sql_text/quoting.hpp"

namespace pelmar {

namespace {

constexpr std::uint64_t kDefaultTopQueries = 50;
constexpr std::uint64_t kMaxTopQueries = 100;
constexpr std::string_view kTableGone = "That table isn't in the catalog any more.";

Result<ServerOverview> ops_server(std::string id, CallingWindow window, AppHandle& app, ConnectionStore& store,
                                  ConnectionRegistry& registry) {
  auto ops = ops_connection(store, registry, window, id);
  if (!ops) return fail(std::move(ops).error());
  auto info = run_ops_read(app.runtime(), *ops, [](SqlSession& session) { return session.server_info(); });
  if (!info) return fail(std::move(info).error());
  ServerOverview overview{std::move(*info)};
  // Replication status is optional: when it can't be read, the overview still succeeds and carries
  // the error's message as a note. A failure of server_info above ends the command.
  auto replication =
      run_ops_read(app.runtime(), *ops, [](SqlSession& session) { return session.replication_status(); });
  if (replication) {
    overview.replication = std::move(*replication);
  } else {
    overview.replication_note = std::move(replication.error().message);
  }
  return overview;
}

Result<std::vector<SessionActivity>> ops_sessions(std::string id, CallingWindow window, AppHandle& app,
                                                  ConnectionStore& store, ConnectionRegistry& registry) {
  auto ops = ops_connection(store, registry, window, id);
  if (!ops) return fail(std::move(ops).error());
  return run_ops_read(app.runtime(), *ops, [](SqlSession& session) { return session.server_sessions(); });
}

Result<TopQueriesReply> ops_top_queries(std::string id, std::optional<std::uint64_t> limit, CallingWindow window,
                                        AppHandle& app, ConnectionStore& store, ConnectionRegistry& registry) {
  auto ops = ops_connection(store, registry, window, id);
  if (!ops) return fail(std::move(ops).error());
  // Bounded before it reaches the session, so the caller's number is never used as it came.
  const std::uint64_t wanted = top_queries_limit(limit);
  return run_ops_read(app.runtime(), *ops,
                      [wanted](SqlSession& session) { return session.statement_statistics(wanted); });
}

// A table without statistics is a success with an empty optional, which the caller can tell from a
// failed read. If several rows come back, only the first is used.
Result<std::optional<TableStats>> ops_table_stats(std::string id, TableInfo table, CallingWindow window, AppHandle& app,
                                                  ConnectionStore& store, ConnectionRegistry& registry) {
  auto ops = ops_connection(store, registry, window, id);
  if (!ops) return fail(std::move(ops).error());
  const std::string target = table_stats_target(table, ops->engine);
  auto stats =
      run_ops_read(app.runtime(), *ops, [&target](SqlSession& session) { return session.table_stats(target); });
  if (!stats) return fail(std::move(stats).error());
  if (stats->empty()) return std::optional<TableStats>();
  return std::optional<TableStats>(std::move(stats->front()));
}

// Returns the statements as text for the caller and doesn't run them.
Result<std::vector<std::string>> ops_index_fixes(std::string id, TableInfo table, std::vector<IndexFix> fixes,
                                                 CallingWindow window, ConnectionStore& store,
                                                 ConnectionRegistry& registry) {
  auto ops = ops_connection(store, registry, window, id);
  if (!ops) return fail(std::move(ops).error());
  SqlDriver& driver = *ops->connection.driver;
  auto tables = driver.list_tables();
  if (!tables) return fail(std::move(tables).error());
  // The table sent by the caller only serves to find the current catalog entry, by exact name and
  // schema. The structure and the statements are built from that entry, so a table that was
  // dropped or renamed in the meantime gives an error and no SQL.
  const auto listed = std::ranges::find_if(
      *tables, [&table](const TableInfo& entry) { return entry.name == table.name && entry.schema == table.schema; });
  if (listed == tables->end()) return fail(AppError::query(std::string(kTableGone)));
  auto structure = driver.table_structure(*listed);
  if (!structure) return fail(std::move(structure).error());
  return index_fix_statements(ops->engine, *listed, *structure, fixes);
}

}  // namespace

// No limit gives 50, 0 is raised to 1, and 500 is cut to 100.
std::uint64_t top_queries_limit(std::optional<std::uint64_t> limit) {
  return std::clamp<std::uint64_t>(limit.value_or(kDefaultTopQueries), 1, kMaxTopQueries);
}

// The form has to suit what the engine's table_stats expects: a qualified name in double quotes
// for PostgreSQL, one in brackets for SQL Server, and for the rest the bare name, without schema
// or quotes.
std::string table_stats_target(const TableInfo& table, Engine engine) {
  switch (engine) {
    case Engine::postgres: return qualify_name(table, &quote_ident_double);
    case Engine::mssql: return qualify_name(table, &quote_ident_brackets);
    default: return table.name;
  }
}

// The descriptors after each handler follow the order of its parameters, so a change to a
// signature needs the same change here. The names in quotes are what callers use. ops_index_fixes
// has no app() because it doesn't use the runtime.
std::vector<CommandSpec> ops_commands() {
  using namespace command;
  return {
      task("ops_server", &ops_server, arg<std::string>("id"), window(), app(), state<ConnectionStore>("store"),
           state<ConnectionRegistry>("registry")),
      task("ops_sessions", &ops_sessions, arg<std::string>("id"), window(), app(), state<ConnectionStore>("store"),
           state<ConnectionRegistry>("registry")),
      task("ops_top_queries", &ops_top_queries, arg<std::string>("id"), opt<std::uint64_t>("limit"), window(), app(),
           state<ConnectionStore>("store"), state<ConnectionRegistry>("registry")),
      task("ops_table_stats", &ops_table_stats, arg<std::string>("id"), arg<TableInfo>("table"), window(), app(),
           state<ConnectionStore>("store"), state<ConnectionRegistry>("registry")),
      task("ops_index_fixes", &ops_index_fixes, arg<std::string>("id"), arg<TableInfo>("table"),
           arg<std::vector<IndexFix>>("fixes"), window(), state<ConnectionStore>("store"),
           state<ConnectionRegistry>("registry")),
      explain_analyze_command(),
  };
}

}  // namespace pelmar
