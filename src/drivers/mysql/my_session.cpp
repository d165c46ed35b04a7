#include "drivers/mysql/my_session.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "drivers/mod/explain_options.hpp"
#include "drivers/mod/statement_runner.hpp"
#include "drivers/mysql/my_copy_out.hpp"
#include "drivers/mysql/my_held_rows.hpp"
#include "drivers/mysql/my_values.hpp"
#include "gate/readonly/read_only_guard.hpp"
#include "records/connection_config.hpp"
#include "records/definition_match.hpp"
#include "records/query_records.hpp"
#include "records/server_info.hpp"
#include "records/server_records.hpp"
#include "sql_text/script_assumptions.hpp"
#include "sql_text/statement_class.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

constexpr std::size_t kRoutineWordsRead = 12;
constexpr int kInterruptedProbes = 3;
constexpr std::size_t kListedWarnings = 50;

// The access-mode check. The third value tells whether performance_schema
// tracks this session's transactions at all: where it does not, an empty
// answer would wrongly read as "no transaction", so it counts as a server
// that cannot tell.
constexpr std::string_view kAccessModeQuery =
    "SELECT IF(@@SESSION.transaction_read_only, 'on', 'off'), "
    "(SELECT ACCESS_MODE FROM performance_schema.events_transactions_current "
    "WHERE THREAD_ID = PS_CURRENT_THREAD_ID() AND STATE = 'ACTIVE' LIMIT 1), "
    "IF(@@performance_schema AND EXISTS (SELECT 1 FROM performance_schema.setup_consumers "
    "WHERE NAME = 'events_transactions_current' AND ENABLED = 'YES') AND EXISTS (SELECT 1 FROM "
    "performance_schema.setup_instruments WHERE NAME = 'transaction' AND ENABLED = 'YES') AND EXISTS (SELECT 1 FROM "
    "performance_schema.threads WHERE THREAD_ID = PS_CURRENT_THREAD_ID() AND INSTRUMENTED = 'YES'), 'on', 'off')";

AppError refusal(std::string_view message) { return AppError::query(std::string(message)); }

bool is_word_start(char byte) { return is_ascii_letter(byte) || byte == '_'; }

// The lower-cased words of a text as is_routine_definition reads them.
std::vector<std::string> leading_code_words(std::string_view sql, std::size_t limit) {
  std::vector<std::string> words;
  std::size_t at = 0;
  auto skip_quoted = [&](char quote) {
    ++at;
    while (at < sql.size() && sql[at] != quote) {
      if (sql[at] == '\\' && quote != '`') ++at;
      ++at;
    }
    ++at;
  };
  while (at < sql.size() && words.size() < limit) {
    const char byte = sql[at];
    const std::string_view rest = sql.substr(at);
    if (byte == '\'' || byte == '"' || byte == '`') {
      skip_quoted(byte);
    } else if (byte == '#' || rest.starts_with("--")) {
      at = std::min(sql.find('\n', at), sql.size());
    } else if (rest.starts_with("/*!")) {
      // Version comments are code: read on after the version digits.
      at += 3;
      while (at < sql.size() && is_ascii_digit(sql[at])) ++at;
    } else if (rest.starts_with("/*")) {
      const std::size_t end = sql.find("*/", at + 2);
      at = end == std::string_view::npos ? sql.size() : end + 2;
    } else if (is_word_start(byte)) {
      const std::size_t start = at;
      while (at < sql.size() && is_ascii_word_byte(sql[at])) ++at;
      words.push_back(ascii_lowered(sql.substr(start, at - start)));
    } else if (is_ascii_digit(byte)) {
      while (at < sql.size() && is_ascii_word_byte(sql[at])) ++at;
    } else {
      ++at;
    }
  }
  return words;
}

std::string text_of(const std::optional<std::string>& cell) { return cell.value_or(""); }

// The one text the program begins its read-only transactions with, a
// statement alone.
bool begins_read_only_transaction(std::string_view sql, const StatementAnalysis& analysis) {
  return analysis.code.statement_count == 1 && ascii_lowered(trim_ascii_space(sql)) == "start transaction read only";
}

// One run of a text on a session's connection, as the shared statement
// runner drives it.
class MyStatementClient final : public StatementClient {
 public:
  MyStatementClient(MysqlConnection& connection, MyPool& pool, std::uint64_t connection_id, bool list_warnings,
                    bool json_text, bool exact)
      : connection_(connection),
        pool_(pool),
        connection_id_(connection_id),
        list_warnings_(list_warnings),
        json_text_(json_text),
        exact_(exact),
        outside_transaction_(connection.outside_transaction()) {}

  Result<void> start(std::string_view sql, const std::vector<ParamValue>& params, bool unprepared) override {
    if (unprepared) return started(MyReply::start_text(connection_, sql));
    auto reply = MyReply::start_prepared(connection_, sql, params);
    // A statement the server cannot prepare runs as plain text instead.
    if (!reply && params.empty() && mysql_error_number(reply.error()) == my_error::kNotPreparable) {
      prepared_ = false;
      return started(MyReply::start_text(connection_, sql));
    }
    prepared_ = true;
    return started(std::move(reply));
  }

  Result<ClientItem> next() override {
    std::uint64_t affected = 0;
    auto step = reply_->next(affected);
    if (!step) return fail(std::move(step).error());
    switch (*step) {
      case MyReply::Step::row: return ClientItem{ClientStep::row, 0};
      case MyReply::Step::statementDone: return ClientItem{ClientStep::statementResult, affected};
      case MyReply::Step::end: break;
    }
    return ClientItem{ClientStep::end, 0};
  }

  std::vector<ColumnBrief> row_columns() override {
    held_columns_ = std::make_shared<const std::vector<MyColumn>>(reply_->columns());
    std::vector<ColumnBrief> briefs = mysql_column_briefs(reply_->columns());
    if (json_text_) name_json_columns(reply_->columns(), briefs);
    return briefs;
  }

  ResultRow row_values() override {
    ResultRow row;
    read_row(row);
    return row;
  }
  void read_row(ResultRow& row) override {
    if (exact_) {
      unread_ = mysql_read_exact_row(reply_->columns(), reply_->cells(), row);
    } else {
      mysql_read_row(reply_->columns(), reply_->cells(), row);
    }
    if (json_text_) keep_json_cells(reply_->columns(), reply_->cells(), row);
  }

  // Exact values are checked row by row as they are read, so those rows are decoded here.
  bool holds_rows() override { return !exact_; }
  void hold_row(bool with_cells) override {
    if (!held_) held_ = std::make_unique<MyHeldRows>(held_columns_, json_text_, held_spares_);
    if (with_cells) {
      held_->hold(reply_->cells());
    } else {
      held_->hold_counted();
    }
  }
  std::unique_ptr<UndecodedRows> take_held_rows() override { return std::move(held_); }

  std::optional<AppError> row_fault() override {
    const std::vector<MyColumn>& columns = reply_->columns();
    if (!unread_ || *unread_ >= columns.size()) return std::nullopt;
    return inexact_value_error(columns[*unread_].name, mysql_type_name(columns[*unread_]));
  }

  // The columns came with the prepare: asking again would clear the
  // statement's warnings.
  std::vector<ColumnBrief> describe_prepared() override {
    if (!prepared_ || !reply_) return {};
    return mysql_column_briefs(reply_->described());
  }

  std::vector<std::string> closing_messages() override {
    if (!list_warnings_) return {};
    return read_mysql_warnings(connection_, kListedWarnings);
  }

  // KILL QUERY ends only the statement; inside a transaction (or with
  // autocommit off) the rest is read as it always was.
  bool may_stop_reading() override { return outside_transaction_; }

  // Nobody reads any more: the statement is stopped from another
  // connection, what it still sends is read away, and the connection is
  // probed until the late interruption has been absorbed.
  void abandoned() override {
    kill_query(pool_, connection_id_);
    reply_.reset();
    absorb_late_interrupt(connection_);
  }

 private:
  Result<void> started(Result<std::unique_ptr<MyReply>> reply) {
    if (!reply) return fail(std::move(reply).error());
    reply_ = std::move(*reply);
    return {};
  }

  MysqlConnection& connection_;
  MyPool& pool_;
  const std::uint64_t connection_id_;
  const bool list_warnings_;
  const bool json_text_;
  const bool exact_;                   // values as the server's text where cells lose them
  std::optional<std::size_t> unread_;  // the read row's first column only a marker shows
  const bool outside_transaction_;     // as the server reported before the start
  bool prepared_ = false;
  std::unique_ptr<MyReply> reply_;
  std::shared_ptr<const std::vector<MyColumn>> held_columns_;  // of the result set whose rows are held
  std::unique_ptr<MyHeldRows> held_;                           // the rows held since the last take
  const std::shared_ptr<MyHeldSpares> held_spares_ = std::make_shared<MyHeldSpares>();
};

}  // namespace

bool is_routine_definition(std::string_view sql) {
  static constexpr std::array<std::string_view, 4> kDeciding{"function", "procedure", "trigger", "event"};
  static constexpr std::array<std::string_view, 18> kAgainst{
      "view",     "user",     "role",      "table",     "index",      "schema",
      "server",   "unique",   "spatial",   "logfile",   "database",   "fulltext",
      "instance", "resource", "temporary", "algorithm", "tablespace", "spatial_reference_system"};
  const std::vector<std::string> words = leading_code_words(sql, kRoutineWordsRead);
  if (words.empty() || !is_one_of(words.front(), {"create", "alter", "drop"})) return false;
  for (std::size_t index = 1; index < words.size(); ++index) {
    if (std::ranges::find(kDeciding, words[index]) != kDeciding.end()) return true;
    if (std::ranges::find(kAgainst, words[index]) != kAgainst.end()) return false;
  }
  return false;
}

std::string mysql_warning_text(const std::optional<std::string>& level, const std::optional<std::string>& code,
                               const std::optional<std::string>& message) {
  return level.value_or("Warning") + " " + text_of(code) + ": " + text_of(message);
}

std::vector<std::string> read_mysql_warnings(MysqlConnection& connection, std::size_t limit) {
  auto rows = connection.query_texts("SHOW WARNINGS LIMIT " + std::to_string(limit));
  if (!rows) return {};
  std::vector<std::string> messages;
  for (const auto& row : *rows) {
    if (row.size() < 3) continue;
    messages.push_back(mysql_warning_text(row[0], row[1], row[2]));
  }
  return messages;
}

std::string under_script_sql_mode(std::string_view sql, bool maria_db) {
  if (!maria_db) return std::string(sql);
  return "SET STATEMENT sql_mode = '" + std::string(kMysqlScriptSqlMode) + "' FOR " + std::string(sql);
}

std::optional<std::uint64_t> parse_connection_id(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::ranges::all_of(text, is_ascii_digit)) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> mysql_error_number(const AppError& error) {
  if (!error.db || error.kind != ErrorKind::queryError) return std::nullopt;
  return error.db->number;
}

void kill_query(MyPool& pool, std::uint64_t connection_id) {
  const std::string kill = "KILL QUERY " + std::to_string(connection_id);
  // The idle link's own round trip is its test: one found dead is replaced
  // once by a tested one.
  for (const bool tested : {false, true}) {
    auto other = tested ? pool.acquire() : pool.acquire_untested();
    if (!other) return;
    if ((*other)->exec(kill) || !(*other)->is_broken()) return;
    other->close_on_release();
  }
}

// A KILL QUERY that arrives after its statement ended interrupts the next
// one: probed until it has been absorbed.
void absorb_late_interrupt(MysqlConnection& connection) {
  for (int attempt = 0; attempt < kInterruptedProbes && !connection.is_broken(); ++attempt) {
    Result<void> probe = connection.exec("SELECT 1");
    if (probe || mysql_error_number(probe.error()) != my_error::kQueryInterrupted) break;
  }
}

// --------------------------------------------------------------- session --

MysqlSession::MysqlSession(MyPooledConnection connection, MySharedState shared, std::uint64_t connection_id)
    : connection_(std::move(connection)), shared_(std::move(shared)), connection_id_(connection_id) {}

Result<std::unique_ptr<MysqlSession>> open_mysql_session(const MySharedState& shared) {
  auto connection = shared.pool->acquire();
  if (!connection) return fail(std::move(connection).error());
  auto id_text = (*connection)->query_text("SELECT CONNECTION_ID()");
  if (!id_text) return fail(std::move(id_text).error());
  const std::string text = id_text->value_or("");
  auto id = parse_connection_id(text);
  if (!id) {
    if (text.starts_with('-')) return fail(AppError::internal("the server reported a negative connection id"));
    return fail(AppError::internal("bad session id"));
  }
  return std::make_unique<MysqlSession>(std::move(*connection), shared, *id);
}

template <class T>
T MysqlSession::watched(T result) {
  if (connection_->is_broken()) connection_.close_on_release();
  return result;
}

std::optional<std::string> MysqlSession::do_backend_id() const { return std::to_string(connection_id_); }

bool MysqlSession::do_keep_json_text() {
  json_text_ = true;
  return true;
}

bool MysqlSession::do_read_exact_values() {
  exact_values_ = true;
  return true;
}

void MysqlSession::do_set_flag() { connection_.close_on_release(); }

// MariaDB has no statement that clears a session's user variables, and a
// read sets one with `SELECT @v := 42`; an open transaction is the user's to
// end, so the session lasts until then.
bool MysqlSession::do_spent_by_read() const {
  return shared_.flag->read_only.load() && connection_->outside_transaction();
}

Result<void> MysqlSession::do_ping() {
  if (connection_->ping()) return {};
  return watched<Result<void>>(fail(connection_->take_error()));
}

Result<void> MysqlSession::do_run(std::string_view sql, ResultSender& sender) {
  return do_run_analysed(sql, analyse_statement(sql, Engine::mysql), {}, sender);
}

Result<void> MysqlSession::do_run_with_params(std::string_view sql, const std::vector<ParamValue>& params,
                                              ResultSender& sender) {
  return do_run_analysed(sql, analyse_statement(sql, Engine::mysql), params, sender);
}

Result<void> MysqlSession::do_roll_back(ResultSender& sender) { return roll_back_analysed_once(Engine::mysql, sender); }

Result<void> MysqlSession::do_run_own_with_params(std::string_view sql, const std::vector<ParamValue>& params,
                                                  ResultSender& sender) {
  const StatementAnalysis analysis = analyse_statement(sql, Engine::mysql);
  if (!inside_own_read_only_transaction(analysis)) return do_run_analysed(sql, analysis, params, sender);
  // The server refuses every write of a read-only transaction; a failed
  // statement may have ended it all the same.
  Result<void> ran = run_past_guard(sql, analysis, params, sender);
  if (!ran) own_read_only_transaction_ = false;
  return ran;
}

bool MysqlSession::inside_own_read_only_transaction(const StatementAnalysis& analysis) const {
  return own_read_only_transaction_ && shared_.flag->read_only.load() && connection_->in_read_only_transaction() &&
         analysis.code.statement_count == 1 && analysis.code.statement_class == StatementClass::read &&
         !analysis.code.only_ends_transaction;
}

Result<void> MysqlSession::do_run_analysed(std::string_view sql, const StatementAnalysis& analysis,
                                           const std::vector<ParamValue>& params, ResultSender& sender) {
  // Any statement but the program's own reads may end the transaction.
  own_read_only_transaction_ = false;
  if (auto guarded = guard_read_only(analysis); !guarded) return watched(std::move(guarded));
  Result<void> ran = run_past_guard(sql, analysis, params, sender);
  own_read_only_transaction_ = ran && shared_.flag->read_only.load() && begins_read_only_transaction(sql, analysis) &&
                               connection_->in_read_only_transaction();
  return ran;
}

Result<void> MysqlSession::run_past_guard(std::string_view sql, const StatementAnalysis& analysis,
                                          const std::vector<ParamValue>& params, ResultSender& sender) {
  // Routine definitions run unprepared like the texts the analysis names;
  // so does a text of several statements, which the server cannot prepare.
  StatementAnalysis run_analysis = analysis;
  if (is_routine_definition(sql) || (params.empty() && analysis.code.statement_count != 1)) {
    run_analysis.code.runs_unprepared = true;
  }
  const bool list_warnings =
      (!shared_.warnings || shared_.warnings->load()) && analysis.code.statement_class != StatementClass::read;
  MyStatementClient client(*connection_, *shared_.pool, connection_id_, list_warnings, json_text_, exact_values_);
  // Registered for the whole run: sending a prepared statement blocks until
  // the server answers, which the runner's own hook would not cover. KILL
  // needs a connection of its own, which a frozen server never gives: it runs
  // on a thread of its own, so that cancelling the stream (the run giving the
  // statement up) never waits for the server.
  CancelHookRegistration cancel = sender.on_interrupt(
      [pool = shared_.pool, id = connection_id_] { std::thread([pool, id] { kill_query(*pool, id); }).detach(); });
  return watched(stream_statements(client, sql, run_analysis, params, sender));
}

Result<void> MysqlSession::guard_read_only(const StatementAnalysis& analysis) {
  if (!shared_.flag->read_only.load()) {
    read_only_confirmed_ = false;
    if (shared_.flag->ever_read_only.load() && !writes_reenabled_) {
      // A failure is dropped: the next statement tries again.
      if (execute("SET SESSION TRANSACTION READ WRITE")) writes_reenabled_ = true;
    }
    return {};
  }
  if (batch_starts_transaction(analysis.text)) return fail(refusal(kTransactionInBatch));
  if (analysis.code.only_ends_transaction) return {};
  if (auto set = execute("SET SESSION TRANSACTION READ ONLY"); !set) return set;
  writes_reenabled_ = false;
  auto answer = ask_read_only();
  if (!answer) return fail(std::move(answer).error());
  if (!answer->confirmed) {
    if (starts_read_write_transaction(analysis.text)) return fail(refusal(kTransactionNotReadOnly));
    if (!read_only_confirmed_) {
      if (auto rolled_back = execute("ROLLBACK"); !rolled_back) return rolled_back;
    }
  }
  if (!answer->read_only) return fail(refusal(kNotReadOnlyNow));
  read_only_confirmed_ = true;
  return {};
}

Result<MysqlSession::ReadOnlyAnswer> MysqlSession::ask_read_only() {
  auto& probe = *shared_.access_mode_probe;
  if (probe.load() != AccessModeProbe::unavailable) {
    auto rows = connection_->query_texts(kAccessModeQuery);
    if (!rows && !rows.error().db) return fail(std::move(rows).error());
    const bool tracked = rows && rows->size() == 1 && rows->front().size() == 3 && rows->front()[2] == "on";
    if (tracked) {
      probe.store(AccessModeProbe::available);
      const auto& row = rows->front();
      const bool read_only = row[0] == "on" && (!row[1] || row[1] == "READ ONLY");
      return ReadOnlyAnswer{read_only, true};
    }
    probe.store(AccessModeProbe::unavailable);
  }
  auto shown = connection_->session_read_only();
  if (!shown) return fail(std::move(shown).error());
  return ReadOnlyAnswer{shown->value_or("") == "on", false};
}

Result<void> MysqlSession::execute(std::string_view sql) { return connection_->exec(sql); }

Result<RowsPage> MysqlSession::do_explain(std::string_view sql) {
  std::string text = "EXPLAIN " + std::string(strip_explain_keyword(sql));
  auto page = collect_results(*this, text);
  if (!page) return page;
  page->total_estimate.reset();
  page->query = std::move(text);
  return page;
}

Result<WriteConnection> MysqlSession::do_prepare_write() {
  own_read_only_transaction_ = false;
  if (shared_.flag->read_only.load()) return fail(refusal(kWritesBlocked));
  read_only_confirmed_ = false;
  if (shared_.flag->ever_read_only.load() && !writes_reenabled_) {
    if (auto set = execute("SET SESSION TRANSACTION READ WRITE"); !set) return fail(std::move(set).error());
    writes_reenabled_ = true;
  }
  return WriteConnection{connection_.get(), [pool = shared_.pool, id = connection_id_] { kill_query(*pool, id); }};
}

// The text protocol through an unbuffered result: the values come as the
// server's text, which is most of a literal already; memory stays one row.
Result<std::uint64_t> MysqlSession::do_literal_rows(std::string_view sql, const std::vector<LiteralColumn>& columns,
                                                    LiteralRowSink& sink) {
  auto reply = MyReply::start_text(*connection_, sql);
  if (!reply) return watched<Result<std::uint64_t>>(fail(std::move(reply).error()));
  std::vector<MyTextLiteral> forms;
  nlohmann::json scratch;
  std::uint64_t rows = 0;
  std::uint64_t affected = 0;
  for (;;) {
    auto step = (*reply)->next(affected);
    if (!step) return watched<Result<std::uint64_t>>(fail(std::move(step).error()));
    if (*step == MyReply::Step::end) return rows;
    if (*step == MyReply::Step::statementDone) continue;
    const std::vector<MyColumn>& described = (*reply)->columns();
    const std::vector<MyCell>& cells = (*reply)->cells();
    if (forms.size() != described.size()) {
      forms.clear();
      for (std::size_t index = 0; index < described.size(); ++index) {
        const LiteralColumn wanted = index < columns.size() ? columns[index] : LiteralColumn{};
        forms.push_back(mysql_text_literal(described[index], wanted.numeric, wanted.binary));
      }
    }
    std::string& out = sink.row_text();
    std::optional<std::size_t> unread;
    for (std::size_t index = 0; index < cells.size() && !unread; ++index) {
      if (index > 0) out += ", ";
      const bool numeric = index < columns.size() && columns[index].numeric;
      if (!append_mysql_text_literal(described[index], cells[index], forms[index], numeric, scratch, out))
        unread = index;
    }
    ++rows;
    if (unread || !sink.row_done()) {
      // Reading the rest away would take as long as the read.
      kill_query(*shared_.pool, connection_id_);
      reply->reset();
      absorb_late_interrupt(*connection_);
      if (unread) {
        const MyColumn& column = described[*unread];
        return watched<Result<std::uint64_t>>(fail(inexact_value_error(column.name, mysql_type_name(column))));
      }
      return watched<Result<std::uint64_t>>(rows);
    }
  }
}

Result<CopyOutRead> MysqlSession::do_copy_out(const CopyOutRequest& request, CopyOutSink& sink) {
  return watched(mysql_copy_out(*connection_, request, sink, [this] { kill_query(*shared_.pool, connection_id_); }));
}

}  // namespace pelmar
