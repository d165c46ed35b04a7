/*
 * Holds the engine-independent half of sessions, drivers and live connections. A public SqlSession
 * operation claims the session for its thread, then calls the do_ method an engine overrides; a
 * second thread gets the busy error at once instead of waiting. Runs also list their cancel handle
 * with the session, which is how interrupt() reaches them from another thread without a claim. The
 * defaults here answer for engines that lack a feature, with a refusal, an empty value or a
 * simpler method of the same class. Simple questions about a session's state go straight to their
 * do_ method, unclaimed.
 */
#include "drivers/mod/driver.hpp"

#include <algorithm>
#include <cassert>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "drivers/mod/copy_out.hpp"
#include "drivers/mod/result_stream.hpp"
#include "gate/readonly/read_only_guard.hpp"
#include "params/param_value.hpp"
#include "records/catalog_details.hpp"
#include "records/connection_config.hpp"
#include "records/definition_match.hpp"
#include "records/query_records.hpp"
#include "records/schema_records.hpp"
#include "records/server_info.hpp"
#include "records/server_records.hpp"
#include "records/table_identity.hpp"
#include "records/table_structure.hpp"
#include "sql_text/statement_analysis.hpp"

namespace pelmar {

// ------------------------------------------------------------ read-only --

bool ReadOnlyFlag::set(bool on) {
  // Set before read_only, so that whoever sees the flag on also finds ever_read_only on. Turning
  // the flag off leaves it set.
  if (on) ever_read_only.exchange(true);
  // The answer is the previous setting, swapped in one step, so of two threads turning the flag on
  // just one is told it was off.
  return read_only.exchange(on);
}

// Goes through set() so that a flag born read-only has ever_read_only marked as well.
std::shared_ptr<ReadOnlyFlag> new_read_only_flag(bool read_only) {
  auto flag = std::make_shared<ReadOnlyFlag>();
  flag->set(read_only);
  return flag;
}

// None means that the work may go on. The flag is read afresh at each call, so a change takes
// effect at the next check.
std::optional<AppError> ReadOnlyFlag::refusal() const {
  if (read_only.load()) return read_only_refusal();
  return std::nullopt;
}

// ------------------------------------------------------------- session --

AppError session_busy_error() {
  return AppError::internal("pelmar: this session is still running another operation; a session runs one at a time");
}

AppError not_available_error(std::string_view feature) {
  return AppError::query(std::string(feature) + " isn't available on this engine.");
}

// Claims the session for the calling thread, or joins the claim the thread
// already holds (a nested call of the same operation).
class SqlSession::Operation {
 public:
  explicit Operation(SqlSession& session) : session_(session) {
    const std::thread::id caller = std::this_thread::get_id();
    // Only the calling thread itself can have stored its own id, so this comparison can't be
    // overtaken by another thread.
    if (session_.owner_.load() == caller) {
      ++session_.depth_;
      entered_ = true;
      return;
    }
    // A default-constructed id belongs to no running thread and stands for a free session.
    std::thread::id idle{};
    // Compare and store are one step: of two threads that find the session free, one wins and the
    // other leaves with entered_ false. depth_ is written only by the thread holding the claim.
    if (session_.owner_.compare_exchange_strong(idle, caller)) {
      session_.depth_ = 1;
      entered_ = true;
    }
  }
  ~Operation() {
    // The outermost operation frees the session. A nested call raises depth_ from 1 to 2 and its
    // end takes it back to 1, which keeps the claim. An operation that never entered must not
    // touch the count.
    if (entered_ && --session_.depth_ == 0) session_.owner_.store(std::thread::id{});
  }
  // A copy would count down a second time and free the session while the operation still runs.
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

  bool entered() const { return entered_; }

 private:
  SqlSession& session_;
  bool entered_ = false;
};

// Lists a run's stream with the session for as long as the run lasts, so
// that interrupt() reaches it.
class SqlSession::InFlightRun {
 public:
  // The list holds the address of this object's own handle_, so the object must stay where it is
  // until its destructor has removed that address.
  InFlightRun(SqlSession& session, ResultCancelHandle handle) : session_(session), handle_(std::move(handle)) {
    std::lock_guard lock(session_.runs_mutex_);
    session_.runs_.push_back(&handle_);
  }
  ~InFlightRun() {
    // Waits while interrupt() is copying the list, so the handle isn't destroyed in the middle of
    // being copied.
    std::lock_guard lock(session_.runs_mutex_);
    std::erase(session_.runs_, &handle_);
  }
  InFlightRun(const InFlightRun&) = delete;
  InFlightRun& operator=(const InFlightRun&) = delete;

 private:
  SqlSession& session_;
  ResultCancelHandle handle_;
};

namespace {

// The body runs only under a claim. Its return type must be a Result, since the busy error is
// returned in its place; the caller keeps its Operation alive until this returns.
template <class Body>
auto run_claimed(bool entered, Body&& body) -> decltype(body()) {
  if (!entered) return fail(session_busy_error());
  return body();
}

}  // namespace

SqlSession::~SqlSession() = default;

// These questions take no claim, so they can be asked while another thread runs an operation; an
// engine's override has to allow for that.
std::optional<std::string> SqlSession::backend_id() const { return do_backend_id(); }

void SqlSession::set_flag() { do_set_flag(); }

bool SqlSession::link_lost() const { return do_link_lost(); }

bool SqlSession::lost_kept_name() const { return do_lost_kept_name(); }

bool SqlSession::spent_by_read() const { return do_spent_by_read(); }

bool SqlSession::keep_json_text() { return do_keep_json_text(); }

bool SqlSession::mark_untyped_blobs() { return do_mark_untyped_blobs(); }

bool SqlSession::read_exact_values() { return do_read_exact_values(); }

Result<void> SqlSession::ping() {
  Operation operation(*this);
  return run_claimed(operation.entered(), [&] { return do_ping(); });
}

// The run is listed after the claim and, as locals are destroyed in reverse, delisted before the
// session is freed. A refused call is therefore never listed, and interrupt() can't touch the run
// already under way on its behalf.
Result<void> SqlSession::run(std::string_view sql, ResultSender sender) {
  Operation operation(*this);
  if (!operation.entered()) return fail(session_busy_error());
  InFlightRun in_flight(*this, sender.cancel_handle());
  return do_run(sql, sender);
}

Result<void> SqlSession::run_with_params(std::string_view sql, const std::vector<ParamValue>& params,
                                         ResultSender sender) {
  Operation operation(*this);
  if (!operation.entered()) return fail(session_busy_error());
  InFlightRun in_flight(*this, sender.cancel_handle());
  return do_run_with_params(sql, params, sender);
}

Result<void> SqlSession::run_own_with_params(std::string_view sql, const std::vector<ParamValue>& params,
                                             ResultSender sender) {
  Operation operation(*this);
  if (!operation.entered()) return fail(session_busy_error());
  InFlightRun in_flight(*this, sender.cancel_handle());
  return do_run_own_with_params(sql, params, sender);
}

// An engine that makes no distinction for the program's own statements runs them like any others.
Result<void> SqlSession::do_run_own_with_params(std::string_view sql, const std::vector<ParamValue>& params,
                                                ResultSender& sender) {
  return do_run_with_params(sql, params, sender);
}

Result<void> SqlSession::run_analysed(std::string_view sql, const StatementAnalysis& analysis,
                                      const std::vector<ParamValue>& params, ResultSender sender) {
  Operation operation(*this);
  if (!operation.entered()) return fail(session_busy_error());
  InFlightRun in_flight(*this, sender.cancel_handle());
  return do_run_analysed(sql, analysis, params, sender);
}

// The analysis is a help to engines that can use it; by default it is dropped and the text is run
// as it stands.
Result<void> SqlSession::do_run_analysed(std::string_view sql, const StatementAnalysis& /*analysis*/,
                                         const std::vector<ParamValue>& params, ResultSender& sender) {
  return do_run_with_params(sql, params, sender);
}

Result<void> SqlSession::roll_back() {
  // The sink discards each event and answers true so that the run goes on to its end; the caller
  // learns the outcome from the Result alone.
  ResultSender sender = make_result_sink([](ResultEvent&&) { return true; });
  Operation operation(*this);
  if (!operation.entered()) return fail(session_busy_error());
  InFlightRun in_flight(*this, sender.cancel_handle());
  return do_roll_back(sender);
}

// Calls do_run, not run, because the claim and the listing are already in place from roll_back.
Result<void> SqlSession::do_roll_back(ResultSender& sender) { return do_run("ROLLBACK", sender); }

// Takes no claim and lists no run itself, so it has to be called from inside an operation that
// did, as a do_roll_back called by roll_back is.
Result<void> SqlSession::roll_back_analysed_once(Engine engine, ResultSender& sender) {
  // Analysed once for the process: the same words end every transaction.
  static const StatementAnalysis postgres = analyse_statement("ROLLBACK", Engine::postgres);
  static const StatementAnalysis mysql = analyse_statement("ROLLBACK", Engine::mysql);
  static const StatementAnalysis sqlite = analyse_statement("ROLLBACK", Engine::sqlite);
  // Whatever is neither postgres nor mysql takes the sqlite analysis; the assertion below stops a
  // different engine from passing with it.
  const StatementAnalysis& analysis = engine == Engine::postgres ? postgres : engine == Engine::mysql ? mysql : sqlite;
  assert(analysis.engine == engine);
  return do_run_analysed("ROLLBACK", analysis, {}, sender);
}

// False covers both a busy session and an engine without this way of rolling back, so the caller
// must then use roll_back.
bool SqlSession::roll_back_unanswered() {
  Operation operation(*this);
  return operation.entered() && do_roll_back_unanswered();
}

bool SqlSession::do_roll_back_unanswered() { return false; }

// On a busy session this does nothing and says nothing, as there is no result to carry the
// refusal.
void SqlSession::roll_back_with_next_run() {
  Operation operation(*this);
  if (operation.entered()) do_roll_back_with_next_run();
}

void SqlSession::do_roll_back_with_next_run() {}

// The outer optional tells whether the engine offers this at all. A busy session is therefore an
// error inside the optional, since an empty one would read as "not offered" and send the caller on
// to another way of beginning.
std::optional<Result<bool>> SqlSession::begin_read_only_at_once(std::chrono::milliseconds statement_timeout,
                                                                std::string_view also, PlanAlong plan) {
  Operation operation(*this);
  if (!operation.entered()) return Result<bool>(fail(session_busy_error()));
  return do_begin_read_only_at_once(statement_timeout, also, plan);
}

namespace {
// The one text shared by the maker and the recogniser below; a copy in either place could drift
// apart and break the match.
constexpr std::string_view kPlanGuardFailed = "pelmar: the plan asked along with the begin was not planned";
}  // namespace

AppError plan_guard_failed() { return AppError::internal(std::string(kPlanGuardFailed)); }

// Kind and message must both match, and `db` must be empty, so an error a server sent with the
// same words is not mistaken for this one.
bool is_plan_guard_failed(const AppError& error) {
  return error.kind == ErrorKind::internal && !error.db && error.message == kPlanGuardFailed;
}

std::optional<BeginAlong> SqlSession::along_with_begin() const { return do_along_with_begin(); }

std::optional<BeginAlong> SqlSession::guard_with_begin() const { return do_guard_with_begin(); }

std::optional<Result<VerbosePlan>> SqlSession::planned_with_begin() const { return do_planned_with_begin(); }

// Empty is the default for the begin and for the three questions after it: the engine sends
// nothing along, and callers begin in the ordinary way.
std::optional<Result<bool>> SqlSession::do_begin_read_only_at_once(std::chrono::milliseconds, std::string_view,
                                                                   PlanAlong) {
  return std::nullopt;
}

std::optional<BeginAlong> SqlSession::do_along_with_begin() const { return std::nullopt; }

std::optional<BeginAlong> SqlSession::do_guard_with_begin() const { return std::nullopt; }

std::optional<Result<VerbosePlan>> SqlSession::do_planned_with_begin() const { return std::nullopt; }

Result<std::optional<NameResolution>> SqlSession::name_resolution() {
  Operation operation(*this);
  return run_claimed(operation.entered(), [&] { return do_name_resolution(); });
}

// A success holding an empty optional, so an engine without name resolution is not an error.
Result<std::optional<NameResolution>> SqlSession::do_name_resolution() { return std::optional<NameResolution>(); }

Result<RowsPage> SqlSession::explain(std::string_view sql) {
  Operation operation(*this);
  return run_claimed(operation.entered(), [&] { return do_explain(sql); });
}

Result<ServerInfo> SqlSession::server_info() {
  Operation operation(*this);
  return run_claimed(operation.entered(), [&] { return do_server_info(); });
}

Result<std::vector<SessionActivity>> SqlSession::server_sessions() {
  Operation operation(*this);
  return run_claimed(operation.entered(), [&] { return do_server_sessions(); });
}

Result<TopQueryReport> SqlSession::statement_statistics(std::uint64_t limit, StatementScope scope) {
  Operation operation(*this);
  return run_claimed(operation.entered(), [&] { return do_statement_statistics(limit, scope); });
}

Result<std::vector<TableStats>> SqlSession::table_stats(const std::optional<std::string>& table) {
  Operation operation(*this);
  return run_claimed(operation.entered(), [&] { return do_table_stats(table); });
}

Result<ReplicationStatus> SqlSession::replication_status() {
  Operation operation(*this);
  return run_claimed(operation.entered(), [&] { return do_replication_status(); });
}

Result<std::vector<DbObject>> SqlSession::list_objects() {
  Operation operation(*this);
  return run_claimed(operation.entered(), [&] { return do_list_objects(); });
}

Result<std::optional<std::string>> SqlSession::object_definition(const DbObject& object) {
  Operation operation(*this);
  return run_claimed(operation.entered(), [&] { return do_object_definition(object); });
}

Result<std::vector<std::optional<std::string>>> SqlSession::object_definitions(const std::vector<DbObject>& objects) {
  Operation operation(*this);
  return run_claimed(operation.entered(), [&] { return do_object_definitions(objects); });
}

// The default asks for one definition after the other; an engine that can fetch many at once
// overrides it. It uses the do_ method because object_definitions holds the claim already.
Result<std::vector<std::optional<std::string>>> SqlSession::do_object_definitions(
    const std::vector<DbObject>& objects) {
  std::vector<std::optional<std::string>> definitions;
  definitions.reserve(objects.size());
  for (const DbObject& object : objects) {
    auto definition = do_object_definition(object);
    // This tests the Result, not the optional within: a failure ends the whole list, while an
    // object without a definition goes on.
    if (!definition) return fail(std::move(definition).error());
    // Empty definitions are kept in place, so entry i of the answer belongs to object i: three
    // objects give three entries.
    definitions.push_back(std::move(*definition));
  }
  return definitions;
}

Result<ObjectDependencies> SqlSession::object_dependencies(const DbObject& object) {
  Operation operation(*this);
  return run_claimed(operation.entered(), [&] { return do_object_dependencies(object); });
}

Result<std::vector<DefinitionMatch>> SqlSession::search_definitions(std::string_view text, std::uint64_t limit) {
  Operation operation(*this);
  return run_claimed(operation.entered(), [&] { return do_search_definitions(text, limit); });
}

Result<WriteConnection> SqlSession::prepare_write() {
  Operation operation(*this);
  return run_claimed(operation.entered(), [&] { return do_prepare_write(); });
}

bool SqlSession::offers_literal_rows() const { return do_offers_literal_rows(); }

Result<std::uint64_t> SqlSession::literal_rows(std::string_view sql, const std::vector<LiteralColumn>& columns,
                                               LiteralRowSink& sink) {
  Operation operation(*this);
  return run_claimed(operation.entered(), [&] { return do_literal_rows(sql, columns, sink); });
}

// Goes with the refusal below: an engine that answers true here must override do_literal_rows as
// well.
bool SqlSession::do_offers_literal_rows() const { return false; }

Result<std::uint64_t> SqlSession::do_literal_rows(std::string_view /*sql*/,
                                                  const std::vector<LiteralColumn>& /*columns*/,
                                                  LiteralRowSink& /*sink*/) {
  return fail(not_available_error("Literal rows"));
}

Result<CopyOutRead> SqlSession::copy_out(const CopyOutRequest& request, CopyOutSink& sink) {
  Operation operation(*this);
  return run_claimed(operation.entered(), [&] { return do_copy_out(request, sink); });
}

// Takes no claim, since the thread whose run is to be stopped is holding it.
void SqlSession::interrupt() {
  std::vector<ResultCancelHandle> runs;
  {
    std::lock_guard lock(runs_mutex_);
    // The handles are copied, not their addresses, because a run may end and destroy its own
    // handle as soon as the lock is released.
    for (const ResultCancelHandle* handle : runs_) runs.push_back(*handle);
  }
  // Outside the lock: an engine's cancel may wait on the network.
  for (const ResultCancelHandle& handle : runs) handle.cancel();
}

std::optional<std::string> SqlSession::do_backend_id() const { return std::nullopt; }

void SqlSession::do_set_flag() {}

bool SqlSession::do_link_lost() const { return false; }

bool SqlSession::do_lost_kept_name() const { return false; }

bool SqlSession::do_spent_by_read() const { return false; }

bool SqlSession::do_keep_json_text() { return false; }

bool SqlSession::do_mark_untyped_blobs() { return false; }

bool SqlSession::do_read_exact_values() { return false; }

// Success without asking anything, for an engine that has no link to test.
Result<void> SqlSession::do_ping() { return {}; }

Result<std::vector<TableInfo>> SqlSession::list_tables() {
  Operation operation(*this);
  return run_claimed(operation.entered(), [&] { return do_list_tables(); });
}

// The tables are moved only inside the body, which runs once the claim is held.
Result<std::vector<TableSnap>> SqlSession::table_snapshots(std::vector<TableInfo> tables) {
  Operation operation(*this);
  return run_claimed(operation.entered(), [&] { return do_table_snapshots(std::move(tables)); });
}

// From here on the defaults refuse by naming the feature, so a caller gets a readable message
// instead of an empty list that would look like a true answer.
Result<std::vector<TableInfo>> SqlSession::do_list_tables() { return fail(not_available_error("Listing tables")); }

Result<std::vector<TableSnap>> SqlSession::do_table_snapshots(std::vector<TableInfo>) {
  return fail(not_available_error("Table structures"));
}

Result<std::vector<SessionActivity>> SqlSession::do_server_sessions() {
  return fail(not_available_error("Server sessions"));
}

Result<TopQueryReport> SqlSession::do_statement_statistics(std::uint64_t, StatementScope) {
  return fail(not_available_error("Statement statistics"));
}

Result<CopyOutRead> SqlSession::do_copy_out(const CopyOutRequest&, CopyOutSink&) {
  return fail(not_available_error("Reading COPY data"));
}

Result<ReplicationStatus> SqlSession::do_replication_status() {
  return fail(not_available_error("Replication status"));
}

// -------------------------------------------------------------- driver --

SqlDriver::~SqlDriver() = default;

// An engine that can't end a session does the lesser thing and cancels what it is running.
Result<void> SqlDriver::terminate_backend(std::string_view backend_id) { return cancel_backend(backend_id); }

// Without a separate kind of session for reads, an ordinary one serves.
Result<std::unique_ptr<SqlSession>> SqlDriver::open_read_session() { return open_session(); }

// An empty list, not a refusal: callers need no special case for engines that have no sessions to
// show.
Result<std::vector<ServerSession>> SqlDriver::list_sessions() { return std::vector<ServerSession>{}; }

void SqlDriver::warm_spare_connection() {}

Result<std::vector<PreparedAccess>> SqlDriver::prepared_accesses(std::string_view) {
  return fail(not_available_error("Confirming what a statement reads"));
}

Result<std::string> SqlDriver::verbose_plan(std::string_view, std::chrono::milliseconds) {
  return fail(not_available_error("Explaining a statement"));
}

// Builds on verbose_plan, so an engine that overrides only that one gets this too; its refusal or
// failure is passed on unchanged.
Result<VerbosePlan> SqlDriver::verbose_plan_and_type_code(std::string_view sql, std::chrono::milliseconds time_limit) {
  Result<std::string> plan = verbose_plan(sql, time_limit);
  if (!plan) return fail(std::move(plan).error());
  return VerbosePlan{std::move(*plan), true};
}

Result<std::string> SqlDriver::verbose_plan_resolving(std::string_view, std::chrono::milliseconds,
                                                      const NameResolution&, std::string_view) {
  return fail(not_available_error("Explaining a statement"));
}

Result<VerbosePlan> SqlDriver::verbose_bound_plan(std::string_view, std::span<const ParamValue>,
                                                  std::chrono::milliseconds, const NameResolution*, std::string_view) {
  return fail(not_available_error("Explaining a statement"));
}

Result<std::vector<DatabaseSize>> SqlDriver::list_databases() { return std::vector<DatabaseSize>{}; }

Result<void> SqlDriver::create_database(std::string_view) {
  return fail(AppError::query("this engine does not support creating databases"));
}

Result<void> SqlDriver::drop_database(std::string_view) {
  return fail(AppError::query("this engine does not support dropping databases"));
}

Result<std::vector<TableSnap>> SqlDriver::table_snapshots(std::vector<TableInfo> tables) {
  std::vector<TableSnap> snaps;
  snaps.reserve(tables.size());
  for (TableInfo& table : tables) {
    // Structure and key are both read before the table is moved into its snapshot; afterwards
    // `table` is an emptied shell.
    auto structure = table_structure(table);
    if (!structure) return fail(std::move(structure).error());
    // A key that can't be read leaves the snapshot with no key columns, whereas a structure that
    // can't be read ends the whole call.
    auto key = primary_key(table);
    snaps.push_back(
        TableSnap{std::move(table), std::move(*structure), key ? std::move(*key) : std::vector<std::string>{}});
  }
  return snaps;
}

// Matches the session defaults, where list_tables and table_snapshots refuse; an engine answering
// true has to override their do_ methods.
bool SqlDriver::reads_tables_on_sessions() const { return false; }

Result<std::map<std::string, EnumValues>> SqlDriver::column_enums(const TableInfo&) {
  return std::map<std::string, EnumValues>{};
}

KvDriver::~KvDriver() = default;

// ----------------------------------------------------- live connection --

LiveConnection::LiveConnection(std::unique_ptr<SqlDriver> driver) : driver_(std::move(driver)) {
  // Checks the member, because the parameter was emptied by the move. Index 0 is the SQL driver
  // and index 1 the key-value one.
  assert(std::get<0>(driver_) != nullptr);
}

LiveConnection::LiveConnection(std::unique_ptr<KvDriver> driver) : driver_(std::move(driver)) {
  assert(std::get<1>(driver_) != nullptr);
}

// Null when the connection is of the other kind, so callers test the pointer to learn which it is.
// The driver stays owned by the connection and the pointer must not outlive it.
SqlDriver* LiveConnection::sql() const {
  const auto* driver = std::get_if<std::unique_ptr<SqlDriver>>(&driver_);
  return driver ? driver->get() : nullptr;
}

KvDriver* LiveConnection::redis() const {
  const auto* driver = std::get_if<std::unique_ptr<KvDriver>>(&driver_);
  return driver ? driver->get() : nullptr;
}

}  // namespace pelmar
