/*
 * Measures one read statement on a borrowed session and returns the plan the server reports for
 * it. Control runs from the engine and statement checks, through a probe for a transaction that is
 * already open, to begin, measure, clean up and the assembly of the reply. The order matters: the
 * probe must come before the begin, because the rollback at the end would otherwise end a
 * transaction that belongs to the user. SQL goes to the server through collect_plan_rows, either
 * directly, through exec_statement or, for single-value answers, through catalog_rows.
 */
#include "ops/measure_plan.hpp"

#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "drivers/catalog/catalog_queries.hpp"
#include "gate/read_tx/read_only_tx.hpp"
#include "gate/readonly/read_only_guard.hpp"
#include "records/catalog_details.hpp"
#include "records/connection_config.hpp"
#include "sql_text/statement_class.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kPgProbe = "SAVEPOINT pelmar_tx_probe";
constexpr std::string_view kPgProbeRelease = "RELEASE SAVEPOINT pelmar_tx_probe";
// Matched as a substring of the server's error text, so the words around it may differ.
constexpr std::string_view kPgNoTransaction = "can only be used in transaction blocks";
constexpr std::string_view kMysqlInTransaction = "SELECT @@in_transaction";
// The AUTOCOMMIT = 'NO' condition leaves out the short transaction that this SELECT itself may run
// in under autocommit.
constexpr std::string_view kMysqlPsTransactions =
    "SELECT COUNT(*) FROM performance_schema.events_transactions_current WHERE THREAD_ID = PS_CURRENT_THREAD_ID() "
    "AND STATE = 'ACTIVE' AND AUTOCOMMIT = 'NO'";
constexpr std::string_view kMysqlInnodbTransactions =
    "SELECT COUNT(*) FROM information_schema.INNODB_TRX WHERE trx_mysql_thread_id = CONNECTION_ID()";
constexpr std::string_view kMssqlTranCount = "SELECT @@TRANCOUNT";
constexpr std::string_view kNoPlan = "The server returned no plan for this statement.";
constexpr std::string_view kPgUnverified =
    "The read-only transaction ANALYZE needs could not be verified (the server reports the session is writable), so "
    "nothing was run.";

// Sent one at a time, and each needs its counterpart in kMssqlStatisticsOff, since these settings
// belong to the session and outlive the rollback.
constexpr std::string_view kMssqlStatisticsOn[] = {"SET STATISTICS XML ON", "SET STATISTICS IO ON",
                                                   "SET STATISTICS TIME ON"};
constexpr std::string_view kMssqlStatisticsOff[] = {"SET STATISTICS XML OFF", "SET STATISTICS IO OFF",
                                                    "SET STATISTICS TIME OFF"};

// The null is static so that a reference to it stays valid after the return. In the other case the
// cell belongs to rows, which the caller must keep alive while using it.
const nlohmann::json& first_cell(const std::vector<ResultRow>& rows) {
  static const nlohmann::json kNull;
  return rows.empty() ? kNull : cell_at(rows.front(), 0);
}

// A count says "in a transaction" unless it reads as a whole number of 0 or less.
bool count_says_open(const std::vector<ResultRow>& rows) {
  // A null, missing or unreadable count gives no number and is taken as open, so doubt ends in a
  // refusal and not in a rollback of someone's work.
  const std::optional<std::int64_t> count = json_as_i64(first_cell(rows));
  return !count || *count > 0;
}

// PostgreSQL accepts SAVEPOINT only inside a transaction block, so success means one is open. The
// savepoint is then released to leave that transaction as it was.
Result<bool> pg_in_transaction(SqlSession& session) {
  Result<void> probe = exec_statement(session, kPgProbe);
  if (probe) {
    (void)exec_statement(session, kPgProbeRelease);
    return true;
  }
  // Only this particular refusal proves that no transaction is open. Another failure, such as the
  // one an already aborted transaction gives, goes back as an error and stops the measurement.
  if (probe.error().message.find(kPgNoTransaction) != std::string::npos) return false;
  return fail(std::move(probe).error());
}

// MariaDB has the @@in_transaction variable and answers at once. Where that query fails, two views
// are asked, and either one can report an open transaction: counts of 0 and 1 give true.
Result<bool> mysql_in_transaction(SqlSession& session) {
  if (auto flag = catalog_rows(session, kMysqlInTransaction)) return json_as_bool(first_cell(*flag));
  auto performance = catalog_rows(session, kMysqlPsTransactions);
  auto innodb = catalog_rows(session, kMysqlInnodbTransactions);
  // The performance_schema answer is required, while the InnoDB one only adds to it and may fail
  // without stopping the check.
  if (!performance) return fail(std::move(performance).error());
  if (!innodb) return count_says_open(*performance);
  return count_says_open(*performance) || count_says_open(*innodb);
}

Result<bool> mssql_in_transaction(SqlSession& session) {
  auto count = catalog_rows(session, kMssqlTranCount);
  if (!count) return fail(std::move(count).error());
  const std::optional<std::int64_t> open = json_as_i64(first_cell(*count));
  // 0 means no transaction; 1 or more, or a value that isn't a number, means open.
  return !open || *open >= 1;
}

Result<bool> in_transaction(SqlSession& session, Engine engine) {
  switch (engine) {
    case Engine::postgres: return pg_in_transaction(session);
    case Engine::mysql: return mysql_in_transaction(session);
    default: return mssql_in_transaction(session);
  }
}

std::string_view begin_statement(Engine engine) {
  switch (engine) {
    case Engine::postgres: return "BEGIN TRANSACTION READ ONLY";
    case Engine::mysql: return "START TRANSACTION READ ONLY";
    // SQL Server has no read-only form of BEGIN TRANSACTION, so there the statement checks and the
    // rollback carry the protection.
    default: return "BEGIN TRANSACTION";
  }
}

// What is sent to measure the statement, and the form of its plan.
std::pair<std::string, PlanFormat> measuring_query(const MeasureRequest& request) {
  switch (request.engine) {
    case Engine::postgres:
      return {fmt::format("EXPLAIN (ANALYZE TRUE, BUFFERS {}, FORMAT JSON) {}", request.buffers ? "TRUE" : "FALSE",
                          request.statement),
              PlanFormat::pgJson};
    case Engine::mysql:
      if (request.mariadb) return {fmt::format("ANALYZE FORMAT=JSON {}", request.statement), PlanFormat::mariadbJson};
      return {fmt::format("EXPLAIN ANALYZE {}", request.statement), PlanFormat::mysqlTree};
    // This text is only reported in the reply. mssql_measure sends the SET statements and the bare
    // statement separately.
    default: return {fmt::format("SET STATISTICS XML, IO, TIME ON;\n{}", request.statement), PlanFormat::mssqlXml};
  }
}

bool accept_every_result(const std::vector<ColumnBrief>&) { return true; }

// Must run after BEGIN: SET LOCAL lasts only until the transaction ends, so the rollback also
// removes the timeout. The read-only state is then read back from the server, and any answer but
// "on" stops before the EXPLAIN is sent.
Result<CollectedRun> pg_measure(SqlSession& session, const MeasureRequest& request, const std::string& query) {
  const std::string timeout = "SET LOCAL statement_timeout = " + statement_timeout_millis(request.limit);
  if (auto set = exec_statement(session, timeout); !set) return fail(std::move(set).error());
  auto read_only = catalog_rows(session, "SHOW transaction_read_only");
  if (!read_only) return fail(std::move(read_only).error());
  if (json_as_text(first_cell(*read_only)) != "on") return fail(AppError::query(std::string(kPgUnverified)));
  return collect_plan_rows(session, query, accept_every_result);
}

Result<CollectedRun> mssql_measure(SqlSession& session, const MeasureRequest& request) {
  for (std::string_view statement : kMssqlStatisticsOn) {
    // A failure here may leave some settings on; clean_up switches all three off whichever were
    // reached.
    if (auto set = exec_statement(session, statement); !set) return fail(std::move(set).error());
  }
  // The statement really runs and returns its own rows too, so the test picks the showplan result
  // sets out from among them.
  return collect_plan_rows(session, request.statement, is_showplan_result);
}

Result<CollectedRun> measure(SqlSession& session, const MeasureRequest& request, const std::string& query) {
  switch (request.engine) {
    case Engine::postgres: return pg_measure(session, request, query);
    case Engine::mysql: return collect_plan_rows(session, query, accept_every_result);
    default: return mssql_measure(session, request);
  }
}

// Every step is attempted; any failure only marks the session unclean.
bool clean_up(SqlSession& session, Engine engine) {
  bool clean = true;
  if (engine == Engine::mssql) {
    // The call stands left of && so that an earlier failure can't short-circuit it away. The
    // ROLLBACK below is written the same way.
    for (std::string_view statement : kMssqlStatisticsOff) clean = exec_statement(session, statement) && clean;
  }
  return exec_statement(session, "ROLLBACK") && clean;
}

std::uint64_t millis_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

}  // namespace

bool is_single_read(std::string_view statement, Engine engine) {
  return count_statements(statement, engine) == 1 && classify_sql(statement, engine) == StatementClass::read &&
         !refused_constructs(statement, engine) && explainable_statement(statement, engine);
}

// A refusal before the begin leaves clean at its default of true, since nothing was changed on the
// session.
MeasureOutcome measure_plan(SqlSession& session, const MeasureRequest& request) {
  const Engine engine = request.engine;
  if (engine != Engine::postgres && engine != Engine::mysql && engine != Engine::mssql) {
    return {fail(AppError::query(std::string(kMeasuredPlanEngines)))};
  }
  if (!is_single_read(request.statement, engine)) return {fail(AppError::query(std::string(kSingleReadOnly)))};

  auto open = in_transaction(session, engine);
  if (!open) {
    return {fail(AppError::query(fmt::format(
        "Couldn't check that the session has no transaction open, so nothing was run ({}).", open.error().message)))};
  }
  if (*open) return {fail(AppError::query(std::string(kTransactionOpen)))};

  const Clock::time_point start = Clock::now();
  if (auto begun = exec_statement(session, begin_statement(engine)); !begun) return {fail(std::move(begun).error())};
  auto [query, format] = measuring_query(request);
  Result<CollectedRun> run = measure(session, request, query);
  // Runs before the result of the run is looked at, so a failed measurement is rolled back as
  // well.
  const bool clean = clean_up(session, engine);
  // The time spans begin, measurement and clean-up, not the statement alone.
  MeasuredPlan plan{.format = format, .elapsed_ms = millis_since(start)};
  if (!run) return {fail(std::move(run).error()), clean};

  plan.plan = join_first_cells(run->plan_rows);
  // A blank plan is an error even though the statement ran.
  if (trim_unicode_white_space(plan.plan).empty()) return {fail(AppError::query(std::string(kNoPlan))), clean};
  plan.messages = std::move(run->messages);
  plan.statement = std::string(request.statement);
  plan.query = std::move(query);
  // Set for SQL Server only; on the other engines every returned row is part of the plan.
  if (engine == Engine::mssql) plan.result_rows = run->other_rows;
  return {std::move(plan), clean};
}

// A Columns event opens a result set and decides where the Rows events after it go. With a
// rejected set in batches of 2 and 1 rows and then an accepted set of one row, other_rows is 3 and
// plan_rows holds 1. If the run fails, what was gathered is dropped and only the error returns.
Result<CollectedRun> collect_plan_rows(SqlSession& session, std::string_view sql, const ResultSetTest& accept) {
  CollectedRun collected;
  bool accepted = false;
  auto consume = [&](ResultEvent&& event) {
    if (auto* columns = std::get_if<ResultEvent::Columns>(&event.value)) {
      accepted = accept(columns->columns);
    } else if (auto* batch = std::get_if<ResultEvent::Rows>(&event.value)) {
      if (accepted) {
        for (ResultRow& row : batch->rows) collected.plan_rows.push_back(std::move(row));
      } else {
        collected.other_rows += batch->rows.size();
      }
    } else if (auto* message = std::get_if<ResultEvent::Message>(&event.value)) {
      collected.messages.push_back(std::move(message->text));
    }
    return true;
  };
  if (auto ran = session.run(sql, make_result_sink(consume)); !ran) return fail(std::move(ran).error());
  return collected;
}

Result<void> exec_statement(SqlSession& session, std::string_view sql) {
  // Rejecting every result set means that rows are counted and not stored.
  auto ran = collect_plan_rows(session, sql, [](const std::vector<ColumnBrief>&) { return false; });
  if (!ran) return fail(std::move(ran).error());
  return {};
}

bool is_showplan_result(const std::vector<ColumnBrief>& columns) {
  // The size test comes first because front() needs at least one column.
  return columns.size() == 1 && ascii_lowered(columns.front().name).find("showplan") != std::string::npos;
}

std::string join_first_cells(const std::vector<ResultRow>& rows) {
  std::string joined;
  bool first = true;
  for (const ResultRow& row : rows) {
    if (row.empty()) continue;
    // The flag, unlike a test for empty text, keeps the line break after a first cell that is an
    // empty string.
    if (!first) joined.push_back('\n');
    first = false;
    const nlohmann::json& cell = row.front();
    // dump() would put quotes and escapes around a string, so strings are taken as they are.
    joined += cell.is_string() ? cell.get<std::string>() : cell.dump();
  }
  return joined;
}

}  // namespace pelmar
