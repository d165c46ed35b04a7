/*
 * Runs the statements of an object script one after another on a single session and stops at the
 * first that fails. run_object_script picks the route: engines for which transaction_statements
 * has words go through run_in_transaction, the others through run_without_transaction. On the
 * second route no rollback can undo a DROP, so for MySQL the old definition is read before the
 * session is opened, and restore_if_gone runs it again when the object is missing after a failure.
 */
#include "code_objects/apply_script.hpp"

#include <memory>
#include <string_view>

#include "code_objects/code_object_reads.hpp"
#include "drivers/mod/object_labels.hpp"
#include "gate/read_tx/read_only_tx.hpp"
#include "records/connection_config.hpp"
#include "records/table_identity.hpp"
#include "script/statement_words.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

struct TransactionStatements {
  std::string_view begin;
  std::string_view commit;
  std::string_view rollback;
};

// None where DDL commits on its own (MySQL) or the engine is unknown here.
std::optional<TransactionStatements> transaction_statements(Engine engine) {
  switch (engine) {
    case Engine::postgres:
    case Engine::sqlite: return TransactionStatements{"BEGIN", "COMMIT", "ROLLBACK"};
    case Engine::mssql:
      // SQL Server can end the transaction itself when a statement fails, and a plain ROLLBACK
      // would then raise an error of its own, hence the test of @@TRANCOUNT.
      return TransactionStatements{"BEGIN TRANSACTION", "COMMIT TRANSACTION",
                                   "IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION"};
    default: return std::nullopt;
  }
}

// `number` counts from 1: a failure at index 1 of three statements reads "Statement 2 of 3 failed:
// ".
AppError statement_failed(AppError error, std::size_t number, std::size_t count) {
  error.message = "Statement " + std::to_string(number) + " of " + std::to_string(count) + " failed: " + error.message;
  return error;
}

Result<void> run_in_transaction(SqlSession& session, const TransactionStatements& words,
                                const std::vector<std::string>& statements) {
  if (auto begun = run_for_effect(session, words.begin); !begun) return begun;
  for (std::size_t index = 0; index < statements.size(); ++index) {
    auto ran = run_for_effect(session, statements[index]);
    if (ran) continue;
    (void)run_for_effect(session, words.rollback);
    AppError error = statement_failed(std::move(ran).error(), index + 1, statements.size());
    error.message += " Nothing was changed (the transaction was rolled back).";
    return fail(std::move(error));
  }
  auto committed = run_for_effect(session, words.commit);
  // A refused commit can leave the transaction open, so it is rolled back; the caller still gets
  // the commit's own error, without a statement number.
  if (!committed) (void)run_for_effect(session, words.rollback);
  return committed;
}

// The previous definition as a statement: trimmed, without its final ";".
std::string restorable(std::string_view definition) {
  std::string_view text = trim_unicode_white_space(definition);
  while (text.ends_with(';')) text.remove_suffix(1);
  return std::string(text);
}

// After a failure that followed a successful DROP: runs the previous
// definition again when the object is gone, and says so in the message.
void restore_if_gone(TaskRuntime& runtime, SqlDriver& driver, SqlSession& session, const DbObject& object,
                     const std::string& previous, AppError& error) {
  // A read that fails is treated like a missing object, and the definition is run again. If that
  // fails too, the message carries the full text, so the definition is not lost.
  auto current = read_object_definition(runtime, driver, Engine::mysql, object);
  if (current && *current) return;
  auto restored = run_for_effect(session, restorable(previous));
  if (restored) {
    error.message += " The previous definition was restored.";
  } else {
    error.message +=
        " Restoring the previous definition failed too (" + restored.error().message + "); it was:\n" + previous;
  }
}

Result<void> run_without_transaction(TaskRuntime& runtime, SqlDriver& driver, SqlSession& session,
                                     const std::optional<DbObject>& object, const std::optional<std::string>& previous,
                                     const std::vector<std::string>& statements) {
  bool dropped = false;
  for (std::size_t index = 0; index < statements.size(); ++index) {
    auto ran = run_for_effect(session, statements[index]);
    if (ran) {
      const std::vector<std::string> first = statement_words(statements[index], 1);
      // Any DROP counts, whatever it names; whether the script's own object is gone is settled
      // later by restore_if_gone.
      if (!first.empty() && first.front() == "drop") dropped = true;
      continue;
    }
    AppError error = statement_failed(std::move(ran).error(), index + 1, statements.size());
    if (dropped && previous && object) restore_if_gone(runtime, driver, session, *object, *previous, error);
    return fail(std::move(error));
  }
  return {};
}

}  // namespace

std::optional<std::string> describe_object(const std::optional<DbObject>& object) {
  if (!object) return std::nullopt;
  return std::string(object_kind_word(object->kind)) + " " + object_label(*object);
}

Result<void> run_object_script(TaskRuntime& runtime, SqlDriver& driver, Engine engine,
                               const std::optional<DbObject>& object, const std::vector<std::string>& statements) {
  std::optional<std::string> previous;
  if (engine == Engine::mysql && object) {
    // Must come before the first statement, since a dropped object has no definition left to read.
    // A failed read does not stop the script: `previous` stays empty and a later failure is
    // reported without a restore.
    auto definition = read_object_definition(runtime, driver, engine, *object);
    if (definition) previous = std::move(*definition);
  }
  auto opened = driver.open_session();
  if (!opened) return fail(std::move(opened).error());
  const std::unique_ptr<SqlSession> session = std::move(*opened);
  if (auto words = transaction_statements(engine)) return run_in_transaction(*session, *words, statements);
  return run_without_transaction(runtime, driver, *session, object, previous, statements);
}

}  // namespace pelmar
