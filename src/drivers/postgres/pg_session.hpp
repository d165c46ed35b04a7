// A PostgresSession: one pooled connection held as a SqlSession. It runs
// statement texts through the shared statement runner, a plain SELECT
// without parameters as COPY TO STDOUT in the binary format and the rest in
// libpq's single-row mode (rows stream through the result stream, never
// held whole), applies the read-only protocol statement by statement, hands the
// server's notices of a run to its stream after the results, and answers
// the catalog operations of a session on its own connection.
//
// Read-only protocol, chosen by the pool's start:
// - checked (the server took the start-up option): SHOW before each
//   statement, the session default repaired when it reads off;
// - wrapped (otherwise): each statement inside BEGIN READ ONLY ... ROLLBACK
//   once the server confirms the transaction is read-only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/mod/driver.hpp"
#include "drivers/mod/result_stream.hpp"
#include "drivers/mod/statement_runner.hpp"
#include "drivers/postgres/pg_client.hpp"
#include "drivers/postgres/pg_pool.hpp"
#include "sql_text/statement_analysis.hpp"

namespace pelmar {

// How a session resolves names, as one JSON text: its role and the schemas
// it searches in order, the implicit ones included ("$user" resolved, its
// temporary schema, pg_catalog). Qualified: it also runs under a path set
// from a session's own.
inline constexpr std::string_view kNameResolutionText =
    "pg_catalog.json_build_object('role', CURRENT_USER, 'schemas', pg_catalog.current_schemas(true))::pg_catalog.text";

// The transaction plans from here on without JIT compiling (a catalog
// walk's estimates are far above its cost); a server built without JIT
// support has no such setting.
inline constexpr std::string_view kJitOffSql =
    "SELECT CASE WHEN current_setting('jit', true) IS NOT NULL THEN set_config('jit', 'off', true) END";

// The statements that plan `sql` verbosely, with, when `type_code`, whether
// the database has casts, domains or type inputs of its own; and the plan
// they answered, `results` starting at the first of them.
std::vector<std::string> pg_verbose_plan_statements(std::string_view sql, bool type_code);
Result<VerbosePlan> pg_verbose_plan_answer(const std::vector<PgResult>& results, std::size_t at, bool type_code);

// The notices of one run that reach its stream; later ones are dropped.
inline constexpr std::size_t kRunNoticeLimit = 500;

// A text word (strings, names and comments included) is a transaction word
// (statement_analysis.hpp).
bool has_transaction_keyword(const TextFacts& text);

// The parameter of a bound value: its PostgreSQL type and text form.
PgParam pg_param_of(const ParamValue& value);

class PostgresSession final : public SqlSession {
 public:
  PostgresSession(PgPooledConnection connection, std::shared_ptr<ReadOnlyFlag> flag, bool startup_read_only,
                  std::int32_t backend_pid);

  PostgresConnection& connection() { return *connection_; }
  bool in_transaction() const { return in_transaction_.load(); }
  bool startup_read_only() const { return startup_read_only_; }

 private:
  std::optional<std::string> do_backend_id() const override;
  void do_set_flag() override;
  bool do_link_lost() const override;
  bool do_lost_kept_name() const override;
  bool do_keep_json_text() override;
  bool do_read_exact_values() override;
  Result<void> do_ping() override;
  Result<void> do_run(std::string_view sql, ResultSender& sender) override;
  Result<void> do_run_with_params(std::string_view sql, const std::vector<ParamValue>& params,
                                  ResultSender& sender) override;
  Result<void> do_run_analysed(std::string_view sql, const StatementAnalysis& analysis,
                               const std::vector<ParamValue>& params, ResultSender& sender) override;
  Result<void> do_run_own_with_params(std::string_view sql, const std::vector<ParamValue>& params,
                                      ResultSender& sender) override;
  Result<void> do_roll_back(ResultSender& sender) override;
  bool do_roll_back_unanswered() override;
  void do_roll_back_with_next_run() override;
  std::optional<Result<bool>> do_begin_read_only_at_once(std::chrono::milliseconds statement_timeout,
                                                         std::string_view also, PlanAlong plan) override;
  std::optional<BeginAlong> do_along_with_begin() const override;
  std::optional<BeginAlong> do_guard_with_begin() const override;
  std::optional<Result<VerbosePlan>> do_planned_with_begin() const override;
  Result<std::optional<NameResolution>> do_name_resolution() override;
  Result<RowsPage> do_explain(std::string_view sql) override;
  Result<ServerInfo> do_server_info() override;
  Result<std::vector<SessionActivity>> do_server_sessions() override;
  Result<TopQueryReport> do_statement_statistics(std::uint64_t limit, StatementScope scope) override;
  Result<std::vector<TableStats>> do_table_stats(const std::optional<std::string>& table) override;
  Result<ReplicationStatus> do_replication_status() override;
  Result<std::vector<DbObject>> do_list_objects() override;
  Result<std::vector<TableInfo>> do_list_tables() override;
  Result<std::vector<TableSnap>> do_table_snapshots(std::vector<TableInfo> tables) override;
  Result<std::optional<std::string>> do_object_definition(const DbObject& object) override;
  Result<std::vector<std::optional<std::string>>> do_object_definitions(const std::vector<DbObject>& objects) override;
  Result<ObjectDependencies> do_object_dependencies(const DbObject& object) override;
  Result<std::vector<DefinitionMatch>> do_search_definitions(std::string_view text, std::uint64_t limit) override;
  Result<WriteConnection> do_prepare_write() override;
  Result<CopyOutRead> do_copy_out(const CopyOutRequest& request, CopyOutSink& sink) override;

  // One statement on its way through the session: the text, its analysis
  // and its parameters, all borrowed for the run.
  struct Run {
    std::string_view sql;
    const StatementAnalysis& analysis;
    const std::vector<ParamValue>& params;
    ResultSender& sender;
    // Before the run: no transaction of the user's was open, and the session
    // resolves names as a pooled one does (where a plain read is confirmed).
    bool may_stop_early;
    // A text of the program's own, kept by a name of the connection.
    bool own = false;
  };
  Result<void> run_analysed(std::string_view sql, const StatementAnalysis& analysis,
                            const std::vector<ParamValue>& params, ResultSender& sender, bool own);
  Result<void> run_statement(const Run& run);
  Result<void> run_read_only(const Run& run);
  Result<void> run_checked(const Run& run);
  Result<void> run_wrapped(const Run& run);
  // BEGIN READ ONLY, the statement, ROLLBACK.
  Result<void> run_rolled_back(const Run& run);
  Result<void> end_transaction_read_only(const Run& run);
  Result<void> stream(const Run& run);
  Result<void> reenable_writes();
  // Whether the server reports the session's transaction as read-only.
  Result<bool> check_session_read_only();
  Result<void> execute(std::string_view sql);
  // A connection whose link broke (or that the server ended) is closed
  // rather than given back when the session is dropped.
  template <class T>
  T watched(T result);

  PgPooledConnection connection_;
  std::shared_ptr<ReadOnlyFlag> flag_;  // shared with the driver and its other sessions
  const std::int32_t backend_pid_;
  const bool startup_read_only_;
  // Set by BEGIN / START, cleared by COMMIT, ROLLBACK, END, ABORT; read by
  // interrupt() from other threads.
  std::atomic<bool> in_transaction_{false};
  bool writes_reenabled_ = false;
  bool json_text_ = false;
  bool exact_values_ = false;
  // Set for good once the session ran a text that may change how its names
  // resolve: its search path, role or temporary objects.
  bool names_its_own_ = false;
  // The next run's statement goes with the ROLLBACK; then, that it ended
  // the transaction.
  bool roll_back_next_ = false;
  bool ended_with_read_ = false;
  // Since the begin: whether a statement not the program's own ran, and
  // whether the last one failed on a name the server lost.
  bool others_ran_ = false;
  bool lost_kept_name_ = false;
  std::optional<BeginAlong> along_;
  std::optional<BeginAlong> guard_;
  std::optional<Result<VerbosePlan>> planned_;
};

// Takes a pooled connection and reads its backend pid. One given back
// within `unchecked_within` is not pinged.
Result<std::unique_ptr<PostgresSession>> open_postgres_session(const std::shared_ptr<PgPool>& pool,
                                                               std::shared_ptr<ReadOnlyFlag> flag,
                                                               bool startup_read_only,
                                                               std::chrono::milliseconds unchecked_within = {});

}  // namespace pelmar
