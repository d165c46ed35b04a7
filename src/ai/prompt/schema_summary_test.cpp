/*
 * Pins the exact text of the schema summary: one line per table up to 300 tables, counts per
 * schema above that, and a byte limit that holds in both forms.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ai/prompt/system_prompt.hpp"
#include "records/catalog_details.hpp"
#include "records/table_identity.hpp"

namespace pelmar {
namespace {

std::vector<TableInfo> numbered_tables(std::size_t count, std::string_view schema = "public") {
  std::vector<TableInfo> tables;
  for (std::size_t index = 0; index < count; ++index) {
    tables.push_back({std::string(schema), "t" + std::to_string(index), TableKind::table});
  }
  return tables;
}

TEST(SchemaSummary, ListsTablesWithTheirColumns) {
  std::vector<std::string> many;
  // One more than the 40 columns a line shows, so the line must end in "… +1".
  for (int index = 0; index < 41; ++index) many.push_back("c" + std::to_string(index));
  const std::vector<TableInfo> tables = {{"public", "orders", TableKind::table},
                                         {"public", "recent", TableKind::view},
                                         {"public", "totals", TableKind::materializedView},
                                         {std::nullopt, "orders", TableKind::partitionedTable},
                                         {"sales", "wide", TableKind::table},
                                         {"sales", "bare", TableKind::table}};
  // Covers how column lists find their table: `orders` without a schema must not take the list of
  // `public.orders`, the second list for `public.orders` is ignored, and tables without a list get
  // empty parentheses.
  const std::vector<TableComments> columns = {{std::nullopt, "orders", {"x"}},
                                              {"public", "orders", {"id", "total"}},
                                              {"public", "orders", {"second", "list"}},
                                              {"public", "recent", {"id"}},
                                              {"sales", "wide", many}};
  std::string wide;
  for (int index = 0; index < 40; ++index) wide += (index ? ", c" : "c") + std::to_string(index);
  EXPECT_EQ(
      schema_summary_text(tables, columns, 6000),
      "public.orders(id, total)\nview public.recent(id)\nmaterialized view public.totals()\norders(x)\nsales.wide(" +
          wide + ", … +1)\nsales.bare()");
}

TEST(SchemaSummary, SwitchesToSchemaCountsAbove300Tables) {
  // 300 is the last count that is still listed by table. The limit is wide enough for all the
  // lines, and the final line break is trimmed.
  const std::string listed = schema_summary_text(numbered_tables(300), {}, 60000);
  EXPECT_TRUE(listed.starts_with("public.t0()\npublic.t1()\n"));
  EXPECT_TRUE(listed.ends_with("public.t299()"));

  // 200 + 1 + 100 = 301 tables, just past the switch. Schemas must come out in order of first
  // appearance, not sorted by name or count.
  std::vector<TableInfo> tables = numbered_tables(200, "app");
  tables.push_back({std::nullopt, "loose", TableKind::table});
  for (auto& table : numbered_tables(100, "audit")) tables.push_back(table);
  EXPECT_EQ(schema_summary_text(tables, {}, 6000),
            "301 tables and views — too many to list; use search_schema to find the ones you need, then "
            "describe_table.\napp: 200 tables and views\n(default): 1 tables and views\naudit: 100 tables and views");
}

TEST(SchemaSummary, NeverPassesItsLimit) {
  // At the limit the text ends with the tail for the tables not written, this one included.
  const std::string cut = schema_summary_text(numbered_tables(300), {}, 200);
  EXPECT_LE(cut.size(), 200U);
  // The lines t0 to t9 take 12 bytes each and t10 takes 13, which makes 133. Line t11 and the
  // 60-byte tail would bring that to 206, so 11 tables are written and 289 remain.
  EXPECT_TRUE(cut.ends_with("\n… and 289 more tables — use search_schema or list_tables")) << cut;

  std::vector<std::string> columns;
  // Makes each table's line about 2.5 KB long, so that two lines fit into 6000 bytes and the cut
  // falls between long lines.
  for (int index = 0; index < 40; ++index) columns.push_back(std::string(60, 'c') + std::to_string(index));
  std::vector<TableComments> lists;
  for (const auto& table : numbered_tables(300)) lists.push_back({table.schema, table.name, columns});
  const std::string wide = schema_summary_text(numbered_tables(300), lists, 6000);
  EXPECT_LE(wide.size(), 6000U);
  EXPECT_TRUE(wide.ends_with(" more tables — use search_schema or list_tables"));

  std::vector<TableInfo> schemas;
  for (int index = 0; index < 20000; ++index) {
    schemas.push_back({"schema_" + std::to_string(index), "t", TableKind::table});
  }
  const std::string counted = schema_summary_text(schemas, {}, 6000);
  EXPECT_LE(counted.size(), 6000U);
  EXPECT_TRUE(counted.ends_with(" tables and views"));  // the first line that doesn't fit ends the list, no tail
  EXPECT_EQ(schema_summary_text({}, {}, 6000), "");
}

}  // namespace
}  // namespace pelmar
