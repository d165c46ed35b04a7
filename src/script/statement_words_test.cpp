/*
 * Checks statement_words against a table of statements, word limits and exact word lists.
 */
#include "script/statement_words.hpp"

#include <gtest/gtest.h>

namespace pelmar {
namespace {

using Words = std::vector<std::string>;

TEST(StatementWords, StepsOverCommentsQuotesAndNames) {
  struct Case {
    std::string_view statement;
    std::size_t limit;
    Words words;
  };
  // In the executable comment the number 50001 gives no word, and its closing mark doesn't stop
  // the scan. "#t FROM x" is skipped to the line feed as a comment, so only "where" follows
  // "into". The accented letter ends "caf", and an unterminated quote swallows the rest.
  const Case cases[] = {
      {"CREATE OR REPLACE VIEW v AS SELECT 1", 4, {"create", "or", "replace", "view"}},
      {"/* CREATE */ -- ALTER\ndrop view x", 24, {"drop", "view", "x"}},
      {"/*!50001 CREATE ALGORITHM=UNDEFINED */ VIEW v", 24, {"create", "algorithm", "undefined", "view", "v"}},
      {"CREATE VIEW [dbo].[v] AS", 24, {"create", "view", "as"}},
      {"SELECT 'it''s' AS a", 24, {"select", "as", "a"}},
      {"CREATE FUNCTION f$1() $$", 24, {"create", "function", "f$1"}},
      {"SELECT * INTO #t FROM x\nwhere", 24, {"select", "into", "where"}},
      {"caf\xC3\xA9 \xC2\xA0x", 24, {"caf", "x"}},
      {"CREATE TRIGGER t", 1, {"create"}},
      {"-- only\n/* comments */", 24, {}},
      {"CREATE 'unterminated view", 24, {"create"}},
      {"CREATE DEFINER=`root`@`%` TRIGGER t", 24, {"create", "definer", "trigger", "t"}},
      {"#", 24, {}},
  };
  for (const Case& test : cases) EXPECT_EQ(statement_words(test.statement, test.limit), test.words) << test.statement;
}

}  // namespace
}  // namespace pelmar
