/*
 * Checks the list helpers on small inputs: which side each item lands on, that input order
 * survives, and what empty input gives.
 */
#include "ddl/guard/list_helpers.hpp"

#include <gtest/gtest.h>

#include "records/table_identity.hpp"

namespace pelmar {
namespace {

TEST(ListHelpers, ObjectsSplitIntoTablesThenViews) {
  // Views and tables alternate, so the expected order t, p, f and v, m holds only if each part
  // keeps the input order.
  const std::vector<TableInfo> objects = {{std::nullopt, "v", TableKind::view},
                                          {std::nullopt, "t", TableKind::table},
                                          {std::nullopt, "m", TableKind::materializedView},
                                          {std::nullopt, "p", TableKind::partitionedTable},
                                          {std::nullopt, "f", TableKind::foreignTable}};
  const auto [tables, views] = partition_objects_by_kind(objects);
  ASSERT_EQ(tables.size(), 3U);
  EXPECT_EQ(tables[0].name, "t");
  EXPECT_EQ(tables[2].name, "f");
  ASSERT_EQ(views.size(), 2U);
  EXPECT_EQ(views[1].name, "m");
  const auto [no_tables, no_views] = partition_objects_by_kind({});
  EXPECT_TRUE(no_tables.empty() && no_views.empty());
}

TEST(ListHelpers, SuffixesIgnoreTheTextsCase) {
  // The suffix is lower-case and the matching text upper-case; the result must still carry the
  // text's own spelling.
  const auto [preferred, others] = partition_by_suffix({"a/claude", "b/CLAUDE.EXE", "c/claude.cmd"}, {".exe"});
  EXPECT_EQ(preferred, std::vector<std::string>{"b/CLAUDE.EXE"});
  EXPECT_EQ(others.size(), 2U);
  // An empty text is shorter than the suffix and belongs with the others.
  const auto [none, all] = partition_by_suffix({"x", ""}, {".exe"});
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(all.size(), 2U);
}

TEST(ListHelpers, FragmentsNormalizeSpaceCaseAndCommas) {
  // The space before the second comma is kept, while the one after it goes.
  EXPECT_EQ(normalize_sql_fragment("  CREATE\tINDEX  ON T (A,  B , C)  "), "create index on t (a,b ,c)");
  EXPECT_EQ(normalize_sql_fragment(" \t\n "), "");
  // A non-ASCII letter shows that the lower-casing goes beyond ASCII.
  EXPECT_EQ(normalize_sql_fragment("ÄB"), "äb");
}

}  // namespace
}  // namespace pelmar
