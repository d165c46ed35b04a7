// What touches a table or column: dollar-quoted bodies, the read/write
// verdict with whole-word column matches, the report's rules for code
// objects, saved queries and history, and the command on a SQLite file.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "datamap/ids.hpp"
#include "datamap_cmd/datamap_cmd_test_support.hpp"
#include "datamap_cmd/touches.hpp"
#include "drivers/sqlite/sqlite_test_support.hpp"

namespace pelmar::datamap_cmd_test::touches {

MapNode table_node(std::string name) {
  MapNode node;
  // The id is built while name still holds its text; the move below must come last.
  node.id = node_id(NodeKind::table, "public", name);
  node.schema = "public";
  node.name = std::move(name);
  return node;
}

// email and email_verified stand side by side so that a substring match on a column name would
// show up as a wrong verdict. Columns are keyed by the node id of their table, as
// resolve_touch_target looks them up.
DataMap shop_map() {
  DataMap map;
  map.nodes = {table_node("users"), table_node("orders")};
  map.columns[map.nodes[0].id] = {"id", "email", "email_verified"};
  map.columns[map.nodes[1].id] = {"id", "user_id"};
  return map;
}

std::string users_email() { return node_id(NodeKind::column, "public", "users", std::string("email")); }

TEST(DollarQuotedBodies, FindsEachBodyOnceAndNoParameters) {
  struct Case {
    std::string sql;
    std::vector<std::string_view> bodies;
  };
  // Beyond the plain cases: parameters aren't tags, an unclosed tag gives nothing, nested tags
  // stay inside the outer body, and a dollar sign as the last character has no next character to
  // look at.
  const std::vector<Case> cases = {
      {"CREATE FUNCTION f() AS $body$ SELECT 1 $body$ LANGUAGE sql", {" SELECT 1 "}},
      {"$$a$$ || $$b$$", {"a", "b"}},
      {"SELECT $1 + $2", {}},
      {"SELECT $tag$ never closed", {}},
      {"$o$ x $i$ y $i$ z $o$", {" x $i$ y $i$ z "}},
      {"ends with $", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(dollar_quoted_bodies(c.sql), c.bodies) << c.sql;
}

TEST(TouchKind, ReadsWritesAndWholeWordColumns) {
  const DataMap map = shop_map();
  const TableNameIndex index = build_name_index(map.nodes);
  struct Case {
    std::string target;
    std::string sql;
    TouchKind kind;
  };
  const std::string users = node_id(NodeKind::table, "public", "users");
  const std::string orders = node_id(NodeKind::table, "public", "orders");
  // The same INSERT is a write for users and a read for orders, and with users on both sides the
  // write wins. For the email column, "SELECT *" counts because the text mentions EMAIL in another
  // case, while email_verified alone doesn't count.
  const std::vector<Case> cases = {
      {users, "INSERT INTO users (id) SELECT user_id FROM orders", TouchKind::writes},
      {orders, "INSERT INTO users (id) SELECT user_id FROM orders", TouchKind::reads},
      {users, "INSERT INTO users SELECT * FROM users", TouchKind::writes},
      {users, "SELECT 1 FROM orders", TouchKind::none},
      {users_email(), "SELECT * FROM users WHERE EMAIL IS NOT NULL", TouchKind::reads},
      {users_email(), "SELECT email_verified FROM users", TouchKind::none},
      {users_email(), "UPDATE users SET email = NULL", TouchKind::writes},
  };
  for (const Case& c : cases) {
    auto target = resolve_touch_target(map, c.target);
    ASSERT_TRUE(target) << c.target;
    // The statement is passed beside its references because the column check also searches the
    // text.
    EXPECT_EQ(touch_kind(extract_table_refs(c.sql, Engine::postgres, index), c.sql, *target), c.kind) << c.sql;
  }
}

TEST(ResolveTouchTarget, ColumnsLeadToTheirTableAndRefusalsNameTheirCause) {
  const DataMap map = shop_map();
  auto column = resolve_touch_target(map, users_email());
  ASSERT_TRUE(column);
  EXPECT_EQ(column->table, node_id(NodeKind::table, "public", "users"));
  EXPECT_EQ(column->column, "email");
  // "Email" fails on case alone. The routine f gets the same message as the missing table, since
  // its id is looked up as a table, and a bare "users" doesn't parse as a node id at all.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {node_id(NodeKind::column, "public", "users", std::string("Email")), "That column isn't in this database's map."},
      {node_id(NodeKind::routine, "public", "f", std::nullopt, std::string()),
       "That table isn't in this database's map."},
      {node_id(NodeKind::table, "public", "gone"), "That table isn't in this database's map."},
      {"users", "not an object of this database"},
  };
  for (const auto& [id, message] : refused) {
    auto target = resolve_touch_target(map, id);
    ASSERT_FALSE(target) << id;
    EXPECT_EQ(target.error().message, message) << id;
  }
}

// signature means the attached table for a trigger and the argument list for a function, as the
// cases below use it.
TouchingObject object(ObjectKind kind, std::string name, std::string definition,
                      std::optional<std::string> signature = std::nullopt) {
  return {DbObject{"public", std::move(name), kind, std::move(signature), std::nullopt}, std::move(definition)};
}

TEST(TouchesFrom, ObjectsSavedQueriesAndHistoryInTheirOrderAndCaps) {
  const DataMap map = shop_map();
  auto target = resolve_touch_target(map, node_id(NodeKind::table, "public", "users"));
  ASSERT_TRUE(target);
  // Three of these must stay out: the view Users has the target's own name apart from case,
  // users_touch names users only as the table it is attached to, and v_orders doesn't mention it.
  // users_audit is kept because it also writes users, and the DELETE in refresh_totals stands
  // inside a dollar-quoted body.
  const std::vector<TouchingObject> objects = {
      object(ObjectKind::view, "Users", "CREATE VIEW Users AS SELECT * FROM users"),
      object(ObjectKind::trigger, "users_touch", "CREATE TRIGGER users_touch AFTER INSERT ON users ...", "users"),
      object(ObjectKind::trigger, "users_audit",
             "CREATE TRIGGER users_audit BEFORE UPDATE ON users "
             "EXECUTE FUNCTION x(); UPDATE users SET id = id",
             "users"),
      object(ObjectKind::function, "refresh_totals",
             "CREATE FUNCTION refresh_totals() RETURNS void AS $fn$ DELETE FROM users; $fn$ LANGUAGE sql", "()"),
      object(ObjectKind::event, "nightly", "DELETE FROM users"),
      object(ObjectKind::view, "v_orders", "SELECT * FROM orders"),
  };
  // The second entry has no relative path, so its label must fall back to the full path.
  std::vector<LibraryEntry> library(2);
  library[0].path = "/q/a.sql";
  library[0].rel = "a.sql";
  library[0].text = "SELECT * FROM users";
  library[1].path = "/q/b.sql";
  library[1].text = "DELETE FROM users";
  std::vector<HistoryEntry> history;
  // Seven reads with start times 0 to 6, of which the newest five (6 down to 2) should stay. The
  // odd columns mark the ends: email is the newest, email_verified the oldest.
  for (int i = 0; i < 7; ++i) {
    const std::string_view column = i == 6 ? "email" : i == 0 ? "email_verified" : "id";
    history.push_back({"c", fmt::format("SELECT {} FROM users", column), i, 1, "ok", {}, {}, {}});
  }
  // The unclosed dollar quote keeps the statement from being reduced, so the withheld text is
  // expected as its label. As a write it has its own limit and isn't pushed out by the seven
  // reads.
  history.push_back({"c", "UPDATE users SET id = $x$ never closed", 3, 1, "ok", {}, {}, {}});

  const TouchesResult result = touches_from(objects, library, history, map, *target, Engine::postgres);
  EXPECT_EQ(result.target, "users");
  // Puts each entry on one line, with "-" for a missing node, so a failed comparison prints
  // readable lists.
  const auto summary = [](const std::vector<TouchEntry>& entries) {
    std::vector<std::string> lines;
    for (const TouchEntry& e : entries)
      lines.push_back(e.kind + "|" + e.label + "|" + e.node.value_or("-") + "|" + e.detail);
    return lines;
  };
  // Objects come in the order given, then the saved query, then history; the event has no node id.
  EXPECT_EQ(summary(result.writes),
            (std::vector<std::string>{
                "trigger|users_audit|" + node_id(NodeKind::trigger, "public", "users_audit") +
                    "|trigger users_audit writes it",
                "routine|refresh_totals|" +
                    node_id(NodeKind::routine, "public", "refresh_totals", std::nullopt, std::string("()")) +
                    "|function refresh_totals writes it",
                "routine|nightly|-|event nightly writes it",
                "saved_query|/q/b.sql|-|writes it",
                "history|[query text withheld]|-|you ran it (writes)",
            }));
  // One saved query and the five newest of the seven reads.
  ASSERT_EQ(result.reads.size(), 6U);
  EXPECT_EQ(summary(result.reads)[0], "saved_query|a.sql|-|reads it");
  EXPECT_EQ(result.reads[1].detail, "you ran it (reads)");
  EXPECT_EQ(result.reads[1].label, "SELECT email FROM users") << "newest first";
  for (const TouchEntry& e : result.reads) EXPECT_EQ(e.label.find("email_verified"), std::string::npos) << "the oldest";

  std::vector<TouchingObject> many;
  // 250 matching views against a limit of 200 leave v0 to v199, which shows that the cut is made
  // at the end.
  for (int i = 0; i < 250; ++i) many.push_back(object(ObjectKind::view, fmt::format("v{}", i), "SELECT * FROM users"));
  const TouchesResult capped = touches_from(many, library, {}, map, *target, Engine::postgres);
  ASSERT_EQ(capped.reads.size(), 200U);
  EXPECT_EQ(capped.reads.back().label, "v199");
}

TEST(TouchesFrom, MysqlNodesHaveNoSchema) {
  const DataMap map = shop_map();
  auto target = resolve_touch_target(map, node_id(NodeKind::table, "public", "users"));
  ASSERT_TRUE(target);
  // The view is given with the schema public, and its node id must still come out without one
  // under MySQL. The target keeps its schema, so matching isn't affected.
  const TouchesResult result =
      touches_from({object(ObjectKind::view, "v", "SELECT * FROM public.users")}, {}, {}, map, *target, Engine::mysql);
  ASSERT_EQ(result.reads.size(), 1U);
  EXPECT_EQ(result.reads[0].node, node_id(NodeKind::view, std::nullopt, "v"));
}

// Runs the command against a real SQLite file, so the definitions come from the driver's own
// search.
class TouchesOnSqlite : public DatamapCommandsFixture {
 protected:
  TouchesOnSqlite() {
    // users_log is attached to users and only reads it, while audit_fill is attached to audit and
    // writes users. The pair covers both sides of the rule for a trigger's own table.
    sqlite_testing::write_fixture(database, R"sql(
CREATE TABLE users (id INTEGER PRIMARY KEY, email TEXT, email_verified INTEGER);
CREATE TABLE audit (id INTEGER PRIMARY KEY, note TEXT);
CREATE VIEW v_mail AS SELECT email FROM users;
CREATE VIEW v_verified AS SELECT email_verified FROM users;
CREATE TRIGGER users_log AFTER UPDATE ON users BEGIN INSERT INTO audit (note) SELECT email FROM users; END;
CREATE TRIGGER audit_fill AFTER INSERT ON audit BEGIN UPDATE users SET email = NULL WHERE id = NEW.id; END;
)sql");
    auto lite = profile("lite", "File", Engine::sqlite);
    lite.database = database.string();
    save_profiles({lite});
    connect_driver("lite", sqlite_testing::connect_driver(database.string()));
  }
  // data must be declared before database, because members are initialized in declaration order
  // and the path is built from the folder.
  conn_io_test::TestFolder data;
  std::filesystem::path database = data.path() / "touch.db";
};

TEST_F(TouchesOnSqlite, ListsDefinitionsLibraryAndHistoryForAColumn) {
  const std::filesystem::path queries = folder.path() / "queries";
  std::filesystem::create_directories(queries);
  // Padding with spaces brings the file to exactly the size limit without changing the statement;
  // the second file is one byte longer.
  std::string at_limit = "SELECT email FROM users ";
  at_limit.resize(262144, ' ');
  conn_io_test::write_file(queries / "at_limit.sql", at_limit);
  conn_io_test::write_file(queries / "over_limit.sql", at_limit + " ");
  ASSERT_TRUE(history->add_entry({"lite", "SELECT email FROM users", 5, 1, "ok", {}, {}, {}}));

  const Json reply =
      body("datamap_touches",
           {{"id", "lite"}, {"node", node_id(NodeKind::column, std::nullopt, "users", std::string("email"))}});
  std::vector<std::string> reads;
  for (const Json& e : reply["reads"])
    reads.push_back(e["kind"].get<std::string>() + ":" + e["label"].get<std::string>());
  std::vector<std::string> writes;
  for (const Json& e : reply["writes"])
    writes.push_back(e["kind"].get<std::string>() + ":" + e["label"].get<std::string>());
  EXPECT_EQ(reply["target"], "users");
  // Left out are v_verified, whose only column is email_verified, the trigger users_log, which
  // just reads its own table, and over_limit.sql.
  EXPECT_EQ(reads,
            (std::vector<std::string>{"view:v_mail", "saved_query:at_limit.sql", "history:SELECT email FROM users"}))
      << reply.dump();
  // audit_fill is listed because its own table is audit, not the target.
  EXPECT_EQ(writes, (std::vector<std::string>{"trigger:audit_fill"})) << reply.dump();
  // Entry 1 is the saved query, which has no node id; the field is sent as null.
  EXPECT_TRUE(reply["reads"][1]["node"].is_null());
}

TEST_F(TouchesOnSqlite, AnswersWithoutHistoryAndRefusesWhatIsNotInTheMap) {
  const Json reply =
      body("datamap_touches", {{"id", "lite"}, {"node", node_id(NodeKind::table, std::nullopt, "audit")}});
  // With no history added, the reply must still carry both lists as arrays.
  EXPECT_TRUE(reply["reads"].is_array());
  EXPECT_TRUE(reply["writes"].is_array());
  // A table missing from the map is an error, not a report with empty lists.
  EXPECT_EQ(answer("datamap_touches", {{"id", "lite"}, {"node", node_id(NodeKind::table, std::nullopt, "gone")}}),
            "error: That table isn't in this database's map.");
}

}  // namespace pelmar::datamap_cmd_test::touches
