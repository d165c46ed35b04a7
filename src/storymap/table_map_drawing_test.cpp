/*
 * Runs create_table_map calls against a fixed shop map and a story store in a test folder, then
 * reads back what was stored or checks the exact refusal. The fixture supplies the chat: its
 * callbacks count reads of the data map, record each probe's SQL and answer it from a small table
 * of results. Most tests start from one minimal valid call and change a single part, so the
 * changed part explains the outcome. Maps are looked up again by the id in the assistant's text,
 * since that id isn't known beforehand.
 */
#include "storymap/table_map_drawing.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "atomic_file/test_folder.hpp"
#include "storymap/story_map_fixture.hpp"

namespace pelmar {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using atomic_file::testing_support::TestFolder;

// Whether the probe of each table finds a row; a table left out fails its probe.
const std::map<std::string, bool> kRows = {
    {R"("public"."users")", true}, {R"("public"."orders")", false}, {R"("public"."active_users")", true}};

// Step links as lists, never read as objects by the brace syntax.
Json pairs(const std::vector<std::vector<std::string>>& names) {
  // Starts as an explicit array, so an empty `names` gives [] and not null.
  Json list = Json::array();
  for (const auto& pair : names) list.push_back(pair);
  return list;
}

// Three is the fewest steps a map accepts, so taking one away is enough to be refused.
Json three_steps() {
  return Json::array(
      {{{"title", "S1"}, {"text", "one"}}, {{"title", "S2"}, {"text", "two"}}, {{"title", "S3"}, {"text", "three"}}});
}

// Two is likewise the lower limit for lanes; the ids `who` and `what` are the ones that tables in
// these calls refer to.
Json two_lanes() { return Json::array({{{"id", "who"}, {"label", "Who"}}, {{"id", "what"}, {"label", "What"}}}); }

// Two tables in two lanes and a link between them: the smallest valid call.
Json small_call() {
  // Orders is written with its schema because the bare name matches both public.orders and
  // archive.orders and would be refused, while `users` resolves alone. Json::array keeps the
  // single link a list of one object.
  return {
      {"title", "Shop"},
      {"lanes", two_lanes()},
      {"tables", Json::array({{{"name", "users"}, {"lane", "who"}}, {{"name", "public.orders"}, {"lane", "what"}}})},
      {"links", Json::array({{{"from", "public.orders"}, {"to", "users"}}})},
      {"steps", three_steps()}};
}

// Shared state for one test: GoogleTest builds a fresh fixture per test, so stored maps, the read
// count and the recorded probes don't carry over between tests, but they do add up over several
// calls within one.
class TableMapDrawingTest : public ::testing::Test {
 protected:
  // Builds a chat tied to this fixture. Both callbacks capture `this`, so the chat must not
  // outlive the test; chats made by repeated calls share one store, which is how a later call can
  // find an earlier call's map.
  TableMapChat chat(std::optional<std::string> chat_id = "chat-1") {
    TableMapChat chat;
    chat.connection_id = "conn-1";
    chat.engine = Engine::postgres;
    chat.chat_id = std::move(chat_id);
    chat.store = store_;
    chat.chat_map = [this]() -> Result<std::shared_ptr<const DataMap>> {
      // Counted so a test can show that a refusal came before the data map was read.
      ++map_reads_;
      return map_;
    };
    chat.probe_has_rows = [this](std::string_view sql) -> std::optional<bool> {
      // Copied into a string, because the view is only sure to be valid during the call.
      probes_.emplace_back(sql);
      // The whole statement has to match, quoting and LIMIT included; SQL built any other way
      // counts as a failed probe.
      for (const auto& [object, rows] : kRows)
        if (sql == "SELECT 1 AS x FROM " + object + " LIMIT 1") return rows;
      // roles ends here, which stands for a probe that could not be answered.
      return std::nullopt;
    };
    return chat;
  }
  // Creating the store object leaves its folder absent, so a missing root means no save has
  // happened. It tells nothing once a test has stored a map.
  bool nothing_stored() const { return !fs::exists(store_->root); }

  // Declared before `store_`, whose initializer uses this path: members are initialized in
  // declaration order.
  TestFolder folder_;
  std::shared_ptr<const StoryStore> store_ = std::make_shared<StoryStore>(new_story_store(folder_ / "storymaps"));
  std::shared_ptr<const DataMap> map_ = std::make_shared<DataMap>(story_test::shop_map());
  int map_reads_ = 0;
  std::vector<std::string> probes_;
};

// One call with many irregular entries, each followed to its stored form: repeated tables and
// links, a status the probe contradicts, a write without evidence, an unknown icon and untrimmed
// text.
TEST_F(TableMapDrawingTest, DrawsChecksAndStoresAMap) {
  const Json call = {
      {"title", "  Shop\tflow "},
      {"question", "How do orders work?"},
      {"summary", "Users place orders."},
      {"lanes", Json::array({{{"id", "who"}, {"label", "Who"}, {"icon", "USER"}},
                             {{"id", "what"}, {"label", "What"}, {"icon", "rocket"}}})},
      {"tables", Json::array({{{"name", "users"}, {"lane", "who"}, {"status", "empty"}, {"note", "people"}},
                              {{"name", "public.orders"}, {"lane", "what"}},
                              {{"name", "t:public.orders"}, {"lane", "nowhere"}},  // same node: dropped unread
                              {{"name", "roles"}, {"lane", "who"}, {"status", "issue"}},
                              {{"name", "active_users"}, {"lane", "who"}, {"status", "legacy"}}})},
      {"routines",
       Json::array({{{"name", "public.bill"}, {"reads", {"public.orders", "public.orders"}}, {"writes", {"users"}}}})},
      {"links", Json::array({{{"from", "public.orders"}, {"to", "users"}, {"label", "placed by"}},
                             {{"from", "users"}, {"to", "public.orders"}},  // the same pair again
                             {{"from", "users"}, {"to", "users"}},          // to itself
                             {{"from", "roles"}, {"to", "public.orders"}},
                             {{"from", "roles"}, {"to", "users"}}})},
      {"findings",
       Json::array({{{"severity", "warn"}, {"text", "no index"}, {"tables", {"public.orders", "public.orders"}}},
                    {{"text", "fine"}}})},
      {"steps", Json::array({{{"title", "Sign up"}, {"text", "a user"}, {"tables", {"users"}}},
                             {{"title", "Order"},
                              {"text", "an order"},
                              {"links", pairs({{"users", "public.orders"}, {"public.orders", "users"}})},
                              {"routines", {"public.bill"}},
                              {"warn", true}},
                             {{"title", "Roles"}, {"text", "roles"}, {"links", pairs({{"roles", "users"}})}}})},
      {"follow", "  users "},
  };
  auto drawn = run_create_table_map(chat(), call);
  ASSERT_TRUE(drawn) << drawn.error().message;

  // Reads the map back from the store, so the checks below cover what was saved and not just what
  // was returned.
  auto stored = get_story_map(*store_, "conn-1", Json::parse(drawn->text).at("map").get<std::string>());
  ASSERT_TRUE(stored) << stored.error().message;
  const StoryMap& map = stored->current;
  // Keys come out in alphabetical order, as nlohmann::json sorts them. Corrections follow the
  // order routine, link, table status. users was given as empty but its probe finds a row; orders
  // had no status and its probe finds none.
  EXPECT_EQ(drawn->text,
            R"({"corrections":["bill writes users: no code evidence, so it isn't drawn",)"
            R"("roles – public.orders: the database has no evidence for this link, so it is drawn as a guess",)"
            R"("users has rows, so it is shown as in use","orders has no rows, so it is shown as empty"],)"
            R"("map":")" +
                stored->id + R"(","note":"The user sees the map as a card and can play its steps.","version":1})");
  // Five table entries make 4 tables, because public.orders is given twice. The title has lost its
  // outer spaces and its tab has become a space.
  EXPECT_EQ(drawn->card, (Json{{"kind", "tablemap"},
                               {"mapId", stored->id},
                               {"title", "Shop flow"},
                               {"summary", "Users place orders."},
                               {"tables", 4},
                               {"steps", 3},
                               {"issues", 2},
                               {"version", 1}}));
  EXPECT_EQ(stored->chat, "chat-1");
  // The icon is matched without regard to case, so USER becomes user; the unknown rocket falls
  // back to table.
  EXPECT_EQ(map.lanes, (std::vector<Lane>{{"who", "Who", "user"}, {"what", "What", "table"}}));
  // active_users stays legacy although its probe finds a row: rows change `empty` to in use, but
  // don't override legacy.
  EXPECT_EQ(map.tables,
            (std::vector<MapTable>{{"t:public.users", "users", "public", "who", "table", "people", Status::in_use, 10},
                                   {"t:public.orders", "orders", "public", "what", "table", "", Status::empty, 0},
                                   // its probe failed: the status stays
                                   {"t:public.roles", "roles", "public", "who", "table", "", Status::issue, 3},
                                   {"v:public.active_users", "active_users", "public", "who", "table", "",
                                    Status::legacy, std::nullopt}}));
  // One probe per table kept; the repeated public.orders entry costs none.
  EXPECT_EQ(probes_.size(), 4u);
  // The doubled read of public.orders is kept once, and the write to users is gone, matching the
  // first correction.
  EXPECT_EQ(map.routines, (std::vector<MapRoutine>{{"r:public.bill", "bill", "", {"t:public.orders"}, {}}}));
  // Five entries leave three: the reversed orders and users pair counts as the same link, and a
  // link from users to itself is dropped.
  ASSERT_EQ(map.links.size(), 3u);
  // Ids number the links that are kept, so the fourth entry given becomes l2 and the fifth l3.
  EXPECT_EQ(map.links[0].id, "l1");
  EXPECT_EQ(map.links[0].edge, "e-fk");
  EXPECT_EQ(map.links[0].strength, LinkStrength::proven);
  // The first entry of a repeated pair decides direction and label.
  EXPECT_EQ(map.links[0].label, "placed by");
  // No edge and no strength marks a guess. The link is still drawn, and the second correction
  // tells the assistant so.
  EXPECT_EQ(map.links[1], (MapLink{"l2", "t:public.roles", "t:public.orders", "", std::nullopt, std::nullopt, {}}));
  EXPECT_EQ(map.links[2].id, "l3");
  EXPECT_EQ(map.links[2].strength, LinkStrength::assumed);
  // Unlike a routine's reads, a finding's repeated tables are kept as given. A finding without a
  // severity becomes info.
  EXPECT_EQ(map.findings, (std::vector<Finding>{{Severity::warn, "no index", {"t:public.orders", "t:public.orders"}},
                                                {Severity::info, "fine", {}}}));
  // The step names the same pair in both directions; both resolve to l1, which is listed once.
  EXPECT_EQ(map.steps[1], (Step{"Order", "an order", {}, {"l1"}, {"r:public.bill"}, true}));
  EXPECT_EQ(map.steps[2].links, (std::vector<std::string>{"l3"}));
  // Trimmed and resolved to the table's id, like the names in `tables`.
  EXPECT_EQ(map.follow, "t:public.users");
}

// Each case expects one exact message and an untouched store. Several calls break more than one
// rule, which fixes the order in which the checks answer.
TEST_F(TableMapDrawingTest, RefusalsStoreNothing) {
  struct Case {
    std::string_view what;
    Json call;
    std::string message;
  };
  // Copies the small call and sets one top-level key, adding it if absent, so the rest stays
  // valid.
  auto with = [](std::string_view key, Json value) {
    Json call = small_call();
    call[std::string(key)] = std::move(value);
    return call;
  };
  // Swaps the first step and keeps the other two, so the count check passes and the step itself is
  // judged.
  auto with_step = [&](Json step) {
    Json steps = three_steps();
    steps[0] = std::move(step);
    return with("steps", steps);
  };
  // 26 entries named nope and 25 named users: only two distinct names, one of them unknown. The
  // expected answer is still the count of 51, so entries are counted before names are resolved or
  // repeats dropped.
  Json repeated_tables = Json::array();
  for (int i = 0; i < 51; ++i) repeated_tables.push_back({{"name", i % 2 ? "users" : "nope"}, {"lane", "who"}});
  // All 71 are the same pair and would merge into one link; the limit applies to the list as
  // given.
  Json many_links = Json::array();
  for (int i = 0; i < 71; ++i) many_links.push_back({{"from", "users"}, {"to", "public.orders"}});
  // Shared by an unknown id, a blank one and, in a later test, another chat's map.
  const std::string kVersion =
      "There is no table map with that id in this chat: call create_table_map without `map` to make a new one.";

  const Case cases[] = {
      {"arguments as a string", Json(small_call().dump()),
       "invalid arguments: invalid type: string " + Json(small_call().dump()).dump() + ", expected struct MapIn"},
      {"status", with("tables", Json::array({{{"name", "users"}, {"lane", "who"}, {"status", "In_Use"}}})),
       "invalid arguments: unknown variant `In_Use`, expected one of `in_use`, `empty`, `legacy`, `issue`"},
      {"warn", with_step({{"title", "S"}, {"text", "t"}, {"warn", "true"}}),
       R"(invalid arguments: invalid type: string "true", expected a boolean)"},
      {"one lane", with("lanes", Json::array({{{"id", "who"}, {"label", "Who"}}})),
       "Give 2–6 lanes (columns, left to right); got 1."},
      {"51 tables naming one twice", with("tables", repeated_tables),
       "A map holds 1–50 tables; got 51. Narrow the question or split it into several maps."},
      {"no table", with("tables", Json::array()),
       "A map holds 1–50 tables; got 0. Narrow the question or split it into several maps."},
      {"71 links", with("links", many_links), "A map holds at most 70 links; got 71."},
      {"two steps", with("steps", Json::array({three_steps()[0], three_steps()[1]})), "Give 3–12 steps; got 2."},
      {"unknown names together",
       [&] {
         // Problems from tables and routines are gathered into one message, in call order;
         // public.orders resolves and adds no line. The small call's link still names users, which
         // isn't in this list, but unknown names are reported first.
         Json call = with("tables", Json::array({{{"name", "usres"}, {"lane", "who"}},
                                                 {{"name", "orders"}, {"lane", "what"}},
                                                 {{"name", "public.orders"}, {"lane", "what"}}}));
         call["routines"] = Json::array({{{"name", "nope"}}, {{"name", "bill"}}});
         return call;
       }(),
       "Nothing was saved. Fix these names and call again:\n"
       "- usres isn't a table of this database: did you mean users?\n"
       "- orders names several tables: use one of these ids: t:public.orders, t:archive.orders\n"
       "- nope isn't a routine or trigger of this database\n"
       "- bill names several routines: qualify it with its schema"},
      {"a wrong lane wins over unknown names",
       with("tables", Json::array({{{"name", "usres"}, {"lane", "who"}}, {{"name", "users"}, {"lane", "nowhere"}}})),
       "users: lane “nowhere” isn't one of the lanes (who, what)."},
      {"link to a table off the map", with("links", Json::array({{{"from", "roles"}, {"to", "users"}}})),
       "roles isn't one of this map's tables: add it to `tables` first."},
      {"routine read off the map", with("routines", Json::array({{{"name", "public.bill"}, {"reads", {"roles"}}}})),
       "roles isn't one of this map's tables: add it to `tables` first."},
      {"finding table off the map", with("findings", Json::array({{{"text", "x"}, {"tables", {"roles"}}}})),
       "roles isn't one of this map's tables: add it to `tables` first."},
      {"follow off the map", with("follow", "roles"),
       "roles isn't one of this map's tables: add it to `tables` first."},
      {"a step link of three names",
       with_step({{"title", "S\x01one"}, {"text", "t"}, {"links", pairs({{"users", "public.orders", "users"}})}}),
       "step “S one”: each link is a [from, to] pair"},
      {"a step link of one name", with_step({{"title", "S"}, {"text", "t"}, {"links", pairs({{"users"}})}}),
       "step “S”: each link is a [from, to] pair"},
      {"a step link not in links",
       [&] {
         // Both tables are on the map, so with `links` emptied the missing link is the only thing
         // wrong.
         Json call = with_step({{"title", "S"}, {"text", "t"}, {"links", pairs({{"users", "public.orders"}})}});
         call["links"] = Json::array();
         return call;
       }(),
       "step “S”: there is no link between users and public.orders in `links` — add it there first."},
      {"a step routine not drawn", with_step({{"title", "S"}, {"text", "t"}, {"routines", {"public.bill"}}}),
       "step “S”: public.bill isn't one of this map's routines"},
      {"an unknown map", with("map", "0f8fad5b-d9cb-469f-a165-70867728950e"), kVersion},
      {"a map of spaces", with("map", "   "), kVersion},
  };
  // The cases share one store, so a case that saved something would make the later ones fail too;
  // the first one reported is the one to look at.
  for (const auto& [what, call, message] : cases) {
    const auto drawn = run_create_table_map(chat(), call);
    ASSERT_FALSE(drawn) << what;
    EXPECT_EQ(drawn.error().message, message) << what;
    EXPECT_EQ(drawn.error().kind, ErrorKind::queryError) << what;
    EXPECT_TRUE(nothing_stored()) << what;
  }
}

// An empty lane list is refused with neither the data map read nor a table probed, so a malformed
// call costs no database work.
TEST_F(TableMapDrawingTest, CountsAreRefusedBeforeAnyNameIsLookedUp) {
  Json call = small_call();
  call["lanes"] = Json::array();
  ASSERT_FALSE(run_create_table_map(chat(), call));
  EXPECT_EQ(map_reads_, 0);
  EXPECT_TRUE(probes_.empty());

  // The call itself is valid here, which leaves the absent store as the reason for refusal.
  TableMapChat without_store = chat();
  without_store.store.reset();
  EXPECT_EQ(run_create_table_map(without_store, small_call()).error().message,
            "Table maps aren't available in this chat.");
}

TEST_F(TableMapDrawingTest, OnlyTheChatThatMadeAMapReplacesIt) {
  auto first = run_create_table_map(chat("chat-1"), small_call());
  ASSERT_TRUE(first) << first.error().message;
  const std::string id = Json::parse(first->text).at("map");
  // users also had no status, but finding rows there needs no correction; only the empty table is
  // reported.
  EXPECT_EQ(Json::parse(first->text).at("corrections"), Json::array({"orders has no rows, so it is shown as empty"}));

  Json again = small_call();
  again["map"] = id;
  again["title"] = "Shop, again";
  // Another chat and a chat without an id get the same answer as for an id that doesn't exist, so
  // the message doesn't reveal that the map is there.
  for (const auto& other : {std::optional<std::string>("chat-2"), std::optional<std::string>()}) {
    EXPECT_EQ(run_create_table_map(chat(other), again).error().message,
              "There is no table map with that id in this chat: call create_table_map without `map` to make a new "
              "one.");
  }
  // The version becomes 2, not 4: the two refused attempts left no version behind.
  auto second = run_create_table_map(chat("chat-1"), again);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(Json::parse(second->text).at("map"), id);
  EXPECT_EQ(Json::parse(second->text).at("version"), 2);
  EXPECT_EQ(second->card.at("version"), 2);
  const auto stored = get_story_map(*store_, "conn-1", id);
  EXPECT_EQ(stored->current.title, "Shop, again");
  // The replaced version moves to the history, with its old title.
  EXPECT_EQ(stored->history.at(0).title, "Shop");

  // A chat without an id makes new maps only, and they have no chat.
  auto anonymous = run_create_table_map(chat(std::nullopt), small_call());
  ASSERT_TRUE(anonymous);
  EXPECT_FALSE(get_story_map(*store_, "conn-1", Json::parse(anonymous->text).at("map").get<std::string>())->chat);
}

}  // namespace
}  // namespace pelmar
