/*
 * Serves catalog reads, table pages, session control and query plans over one shared connection
 * pool. Catalog methods borrow a link for a single call and leave the SQL to the pg_ functions;
 * errors come back as Result values. Sessions are opened on the same pool and share the driver's
 * read-only flag. The plan methods all meet in plan_read_only, which sends a read-only transaction
 * as one pipeline and checks the server's own answers before it hands out a plan.
 */
#include "drivers/postgres/pg_driver.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "drivers/mod/grid_page.hpp"
#include "drivers/postgres/pg_catalog.hpp"
#include "drivers/postgres/pg_session.hpp"
#include "drivers/postgres/pg_types.hpp"
#include "drivers/postgres/pg_values.hpp"
#include "records/catalog_details.hpp"
#include "records/connection_config.hpp"
#include "records/query_records.hpp"
#include "records/schema_records.hpp"
#include "records/server_info.hpp"
#include "records/server_records.hpp"
#include "records/table_identity.hpp"
#include "records/table_structure.hpp"
#include "sql_text/quoting.hpp"

namespace pelmar {
// Takes one optional sign and decimal digits, nothing else: "+12" gives 12 and "-5" gives -5,
// while an empty text, a lone sign or a space gives nullopt.
std::optional<std::int32_t> parse_backend_pid(std::string_view text) {
  std::string_view digits = text;
  if (digits.starts_with('+') || digits.starts_with('-')) digits.remove_prefix(1);
  // from_chars accepts a minus of its own, so without this check "+-5" would pass once the plus is
  // stripped.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // With digits alone left, this catches numbers too long for 64 bits.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (text.starts_with('-')) value = -value;
  // Checked after the sign is applied, so -2147483648 passes while 2147483648 does not.
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

PostgresDriver::PostgresDriver(std::shared_ptr<PgPool> pool, std::shared_ptr<ReadOnlyFlag> flag, bool startup_read_only)
    : pool_(std::move(pool)), flag_(std::move(flag)), startup_read_only_(startup_read_only) {}

// Closes the pool outright instead of leaving it to the last owner, because sessions were given
// the same shared pointer. The pointer must not be null.
PostgresDriver::~PostgresDriver() { pool_->close(); }

Result<void> PostgresDriver::ping() {
  return with_connection([](PostgresConnection& connection) -> Result<void> {
    if (auto result = connection.exec_params("SELECT 1", {}); !result) return fail(std::move(result).error());
    return {};
  });
}

Result<std::vector<TableInfo>> PostgresDriver::list_tables() {
  return with_connection([](PostgresConnection& connection) { return pg_list_tables(connection); });
}

// Prepares the page query first to learn its column types, since these decide the format the rows
// are asked for; then runs it and adds the row estimate.
Result<RowsPage> PostgresDriver::fetch_rows(const TableInfo& table, const FetchOptions& options) {
  std::vector<std::string> keys;
  // A failed key lookup doesn't fail the page: the query is then built without keys, as for a
  // table that has none. The lookup borrows its own link and is finished before the next one is
  // taken, so the two are never held at once.
  if (auto key = primary_key(table)) keys = std::move(*key);
  Result<PageQuery> query = build_page_query(Engine::postgres, table, options, keys, true);
  if (!query) return fail(std::move(query).error());
  return with_connection([&](PostgresConnection& connection) -> Result<RowsPage> {
    std::vector<PgParam> params;
    // Values travel as text parameters beside the SQL and never become part of it.
    for (const std::string& value : query->params) params.push_back(pg_text_param(value));
    Result<PgResult> description = connection.prepare(query->sql, params);
    if (!description) return fail(std::move(description).error());
    // Must come before the columns are worked out, which read the types from the connection's
    // catalog.
    if (auto resolved = resolve_column_types(connection, *description); !resolved) {
      return fail(std::move(resolved).error());
    }
    PgTypeCatalog& types = *connection.type_catalog();
    // As a statement's: a column that cannot come in binary brings the page as text.
    Result<PgResult> page =
        connection.exec_params(query->sql, params, pg_results_format(pg_result_columns(*description, types)));
    if (!page) return fail(std::move(page).error());
    const std::vector<PgColumn> columns = pg_result_columns(*page, types);
    RowsPage rows_page;
    rows_page.query = query->sql;
    rows_page.rows = pg_rows_values(columns, *page);
    // An empty page takes its columns from the catalog instead, so a table without rows still
    // shows its headings.
    if (page->row_count() > 0) {
      rows_page.columns = pg_column_briefs(columns);
    } else {
      Result<std::vector<ColumnBrief>> catalog_columns = pg_catalog_column_briefs(connection, table);
      if (!catalog_columns) return fail(std::move(catalog_columns).error());
      rows_page.columns = std::move(*catalog_columns);
    }
    Result<std::optional<std::int64_t>> estimate = pg_row_estimate(connection, table);
    if (!estimate) return fail(std::move(estimate).error());
    rows_page.total_estimate = *estimate;
    return rows_page;
  });
}

Result<std::vector<TableComments>> PostgresDriver::schema_columns() {
  return with_connection([](PostgresConnection& connection) { return pg_schema_columns(connection); });
}

Result<std::unique_ptr<SqlSession>> PostgresDriver::open_session() {
  Result<std::unique_ptr<PostgresSession>> session = open_postgres_session(pool_, flag_, startup_read_only_);
  if (!session) return fail(std::move(session).error());
  // The helper returns the concrete session type; the pointer is converted to the interface here,
  // and ownership passes to the caller.
  return std::unique_ptr<SqlSession>(std::move(*session));
}

Result<std::unique_ptr<SqlSession>> PostgresDriver::open_read_session() {
  // A link used this recently is most likely alive; the read starts over
  // on a tested one when it is not.
  constexpr std::chrono::milliseconds kRecentUse{1000};
  Result<std::unique_ptr<PostgresSession>> session =
      open_postgres_session(pool_, flag_, startup_read_only_, kRecentUse);
  if (!session) return fail(std::move(session).error());
  return std::unique_ptr<SqlSession>(std::move(*session));
}

// The id is parsed before a link is borrowed, so a malformed one costs no connection. Success
// means only that the server took the request: its boolean answer isn't read, so a session that
// has already ended raises no error here.
Result<void> PostgresDriver::cancel_backend(std::string_view backend_id) {
  const std::optional<std::int32_t> pid = parse_backend_pid(backend_id);
  if (!pid) return fail(AppError::internal("bad session id"));
  return with_connection([&](PostgresConnection& connection) -> Result<void> {
    Result<PgResult> result = connection.exec_params("SELECT pg_cancel_backend($1)", {pg_int4_param(*pid)});
    if (!result) return fail(std::move(result).error());
    return {};
  });
}

Result<void> PostgresDriver::terminate_backend(std::string_view backend_id) {
  const std::optional<std::int32_t> pid = parse_backend_pid(backend_id);
  if (!pid) return fail(AppError::internal("bad session id"));
  return with_connection([&](PostgresConnection& connection) -> Result<void> {
    // Asked for as text because the answer is read below, where a true boolean is then the letter
    // "t".
    Result<PgResult> result =
        connection.exec_params("SELECT pg_terminate_backend($1)", {pg_int4_param(*pid)}, PgFormat::text);
    if (!result) return fail(std::move(result).error());
    // The server answers false, not an error, when it could not signal the process, so the value
    // itself has to be looked at.
    if (result->row_count() == 1 && result->value(0, 0) == "t") return {};
    return fail(
        AppError::query("Session " + std::to_string(*pid) + " was not terminated — it may have ended already."));
  });
}

void PostgresDriver::set_read_only(bool on) { flag_->set(on); }

std::optional<AppError> PostgresDriver::read_only_error() const { return flag_->refusal(); }

void PostgresDriver::warm_spare_connection() { pool_->keep_one_idle(); }

Result<std::vector<ServerSession>> PostgresDriver::list_sessions() {
  return with_connection([](PostgresConnection& connection) { return pg_list_sessions(connection); });
}

namespace {

AppError unresolvable_names_error() {
  return AppError::query("The statement can't be planned as the session that runs it resolves its names.");
}

// SET LOCAL search_path to exactly the schemas of a kNameResolutionText.
std::optional<std::string> search_path_statement(const NameResolution& names) {
  // Parses without exceptions: malformed text gives a discarded value, which is no object and so
  // ends in nullopt.
  const nlohmann::json described = nlohmann::json::parse(names.text, nullptr, false);
  if (!described.is_object()) return std::nullopt;
  const auto schemas = described.find("schemas");
  // An empty list is refused as well, because SET needs at least one value.
  if (schemas == described.end() || !schemas->is_array() || schemas->empty()) return std::nullopt;
  std::string statement = "SET LOCAL search_path = ";
  for (const nlohmann::json& schema : *schemas) {
    if (!schema.is_string()) return std::nullopt;
    // Compares addresses rather than names, so only the first element goes without a comma, even
    // if a schema is listed twice. ["sales", "public"] becomes SET LOCAL search_path = "sales",
    // "public".
    if (&schema != &schemas->front()) statement += ", ";
    statement += quote_ident_double(schema.get<std::string>());
  }
  return statement;
}

// The planning session's own resolution once the path is set, and whether a
// temporary schema on it holds functions or operators: the owner's session
// never looks them up there by a plain name, any other session does.
// Everything qualified: the path set may lead a plain name elsewhere.
std::string resolved_as_sql() {
  // Gives one row: column 0 the resolution text, column 1 whether such a temporary schema exists.
  // current_schemas(true) is needed since a temporary schema is on the path implicitly. The
  // anchored pattern leaves out pg_toast_temp_ schemas.
  return "SELECT " + std::string(kNameResolutionText) +
         ", EXISTS (SELECT 1 FROM pg_catalog.pg_namespace n WHERE n.nspname OPERATOR(pg_catalog.~) "
         "'^pg_temp_[0-9]+$' AND n.nspname OPERATOR(pg_catalog.=) ANY (pg_catalog.current_schemas(true)) AND (EXISTS "
         "(SELECT 1 FROM pg_catalog.pg_proc p WHERE p.pronamespace OPERATOR(pg_catalog.=) n.oid) OR EXISTS (SELECT 1 "
         "FROM pg_catalog.pg_operator o WHERE o.oprnamespace OPERATOR(pg_catalog.=) n.oid)))";
}

}  // namespace

Result<std::string> PostgresDriver::verbose_plan(std::string_view sql, std::chrono::milliseconds time_limit) {
  Result<VerbosePlan> plan = plan_read_only(sql, time_limit, false);
  if (!plan) return fail(std::move(plan).error());
  return std::move(plan->json);
}

Result<VerbosePlan> PostgresDriver::verbose_plan_and_type_code(std::string_view sql,
                                                               std::chrono::milliseconds time_limit) {
  return plan_read_only(sql, time_limit, true);
}

Result<std::string> PostgresDriver::verbose_plan_resolving(std::string_view sql, std::chrono::milliseconds time_limit,
                                                           const NameResolution& names, std::string_view guard) {
  Result<VerbosePlan> plan = plan_read_only(sql, time_limit, false, &names, {}, guard);
  if (!plan) return fail(std::move(plan).error());
  return std::move(plan->json);
}

Result<VerbosePlan> PostgresDriver::verbose_bound_plan(std::string_view sql, std::span<const ParamValue> values,
                                                       std::chrono::milliseconds time_limit,
                                                       const NameResolution* names, std::string_view guard) {
  // With no values this plans the statement directly, without PREPARE. The type code is always
  // asked for here.
  return plan_read_only(sql, time_limit, true, names, values, guard);
}

namespace {

// The name of a type pg_param_of sends a value as; none for another.
std::optional<std::string_view> sent_type_name(Oid type) {
  switch (type) {
    case 0: return "unknown";  // the server infers it, as it does for the run
    case pg_oid::kBool: return "bool";
    case pg_oid::kInt8: return "int8";
    case pg_oid::kText: return "text";
    case pg_oid::kFloat8: return "float8";
    case pg_oid::kDate: return "date";
    case pg_oid::kTimestamp: return "timestamp";
    case pg_oid::kJsonb: return "jsonb";
    default: return std::nullopt;
  }
}

// PREPARE, EXECUTE and DEALLOCATE must agree on this name. As it is fixed, a statement left behind
// on a link would make the next PREPARE there fail.
constexpr std::string_view kBoundPlanName = "pelmar_bound_plan";

// The statements that plan `sql` generically with the values' types: a
// plan for no value in particular, so no call of a parameter is folded.
std::optional<std::vector<std::string>> bound_plan_statements(std::string_view sql, std::span<const ParamValue> values,
                                                              bool ask_type_code) {
  // Builds two lists of equal length. For an integer and a text value they become "int8, text" and
  // "NULL, NULL", giving PREPARE pelmar_bound_plan (int8, text) and EXECUTE pelmar_bound_plan
  // (NULL, NULL).
  std::string types;
  std::string nulls;
  for (const ParamValue& value : values) {
    // Only the type of the converted value is used; the value itself is never sent. One type
    // without a name here gives up the whole plan.
    const std::optional<std::string_view> type = sent_type_name(pg_param_of(value).type);
    if (!type) return std::nullopt;
    types += (types.empty() ? "" : ", ") + std::string(*type);
    nulls += nulls.empty() ? "NULL" : ", NULL";
  }
  // The plan mode must be set before EXECUTE is planned; otherwise the server could plan for the
  // NULLs themselves. plan_read_only counts on exactly two statements ahead of the plan's own.
  std::vector<std::string> statements = {
      "SET LOCAL plan_cache_mode = force_generic_plan",
      "PREPARE " + std::string(kBoundPlanName) + " (" + types + ") AS " + std::string(sql),
  };
  std::ranges::move(
      pg_verbose_plan_statements("EXECUTE " + std::string(kBoundPlanName) + " (" + nulls + ")", ask_type_code),
      std::back_inserter(statements));
  // A rollback doesn't remove prepared statements, so the name has to be freed by hand before the
  // link is used again.
  statements.push_back("DEALLOCATE " + std::string(kBoundPlanName));
  return statements;
}

}  // namespace

Result<VerbosePlan> PostgresDriver::plan_read_only(std::string_view sql, std::chrono::milliseconds time_limit,
                                                   bool ask_type_code, const NameResolution* names,
                                                   std::span<const ParamValue> values, std::string_view guard) {
  // Each is its own statement of the extended protocol, so a second
  // statement in `sql` is a server error, never a second run; the planner
  // may evaluate functions, hence the read-only transaction and its limit.
  // The time limit and the server's word that the transaction reads only,
  // in one statement whose text stays the same for any limit.
  std::vector<std::string> statements = {
      "BEGIN TRANSACTION READ ONLY",
      "SELECT set_config('statement_timeout', $1::text, true), current_setting('transaction_read_only')",
  };
  // Parameters by statement: none for BEGIN, the limit in milliseconds for set_config. The limit
  // is raised to at least 1, because a statement_timeout of 0 would mean no limit at all.
  const PipelineValues sent = {{}, {std::to_string(std::max<std::int64_t>(time_limit.count(), 1))}};
  // The begin's two and the guard's two are the program's own texts.
  std::vector<std::size_t> own = {0, 1};
  // Before the path is set, which may lead the guard's plain names elsewhere.
  const std::size_t guard_at = statements.size() + 1;
  // With a guard, the JIT setting lands at index 2 and the guard at 3, which is guard_at; both
  // indexes join the list of own statements.
  if (!guard.empty()) {
    statements.emplace_back(kJitOffSql);
    statements.emplace_back(guard);
    own.insert(own.end(), {guard_at - 1, guard_at});
  }
  if (names) {
    std::optional<std::string> path = search_path_statement(*names);
    if (!path) return fail(unresolvable_names_error());
    statements.push_back(std::move(*path));
    statements.push_back(resolved_as_sql());
  }
  // Only read when names are given; it then points at the resolution query, index 3 without a
  // guard and 5 with one.
  const std::size_t resolved_at = statements.size() - 1;
  std::size_t plan_at = statements.size();
  // plan_at is the index of the first plan statement: 2 with no guard and no names, 6 with both,
  // and two more when values are bound.
  if (values.empty()) {
    std::ranges::move(pg_verbose_plan_statements(sql, ask_type_code), std::back_inserter(statements));
  } else {
    std::optional<std::vector<std::string>> bound = bound_plan_statements(sql, values, ask_type_code);
    if (!bound) return fail(AppError::query("A value of this statement is of a type it can't be planned with."));
    plan_at += 2;  // after the plan mode and the PREPARE
    std::ranges::move(*bound, std::back_inserter(statements));
  }
  // Nothing is meant to stay: the rollback also undoes the SET LOCAL settings and the local
  // statement_timeout.
  statements.emplace_back("ROLLBACK");
  // Set once, before the loop, so a second try gets only the time the first one left.
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  Result<std::vector<PgResult>> results;
  PipelineFailure failure;
  // The pipeline is the liveness check: an idle link found dead by it is
  // replaced once by a tested one (nothing ran, the explain only plans).
  for (const bool tested : {false, true}) {
    Result<PgPooledConnection> pooled = tested ? pool_->acquire() : pool_->acquire_untested();
    if (!pooled) return fail(std::move(pooled).error());
    PostgresConnection& connection = **pooled;
    results = connection.pipeline(statements, deadline, &failure, own, sent);
    if (results) break;
    // A failed statement leaves the transaction aborted; a time-out leaves
    // the pipeline half read.
    const bool broken = connection.is_broken();
    // A prepared statement outlives the rollback: the link goes with it.
    if (broken || !values.empty() || PQpipelineStatus(connection.raw()) != PQ_PIPELINE_OFF ||
        (connection.in_transaction_block() && !connection.exec("ROLLBACK"))) {
      pooled->close_on_release();
    }
    // Only a broken link earns the second try; an error from a working server would just come
    // again.
    if (!broken) break;
  }
  // An error at the guard's position gets its own message. A time-out keeps its own kind, as it
  // says nothing about the guard.
  if (!results && !guard.empty() && failure.at == guard_at && results.error().kind != ErrorKind::timeout) {
    return fail(plan_guard_failed());
  }
  if (!results) return fail(std::move(results).error());
  // The answer of the set_config statement: column 1 must say "on", or the plan is thrown away
  // even though it arrived.
  const PgResult& read_only = (*results)[1];
  if (read_only.row_count() != 1 || read_only.column_count() != 2 || read_only.value(0, 1) != "on") {
    return fail(AppError::query("The server did not confirm a read-only transaction."));
  }
  // The session must resolve names exactly as the text describes, and no temporary schema with
  // functions or operators may be on its path ("f"). Setting the path alone doesn't prove this,
  // because PostgreSQL accepts schemas there that don't exist or can't be used.
  if (names) {
    const PgResult& resolved = (*results)[resolved_at];
    if (resolved.row_count() != 1 || resolved.column_count() != 2 || resolved.is_null(0, 0) ||
        resolved.value(0, 0) != names->text || resolved.value(0, 1) != "f") {
      return fail(unresolvable_names_error());
    }
  }
  return pg_verbose_plan_answer(*results, plan_at, ask_type_code);
}

Result<std::vector<std::string>> PostgresDriver::primary_key(const TableInfo& table) {
  return with_connection([&](PostgresConnection& connection) { return pg_primary_key(connection, table); });
}

Result<TableStructure> PostgresDriver::table_structure(const TableInfo& table) {
  return with_utc_texts([&](PostgresConnection& connection) { return pg_table_structure(connection, table); });
}

Result<std::vector<TableSnap>> PostgresDriver::table_snapshots(std::vector<TableInfo> tables) {
  return with_utc_texts(
      [&](PostgresConnection& connection) { return pg_table_snapshots(connection, std::move(tables)); });
}

SqlEngine PostgresDriver::engine() const { return SqlEngine::postgres; }

Result<std::vector<std::string>> PostgresDriver::list_functions() {
  return with_connection([](PostgresConnection& connection) { return pg_list_functions(connection); });
}

Result<std::string> PostgresDriver::function_definition(std::string_view name) {
  return with_connection([&](PostgresConnection& connection) { return pg_function_definition(connection, name); });
}

// The outer Result carries failures, the inner optional the case that there is no definition;
// callers have to check both.
Result<std::optional<std::string>> PostgresDriver::view_definition(const TableInfo& view) {
  return with_utc_texts([&](PostgresConnection& connection) { return pg_view_definition(connection, view); });
}

Result<std::vector<DatabaseSize>> PostgresDriver::list_databases() {
  return with_connection([](PostgresConnection& connection) { return pg_list_databases(connection); });
}

Result<void> PostgresDriver::create_database(std::string_view name) {
  // The name has to be built into the text, as CREATE DATABASE takes no bound parameters. A name
  // the builder refuses ends here, before anything is sent. The server also refuses this statement
  // inside a transaction block.
  Result<std::string> statement = pg_create_database_sql(name);
  if (!statement) return fail(std::move(statement).error());
  return execute(*statement);
}

Result<void> PostgresDriver::drop_database(std::string_view name) {
  // Same path as for creating, with the same ban on transaction blocks. The server also refuses to
  // drop the database that the link itself is connected to.
  Result<std::string> statement = pg_drop_database_sql(name);
  if (!statement) return fail(std::move(statement).error());
  return execute(*statement);
}

Result<ServerVersion> PostgresDriver::server_version() {
  return with_connection([](PostgresConnection& connection) { return pg_server_version(connection); });
}

Result<std::map<std::string, EnumValues>> PostgresDriver::column_enums(const TableInfo& table) {
  return with_connection([&](PostgresConnection& connection) { return pg_column_enums(connection, table); });
}

Result<std::vector<IncomingForeignKey>> PostgresDriver::incoming_foreign_keys(const TableInfo& table) {
  return with_connection([&](PostgresConnection& connection) { return pg_incoming_foreign_keys(connection, table); });
}

}  // namespace pelmar
