// preview_ddl and apply_ddl through the command table against a real SQLite
// file: what the preview shows is what runs, and every refusal comes before
// anything touches the file.
#include <gtest/gtest.h>

#include "commands/ddl_commands.hpp"
#include "commands/test_support.hpp"
#include "datamap/map_cache_test_support.hpp"
#include "drivers/sqlite/sqlite_test_support.hpp"

namespace pelmar::commands_test {
namespace {

using Json = nlohmann::json;

// Carries an explicit null schema. Other tables in these tests leave the key out, and both forms
// are accepted.
const Json kItems = {{"schema", nullptr}, {"name", "items"}, {"kind", "table"}};

// Runs the commands with a saved profile and a live connection that are independent of each other.
// The write guard reads the profile from the store, while statements run on the connection in the
// registry, so a test can change the one without the other.
class DdlOnSqlite : public ::testing::Test {
 protected:
  DdlOnSqlite() {
    app.states().manage(store);
    app.states().manage(registry);
    // Registered under the base type, the one a command would look up, while the fixture keeps the
    // recorder's own type to read its entries.
    app.states().manage<AuditLog>(audit);
    sqlite_testing::write_fixture(database,
                                  "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT);"
                                  "INSERT INTO items VALUES (1, 'bolt');");
    save({profile("lite", "File", Engine::sqlite)});
    // The owner "main" must equal the window name that call() passes; under another name the
    // commands would not find the connection.
    registry->insert_live_connection(scoped_key_for_owner("main", "lite"),
                                     LiveConnection(sqlite_testing::connect_driver(database.string())));
  }

  void save(const std::vector<ConnectionConfig>& profiles) {
    // Inside a helper, a failed ASSERT leaves only the helper: the test is marked as failed but
    // goes on.
    ASSERT_TRUE(save_connections_file(store->connections_file(), profiles));
  }
  Reply call(std::string_view name, const Json& op, bool confirm = false, std::string_view id = "lite") {
    Json arguments = {{"id", id}, {"op", op}};
    // Only apply_ddl takes this argument, so a preview is sent without it.
    if (name == "apply_ddl") arguments["confirmProduction"] = confirm;
    return app.call(name, arguments.dump(), "main");
  }
  std::string message_of(const Reply& reply) {
    EXPECT_EQ(reply.outcome, Reply::Outcome::rejected) << reply.json;
    const Json body = Json::parse(reply.json);
    // A rejection is either an object with a message or a bare JSON string; both are reduced to
    // the text.
    return body.is_object() ? body.value("message", "") : body.get<std::string>();
  }
  // The table's columns as "name type notnull" lines, and its index names.
  std::vector<std::string> schema() {
    // Opens a connection of its own, so the lines show what has reached the file, not what the
    // live connection alone can see.
    auto driver = sqlite_testing::connect_driver(database.string(), true);
    std::vector<std::string> lines;
    auto tables = driver->list_tables();
    EXPECT_TRUE(tables);
    for (const TableInfo& table : *tables) {
      auto structure = driver->table_structure(table);
      EXPECT_TRUE(structure);
      for (const StructColumn& column : structure->columns) {
        lines.push_back(table.name + "." + column.name + " " + column.data_type + (column.nullable ? "" : " NOT NULL"));
      }
      // The index lines of a table follow its columns, so "items index by_title" stands before
      // "parts.id".
      for (const StructIndex& index : structure->indexes) lines.push_back(table.name + " index " + index.name);
    }
    return lines;
  }

  // The order of these members matters: the database path and the store are initialised from
  // folder, and destruction in reverse releases the registry's connection before the folder goes.
  conn_io_test::TestFolder folder;
  std::filesystem::path database = folder.path() / "shop.db";
  std::shared_ptr<ConnectionStore> store = std::make_shared<ConnectionStore>(folder.path());
  std::shared_ptr<ConnectionRegistry> registry = std::make_shared<ConnectionRegistry>();
  std::shared_ptr<RecordingAuditLog> audit = std::make_shared<RecordingAuditLog>();
  TestApp app{ddl_commands()};
};

TEST_F(DdlOnSqlite, PreviewShowsWhatApplyRunsAndRecords) {
  // SQLite adds a NOT NULL column only with a default that isn't null; the "0" here is what lets
  // the statement run.
  const Json op = {
      {"op", "addColumn"},
      {"table", kItems},
      {"column", {{"name", "qty"}, {"dataType", "integer"}, {"nullable", false}, {"isPk", false}, {"default", "0"}}}};
  const Reply preview = call("preview_ddl", op);
  ASSERT_EQ(preview.outcome, Reply::Outcome::resolved) << preview.json;
  const std::string statement = Json::parse(preview.json).get<std::string>();
  EXPECT_EQ(statement, "ALTER TABLE \"items\" ADD COLUMN \"qty\" integer NOT NULL DEFAULT 0");
  // A preview leaves no audit record, so the single entry counted below belongs to the apply.
  EXPECT_TRUE(audit->entries().empty());

  const Reply applied = call("apply_ddl", op);
  EXPECT_EQ(applied.json, "null");
  const auto entries = audit->settled_entries();
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(entries[0].event.action, "apply_ddl");
  EXPECT_EQ(entries[0].event.sql, statement);
  EXPECT_EQ(entries[0].outcome, AuditOutcome::ok);
  // The type was sent as integer and is read back as INTEGER, which is why the expected line
  // differs in case from the statement.
  EXPECT_EQ(schema(), (std::vector<std::string>{"items.id INTEGER", "items.name TEXT", "items.qty INTEGER NOT NULL"}));
}

TEST_F(DdlOnSqlite, EachOperationChangesTheStructureItDescribes) {
  // The steps share one file and build on each other, so they can't be reordered: the index needs
  // the renamed title column, and pieces exists only after parts is renamed. Each list is the
  // whole schema after its step. Truncating expects the list unchanged, as it removes rows and not
  // structure.
  const std::vector<std::pair<Json, std::vector<std::string>>> steps = {
      {{{"op", "createTable"},
        {"name", "parts"},
        {"columns", Json::array({{{"name", "id"}, {"dataType", "integer"}, {"nullable", false}, {"isPk", true}},
                                 {{"name", "label"},
                                  {"dataType", "varchar(20)"},
                                  {"nullable", true},
                                  {"isPk", false},
                                  {"default", "'x'"}}})}},
       {"items.id INTEGER", "items.name TEXT", "parts.id INTEGER NOT NULL", "parts.label varchar(20)"}},
      {{{"op", "renameColumn"}, {"table", kItems}, {"column", "name"}, {"newName", "title"}},
       {"items.id INTEGER", "items.title TEXT", "parts.id INTEGER NOT NULL", "parts.label varchar(20)"}},
      {{{"op", "addIndex"},
        {"table", kItems},
        {"name", "by_title"},
        {"columns", {"title"}},
        {"unique", true},
        {"where", "title > 'a'"}},
       {"items.id INTEGER", "items.title TEXT", "items index by_title", "parts.id INTEGER NOT NULL",
        "parts.label varchar(20)"}},
      {{{"op", "dropIndex"}, {"table", kItems}, {"name", "by_title"}},
       {"items.id INTEGER", "items.title TEXT", "parts.id INTEGER NOT NULL", "parts.label varchar(20)"}},
      {{{"op", "dropColumn"}, {"table", {{"name", "parts"}, {"kind", "table"}}}, {"column", "label"}},
       {"items.id INTEGER", "items.title TEXT", "parts.id INTEGER NOT NULL"}},
      {{{"op", "renameTable"}, {"table", {{"name", "parts"}, {"kind", "table"}}}, {"newName", "pieces"}},
       {"items.id INTEGER", "items.title TEXT", "pieces.id INTEGER NOT NULL"}},
      {{{"op", "truncateTable"}, {"table", kItems}},
       {"items.id INTEGER", "items.title TEXT", "pieces.id INTEGER NOT NULL"}},
      {{{"op", "dropTable"}, {"table", {{"name", "pieces"}, {"kind", "table"}}}},
       {"items.id INTEGER", "items.title TEXT"}},
  };
  for (const auto& [op, expected] : steps) {
    const Reply reply = call("apply_ddl", op);
    EXPECT_EQ(reply.json, "null") << op.dump();
    EXPECT_EQ(schema(), expected) << op.dump();
  }
  // One record for each step, createTable through dropTable.
  EXPECT_EQ(audit->settled_entries().size(), steps.size());
}

TEST_F(DdlOnSqlite, RefusesBeforeAnythingRuns) {
  // Compared again at the end of the test, to show that no refusal in between changed the table.
  const std::vector<std::string> original = schema();
  const Json alter = {
      {"op", "alterColumn"}, {"table", kItems}, {"column", "name"}, {"dataType", "int"}, {"nullable", false}};
  EXPECT_EQ(message_of(call("apply_ddl", alter)),
            "SQLite cannot change a column's type or nullability in place — recreate the table instead.");
  const Json comment = {{"op", "setColumnComment"}, {"table", kItems}, {"column", "name"}, {"comment", "c"}};
  EXPECT_EQ(message_of(call("apply_ddl", comment)), "comments are changed with set_comment");
  // The same operation is refused at two points: apply_ddl turns it away by its kind, while the
  // preview gets as far as building the statement for SQLite.
  EXPECT_EQ(message_of(call("preview_ddl", comment)), "SQLite has no table or column comments.");
  // A column type goes into the statement without quotes, as the preview test shows, so text that
  // closes the parenthesis and starts a second statement has to be refused as a whole.
  const Json bad_type = {
      {"op", "addColumn"},
      {"table", kItems},
      {"column", {{"name", "x"}, {"dataType", "int); DROP TABLE items; --"}, {"nullable", true}, {"isPk", false}}}};
  EXPECT_EQ(message_of(call("apply_ddl", bad_type)), "invalid column type: \"int); DROP TABLE items; --\"");
  // apply_ddl reads the saved profile first and finds none for this id. The preview below never
  // reads profiles and stops at the registry, hence the different message.
  EXPECT_EQ(message_of(call("apply_ddl", {{"op", "dropTable"}, {"table", kItems}}, false, "other")),
            "unknown connection");
  EXPECT_EQ(message_of(call("preview_ddl", {{"op", "dropTable"}, {"table", kItems}}, false, "other")), "not connected");
  // Sent without call(), which always adds an op key.
  const Reply missing = app.call("preview_ddl", R"({"id":"lite"})", "main");
  EXPECT_EQ(message_of(missing),
            "invalid args `op` for command `preview_ddl`: command preview_ddl missing required key op");
  EXPECT_EQ(message_of(call("apply_ddl", nullptr)),
            "invalid args `op` for command `apply_ddl`: invalid type: null, expected internally tagged enum DdlOp");

  // The operation is valid and passes every earlier check, so only the refused audit record keeps
  // it from running. items still being there shows that the record comes before the statement.
  audit->refuse_with(AppError::internal("audit log unavailable"));
  EXPECT_EQ(message_of(call("apply_ddl", {{"op", "dropTable"}, {"table", kItems}})), "audit log unavailable");
  EXPECT_EQ(schema(), original);
}

TEST_F(DdlOnSqlite, ReadOnlyAndProductionProfilesGuardTheApplyOnly) {
  const Json drop = {{"op", "dropTable"}, {"table", kItems}};
  auto read_only = profile("lite", "File", Engine::sqlite);
  read_only.read_only = true;
  // Only the saved file changes. The live connection stays able to write, so the refusal below
  // comes from the profile.
  save({read_only});
  // The guard comes before the operation's own checks.
  const Json malformed_alter = {
      {"op", "alterColumn"}, {"table", kItems}, {"column", "name"}, {"dataType", "int;"}, {"nullable", false}};
  EXPECT_EQ(message_of(call("apply_ddl", malformed_alter)),
            "This connection is read-only — writes are blocked. Turn off “Read-only” in the connection settings to "
            "allow changes.");
  EXPECT_EQ(call("preview_ddl", drop).json, "\"DROP TABLE \\\"items\\\"\"");

  // A fresh profile, so read_only is off again and the production rule is tested by itself.
  auto production = profile("lite", "File", Engine::sqlite);
  production.is_production = true;
  save({production});
  const Reply refused = call("apply_ddl", drop, false);
  EXPECT_EQ(message_of(refused),
            "This is a PRODUCTION connection: the schema change needs your explicit confirmation (type the "
            "connection's name), and it wasn't given. Nothing was run.");
  EXPECT_TRUE(Json::parse(refused.json)["detail"].is_null());
  // Neither the two refusals nor the preview opened a record.
  EXPECT_TRUE(audit->entries().empty());
  EXPECT_EQ(call("apply_ddl", drop, true).json, "null");
  // items was the only table, so the confirmed drop leaves no lines at all.
  EXPECT_TRUE(schema().empty());
}

TEST_F(DdlOnSqlite, ApplyDropsTheConnectionsDataMapsWhateverItsOutcome) {
  auto maps = std::make_shared<MapCache>();
  // The fixture has no MapCache by default, so the other tests cover apply_ddl without one.
  app.states().manage(maps);
  datamap_testing::keep_empty_map(*maps, "main:lite");
  const Json drop_missing = {{"op", "dropTable"}, {"table", {{"name", "nowhere"}, {"kind", "table"}}}};
  // This message is SQLite's own: the operation passed every check and failed while executing,
  // which is the path that must still drop the maps.
  EXPECT_EQ(message_of(call("apply_ddl", drop_missing)), "no such table: nowhere");
  EXPECT_FALSE(datamap_testing::keeps_map(*maps, "main:lite"));
  // Kept again because the first apply removed it; otherwise the last check would hold without the
  // second apply doing anything.
  datamap_testing::keep_empty_map(*maps, "main:lite");
  EXPECT_EQ(call("apply_ddl", {{"op", "dropTable"}, {"table", kItems}}).json, "null");
  EXPECT_FALSE(datamap_testing::keeps_map(*maps, "main:lite"));
}

TEST_F(DdlOnSqlite, AFailingStatementIsRecordedAsAnError) {
  const Json drop = {{"op", "dropTable"}, {"table", {{"name", "nowhere"}, {"kind", "table"}}}};
  EXPECT_EQ(message_of(call("apply_ddl", drop)), "no such table: nowhere");
  const auto entries = audit->settled_entries();
  // A failed statement gives one entry, not two: the record opened before execution is closed with
  // the error.
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(entries[0].outcome, AuditOutcome::error);
}

// Needs no audit log, because both commands stop when the connection turns out not to be SQL. The
// profile is saved so that apply_ddl gets past the guard to that point.
TEST(DdlCommands, RedisConnectionsAreNotSql) {
  conn_io_test::TestFolder folder;
  auto store = std::make_shared<ConnectionStore>(folder.path());
  auto registry = std::make_shared<ConnectionRegistry>();
  TestApp app{ddl_commands()};
  app.states().manage(store);
  app.states().manage(registry);
  ASSERT_TRUE(save_connections_file(store->connections_file(), {profile("kv", "Cache", Engine::redis)}));
  registry->insert_live_connection(scoped_key_for_owner("main", "kv"),
                                   LiveConnection(std::make_unique<StubKvDriver>()));
  // The preview has no confirmProduction parameter; the extra key doesn't change its answer.
  const Json arguments = {{"id", "kv"}, {"op", {{"op", "dropTable"}, {"table", kItems}}}, {"confirmProduction", true}};
  for (const char* command : {"preview_ddl", "apply_ddl"}) {
    const Reply reply = app.call(command, arguments.dump(), "main");
    EXPECT_EQ(Json::parse(reply.json)["message"], "not a SQL connection") << command;
  }
}

}  // namespace
}  // namespace pelmar::commands_test
