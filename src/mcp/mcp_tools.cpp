/*
 * Runs one tool call and returns its text or an AppError: call_mcp_tool finds the handler by name
 * in a fixed table, and the handler reads its arguments, opens the named connection and asks the
 * driver. A SQL statement sent to the query tool is classified first, then goes down a read path
 * or a change path. What outlives a call, such as open connections and policy caches, lives in
 * McpToolState and is reached through the context, so calls running at the same time share it.
 * Order matters in the SQL paths: the access check and the hidden-column gate come before the
 * statement is sent, and masking comes before the answer becomes text.
 */
#include "mcp/mcp_tools.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/secrets/secret_masking.hpp"
#include "ai/tools/agent_schema_reads.hpp"
#include "commands/schema_dump.hpp"
#include "datamap_cmd/map_frame.hpp"
#include "dispatch/task_runtime.hpp"
#include "drivers/catalog/table_resolution.hpp"
#include "drivers/mod/driver.hpp"
#include "gate/policy/agent_read.hpp"
#include "gate/policy/agent_statement.hpp"
#include "gate/policy/gated_begin.hpp"
#include "gate/policy/policy_catalog_read.hpp"
#include "gate/policy/policy_loading.hpp"
#include "gate/policy/result_json.hpp"
#include "gate/read_tx/outside_effects_gate.hpp"
#include "gate/read_tx/read_only_runner.hpp"
#include "gate/read_tx/read_only_tx.hpp"
#include "gate/read_tx/statement_plans.hpp"
#include "gate/read_tx/watchdog.hpp"
#include "gate/redact/error_masking.hpp"
#include "gate/redact/hidden_columns.hpp"
#include "gate/redact/name_patterns.hpp"
#include "gate/redact/policy_catalog.hpp"
#include "gate/redact/redaction_policy.hpp"
#include "gate/redact/result_masking.hpp"
#include "gate/redact/schema_text_mask.hpp"
#include "mcp/datamap_tool.hpp"
#include "mcp/mcp_access.hpp"
#include "mcp/mcp_call_facts.hpp"
#include "mcp/mcp_connections.hpp"
#include "mcp/mcp_context.hpp"
#include "mcp/mcp_room_tools.hpp"
#include "mcp/stopped_change.hpp"
#include "records/catalog_details.hpp"
#include "records/query_records.hpp"
#include "records/record_io.hpp"
#include "records/redis_values.hpp"
#include "records/schema_records.hpp"
#include "records/server_info.hpp"
#include "records/table_structure.hpp"
#include "redis_guard/console_guard.hpp"
#include "rooms/client/room_client.hpp"
#include "script/table_scripts.hpp"
#include "sql_text/statement_analysis.hpp"
#include "sql_text/statement_class.hpp"
#include "text/text.hpp"

namespace pelmar {

// Members are destroyed in reverse order of declaration, so the datamap builds go first and the
// connections last. Keep that in mind when adding or moving one.
struct McpToolState::Impl {
  explicit Impl(const std::filesystem::path& data_dir) : rooms(data_dir) {}
  McpConnectionCache connections;
  KeptPolicyCaches policies;
  RoomClient rooms;
  DatamapBuilds datamap_builds;
};

McpToolState::McpToolState(const std::filesystem::path& data_dir) : impl_(std::make_unique<Impl>(data_dir)) {}
// Defaulted here and not in the class, because unique_ptr can delete Impl only where Impl is a
// complete type.
McpToolState::~McpToolState() = default;
// This and the accessors below hand out references into impl_, good for as long as the
// McpToolState lives.
McpConnectionCache& McpToolState::connections() { return impl_->connections; }
KeptPolicyCaches& McpToolState::policies() { return impl_->policies; }
RoomClient& McpToolState::rooms() { return impl_->rooms; }
DatamapBuilds& McpToolState::datamap_builds() { return impl_->datamap_builds; }

namespace {

using Json = nlohmann::json;

// Handed afresh to each step that takes a limit (policy cache, catalog read, guard, statement), so
// it bounds a step and not the whole call. explain_timed_out spells out "60 seconds" in its text,
// so the two have to change together.
constexpr std::chrono::seconds kToolTimeLimit{60};
// Used when `limit` is absent or not a whole number of zero or more. query then clamps to
// 1..kMaxRowLimit: 0 becomes 1 and 5000 becomes 2000.
constexpr std::uint64_t kDefaultRowLimit = 200;
constexpr std::uint64_t kMaxRowLimit = 2000;

// An absent member, or arguments that are no object at all, yield a shared null, so callers need
// only test the type. Otherwise the reference points into `arguments` and must not outlive it.
const Json& member(const Json& arguments, std::string_view name) {
  static const Json kAbsent;
  if (!arguments.is_object()) return kAbsent;
  const auto found = arguments.find(name);
  return found == arguments.end() ? kAbsent : *found;
}

// A value of another type counts as absent: a `pattern` of 5 gives nullopt, and the caller's
// default applies with no error.
std::optional<std::string> optional_text_arg(const Json& arguments, std::string_view name) {
  const Json& value = member(arguments, name);
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

// The second test takes numbers held as signed integers, which is how a Json built in code from an
// int stores them. 3 gives 3, while -1, 2.5 and "3" give nullopt.
std::optional<std::uint64_t> count_arg(const Json& arguments, std::string_view name) {
  const Json& value = member(arguments, name);
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::uint64_t>();
  return std::nullopt;
}

// Nothing but a JSON true counts. The text "true" or the number 1 reads as false, so
// `allow_writes` has to be given as a real boolean.
bool flag_arg(const Json& arguments, std::string_view name) {
  const Json& value = member(arguments, name);
  return value.is_boolean() && value.get<bool>();
}

// Bytes that are not valid UTF-8 are replaced in the output; the library's default handler would
// throw on them. Any other exception of the library becomes an internal error here, so none leaves
// the handler from this step.
Result<std::string> indented(const Json& value) {
  try {
    return value.dump(2, ' ', false, Json::error_handler_t::replace);
  } catch (const Json::exception& error) {
    return fail(AppError::internal(error.what()));
  }
}

// A null `sql` is what marks a Redis connection. The returned shared_ptr holds the driver for the
// length of the call, whatever happens to the cached connection meanwhile.
Result<std::shared_ptr<SqlDriver>> as_sql_connection(const McpConnection& connection) {
  if (!connection.sql) return fail(AppError::query("this is a Redis connection — use redis_scan / redis_get"));
  return connection.sql;
}

Result<std::shared_ptr<KvDriver>> as_redis_connection(const McpConnection& connection) {
  if (!connection.redis) return fail(AppError::query("this is a SQL connection — use query / list_tables"));
  return connection.redis;
}

// Whether the call names the connection its audit loaded.
bool names_loaded_connection(const McpCallFacts* facts, const Json& arguments) {
  // The is_string test must come before get_ref, which throws on another type. The names have to
  // match byte for byte; a null `facts` or one without a loaded connection answers false, so
  // callers may read `facts` after a true.
  const Json& name = member(arguments, "connection");
  return facts != nullptr && facts->connection && name.is_string() &&
         name.get_ref<const std::string&>() == facts->connection_name;
}

Result<McpConnection> open_named(McpContext& context, const Json& arguments, const std::stop_token& stop,
                                 const McpCallFacts* facts = nullptr) {
  // A missing or blank name fails before anything is opened.
  auto name = required_text_arg(arguments, "connection");
  if (!name) return fail(std::move(name).error());
  // Opening the audit's own loaded connection keeps the call on the settings the audit judged.
  // Loading it again by name could pick up a profile edited in between.
  if (names_loaded_connection(facts, arguments)) {
    return open_loaded_mcp_connection(context, *facts->connection, stop);
  }
  return open_mcp_connection(context, *name, stop);
}

// The second of the pair is the same driver as first.sql, already known not to be null. The first
// is kept for its config, which the gates and the engine checks need.
Result<std::pair<McpConnection, std::shared_ptr<SqlDriver>>> open_sql(McpContext& context, const Json& arguments,
                                                                      const std::stop_token& stop,
                                                                      const McpCallFacts* facts = nullptr) {
  auto connection = open_named(context, arguments, stop, facts);
  if (!connection) return fail(std::move(connection).error());
  auto driver = as_sql_connection(*connection);
  if (!driver) return fail(std::move(driver).error());
  return std::pair{std::move(*connection), std::move(*driver)};
}

// Takes no call facts, so the Redis tools open their connection by name each time.
Result<std::pair<McpConnection, std::shared_ptr<KvDriver>>> open_redis(McpContext& context, const Json& arguments,
                                                                       const std::stop_token& stop) {
  auto connection = open_named(context, arguments, stop);
  if (!connection) return fail(std::move(connection).error());
  auto driver = as_redis_connection(*connection);
  if (!driver) return fail(std::move(driver).error());
  return std::pair{std::move(*connection), std::move(*driver)};
}

// There is no default branch, so a compiler can warn when a new TableKind is left out. The return
// after the switch serves a value outside the enumerators.
std::string_view table_kind_name(TableKind kind) {
  switch (kind) {
    case TableKind::table: return "table";
    case TableKind::view: return "view";
    case TableKind::materializedView: return "materializedView";
    case TableKind::partitionedTable: return "partitionedTable";
    case TableKind::foreignTable: return "foreignTable";
  }
  return "table";
}

// A table without a schema gets an explicit null, so the agent finds the same three members in
// each entry.
Json table_entry_json(const TableInfo& table) {
  return Json{{"kind", table_kind_name(table.kind)},
              {"name", table.name},
              {"schema", table.schema ? Json(*table.schema) : Json(nullptr)}};
}

// ---------------------------------------------------------------- tools --

Result<std::string> list_databases(McpContext& context, const Json& arguments, const std::stop_token& stop) {
  // Opened with open_named and not open_sql, because a Redis connection gets an answer here and
  // not the refusal of the other SQL tools.
  auto connection = open_named(context, arguments, stop);
  if (!connection) return fail(std::move(connection).error());
  if (!connection->sql)
    return std::string("[] (Redis has numbered databases 0-15; use the connection's database field)");
  auto databases = connection->sql->list_databases();
  if (!databases) return fail(std::move(databases).error());
  Json names = Json::array();
  for (const DatabaseSize& database : *databases) names.push_back(database.name);
  return indented(names);
}

Result<std::string> list_tables(McpContext& context, const Json& arguments, const std::stop_token& stop) {
  auto opened = open_sql(context, arguments, stop);
  if (!opened) return fail(std::move(opened).error());
  auto tables = opened->second->list_tables();
  if (!tables) return fail(std::move(tables).error());
  Json list = Json::array();
  for (const TableInfo& table : *tables) list.push_back(table_entry_json(table));
  return indented(list);
}

// What the connection hides, for the schema texts a tool shows; one that
// hides nothing reads no catalog.
Result<HiddenColumns> schema_text_gate(McpContext& context, const McpConnection& connection) {
  const RedactionPolicy policy = redaction_policy_from_profile(connection.config.assistant);
  // With no patterns there is nothing to look up, so an empty catalog is enough to resolve the
  // gate.
  if (policy.redact.empty()) return resolve_hidden_columns(policy, PolicyCatalog{});
  // Two steps: this finds the kept cache for the connection, then load_policy_catalog gets the
  // catalog through it. If either fails the caller gets no gate, and so shows no schema text at
  // all.
  auto cache = context.tools().policies().current(context.runtime(), kToolTimeLimit, connection.config, connection.sql);
  if (!cache) return fail(std::move(cache).error());
  auto catalog =
      load_policy_catalog(context.runtime(), kToolTimeLimit, **cache, connection.config, connection.sql, policy);
  // The read's own message could quote what it was reading: it is dropped.
  if (!catalog) return fail(AppError::query(std::string(kGateUnreadable)));
  // Failing to resolve ends in the same fixed message as failing to read, so the two look alike to
  // the agent.
  auto gate = resolve_hidden_columns(policy, **catalog);
  if (!gate) return fail(AppError::query(std::string(kGateUnreadable)));
  return gate;
}

// The gate is resolved before the table is looked at. The structure and a view's definition then
// come back in two forms, `actual` for judging and `shown` for the agent, and `masked` gathers
// whether any of the reads below hid something.
Result<std::string> describe_table(McpContext& context, const Json& arguments, const std::stop_token& stop) {
  auto opened = open_sql(context, arguments, stop);
  if (!opened) return fail(std::move(opened).error());
  SqlDriver& driver = *opened->second;
  auto gate = schema_text_gate(context, opened->first);
  if (!gate) return fail(std::move(gate).error());
  const Engine config_engine = opened->first.config.engine;
  auto table = resolve_table_arg(driver, arguments);
  if (!table) return fail(std::move(table).error());
  // The guard judges the database's own texts; the agent reads them masked.
  bool masked = false;
  auto structure = agent_table_structure(driver, *table, *gate, config_engine, masked);
  if (!structure) return fail(std::move(structure).error());
  // A failed key read does not end the call: `primaryKey` is then an empty list, as it is for a
  // table without a key. The incoming keys below are treated the same way.
  auto keys = agent_primary_key(driver, *table);
  const std::vector<std::string> key_columns = keys ? std::move(*keys) : std::vector<std::string>();
  const SqlEngine engine = driver.engine();
  std::string create_sql;
  // A view is scripted from its stored definition, everything else from its columns and keys. When
  // the database gives no definition, createSql stays empty; the script's warnings are not passed
  // on.
  if (table->kind == TableKind::view || table->kind == TableKind::materializedView) {
    auto definition = agent_view_definition(driver, *table, *gate, config_engine, masked);
    if (!definition) return fail(std::move(definition).error());
    if (*definition) {
      std::vector<std::string> warnings;
      create_sql = script_view_definition_shown(*table, (*definition)->actual, (*definition)->shown, engine, warnings);
    }
  } else {
    create_sql = script_table_ddl_shown(*table, structure->actual, structure->shown, key_columns, engine);
  }
  auto incoming = agent_incoming_keys(driver, *table, *gate, masked);
  Json incoming_keys = Json::array();
  if (incoming) {
    for (const IncomingForeignKey& key : *incoming) incoming_keys.push_back(record::to_json_value(key));
  }
  // Built from `shown`, so the columns, constraints, keys, indexes and triggers below are the
  // masked ones. at() throws on a missing member; `comment` is the one tested first, and becomes
  // null when the record has none.
  const Json shape = record::to_json_value(structure->shown);
  Json answer{{"columns", shape.at("columns")},
              {"comment", shape.contains("comment") ? shape.at("comment") : Json(nullptr)},
              {"constraints", shape.at("constraints")},
              {"createSql", create_sql},
              {"foreignKeys", shape.at("foreignKeys")},
              {"incomingForeignKeys", std::move(incoming_keys)},
              {"indexes", shape.at("indexes")},
              {"primaryKey", key_columns},
              {"table", Json{{"name", table->name}, {"schema", table->schema ? Json(*table->schema) : Json(nullptr)}}},
              {"triggers", shape.at("triggers")}};
  // Added before the secrets are masked, so that last pass runs over the finished answer,
  // createSql included.
  if (masked) answer["masked"] = kSchemaMaskNote;
  // Definitions and comments can carry a password or a token.
  mask_json_secrets(answer);
  return indented(answer);
}

// The masking of an agent's statement: every result set's cells as the
// policy says, and the server's notices. `mentions` is the statement when
// it names a hidden column (every text value is masked then).
void mask_result(const RedactionPolicy& policy, std::optional<std::string_view> mentions, Json& answer) {
  // A policy that hides nothing leaves the answer exactly as it came, with no note. Otherwise the
  // answer has one of two forms: several sets under `resultSets`, or a single set whose columns
  // and rows sit at the top level. The notices are at the top level in both.
  if (!policy_hides_anything(policy)) return;
  if (answer.contains("messages")) mask_notices(policy, answer["messages"]);
  std::vector<std::string> notes;
  const auto mask_set = [&](Json& set) {
    std::vector<std::string> names;
    // A column without a name still takes its place as an empty one, because names and cells are
    // matched by position.
    for (const Json& column : set["columns"]) names.push_back(column.value("name", std::string()));
    // Moved out and back, not copied: a wide answer has many cells.
    std::vector<std::vector<Json>> rows;
    Json& set_rows = set["rows"];
    for (Json& row : set_rows) {
      if (row.is_array()) {
        rows.push_back(std::move(row.get_ref<Json::array_t&>()));
      } else {
        rows.push_back(row.get<std::vector<Json>>());
      }
    }
    const MaskingSummary summary = redact_result(policy, mentions, names, rows);
    // The rows were moved out of the set above, so until this line it holds emptied arrays.
    // Leaving the lambda earlier would lose the data.
    set_rows = std::move(rows);
    // Two sets with the same note give it once. Different notes are joined with a space, so "a"
    // and "b" become "a b".
    if (auto note = masking_note(summary); note && std::ranges::find(notes, *note) == notes.end()) {
      notes.push_back(*note);
    }
  };
  if (answer.contains("resultSets")) {
    for (Json& set : answer["resultSets"]) mask_set(set);
  } else {
    mask_set(answer);
  }
  if (!notes.empty()) {
    std::string joined;
    for (const std::string& note : notes) joined += (joined.empty() ? "" : " ") + note;
    answer["note"] = joined;
  }
}

// The statement, when it names a hidden column rather than only a relation
// whose name matches a pattern.
std::optional<std::string_view> mentions_statement(const RedactionPolicy& policy, PolicyCache& cache,
                                                   std::string_view sql) {
  // Calls running at the same time share the cache, so its catalog pointer may be read only under
  // this lock. The view returned points into the caller's `sql`, which has to outlive it.
  const std::scoped_lock lock(cache.catalog_mutex);
  if (!mentions_hidden_column(policy, cache.catalog.get(), sql)) return std::nullopt;
  return sql;
}

// One session a call, its gates judging inside the read's transaction
// (agent_read.hpp); the answer masked as the policy says.
Result<Json> masked_read_for_agent(McpContext& context, const McpConnection& connection, const RedactionPolicy& policy,
                                   const std::string& sql, std::uint64_t limit, const std::stop_token& stop,
                                   const StatementAnalysis* analysis) {
  // `analysis` is null unless the audit checked this very text on this connection.
  const AgentReadOn on{.runtime = context.runtime(),
                       .driver = connection.sql,
                       .kept = context.tools().policies(),
                       .config = connection.config,
                       .policy = policy,
                       .limit = kToolTimeLimit,
                       .stop = stop,
                       .analysis = analysis,
                       .own_checks = {},
                       .unversioned = {},
                       .numbers_mode_masks = true};
  Result<AgentReadDone> read = read_for_agent(on, sql, limit);
  if (!read) return fail(std::move(read).error());
  // Judged with the cache the read itself handed back, so none has to be looked up a second time.
  mask_result(policy, mentions_statement(policy, *read->cache, sql), read->raw);
  return std::move(read->raw);
}

// A change the access rules admitted: on a session of its own, no
// transaction, under the time limit; ROLLBACK afterwards in every case.
// A stop never makes a change look failed that the database made: before
// the statement is sent it is not sent; after, the server is asked to
// cancel it (stopped_change.hpp) and its answer, read to the end, decides.
Result<Json> run_change(McpContext& context, SqlDriver& driver, Engine engine, const std::string& sql,
                        std::uint64_t limit, const std::stop_token& stop, const StatementAnalysis* analysis) {
  auto opened = driver.open_session();
  if (!opened) return fail(std::move(opened).error());
  std::unique_ptr<SqlSession> session = std::move(*opened);
  // Taken before the statement runs, since the cancel and the terminate below go through the
  // driver while the session is busy. Without an id neither is sent, and a stop then just waits
  // for the statement or the time limit.
  const std::optional<std::string> backend_id = session->backend_id();
  // Analysed here only when the caller brought no analysis; otherwise `own` stays empty and
  // unused.
  const StatementAnalysis own = analysis ? StatementAnalysis{} : analyse_statement(sql, engine);
  const bool server_cancels = backend_id && server_may_cancel_change(engine, analysis ? *analysis : own);
  // The last look at the stop before sending. The session is already open, so it is handed to
  // spawn_rollback here as on every later way out.
  if (stop.stop_requested()) {
    spawn_rollback(context.runtime(), std::move(session), ResetStatement{});
    return fail(change_not_sent_error());
  }
  // A placeholder, because a Result needs a value: the try block overwrites it, and the catch
  // returns an error of its own.
  Result<Json> answer = fail(AppError::internal("not run"));
  bool timed_out = false;
  bool cancel_sent = false;
  try {
    // Interrupts the session at the limit, and finish() tells whether that happened. The callback
    // refers to `session`, so both watchdogs live inside the try block: they are gone before the
    // session is moved away, also when an exception unwinds into the catch.
    Watchdog watchdog(context.runtime().deadlines(), Watchdog::deadline_after(kToolTimeLimit),
                      [&session] { session->interrupt(); });
    // Its own watch: a stop that comes too early for the server's cancel
    // leaves the time limit standing. Its finish waits for the cancel, so
    // none reaches the session once it is handed back.
    Watchdog on_stop(
        context.runtime().deadlines(), Watchdog::deadline_after(kToolTimeLimit),
        [&] {
          // This watch fires on a stop or on its deadline. Looking at the token tells them apart,
          // so a passed deadline sends no cancel from here.
          if (!server_cancels || !stop.stop_requested()) return;
          // Set before the cancel is sent, so it holds even if the cancel fails. It is read after
          // finish(), when the callback can no longer be writing it.
          cancel_sent = true;
          (void)driver.cancel_backend(*backend_id);
        },
        stop);
    // Stopping at the limit would cancel the change halfway: the rest is read and dropped.
    answer = result_sets_to_json(*session, sql, limit, {}, PastLimit::drain);
    timed_out = watchdog.finish();
    (void)on_stop.finish();
  } catch (const std::system_error& error) {
    spawn_rollback(context.runtime(), std::move(session), ResetStatement{});
    return fail(
        AppError::internal(std::string("pelmar: the statement's time limit could not be watched: ") + error.what()));
  }
  // At the limit the session was interrupted; where the id is known the server is also asked to
  // end that backend. The result is dropped, since the call answers a time-out either way.
  if (timed_out && backend_id) (void)driver.terminate_backend(*backend_id);
  // A cancel the server heard late must not stop another call's statement.
  if (cancel_sent) session->set_flag();
  // `session` is null from here on, so whatever still needs it has to come earlier.
  spawn_rollback(context.runtime(), std::move(session), ResetStatement{});
  // The time-out wins over whatever answer was read, even a successful one, and names the limit,
  // here 60.
  if (timed_out) return fail(read_timeout_error(static_cast<std::uint64_t>(kToolTimeLimit.count())));
  // Only an error is looked at again. If the change finished before the cancel reached it,
  // `answer` holds a value and is returned as a success; an error that change_cancelled_error does
  // not claim is returned as it is.
  if (!answer && cancel_sent) {
    if (std::optional<AppError> cancelled = change_cancelled_error(answer.error(), engine)) return fail(*cancelled);
  }
  return answer;
}

// A change on a connection that hides columns passes the same gate as a
// read: naming a hidden column anywhere (SET, WHERE, RETURNING) is refused,
// and what comes back is masked like a read's answer.
Result<Json> change_for_agent(McpContext& context, const McpConnection& connection, const RedactionPolicy& policy,
                              const std::string& sql, std::uint64_t limit, const std::stop_token& stop,
                              const StatementAnalysis* analysis) {
  const Engine engine = connection.config.engine;
  // An analysis made for another engine is not used. With null passed on, run_change analyses the
  // text itself.
  if (analysis != nullptr && analysis->engine != engine) analysis = nullptr;
  // Nothing hidden means no guard, no catalog and no masking; the access check in query was
  // already passed.
  if (!policy_hides_anything(policy)) return run_change(context, *connection.sql, engine, sql, limit, stop, analysis);
  auto cache =
      context.tools().policies().current(context.runtime(), kToolTimeLimit, connection.config, policy, connection.sql);
  if (!cache) return fail(std::move(cache).error());
  // Runs before run_change opens a session, so a refused change is never sent.
  auto guarded = policy_guard(context.runtime(), kToolTimeLimit, **cache, connection.config, connection.sql, sql,
                              nullptr, analysis, &policy);
  if (!guarded) {
    // change_refusal reads the shared catalog, so the lock has to last until the refusal is built.
    const std::scoped_lock lock((*cache)->catalog_mutex);
    return fail(change_refusal(guarded.error(), policy, (*cache)->catalog.get(), sql));
  }
  Result<Json> answer = run_change(context, *connection.sql, engine, sql, limit, stop, analysis);
  // A database error can quote stored values, as a duplicate-key message does, so it goes through
  // hidden_read_failure and not straight to the agent.
  if (!answer) return fail(hidden_read_failure(answer.error()));
  mask_result(policy, mentions_statement(policy, **cache, sql), *answer);
  return answer;
}

Result<std::string> query(McpContext& context, const Json& arguments, const std::stop_token& stop,
                          const McpCallFacts* facts) {
  auto sql_text = required_text_arg(arguments, "sql");
  if (!sql_text) return fail(std::move(sql_text).error());
  // The trimmed text is the one compared, checked and sent, so "  select 1 " is handled as "select
  // 1" throughout.
  const std::string sql(trim_unicode_white_space(*sql_text));
  auto opened = open_sql(context, arguments, stop, facts);
  if (!opened) return fail(std::move(opened).error());
  const McpConnection& connection = opened->first;
  const bool allow_writes = flag_arg(arguments, "allow_writes");
  std::uint64_t limit = count_arg(arguments, "limit").value_or(kDefaultRowLimit);
  limit = std::clamp<std::uint64_t>(limit, 1, kMaxRowLimit);
  // The audit's check holds where it was made of this text on this connection as loaded.
  const bool checked_before = names_loaded_connection(facts, arguments) && facts->checked_sql == sql;
  // The audit's check is reused, but the verdict is taken with this call's own `allow_writes`.
  // Text that differs from the audited one, or another connection, gets a full check.
  auto statement_class = checked_before ? mcp_statement_verdict(facts->check, allow_writes)
                                        : check_mcp_statement(connection.config, sql, allow_writes);
  if (!statement_class) return fail(std::move(statement_class).error());
  const RedactionPolicy policy = redaction_policy_from_profile(connection.config.assistant);
  if (policy_hides_anything(policy)) {
    // Asked before the two paths divide, so a refused text reaches neither.
    if (std::optional<AppError> refusal = explain_through_query_refusal(sql)) return fail(std::move(*refusal));
  }
  // The audit's analysis serves the gates where its check does.
  const StatementAnalysis* analysis = checked_before ? facts->check.analysis.get() : nullptr;
  // Class 0 is a read. Any other value goes the way of a change, so a class added later is not run
  // as a read by accident.
  Result<Json> answer = *statement_class == 0
                            ? masked_read_for_agent(context, connection, policy, sql, limit, stop, analysis)
                            : change_for_agent(context, connection, policy, sql, limit, stop, analysis);
  if (!answer) return fail(std::move(answer).error());
  return indented(*answer);
}

// The rows go out as the page holds them. A plan that needs masking has to be masked before this
// is called, as explain_hiding does.
Json plan_json(const RowsPage& page) {
  Json columns = Json::array();
  for (const ColumnBrief& column : page.columns) {
    columns.push_back(Json{{"dataType", column.data_type}, {"name", column.name}});
  }
  return Json{{"columns", std::move(columns)}, {"rows", page.rows}};
}

// "cancelled" is for a statement ended on the server, as in the read-only transaction; "abandoned"
// is for a plan left to finish on the driver's own session.
AppError explain_timed_out(bool ended_on_server = false) {
  return AppError::timeout(std::string("the EXPLAIN took longer than 60 seconds and was ") +
                           (ended_on_server ? "cancelled" : "abandoned") +
                           " — explain it without ANALYZE, or narrow the query");
}

// An explain on a connection that hides columns: the statement passes the
// agent's gate, is planned and never run, and the plan and any error are
// masked like a result.
Result<std::string> explain_hiding(McpContext& context, const McpConnection& connection, const std::string& sql,
                                   const StatementAnalysis& analysis, const std::stop_token& stop) {
  const Engine engine = connection.config.engine;
  // Splits the agent's text into the statement to judge and the plan text to send.
  Result<AgentExplain> request = agent_explain(sql, engine);
  if (!request) return fail(std::move(request).error());
  // The statement inside an EXPLAIN the agent wrote is a text of its own.
  const bool as_sent = request->statement == sql;
  // For "select 1" the statement is the whole text, and the caller's analysis serves. For "explain
  // select 1" the inner statement differs from the text sent, so it needs an analysis of its own.
  const StatementAnalysis inner = as_sent ? StatementAnalysis{} : analyse_statement(request->statement, engine);
  if (!explainable_statement(request->statement, engine)) {
    return fail(
        AppError::query("EXPLAIN of this statement would change data, so it isn't explained; use the query "
                        "tool with allow_writes."));
  }
  // From here to the subquery refusal everything concerns the inner statement, and all of it must
  // pass before the plan text is sent.
  auto cache = context.tools().policies().current(context.runtime(), kToolTimeLimit, connection.config, connection.sql);
  if (!cache) return fail(std::move(cache).error());
  auto guarded = policy_guard(context.runtime(), kToolTimeLimit, **cache, connection.config, connection.sql,
                              request->statement, nullptr, as_sent ? &analysis : &inner);
  if (!guarded) return fail(std::move(guarded).error());
  // Needs what the guard found, so it can only follow it.
  if (std::optional<AppError> refusal = subquery_explain_refusal(engine, request->statement, *guarded)) {
    return fail(std::move(*refusal));
  }
  // Three outcomes: an error, an empty optional when the time ran out, or the page. A cancellation
  // is returned first, so its message stays recognisable and is not hidden like a database error.
  auto page = estimated_plan_within(context.runtime(), connection.sql, request->plan_text, kToolTimeLimit, stop);
  if (!page && is_cancellation(page.error().message)) return fail(std::move(page).error());
  // The server's message might quote a value; the gate's own refusal doesn't.
  if (!page) return fail(page.error().db ? hide_db_message(page.error()) : std::move(page).error());
  if (!*page) return fail(explain_timed_out());
  // Works on the page in place, so it must come before plan_json copies the rows out.
  mask_plan_rows(request->statement, (*page)->rows);
  Json answer = plan_json(**page);
  // Tells the agent that its ANALYZE was left out, since the plan then holds estimates and no
  // measured times.
  if (request->analyze_dropped) answer["note"] = analyze_dropped_note();
  return indented(answer);
}

Result<std::string> explain(McpContext& context, const Json& arguments, const std::stop_token& stop) {
  auto sql = required_text_arg(arguments, "sql");
  if (!sql) return fail(std::move(sql).error());
  auto opened = open_sql(context, arguments, stop);
  if (!opened) return fail(std::move(opened).error());
  const McpConnection& connection = opened->first;
  // One analysis of the text serves the check and every gate after it.
  const McpStatementCheck check = check_mcp_statement_once(connection.config, *sql);
  // Refers into `check`, which therefore has to stay alive until the function returns.
  const StatementAnalysis& analysis = *check.analysis;
  // Asked as if writes were allowed: planning a change does not make it. A text whose EXPLAIN
  // would carry the change out is refused further down.
  auto checked = mcp_statement_verdict(check, true);
  if (!checked) return fail(checked.error());
  // EXPLAIN ANALYZE of a read runs it (where columns are hidden it is left
  // out, but what it asked to run is refused all the same). MariaDB may
  // evaluate a statement's expressions while it plans, so there every read
  // is judged before any EXPLAIN is sent.
  const bool written_explain = *checked == 0 && analysis.text.leading_word.starts_with("explain");
  // On this engine a bare "select f()" is judged as well as "explain select f()". On the others
  // only the second is, as there a bare read is merely planned.
  const bool plans_act = connection.config.engine == Engine::mysql;
  if (*checked == 0 && (plans_act || written_explain)) {
    if (auto inside = confirm_read_stays_inside(context.runtime(), *connection.sql, connection.config.engine,
                                                kToolTimeLimit, *sql, {}, nullptr, &analysis);
        !inside) {
      return fail(std::move(inside).error());
    }
  }
  // Where columns are hidden, explain_hiding does all the rest. The code below runs only where
  // nothing is hidden, which is why it returns plans and errors unmasked.
  if (policy_hides_anything(redaction_policy_from_profile(connection.config.assistant))) {
    return explain_hiding(context, connection, *sql, analysis, stop);
  }
  // Judges the text as the agent wrote it, EXPLAIN included, where explain_hiding judges the inner
  // statement.
  if (!explainable_statement(*sql, connection.config.engine)) {
    return fail(
        AppError::query("EXPLAIN ANALYZE executes the statement, and this one changes data. Explain it without "
                        "ANALYZE, or use the query tool with allow_writes."));
  }
  // An EXPLAIN the agent wrote may run its statement (ANALYZE): it runs in a
  // read-only transaction whose statement a cancel or the time limit ends
  // on the server.
  if (written_explain) {
    // The lambda takes `sql` by reference, which holds because the result is waited for here. The
    // text goes out as written, ANALYZE included.
    auto measured = run_read_only(context.runtime(), *opened->second, connection.config.engine, kToolTimeLimit, stop,
                                  [&sql](SqlSession& session) { return session.explain(*sql); });
    // Only a time-out is reworded, as the general error lacks the advice to drop ANALYZE; any
    // other error passes unchanged.
    if (!measured && measured.error().kind == ErrorKind::timeout) return fail(explain_timed_out(true));
    if (!measured) return fail(std::move(measured).error());
    return indented(plan_json(*measured));
  }
  // The plan runs on the driver's own session; an abandoned one finishes
  // on its own while the call answers the time-out or the cancel.
  auto page = estimated_plan_within(context.runtime(), opened->second, *sql, kToolTimeLimit, stop);
  // An error and a time-out are separate: the outer result carries the server's error or the
  // cancel, and an empty inner value means the time ran out.
  if (!page) return fail(std::move(page).error());
  if (!*page) return fail(explain_timed_out());
  return indented(plan_json(**page));
}

Result<std::string> schema_dump(McpContext& context, const Json& arguments, const std::stop_token& stop) {
  auto opened = open_sql(context, arguments, stop);
  if (!opened) return fail(std::move(opened).error());
  // The scripting service is optional, so its pointer is tested before it is dereferenced below.
  if (!context.services().scripting) return fail(AppError::internal("the schema scripting is not available"));
  // Without a gate there is no dump: an unreadable policy ends the call here, before any schema is
  // read.
  auto gate = schema_text_gate(context, opened->first);
  if (!gate) return fail(std::move(gate).error());
  bool masked = false;
  auto text =
      masked_schema_dump(*opened->second, *context.services().scripting, *gate, opened->first.config.engine, masked);
  if (!text) return text;
  // The note is put in as a SQL comment on a line of its own, so the dump can still be read as a
  // script.
  if (masked) *text = "-- " + std::string(kSchemaMaskNote) + "\n" + *text;
  // Runs last, over the finished text, so secrets in definitions, defaults and comments are all
  // within its reach.
  return mask_secrets(*text);
}

// Takes any record that to_file_json can write. That function fails with a plain text, which
// becomes an internal error here.
Result<std::string> record_text(const auto& value) {
  auto text = record::to_file_json(value);
  if (!text) return fail(AppError::internal(std::move(text).error()));
  return std::move(*text);
}

Result<std::string> redis_scan(McpContext& context, const Json& arguments, const std::stop_token& stop) {
  auto opened = open_redis(context, arguments, stop);
  if (!opened) return fail(std::move(opened).error());
  auto& [connection, driver] = *opened;
  const std::string pattern = optional_text_arg(arguments, "pattern").value_or("*");
  // A scan starts at 0, and the agent passes back the cursor of the last page to go on. One that
  // is missing or negative starts the scan over.
  const std::uint64_t cursor = count_arg(arguments, "cursor").value_or(0);
  // Clamped to 1..1000 while still 64 bits wide, then narrowed. The other way round, 4294967297
  // would wrap to 1; this way it becomes 1000.
  const auto count =
      static_cast<std::uint32_t>(std::clamp<std::uint64_t>(count_arg(arguments, "count").value_or(100), 1, 1000));
  auto page = driver->scan_keys(pattern, cursor, count);
  if (!page) return fail(std::move(page).error());
  return record_text(*page);
}

// Every text inside the value; the tags that say its shape stay.
void redact_strings(Json& value) {
  // Replaces string values at any depth. Member names, numbers, booleans and nulls stay, and so
  // does whatever sits under a member called "type": {"type":"list","items":["a","b"]} keeps
  // "list" and loses "a" and "b".
  if (value.is_string()) {
    value = kRedacted;
  } else if (value.is_array()) {
    for (Json& item : value) redact_strings(item);
  } else if (value.is_object()) {
    for (auto& [key, item] : value.items()) {
      if (key != "type") redact_strings(item);
    }
  }
}

Result<std::string> redis_get(McpContext& context, const Json& arguments, const std::stop_token& stop) {
  auto opened = open_redis(context, arguments, stop);
  if (!opened) return fail(std::move(opened).error());
  auto& [connection, driver] = *opened;
  auto key = required_text_arg(arguments, "key");
  if (!key) return fail(std::move(key).error());
  // Read even when the key turns out to be covered, because the masked answer still shows the
  // value's shape.
  auto value = driver->get_value(*key);
  if (!value) return fail(std::move(value).error());
  const RedactionPolicy policy = redaction_policy_from_profile(connection.config.assistant);
  // The patterns are matched against the key's name, not against anything inside the value.
  if (!matches_any_pattern(policy.redact, *key)) return record_text(*value);
  // A key the hidden-name patterns cover: its shape, never its contents.
  auto text = record_text(*value);
  if (!text) return text;
  // Parsed with exceptions off, so bad text comes back as discarded. That and a non-object end in
  // an error, since falling back to the text would show the contents.
  Json shown = Json::parse(*text, nullptr, false);
  if (shown.is_discarded() || !shown.is_object())
    return fail(AppError::internal("the key's value could not be masked"));
  // Only the part under "value" is redacted; the record's other members are shown as they are.
  redact_strings(shown["value"]);
  return shown.dump(2, ' ', false, Json::error_handler_t::replace);
}

Result<std::string> redis_command(McpContext& context, const Json& arguments, const std::stop_token& stop) {
  auto opened = open_redis(context, arguments, stop);
  if (!opened) return fail(std::move(opened).error());
  auto& [connection, driver] = *opened;
  auto line = required_text_arg(arguments, "command");
  if (!line) return fail(std::move(line).error());
  auto words = tokenize_redis_line(*line);
  if (!words) return fail(AppError::query(std::move(words).error()));
  // The same split words are checked here and run below, so the command that runs cannot differ
  // from the one judged. The verdict goes along to the driver.
  auto changes = check_redis_command_access(connection.config, *words, flag_arg(arguments, "allow_writes"));
  if (!changes) return fail(std::move(changes).error());
  auto reply = driver->run_command(*words, *changes);
  if (!reply) return fail(std::move(reply).error());
  return indented(*reply);
}

// The call's facts, when the audit made them, are the audit's loaded
// connection and statement check; a tool that has no use for them is
// called without.
using Handler = Result<std::string> (*)(McpContext&, const Json&, const std::stop_token&, const McpCallFacts*);

// Fits a tool of three parameters to the Handler type. The tool is a template argument, so each
// one gets a plain function of its own, which a function pointer can hold and a capturing lambda
// could not.
template <Result<std::string> (*tool)(McpContext&, const Json&, const std::stop_token&)>
Result<std::string> without_facts(McpContext& context, const Json& arguments, const std::stop_token& stop,
                                  const McpCallFacts*) {
  return tool(context, arguments, stop);
}

Result<std::string> list_connections(McpContext& context, const Json&, const std::stop_token&) {
  return list_connections_text(context);
}

// Built on first use; the language makes that safe for calls arriving at the same time, and the
// map is not changed afterwards. std::less<> lets a string_view be looked up without making a
// std::string. A tool missing from this table is answered as unknown.
const std::map<std::string, Handler, std::less<>>& handlers() {
  static const std::map<std::string, Handler, std::less<>> kHandlers = {
      {"list_connections", &without_facts<&list_connections>},
      {"list_databases", &without_facts<&list_databases>},
      {"list_tables", &without_facts<&list_tables>},
      {"describe_table", &without_facts<&describe_table>},
      {"query", &query},
      {"explain", &without_facts<&explain>},
      {"schema_dump", &without_facts<&schema_dump>},
      {"redis_scan", &without_facts<&redis_scan>},
      {"redis_get", &without_facts<&redis_get>},
      {"redis_command", &without_facts<&redis_command>},
      {"datamap", &without_facts<&datamap_tool>},
      {"pelmar_join", &without_facts<&pelmar_join>},
      {"pelmar_say", &without_facts<&pelmar_say>},
      {"pelmar_wait", &without_facts<&pelmar_wait>},
      {"pelmar_leave", &without_facts<&pelmar_leave>},
  };
  return kHandlers;
}

}  // namespace

Result<std::string> required_text_arg(const Json& arguments, std::string_view name) {
  const Json& value = member(arguments, name);
  // Blank text counts as missing, but accepted text is returned untrimmed: "  " fails, while " a "
  // comes back as " a ". A caller that needs it trimmed does that itself, as query does.
  if (value.is_string() && !trim_unicode_white_space(value.get_ref<const std::string&>()).empty()) {
    return value.get<std::string>();
  }
  return fail(AppError::query("missing required argument '" + std::string(name) + "'"));
}

Result<std::string> call_mcp_tool(McpContext& context, std::string_view name, const Json& arguments,
                                  const std::stop_token& stop, const McpCallFacts* facts) {
  // The name must match exactly, case included. `arguments` need not be an object: member() then
  // finds nothing, and a tool with a required argument reports it missing.
  const auto found = handlers().find(name);
  if (found == handlers().end()) return fail(AppError::query("unknown tool: " + std::string(name)));
  return found->second(context, arguments, stop, facts);
}

}  // namespace pelmar
