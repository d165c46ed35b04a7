/*
 * Pins the exact text the quoting functions write, since one missing or extra quote changes which
 * object or value a statement names. The checks go from the building blocks up: single identifiers
 * and the reader that undoes their quoting, names with a schema, string literals, and last the
 * per-engine bundles that gather these. Most expected texts are spelled out by hand; the last test
 * instead compares the two dialect lookups with each other.
 */
#include "sql_text/quoting.hpp"

#include <gtest/gtest.h>

#include "records/catalog_details.hpp"
#include "records/connection_config.hpp"
#include "records/table_identity.hpp"

namespace pelmar {
namespace {

// For brackets the doubled character is ] alone, so a]b[c becomes [a]]b[c]. An empty name still
// gets its pair of quotes, and a dot, a space or a line break passes through unchanged.
TEST(QuoteIdent, DoublesOnlyTheClosingQuote) {
  EXPECT_EQ(quote_ident_double("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(quote_ident_backtick("a`b"), "`a``b`");
  EXPECT_EQ(quote_ident_brackets("a]b[c"), "[a]]b[c]");
  EXPECT_EQ(quote_ident_double(""), "\"\"");
  EXPECT_EQ(quote_ident_backtick(""), "``");
  EXPECT_EQ(quote_ident_brackets(""), "[]");
  EXPECT_EQ(quote_ident_double("s.t x\n"), "\"s.t x\n\"");
}

TEST(ReadQuoted, ReadsBackWhatTheQuotingWrote) {
  struct Case {
    std::string_view text;
    std::size_t open;
    char quote;
    // None stands for a run whose closing quote is not found; the end of such a row is not
    // compared.
    std::optional<std::string> read;
    std::size_t end;
  };
  // In the first row the run covers bytes 0 to 5, so end is 6 although the text read has three
  // characters. In the last row the final two quotes are one doubled quote, which leaves nothing
  // to close the name.
  const Case cases[] = {
      {R"("a""b".c)", 0, '"', "a\"b", 6},
      {R"(x.""rest)", 2, '"', "", 4},
      {"nextval('s''q'::regclass)", 8, '\'', "s'q", 14},
      {R"("open)", 0, '"', std::nullopt, 0},
      {R"("ends on a doubled "")", 0, '"', std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<QuotedRun> run = read_quoted(c.text, c.open, c.quote);
    // A mismatch ends the test here, so the dereferences below are reached only when both
    // optionals hold a value.
    ASSERT_EQ(run.has_value(), c.read.has_value());
    if (!run) continue;
    EXPECT_EQ(run->text, *c.read);
    EXPECT_EQ(run->end, c.end);
  }
  const std::string name = "we\"ird";
  EXPECT_EQ(read_quoted(quote_ident_double(name), 0, '"')->text, name);
}

TEST(QualifyName, QuotesSchemaAndNameSeparately) {
  const TableInfo no_schema{std::nullopt, "t", TableKind::table};
  const TableInfo empty_schema{std::string(), "t", TableKind::table};
  // The dot lands inside the schema's own quotes, so s.x stays one name, and the double quote in
  // the table name is left single under backticks, where it closes nothing.
  const TableInfo with_schema{std::string("s.x"), "t\"", TableKind::view};
  EXPECT_EQ(qualify_name(no_schema, &quote_ident_double), "\"t\"");
  EXPECT_EQ(qualify_name(empty_schema, &quote_ident_double), "\"\".\"t\"");
  EXPECT_EQ(qualify_name(with_schema, &quote_ident_backtick), "`s.x`.`t\"`");
  EXPECT_EQ(pg_qualified_name(no_schema), "\"public\".\"t\"");
  EXPECT_EQ(pg_qualified_name(empty_schema), "\"\".\"t\"");
  EXPECT_EQ(mssql_qualified_name(std::nullopt, "t"), "[t]");
  EXPECT_EQ(mssql_qualified_name(std::string(), "t"), "[t]");
  // Of the three closing brackets at the end, two are the name's own ] doubled and the third
  // closes the name.
  EXPECT_EQ(mssql_qualified_name(std::string("dbo"), "t]"), "[dbo].[t]]]");
}

TEST(StringLiterals, FollowEachEnginesForm) {
  struct Case {
    std::string_view text;
    std::string_view standard, mysql, postgres, mssql;
  };
  const std::vector<Case> cases = {
      {"O'Brien", "'O''Brien'", "'O''Brien'", "'O''Brien'", "'O''Brien'"},
      {"a\\", "'a\\'", "'a\\\\'", "E'a\\\\'", "'a\\'"},
      {"\\'", "'\\'''", "'\\\\'''", "E'\\\\'''", "'\\'''"},
      {"caf\xC3\xA9", "'caf\xC3\xA9'", "'caf\xC3\xA9'", "'caf\xC3\xA9'", "N'caf\xC3\xA9'"},
      {"", "''", "''", "''", "''"},
  };
  for (const Case& test_case : cases) {
    EXPECT_EQ(standard_string_literal(test_case.text), test_case.standard) << test_case.text;
    EXPECT_EQ(mysql_string_literal(test_case.text), test_case.mysql) << test_case.text;
    EXPECT_EQ(postgres_string_literal(test_case.text), test_case.postgres) << test_case.text;
    EXPECT_EQ(mssql_string_literal(test_case.text), test_case.mssql) << test_case.text;
    EXPECT_EQ(quote_string_literal(test_case.text, SqlEngine::mysql), test_case.mysql) << test_case.text;
    EXPECT_EQ(quote_string_literal(test_case.text, SqlEngine::postgres), test_case.postgres) << test_case.text;
    EXPECT_EQ(quote_string_literal(test_case.text, SqlEngine::sqlite), test_case.standard) << test_case.text;
    // The N is expected on the ASCII rows too, while mssql_string_literal above adds it just for
    // the row that is not ASCII.
    EXPECT_EQ(quote_string_literal(test_case.text, SqlEngine::mssql), "N" + std::string(test_case.standard))
        << test_case.text;
  }
}

TEST(DialectFor, BundlesEachEnginesFunctions) {
  struct Case {
    Engine engine;
    std::string_view ident, cast, third_placeholder, literal;
  };
  const std::vector<Case> cases = {
      {Engine::mysql, "`a`", "CAST(x AS CHAR)", "?", "'\\\\'"},
      {Engine::postgres, "\"a\"", "CAST(x AS TEXT)", "$3", "E'\\\\'"},
      {Engine::sqlite, "\"a\"", "CAST(x AS TEXT)", "?", "'\\'"},
      {Engine::redis, "\"a\"", "CAST(x AS TEXT)", "?", "'\\'"},
      {Engine::mssql, "[a]", "CAST(x AS NVARCHAR(MAX))", "@P3", "'\\'"},
  };
  for (const Case& test_case : cases) {
    const SqlDialect dialect = dialect_for(test_case.engine);
    EXPECT_EQ(dialect.quote_ident("a"), test_case.ident);
    EXPECT_EQ(dialect.text_cast("x"), test_case.cast);
    EXPECT_EQ(dialect.placeholder(3), test_case.third_placeholder);
    // The SQL Server row has no N, so its bundle carries the conditional form of
    // mssql_string_literal, not the fixed prefix of quote_string_literal.
    EXPECT_EQ(dialect.literal("\\"), test_case.literal);
    EXPECT_EQ(dialect.engine, test_case.engine);
  }
  const std::vector<std::pair<SqlEngine, Engine>> same = {{SqlEngine::mysql, Engine::mysql},
                                                          {SqlEngine::postgres, Engine::postgres},
                                                          {SqlEngine::sqlite, Engine::sqlite},
                                                          {SqlEngine::mssql, Engine::mssql}};
  for (const auto& [sql_engine, engine] : same) {
    const SqlDialect by_sql = dialect_for(sql_engine);
    const SqlDialect by_engine = dialect_for(engine);
    // The name holds the closing quote of each of the three quotings, so two lookups that differ
    // in quoting cannot give the same text.
    EXPECT_EQ(by_sql.quote_ident("x\"`]"), by_engine.quote_ident("x\"`]"));
    EXPECT_EQ(by_sql.text_cast("e"), by_engine.text_cast("e"));
    EXPECT_EQ(by_sql.placeholder(2), by_engine.placeholder(2));
    EXPECT_EQ(by_sql.literal("é\\'"), by_engine.literal("é\\'"));
    EXPECT_EQ(by_sql.engine, engine);
  }
}

}  // namespace
}  // namespace pelmar
