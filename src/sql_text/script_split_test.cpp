#include "sql_text/script_split.hpp"

#include <gtest/gtest.h>

#include "records/catalog_details.hpp"
#include "records/connection_config.hpp"

namespace pelmar {
namespace {

using Statements = std::vector<std::string>;

struct SplitCase {
  std::string_view name;
  Engine engine;
  std::string_view script;
  Statements statements;
};

TEST(SplitSqlStatements, CutsWhereTheServerWould) {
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
  };
  for (const SplitCase& test : cases) {
    EXPECT_EQ(split_sql_statements(test.script, test.engine), test.statements) << test.name;
  }
}

TEST(SplitSqlStatements, TakesTheLiveEngine) {
  EXPECT_EQ(split_sql_statements("a\nGO\nb", SqlEngine::mssql), (Statements{"a", "b"}));
  EXPECT_EQ(split_sql_statements("a # ;\n; b", SqlEngine::mysql), (Statements{"a # ;", "b"}));
}

}  // namespace
}  // namespace pelmar
