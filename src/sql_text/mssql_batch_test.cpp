/*
 * Runs is_dml_batch over a table of batches, each paired with the verdict expected of it.
 */
#include "sql_text/mssql_batch.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace pelmar {
namespace {

struct BatchCase {
  std::string_view sql;
  bool is_dml;
};

// Several rows hide a semicolon or parenthesis in a literal, a bracketed name or a comment, where
// taking it for code would end the preamble or the WITH list early. Others are malformed, empty or
// begin with a longer word such as "INSERTX", and must come out false.
TEST(MssqlBatch, FirstRealStatementDecidesWhetherTheBatchChangesData) {
  const BatchCase cases[] = {
      {"  /* c */\n DECLARE @n int = 1; SET @n = 2; WITH c AS (SELECT 1 AS x) DELETE FROM t WHERE id = @n", true},
      {"WITH c (a) AS (SELECT 1), d AS (SELECT 2) SELECT a FROM c, d", false},
      {"SET NOCOUNT ON", false},
      {"SET NOCOUNT ON; update t set x = 1", true},
      {"EXEC p", false},
      {"TRUNCATE TABLE t", false},
      {"MERGE t USING s ON 1 = 1 WHEN MATCHED THEN DELETE;", true},
      {"insert into t values (1)", true},
      {"DECLARE @s varchar(9) = 'a;b'; INSERT INTO t VALUES (@s)", true},
      {"DECLARE @s varchar(9) = 'it''s;'; UPDATE t SET s = @s", true},
      {"DECLARE [a;b] int; DELETE FROM t", true},
      {"DECLARE @x int -- ;\n; DELETE FROM t", true},
      {"-- only a comment\nSELECT 1", false},
      {"WITH c AS (SELECT '(' AS p) UPDATE t SET x = 1", true},
      {"WITH AS (SELECT 1) DELETE FROM t", false},
      {"WITH c SELECT 1", false},
      {"", false},
      {"   ", false},
      {"(SELECT 1)", false},
      {"INSERTX INTO t", false},
  };
  // The batch text is printed on a mismatch, and the remaining rows still run.
  for (const BatchCase& batch : cases) EXPECT_EQ(is_dml_batch(batch.sql), batch.is_dml) << batch.sql;
}

}  // namespace
}  // namespace pelmar
