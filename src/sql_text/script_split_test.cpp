/*
 * Fixes where scripts are cut, which statements are kept out of a transaction, and how a statement
 * is shown on one line. Most of it is tables of input and expected result, each run through one
 * loop that prints the row's name or statement when it fails. The split table serves two functions
 * at once: the list of pieces is compared directly, and its size is the expected answer of the
 * shortcut that only asks whether there is more than one. A new lexical edge case therefore needs
 * just a new row.
 */
#include "sql_text/script_split.hpp"

#include <gtest/gtest.h>

#include "records/catalog_details.hpp"
#include "records/connection_config.hpp"

namespace pelmar {
namespace {

using Statements = std::vector<std::string>;

struct SplitCase {
  // Printed when the row fails, so it should say which rule the row pins.
  std::string_view name;
  Engine engine;
  std::string_view script;
  // The pieces in order, without delimiters; an empty list means the script holds nothing to send.
  Statements statements;
};

// Several rows come in pairs that pin both sides of a rule: a backslash escapes the quote in
// E'it\'s;' but not in 'it\', a DELIMITER line counts on MySQL but is plain text on SQLite or in
// mid-statement, and BEGIN holds semicolons back in a trigger but is a statement of its own
// elsewhere.
TEST(SplitSqlStatements, CutsWhereTheServerWould) {
  // In the row with END IF and CASE the depth is 1 after BEGIN. END IF leaves it there, CASE
  // raises it to 2, END CASE brings it back to 1, and the last END takes it to 0 at its semicolon,
  // the first one that cuts. In the GO rows a refused line stays in the text as written: GO 5000
  // is over the limit of 1000, and GO -1, GO 2 x and GO; do not have the accepted form. GO 0 is
  // accepted and still gives its batch once.
  const SplitCase cases[] = {
      {"semicolons", Engine::sqlite, "select 1;  select 2 ;\n", {"select 1", "select 2"}},
      {"only comments and semicolons", Engine::postgres, " -- a\n; /* b */ ;;", {}},
      {"semicolon in a string", Engine::postgres, "select ';'; select 2", {"select ';'", "select 2"}},
      {"dollar-quoted body",
       Engine::postgres,
       "create function f() returns int as $$ select 1; $$ language sql; select 2",
       {"create function f() returns int as $$ select 1; $$ language sql", "select 2"}},
      {"nested block comment",
       Engine::postgres,
       "/* a /* ; */ ; */ select 1; select 2",
       {"/* a /* ; */ ; */ select 1", "select 2"}},
      {"hash comment on MySQL",
       Engine::mysql,
       "select 1 # ; not a cut\n; select 2",
       {"select 1 # ; not a cut", "select 2"}},
      {"DELIMITER lines",
       Engine::mysql,
       "DROP PROCEDURE IF EXISTS p;\nDELIMITER $$\nCREATE PROCEDURE p() BEGIN SELECT 1; SELECT 2; END$$\nDELIMITER ;\n",
       {"DROP PROCEDURE IF EXISTS p", "CREATE PROCEDURE p() BEGIN SELECT 1; SELECT 2; END"}},
      {"DELIMITER only on MySQL", Engine::sqlite, "delimiter $$\nselect 1$$", {"delimiter $$\nselect 1$$"}},
      {"trigger body on SQLite",
       Engine::sqlite,
       "CREATE TRIGGER t AFTER INSERT ON a BEGIN UPDATE b SET n = n + 1; DELETE FROM c; END; SELECT 1",
       {"CREATE TRIGGER t AFTER INSERT ON a BEGIN UPDATE b SET n = n + 1; DELETE FROM c; END", "SELECT 1"}},
      {"trigger body with END IF and CASE",
       Engine::mysql,
       "CREATE TRIGGER t BEFORE INSERT ON a FOR EACH ROW BEGIN IF new.x THEN SET new.y = 1; END IF; "
       "CASE WHEN 1 THEN SET new.z = 2; END CASE; END; SELECT 2",
       {"CREATE TRIGGER t BEFORE INSERT ON a FOR EACH ROW BEGIN IF new.x THEN SET new.y = 1; END IF; "
        "CASE WHEN 1 THEN SET new.z = 2; END CASE; END",
        "SELECT 2"}},
      {"BEGIN outside a trigger cuts", Engine::sqlite, "BEGIN; SELECT 1; COMMIT", {"BEGIN", "SELECT 1", "COMMIT"}},
      {"GO batches",
       Engine::mssql,
       "SET ANSI_NULLS ON\nGO\nSET QUOTED_IDENTIFIER ON\ngo\r\nCREATE OR ALTER PROCEDURE p AS BEGIN SELECT 1; SELECT "
       "2; "
       "END;\n",
       {"SET ANSI_NULLS ON", "SET QUOTED_IDENTIFIER ON",
        "CREATE OR ALTER PROCEDURE p AS BEGIN SELECT 1; SELECT 2; END;"}},
      {"GO with a count repeats",
       Engine::mssql,
       "print 1\nGO 3\nprint 2",
       {"print 1", "print 1", "print 1", "print 2"}},
      {"GO with a count past the limit is no GO line", Engine::mssql, "print 1\nGO 5000", {"print 1\nGO 5000"}},
      {"GO inside a comment or a string",
       Engine::mssql,
       "select 1 /*\nGO\n*/\nselect '\nGO\n'",
       {"select 1 /*\nGO\n*/\nselect '\nGO\n'"}},
      {"GO in a bracketed name", Engine::mssql, "select [\nGO\n] from t", {"select [\nGO\n] from t"}},
      {"redis reads as SQLite", Engine::redis, "select 1; select 2", {"select 1", "select 2"}},
      {"empty statement between semicolons", Engine::mysql, "SELECT 1;;  SELECT 2;", {"SELECT 1", "SELECT 2"}},
      {"leading comment kept, trailing comment dropped",
       Engine::postgres,
       "-- load\nSELECT 1;\n-- done\n",
       {"-- load\nSELECT 1"}},
      {"quotes, names and tagged bodies",
       Engine::postgres,
       "SELECT 'a;b', \"c;d\", $$x;y$$, $q$ $$ ; $q$; SELECT 2",
       {"SELECT 'a;b', \"c;d\", $$x;y$$, $q$ $$ ; $q$", "SELECT 2"}},
      {"escape string", Engine::postgres, "SELECT E'it\\'s;'; SELECT 1", {"SELECT E'it\\'s;'", "SELECT 1"}},
      {"no escape outside an escape string",
       Engine::postgres,
       "SELECT 'it\\'; SELECT 1",
       {"SELECT 'it\\'", "SELECT 1"}},
      {"DELIMITER mid-statement is text", Engine::mysql, "SELECT 1\nDELIMITER $$\n;", {"SELECT 1\nDELIMITER $$"}},
      {"version comment is a statement", Engine::mysql, "/*!40101 SET NAMES utf8 */;", {"/*!40101 SET NAMES utf8 */"}},
      {"GO lower case with spaces, count and comment",
       Engine::mssql,
       "SELECT 1; SELECT 2\nGO\nSELECT 3\n  go 3 -- repeat\n",
       {"SELECT 1; SELECT 2", "SELECT 3", "SELECT 3", "SELECT 3"}},
      {"GO glued to a semicolon or before a word", Engine::mssql, "a\nGO;\nb\nGO x\nc", {"a\nGO;\nb\nGO x\nc"}},
      {"GO 0 adds the batch once", Engine::mssql, "a\nGO 0\nb", {"a", "b"}},
      {"GO with a plus sign, or a comment alone", Engine::mssql, "a\nGO +2\nb\nGO --end\n", {"a", "a", "b"}},
      {"GO with a minus count or a word after the count",
       Engine::mssql,
       "a\nGO -1\nb\nGO 2 x\n",
       {"a\nGO -1\nb\nGO 2 x"}},
      {"trigger with CASE ... END on SQLite",
       Engine::sqlite,
       "CREATE TRIGGER t AFTER INSERT ON a BEGIN UPDATE b SET n = CASE WHEN 1 THEN 2 END; END; SELECT 1",
       {"CREATE TRIGGER t AFTER INSERT ON a BEGIN UPDATE b SET n = CASE WHEN 1 THEN 2 END; END", "SELECT 1"}},
      {"unterminated string runs to the end", Engine::sqlite, "SELECT 'abc; SELECT 2", {"SELECT 'abc; SELECT 2"}},
      {"no semicolon", Engine::postgres, "SELECT 1 AS n, 'row 1' AS label", {"SELECT 1 AS n, 'row 1' AS label"}},
      {"only a comment", Engine::postgres, "-- nothing", {}},
      // A MariaDB import of this script sent its third piece and was told "Query was empty".
      {"a piece of only Unicode white space",
       Engine::mysql,
       "SELECT 1;\nSELECT 2;\n\u00a0\u3000\u2028",
       {"SELECT 1", "SELECT 2"}},
      {"Unicode white space before GO", Engine::mssql, "SELECT 1\nGO\n\u00a0\nGO\n", {"SELECT 1"}},
      {"Unicode white space inside a statement is kept", Engine::postgres, "SELECT\u00a01;", {"SELECT\u00a01"}},
      {"DELIMITER cuts without a semicolon",
       Engine::mysql,
       "DELIMITER $$\nSELECT 1$$\nSELECT 2$$",
       {"SELECT 1", "SELECT 2"}},
  };
  for (const SplitCase& test : cases) {
    EXPECT_EQ(split_sql_statements(test.script, test.engine), test.statements) << test.name;
    // Ties the shortcut to the full split. Rows without a semicolon matter most here: "DELIMITER
    // $$" and "GO 3" still give several statements, so MySQL and SQL Server must not be answered
    // from the missing semicolon alone. Repeated batches count each time.
    EXPECT_EQ(at_most_one_statement(test.script, test.engine), test.statements.size() < 2) << test.name;
  }
}

// Goes through the overload for SqlEngine. Each text would be cut differently under another
// engine's rules: GO lines cut on SQL Server alone, and the semicolon after # is hidden because
// MySQL reads # as a comment.
TEST(SplitSqlStatements, TakesTheLiveEngine) {
  EXPECT_EQ(split_sql_statements("a\nGO\nb", SqlEngine::mssql), (Statements{"a", "b"}));
  EXPECT_EQ(split_sql_statements("a # ;\n; b", SqlEngine::mysql), (Statements{"a # ;", "b"}));
}

TEST(CannotRunInTransaction, ByEngineAndLeadingWords) {
  struct Case {
    std::string_view statement;
    SqlEngine engine;
    bool expected;
  };
  // The rows pin how literal the matching is. Two blanks in "Create  Database" make no difference,
  // because the first two words are rejoined with one. A leading comment hides VACUUM, since "--"
  // is then the first word. On SQL Server the whole text is searched, so a comment that mentions
  // "alter database" is enough for true. The same words on another engine can give false, as
  // VACUUM does on SQL Server and MySQL.
  const Case cases[] = {
      {"CREATE INDEX CONCURRENTLY i ON t(c)", SqlEngine::postgres, true},
      {"create index concurrently_named on t(c)", SqlEngine::postgres, false},
      {"VACUUM", SqlEngine::postgres, true},
      {"VACUUM", SqlEngine::sqlite, true},
      {"-- tidy\nVACUUM", SqlEngine::postgres, false},
      {"Create  Database shop", SqlEngine::postgres, true},
      {"ALTER SYSTEM SET work_mem = '8MB'", SqlEngine::postgres, true},
      {"reindex table t", SqlEngine::postgres, false},
      {"create subscription s connection 'x' publication p", SqlEngine::postgres, true},
      {"CREATE DATABASE shop", SqlEngine::sqlite, false},
      {"backup database x to disk='f'", SqlEngine::mssql, true},
      {"RESTORE DATABASE x FROM DISK='f'", SqlEngine::mssql, true},
      {"select 1 -- then alter database", SqlEngine::mssql, true},
      {"VACUUM", SqlEngine::mssql, false},
      {"CREATE DATABASE shop", SqlEngine::mysql, false},
      {"VACUUM", SqlEngine::mysql, false},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(cannot_run_in_transaction(test.statement, test.engine), test.expected) << test.statement;
  }
}

TEST(StatementPreview, OneLineCutAtTwoHundredCharacters) {
  EXPECT_EQ(statement_preview("SELECT\n\t 1"), "SELECT 1");
  // The line has 309 characters: 8 before the x's, 300 of them and the closing quote. The cut
  // keeps the first 8 and 192 x's, and the ellipsis comes on top of the 200.
  const std::string long_line = "SELECT '" + std::string(300, 'x') + "'";
  EXPECT_EQ(statement_preview(long_line), long_line.substr(0, 200) + "\u2026");
  // Characters, not bytes: 201 two-byte letters are cut after the 200th.
  std::string letters;
  // Each letter takes two bytes in UTF-8, so 201 letters are 402 bytes and the cut falls at byte
  // 400. A limit counted in bytes would stop after 100 letters.
  for (int index = 0; index < 201; ++index) letters += "\u00e9";
  EXPECT_EQ(statement_preview(letters), letters.substr(0, 400) + "\u2026");
  // Exactly 200 characters are still within the limit, so the text comes back whole and without an
  // ellipsis.
  EXPECT_EQ(statement_preview(letters.substr(0, 400)), letters.substr(0, 400));
}

}  // namespace
}  // namespace pelmar
