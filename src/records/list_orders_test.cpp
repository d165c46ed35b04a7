/*
 * Sorts small, deliberately shuffled lists and compares the whole resulting order. The domain,
 * table statistics and audit file lists go through their own in-place functions; the other
 * comparisons are run by the local helper through stable_order. Where elements are awkward to
 * compare directly, a test collects one telling field from each and checks that sequence. The
 * inputs are chosen so that each deciding key, and where it matters a tie, changes the result.
 */
#include "records/list_orders.hpp"

#include <gtest/gtest.h>

#include "records/data_map.hpp"
#include "records/schema_records.hpp"
#include "records/server_info.hpp"

namespace pelmar {
namespace {

// Takes the list by value, so the caller's constant list stays as it is and the sorted copy is
// returned. The item serves as its own key; the explicit reference return type keeps the lambda
// from copying an item at each comparison.
template <class Item, class Before>
std::vector<Item> ordered(std::vector<Item> items, Before before) {
  stable_order(
      items, [](const Item& item) -> const Item& { return item; }, before);
  return items;
}

TEST(ListOrders, DomainClustersBySizeThenFirstName) {
  // "Orders" precedes "items" at equal size because 'O' (79) is a smaller byte than 'i' (105). The
  // empty cluster checks that the comparison copes without a first name and goes last.
  std::vector<std::vector<std::string>> clusters = {
      {"items", "x", "y"}, {"a"}, {"Orders", "p", "q"}, {"b", "c", "d", "e"}, {}};
  order_domain_clusters(clusters);
  EXPECT_EQ(clusters, (std::vector<std::vector<std::string>>{
                          {"b", "c", "d", "e"}, {"Orders", "p", "q"}, {"items", "x", "y"}, {"a"}, {}}));
}

TEST(ListOrders, SqliteTableStatsBySizeThenRowsAbsentLast) {
  const auto stats = [](std::string name, std::optional<std::int64_t> bytes, std::optional<std::int64_t> rows) {
    TableStats table;
    table.name = std::move(name);
    table.total_bytes = bytes;
    table.rows = rows;
    return table;
  };
  // A million rows don't lift "no_size" above tables with a known size, since rows count only
  // between equal sizes. "small" and "tie" have equal keys and must keep their input order, which
  // checks that the sort is stable.
  std::vector<TableStats> tables = {stats("no_size", std::nullopt, 1000000),
                                    stats("small", 10, 5),
                                    stats("big_few", 100, 1),
                                    stats("big_many", 100, 50),
                                    stats("big_unknown", 100, std::nullopt),
                                    stats("nothing", std::nullopt, std::nullopt),
                                    stats("tie", 10, 5)};
  order_sqlite_table_stats(tables);
  std::vector<std::string> names;
  for (const TableStats& table : tables) names.push_back(table.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"big_many", "big_few", "big_unknown", "small", "tie", "no_size", "nothing"}));
}

TEST(ListOrders, LibraryEntriesWithoutRelativePathFirst) {
  using Rel = std::optional<std::string>;
  // Bytes decide: 'B' is 66, 'a' is 97 and 'b' is 98, so a file in a folder gets no special place.
  EXPECT_EQ(ordered(std::vector<Rel>{"b.sql", std::nullopt, "B.sql", "a/z.sql"}, library_entry_before),
            (std::vector<Rel>{std::nullopt, "B.sql", "a/z.sql", "b.sql"}));
}

TEST(ListOrders, AuditDayFilesByComponents) {
  // The b and b-c folders tell component order from plain text order, and the upper-case B folder
  // shows that case matters.
  std::vector<std::filesystem::path> files = {"/a/b-c/x", "/a/b/z", "/a/b/y", "/a/B/z"};
  order_audit_day_files(files);
  EXPECT_EQ(files, (std::vector<std::filesystem::path>{"/a/B/z", "/a/b/y", "/a/b/z", "/a/b-c/x"}));
}

TEST(ListOrders, ImpactEntriesStrongerFirstThenText) {
  // The entry without a strength ties with the assumed one, so their texts decide and "0" comes
  // before "a". The two observed entries check the same rule for a strength that is given.
  const std::vector<ImpactOrderKey> keys = {{std::nullopt, "a"},         {LinkStrength::observed, "z"},
                                            {LinkStrength::proven, "m"}, {LinkStrength::assumed, "0"},
                                            {LinkStrength::claim, "c"},  {LinkStrength::observed, "b"}};
  std::vector<std::string_view> texts;
  // The sorted list lives only as long as the loop, but the collected views point at string
  // literals and stay valid after it.
  for (const ImpactOrderKey& key : ordered(keys, impact_entry_before)) texts.push_back(key.text);
  EXPECT_EQ(texts, (std::vector<std::string_view>{"m", "b", "z", "c", "0", "a"}));
}

TEST(ListOrders, StoryMapsMostRecentFirstThenId) {
  // 12:00 at +02:00 is the same instant as 10:00Z, so "a" and "b" tie and go by id. "d" is half a
  // second later and precedes both, and the text that is no time goes last.
  const std::vector<StoryMapOrderKey> keys = {{"2024-01-01T10:00:00Z", "b"},
                                              {"2024-01-02T09:00:00Z", "c"},
                                              {"2024-01-01T12:00:00+02:00", "a"},
                                              {"2024-01-01T10:00:00.5Z", "d"},
                                              {"not a time", "e"}};
  std::vector<std::string_view> ids;
  for (const StoryMapOrderKey& key : ordered(keys, story_map_before)) ids.push_back(key.id);
  EXPECT_EQ(ids, (std::vector<std::string_view>{"c", "d", "a", "b", "e"}));
}

TEST(ListOrders, PlanStatementsByPhaseRankItemAndPosition) {
  // The columns statement has the lowest rank and positions yet ends up last, because its phase
  // outweighs them. Rank 1 likewise beats rank 5 despite the larger item position.
  const std::vector<PlanStatementOrderKey> keys = {{MigrationPhase::columns, 0, 0, 0},
                                                   {MigrationPhase::dropKeys, 5, 9, 1},
                                                   {MigrationPhase::dropKeys, 5, 9, 0},
                                                   {MigrationPhase::dropKeys, 1, 10, 0},
                                                   {MigrationPhase::dropKeys, 5, 2, 3}};
  std::vector<std::size_t> shape;
  for (const PlanStatementOrderKey& key : ordered(keys, plan_statement_before)) {
    // Packs both positions into one number, which works while the inner position is below 10: item
    // 2, position 3 becomes 23.
    shape.push_back(key.item_position * 10 + key.position_in_item);
  }
  EXPECT_EQ(shape, (std::vector<std::size_t>{100, 23, 90, 91, 0}));
}

TEST(ListOrders, JunctionLinksByTheirThreeTexts) {
  const std::vector<JunctionOrderKey> keys = {{"j", "b", "a"}, {"J", "z", "z"}, {"j", "a", "z"}, {"j", "a", "b"}};
  std::vector<std::string> joined;
  for (const JunctionOrderKey& key : ordered(keys, junction_link_before)) {
    // The texts are single letters, so joining them without a separator still identifies each
    // link.
    joined.push_back(std::string(key.junction) + std::string(key.first_table) + std::string(key.second_table));
  }
  EXPECT_EQ(joined, (std::vector<std::string>{"Jzz", "jab", "jaz", "jba"}));
}

}  // namespace
}  // namespace pelmar
