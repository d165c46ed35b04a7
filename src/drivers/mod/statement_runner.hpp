// stream_statements: the one routine that runs a SQL text on an engine
// session and streams what comes back as ResultEvent items. The PostgreSQL,
// SQLite and MySQL sessions run their statements through it, each with a
// StatementClient that binds the routine to its client library. The text
// comes with its analysis (statement_analysis.hpp); neither the routine nor
// the client reads the text for its words.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/mod/result_stream.hpp"
#include "errors/app_error.hpp"
#include "params/param_value.hpp"
#include "sql_text/statement_analysis.hpp"

namespace pelmar {

// What the client yields while a text runs.
enum class ClientStep : std::uint8_t {
  row,              // a result row, read through row_columns and row_values
  statementResult,  // one statement of the text finished
  end,              // the text finished
};

struct ClientItem {
  ClientStep step = ClientStep::end;
  std::uint64_t affected = 0;  // statementResult: the rows the server reports as affected
};

// An engine's side of one run, used by one stream_statements call on the
// session's own thread, except interrupt.
class StatementClient {
 public:
  virtual ~StatementClient() = default;

  // Brings the session in line with the connection's read-only flag before
  // anything else (SQLite); an error ends the run with it.
  virtual Result<void> prepare() { return {}; }
  // Starts the execution: unprepared, the whole text through the simple
  // protocol without parameters; otherwise the parameters bound in order
  // and the text run as one prepared statement. Errors come translated
  // (app_error_from_client).
  virtual Result<void> start(std::string_view sql, const std::vector<ParamValue>& params, bool unprepared) = 0;
  // The next item of the started execution; errors come translated.
  virtual Result<ClientItem> next() = 0;
  // The columns and the values of the row that next() just yielded.
  virtual std::vector<ColumnBrief> row_columns() = 0;
  virtual ResultRow row_values() = 0;
  // The same values written over `row`, whose storage a client may reuse.
  virtual void read_row(ResultRow& row);
  // Whether the runner hands rows on undecoded (hold_row, take_held_rows)
  // instead of reading their cells (read_row): the receiving end then makes
  // the cells, on its own thread. Asked once, after the start; a client whose
  // rows may fault (row_fault) reads them itself.
  virtual bool holds_rows() { return false; }
  // Keeps the row that next() just yielded, its cells undecoded, or only
  // counts it (`with_cells` false: a row the consumer only counts goes as an
  // empty row). The rows held since the last take belong to the result set
  // whose row_columns were asked last.
  virtual void hold_row(bool /*with_cells*/) {}
  // The rows held since the last take, and a new batch begun.
  virtual std::unique_ptr<UndecodedRows> take_held_rows() { return nullptr; }
  // Why the row just read can't be handed on: on a session reading exact
  // values, a value with no exact form. The run is abandoned and ends with it.
  virtual std::optional<AppError> row_fault() { return std::nullopt; }
  // The result columns of the prepared statement, described without running
  // it again; empty when it has none or they cannot be read.
  virtual std::vector<ColumnBrief> describe_prepared() = 0;
  // The text ran to its end (PostgreSQL: transaction tracking).
  virtual void finished(const StatementAnalysis& /*analysis*/) {}
  // Messages sent after the results and before Done (MySQL: the server's
  // warnings).
  virtual std::vector<std::string> closing_messages() { return {}; }
  // Nobody reads any more and the rest of the stream was dropped
  // (PostgreSQL: cancel through the pool and probe, unless in a transaction).
  virtual void abandoned() {}
  // Whether the statement may be ended on the server once the consumer
  // reads no more of it, leaving the session as it was (PostgreSQL and
  // MySQL outside a transaction); abandoned() then ends it.
  virtual bool may_stop_reading() { return false; }
  // Whether stop_elsewhere can end the statement while the run reads on past
  // the cap (PostgreSQL); otherwise the run waits there for the consumer's
  // word.
  virtual bool stops_elsewhere() { return false; }
  // Ends the statement as abandoned() would, called from the thread of the
  // consumer's check while the run may be reading; abandoned() then sends
  // no second stop. Must not use the connection the run reads on.
  virtual void stop_elsewhere() {}
  // The engine's own cancel of the running statement. Called from another
  // thread when the stream is cancelled while the text runs; must be safe
  // then and may decline (PostgreSQL inside a transaction).
  virtual void interrupt() {}
};

// The fault of a row on a session reading exact values: a value of the
// column that only the window's type marker would show.
AppError inexact_value_error(std::string_view column, std::string_view type);

// The refusals of the engines' read-only protocols (kind queryError, no
// detail, no db).
inline constexpr std::string_view kNotReadOnlyNow =
    "This connection is read-only, but the server reports this session is not (it is inside a read-write "
    "transaction). Nothing more runs on it until you ROLLBACK.";
inline constexpr std::string_view kTransactionInBatch =
    "This connection is read-only: send BEGIN / START TRANSACTION on its own, not in one text with other statements, "
    "so the session can be checked before each statement runs.";
inline constexpr std::string_view kTransactionNotReadOnly =
    "This connection is read-only and the server can't confirm that a transaction you open stays read-only here, so "
    "only BEGIN READ ONLY / START TRANSACTION READ ONLY are allowed.";

// Whether `error` is one of those refusals, made by the program before
// anything ran: it quotes nothing the server holds.
inline bool is_read_only_protocol_refusal(const AppError& error) {
  return error.kind == ErrorKind::queryError && !error.db && !error.detail &&
         (error.message == kNotReadOnlyNow || error.message == kTransactionInBatch ||
          error.message == kTransactionNotReadOnly);
}

inline constexpr std::string_view kUnpreparedParamsRefusal =
    "Parameters can't be used in this statement (SET, BEGIN/COMMIT, USE, LOCK and routine definitions run "
    "unprepared). Write the value in, or run the statement without parameters.";

// Runs `sql` through the client and sends its items: per result set its
// Columns and then its rows in batches of kRowBatchSize, and Done {rows,
// affected} after a successful end. Success means the text ran to its end,
// or nobody reads any more (then the client's abandoned() ran, and nothing
// more is read). Failure is the first error of the client; what was sent
// stays sent and no Done follows. A stream cancelled before the start runs
// nothing. Past the consumer's cap (ResultSender::rows_read_per_set) the run
// stops reading, as if abandoned, when both the client and the consumer let
// it (may_stop_reading, ResultSender::may_stop_past_cap); while the
// consumer's word is still to come, a client that stops elsewhere reads on
// and is stopped by the consumer's thread. The text runs
// unprepared when its analysis says so (SET, BEGIN/COMMIT, USE, LOCK and the
// like); it then takes no parameters.
Result<void> stream_statements(StatementClient& client, std::string_view sql, const StatementAnalysis& analysis,
                               const std::vector<ParamValue>& params, ResultSender& sender);

}  // namespace pelmar
