/*
 * Checks how calls are found in a MariaDB text, how they resolve and what a routine body may hold.
 * Three tests loop over tables of cases and stream the case into the failure message, so a broken
 * expectation names its input and later cases still run. The body tests build their routines
 * through one helper, which fixes the name that shows up in the refusals. Some refusals are
 * compared word for word, so rewording one in the implementation means changing it here too.
 */
#include "gate/readonly/mariadb_calls.hpp"

#include <gtest/gtest.h>

#include "records/connection_config.hpp"
#include "sql_text/statement_analysis.hpp"

namespace pelmar {
namespace {

TEST(MariadbCalls, FindsUnquotedCallsOutsideStringsAndTypes) {
  struct Case {
    std::string sql;
    std::vector<MariaCall> calls;
  };
  // Expected calls stand in text order and lower case: COUNT comes back as "count". "IN (" and
  // "DECIMAL(" have the shape of a call but are a keyword and a type, while "other.f (1)" is a
  // call in spite of the space, with its qualifier split off.
  const std::vector<Case> cases = {
      {"SELECT COUNT(*), get_lock('a', 0) FROM t WHERE id IN (1, 2)", {{"", "count"}, {"", "get_lock"}}},
      {"SELECT 'sleep(1)' /* release_lock(x) */ -- kill(1)\n", {}},
      {"SELECT CAST(x AS DECIMAL(10, 2)), other.f (1)", {{"", "cast"}, {"other", "f"}}},
      {"SELECT a FROM t JOIN u USING (id) WHERE EXISTS (SELECT 1) AND x = ANY (SELECT 2)", {}},
      // The double quote is a string in the default reading and a name in ANSI_QUOTES: both count.
      {"SELECT \"x\" sys_exec('id')", {{"", "sys_exec"}}},
      // A common table expression's column list is no call; a call before AS and a name stays one.
      {"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5), m(j) AS (SELECT 2) SELECT i FROM "
       "n",
       {}},
      {"WITH x AS (SELECT get_lock('a', 0) AS (y)) SELECT 1", {{"", "get_lock"}}},
      {"SELECT lower(name) AS n FROM t", {{"", "lower"}}},
  };
  for (const Case& item : cases) {
    // Vector equality compares schema, name and position, so a call found twice or out of order
    // fails as well.
    EXPECT_EQ(mariadb_calls(item.sql), item.calls) << item.sql;
    // The call's analysis finds the same calls without scanning the text again.
    const StatementAnalysis analysis = analyse_statement(item.sql, Engine::mysql);
    const std::vector<CodeReading>* readings = readings_of(analysis, Engine::mysql);
    // ASSERT rather than EXPECT: the next line dereferences the pointer, so a null must end the
    // test here.
    ASSERT_NE(readings, nullptr) << item.sql;
    EXPECT_EQ(mariadb_calls(*readings), item.calls) << item.sql;
  }
}

StoredRoutineText routine(std::string body) {
  return StoredRoutineText{"shop", "f", "READS SQL DATA", std::move(body), false, true};
}

TEST(MariadbCalls, ABodyMayHoldOnlyExpressionsOverItsOwnVariables) {
  struct Case {
    std::string body;
    std::optional<std::string> what;  // the part of the refusal after "whose body "
  };
  // A refused body is expected to report its first offence: the last case holds both PREPARE and
  // EXECUTE and names PREPARE. A name after SET is quoted in lower case (“global”), a statement's
  // keyword in upper case. The long accepted body also assigns twice in one SET, so the name after
  // the comma must be a declared one too.
  const std::vector<Case> cases = {
      {"RETURN x * 2", std::nullopt},
      {"BEGIN DECLARE n, m INT DEFAULT 0; DECLARE done INT DEFAULT 0; DECLARE c CURSOR FOR SELECT id FROM items;"
       " DECLARE CONTINUE HANDLER FOR NOT FOUND SET done = 1; SELECT COUNT(*) INTO n FROM items;"
       " l1: WHILE n > 0 DO SET n = n - 1, m = m + 1; IF n = 3 THEN LEAVE l1; ELSEIF n = 4 THEN SET m = 0;"
       " ELSE SET m = m; END IF; END WHILE l1; REPEAT SET n = n + 1; UNTIL n > 2 END REPEAT;"
       " CASE n WHEN 1 THEN SET m = 1; ELSE BEGIN END; END CASE; RETURN m; END",
       std::nullopt},
      {"BEGIN DO GET_LOCK('held', 0); RETURN 1; END", "runs the statement “DO”"},
      {"BEGIN SET GLOBAL max_connections = 10; RETURN 1; END", "sets “global”, which is not a variable it declares"},
      {"BEGIN SET sql_mode = ''; RETURN 1; END", "sets “sql_mode”, which is not a variable it declares"},
      {"BEGIN KILL QUERY 12; RETURN 1; END", "runs the statement “KILL”"},
      {"BEGIN DELETE FROM items; RETURN 1; END", "runs the statement “DELETE”"},
      {"BEGIN IF 1 THEN UPDATE items SET id = 1; END IF; RETURN 1; END", "runs the statement “UPDATE”"},
      {"BEGIN DECLARE EXIT HANDLER FOR SQLEXCEPTION INSERT INTO log VALUES (1); RETURN 1; END",
       "runs the statement “INSERT”"},
      {"BEGIN SET @v = 42; RETURN 1; END", "uses a user or system variable (“@v”)"},
      {"RETURN @@max_connections", "uses a user or system variable (“@@”)"},
      {"BEGIN DECLARE n INT; SELECT 1 INTO n; SELECT 2 INTO OUTFILE '/tmp/x'; RETURN n; END",
       "writes a file (“INTO OUTFILE”)"},
      {"BEGIN DECLARE n INT; SELECT 1 INTO m; RETURN n; END", "selects into “m”, which is not a variable it declares"},
      {"BEGIN CALL p(); RETURN 1; END", "runs the statement “CALL”"},
      {"BEGIN PREPARE s FROM 'DELETE FROM items'; EXECUTE s; RETURN 1; END", "runs the statement “PREPARE”"},
  };
  for (const Case& item : cases) {
    const BodyVerdict verdict = judge_routine_body(routine(item.body));
    if (!item.what) {
      EXPECT_EQ(verdict.refusal, std::nullopt) << item.body;
      continue;
    }
    // Only the middle of the sentence varies. For the KILL case it reads "This statement calls
    // shop.f(), whose body runs the statement “KILL”, which a read may not do, …".
    EXPECT_EQ(verdict.refusal, "This statement calls shop.f(), whose body " + *item.what +
                                   ", which a read may not do, so it isn't run as a read; run it on a writable "
                                   "connection.")
        << item.body;
  }
}

TEST(MariadbCalls, CallsResolveToAllowedBuiltInsThenToRoutines) {
  // The expected `routine` values below are positions in this vector: 0 is shop.doubled, 2 is
  // other.remote. Position 1 shares its name with a refused built-in and must never be chosen.
  const std::vector<StoredRoutineText> routines = {
      {"shop", "doubled", "NO SQL", "RETURN x * 2", false, true},
      {"shop", "get_lock", "NO SQL", "RETURN 1", false, true},
      {"other", "remote", "NO SQL", "RETURN 1", false, false},
  };
  struct Case {
    MariaCall call;
    std::string_view schema;
    std::optional<std::size_t> routine;
    bool refused;
  };
  // An unqualified name is looked up in one schema only: "doubled" resolves in shop but not in
  // other, and "remote" resolves only when qualified, because its schema isn't the current
  // database.
  const std::vector<Case> cases = {
      {{"", "json_object"}, "", std::nullopt, false},
      {{"", "doubled"}, "", 0, false},
      {{"", "doubled"}, "shop", 0, false},
      {{"", "doubled"}, "other", std::nullopt, true},
      // The server calls its own GET_LOCK, never a routine of that name.
      {{"", "get_lock"}, "", std::nullopt, true},
      {{"other", "remote"}, "", 2, false},
      {{"", "remote"}, "", std::nullopt, true},
      {{"", "sys_exec"}, "", std::nullopt, true},
  };
  for (const Case& item : cases) {
    const CallVerdict verdict = resolve_mariadb_call(item.call, item.schema, routines);
    EXPECT_EQ(verdict.routine, item.routine) << item.call.name << " in " << item.schema;
    // Only the presence of a refusal is compared here; its wording is pinned once, after the loop.
    EXPECT_EQ(verdict.refusal.has_value(), item.refused) << item.call.name << " in " << item.schema;
  }
  EXPECT_EQ(unlisted_call_refusal({"", "get_lock"}),
            "This statement calls get_lock(), which is neither a built-in function known to act only inside a read "
            "nor a stored function this check can read, so it isn't run as a read; call only functions that compute "
            "or read, or run it on a writable connection.");
}

TEST(MariadbCalls, ALongOrConditionalBodyIsRefused) {
  // The body is a plain RETURN, so the refusal has to come from the cut flag.
  StoredRoutineText cut = routine("RETURN 1");
  cut.body_cut = true;
  EXPECT_NE(judge_routine_body(cut).refusal.value_or("").find("too long to check"), std::string::npos);
  // The server may run what stands inside such a comment, so skipping it like an ordinary comment
  // would hide the GET_LOCK call.
  EXPECT_NE(judge_routine_body(routine("RETURN 1 /*!50000 + GET_LOCK('a', 0) */"))
                .refusal.value_or("")
                .find("version-conditional comment"),
            std::string::npos);
}

}  // namespace
}  // namespace pelmar
