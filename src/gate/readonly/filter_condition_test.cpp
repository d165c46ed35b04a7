/*
 * Pins down which conditions and statements are refused, and the exact refusal text. One table
 * drives check_filter_condition with its default read check over several engines; a second test
 * passes its own read checks to see how their refusals are reworded; the last calls
 * basic_read_start_check directly. A wording changed in the checker has to be changed here too.
 */
#include "gate/readonly/filter_condition.hpp"

#include <gtest/gtest.h>

#include "records/connection_config.hpp"

namespace pelmar {
namespace {

// Spelled out again because the checker's own constants sit in an unnamed namespace, out of reach
// from here.
constexpr std::string_view kUnbalanced = "The parentheses don't match.";
constexpr std::string_view kOverclosed = "The parentheses don't match: a `)` closes more than was opened.";
constexpr std::string_view kLeftOpen = "The condition leaves a string, quoted name or comment open.";

// The engines for rows whose outcome is the same on all four; redis isn't among them, and rows
// that differ by engine list their own.
const std::vector<Engine> kSqlEngines = {Engine::mysql, Engine::postgres, Engine::sqlite, Engine::mssql};

// `word` is passed in upper case, as the refusal shows it whatever the case in the condition.
std::string clause_refusal(std::string_view word) {
  return "A filter is one condition, so it can't use “" + std::string(word) +
         "” (the check reads the raw text, so this includes strings and quoted names).";
}

// The name is passed in the form the read check reports: GET_LOCK in a condition comes back as
// get_lock.
std::string function_refusal(std::string_view name) {
  return "The condition uses “" + std::string(name) +
         "”, which can have effects beyond reading on this engine, so it isn't run. The check reads the raw text, so "
         "this includes strings and quoted names.";
}

// A row holds for every engine it lists; an empty `refusal` means that the condition is accepted.
struct Case {
  std::string condition;
  std::vector<Engine> engines;
  std::optional<std::string> refusal;
};

TEST(CheckFilterCondition, RefusesAnythingButOneReadingCondition) {
  const std::vector<Case> cases = {
      {"price > 10 AND status = 'open'", kSqlEngines, std::nullopt},
      {"  \n ", kSqlEngines, "Type a condition, e.g. price > 10 AND status = 'open'."},
      {std::string(4000, 'a'), kSqlEngines, std::nullopt},
      {std::string(4001, 'a'), kSqlEngines, "The condition is longer than 4000 characters."},
      {"  " + std::string(4000, 'a') + "  ", kSqlEngines, std::nullopt},
      {"a = 1\tAND\nb = 2\r", kSqlEngines, std::nullopt},
      {"a = '\x01'", kSqlEngines, "The condition contains control characters."},
      {"a = '\xC2\x85'", kSqlEngines, "The condition contains control characters."},
      {"a = ';'", kSqlEngines,
       "A filter condition can't contain a semicolon (not even inside a string): it is one condition, not a "
       "statement."},
      {"a = '--'", kSqlEngines, "A filter condition can't contain a comment marker (--), not even inside a string."},
      {"a = 1 */ /*", kSqlEngines, "A filter condition can't contain a comment marker (/*), not even inside a string."},
      {"a = '*/'", kSqlEngines, "A filter condition can't contain a comment marker (*/), not even inside a string."},
      {"a = '#'",
       {Engine::mysql},
       "On MySQL `#` starts a comment, so a filter condition can't contain it (not even inside a string)."},
      {"a = '#'", {Engine::postgres, Engine::sqlite, Engine::mssql}, std::nullopt},
      {"price > (1", kSqlEngines, std::string(kUnbalanced)},
      {"a = 1) or (b = 2", kSqlEngines, std::string(kOverclosed)},
      {"name = 'it''s'", kSqlEngines, std::nullopt},
      {"name = 'a\\'", {Engine::mysql}, std::string(kLeftOpen)},
      {"name = 'a\\'", {Engine::postgres}, std::string(kLeftOpen)},
      {"name = 'a\\'", {Engine::sqlite, Engine::mssql}, std::nullopt},
      {"name = ')'", kSqlEngines, std::string(kOverclosed)},
      {"a = '(' AND b = 1)", kSqlEngines, std::string(kOverclosed)},
      {"(a = ')'", kSqlEngines, std::string(kUnbalanced)},
      {"name = '(' AND x = ')'", kSqlEngines, std::nullopt},
      {"name = \"x", {Engine::postgres}, std::string(kLeftOpen)},
      {"[a = 1", {Engine::mssql}, std::string(kLeftOpen)},
      {"a = $$x", {Engine::postgres}, std::string(kLeftOpen)},
      {"a = $$x", {Engine::mysql, Engine::sqlite, Engine::mssql}, std::nullopt},
      {"a = '(' AND (b = 1", kSqlEngines, std::string(kUnbalanced)},
      {"a = 1 UNION SELECT 2", kSqlEngines, clause_refusal("UNION")},
      {"a = 'union'", kSqlEngines, clause_refusal("UNION")},
      {"a IN (SELECT x FROM t ORDER BY 1)", kSqlEngines, clause_refusal("ORDER")},
      {"a = 1 RETURNING x", kSqlEngines, clause_refusal("RETURNING")},
      {"a_union = 1 AND $order = 2 AND lock$ = 3", kSqlEngines, std::nullopt},
      {"pg_sleep(10) IS NOT NULL", {Engine::postgres}, function_refusal("pg_sleep")},
      {"nextval('s') > 1", {Engine::postgres}, function_refusal("nextval")},
      {"x = 'set_config'", {Engine::postgres}, function_refusal("set_config")},
      {"U&\"x\" = 1", {Engine::postgres}, function_refusal("U&\"…\" (a Unicode-escaped name)")},
      {"GET_LOCK('a', 1) = 1", {Engine::mysql}, function_refusal("get_lock")},
      {"LOAD_FILE('/etc/passwd') IS NULL", {Engine::mysql}, function_refusal("load_file")},
      {"load_extension('x') = 1", {Engine::sqlite}, function_refusal("load_extension")},
      {"x IN (SELECT * FROM OPENQUERY(s, 'q'))", {Engine::mssql}, function_refusal("openquery")},
      {"a = 1 DELETE FROM t", {Engine::mssql}, "The condition would change data or schema, so it isn't run."},
      {"EXISTS (SELECT 1 FROM x WHERE y = 1)", kSqlEngines, std::nullopt},
      {"a = 1) OR (1 = 1", kSqlEngines, std::string(kOverclosed)},
  };
  for (const Case& test_case : cases) {
    for (Engine engine : test_case.engines) {
      // EXPECT, not ASSERT, so one failing row doesn't hide the rest; the message names the engine
      // and the first 60 bytes of the condition.
      EXPECT_EQ(check_filter_condition(test_case.condition, engine), test_case.refusal)
          << enum_names(engine)[static_cast<int>(engine)] << ": " << test_case.condition.substr(0, 60);
    }
  }
}

TEST(CheckFilterCondition, RewritesTheReadChecksRefusals) {
  const ReadStartCheck names_function = [](std::string_view sql, Engine) -> std::optional<std::string> {
    // Checks the exact wrapping. ASSERT_EQ couldn't stand here, since it returns void and this
    // lambda returns a value.
    EXPECT_EQ(sql, "SELECT 1 FROM t WHERE (a = f(1))");
    return "“f” and “g” are not allowed.";
  };
  // Two names are quoted, and the first one alone reaches the message.
  EXPECT_EQ(check_filter_condition("a = f(1)", Engine::postgres, names_function), function_refusal("f"));
  const ReadStartCheck refuses_kind = [](std::string_view, Engine) -> std::optional<std::string> {
    return "Window functions aren't allowed in the assistant's queries. See the assistant's queries help.";
  };
  // No quoted name, so the text is kept and both mentions of the assistant's queries become
  // filters.
  EXPECT_EQ(check_filter_condition("a = 1", Engine::postgres, refuses_kind),
            "Window functions aren't allowed in filters. See filters help.");
  const ReadStartCheck allows = [](std::string_view, Engine) -> std::optional<std::string> { return std::nullopt; };
  // A read check that allows everything doesn't settle it: the wrapped statement is still
  // classified afterwards.
  EXPECT_EQ(check_filter_condition("a = 1 UPDATE t SET b = 1", Engine::mssql, allows),
            "The condition would change data or schema, so it isn't run.");
}

TEST(BasicReadStartCheck, RefusesNonReadsAndFunctionsWithEffects) {
  EXPECT_EQ(basic_read_start_check("SELECT 1", Engine::postgres), std::nullopt);
  EXPECT_EQ(basic_read_start_check("WITH x AS (SELECT 1) SELECT * FROM x", Engine::postgres), std::nullopt);
  EXPECT_EQ(basic_read_start_check("UPDATE t SET a = 1", Engine::postgres),
            "Statements other than reads aren't allowed in the assistant's queries.");
  // The second statement is the one refused, so the check doesn't stop at the first.
  EXPECT_EQ(basic_read_start_check("SELECT 1; CALL p()", Engine::mysql),
            "Statements other than reads aren't allowed in the assistant's queries.");
  EXPECT_EQ(basic_read_start_check("SELECT SLEEP(5)", Engine::mysql),
            "“sleep” has effects beyond reading, so it isn't allowed in the assistant's queries.");
}

}  // namespace
}  // namespace pelmar
