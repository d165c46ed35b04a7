/*
 * Runs tables of statements through both forms of check_request_shape and pins which are refused
 * and with what reason. Each row goes through shape_both_ways, which reports a difference between
 * the two forms and hands back the answer of the text form, so a loop judges both with one look.
 * The first test uses the default of a single statement, the second allows several.
 */
#include "gate/redact/request_shape.hpp"

#include <gtest/gtest.h>

#include <tuple>

#include "records/connection_config.hpp"
#include "sql_text/statement_analysis.hpp"

namespace pelmar {
namespace {

// The form on the text and the form on its analysis, which must answer alike.
std::optional<AppError> shape_both_ways(std::string_view sql, Engine engine, bool several_allowed = false) {
  std::optional<AppError> by_text = check_request_shape(sql, engine, several_allowed);
  const std::optional<AppError> by_analysis = check_request_shape(sql, analyse_statement(sql, engine), several_allowed);
  EXPECT_EQ(by_text.has_value(), by_analysis.has_value()) << sql;
  // The messages are compared only where both forms refuse, as an empty optional has none to read;
  // a lone refusal is already reported above.
  if (by_text && by_analysis) {
    EXPECT_EQ(by_text->message, by_analysis->message) << sql;
  }
  return by_text;
}

// The message part may stand anywhere in the refusal, so a row pins the reason without the whole
// sentence.
struct ShapeCase {
  Engine engine;
  std::string_view sql;
  std::string_view message_part;  // empty: allowed
};

// The rows also pin the order of the checks: "SELECT 1; SET ..." is refused for its count, not for
// the SET. The T-SQL rows hold no semicolon, so their second statement is found by its first word
// alone. Among the look-alikes are a semicolon and a "set" that stand inside string literals, and
// a closing semicolon that starts no second statement.
TEST(RequestShape, OneStatementThatLeavesTheSessionAlone) {
  const ShapeCase cases[] = {
      {Engine::postgres, "SELECT id FROM users; SELECT ssn FROM users", "more than one statement"},
      {Engine::postgres, "SELECT 1; SET default_transaction_read_only = off", "more than one statement"},
      {Engine::sqlite, "SELECT 1; ATTACH 'copy.db' AS c", "more than one statement"},
      {Engine::postgres, "", "more than one statement (or none"},
      {Engine::postgres, "COMMIT", "controls the session's transaction"},
      {Engine::postgres, "BEGIN READ WRITE", "controls the session's transaction"},
      {Engine::mysql, "START TRANSACTION READ WRITE", "controls the session's transaction"},
      {Engine::postgres, "SET SESSION CHARACTERISTICS AS TRANSACTION READ WRITE", "changes the session (set)"},
      {Engine::postgres, "set transaction_read_only = off", "changes the session (set)"},
      {Engine::postgres, "RESET ALL", "changes the session (reset)"},
      {Engine::postgres, "SELECT set_config('default_transaction_read_only', 'off', false)",
       "changes the session (set_config)"},
      {Engine::mysql, "SET SESSION TRANSACTION READ WRITE", "changes the session (set)"},
      {Engine::mysql, "USE other_db", "changes the session (use)"},
      {Engine::sqlite, "PRAGMA query_only = 0", "changes the session (pragma)"},
      {Engine::sqlite, "SELECT * FROM pragma_query_only", "changes the session (pragma_query_only)"},
      {Engine::sqlite, "ATTACH DATABASE 'file:x.db' AS copy", "changes the session (attach)"},
      {Engine::mssql, "SET TRANSACTION ISOLATION LEVEL READ UNCOMMITTED", "changes the session (set)"},
      {Engine::mssql, "SELECT id FROM orders SELECT ssn FROM users", "more than one statement"},
      {Engine::mssql, "SELECT id FROM orders EXEC sp_who", "more than one statement"},
      {Engine::mssql, "SELECT id FROM orders UNION ALL SELECT id FROM users", ""},
      {Engine::mssql, "SELECT id FROM orders WHERE id IN (SELECT user_id FROM users)", ""},
      // Look-alikes.
      {Engine::postgres, "SELECT id FROM users;", ""},
      {Engine::postgres, "SELECT 'a;b' AS t, current_setting('transaction_read_only')", ""},
      {Engine::mysql, "SELECT id FROM orders WHERE note = 'set'", ""},
      {Engine::sqlite, "SELECT name FROM pragma_table_info('orders')", ""},
  };
  for (const auto& [engine, sql, part] : cases) {
    const std::optional<AppError> refusal = shape_both_ways(sql, engine);
    if (part.empty()) {
      // The streamed text is evaluated only on failure, which is when there is a refusal to read.
      EXPECT_FALSE(refusal) << sql << ": " << refusal->message;
      continue;
    }
    // ASSERT, because the lines below read through the optional; a failure here also ends the rows
    // that follow.
    ASSERT_TRUE(refusal) << sql;
    EXPECT_EQ(refusal->kind, ErrorKind::queryError);
    EXPECT_NE(refusal->message.find(part), std::string::npos) << sql << "\n" << refusal->message;
  }
}

// Where nothing is hidden several statements may run, but each still may not
// change the session, and T-SQL stays at one.
TEST(RequestShape, SeveralStatementsWhereAllowedStillKeepTheSession) {
  const std::tuple<Engine, std::string_view, bool> cases[] = {
      {Engine::postgres, "SELECT 1; SELECT 2", true},
      {Engine::mysql, "SELECT 1; SELECT 2;", true},
      {Engine::postgres, "SELECT 1; SET default_transaction_read_only = off", false},
      {Engine::sqlite, "SELECT 1; ATTACH 'copy.db' AS c", false},
      {Engine::postgres, "SELECT 1; COMMIT", false},
      {Engine::postgres, "-- nothing", false},
      {Engine::mssql, "SELECT 1; SELECT 2", false},
  };
  for (const auto& [engine, sql, passes] : cases) {
    // An empty optional means the request passes, hence the negation.
    EXPECT_EQ(!shape_both_ways(sql, engine, true), passes) << sql;
  }
}

}  // namespace
}  // namespace pelmar
