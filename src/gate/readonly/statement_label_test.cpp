#include "gate/readonly/statement_label.hpp"

#include <gtest/gtest.h>

#include "records/connection_config.hpp"

namespace pelmar {
namespace {

TEST(CheckProposedStatement, LabelsByClassUnlessTheGuardObjects) {
  const std::vector<std::tuple<Engine, std::string_view, std::string_view>> cases = {
      {Engine::sqlite, "SELECT load_extension('x')", "ddl"},
      {Engine::postgres, "SELECT 1", "read"},
      {Engine::postgres, "UPDATE t SET a = 1", "write"},
      {Engine::mysql, "DELETE FROM t", "delete"},
      {Engine::mysql, "SET SESSION transaction_read_only = 0", "ddl"},
      {Engine::mssql, "DROP TABLE t", "ddl"},
      {Engine::postgres, "BEGIN", "read"},
  };
  for (const auto& [engine, sql, label] : cases) EXPECT_EQ(check_proposed_statement(engine, sql), label) << sql;
}

TEST(VerifySqlError, PrefixesTheMessage) {
  const AppError error = verify_sql_error("not a read");
  EXPECT_EQ(error.kind, ErrorKind::queryError);
  EXPECT_EQ(error.message, "verify_sql: not a read");
  EXPECT_FALSE(error.detail.has_value());
}

}  // namespace
}  // namespace pelmar
