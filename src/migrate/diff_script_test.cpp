// The scripts and tokens of a selection (held to one fixture file per
// engine: PELMAR_WRITE_FIXTURES=1 writes them anew for review), and the
// diff commands through the dispatcher: kept diffs per window, no token for
// a baseline target or a refused script, a token for a live target.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "commands/test_support.hpp"
#include "conn_io/connection_store.hpp"
#include "datamap/map_cache.hpp"
#include "datamap/map_store.hpp"
#include "datamap_cmd/contract_warnings.hpp"
#include "diff/snapshot_file.hpp"
#include "drivers/mod/driver_stubs.hpp"
#include "drivers/sqlite/sqlite_test_support.hpp"
#include "migrate/diff_commands.hpp"
#include "typemap/typemap_file.hpp"

namespace pelmar {
namespace {

// Fills the fields the samples share and fixes table and kind to "t" and "table"; callers set
// kind, warnings, lossy, manual or risks afterwards. The selected flag decides whether the item is
// in the script when the request names no selection.
PlanItem item(std::string id, std::string action, std::string summary, std::vector<PlanStatement> up,
              std::vector<PlanStatement> down, bool selected = true) {
  PlanItem out;
  out.id = std::move(id);
  out.table = "t";
  out.kind = "table";
  out.action = std::move(action);
  out.summary = std::move(summary);
  out.up = std::move(up);
  out.down = std::move(down);
  out.selected = selected;
  return out;
}

// The last field is false, so the text takes the final check's plain path, through the guard and
// the generator's forms, and not the one for code-object scripts.
PlanStatement at(MigrationPhase phase, std::string sql) { return PlanStatement{phase, 0, std::move(sql), false}; }

// A create with a two-line warning, a lossy column drop, a manual note and
// an unselected table drop.
std::vector<PlanItem> sample_plan(SqlEngine engine) {
  using enum MigrationPhase;
  // Only the statement that adds the dropped column back is spelled differently, with ADD COLUMN
  // for MySQL and plain ADD for the other engines.
  const bool my = engine == SqlEngine::mysql;
  std::vector<PlanItem> items;
  items.push_back(item("create:t", "create", "create table t", {at(createTables, "CREATE TABLE t (id int);")},
                       {at(dropTables, "DROP TABLE t;")}));
  // The line break matters: copied raw after a comment marker, "becomes integer" would start a
  // line of its own and read as SQL. The fixtures hold what is rendered instead.
  items.back().warnings = {"t.id: type int\nbecomes integer"};
  items.push_back(item("alter:u", "alter", "u: drop column c", {at(dropColumns, "ALTER TABLE u DROP COLUMN c;")},
                       {at(columns, my ? "ALTER TABLE u ADD COLUMN c int;" : "ALTER TABLE u ADD c int;")}));
  // A tab in the middle, so the fixtures also pin how a control character in a loss notice comes
  // out.
  items.back().lossy = "u.c: the column's values\tare gone";
  // The up text is one comment line and there is no down text, so this item can add to the script
  // but never to the statement count or to a token.
  items.push_back(item("alter:v", "alter", "v: change type of a",
                       {at(columns, "-- manual: v.a type change needs review (unsafe text: x)")}, {}));
  items.back().manual = true;
  // Passing false leaves this drop out of the default selection; it has to be asked for by its id,
  // as the "all" selection does.
  items.push_back(item("drop:old", "drop", "drop table old", {at(dropTables, "DROP TABLE old;")},
                       {at(createTables, "CREATE TABLE old (id int);")}, false));
  return items;
}

// The enum's own name picks the file, so renaming an engine's enumerator also means renaming its
// fixture.
std::string fixture_path(SqlEngine engine) {
  return std::string(PELMAR_MIGRATE_TESTDATA) + "/scripts/" + std::string(record::enum_name(engine)) + ".txt";
}

// Joins the replies of all selections into one text per engine and compares it byte for byte.
// Tokens are new on each run, so only their presence is written, as yes or no.
TEST(DiffScriptFixtures, EachEngineRendersTheSelectionsAsItsFixture) {
  // No selection and an empty one are different requests: nullopt falls back on the items' own
  // selected flags, while an empty list picks nothing. The third case mixes in an id the plan
  // lacks, and "all" names the ids in reverse plan order, so a script that followed the request's
  // order would show in the fixture.
  const std::vector<std::pair<std::string, std::optional<std::vector<std::string>>>> selections = {
      {"default", std::nullopt},
      {"empty", std::vector<std::string>{}},
      {"manual notes only", std::vector<std::string>{"alter:v", "no-such-item"}},
      {"all", std::vector<std::string>{"drop:old", "alter:v", "alter:u", "create:t"}},
  };
  for (SqlEngine engine : {SqlEngine::mysql, SqlEngine::postgres, SqlEngine::sqlite, SqlEngine::mssql}) {
    // A new store for each engine: four selections with at most one apply and one down token each
    // make eight, which is just what a window may hold.
    DiffResults results;
    // The target "c1" is needed for the tokens; without one, each token line would read "no".
    const KeptDiff diff{sample_plan(engine), "c1", engine};
    std::string rendered;
    for (const auto& [name, selection] : selections) {
      const DiffScriptReply reply = script_reply(results, "main", diff, selection);
      rendered += "==== " + name + ": " + std::to_string(reply.statements) + " statement(s), apply token " +
                  (reply.apply_token ? "yes" : "no") + ", down token " + (reply.down_token ? "yes" : "no") +
                  (reply.refused ? ", refused: " + *reply.refused : "") + "\n";
      rendered += "---- script\n" + reply.script + "---- down script\n" + reply.down_script;
    }
    const std::string path = fixture_path(engine);
    // The temporary stream closes at the end of this statement, so the read below sees the whole
    // file, and a run that writes fixtures compares them with themselves and passes. Binary mode
    // on both sides keeps line endings as they are.
    if (std::getenv("PELMAR_WRITE_FIXTURES") != nullptr) std::ofstream(path, std::ios::binary) << rendered;
    std::ifstream file(path, std::ios::binary);
    // A missing file ends the whole test here, whereas a mismatch below still lets the remaining
    // engines be compared.
    ASSERT_TRUE(file) << path;
    std::stringstream expected;
    expected << file.rdbuf();
    EXPECT_EQ(rendered, expected.str()) << path;
  }
}

// Both ways to lose a token: the check refuses the script, or the diff has no target although its
// script passes.
TEST(DiffScriptReplies, RefusedScriptEarnsNoTokenAndABaselineTargetNone) {
  DiffResults results;
  std::vector<PlanItem> items = sample_plan(SqlEngine::postgres);
  // Two statements in one stored text. The CREATE passes and the DELETE doesn't, and the refusal
  // discards both: the count is 0 and the message quotes the DELETE alone.
  items.front().up.front().sql = "CREATE TABLE t (id int); DELETE FROM t;";
  // The empty braces make an empty optional, not an empty list, so the items' selected flags
  // apply.
  const DiffScriptReply refused = script_reply(results, "main", KeptDiff{items, "c1", SqlEngine::postgres}, {});
  EXPECT_EQ(refused.statements, 0U);
  EXPECT_FALSE(refused.apply_token);
  EXPECT_TRUE(refused.down_token);  // the down script passed its own check
  EXPECT_EQ(refused.refused, std::optional<std::string>("A generated statement failed the final check (not a "
                                                        "statement the migration generator emits here), so "
                                                        "nothing was run: DELETE FROM t;"));
  const DiffScriptReply baseline =
      script_reply(results, "main", KeptDiff{sample_plan(SqlEngine::postgres), std::nullopt, SqlEngine::postgres}, {});
  // The two are the CREATE TABLE and the DROP COLUMN; the manual note holds no statement and the
  // table drop isn't selected. The check passes, so the missing target alone withholds both
  // tokens.
  EXPECT_EQ(baseline.statements, 2U);
  EXPECT_FALSE(baseline.apply_token);
  EXPECT_FALSE(baseline.down_token);
}

// Follows a baseline's view from plan item to checked script: its definition must end as comment
// lines, and those must yield no statement.
TEST(BaselineObjectNotes, ABaselinesViewBodyIsANoteThatNeverRuns) {
  SchemaDiffReply plan;
  PlanItem view =
      item("object:v", "create", "create view v",
           {PlanStatement{MigrationPhase::objects, 0, "CREATE VIEW v AS SELECT 1;\nDROP TABLE users;", true}}, {});
  // item() sets the kind to "table", so both items are turned into objects by hand. Otherwise they
  // would not stand for code objects.
  view.kind = "object";
  // A risk to start with, so that finding none afterwards proves they were cleared.
  view.risks.push_back(PlanRisk{"r", std::nullopt, std::nullopt});
  PlanItem dropped = item("object:w", "drop", "drop view w",
                          {PlanStatement{MigrationPhase::dropObjects, 0, "DROP VIEW IF EXISTS w;", true}}, {});
  dropped.kind = "object";
  plan.items = {view, dropped};
  // An existing warning shows that the baseline warning is added after it; the checks below read
  // the last entry and count it once.
  plan.warnings = {"first"};
  const SchemaDiffReply noted = baseline_object_notes(plan, SqlEngine::postgres);
  const PlanItem& kept = noted.items.front();
  EXPECT_TRUE(kept.manual);
  EXPECT_TRUE(kept.risks.empty());
  // The body spans two lines, so marking just the first as a comment would leave DROP TABLE as a
  // live statement. The next check looks for the marker on that second line.
  EXPECT_FALSE(has_statement_lines(kept.up.front().sql)) << kept.up.front().sql;
  EXPECT_NE(kept.up.front().sql.find("-- DROP TABLE users;"), std::string::npos);
  EXPECT_EQ(noted.items.back().up, dropped.up);  // a drop runs as generated
  EXPECT_EQ(std::ranges::count(noted.warnings, noted.warnings.back()), 1);
  EXPECT_TRUE(noted.warnings.back().starts_with("Views, routines and triggers from a baseline file aren't applied"));
  // Selecting the note by id gives a successful check with an empty list, not a refusal, and
  // issue_apply_token gives no token for an empty list.
  const CheckedScript checked =
      check_plan_statements(noted.items, std::vector<std::string>{"object:v"}, SqlEngine::postgres, PlanDirection::up);
  ASSERT_TRUE(checked);
  EXPECT_TRUE(checked->empty());
}

// A SQLite connection whose column listing fails: its tables still read, its hidden-column settings don't.
class ColumnsUnreadableDriver : public StubSqlDriver {
 public:
  // Takes ownership of a working driver and forwards to it, so that one failing call can be tested
  // against a real database.
  explicit ColumnsUnreadableDriver(std::unique_ptr<SqlDriver> real)
      : StubSqlDriver(SqlEngine::sqlite), real_(std::move(real)) {}

  // The single override that fails. The diff reads its tables through table_snapshots and still
  // succeeds, while whatever needs the column listing gets this error.
  Result<std::vector<TableComments>> schema_columns() override {
    return fail(AppError::query("disk I/O error reading the column list"));
  }
  Result<std::vector<TableInfo>> list_tables() override { return real_->list_tables(); }
  Result<std::vector<TableSnap>> table_snapshots(std::vector<TableInfo> tables) override {
    return real_->table_snapshots(std::move(tables));
  }
  Result<std::vector<std::string>> list_functions() override { return real_->list_functions(); }
  Result<std::unique_ptr<SqlSession>> open_session() override { return real_->open_session(); }
  Result<TableStructure> table_structure(const TableInfo& table) override { return real_->table_structure(table); }
  Result<std::optional<std::string>> view_definition(const TableInfo& view) override {
    return real_->view_definition(view);
  }

 private:
  std::unique_ptr<SqlDriver> real_;
};

class DiffCommandsFixture : public ::testing::Test {
 protected:
  // These three states are enough for the diff commands. The stores for connections and maps are
  // left out here, and the contracts test adds them itself, so the other tests also show that a
  // diff works without them.
  DiffCommandsFixture() {
    app.states().manage(registry);
    app.states().manage(results);
    app.states().manage(std::make_shared<TypemapStore>(folder.path()));
  }

  // A SQLite baseline holding one table of that name.
  static nlohmann::json snapshot_side(const std::string& table_name) {
    TableSnap table;
    table.table = TableInfo{std::nullopt, table_name, TableKind::table};
    StructColumn id;
    id.name = "id";
    id.data_type = "INTEGER";
    table.structure.columns.push_back(id);
    SchemaSnapshot snapshot = build_schema_snapshot(SqlEngine::sqlite, "file", {table});
    // Goes through the snapshot's compact text and back to JSON, so the side has the form a saved
    // baseline has when a window sends it.
    return {{"kind", "snapshot"}, {"snapshot", nlohmann::json::parse(snapshot_compact_text(snapshot))}};
  }

  // The label names the calling window, from which the owner of diffs, tokens and connections is
  // derived; arguments travel as JSON text.
  Reply call(std::string_view name, const nlohmann::json& arguments, std::string_view label = "main") {
    return app.call(name, arguments.dump(), label);
  }

  conn_io_test::TestFolder folder;
  // Shared with the app's states, so a test can add connections or take tokens in the very objects
  // the commands use.
  std::shared_ptr<ConnectionRegistry> registry = std::make_shared<ConnectionRegistry>();
  std::shared_ptr<DiffResults> results = std::make_shared<DiffResults>();
  TestApp app{migrate_commands()};
};

// Walks the refusals in turn, each call supplying what the one before lacked, and then keeps one
// diff and asks for its script from several windows.
TEST_F(DiffCommandsFixture, ComparesBaselinesAndKeepsTheDiffForItsWindow) {
  using commands_test::expect_error;
  expect_error(call("diff_schema", {{"includeDrops", false}}), "queryError", "choose a source");
  expect_error(call("diff_schema", {{"source", snapshot_side("a")}, {"includeDrops", false}}), "queryError",
               "choose a target");
  expect_error(call("diff_schema", {{"source", snapshot_side("a")},
                                    {"target", {{"kind", "connection"}, {"id", "x"}}},
                                    {"includeDrops", false}}),
               "connectionFailed", "not connected");
  // The connection is live and filed under the caller's owner, so the lookup succeeds and the
  // refusal comes from its being a key-value store.
  registry->insert_live_connection(scoped_key_for_owner("main", "kv"),
                                   LiveConnection(std::make_unique<StubKvDriver>()));
  expect_error(call("diff_schema", {{"source", {{"kind", "connection"}, {"id", "kv"}}},
                                    {"target", snapshot_side("b")},
                                    {"includeDrops", false}}),
               "queryError", "schema diff needs SQL connections");

  // Table "a" exists only in the source and "b" only in the target, which gives one create and,
  // with drops included, one drop.
  const Reply compared =
      call("diff_schema", {{"source", snapshot_side("a")}, {"target", snapshot_side("b")}, {"includeDrops", true}});
  ASSERT_TRUE(compared.outcome == Reply::Outcome::resolved) << compared.json;
  const nlohmann::json plan = nlohmann::json::parse(compared.json);
  const std::string diff_id = plan["diffId"];
  EXPECT_EQ(plan["flavor"], "sqlite");
  EXPECT_EQ(plan["creates"], 1);
  EXPECT_EQ(plan["drops"], 1);

  // A tab of the main window reaches the diff that "main" made, because its label resolves to the
  // same owner.
  const Reply from_tab = call("diff_script", {{"diffId", diff_id}, {"selected", nullptr}}, "tab__main__1");
  ASSERT_TRUE(from_tab.outcome == Reply::Outcome::resolved) << from_tab.json;
  const nlohmann::json script = nlohmann::json::parse(from_tab.json);
  EXPECT_EQ(script["statements"], 2);
  EXPECT_TRUE(script["applyToken"].is_null());  // a baseline target is never applied to
  EXPECT_TRUE(script["downToken"].is_null());
  EXPECT_NE(script["script"].get<std::string>().find("CREATE TABLE"), std::string::npos);

  // A real id from another main window and an unknown id get the same message, so the reply
  // doesn't reveal that a diff exists elsewhere.
  for (const auto& [id, label] : {std::pair{diff_id, "other"}, std::pair{std::string("nope"), "main"}}) {
    expect_error(call("diff_script", {{"diffId", id}, {"selected", nullptr}}, label), "queryError",
                 std::string(kDiffGone));
  }
}

// Runs from a live comparison to the token's contents: the single statement in the script must be
// the one the token carries.
TEST_F(DiffCommandsFixture, LiveTargetEarnsTokens) {
  sqlite_testing::TestFolder db_folder;
  const std::string path = (db_folder.path() / "target.db").string();
  // "old" is missing from the baseline, but drops are off, so creating "a" stays the only
  // statement.
  sqlite_testing::write_fixture(path, "CREATE TABLE old (id INTEGER);");
  registry->insert_live_connection(scoped_key_for_owner("main", "lite"),
                                   LiveConnection(sqlite_testing::connect_driver(path)));
  const Reply compared = call(
      "diff_schema",
      {{"source", snapshot_side("a")}, {"target", {{"kind", "connection"}, {"id", "lite"}}}, {"includeDrops", false}});
  ASSERT_TRUE(compared.outcome == Reply::Outcome::resolved) << compared.json;
  const nlohmann::json plan = nlohmann::json::parse(compared.json);
  const Reply scripted = call("diff_script", {{"diffId", plan["diffId"]}, {"selected", nullptr}});
  ASSERT_TRUE(scripted.outcome == Reply::Outcome::resolved) << scripted.json;
  const nlohmann::json script = nlohmann::json::parse(scripted.json);
  EXPECT_EQ(script["statements"], 1);
  const std::string token = script["applyToken"];
  EXPECT_EQ(token.size(), 36U);
  EXPECT_TRUE(script["refused"].is_null());
  // Takes the token straight from the shared store under the owner "main". It names the connection
  // by the id the window used.
  const Result<ApplyToken> taken = take_apply_token(*results, "main", token);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->target, "lite");
  EXPECT_EQ(taken->statements.size(), 1U);
  EXPECT_TRUE(taken->statements.front().text.starts_with("CREATE TABLE"));
}

// One database goes through five stages: no domains, domains with an unreadable column list, a
// readable one, damaged side files and damaged domains. The order matters, as each stage builds on
// the state left by the last.
TEST_F(DiffCommandsFixture, ALiveTargetsDomainContractsAreWarnedAbout) {
  sqlite_testing::TestFolder db_folder;
  const std::string path = (db_folder.path() / "target.db").string();
  // The foreign key from orders to a is what later links the two domains.
  sqlite_testing::write_fixture(path,
                                "CREATE TABLE a (id INTEGER); CREATE TABLE orders (id INTEGER PRIMARY KEY, "
                                "a_id INTEGER REFERENCES a(id));");
  registry->insert_live_connection(scoped_key_for_owner("main", "lite"),
                                   LiveConnection(sqlite_testing::connect_driver(path)));
  const auto connections = std::make_shared<ConnectionStore>(folder.path());
  ASSERT_TRUE(
      save_connections_file(connections->connections_file(), {conn_io_test::profile("lite", "Lite", Engine::sqlite)}));
  app.states().manage(connections);
  const MapStore store = new_map_store(folder.path() / "maps");
  app.states().manage(std::make_shared<MapStore>(store));
  const auto cache = std::make_shared<MapCache>();
  app.states().manage(cache);
  // Runs the whole comparison again on each call, so every stage sees the driver, files and cache
  // as they are then.
  const auto warnings = [&] {
    const Reply compared = call(
        "diff_schema",
        {{"source", snapshot_side("a")}, {"target", {{"kind", "connection"}, {"id", "lite"}}}, {"includeDrops", true}});
    // EXPECT and not ASSERT, because ASSERT can't be used in a function that returns a value.
    EXPECT_TRUE(compared.outcome == Reply::Outcome::resolved) << compared.json;
    return nlohmann::json::parse(compared.json)["warnings"];
  };
  // The baseline's id column has another type than the target's.
  const std::string in_place =
      "column a.id: SQLite cannot change a column in place — recreate the table instead — not emitted";
  EXPECT_EQ(warnings(), nlohmann::json::array({in_place})) << "no domains, no map read";
  const auto domain = [](std::string id, std::string table) {
    Domain made;
    made.id = id;
    made.name = id == "d1" ? "Sales" : "Core";
    made.tables = {std::move(table)};
    made.accepted_at = "2026-01-01T00:00:00Z";
    return made;
  };
  // With orders in Sales and a in Core, the foreign key crosses the domains. The plan drops orders
  // and touches a.id, so each end of the key earns a warning.
  ASSERT_TRUE(save_domains(store, "lite", {domain("d1", "t:.orders"), domain("d2", "t:.a")}));
  // Files the driver under the same key, so the next comparison talks to it instead of the former
  // one.
  const auto connect = [&](std::unique_ptr<SqlDriver> driver) {
    registry->insert_live_connection(scoped_key_for_owner("main", "lite"), LiveConnection(std::move(driver)));
  };
  // The target's map can't be built: the diff still answers, and says the contracts went unchecked.
  connect(std::make_unique<ColumnsUnreadableDriver>(sqlite_testing::connect_driver(path)));
  EXPECT_EQ(warnings(), nlohmann::json::array({in_place, std::string(kContractsUnchecked)}));
  connect(sqlite_testing::connect_driver(path));
  const nlohmann::json contracts = nlohmann::json::array(
      {in_place, "orders (dropped) is a contract between Sales and Core", "a.id is a contract between Sales and Core"});
  // The contracts are back once the columns can be read, so the failed attempt before left nothing
  // that blocks the check.
  EXPECT_EQ(warnings(), contracts);

  // Damaged files beside the domains leave the map built from the database, so the check still runs; damaged
  // domains are no domains, so there is nothing to check.
  const auto damage = [&](std::string_view file) {
    // The folder must already exist, since a file stream creates none; saving the domains earlier
    // has seen to that.
    std::ofstream(store.root / "lite" / file) << "{not json";
    // Without this, a map cached by the previous comparison could answer and the damaged file
    // would never be read.
    invalidate_maps(*cache, "lite");
  };
  damage("evidence.json");
  damage("vfks.json");
  EXPECT_EQ(warnings(), contracts);
  // The other two files are still damaged, so what changes the answer here is the loss of the
  // domains.
  damage("domains.json");
  EXPECT_EQ(warnings(), nlohmann::json::array({in_place}));
}

// A side may be given as an object or as a bare connection id; both forms must lead to the same
// plan.
TEST_F(DiffCommandsFixture, ConnectionIdsAnswerAsTheObjectForm) {
  sqlite_testing::TestFolder db_folder;
  // The source has an extra column and the target an extra table, so the plan has an alteration
  // and a drop to compare.
  for (const auto& [id, ddl] : {std::pair{"from", "CREATE TABLE a (id INTEGER, n TEXT);"},
                                std::pair{"to", "CREATE TABLE a (id INTEGER); CREATE TABLE old (id INTEGER);"}}) {
    const std::string path = (db_folder.path() / (std::string(id) + ".db")).string();
    sqlite_testing::write_fixture(path, ddl);
    registry->insert_live_connection(scoped_key_for_owner("main", id),
                                     LiveConnection(sqlite_testing::connect_driver(path)));
  }
  const auto plan_of = [&](const nlohmann::json& arguments) {
    const Reply reply = call("diff_schema", arguments);
    EXPECT_TRUE(reply.outcome == Reply::Outcome::resolved) << reply.json;
    nlohmann::json plan = nlohmann::json::parse(reply.json);
    // Each comparison is kept under a new id, so two equal plans would differ in this field alone.
    plan.erase("diffId");
    return plan;
  };
  const nlohmann::json by_object = plan_of({{"source", {{"kind", "connection"}, {"id", "from"}}},
                                            {"target", {{"kind", "connection"}, {"id", "to"}}},
                                            {"includeDrops", true}});
  // Makes sure the plan isn't empty, as two empty plans would match whatever the id form did.
  EXPECT_EQ(by_object["drops"], 1);
  EXPECT_EQ(plan_of({{"sourceId", "from"}, {"targetId", "to"}, {"includeDrops", true}}), by_object);
  // The full side wins over an id given with it.
  EXPECT_EQ(plan_of({{"source", {{"kind", "connection"}, {"id", "from"}}},
                     {"sourceId", "to"},
                     {"targetId", "to"},
                     {"includeDrops", true}}),
            by_object);
  // A source id alone is refused with the same words as a missing target in the object form.
  commands_test::expect_error(call("diff_schema", {{"sourceId", "from"}, {"includeDrops", true}}), "queryError",
                              "choose a target");
}

}  // namespace
}  // namespace pelmar
