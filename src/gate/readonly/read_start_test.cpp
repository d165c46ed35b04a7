/*
 * Checks check_read_start against a table of engine, SQL text and exact refusal. Each row is run
 * without an analysis and then with three prepared ones, and all four answers must agree. The
 * helpers build the long messages from the parts that vary, so a row states only the word, the
 * engine's name and the suggested rewrite.
 */
#include "gate/readonly/read_start.hpp"

#include <gtest/gtest.h>

#include "records/connection_config.hpp"
#include "sql_text/statement_analysis.hpp"

namespace pelmar {
namespace {

// Whole messages are compared, so a change of wording in the check has to be made here as well.
constexpr std::string_view kStart =
    "Start the query directly with SELECT, WITH, SHOW, DESCRIBE, EXPLAIN, VALUES or TABLE (no leading comment). Use "
    "propose_sql for anything else.";

// Only the suggested literal differs between engines, such as CHR(59) on PostgreSQL and CHAR(59)
// on MySQL.
std::string semicolon(std::string_view literal) {
  return "Run exactly one statement, with no semicolons inside it — also not inside strings (this check reads the "
         "raw text). For a literal ';' write " +
         std::string(literal) + ".";
}

// The word is expected in lower case, as the check reports it: a query with Sleep(1) is refused
// for "sleep". The engine is given by its display name, so SQL Server and not mssql.
std::string word(std::string_view found, std::string_view engine, std::string_view example) {
  return "The query contains the word “" + std::string(found) +
         "”, which can have effects outside a read-only query on " + std::string(engine) +
         ", so the assistant doesn't run it. It may only be inside a string literal or comment — this check reads the "
         "raw text and can't tell. Rephrase without it (for a literal, build it from parts, e.g. " +
         std::string(example) + "), or use propose_sql.";
}

TEST(ReadStart, RefusesAllButOneReadStatementWithWhatToWriteInstead) {
  // One row of the table; the expected text is the full refusal, not a part of it.
  struct Case {
    Engine engine;
    std::string_view sql;
    std::string expected;  // empty: passes
  };
  // After three texts that pass, the rows follow the order of the checks: semicolons, leading
  // word, special spellings, then words. A row for a later check must get past the earlier ones,
  // or it would meet their message instead. Near misses stand beside the refusals: selectx is not
  // select, and update_time is not update.
  const Case cases[] = {
      {Engine::postgres, "SELECT 1;", ""},
      {Engine::postgres, "select 1;;", ""},
      {Engine::postgres, "  desc t", ""},
      {Engine::postgres, "select 1 ; ;", semicolon("CHR(59)")},
      {Engine::postgres, "select 'a;b'", semicolon("CHR(59)")},
      {Engine::mysql, "select 'a;b'", semicolon("CHAR(59)")},
      {Engine::sqlite, "select 'a;b'", semicolon("char(59)")},
      {Engine::mssql, "select 1; delete from t", semicolon("CHAR(59)")},
      {Engine::postgres, "-- note\nselect 1", std::string(kStart)},
      {Engine::postgres, "(select 1)", std::string(kStart)},
      {Engine::postgres, "delete from t", std::string(kStart)},
      {Engine::postgres, "CALL p()", std::string(kStart)},
      {Engine::postgres, "selectx 1", std::string(kStart)},
      {Engine::postgres, "select u&\"d\\0061t\" from t",
       "Unicode-escaped identifiers aren't allowed in the assistant's queries."},
      {Engine::postgres, "select U & 'x'", "Unicode-escaped strings aren't allowed in the assistant's queries."},
      {Engine::postgres, "select /*! 1 */ 2", "MySQL executable comments aren't allowed in the assistant's queries."},
      {Engine::mysql, "select /*M! 1 */ 2", "MariaDB executable comments aren't allowed in the assistant's queries."},
      {Engine::mysql, "select @a := 1", "variable assignment aren't allowed in the assistant's queries."},
      {Engine::sqlite, "select a from t into @x", "INTO @variable aren't allowed in the assistant's queries."},
      {Engine::mysql, "SELECT Sleep(1)", word("sleep", "MySQL", "CONCAT('s', 'leep')")},
      {Engine::mysql, "select a into outfile '/tmp/x' from t", word("into", "MySQL", "CONCAT('i', 'nto')")},
      {Engine::mssql, "select [update] from t", word("update", "SQL Server", "'u' + 'pdate'")},
      {Engine::mssql, "select update_time from t", ""},
      {Engine::postgres, "select pg_ls_waldir()", word("pg_ls_waldir", "PostgreSQL", "'p' || 'g_ls_waldir'")},
      {Engine::postgres, "select nextval('s')", word("nextval", "PostgreSQL", "'n' || 'extval'")},
      {Engine::postgres, "select pg_advisory_lock(1)",
       word("pg_advisory_lock", "PostgreSQL", "'p' || 'g_advisory_lock'")},
      {Engine::sqlite, "select readfile('x')", word("readfile", "SQLite", "'r' || 'eadfile'")},
      // A "$" joins a name: the run is judged whole, and named whole.
      {Engine::mysql, "select into$x from t", ""},
      {Engine::mysql, "select $sleep from t", ""},
      {Engine::postgres, "select pg_read_x$y from t", word("pg_read_x$y", "PostgreSQL", "'p' || 'g_read_x$y'")},
      // The leading word is read once lowered: the Kelvin sign lowers to "k".
      {Engine::postgres, "select\u212A 1", std::string(kStart)},
  };
  for (const Case& test : cases) {
    const std::optional<std::string> refused = check_read_start(test.sql, test.engine);
    // A pass becomes an empty string, which matches the empty expectation of the passing rows. The
    // SQL is printed on failure because the rows have no names.
    EXPECT_EQ(refused.value_or(""), test.expected) << test.sql;
    // The caller's analysis serves only where it was made for this engine.
    const Engine other = test.engine == Engine::mysql ? Engine::postgres : Engine::mysql;
    // The first analysis fits and can be used as it is. The second reads the right text for the
    // wrong engine, and the third is blank; neither may influence the answer.
    const StatementAnalysis analyses[] = {analyse_statement(test.sql, test.engine), analyse_statement(test.sql, other),
                                          StatementAnalysis{}};
    for (const StatementAnalysis& analysis : analyses) {
      // A wrongly used analysis shows up here: judged by the MySQL lists, the PostgreSQL row with
      // nextval would find no refused word and pass.
      EXPECT_EQ(check_read_start(test.sql, test.engine, &analysis).value_or(""), test.expected) << test.sql;
    }
  }
}

}  // namespace
}  // namespace pelmar
