// The story-map link check and record follow as commands over a SQLite file:
// the outcome stored and only the checked link rewritten; a sampled row to
// follow, and the refusals that send no value of a hidden key.
#include <algorithm>
#include <fstream>
#include <iterator>

#include "datamap/ids.hpp"
#include "datamap_cmd/datamap_cmd_test_support.hpp"
#include "datamap_cmd/story_link_commands.hpp"
#include "drivers/sqlite/sqlite_test_support.hpp"
#include "storymap/story_store.hpp"

namespace pelmar::datamap_cmd_test {
namespace {

// Each table serves one case below. The three orders reference customers that exist, so the l1
// check can be confirmed; vault's key column matches the secret_* pattern set in the constructor;
// loose has columns but no key; nothing_yet has a key but no rows. The vault key 98765 appears
// nowhere else in the fixture, so finding it in an answer means the hidden key got out.
constexpr std::string_view kFixture = R"sql(
CREATE TABLE customers (id INTEGER PRIMARY KEY, name TEXT);
CREATE TABLE orders (id INTEGER PRIMARY KEY, customer_id INTEGER REFERENCES customers(id));
CREATE TABLE vault (secret_key INTEGER PRIMARY KEY, note TEXT);
CREATE TABLE loose (a INTEGER, b INTEGER);
CREATE TABLE nothing_yet (id INTEGER PRIMARY KEY);
INSERT INTO customers VALUES (1, 'Ada'), (2, 'Bo'), (3, 'Cy');
INSERT INTO orders VALUES (10, 1), (11, 2), (12, 2);
INSERT INTO vault VALUES (98765, 'n');
INSERT INTO loose VALUES (1, 2);
)sql";

std::string table_id(std::string_view name) { return node_id(NodeKind::table, std::nullopt, name); }

// Two command tables run over one set of states: links dispatches the story-link commands, while
// the fixture's own app answers datamap_follow.
class StoryLinksOnSqlite : public DatamapCommandsFixture {
 protected:
  StoryLinksOnSqlite() {
    // The same states behind both tables, so the follow sees what the link commands left.
    share_states_with(links);
    links.states().manage(stories);
    sqlite_testing::write_fixture(database, kFixture);
    auto lite = profile("lite", "File", Engine::sqlite);
    lite.database = database.string();
    lite.assistant.redact = {"secret_*"};
    save_profiles({lite});
    connect_driver("lite", sqlite_testing::connect_driver(database.string()));
    StoryMap map;
    // The first link has a declared foreign key behind it and is the one checked. The second
    // starts without an edge and must still have none afterwards.
    map.links = {{"l1", table_id("orders"), table_id("customers"), "placed by", std::nullopt, std::nullopt, {}},
                 {"l2", table_id("loose"), table_id("customers"), "guess", std::nullopt, std::nullopt, {}}};
    auto put = put_story_map(*stories, "lite", std::nullopt, map, "chat");
    // A fatal assertion can't be used in a constructor, so a failed put is only recorded here and
    // the line below avoids reading an id from it.
    EXPECT_TRUE(put);
    story = put ? put->id : "";
  }
  // Gives the raw JSON of a resolved call, or "error: " and the message. Parsing with exceptions
  // off lets a rejection that isn't a JSON object come back as its plain text instead of throwing.
  std::string links_answer(std::string_view name, const Json& arguments) {
    const Reply reply = links.call(name, arguments.dump(), "main");
    if (reply.outcome == Reply::Outcome::resolved) return reply.json;
    const Json error = Json::parse(reply.json, nullptr, false);
    return "error: " + (error.is_object() ? error.value("message", reply.json) : reply.json);
  }
  // A file that doesn't exist reads as empty text, so the search for the evidence kind fails the
  // test rather than crashing it.
  std::string evidence_file() {
    std::ifstream in(folder.path() / "maps" / "lite" / "evidence.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::shared_ptr<StoryStore> stories = std::make_shared<StoryStore>(new_story_store(folder.path() / "storymaps"));
  TestApp links{story_link_commands()};
  sqlite_testing::TestFolder data;
  // Members are initialised in declaration order, so this has to stay below data, whose folder it
  // names.
  std::filesystem::path database = data.path() / "story.db";
  std::string story;
};

TEST_F(StoryLinksOnSqlite, ACheckStoresItsOutcomeAndRewritesOnlyThatLink) {
  const Json reply = Json::parse(links_answer("storymap_check_link", {{"id", "lite"}, {"map", story}, {"link", "l1"}}));
  ASSERT_TRUE(reply.contains("result")) << reply;
  EXPECT_EQ(reply["result"]["outcome"], "confirmed");
  // The orders hold customer ids 1, 2 and 2: three rows but two distinct values, so the count
  // isn't one of distinct references.
  EXPECT_EQ(reply["result"]["checked"], 3);
  EXPECT_EQ(reply["link"]["id"], "l1");
  EXPECT_TRUE(reply["link"]["edge"].is_string()) << reply["link"];
  EXPECT_TRUE(std::ranges::any_of(reply["link"]["evidence"],
                                  [](const Json& item) { return item["kind"] == "verified_values"; }))
      << "the rebuilt map carries the stored evidence: " << reply["link"];
  EXPECT_NE(evidence_file().find("verified_values"), std::string::npos);

  // Read back from the store, since the reply alone wouldn't show that the edge was saved.
  auto file = get_story_map(*stories, "lite", story);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->current.links[0].edge, reply["link"]["edge"].get<std::string>());
  EXPECT_EQ(file->current.links[1].edge, std::nullopt) << "the other link is untouched";
  EXPECT_TRUE(file->history.empty()) << "no new version";

  struct Case {
    Json arguments;
    std::string message;
  };
  // Each case has one wrong argument and is otherwise valid, so the message can only come from
  // that argument.
  const std::vector<Case> refusals = {
      {{{"id", "nobody"}, {"map", story}, {"link", "l1"}}, "unknown connection"},
      {{{"id", "lite"}, {"map", story}, {"link", "l9"}}, "That link isn't on this map any more."},
  };
  for (const Case& c : refusals)
    EXPECT_EQ(links_answer("storymap_check_link", c.arguments), "error: " + c.message) << c.arguments;
}

TEST_F(StoryLinksOnSqlite, AFollowStartIsASampledRowTheFollowTakes) {
  const Json start = Json::parse(links_answer("storymap_follow_start", {{"id", "lite"}, {"node", table_id("orders")}}));
  ASSERT_TRUE(start.is_object()) << start;
  EXPECT_EQ(start["table"], table_id("orders"));
  ASSERT_EQ(start["key"].size(), 1U) << start;
  EXPECT_EQ(start["key"][0][0], "id");
  EXPECT_TRUE(start["key"][0][1] == 10 || start["key"][0][1] == 11 || start["key"][0][1] == 12) << start;
  // The start object goes to the follow command unchanged, which proves the two commands agree on
  // its shape. A primary key picks one row.
  const Json followed = body("datamap_follow", {{"id", "lite"}, {"start", start}});
  EXPECT_EQ(followed["tables"][0]["rows"].size(), 1U) << followed;

  struct Case {
    std::string node;
    std::string message;
  };
  const std::vector<Case> refusals = {
      {"t:.missing", "Only a table or view can be followed."},
      {table_id("loose"), "This table has no primary or unique key to follow a record by."},
      {table_id("vault"), "This table is keyed by a hidden column, so a record can't be followed from it."},
      {table_id("nothing_yet"), "This table has no rows to follow."},
  };
  for (const Case& c : refusals) {
    const std::string answer = links_answer("storymap_follow_start", {{"id", "lite"}, {"node", c.node}});
    EXPECT_EQ(answer, "error: " + c.message) << c.node;
    // Checked for each refusal, though only the vault case has this value in its table.
    EXPECT_EQ(answer.find("98765"), std::string::npos);
  }
}

}  // namespace
}  // namespace pelmar::datamap_cmd_test
