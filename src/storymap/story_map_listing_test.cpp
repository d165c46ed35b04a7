#include "storymap/story_map_listing.hpp"

#include <gtest/gtest.h>

#include "records/story_map.hpp"

namespace pelmar {
namespace {

constexpr std::string_view kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Three empty tables and two empty steps are enough, because the list entry takes only their
// counts; these are the 3 and 2 expected below.
StoryFile story_file(std::string id) {
  StoryFile file;
  file.id = std::move(id);
  file.current.title = "Orders";
  file.current.question = "How do orders flow?";
  file.current.created_at = "2024-05-06T07:08:09Z";
  file.current.tables.resize(3);
  file.current.steps.resize(2);
  return file;
}

TEST(StoryMapSummaryOf, ListsOnlyLoadableFilesNamedByCanonicalUuids) {
  std::vector<std::string> loaded;
  // Records every id it is asked for, so the test can tell a file skipped by its name from one
  // that was opened and refused.
  const StoryFileLoader load = [&loaded](std::string_view id) -> Result<StoryFile> {
    loaded.emplace_back(id);
    if (id == "00000000-0000-0000-0000-000000000000") return fail(AppError::query("This table map was deleted."));
    return story_file(std::string(id));
  };
  EXPECT_EQ(story_map_summary_of(std::filesystem::path("/maps/c1") / (std::string(kId) + ".json"), load),
            (StoryMapSummary{std::string(kId), "Orders", "How do orders flow?", "2024-05-06T07:08:09Z", 3, 2}));
  // The names fail in turn on upper-case digits, an upper-case extension, missing hyphens, braces,
  // a further extension and a stem that is no id. The all-zero id is well formed and fails only in
  // the loader, and the last name isn't UTF-8.
  for (const std::string name :
       {"0F8FAD5B-D9CB-469F-A165-70867728950E.json", "0f8fad5b-d9cb-469f-a165-70867728950e.JSON",
        "0f8fad5bd9cb469fa16570867728950e.json", "{0f8fad5b-d9cb-469f-a165-70867728950e}.json",
        "0f8fad5b-d9cb-469f-a165-70867728950e.json.bak", "notes.json", "00000000-0000-0000-0000-000000000000.json",
        "\xff.json"}) {
    EXPECT_EQ(story_map_summary_of(std::filesystem::path("/maps/c1") / name, load), std::nullopt) << name;
  }
  // Just the two well-formed names reached the loader; the other seven were turned away unopened.
  EXPECT_EQ(loaded, (std::vector<std::string>{std::string(kId), "00000000-0000-0000-0000-000000000000"}));
}

TEST(ResolveMapTable, AcceptsOnlyTablesOfTheMap) {
  std::vector<MapTable> tables(1);
  tables[0].node = "t:public.orders";
  const TableResolver resolve = [](std::string_view name) -> Result<std::string> {
    // Stands for a name the resolver itself refuses, whose message must come through untouched.
    if (name == "many") return fail(AppError::query("many names several tables: use one of these ids: a, b"));
    return "t:public." + std::string(name);
  };
  const NameClipper clip = [](std::string_view name, std::size_t limit) { return std::string(name.substr(0, limit)); };
  EXPECT_EQ(resolve_map_table(tables, "orders", resolve, clip).value(), "t:public.orders");
  EXPECT_EQ(resolve_map_table(tables, "many", resolve, clip).error().message,
            "many names several tables: use one of these ids: a, b");
  // The name resolves to an id, but not one of the map's tables. Its 130 letters are cut to 120 in
  // the message.
  const std::string long_name(130, 'x');
  auto refused = resolve_map_table(tables, long_name, resolve, clip);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message,
            std::string(120, 'x') + " isn't one of this map's tables: add it to `tables` first.");
  EXPECT_EQ(refused.error().kind, ErrorKind::queryError);
}

}  // namespace
}  // namespace pelmar
