/*
 * Pins down how EXPLAIN texts are stripped, parsed and rebuilt, mostly through tables of input and
 * expected output. The refusal cases go through both parse_explain_options and build_explain,
 * since the two must report the same message. Options are compared in order, with names in lower
 * case and values as typed.
 */
#include "drivers/mod/explain_options.hpp"

#include <gtest/gtest.h>

namespace pelmar {
namespace {

TEST(StripExplainKeyword, StripsOnlyTheWholeKeyword) {
  // The no-break space case checks that white space beyond ASCII ends the keyword, "explained x"
  // that a longer word is not cut, and "explai" that a text shorter than the keyword is left
  // alone.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  EXPLAIN select 1", "select 1"},
      {"explain(format text) x", "(format text) x"},
      {"Explain", ""},
      {"explain\u00a0 x", "x"},
      {"explained x", "explained x"},
      {" \t select 1", "select 1"},
      {"explai", "explai"},
  };
  for (const auto& [text, stripped] : cases) EXPECT_EQ(strip_explain_keyword(text), stripped) << text;
}

TEST(ParseExplainOptions, ReadsBothOptionForms) {
  struct Case {
    std::string text;
    std::vector<ExplainOption> options;
    std::string statement;
  };
  // The later cases mark where options end. "explain analyze" has nothing after the word, so the
  // word itself is the statement; "buffers" is an option inside parentheses but not as a bare
  // word.
  const std::vector<Case> cases = {
      {"EXPLAIN (ANALYZE, BUFFERS off) SELECT 1", {{"analyze", "true"}, {"buffers", "off"}}, "SELECT 1"},
      {"(format json) select 1", {{"format", "json"}}, "select 1"},
      {"explain (analyze,, verbose ) x", {{"analyze", "true"}, {"verbose", "true"}}, "x"},
      {"explain (settings 'on') x", {{"settings", "'on'"}}, "x"},
      {"explain analyse select 1", {{"analyze", "true"}}, "select 1"},
      {"explain ANALYZE VERBOSE select 1", {{"analyze", "true"}, {"verbose", "true"}}, "select 1"},
      {"explain analyze", {}, "analyze"},
      {"explain verbose(x)", {}, "verbose(x)"},
      {"explain buffers select 1", {}, "buffers select 1"},
      {"select 1;;", {}, "select 1"},
      {"select 1; ;", {}, "select 1;"},
  };
  for (const Case& test : cases) {
    auto parsed = parse_explain_options(test.text);
    // The streamed part is evaluated just when the assertion fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(parsed.has_value()) << test.text << ": " << parsed.error().message;
    EXPECT_EQ(parsed->options, test.options) << test.text;
    EXPECT_EQ(parsed->statement, test.statement) << test.text;
  }
}

TEST(ParseExplainOptions, RefusesWithTheFourMessages) {
  // "explain (analyze) ;" shows that options alone are not enough, and "FOR-MAT" that the message
  // quotes the name after lowering.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"EXPLAIN", "nothing to explain"},
      {"explain ;", "nothing to explain"},
      {"", "nothing to explain"},
      {"explain (analyze) ;", "nothing to explain"},
      {"explain (analyze select 1", "EXPLAIN options are missing a closing parenthesis"},
      {"explain (format json yaml) x", "unrecognised value for EXPLAIN option “format”"},
      {"explain (FOR-MAT json) x", "unrecognised EXPLAIN option “for-mat”"},
      {"explain (format js\"on) x", "unrecognised value for EXPLAIN option “format”"},
  };
  for (const auto& [text, message] : cases) {
    auto parsed = parse_explain_options(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error().kind, ErrorKind::queryError);
    EXPECT_EQ(parsed.error().message, message);
    // build_explain has to pass the parser's message on without adding to it.
    EXPECT_EQ(build_explain(text).error().message, message);
  }
}

TEST(ExplainHasAnalyze, ReadsTheOptionsValue) {
  // The temporary result lives until the end of the full expression, so its options can be passed
  // by reference.
  EXPECT_TRUE(explain_has_analyze(parse_explain_options("explain (analyze, buffers off) x")->options));
  // Built by hand because the parser does not produce an empty value: an option written without
  // one gets "true". An empty value still counts as on.
  EXPECT_TRUE(explain_has_analyze({{"analyse", ""}}));
  EXPECT_TRUE(explain_has_analyze({{"analyze", "yes"}}));
  EXPECT_FALSE(explain_has_analyze(parse_explain_options("explain (analyze false) x")->options));
  // The parser keeps a value's letter case, so the comparison itself has to ignore it.
  EXPECT_FALSE(explain_has_analyze({{"analyze", "OFF"}}));
  EXPECT_FALSE(explain_has_analyze({{"analyze", "0"}, {"verbose", "true"}}));
  EXPECT_FALSE(explain_has_analyze({}));
}

TEST(BuildExplain, AddsTheDefaultsAroundTheUsersOptions) {
  // Each default gives way on its own: "(format text)" replaces FORMAT JSON but still gets COSTS
  // TRUE at the end. The trailing semicolon of the first case is gone from the result, and the
  // statement keeps its own letter case while the options are written in capitals.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"explain analyze select 1;", "EXPLAIN (FORMAT JSON, ANALYZE TRUE, COSTS TRUE) select 1"},
      {"explain(format text) select 1", "EXPLAIN (FORMAT TEXT, COSTS TRUE) select 1"},
      {"(costs off, format yaml) x", "EXPLAIN (COSTS OFF, FORMAT YAML) x"},
      {"select * from t", "EXPLAIN (FORMAT JSON, COSTS TRUE) select * from t"},
  };
  for (const auto& [text, statement] : cases) {
    auto built = build_explain(text);
    ASSERT_TRUE(built.has_value()) << text;
    EXPECT_EQ(*built, statement);
  }
}

}  // namespace
}  // namespace pelmar
