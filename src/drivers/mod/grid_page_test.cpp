/*
 * Pins the exact SQL, parameters and refusals of the grid's statement builders, without a
 * database. Small helpers build tables and page options, and most tests walk a table of cases,
 * comparing whole strings so that any change in spacing, quoting or clause order shows up. One
 * test works differently: it builds each statement twice, with hostile text and with harmless text
 * of the same structure, and requires both to scan to the same shape. The remaining tests cover
 * the capped row count and the list splitter that the in filters rely on.
 */
#include "drivers/mod/grid_page.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "gate/readonly/filter_condition.hpp"
#include "records/connection_config.hpp"
#include "records/query_records.hpp"
#include "records/table_identity.hpp"
#include "sql_text/statement_scan.hpp"

namespace pelmar {
namespace {

using ::testing::ElementsAre;

// Redis is included because dialect_for and the builders must answer for it too.
constexpr Engine kEngines[] = {Engine::postgres, Engine::mysql, Engine::sqlite, Engine::mssql, Engine::redis};

// Without a schema the statement names the table alone, as in "t"; with one it becomes "s"."t".
TableInfo table_named(std::string name, std::optional<std::string> schema = std::nullopt) {
  return TableInfo{std::move(schema), std::move(name), TableKind::table};
}

FetchOptions page(std::int64_t limit, std::int64_t offset, std::vector<RowFilter> filters = {},
                  std::optional<Sort> sort = std::nullopt) {
  FetchOptions options;
  options.limit = limit;
  options.offset = offset;
  options.filters = std::move(filters);
  options.sort = std::move(sort);
  return options;
}

// Uses EXPECT because ASSERT can't be used in a function that returns a value. On a refusal it
// records the message and returns an empty PageQuery, so the caller carries on and its own
// comparison fails too.
PageQuery built(Engine engine, const FetchOptions& options, const std::vector<std::string>& keys, bool bind,
                const TableInfo& table = table_named("t", "s")) {
  auto query = build_page_query(engine, table, options, keys, bind);
  EXPECT_TRUE(query.has_value()) << (query ? "" : query.error().message);
  return query ? *query : PageQuery{};
}

// The SQLite case shows that a key equal to the sort column isn't repeated: sorting by b with keys
// a, b, c gives b, a, c. The last case shows that this comparison is case-sensitive, as "ID" and
// "id" can be two columns in PostgreSQL.
TEST(BuildPageQuery, PagesSortsAndOrdersByKeysPerEngine) {
  struct Case {
    Engine engine;
    FetchOptions options;
    std::vector<std::string> keys;
    std::string sql;
  };
  const std::vector<Case> cases = {
      {Engine::postgres, page(10, 0), {}, R"(SELECT * FROM "s"."t" LIMIT 10 OFFSET 0)"},
      {Engine::mssql,
       page(10, 0),
       {},
       "SELECT * FROM [s].[t] ORDER BY (SELECT NULL) OFFSET 0 ROWS FETCH NEXT 10 ROWS ONLY"},
      {Engine::mysql, page(50, 100), {"id"}, "SELECT * FROM `s`.`t` ORDER BY `id` LIMIT 50 OFFSET 100"},
      {Engine::sqlite,
       page(5, 5, {}, Sort{"b", true}),
       {"a", "b", "c"},
       R"(SELECT * FROM "s"."t" ORDER BY "b" DESC, "a", "c" LIMIT 5 OFFSET 5)"},
      {Engine::mssql,
       page(5, 15, {}, Sort{"name", false}),
       {"id"},
       "SELECT * FROM [s].[t] ORDER BY [name] ASC, [id] OFFSET 15 ROWS FETCH NEXT 5 ROWS ONLY"},
      {Engine::postgres,
       page(1, 0, {}, Sort{"ID", false}),
       {"id"},
       R"(SELECT * FROM "s"."t" ORDER BY "ID" ASC, "id" LIMIT 1 OFFSET 0)"},
  };
  for (const Case& test : cases) EXPECT_EQ(built(test.engine, test.options, test.keys, false).sql, test.sql);
}

// The pairs cover a bad limit, a bad offset and both together. SQLite matters most here, but the
// same refusal is expected everywhere.
TEST(BuildPageQuery, RefusesNegativeLimitsAndOffsetsOnEveryEngine) {
  const std::vector<std::pair<std::int64_t, std::int64_t>> pages = {{-1, 0}, {10, -1}, {-5, -5}};
  for (Engine engine : kEngines) {
    for (const auto& [limit, offset] : pages) {
      auto query = build_page_query(engine, table_named("t"), page(limit, offset), {"id"}, true);
      ASSERT_FALSE(query.has_value()) << limit << " " << offset;
      EXPECT_EQ(query.error().kind, ErrorKind::queryError);
      // The message names the offset first and the limit second, the reverse of the pair: {-1, 0}
      // reads "start at row 0 or hold -1 rows".
      EXPECT_EQ(query.error().message, fmt::format("A page can't start at row {} or hold {} rows: both must be zero "
                                                   "or more.",
                                                   offset, limit));
    }
  }
}

// The value contains both LIKE wildcards and the escape character itself. "100%_done!" becomes
// "100!%!_done!!", and the outer % signs added by contains stay unescaped.
TEST(BuildPageQuery, BindsLikePatternsOnlyWhenAsked) {
  const FetchOptions options = page(50, 0, {{"name", FilterOp::contains, "100%_done!"}});
  const PageQuery bound = built(Engine::postgres, options, {"id"}, true, table_named("t"));
  EXPECT_EQ(bound.sql,
            R"(SELECT * FROM "t" WHERE CAST("name" AS TEXT) ILIKE $1 ESCAPE '!' ORDER BY "id" LIMIT 50 OFFSET 0)");
  EXPECT_THAT(bound.params, ElementsAre("%100!%!_done!!%"));

  // With binding off the same escaped pattern moves into the statement as a literal, and the
  // parameter list must stay empty.
  const PageQuery inline_query = built(Engine::postgres, options, {"id"}, false, table_named("t"));
  EXPECT_EQ(inline_query.sql,
            R"(SELECT * FROM "t" WHERE CAST("name" AS TEXT) ILIKE '%100!%!_done!!%' ESCAPE '!' ORDER BY "id" )"
            R"(LIMIT 50 OFFSET 0)");
  EXPECT_TRUE(inline_query.params.empty());

  // Placeholders are numbered across filters, @P1 then @P2, and the equals filter uses none since
  // its value is inline. SQL Server also gets "[" escaped, because its LIKE would read it as the
  // start of a character set.
  const PageQuery two = built(
      Engine::mssql,
      page(9, 0, {{"a", FilterOp::startsWith, "[x"}, {"b", FilterOp::endsWith, "y"}, {"c", FilterOp::equals, "z"}}), {},
      true, table_named("t"));
  EXPECT_EQ(
      two.sql,
      "SELECT * FROM [t] WHERE CAST([a] AS NVARCHAR(MAX)) LIKE @P1 ESCAPE '!' AND CAST([b] AS NVARCHAR(MAX)) LIKE "
      "@P2 ESCAPE '!' AND [c] = 'z' ORDER BY (SELECT NULL) OFFSET 0 ROWS FETCH NEXT 9 ROWS ONLY");
  EXPECT_THAT(two.params, ElementsAre("![x%", "%y"));
  // An empty contains value isn't refused: it yields "%%", which matches any text.
  EXPECT_THAT(built(Engine::mysql, page(1, 0, {{"a", FilterOp::contains, ""}}), {}, true).params, ElementsAre("%%"));
}

// Runs on the SQLite dialect, so LIKE is expected and not ILIKE. Note the pairs that differ only
// in treatment: equals keeps the spaces of " a " while gt trims " 5 ", and the list
// "a,b\r\nc,d\n\n" has two items because a line feed turns commas into plain text.
TEST(BuildFilterCondition, WritesEveryOperator) {
  struct Case {
    FilterOp op;
    std::string value;
    std::string condition;
  };
  const std::vector<Case> cases = {
      {FilterOp::contains, "a_b", R"(CAST("c" AS TEXT) LIKE '%a!_b%' ESCAPE '!')"},
      {FilterOp::startsWith, "a", R"(CAST("c" AS TEXT) LIKE 'a%' ESCAPE '!')"},
      {FilterOp::endsWith, "a", R"(CAST("c" AS TEXT) LIKE '%a' ESCAPE '!')"},
      {FilterOp::notContains, "a", R"(("c" IS NULL OR CAST("c" AS TEXT) NOT LIKE '%a%' ESCAPE '!'))"},
      {FilterOp::equals, " a ", R"("c" = ' a ')"},
      {FilterOp::equals, "", R"("c" = '')"},
      {FilterOp::ne, "a", R"(("c" IS NULL OR "c" <> 'a'))"},
      {FilterOp::isNull, "ignored", R"("c" IS NULL)"},
      {FilterOp::notNull, "ignored", R"("c" IS NOT NULL)"},
      {FilterOp::gt, " 5 ", R"("c" > '5')"},
      {FilterOp::gte, "5", R"("c" >= '5')"},
      {FilterOp::lt, "5", R"("c" < '5')"},
      {FilterOp::lte, "5", R"("c" <= '5')"},
      {FilterOp::in, "a, b,,c", R"("c" IN ('a', 'b', 'c'))"},
      {FilterOp::in, "a,b\r\nc,d\n\n", R"("c" IN ('a,b', 'c,d'))"},
      {FilterOp::notIn, "x,y", R"(("c" IS NULL OR "c" NOT IN ('x', 'y')))"},
      {FilterOp::between, "1,5,9", R"("c" BETWEEN '1' AND '5,9')"},
      {FilterOp::between, " 1,5 \n 9 ", R"("c" BETWEEN '1,5' AND '9')"},
      {FilterOp::raw, "  a > 1 ", "(a > 1)"},
  };
  for (const Case& test : cases) {
    // Binding is off so that patterns appear in the condition text and each case can be checked
    // with one string. A fresh sink per case keeps them independent.
    ValueSink sink{dialect_for(Engine::sqlite).placeholder, dialect_for(Engine::sqlite).literal, false, {}};
    auto conditions = build_filter_condition({{"c", test.op, test.value}}, dialect_for(Engine::sqlite), sink);
    ASSERT_TRUE(conditions.has_value()) << test.value << ": " << conditions.error().message;
    EXPECT_THAT(*conditions, ElementsAre(test.condition)) << test.value;
  }
}

TEST(BuildFilterCondition, RefusesFiltersWithoutUsableValues) {
  std::string thousand_items;
  // Produces "0,1,...,999,". The trailing comma adds no item, so this is exactly the maximum;
  // appending "1000" makes 1001 items, the smallest refused list.
  for (int item = 0; item < 1000; ++item) thousand_items += std::to_string(item) + ",";
  struct Case {
    FilterOp op;
    std::string value;
    std::string message;
  };
  // "\n5" is cut at the line feed, leaving an empty lower bound. For raw filters the expected
  // message is taken from the guard itself, so the test requires that its text is passed on
  // unchanged and doesn't depend on its wording.
  const std::vector<Case> cases = {
      {FilterOp::gt, "   ", "The “compare” filter on my col needs a value."},
      {FilterOp::lte, "", "The “compare” filter on my col needs a value."},
      {FilterOp::in, " , ,", "The “in” filter on my col needs a value."},
      {FilterOp::notIn, "", "The “in” filter on my col needs a value."},
      {FilterOp::in, thousand_items + "1000", "An “in” filter takes at most 1000 values."},
      {FilterOp::between, "5", "The “between” filter on my col needs two values."},
      {FilterOp::between, "5, ", "The “between” filter on my col needs two values."},
      {FilterOp::between, "\n5", "The “between” filter on my col needs two values."},
      {FilterOp::raw, "1=1; DROP TABLE t", *check_filter_condition("1=1; DROP TABLE t", Engine::postgres)},
      {FilterOp::raw, "pg_sleep(10) IS NULL", *check_filter_condition("pg_sleep(10) IS NULL", Engine::postgres)},
  };
  for (const Case& test : cases) {
    // Goes through build_page_query and not the condition builder alone, which also proves that a
    // filter's refusal reaches the outer result. The column "my col" must appear unquoted in the
    // message.
    auto query =
        build_page_query(Engine::postgres, table_named("t"), page(10, 0, {{"my col", test.op, test.value}}), {}, true);
    ASSERT_FALSE(query.has_value()) << test.value;
    EXPECT_EQ(query.error().kind, ErrorKind::queryError);
    EXPECT_EQ(query.error().message, test.message);
    // These refusals are made before any database is involved, so they carry neither extra detail
    // nor database information.
    EXPECT_FALSE(query.error().detail.has_value());
    EXPECT_FALSE(query.error().db.has_value());
  }
  // The counterpart of the refused case above: a list of exactly 1000 items must pass.
  auto thousand = build_page_query(Engine::postgres, table_named("t"),
                                   page(10, 0, {{"c", FilterOp::in, thousand_items}}), {}, true);
  EXPECT_TRUE(thousand.has_value());
}

// What a server sees of a statement's shape: the code with every string,
// quoted name and comment blanked, under each reading the engine allows.
std::vector<std::string> shapes(Engine engine, std::string_view sql) {
  std::vector<std::string> out;
  // One entry per lexical reading, in a fixed order, so comparing two of these vectors demands
  // equal shapes under every reading.
  for (const LexMode& mode : lex_modes(engine)) out.push_back(scan_sql(sql, mode).normalized);
  return out;
}

// A harmless item that gets the same literal prefix as `item` (E'' for a
// backslash on PostgreSQL, N'' for non-ASCII text on SQL Server).
std::string benign_item(std::string_view item) {
  // Starts non-empty so that the item survives trimming and isn't dropped or refused.
  std::string benign = "v";
  if (item.find('\\') != std::string_view::npos) benign += "\\";
  // The cast matters where char is signed: there a byte such as 0xC3 is negative and would never
  // compare as 0x80 or more.
  if (std::any_of(item.begin(), item.end(), [](char byte) { return static_cast<unsigned char>(byte) >= 0x80; })) {
    benign += "é";
  }
  return benign;
}

// A harmless value with the same list structure as `value`.
std::string benign_like(FilterOp op, std::string_view value) {
  if (op == FilterOp::in || op == FilterOp::notIn) {
    std::string items;
    // Splits with the production splitter so the item count matches. "a\nb'\nc\\" has three items
    // and becomes v, v and v with a backslash. Joining with line feeds is harmless even for one
    // item, as the trailing empty item is dropped.
    for (const std::string& item : split_value_list(value)) items += benign_item(item) + "\n";
    return items;
  }
  if (op == FilterOp::between) {
    // Must follow the same cut rule as the production code, or the two halves would receive
    // different literal prefixes. Text without a separator returns a single "v", which the between
    // filter refuses as well.
    const char separator = value.find('\n') != std::string_view::npos ? '\n' : ',';
    const std::size_t cut = value.find(separator);
    if (cut == std::string_view::npos) return "v";
    return benign_item(value.substr(0, cut)) + "\n" + benign_item(value.substr(cut + 1));
  }
  return benign_item(value);
}

// Each hostile text serves at once as schema, table, filter column, filter value, sort column and
// key, so every place that takes user text is exercised in one statement. The list mixes quote
// characters, backslashes, comment openers, placeholder look-alikes and line feeds, because
// engines differ in which of these end a string or a name.
TEST(BuildPageQuery, HostileNamesAndValuesNeverChangeTheStatementsShape) {
  const std::vector<std::string> hostile = {
      "'; DROP TABLE t; --",
      "\\'; DROP TABLE t; --",
      "x' OR '1'='1",
      "a\\",
      "\\",
      "\"; --",
      "/* open comment",
      "]]; DROP TABLE t",
      "`; DROP",
      "%_![\\",
      "é'ü\\",
      "$1",
      "?",
      "@P1",
      "\\\\''",
      "0x'\n'; --",
      "a\nb'\nc\\",
      "N'x'",
  };
  // The raw operator is left out because its text is meant to become part of the statement. isNull
  // and notNull are left out as well, as they ignore the value.
  const std::vector<FilterOp> ops = {FilterOp::contains,    FilterOp::startsWith, FilterOp::endsWith,
                                     FilterOp::notContains, FilterOp::equals,     FilterOp::ne,
                                     FilterOp::gt,          FilterOp::lte,        FilterOp::in,
                                     FilterOp::notIn,       FilterOp::between};
  for (Engine engine : kEngines) {
    for (FilterOp op : ops) {
      for (const std::string& text : hostile) {
        const std::string benign_value = benign_like(op, text);
        for (bool bind : {false, true}) {
          auto attacked = build_page_query(engine, table_named(text, text),
                                           page(5, 0, {{text, op, text}}, Sort{text, true}), {text}, bind);
          auto benign = build_page_query(engine, table_named("n", "n"),
                                         page(5, 0, {{"n", op, benign_value}}, Sort{"n", true}), {"n"}, bind);
          if (!benign) continue;  // between of a value without a separator is refused either way
          ASSERT_TRUE(attacked.has_value()) << text;
          // Quoted content is blanked by the scan, so the differing names and values vanish and
          // only text that leaked out of its quotes can make the shapes differ.
          EXPECT_EQ(shapes(engine, attacked->sql), shapes(engine, benign->sql))
              << enum_names(engine)[static_cast<int>(engine)] << " " << text << "\n"
              << attacked->sql;
          // Catches a value that adds or loses a placeholder: with binding on a LIKE filter has
          // one parameter, and the other operators have none.
          EXPECT_EQ(attacked->params.size(), benign->params.size());
        }
      }
    }
  }
}

// Each expected limit is the cap plus one: 1000 gives 1001, 5 gives 6 and 1 gives 2.
TEST(CountRowsQuery, CountsUpToTheCapPlusOne) {
  const TableInfo child = table_named("orders", "shop");
  EXPECT_EQ(count_rows_query(Engine::postgres, child, {{"customer_id", 7}, {"region", "it's"}}, {}, 1000),
            R"(SELECT COUNT(*) AS n FROM (SELECT 1 AS one FROM "shop"."orders" WHERE "customer_id" = '7' AND )"
            R"("region" = 'it''s' LIMIT 1001) AS refs)");
  // The binary value is re-encoded and not copied: 0x0A comes back as the unquoted literal 0x0a.
  EXPECT_EQ(count_rows_query(Engine::mssql, child, {{"k", "0x0A"}}, {"k"}, 1000),
            "SELECT COUNT(*) AS n FROM (SELECT TOP 1001 1 AS one FROM [shop].[orders] WHERE [k] = 0x0a) AS refs");
  EXPECT_EQ(count_rows_query(Engine::mysql, table_named("t"), {{"flag", true}, {"doc", {{"a", 1}}}}, {}, 5),
            R"(SELECT COUNT(*) AS n FROM (SELECT 1 AS one FROM `t` WHERE `flag` = 'true' AND `doc` = '{"a":1}' )"
            R"(LIMIT 6) AS refs)");
  // "AQ==" is Base64 for the single byte 01, hence X'01'. "B" isn't listed as binary, only "b" is,
  // so the same value stays ordinary text there.
  EXPECT_EQ(
      count_rows_query(Engine::redis, table_named("t"), {{"b", "AQ=="}, {"B", "AQ=="}}, {"b"}, 1),
      R"(SELECT COUNT(*) AS n FROM (SELECT 1 AS one FROM "t" WHERE "b" = X'01' AND "B" = 'AQ==' LIMIT 2) AS refs)");
  // Text that can't be decoded as binary still gives a statement, but with digits that aren't
  // hexadecimal, so PostgreSQL rejects the cast instead of matching some other value.
  EXPECT_EQ(
      count_rows_query(Engine::postgres, child, {{"b", "nope!"}}, {"b"}, 1000),
      R"(SELECT COUNT(*) AS n FROM (SELECT 1 AS one FROM "shop"."orders" WHERE "b" = E'\\xZZ'::bytea LIMIT 1001) )"
      R"(AS refs)");
  EXPECT_EQ(count_rows_query(Engine::postgres, child, {}, {}, 1000), std::nullopt);
  // A single null among the pairs is enough to give no query, even when the others are usable.
  EXPECT_EQ(count_rows_query(Engine::postgres, child, {{"a", 1}, {"b", nullptr}}, {}, 1000), std::nullopt);
}

// U+3000 is the ideographic space, which shows that trimming covers more than ASCII blanks.
// "x\r\r" needs the repeated removal of carriage returns, and the blank last lines of the second
// case must not become items.
TEST(SplitValueList, SplitsAtLineFeedsElseCommas) {
  EXPECT_THAT(split_value_list("a, b,,c"), ElementsAre("a", "b", "c"));
  EXPECT_THAT(split_value_list("a,b\r\n c \r\n\r\n"), ElementsAre("a,b", "c"));
  EXPECT_THAT(split_value_list(" \u3000 "), ElementsAre());
  EXPECT_THAT(split_value_list("x\r\r"), ElementsAre("x"));
}

}  // namespace
}  // namespace pelmar
