/*
 * Decides from the engine and the analysed text whether a running change may be cancelled, and
 * turns the server's cancel error into an answer that tells what was kept. Both rest on the
 * engine: PostgreSQL is recognised by its error code as text, MySQL by its error number.
 */
#include "mcp/stopped_change.hpp"

#include <cstdint>

#include "sql_text/statement_analysis.hpp"

namespace pelmar {

namespace {

constexpr std::string_view kPgQueryCanceled = "57014";
constexpr std::int64_t kMyQueryInterrupted = 1317;

}  // namespace

bool server_may_cancel_change(Engine engine, const StatementAnalysis& analysis) {
  if (engine != Engine::postgres && engine != Engine::mysql) return false;
  // Statements of a text before the cancelled one would stay committed.
  return analysis.code.statement_count == 1 && !analysis.code.transaction_keyword;
}

AppError change_not_sent_error() {
  return cancelled_error("The statement was stopped before it was sent to the database, so nothing changed.");
}

std::optional<AppError> change_cancelled_error(const AppError& error, Engine engine) {
  // Without database details the error can't be told to be the server's cancel, so the caller
  // keeps the original.
  if (!error.db) return std::nullopt;
  if (engine == Engine::postgres && error.db->code == kPgQueryCanceled) {
    return cancelled_error(
        "The database stopped the statement before it finished and rolled it back, so nothing "
        "changed.");
  }
  // The wording differs from PostgreSQL's because tables without transactions keep the rows
  // already changed.
  if (engine == Engine::mysql && error.db->number == kMyQueryInterrupted) {
    return cancelled_error(
        "The database stopped the statement before it finished: what it changed in "
        "transactional (InnoDB) tables was rolled back, what it changed in others (MyISAM, Aria) "
        "stays. Check such tables before running it again.");
  }
  return std::nullopt;
}

}  // namespace pelmar
