/*
 * Table-driven checks of both queries: each row holds a SQL text, an engine and the expected
 * answer, and a failing row prints its SQL.
 */
#include "sql_text/transaction_control.hpp"

#include <gtest/gtest.h>

#include "records/connection_config.hpp"

namespace pelmar {
namespace {

TEST(IsTransactionControl, FindsTheWordPerEngine) {
  struct Case {
    std::string_view sql;
    Engine engine;
    std::optional<std::string> word;
  };
  // Several rows contrast with each other: "SET autocommit = 0" counts on MySQL but not on
  // PostgreSQL, and BEGIN TRAN counts on SQL Server while BEGIN TRY does not. Words inside a
  // string literal or a comment yield nothing. A lone END closes a block on SQL Server, so it is
  // no control word there, although "end" is among the first words searched for on the other
  // engines.
  const Case cases[] = {
      {"BEGIN; UPDATE t SET a = 1; COMMIT", Engine::postgres, "begin"},
      {"UPDATE t SET a = 1; COMMIT", Engine::postgres, "commit"},
      {"PREPARE TRANSACTION 'x'", Engine::postgres, "prepare"},
      {"PREPARE s AS SELECT 1", Engine::postgres, std::nullopt},
      {"SELECT 'begin'; -- commit", Engine::postgres, std::nullopt},
      {"start transaction", Engine::mysql, "start"},
      {"SET autocommit = 0", Engine::mysql, "autocommit"},
      {"SET SESSION sql_mode = '', autocommit = 1", Engine::mysql, "autocommit"},
      {"SET autocommit = 0", Engine::postgres, std::nullopt},
      {"XA START 'x'", Engine::mysql, "xa"},
      {"savepoint a", Engine::sqlite, "savepoint"},
      {"BEGIN TRY UPDATE t SET a = 1 END TRY BEGIN CATCH SELECT 1 END CATCH", Engine::mssql, std::nullopt},
      {"BEGIN TRAN; UPDATE t SET a = 1", Engine::mssql, "begin"},
      {"IF @x = 1 BEGIN DISTRIBUTED TRANSACTION", Engine::mssql, "begin"},
      {"UPDATE t SET a = 1 IF @@ERROR <> 0 ROLLBACK", Engine::mssql, "rollback"},
      {"SAVE TRANSACTION s", Engine::mssql, "save"},
      {"END", Engine::mssql, std::nullopt},
      {"-- only a comment", Engine::mysql, std::nullopt},
  };
  for (const Case& test_case : cases) {
    EXPECT_EQ(is_transaction_control(test_case.sql, test_case.engine), test_case.word) << test_case.sql;
  }
}

TEST(StatementClasses, KeepsEveryClassInOrder) {
  using enum StatementClass;
  struct Case {
    std::string_view sql;
    Engine engine;
    std::vector<StatementClass> classes;
  };
  // The first row names its classes out of order and gets them sorted; two inserts collapse into
  // one write. A text with only a comment gives an empty list, and the versioned comment turns a
  // plain SELECT into ddl alone.
  const Case cases[] = {
      {"DELETE FROM t; UPDATE t SET a = 1; SELECT 1", Engine::postgres, {read, write, delete_}},
      {"INSERT INTO t VALUES (1); INSERT INTO t VALUES (2)", Engine::sqlite, {write}},
      {"-- nothing", Engine::postgres, {}},
      {"CREATE TABLE t (a int); DROP TABLE u", Engine::mysql, {ddl}},
      {"SELECT /*!50000 1 */", Engine::mysql, {ddl}},
  };
  for (const Case& test_case : cases) {
    EXPECT_EQ(statement_classes(test_case.sql, test_case.engine), test_case.classes) << test_case.sql;
  }
}

}  // namespace
}  // namespace pelmar
