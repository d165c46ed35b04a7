// The assistant's map_follow through the tool entry on a SQLite file: the
// model's text and the panel's card, the argument reader's messages, the
// hidden-column settings, and the text's form and cut.
#include "ai/tools/map_follow_tool.hpp"

#include <gtest/gtest.h>

#include "ai/tools/chat_map_test_support.hpp"

namespace pelmar {
namespace map_follow_test {
namespace {

using Json = nlohmann::json;

// One chain runs customers 1, orders 7, order_lines 1 and 2, so a walk from the order meets both a
// parent and a child, while lonely has no links at all. SQLite's printf repeats the character up
// to the given precision, which makes the second lonely body 50,000 characters long, more than the
// 40,000 of kFollowTextChars.
constexpr std::string_view kFixture = R"sql(
CREATE TABLE customers (id INTEGER PRIMARY KEY, name TEXT, password TEXT);
CREATE TABLE orders (id INTEGER PRIMARY KEY, customer_id INTEGER REFERENCES customers(id), total REAL);
CREATE TABLE order_lines (id INTEGER PRIMARY KEY, order_id INTEGER REFERENCES orders(id), qty INTEGER);
CREATE TABLE lonely (id INTEGER PRIMARY KEY, body TEXT);
INSERT INTO customers VALUES (1, 'ann', 'hunter2-planted');
INSERT INTO orders VALUES (7, 1, 12.5);
INSERT INTO order_lines VALUES (1, 7, 2), (2, 7, 3);
INSERT INTO lonely VALUES (1, 'x'), (2, printf('%.50000c', 'y'));
)sql";
// Has to stay equal to the password inserted by kFixture. If the two drift apart, the checks that
// this text is absent pass without proving anything.
constexpr std::string_view kPlanted = "hunter2-planted";

class MapFollowTool : public chat_map_testing::ChatMapFixture {
 protected:
  void SetUp() override { open_chat_connection(kFixture); }
};

TEST_F(MapFollowTool, AnswersTheModelAndThePanel) {
  struct Case {
    Json arguments;
    std::string summary;
    std::string_view in_text;
  };
  // The tables in the summary don't include the starting one. From orders, depth 1 still gives 2,
  // because customers and order_lines are both one hop away; from customers it gives 1 (orders),
  // and the lines lie one hop further, hence the stop message. The array form gives the arguments
  // by position and may leave out trailing optional ones. A key that matches no row is an answer
  // with 0 rows, not an error.
  const std::vector<Case> cases = {
      {Json{{"table", "orders"}, {"key", {{"id", 7}}}}, "followed one row of orders through 2 table(s)",
       "Followed 2 from one row of orders.\n\n## orders — 1 row(s), start\n\ncolumns: id, customer_id, total\n- 7 | 1 "
       "| 12.5"},
      {Json{{"table", "orders"}, {"key", {{"id", 7}}}, {"depth", 1}}, "followed one row of orders through 2 table(s)",
       "## order_lines — 2 row(s), hop 1 (child via "},
      {Json::array({"customers", {{"id", 1}}, 1}), "followed one row of customers through 1 table(s)",
       "\n\nStopped: depth 1 reached"},
      {Json{{"table", "lonely"}, {"key", {{"id", 1}}}, {"include_observed", true}},
       "followed one row of lonely through 0 table(s)", "## lonely — 1 row(s), start"},
      {Json{{"table", "orders"}, {"key", {{"id", "x"}}}}, "followed one row of orders through 0 table(s)",
       "## orders — 0 row(s), start"},
  };
  for (const Case& test : cases) {
    const ToolCallResult result = call_assistant_tool(context_, "map_follow", test.arguments);
    // EXPECT rather than ASSERT, so one failing case doesn't hide the results of those after it;
    // each message carries its arguments to tell them apart.
    EXPECT_FALSE(result.is_error) << test.arguments << ": " << result.text;
    EXPECT_EQ(result.ui, (Json{{"kind", "summary"}, {"text", test.summary}})) << test.arguments;
    EXPECT_NE(result.text.find(test.in_text), std::string::npos) << test.arguments << ":\n" << result.text;
  }
}

TEST_F(MapFollowTool, BadArgumentsAreRefusedBeforeAnythingIsRead) {
  struct Case {
    Json arguments;
    std::string expected;
  };
  // The cases with the "invalid arguments:" prefix fail while the argument record is read: 300 is
  // over the 255 of a u8, and 2.0 is refused for being a floating-point value although it is
  // whole. The last two have a well-formed record and fail on the key itself, which is empty or
  // names a column that is no key of orders.
  const std::vector<Case> cases = {
      {Json{{"table", "orders"}, {"key", {{"id", 7}}}, {"depth", 300}},
       "invalid arguments: invalid value: integer `300`, expected u8"},
      {Json{{"table", "orders"}, {"key", {{"id", 7}}}, {"depth", -1}},
       "invalid arguments: invalid value: integer `-1`, expected u8"},
      {Json{{"table", "orders"}, {"key", {{"id", 7}}}, {"depth", 2.0}},
       "invalid arguments: invalid type: floating point `2.0`, expected u8"},
      {Json{{"table", "orders"}, {"key", Json::array({"id", 7})}},
       "invalid arguments: invalid type: sequence, expected a map"},
      {Json{{"table", "orders"}}, "invalid arguments: missing field `key`"},
      {Json::array({"orders"}), "invalid arguments: invalid length 1, expected struct FollowArgs with 4 elements"},
      {Json{{"table", "orders"}, {"key", Json::object()}},
       "Give the row's key: every column of its primary (or a unique) key."},
      {Json{{"table", "orders"}, {"key", {{"total", 12.5}}}}, "Give every column of a key of orders: id."},
  };
  for (const Case& test : cases) {
    const ToolCallResult result = call_assistant_tool(context_, "map_follow", test.arguments);
    EXPECT_TRUE(result.is_error) << test.arguments;
    EXPECT_EQ(result.text, test.expected) << test.arguments;
  }
}

TEST_F(MapFollowTool, AHidingConnectionEntersTablesForTheirVisibleColumnsOnly) {
  const ToolCallResult result =
      call_assistant_tool(hiding(), "map_follow", Json{{"table", "orders"}, {"key", {{"id", 7}}}});
  // ASSERT here, since an error text would also lack the planted password and let the absence
  // checks below pass.
  ASSERT_FALSE(result.is_error) << result.text;
  EXPECT_NE(result.text.find("## customers — 1 row(s), hop 1 (parent via "), std::string::npos) << result.text;
  // The hidden column is missing from the header as well, not just masked in the cells, so the
  // model isn't told that it exists.
  EXPECT_NE(result.text.find("columns: id, name\n"), std::string::npos) << result.text;
  EXPECT_EQ(result.text.find(kPlanted), std::string::npos);
  // The card travels separately from the text, so it needs its own check.
  EXPECT_EQ(result.ui.dump().find(kPlanted), std::string::npos);

  // Settings that can't be read stop a hiding connection, not one that hides nothing; the dispatcher's second
  // read fails as well, so nothing is returned.
  ToolContext unreadable = hiding();
  // Without the cache the tool itself fails first, but its own message (kFollowGateUnreadable,
  // "nothing was followed") isn't the one that comes out: run_map_tool reads the settings again
  // after a failure and puts its fixed text in place of the tool's.
  unreadable.policy_cache = nullptr;
  EXPECT_EQ(call_assistant_tool(unreadable, "map_follow", Json{{"table", "orders"}, {"key", {{"id", 7}}}}).text,
            "The hidden-column settings of this connection couldn't be read, so nothing was returned.");
  ToolContext plain = context_;
  plain.policy_cache = nullptr;
  EXPECT_FALSE(call_assistant_tool(plain, "map_follow", Json{{"table", "orders"}, {"key", {{"id", 7}}}}).is_error);
}

// Settings that hide *password* only at their last read, once the tool's own steps are over: what the steps read
// under the earlier settings is written under the later ones (rows without the column), or not at all (counts).
TEST_F(MapFollowTool, AColumnHiddenWhileTheToolRanDoesNotReachTheAssistant) {
  const ConnectionConfig saved = context_.connection;
  auto reads = std::make_shared<int>(0);
  // Zero means never hide: the counter is raised before it is compared, so the first read already
  // compares 1.
  auto hide_from = std::make_shared<int>(0);
  // A copy, so that the replaced settings function doesn't touch the services held by context_.
  // The counters are shared pointers because the lambda and the loop below must see the same
  // numbers.
  auto services = std::make_shared<ChatMapServices>(*context_.map_services);
  services->settings = [saved, reads, hide_from]() -> std::optional<ConnectionConfig> {
    ConnectionConfig settings = saved;
    // Hides on exactly one read, the one whose number is in hide_from; the reads before it get the
    // saved settings.
    if (++*reads == *hide_from) settings.assistant.redact = {"*password*"};
    return settings;
  };
  ToolContext changing = context_;
  changing.map_services = services;
  struct Case {
    std::string_view name;
    Json arguments;
    std::string_view shown;  // in the answer under the later settings; empty: refused
  };
  // The two ways a tool can take a late change: map_follow still has its rows and can write them
  // again without the column, while map_subject is refused outright.
  const Case cases[] = {
      {"map_follow", Json{{"table", "orders"}, {"key", {{"id", 7}}}}, "columns: id, name\n- 1 | ann"},
      {"map_subject", Json{{"table", "customers"}, {"key", {{"id", 1}}}}, ""},
  };
  for (const Case& c : cases) {
    *reads = 0;
    *hide_from = 0;
    // A first run with nothing hidden, to learn how many times one call reads the settings.
    const ToolCallResult plain = call_assistant_tool(changing, c.name, c.arguments);
    ASSERT_FALSE(plain.is_error) << c.name << ": " << plain.text;
    // Shows that the password does reach the text while nothing hides it; without this the later
    // absence would prove little.
    if (c.name == "map_follow") {
      EXPECT_NE(plain.text.find(kPlanted), std::string::npos) << plain.text;
    }
    // The count of the first run becomes the number of the read that hides. If a call reads the
    // settings three times, reads 1 and 2 of the second run show the column and read 3 hides it.
    const int per_call = *reads;
    *reads = 0;
    *hide_from = per_call;
    const ToolCallResult later = call_assistant_tool(changing, c.name, c.arguments);
    // An equal count confirms that the hiding read was the last one of the call, which is the
    // situation this test is about.
    EXPECT_EQ(*reads, per_call) << c.name;
    EXPECT_EQ(later.text.find(kPlanted), std::string::npos) << c.name;
    // The column's name must be gone too, from the refusal text as much as from the rows.
    EXPECT_EQ(later.text.find("password"), std::string::npos) << c.name << ": " << later.text;
    if (c.shown.empty()) {
      EXPECT_TRUE(later.is_error) << c.name;
      EXPECT_EQ(later.text,
                "The hidden-column settings of this connection changed while the tool ran, so nothing was returned: "
                "call it again.");
    } else {
      EXPECT_FALSE(later.is_error) << c.name << ": " << later.text;
      EXPECT_NE(later.text.find(c.shown), std::string::npos) << c.name << ": " << later.text;
    }
  }
}

TEST_F(MapFollowTool, TheTextIsCutAtFortyThousandCharacters) {
  // Row 2 holds the 50,000-character body, so this single cell already goes past the limit.
  const ToolCallResult result =
      call_assistant_tool(context_, "map_follow", Json{{"table", "lonely"}, {"key", {{"id", 2}}}});
  ASSERT_FALSE(result.is_error) << result.text.substr(0, 200);
  // A cut text ends in a marker with the number of characters left out, in the form "… (+N
  // chars)". The end and the start of the marker are checked apart, so the test doesn't depend on
  // N.
  EXPECT_TRUE(result.text.ends_with(" chars)")) << result.text.substr(result.text.size() - 40);
  EXPECT_NE(result.text.find("\u2026 (+"), std::string::npos);
}

TEST(FollowedRowsText, CountsHopsMaskedColumnsAndStops) {
  // Built by hand, so the form of the text is tested without a connection or a walk through real
  // tables.
  DataMap map;
  // t:.gone is left out of the nodes on purpose: its heading below then shows the bare id in place
  // of a name.
  map.nodes = {{"t:.orders", NodeKind::table, std::nullopt, "orders", {}, {}, {}, {}},
               {"t:.lines", NodeKind::table, std::nullopt, "lines", {}, {}, {}, {}}};
  // The three tables cover the three forms of the count: a total equal to the rows shown gives "1
  // row(s)", a larger one gives "2 of 1,234,567", and an absent total gives "1 of 100,000+". The
  // cells cover plain text without quotes, an object written as compact JSON, and null.
  FollowResult result{"t:.orders",
                      {{"t:.orders", 0, "", "start", {"id", "note"}, {{7, "a"}}, 1, false, {"note"}, std::nullopt},
                       {"t:.lines",
                        1,
                        "e1",
                        "child",
                        {"id", "doc"},
                        {{1, {{"k", true}}}, {2, nullptr}},
                        1234567,
                        true,
                        {},
                        std::nullopt},
                       {"t:.gone", 2, "e2", "parent", {"id"}, {{3}}, std::nullopt, true, {}, std::nullopt}},
                      {"e1", "e2"},
                      {"cycle at lines", "depth 2 reached"}};
  // Compared whole, so blank lines, separators and the order of the sections are part of what is
  // checked.
  EXPECT_EQ(followed_rows_text(map, result),
            "Followed 2 from one row of orders.\n\n"
            "## orders — 1 row(s), start\n\ncolumns: id, note\n- 7 | a\n(masked by the user's policy: note)\n\n"
            "## lines — 2 of 1,234,567 row(s), hop 1 (child via e1)\n\ncolumns: id, doc\n- 1 | {\"k\":true}\n- 2 | "
            "null\n\n"
            "## t:.gone — 1 of 100,000+ row(s), hop 2 (parent via e2)\n\ncolumns: id\n- 3\n\n"
            "Stopped: cycle at lines; depth 2 reached");
}

}  // namespace
}  // namespace map_follow_test
}  // namespace pelmar
