#include "sql_text/statement_analysis.hpp"

#include <gtest/gtest.h>

#include "records/connection_config.hpp"

namespace pelmar {
namespace {

CodeFacts facts(std::string_view sql) { return code_facts_of(sql, Engine::postgres); }

TEST(LeadingWordTests, ClassifyStatementsByTheirFirstWords) {
  const std::vector<std::pair<std::string, bool>> unprepared = {
      {"SET search_path = x", true},
      {"begin;", true},
      {"  Savepoint a", true},
      {"settings", false},
      {"select 1", false},
      {"", false},
      {";set x", false},
      {"use\tdb", true},
      // The code decides: a comment before the word is no word.
      {"/* c */ SET x = 1", true},
      {"'set' x", false},
  };
  for (const auto& [statement, expected] : unprepared)
    EXPECT_EQ(facts(statement).runs_unprepared, expected) << statement;

  const std::vector<std::pair<std::string, bool>> ends = {
      {"COMMIT;", true},
      {"rollback work", true},
      {"END TRANSACTION", true},
      {" abort ; ", true},
      {"rollback to s1", false},
      {"commit and chain", false},
      {"commit tran x", false},
      {"commit work;;", true},
      {"begin", false},
      {"", false},
      // A comment after COMMIT keeps it a transaction end; a second
      // statement does not.
      {"commit -- done", true},
      {"commit; select 1", false},
  };
  for (const auto& [statement, expected] : ends)
    EXPECT_EQ(facts(statement).only_ends_transaction, expected) << statement;

  const std::vector<std::pair<std::string, TransactionEffect>> effects = {
      {"BEGIN TRY", TransactionEffect::none},
      {"begin;", TransactionEffect::begins},
      {"begin transaction", TransactionEffect::begins},
      {"BEGIN;CATCH", TransactionEffect::none},
      {"start transaction read only", TransactionEffect::begins},
      {"start slave", TransactionEffect::none},
      {"rollback to sp", TransactionEffect::none},
      {"ROLLBACK", TransactionEffect::ends},
      {"abort", TransactionEffect::ends},
      {"end", TransactionEffect::ends},
      {"commit", TransactionEffect::ends},
      {"select 1", TransactionEffect::none},
      {"  ", TransactionEffect::none},
  };
  for (const auto& [statement, effect] : effects) EXPECT_EQ(facts(statement).transaction_effect, effect) << statement;
}

}  // namespace
}  // namespace pelmar
