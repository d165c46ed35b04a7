// The text helpers, and the small helpers the data-map commands share: who
// accepts a domain, the finding of a node, the clipping of its fields, the bound count statement
// and the bounded sample read of a link check, per engine.
#include <gtest/gtest.h>

#include "datamap_cmd/domains.hpp"
#include "datamap_cmd/map_frame.hpp"
#include "datamap_cmd/map_text.hpp"
#include "datamap_cmd/row_reads.hpp"
#include "records/connection_config.hpp"
#include "sql_text/sql_literals.hpp"

namespace pelmar {
namespace {

TEST(MapText, RowEstimatesAndAsciiForms) {
  struct Estimate {
    std::int64_t count;
    bool capped;
    std::string expected;
  };
  // The capped flag outranks the count: 7 with the flag set prints "100,000+", while an exact
  // 100000 without it has no plus sign. The pair 999 and 1000 marks where the first comma appears.
  for (const Estimate& c : {Estimate{7, true, "100,000+"}, Estimate{0, false, "0"}, Estimate{-5, false, "0"},
                            Estimate{100000, false, "100,000"}, Estimate{1000, false, "1,000"},
                            Estimate{999, false, "999"}, Estimate{1234567, false, "1,234,567"}}) {
    ImpactStep step;
    step.count = c.count;
    step.capped = c.capped;
    EXPECT_EQ(format_row_estimate(step), c.expected) << c.count;
  }
  struct Form {
    std::string (*map)(std::string_view);
    std::string text;
    std::string expected;
  };
  // 100 characters but 101 bytes, with the two-byte "é" as the 80th character. A cut after 80
  // bytes would split it; a cut after 80 characters keeps it whole, and it becomes a single "?".
  const std::string hundred = std::string(79, 'a') + "é" + std::string(20, 'b');
  // One replacement per character shows in the results: the four-byte emoji gives one "_", and
  // "Über" gives two in a row, one from the prefix and one for the "Ü".
  const Form forms[] = {
      {subject_identifier, "customer id", "subject_customer_id"},
      {subject_identifier, "Über", "subject__ber"},
      {subject_identifier, "", "subject_"},
      {subject_identifier, "a\U0001F600b", "subject_a_b"},
      {ascii_identifier, "a.b-c", "a_b_c"},
      {ascii_name, "public.orders", "public.orders"},
      {ascii_name, "order items", "order?items"},
      {ascii_name, "a\nb", "a?b"},
      {ascii_name, "café", "caf?"},
      {short_ascii_name, hundred, std::string(79, 'a') + "?"},
      {short_ascii_name, "ten chars!", "ten?chars?"},
  };
  for (const Form& f : forms) EXPECT_EQ(f.map(f.text), f.expected) << f.text;
}

TEST(DomainHelpers, UserNameAndClippedFields) {
  EXPECT_EQ(user_name_from(std::string("   "), std::string("ann")), "you") << "a blank USER has no fallback";
  EXPECT_EQ(user_name_from(std::nullopt, std::string(" ann ")), "ann");
  EXPECT_EQ(user_name_from(std::nullopt, std::nullopt), "you");
  // A user name that is too long is cut to 120 characters, whereas a domain field over its limit,
  // further down, is an error.
  EXPECT_EQ(user_name_from(std::string(200, 'u'), std::nullopt), std::string(120, 'u'));
  // The star opens the result, leaving the optional inside: a blank field succeeds with no value
  // and is not a failure.
  EXPECT_EQ(*clip_domain_field(std::string("  "), 5), std::nullopt);
  EXPECT_EQ(*clip_domain_field(std::nullopt, 5), std::nullopt);
  // The limit is applied after trimming and counts characters: five "é" are ten bytes and still
  // fit in 5.
  EXPECT_EQ(*clip_domain_field(std::string(" ééééé "), 5), std::optional<std::string>("ééééé"));
  const auto over = clip_domain_field(std::string("123456"), 5);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "a field holds at most 5 characters");
}

TEST(BoundCount, ValuesAreParametersInEveryEngine) {
  struct Case {
    Engine engine;
    TableInfo table;
    std::string expected;
  };
  const std::string hostile = "x'); DROP TABLE t; --";
  // The second column name holds the closing quote of each engine, so every expected statement
  // shows its own one doubled: the double quote for Postgres and SQLite, the backtick for MySQL,
  // the bracket for SQL Server. The value 42 is a JSON number on purpose of the check below, where
  // it is bound as the text "42".
  const std::vector<std::pair<std::string, nlohmann::json>> pairs{{"a", hostile}, {"b]`\"", 42}};
  // The inner select stops at 1001 rows, so the count can never exceed 1001 however large the
  // table is. The placeholders differ too: numbered in Postgres and SQL Server, a bare "?" in the
  // other two.
  const Case cases[] = {
      {Engine::postgres,
       {"s", "t"},
       "SELECT COUNT(*) AS n FROM (SELECT 1 AS one FROM \"s\".\"t\" WHERE CAST(\"a\" AS TEXT) = $1 AND "
       "CAST(\"b]`\"\"\" AS TEXT) = $2 LIMIT 1001) AS refs"},
      {Engine::mysql,
       {std::nullopt, "t"},
       "SELECT COUNT(*) AS n FROM (SELECT 1 AS one FROM `t` WHERE `a` = ? AND `b]``\"` = ? LIMIT 1001) AS refs"},
      {Engine::sqlite,
       {std::nullopt, "t"},
       "SELECT COUNT(*) AS n FROM (SELECT 1 AS one FROM \"t\" WHERE \"a\" = ? AND \"b]`\"\"\" = ? LIMIT 1001) AS refs"},
      {Engine::mssql,
       {"dbo", "t"},
       "SELECT COUNT(*) AS n FROM (SELECT TOP 1001 1 AS one FROM [dbo].[t] WHERE [a] = @P1 AND [b]]`\"] = @P2) AS "
       "refs"},
  };
  const std::vector<ParamValue> expected_params{ParamValue(hostile), ParamValue(std::string("42"))};
  for (const Case& c : cases) {
    const auto count = bound_count_query(c.engine, c.table, pairs, kReferenceCap);
    ASSERT_TRUE(count);
    EXPECT_EQ(count->sql, c.expected);
    EXPECT_EQ(count->params, expected_params);
  }
  // No statement is made for a null value, which "=" never matches in SQL, nor for an empty list
  // of pairs, which would leave the count without a condition.
  EXPECT_FALSE(bound_count_query(Engine::mysql, {std::nullopt, "t"}, {{"a", nullptr}}, kReferenceCap));
  EXPECT_FALSE(bound_count_query(Engine::mysql, {std::nullopt, "t"}, {}, kReferenceCap));
}

// The bound sits in a different place per engine: TOP before the columns for SQL Server, LIMIT at
// the end for Postgres. Without an order column, as in the first call, no ORDER BY is written.
TEST(SampleSelect, BoundedReadPerEngine) {
  EXPECT_EQ(sample_select_sql(Engine::mssql, "[a]", "[t]", "[a] IS NOT NULL", std::nullopt, 100000),
            "SELECT TOP (100000) [a] FROM [t] WHERE [a] IS NOT NULL");
  EXPECT_EQ(sample_select_sql(Engine::postgres, "\"a\"", "\"t\"", "true", std::string("\"a\""), 10),
            "SELECT \"a\" FROM \"t\" WHERE true\n ORDER BY \"a\" LIMIT 10");
}

// A built map keeps its nodes in id order; one read from elsewhere may not.
TEST(MapNodes, FoundInAnyOrderAndOnlyByTheirExactId) {
  // Schema and name are the same for every node, so the lookups below can tell the nodes apart by
  // id alone.
  const auto node = [](std::string id, NodeKind kind) {
    return MapNode{std::move(id), kind, "public", "t", {}, {}, {}, {}};
  };
  DataMap sorted;
  sorted.nodes = {node("column:public.t.a", NodeKind::column), node("table:public.a", NodeKind::table),
                  node("table:public.t", NodeKind::table), node("view:public.v", NodeKind::view)};
  DataMap shuffled = sorted;
  // The two swaps reverse the four nodes into descending id order. The search by halves then
  // misses each of them, so finding them proves the full scan behind it.
  std::swap(shuffled.nodes.front(), shuffled.nodes.back());
  std::swap(shuffled.nodes[1], shuffled.nodes[2]);
  for (const DataMap* map : {&sorted, &shuffled}) {
    for (const MapNode& wanted : map->nodes) {
      const MapNode* found = find_node(*map, wanted.id);
      ASSERT_NE(found, nullptr) << wanted.id;
      EXPECT_EQ(found->id, wanted.id);
    }
    // Near misses: the first is a prefix of two table ids, the second is a table id with one
    // letter more. Neither may match.
    EXPECT_EQ(find_node(*map, "table:public"), nullptr);
    EXPECT_EQ(find_node(*map, "table:public.tt"), nullptr);
    // A view counts as a table here. The column id does exist in the map but is refused for its
    // kind, while "table:public.b" is refused because no node has it.
    EXPECT_TRUE(find_table_node(*map, "view:public.v"));
    EXPECT_FALSE(find_table_node(*map, "column:public.t.a"));
    EXPECT_FALSE(find_table_node(*map, "table:public.b"));
  }
}

}  // namespace
}  // namespace pelmar
