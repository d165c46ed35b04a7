/*
 * Runs the statements of a SQL file one after another on a single session and reports how that
 * ended. The text is split first, PostgreSQL input loses its psql fence lines, and a COPY that
 * wants rows from stdin is refused, all before a session is opened. A plan then decides whether
 * one transaction wraps the run, and carries a note for the caller when it doesn't. The same
 * decision picks the wording of a failure, so a rolled-back run and a partly applied one read
 * differently.
 */
#include "commands/script_import.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "commands/command_guards.hpp"
#include "drivers/mod/driver.hpp"
#include "gate/read_tx/read_only_tx.hpp"
#include "records/connection_config.hpp"
#include "sql_text/quoting.hpp"
#include "sql_text/script_split.hpp"
#include "sql_text/statement_analysis.hpp"
#include "sql_text/text_helpers.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

struct Wrapping {
  std::string_view begin;
  std::string_view commit;
  std::string_view rollback;
};

std::optional<Wrapping> wrapping_of(SqlEngine engine) {
  switch (engine) {
    case SqlEngine::postgres:
    case SqlEngine::sqlite: return Wrapping{"BEGIN", "COMMIT", "ROLLBACK"};
    // SQL Server raises an error for a ROLLBACK with no open transaction, and some errors end the
    // transaction by themselves, hence the @@TRANCOUNT test.
    case SqlEngine::mssql: return Wrapping{"BEGIN TRANSACTION", "COMMIT", "IF @@TRANCOUNT > 0 ROLLBACK"};
    case SqlEngine::mysql: return std::nullopt;
  }
  return std::nullopt;
}

// Past the white space and comments that lead a statement.
std::size_t code_start(std::string_view statement) {
  std::size_t at = 0;
  while (at < statement.size()) {
    const std::string_view rest = statement.substr(at);
    if (is_ascii_space(rest.front())) {
      ++at;
    } else if (rest.starts_with("--")) {
      const std::size_t end = rest.find('\n');
      at = end == std::string_view::npos ? statement.size() : at + end + 1;
    } else if (rest.starts_with("/*")) {
      const std::size_t end = rest.find("*/", 2);
      at = end == std::string_view::npos ? statement.size() : at + end + 2;
    } else {
      break;
    }
  }
  return at;
}

// pg_dump fences its output with "\restrict KEY" and "\unrestrict KEY"
// lines, which only tell psql to refuse other backslash commands while it
// replays the file; a server session runs none, so the fence lines go.
std::vector<std::string> without_psql_fence(std::vector<std::string> statements) {
  std::vector<std::string> kept;
  for (std::string& statement : statements) {
    // A fence line has no semicolon, so it sits at the head of the statement after it. The erase
    // leaves the newline, which code_start skips on the next pass, and the loop ends once no
    // further fence line leads.
    while (true) {
      const std::size_t at = code_start(statement);
      const std::string_view rest = std::string_view(statement).substr(at);
      if (!rest.starts_with("\\restrict ") && !rest.starts_with("\\unrestrict ")) break;
      const std::size_t end = statement.find('\n', at);
      statement.erase(at, end == std::string::npos ? std::string::npos : end - at);
    }
    // What is left may be just comments or white space, as after a closing fence line; such a
    // piece is dropped instead of being sent.
    if (code_start(statement) < statement.size()) kept.push_back(std::move(statement));
  }
  return kept;
}

// pg_dump's default format: psql feeds the rows that follow COPY ... FROM
// stdin, a server session cannot. The comments pg_dump writes before each
// COPY don't hide it.
const std::string* find_copy_from_stdin(const std::vector<std::string>& statements) {
  // The result points into the given vector, so it holds as long as that vector isn't changed.
  for (const std::string& statement : statements) {
    const std::string lowered = ascii_lowered(statement);
    if (std::string_view(lowered).substr(code_start(lowered)).starts_with("copy") &&
        lowered.find("from stdin") != std::string::npos) {
      return &statement;
    }
  }
  return nullptr;
}

bool manages_transactions(std::string_view statement, SqlEngine engine) {
  return code_facts_of(statement, dialect_for(engine).engine).transaction_effect != TransactionEffect::none;
}

struct Plan {
  bool wrapped = false;
  std::optional<std::string> note;
};

// The order of the checks decides the note: a file with both BEGIN and a statement that refuses a
// transaction gets the note about its own transactions.
Plan plan_of(const std::vector<std::string>& statements, SqlEngine engine) {
  if (engine == SqlEngine::mysql) {
    return {false,
            "MySQL commits each schema statement immediately, so the import ran without a wrapping "
            "transaction."};
  }
  for (const std::string& statement : statements) {
    if (manages_transactions(statement, engine)) {
      return {false, "The file manages its own transactions (BEGIN/COMMIT), so it ran as written."};
    }
  }
  for (const std::string& statement : statements) {
    if (cannot_run_in_transaction(statement, engine)) {
      return {false, fmt::format("\u201c{}\u201d can't run inside a transaction, so the import ran without one.",
                                 statement_preview(statement))};
    }
  }
  return {true, std::nullopt};
}

// failed_at counts from 1. Unwrapped, 3 gives "the 2 statements before it" and 2 gives "the 1
// statement before it".
std::string failure_outcome(bool wrapped, std::size_t failed_at) {
  if (wrapped) return "nothing was imported (the transaction was rolled back)";
  if (failed_at == 1) return "nothing was applied";
  const std::size_t before = failed_at - 1;
  return fmt::format("the {} statement{} before it stayed applied", before, before == 1 ? "" : "s");
}

// A session whose rollback failed is not given back to the pool as it is.
void roll_back(TaskRuntime& runtime, std::unique_ptr<SqlSession>& session, const Wrapping& wrapping) {
  // On failure the session is moved away, so the caller's pointer is empty afterwards and must not
  // be used again.
  if (run_for_effect(*session, wrapping.rollback)) return;
  spawn_detached(runtime, std::move(session));
}

}  // namespace

Result<ScriptImportResult> import_sql_file(TaskRuntime& runtime, SqlDriver& driver, const std::filesystem::path& path) {
  if (auto refused = driver.read_only_error()) return fail(std::move(*refused));
  auto text = read_sql_file(path);
  if (!text) return fail(std::move(text).error());
  const SqlEngine engine = driver.engine();
  std::vector<std::string> statements = split_sql_statements(*text, engine);
  if (engine == SqlEngine::postgres) statements = without_psql_fence(std::move(statements));
  // Checked after the fence removal, which can empty the list too.
  if (statements.empty()) return fail(AppError::query(std::string(kNoSqlStatements)));
  if (engine == SqlEngine::postgres) {
    if (const std::string* copy = find_copy_from_stdin(statements)) {
      AppError refused = AppError::query(std::string(kCopyFromStdin));
      refused.detail = statement_preview(*copy);
      return fail(std::move(refused));
    }
  }
  const Plan plan = plan_of(statements, engine);
  const std::optional<Wrapping> wrapping = plan.wrapped ? wrapping_of(engine) : std::nullopt;

  auto opened = driver.open_session();
  if (!opened) return fail(std::move(opened).error());
  std::unique_ptr<SqlSession> session = std::move(*opened);
  // A script may change its session (SET search_path, USE, SET ROLE): its
  // connection must not go back to the pool for other work.
  session->set_flag();
  if (wrapping) {
    if (auto begun = run_for_effect(*session, wrapping->begin); !begun) return fail(std::move(begun).error());
  }
  const std::size_t count = statements.size();
  for (std::size_t at = 0; at < count; ++at) {
    if (auto ran = run_for_effect(*session, statements[at]); !ran) {
      // The rollback comes before the message is built, since that message says it has happened.
      if (wrapping) roll_back(runtime, session, *wrapping);
      AppError failed =
          AppError::query(fmt::format("Statement {} of {} failed: {} \u2014 {}.", at + 1, count, ran.error().message,
                                      failure_outcome(wrapping.has_value(), at + 1)));
      failed.detail = statement_preview(statements[at]);
      return fail(std::move(failed));
    }
  }
  if (wrapping) {
    if (auto committed = run_for_effect(*session, wrapping->commit); !committed) {
      roll_back(runtime, session, *wrapping);
      return fail(AppError::query(
          fmt::format("The import couldn't be committed: {} \u2014 nothing was imported.", committed.error().message)));
    }
  }
  // The first two fields both get the number of statements, not of rows.
  return ScriptImportResult{count, count, wrapping.has_value(), plan.note};
}

}  // namespace pelmar
