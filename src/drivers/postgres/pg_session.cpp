#include "drivers/postgres/pg_session.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <iterator>
#include <utility>

#include <nlohmann/json.hpp>

#include "ai/secrets/secret_masking.hpp"
#include "drivers/mod/explain_options.hpp"
#include "drivers/mod/statement_runner.hpp"
#include "drivers/postgres/pg_catalog.hpp"
#include "drivers/postgres/pg_copy_out.hpp"
#include "drivers/postgres/pg_types.hpp"
#include "drivers/postgres/pg_values.hpp"
#include "gate/readonly/read_only_guard.hpp"
#include "records/connection_config.hpp"
#include "records/definition_match.hpp"
#include "records/query_records.hpp"
#include "records/schema_records.hpp"
#include "records/server_info.hpp"
#include "records/server_records.hpp"
#include "records/table_identity.hpp"
#include "records/table_structure.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

constexpr std::size_t kMaxVerbosePlanBytes = std::size_t{4} << 20;

// A statement name the server doesn't hold.
bool is_lost_name(const AppError& error) { return error.db && error.db->code == "26000"; }

// Whether a plan's types alone can reach code the server didn't make: a cast
// function, a domain (its checks) or a type input function of the database's
// own, as the attribution of a read follows them.
constexpr std::string_view kOwnTypeCodeSql =
    "SELECT EXISTS (SELECT 1 FROM pg_catalog.pg_cast WHERE castfunc >= 16384) OR EXISTS (SELECT 1 FROM "
    "pg_catalog.pg_type WHERE oid >= 16384 AND (typtype = 'd' OR typinput::oid >= 16384))";

// The words of a text that may set how the session's names resolve: a plain
// read confirmed on a pooled session holds for this one only while none ran.
bool may_change_name_resolution(const StatementAnalysis& analysis) {
  return analysis.text.contains_any({"search_path", "schema", "set_config", "role", "authorization", "reset", "discard",
                                     "temp", "temporary", "pg_temp"});
}

std::string two_digits(unsigned value) {
  return {static_cast<char>('0' + value / 10), static_cast<char>('0' + value % 10)};
}

// PostgreSQL's input form of a date; years before 1 are written BC.
std::string date_input(const std::chrono::year_month_day& date) {
  const int year = static_cast<int>(date.year());
  std::string text = std::to_string(year > 0 ? year : 1 - year);
  if (text.size() < 4) text.insert(0, 4 - text.size(), '0');
  text += "-" + two_digits(static_cast<unsigned>(date.month())) + "-" + two_digits(static_cast<unsigned>(date.day()));
  return year > 0 ? text : text + " BC";
}

std::string time_input(std::chrono::nanoseconds time_of_day) {
  const std::int64_t nanos = time_of_day.count();
  const std::int64_t seconds = nanos / 1'000'000'000;
  std::string text = two_digits(static_cast<unsigned>(seconds / 3600)) + ":" +
                     two_digits(static_cast<unsigned>(seconds / 60 % 60)) + ":" +
                     two_digits(static_cast<unsigned>(seconds % 60));
  if (const std::int64_t fraction = nanos % 1'000'000'000; fraction != 0) {
    std::string digits = std::to_string(fraction);
    text += "." + std::string(9 - digits.size(), '0') + digits;
  }
  return text;
}

std::string float_input(double value) {
  std::array<char, 64> buffer{};
  const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  return std::string(buffer.data(), end);
}

// libpq sends a text value as a C string, so a NUL in it would cut the value
// short without a word; PostgreSQL text cannot hold one anyway.
Result<void> check_no_nul(const std::vector<ParamValue>& params) {
  for (std::size_t index = 0; index < params.size(); ++index) {
    const auto* text = std::get_if<std::string>(&params[index]);
    if (text && text->find('\0') != std::string::npos) {
      return fail(AppError::query("Parameter $" + std::to_string(index + 1) +
                                  " holds a NUL character, which PostgreSQL text cannot store."));
    }
  }
  return {};
}

constexpr std::string_view kCopyPrefix = "COPY (";
constexpr std::string_view kCopySuffix = "\n) TO STDOUT (FORMAT binary)";

// One run of a text on a session's connection, as the shared statement
// runner drives it.
// The text as COPY (...) TO STDOUT in the binary format, when its analysis
// allows: one SELECT without parameters or a locking clause (FOR UPDATE and
// the like, which COPY refuses), and no ";" but those that end the text.
// The rows come as the binary results do, but libpq makes no result of each
// (single-row mode makes, copies and frees one per row). The statement still
// runs as one statement, so its time limit, cancel, errors after some rows
// and what pg_stat_activity shows stay as they were.
std::optional<std::string> copy_statement(std::string_view sql, const StatementAnalysis& analysis) {
  const CodeFacts& code = analysis.code;
  const bool one_select = code.statement_count == 1 && code.statement_class == StatementClass::read &&
                          code.only_shows_or_selects && !code.runs_unprepared &&
                          code.transaction_effect == TransactionEffect::none;
  // SHOW passes the checks above; a word anywhere (strings included) keeps
  // the text on the single-row path.
  if (!one_select || analysis.text.contains_any({"show", "for"})) return std::nullopt;
  if (!analysis.placeholders || !analysis.placeholders->empty()) return std::nullopt;
  while (!sql.empty() && (sql.back() == ';' || std::isspace(static_cast<unsigned char>(sql.back())) != 0)) {
    sql.remove_suffix(1);
  }
  if (sql.empty() || sql.find(';') != std::string_view::npos) return std::nullopt;
  // The line break ends a comment on the text's last line.
  return std::string(kCopyPrefix) + std::string(sql) + std::string(kCopySuffix);
}

// A position the server gives counts the COPY's prefix; one in the prefix
// or the suffix points at no character of the text.
AppError without_copy_prefix(AppError error, std::size_t text_size) {
  if (!error.db || !error.db->position) return error;
  const std::uint32_t position = *error.db->position;
  if (position > kCopyPrefix.size() && position <= kCopyPrefix.size() + text_size) {
    *error.db->position = static_cast<std::uint32_t>(position - kCopyPrefix.size());
  } else {
    error.db->position.reset();
  }
  return error;
}

// Cancels the connection's running statement through an idle pooled
// connection of the same server: a cancel request opens a connection of its
// own, for which the server starts a process. Only where the server's backend
// is the one the connection's cancel key names (`own_backend`: no pooler
// between), else, and whenever no idle connection confirms it, by the cancel
// request. Uses nothing of the connection but its cancel handle, so another
// thread may read on it meanwhile.
void cancel_through_pool(PostgresConnection& connection, PgPool* pool, std::int32_t backend_pid, bool own_backend) {
  if (pool != nullptr && backend_pid > 0 && own_backend && pool->idle_count() > 0) {
    // The idle link's own round trip is its test: one found dead is replaced once by a tested one.
    for (const bool tested : {false, true}) {
      Result<PgPooledConnection> other = tested ? pool->acquire() : pool->acquire_untested();
      if (!other) break;
      Result<PgResult> sent =
          (*other)->exec_params("SELECT pg_cancel_backend($1)", {pg_int4_param(backend_pid)}, PgFormat::text);
      if (sent && sent->row_count() == 1 && sent->value(0, 0) == "t") return;
      if (!(*other)->is_broken()) break;
      other->close_on_release();
    }
  }
  connection.cancel();
}

class PgStatementClient final : public StatementClient {
 public:
  PgStatementClient(PostgresConnection& connection, PgPool* pool, std::int32_t backend_pid,
                    std::atomic<bool>& in_transaction, std::optional<std::string> copy_text, bool json_text, bool exact,
                    bool may_stop_early)
      : connection_(connection),
        pool_(pool),
        backend_pid_(backend_pid),
        own_backend_(backend_pid == connection.backend_pid()),
        in_transaction_(in_transaction),
        copy_text_(std::move(copy_text)),
        json_text_(json_text),
        exact_(exact),
        may_stop_early_(may_stop_early) {}

  // The statement, where it runs prepared (not as a COPY), goes with the
  // transaction's ROLLBACK.
  void roll_back_after_run() { then_roll_back_ = true; }
  // The statement is the program's own: kept by a name of the connection.
  void run_own() { own_ = true; }

  Result<void> start(std::string_view sql, const std::vector<ParamValue>& params, bool unprepared) override {
    if (unprepared) return connection_.send_simple(sql);
    if (auto checked = check_no_nul(params); !checked) return checked;
    std::vector<PgParam> bound;
    bound.reserve(params.size());
    for (const ParamValue& param : params) bound.push_back(pg_param_of(param));
    bool parsed_before = false;
    std::string own_name;
    Result<PgResult> description = own_ ? connection_.prepare_own(sql, bound, own_name)
                                        : connection_.prepare(sql, bound, &parsed_before, &own_name);
    if (!description) return fail(std::move(description).error());
    // The types of the result are resolved while the connection is still
    // idle: once rows stream, nothing else can be asked on it.
    Result<bool> resolved = resolve_column_types(connection_, *description);
    if (!resolved) return fail(std::move(resolved).error());
    described_ = typed_columns(*description);
    Result<bool> asked_scale = read_money_scale();
    if (!asked_scale) return fail(std::move(asked_scale).error());
    const Result<bool> asked(*resolved || *asked_scale);
    // The statement parsed with the plan the gates judged runs as parsed: a
    // COPY would parse and plan its text once more.
    // So does a statement kept by its name.
    if ((parsed_before && !*asked) || !own_name.empty()) copy_text_.reset();
    // One result format serves every column, so where one of them cannot come
    // in binary (aclitem, an extension's box2d) all come as text: the others
    // are read by their types' text readers where there are some, else as
    // the server's text, which is never a wrong value.
    const PgFormat results_format = pg_results_format(described_);
    if (results_format == PgFormat::text) copy_text_.reset();
    if (copy_text_ && params.empty() && !described_.empty() && PQnparams(description->get()) == 0) {
      for (PgColumn& column : described_) column.format = PgFormat::binary;
      if (auto sent = connection_.send_copy_out(*copy_text_); !sent) return fail(copy_error(std::move(sent).error()));
      copying_ = true;
      copied_out_ = true;
      copy_header_ = true;
      return {};
    }
    copy_text_.reset();
    // Asking replaced the unnamed statement: parse the text again.
    if (*asked && own_name.empty()) {
      if (auto again = connection_.prepare(sql, bound); !again) return fail(std::move(again).error());
    }
    return connection_.send_prepared(bound, then_roll_back_, results_format, own_name);
  }

  Result<ClientItem> next() override {
    while (copying_) {
      std::string_view tuple;
      Result<bool> row = connection_.copy_row(tuple);
      if (!row) {
        copying_ = false;
        return fail(std::move(row).error());
      }
      if (!*row) {
        // The copy's outcome (its row count, or the statement's error) is
        // the next result.
        copying_ = false;
        break;
      }
      bool at_end = false;
      const bool header = std::exchange(copy_header_, false);
      if (pg_split_copy_row(tuple, header, described_.size(), cells_, at_end)) {
        if (columns_.empty()) columns_ = described_;
        return ClientItem{ClientStep::row, 0};
      }
      if (!at_end) {
        copying_ = false;
        // As when abandoned: a cancel would abort the user's transaction.
        if (!in_transaction_.load()) connection_.cancel();
        connection_.drain();
        return fail(AppError::query("The server sent a row that could not be read; the statement was stopped."));
      }
    }
    while (true) {
      PgResult result = connection_.next_result();
      if (!result) {
        if (connection_.is_broken()) return fail(connection_.error_of(nullptr));
        return ClientItem{ClientStep::end, 0};
      }
      switch (result.status()) {
        case PGRES_SINGLE_TUPLE:
          if (columns_.empty()) columns_ = columns_of(result);
          row_ = std::move(result);
          return ClientItem{ClientStep::row, 0};
        case PGRES_TUPLES_OK:
        case PGRES_COMMAND_OK: {
          // A SELECT's tag carries its row count, which is no change.
          const bool copied = std::exchange(copied_out_, false);
          const bool sent_rows = copied || result.status() == PGRES_TUPLES_OK;
          columns_.clear();
          return ClientItem{ClientStep::statementResult, result.changed_rows(sent_rows)};
        }
        case PGRES_EMPTY_QUERY: return ClientItem{ClientStep::statementResult, 0};
        case PGRES_COPY_OUT: copied_out_ = true; continue;
        case PGRES_COPY_IN:
        case PGRES_COPY_BOTH:
          // The client ended the copy; its outcome is the next result.
          continue;
        default: {
          AppError error = copy_error(connection_.error_of(result.get()));
          connection_.drain();
          ended_by_cancel_ = error.db && error.db->code == "57014";
          return fail(std::move(error));
        }
      }
    }
  }

  std::vector<ColumnBrief> row_columns() override { return pg_column_briefs(columns_); }

  ResultRow row_values() override {
    ResultRow row;
    read_row(row);
    return row;
  }
  void read_row(ResultRow& row) override {
    unread_ = copy_text_ ? pg_read_cells(columns_, cells_, row) : pg_read_row(columns_, row_, 0, row);
  }

  std::optional<AppError> row_fault() override {
    if (!exact_ || !unread_ || *unread_ >= columns_.size()) return std::nullopt;
    const PgColumn& column = columns_[*unread_];
    return inexact_value_error(column.name, column.type->name);
  }

  std::vector<ColumnBrief> describe_prepared() override { return pg_column_briefs(described_); }

  void finished(const StatementAnalysis& analysis) override {
    switch (analysis.code.transaction_effect) {
      case TransactionEffect::begins: in_transaction_.store(true); break;
      case TransactionEffect::ends: in_transaction_.store(false); break;
      case TransactionEffect::none: break;
    }
  }

  // Nobody reads any more: outside a transaction the statement is stopped
  // and, unless it ended by the cancel, the connection probed until a late
  // cancel has been absorbed; inside one nothing is sent (a cancel would
  // abort the user's transaction), the rest is only read away.
  void abandoned() override {
    if (in_transaction_.load()) {
      connection_.drain();
      return;
    }
    // The run read the statement's end already, a cancel's error: one sent
    // now would find nothing to stop, and one sent before was spent on it.
    if (ended_by_cancel_) return;
    if (!stopped_elsewhere_.load()) cancel_through_pool(connection_, pool_, backend_pid_, own_backend_);
    if (connection_.drain_cancelled()) return;
    connection_.absorb_late_cancel();
  }

  // A cancel outside a transaction ends only the statement (inside one it
  // would abort the user's transaction).
  bool may_stop_reading() override { return may_stop_early_ && !in_transaction_.load(); }

  bool stops_elsewhere() override { return true; }

  void stop_elsewhere() override {
    stopped_elsewhere_.store(true);
    cancel_through_pool(connection_, pool_, backend_pid_, own_backend_);
  }

  void interrupt() override {
    if (!in_transaction_.load()) connection_.cancel();
  }

 private:
  AppError copy_error(AppError error) const {
    if (!copy_text_) return error;
    return without_copy_prefix(std::move(error), copy_text_->size() - kCopyPrefix.size() - kCopySuffix.size());
  }

  // A read of money needs the units the server sends it in, which the
  // session's lc_monetary sets (ja_JP has none): asked where a column holds
  // money, while the connection is idle. Answers whether it asked (which
  // replaced the unnamed statement).
  Result<bool> read_money_scale() {
    if (std::ranges::none_of(described_, [](const PgColumn& column) { return pg_type_holds_money(*column.type); }))
      return false;
    Result<std::optional<std::string>> shown = connection_.query_text("SELECT scale(1::money::numeric)");
    if (!shown) return fail(std::move(shown).error());
    int scale = -1;
    const std::string text = shown->value_or("");
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), scale);
    if (error != std::errc() || end != text.data() + text.size() || scale < 0 || scale > 18)
      return fail(AppError::internal("pelmar: the server's money scale did not read: " + text));
    for (PgColumn& column : described_) column.money_scale = scale;
    return true;
  }

  std::vector<PgColumn> columns_of(const PgResult& result) const {
    // Prepared statements were described, with their types resolved.
    if (!described_.empty() && static_cast<int>(described_.size()) == result.column_count()) {
      std::vector<PgColumn> columns = described_;
      for (std::size_t column = 0; column < columns.size(); ++column) {
        columns[column].format = result.column_format(static_cast<int>(column));
      }
      return columns;
    }
    return typed_columns(result);
  }

  std::vector<PgColumn> typed_columns(const PgResult& result) const {
    std::vector<PgColumn> columns = pg_result_columns(result, *connection_.type_catalog());
    for (PgColumn& column : columns) {
      column.json_text = json_text_;
      column.exact = exact_;
    }
    return columns;
  }

  PostgresConnection& connection_;
  PgPool* pool_;  // the session's own; may be none
  bool then_roll_back_ = false;
  bool own_ = false;
  const std::int32_t backend_pid_;
  const bool own_backend_;  // the connection's cancel key names backend_pid_
  std::atomic<bool>& in_transaction_;
  std::vector<PgColumn> described_;                     // the prepared statement's columns
  std::vector<PgColumn> columns_;                       // the open result set's columns
  PgResult row_;                                        // the row next() just yielded
  std::optional<std::string> copy_text_;                // the text as COPY, while it runs so
  bool json_text_;                                      // JSON documents as their text
  bool exact_;                                          // values as the server's text where cells lose them
  std::optional<std::size_t> unread_;                   // the read row's first column only a marker shows
  const bool may_stop_early_;                           // as the session's Run says
  bool copying_ = false;                                // rows are still coming through the copy
  bool copied_out_ = false;                             // the statement's rows came through a copy
  bool copy_header_ = false;                            // the next copied row carries the stream's header
  std::vector<std::optional<std::string_view>> cells_;  // the copied row next() just yielded
  std::atomic<bool> stopped_elsewhere_{false};          // stop_elsewhere sent the cancel
  bool ended_by_cancel_ = false;                        // next() yielded the statement's cancel error
};

AppError refusal(std::string_view message) { return AppError::query(std::string(message)); }

}  // namespace

bool has_transaction_keyword(const TextFacts& text) {
  return std::ranges::any_of(text.words, [](const std::string& word) { return transaction_word(word).has_value(); });
}

PgParam pg_param_of(const ParamValue& value) {
  struct Visitor {
    PgParam operator()(const ParamJson& json) const { return pg_text_param(json.text, pg_oid::kJsonb); }
    PgParam operator()(const ParamNull&) const { return pg_null_param(); }
    PgParam operator()(const std::string& text) const { return pg_text_param(text, pg_oid::kText); }
    PgParam operator()(std::int64_t number) const { return pg_int8_param(number); }
    PgParam operator()(double number) const { return pg_text_param(float_input(number), pg_oid::kFloat8); }
    PgParam operator()(bool flag) const { return pg_text_param(flag ? "true" : "false", pg_oid::kBool); }
    PgParam operator()(const std::chrono::year_month_day& date) const {
      return pg_text_param(date_input(date), pg_oid::kDate);
    }
    PgParam operator()(const ParamTimestamp& stamp) const {
      std::string text = date_input(stamp.date);
      const bool before_christ = text.ends_with(" BC");
      if (before_christ) text.resize(text.size() - 3);
      text += " " + time_input(stamp.time_of_day);
      return pg_text_param(before_christ ? text + " BC" : text, pg_oid::kTimestamp);
    }
  };
  return std::visit(Visitor{}, value);
}

// --------------------------------------------------------------- session --

PostgresSession::PostgresSession(PgPooledConnection connection, std::shared_ptr<ReadOnlyFlag> flag,
                                 bool startup_read_only, std::int32_t backend_pid)
    : connection_(std::move(connection)),
      flag_(std::move(flag)),
      backend_pid_(backend_pid),
      startup_read_only_(startup_read_only) {}

namespace {

// Asked once per pooled connection, not per session: the server process
// behind a connection never changes.
Result<std::int32_t> asked_backend_pid(PostgresConnection& connection) {
  if (std::optional<std::int32_t> known = connection.asked_pid()) return *known;
  Result<PgResult> pid = connection.exec_params("SELECT pg_backend_pid()", {}, PgFormat::text);
  if (!pid) return fail(std::move(pid).error());
  std::int32_t backend_pid = 0;
  if (pid->row_count() == 1) {
    const std::string_view text = pid->value(0, 0);
    std::from_chars(text.data(), text.data() + text.size(), backend_pid);
  }
  if (backend_pid != 0) connection.remember_asked_pid(backend_pid);
  return backend_pid;
}

}  // namespace

Result<std::unique_ptr<PostgresSession>> open_postgres_session(const std::shared_ptr<PgPool>& pool,
                                                               std::shared_ptr<ReadOnlyFlag> flag,
                                                               bool startup_read_only,
                                                               std::chrono::milliseconds unchecked_within) {
  Result<PgPooledConnection> connection = pool->acquire_trusting_recent(unchecked_within);
  if (!connection) return fail(std::move(connection).error());
  Result<std::int32_t> backend_pid = asked_backend_pid(**connection);
  if (!backend_pid) return fail(std::move(backend_pid).error());
  return std::make_unique<PostgresSession>(std::move(*connection), std::move(flag), startup_read_only, *backend_pid);
}

template <class T>
T PostgresSession::watched(T result) {
  if (connection_->is_broken()) connection_.close_on_release();
  return result;
}

std::optional<std::string> PostgresSession::do_backend_id() const { return std::to_string(backend_pid_); }

void PostgresSession::do_set_flag() { connection_.close_on_release(); }

bool PostgresSession::do_link_lost() const { return connection_->is_broken(); }

bool PostgresSession::do_lost_kept_name() const { return lost_kept_name_ && in_transaction_.load(); }

bool PostgresSession::do_keep_json_text() {
  json_text_ = true;
  return true;
}

bool PostgresSession::do_read_exact_values() {
  exact_values_ = true;
  return true;
}

Result<void> PostgresSession::do_ping() {
  if (connection_->ping()) return {};
  return watched<Result<void>>(fail(connection_->error_of(nullptr)));
}

Result<void> PostgresSession::do_run(std::string_view sql, ResultSender& sender) {
  return do_run_analysed(sql, analyse_statement(sql, Engine::postgres), {}, sender);
}

Result<void> PostgresSession::do_run_with_params(std::string_view sql, const std::vector<ParamValue>& params,
                                                 ResultSender& sender) {
  return do_run_analysed(sql, analyse_statement(sql, Engine::postgres), params, sender);
}

Result<void> PostgresSession::do_roll_back(ResultSender& sender) {
  if (ended_with_read_) return {};
  return roll_back_analysed_once(Engine::postgres, sender);
}

bool PostgresSession::do_roll_back_unanswered() {
  // Only where do_roll_back would send nothing before it: outside the
  // read-only protocol a session that was read-only switches writes back on
  // first.
  const bool read_only = flag_->read_only.load();
  if (!read_only && flag_->ever_read_only.load() && !writes_reenabled_) return false;
  // Its rollback went with the read.
  if (ended_with_read_) return true;
  if (!connection_->send_rollback_unanswered()) return false;
  if (read_only) writes_reenabled_ = false;
  in_transaction_.store(false);
  return true;
}

Result<void> PostgresSession::do_run_analysed(std::string_view sql, const StatementAnalysis& analysis,
                                              const std::vector<ParamValue>& params, ResultSender& sender) {
  return run_analysed(sql, analysis, params, sender, false);
}

Result<void> PostgresSession::do_run_own_with_params(std::string_view sql, const std::vector<ParamValue>& params,
                                                     ResultSender& sender) {
  return run_analysed(sql, analyse_statement(sql, Engine::postgres), params, sender, true);
}

Result<void> PostgresSession::run_analysed(std::string_view sql, const StatementAnalysis& analysis,
                                           const std::vector<ParamValue>& params, ResultSender& sender, bool own) {
  if (!params.empty() && analysis.code.runs_unprepared) return fail(refusal(kUnpreparedParamsRefusal));
  connection_->begin_notice_capture(kRunNoticeLimit);
  // Taken before the read-only protocol opens a transaction of its own.
  const bool outside_transaction = !in_transaction_.load() && !connection_->in_transaction_block();
  if (may_change_name_resolution(analysis)) names_its_own_ = true;
  if (!own) others_ran_ = true;
  const std::uint64_t forgotten = connection_->names_forgotten();
  Result<void> outcome = run_statement(Run{sql, analysis, params, sender, outside_transaction && !names_its_own_, own});
  lost_kept_name_ =
      !outcome && own && !others_ran_ && !connection_->is_broken() && connection_->names_forgotten() != forgotten;
  // Notices follow the results, in arrival order, until nobody listens.
  for (std::string& notice : connection_->take_notices()) {
    if (!sender.send(ResultEvent{ResultEvent::Message{std::move(notice)}})) break;
  }
  return watched(std::move(outcome));
}

void PostgresSession::do_roll_back_with_next_run() { roll_back_next_ = true; }

Result<void> PostgresSession::run_statement(const Run& run) {
  // Anything else would run outside the read-only transaction.
  if (ended_with_read_ && !run.analysis.code.only_ends_transaction) {
    return fail(AppError::internal("pelmar: the read's transaction has ended; nothing more runs on its session"));
  }
  if (flag_->read_only.load()) {
    if (batch_starts_transaction(run.analysis.text)) return fail(refusal(kTransactionInBatch));
    return run_read_only(run);
  }
  if (auto reenabled = reenable_writes(); !reenabled) return reenabled;
  return stream(run);
}

namespace {

constexpr std::string_view kCommitRolledBackNote =
    "This connection is read-only, so its transaction ended with ROLLBACK rather than COMMIT: it wrote nothing, and "
    "what its statements left in the session (notifications, settings, cursors) ends with it.";

// Whether the statement is one SET the user typed: the session state it
// asks for is meant to outlast it, and a SET takes no expression that could
// reach a routine.
bool is_lone_set(const StatementAnalysis& analysis) {
  return analysis.code.statement_count == 1 && !analysis.text.has_inner_semicolon && !analysis.text.words.empty() &&
         analysis.text.words.front() == "set";
}

}  // namespace

Result<void> PostgresSession::run_read_only(const Run& run) {
  writes_reenabled_ = false;
  if (run.analysis.code.only_ends_transaction) return end_transaction_read_only(run);
  return startup_read_only_ ? run_checked(run) : run_wrapped(run);
}

// What a commit would keep of a read-only transaction is what a routine a
// statement reached did beyond its rows (a notification, a session setting,
// a held cursor), so a transaction the server reports read-only ends with
// ROLLBACK: it wrote nothing a rollback could lose. One begun while writes
// were allowed is committed as asked.
Result<void> PostgresSession::end_transaction_read_only(const Run& run) {
  const std::vector<std::string>& words = run.analysis.text.words;
  const bool commits = !words.empty() && (words.front() == "commit" || words.front() == "end");
  if (!commits || !connection_->in_transaction_block()) return stream(run);
  Result<bool> read_only = check_session_read_only();
  if (!read_only) return fail(std::move(read_only).error());
  if (!*read_only) return stream(run);
  static const StatementAnalysis kRollBack = analyse_statement("ROLLBACK", Engine::postgres);
  if (!run.sender.send(ResultEvent{ResultEvent::Message{std::string(kCommitRolledBackNote)}})) return {};
  return stream(Run{"ROLLBACK", kRollBack, run.params, run.sender, false});
}

Result<void> PostgresSession::run_checked(const Run& run) {
  const TextFacts& text = run.analysis.text;
  if (text.has_inner_semicolon && has_transaction_keyword(text)) return fail(refusal(kTransactionInBatch));
  // Outside the user's own transaction a statement runs inside one of the
  // session's, rolled back at its end, as every other read-only path does.
  if (!connection_->in_transaction_block() && run.analysis.code.transaction_effect != TransactionEffect::begins &&
      !is_lone_set(run.analysis)) {
    return run_rolled_back(run);
  }
  Result<bool> read_only = check_session_read_only();
  if (!read_only) return fail(std::move(read_only).error());
  if (*read_only) return stream(run);
  if (auto set = execute("SET SESSION default_transaction_read_only = on"); !set) return set;
  read_only = check_session_read_only();
  if (!read_only) return fail(std::move(read_only).error());
  if (*read_only) return stream(run);
  return fail(refusal(kNotReadOnlyNow));
}

Result<void> PostgresSession::run_wrapped(const Run& run) {
  const TextFacts& text = run.analysis.text;
  if (text.has_inner_semicolon && has_transaction_keyword(text)) return fail(refusal(kTransactionInBatch));
  if (starts_read_write_transaction(text)) return fail(refusal(kTransactionNotReadOnly));
  // What is left of a start is read-only: the user's own transaction runs as
  // it is.
  if (run.analysis.code.transaction_effect == TransactionEffect::begins) return stream(run);
  return run_rolled_back(run);
}

Result<void> PostgresSession::run_rolled_back(const Run& run) {
  if (auto begun = execute("BEGIN READ ONLY"); !begun) return begun;
  Result<bool> read_only = check_session_read_only();
  if (!read_only || !*read_only) {
    static_cast<void>(execute("ROLLBACK"));
    if (!read_only) return fail(std::move(read_only).error());
    return fail(refusal(kNotReadOnlyNow));
  }
  Result<void> ran = stream(run);
  Result<void> rolled_back = execute("ROLLBACK");
  if (!ran) return ran;
  return rolled_back;
}

Result<void> PostgresSession::stream(const Run& run) {
  PgStatementClient client(*connection_, connection_.pool().get(), backend_pid_, in_transaction_,
                           copy_statement(run.sql, run.analysis), json_text_, exact_values_, run.may_stop_early);
  // Only the transaction the read began goes with it.
  const bool then_roll_back = std::exchange(roll_back_next_, false) && in_transaction_.load();
  if (then_roll_back) client.roll_back_after_run();
  if (run.own) client.run_own();
  Result<void> ran = stream_statements(client, run.sql, run.analysis, run.params, run.sender);
  if (then_roll_back && connection_->rollback_owed() && !connection_->is_broken()) {
    ended_with_read_ = true;
    in_transaction_.store(false);
  } else if (then_roll_back && PQpipelineStatus(connection_->raw()) != PQ_PIPELINE_OFF) {
    // A pipeline left unread would answer the next user of the link.
    connection_.close_on_release();
  }
  return ran;
}

Result<void> PostgresSession::reenable_writes() {
  if (!flag_->ever_read_only.load() || writes_reenabled_) return {};
  if (auto set = execute("SET SESSION default_transaction_read_only = off"); !set) return set;
  writes_reenabled_ = true;
  return {};
}

Result<bool> PostgresSession::check_session_read_only() {
  Result<std::optional<std::string>> shown = connection_->query_text("SHOW transaction_read_only");
  if (!shown) return fail(std::move(shown).error());
  return shown->value_or("") == "on";
}

Result<void> PostgresSession::execute(std::string_view sql) {
  Result<PgResult> result = connection_->exec(sql);
  if (!result) return fail(std::move(result).error());
  return {};
}

std::vector<std::string> pg_verbose_plan_statements(std::string_view sql, bool type_code) {
  std::vector<std::string> statements = {"EXPLAIN (VERBOSE, FORMAT JSON) " + std::string(sql)};
  if (type_code) statements.emplace_back(kOwnTypeCodeSql);
  return statements;
}

Result<VerbosePlan> pg_verbose_plan_answer(const std::vector<PgResult>& results, std::size_t at, bool type_code) {
  if (results.size() < at + (type_code ? 2 : 1))
    return fail(AppError::query("The server answered no plan for the statement."));
  const PgResult& plan = results[at];
  if (plan.row_count() != 1 || plan.column_count() != 1 || plan.is_null(0, 0)) {
    return fail(AppError::query("The server answered no plan for the statement."));
  }
  // The plan is copied and parsed whole by the gate; a huge one (long
  // literals, thousands of branches) is refused rather than walked.
  if (plan.value(0, 0).size() > kMaxVerbosePlanBytes) {
    return fail(
        AppError::query("The server's plan of this statement is larger than 4 MiB, so it isn't checked; "
                        "send a shorter statement, without long literals or many branches."));
  }
  VerbosePlan answer{std::string(plan.value(0, 0)), true};
  // Anything but a plain false is read as code to follow.
  if (type_code) {
    const PgResult& own = results[at + 1];
    answer.own_type_code = own.row_count() != 1 || own.is_null(0, 0) || own.value(0, 0) != "f";
  }
  return answer;
}

namespace {

// A statement's answer as its one row, less the `settings` columns the
// begin added; none unless it answered one.
std::optional<BeginAlong> pg_one_row(std::string_view sql, const PgResult& row, int settings = 0) {
  if (row.row_count() != 1 || row.column_count() < settings) return std::nullopt;
  BeginAlong along{std::string(sql), {}, {}};
  for (int column = 0; column < row.column_count() - settings; ++column) {
    along.cells.push_back(row.is_null(0, column) ? std::nullopt
                                                 : std::optional<std::string>(std::string(row.value(0, column))));
  }
  return along;
}

// The read's time limit and the server's word that the transaction reads
// only, as two columns after those of a one-row statement of the program's
// own with `values` parameters of its own: the limit is the next. The same
// text whatever the values, so a connection keeps it parsed.
constexpr int kBeginSettings = 2;
std::string with_begin_settings(std::string_view sql, std::size_t values) {
  return "SELECT asked.*, set_config('statement_timeout', $" + std::to_string(values + 1) +
         "::text, true), current_setting('transaction_read_only') FROM (" + std::string(sql) + ") AS asked";
}
constexpr std::string_view kBeginSettingsAlone =
    "SELECT set_config('statement_timeout', $1::text, true), current_setting('transaction_read_only')";

bool reads_only(const PgResult& shown) {
  return shown.row_count() == 1 && shown.column_count() >= kBeginSettings &&
         shown.value(0, shown.column_count() - 1) == "on";
}

}  // namespace

std::optional<Result<bool>> PostgresSession::do_begin_read_only_at_once(std::chrono::milliseconds statement_timeout,
                                                                        std::string_view also, PlanAlong plan) {
  const std::string limit = std::to_string(std::max<std::int64_t>(statement_timeout.count(), 1));
  std::vector<std::string> statements = {std::string(kPgReadOnlyBegin)};
  PipelineValues values(1);
  along_.reset();
  guard_.reset();
  planned_.reset();
  ended_with_read_ = false;
  others_ran_ = false;
  lost_kept_name_ = false;
  const bool guarded = !plan.sql.empty() && !plan.guard.empty();
  // The limit and the read-only answer ride on the first statement that is
  // asked anyway and comes before the plan: the guard, or the snapshot
  // where nothing is planned. The limit holds from the next statement on;
  // that one ends at the pipeline's deadline all the same.
  const bool also_first = plan.sql.empty() && !also.empty();
  const std::size_t guard_first = statements.size();
  if (guarded && plan.guard_without_jit) {
    statements.emplace_back(kJitOffSql);
    values.emplace_back();
  }
  const std::size_t shown_at = statements.size();
  if (guarded) {
    statements.push_back(with_begin_settings(plan.guard, plan.guard_params.size()));
    values.emplace_back(plan.guard_params.begin(), plan.guard_params.end());
  } else if (also_first) {
    statements.push_back(with_begin_settings(also, 0));
    values.emplace_back();
  } else {
    statements.emplace_back(kBeginSettingsAlone);
    values.emplace_back();
  }
  values.back().push_back(limit);
  const std::size_t plan_at = statements.size();
  const std::size_t guard_at = guarded ? guard_first : plan_at;
  // The plan the kept name runs: the server planned it once while the catalog stands.
  const std::optional<std::string> kept_name =
      plan.by_kept_name && !plan.sql.empty() ? connection_->kept_name_of(plan.sql) : std::nullopt;
  if (!plan.sql.empty()) {
    std::ranges::move(
        pg_verbose_plan_statements(kept_name ? "EXECUTE " + *kept_name : std::string(plan.sql), plan.type_code),
        std::back_inserter(statements));
  }
  // The plan goes before the snapshot: its share locks on the relations
  // hold a redefinition back until the read ends, or the snapshot shows it.
  const std::size_t also_at = statements.size();
  if (!also.empty() && !also_first) statements.emplace_back(also);
  // The program's own texts: the begin, the guard and the snapshot name
  // only the catalog; the plan names what the statement names.
  std::vector<std::size_t> own;
  for (std::size_t index = 0; index < statements.size(); ++index) {
    if (index < plan_at || index >= also_at) own.push_back(index);
  }
  PipelineFailure failure;
  const auto deadline = std::chrono::steady_clock::now() + statement_timeout;
  // The statement planned is the one that runs next: its columns travel
  // with the begin, not in a round trip of their own.
  Result<std::vector<PgResult>> results =
      plan.sql.empty()
          ? connection_->pipeline(statements, deadline, &failure, own, values)
          : connection_->pipeline_describing(statements, plan.sql, deadline, &failure, own, values, plan.by_kept_name);
  // Begun even when a later statement failed: the rollback ends it, and a
  // cancel meanwhile must spare it as it spares the user's own.
  in_transaction_.store(connection_->in_transaction_block());
  // A pipeline cut short leaves the link unusable.
  if (!results && PQpipelineStatus(connection_->raw()) != PQ_PIPELINE_OFF) connection_.close_on_release();
  if (!results && kept_name && failure.at == plan_at && is_lost_name(results.error()) && !connection_->is_broken()) {
    // The server lost the link's names (a DEALLOCATE ALL, a DISCARD ALL), which the link then forgot: the
    // transaction ends and begins again planning the text.
    if (auto ended = connection_->exec("ROLLBACK"); !ended) return Result<bool>(fail(std::move(ended).error()));
    in_transaction_.store(false);
    plan.by_kept_name = false;
    return do_begin_read_only_at_once(statement_timeout, also, plan);
  }
  // A statement the planner refuses is the gates' to judge: the begin
  // stands, its transaction aborted, and nothing after the plan was asked.
  if (!results && !plan.sql.empty() && failure.at >= guard_at && failure.at <= plan_at && !connection_->is_broken()) {
    if (failure.at == plan_at) {
      planned_ = Result<VerbosePlan>(fail(std::move(results).error()));
      return Result<bool>(reads_only(failure.before[shown_at]));
    }
    // The guard failed before it answered whether the transaction reads
    // only; an aborted one runs nothing until its rollback.
    planned_ = Result<VerbosePlan>(fail(plan_guard_failed()));
    return Result<bool>(PQtransactionStatus(connection_->raw()) == PQTRANS_INERROR);
  }
  if (!results) return watched(Result<bool>(fail(std::move(results).error())));
  const PgResult& shown = (*results)[shown_at];
  if (!plan.sql.empty()) planned_ = pg_verbose_plan_answer(*results, plan_at, plan.type_code);
  if (also_first) {
    along_ = pg_one_row(also, shown, kBeginSettings);
  } else if (!also.empty() && results->size() == also_at + 1) {
    along_ = pg_one_row(also, (*results)[also_at]);
  }
  if (guarded) {
    guard_ = pg_one_row(plan.guard, shown, kBeginSettings);
    if (guard_) guard_->params.assign(plan.guard_params.begin(), plan.guard_params.end());
  }
  return Result<bool>(reads_only(shown));
}

std::optional<BeginAlong> PostgresSession::do_along_with_begin() const { return along_; }

std::optional<BeginAlong> PostgresSession::do_guard_with_begin() const { return guard_; }

std::optional<Result<VerbosePlan>> PostgresSession::do_planned_with_begin() const { return planned_; }

Result<std::optional<NameResolution>> PostgresSession::do_name_resolution() {
  // Such a session never stops a read early: nothing to ask.
  if (names_its_own_ || in_transaction_.load() || connection_->in_transaction_block()) {
    return std::optional<NameResolution>();
  }
  Result<std::optional<std::string>> shown = connection_->query_text("SELECT " + std::string(kNameResolutionText));
  if (!shown) return watched(Result<std::optional<NameResolution>>(fail(std::move(shown).error())));
  if (!*shown) return std::optional<NameResolution>();
  return std::optional<NameResolution>(NameResolution{std::move(**shown)});
}

Result<RowsPage> PostgresSession::do_explain(std::string_view sql) {
  Result<std::string> text = build_explain(sql);
  if (!text) return fail(std::move(text).error());
  return collect_results(*this, *text);
}

Result<ServerInfo> PostgresSession::do_server_info() { return watched(pg_server_info(*connection_)); }

Result<std::vector<SessionActivity>> PostgresSession::do_server_sessions() {
  return watched(pg_server_sessions(*connection_));
}

Result<TopQueryReport> PostgresSession::do_statement_statistics(std::uint64_t limit, StatementScope scope) {
  return watched(pg_statement_statistics(*connection_, limit, scope == StatementScope::this_database));
}

Result<std::vector<TableStats>> PostgresSession::do_table_stats(const std::optional<std::string>& table) {
  return watched(pg_table_stats(*connection_, table));
}

Result<ReplicationStatus> PostgresSession::do_replication_status() {
  return watched(pg_replication_status(*connection_));
}

Result<std::vector<DbObject>> PostgresSession::do_list_objects() { return watched(pg_list_objects(*connection_)); }

Result<std::vector<TableInfo>> PostgresSession::do_list_tables() { return watched(pg_list_tables(*connection_)); }

Result<std::vector<TableSnap>> PostgresSession::do_table_snapshots(std::vector<TableInfo> tables) {
  return watched(pg_table_snapshots(*connection_, std::move(tables)));
}

Result<std::optional<std::string>> PostgresSession::do_object_definition(const DbObject& object) {
  return watched(pg_object_definition(*connection_, object));
}

Result<std::vector<std::optional<std::string>>> PostgresSession::do_object_definitions(
    const std::vector<DbObject>& objects) {
  return watched(pg_object_definitions(*connection_, objects));
}

Result<ObjectDependencies> PostgresSession::do_object_dependencies(const DbObject& object) {
  return watched(pg_object_dependencies(*connection_, object));
}

Result<std::vector<DefinitionMatch>> PostgresSession::do_search_definitions(std::string_view text,
                                                                            std::uint64_t limit) {
  return watched(pg_search_definitions(*connection_, text, limit, mask_secrets));
}

Result<WriteConnection> PostgresSession::do_prepare_write() {
  if (auto refused = flag_->refusal()) return fail(std::move(*refused));
  if (auto reenabled = reenable_writes(); !reenabled) return fail(std::move(reenabled).error());
  return WriteConnection{connection_.get()};
}

Result<CopyOutRead> PostgresSession::do_copy_out(const CopyOutRequest& request, CopyOutSink& sink) {
  return watched(pg_copy_out(*connection_, request, sink));
}

}  // namespace pelmar
