// The code-object commands against a real SQLite database file: the
// command frame's refusals, listing, definitions, dependencies, scripts
// that run back to the same definition, and applying edited scripts in one
// transaction.
#include "code_objects/code_object_reads.hpp"
#include "code_objects/code_objects_test_support.hpp"
#include "code_objects/object_script.hpp"
#include "datamap/map_cache_test_support.hpp"
#include "drivers/sqlite/sqlite_test_support.hpp"
#include "gate/read_tx/read_only_tx.hpp"
#include "records/schema_records.hpp"
#include "records/table_identity.hpp"
#include "records/table_structure.hpp"

namespace pelmar::code_objects_test {
namespace {

// Written without a closing semicolon. The expectations append one, because the commands hand a
// definition back as a complete statement. The rest must match character for character, since
// SQLite keeps the text that created a view.
constexpr std::string_view kView = "CREATE VIEW stocked AS SELECT name FROM items WHERE qty > 0";
// The body holds a semicolon of its own before END, so running this through a script shows that a
// trigger is kept whole and not cut at each semicolon.
constexpr std::string_view kTrigger =
    "CREATE TRIGGER stamp AFTER UPDATE ON items BEGIN UPDATE items SET qty = qty WHERE id = new.id; END";

// Each test gets its own folder and database file, so a test may drop or replace objects without
// affecting the next one.
class CodeObjectsOnSqlite : public CodeObjectsFixture {
 protected:
  // Members are initialized before this body runs, so the database path is ready here. The file is
  // filled before any driver opens it.
  CodeObjectsOnSqlite() {
    sqlite_testing::write_fixture(database, std::string(R"(
      CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT NOT NULL, qty INTEGER);
      CREATE TABLE lines (id INTEGER PRIMARY KEY, item INTEGER REFERENCES items (id));
      INSERT INTO items VALUES (1, 'bolt', 10);
      )") + std::string(kView) + ";\n" + std::string(kTrigger) +
                                                ";");
    auto lite = profile("lite", "File", Engine::sqlite);
    lite.database = database.string();
    // Saved but never connected, which separates "not connected" from "unknown connection". The
    // Redis profile below is connected, so its refusals come from the engine and not from a
    // missing connection.
    auto gone = profile("gone", "Closed", Engine::sqlite);
    auto kv = profile("kv", "Cache", Engine::redis);
    save_profiles({lite, gone, kv});
    connect_driver("lite", sqlite_testing::connect_driver(database.string()));
    connect_redis("kv");
  }

  // Without an object the argument is sent as JSON null. A successful apply has no result to
  // return, so tests compare its answer with the text "null".
  Reply apply(std::string_view sql, const Json& object = nullptr) {
    return call("apply_object_script", {{"id", "lite"}, {"object", object}, {"sql", sql}});
  }

  // Must stay declared above the database path, whose initializer reads it: members are
  // initialized in declaration order.
  conn_io_test::TestFolder data;
  std::filesystem::path database = data.path() / "shop.db";
};

TEST_F(CodeObjectsOnSqlite, FrameRefusesBeforeReading) {
  struct Case {
    std::string command;
    std::string id;
    // The calling window's label. Connections belong to a window: "lite" is open under "main", so
    // the same id called from "other" counts as not connected.
    std::string label;
    std::string expected;
  };
  const Json view = db_object(std::nullopt, "stocked", "view");
  const Case cases[] = {
      {"list_objects", "nobody", "main", "error: unknown connection"},
      {"list_objects", "gone", "main", "error: not connected"},
      {"list_objects", "lite", "other", "error: not connected"},
      {"list_objects", "kv", "main", "error: not a SQL connection"},
      {"object_definition", "kv", "main", "error: not a SQL connection"},
      {"object_dependencies", "kv", "main", "error: not a SQL connection"},
      {"object_script", "kv", "main", "error: not a SQL connection"},
  };
  for (const Case& test : cases) {
    // One argument set serves every command. The view exists in "lite" only, and the expected
    // answers show that the connection is judged before the object is looked for.
    EXPECT_EQ(answer(call(test.command, {{"id", test.id}, {"object", view}, {"kind", "create"}}, test.label)),
              test.expected)
        << test.command << " " << test.id;
  }
  // A tab window reaches its owner's connections.
  EXPECT_EQ(body(call("list_objects", {{"id", "lite"}}, "tab__main__t1")).size(), 4u);
}

TEST_F(CodeObjectsOnSqlite, ListsDefinesAndTracesObjects) {
  // The list is ordered by name across kinds, not by kind or creation: the trigger was created
  // last, yet "stamp" comes before "stocked". A trigger also carries the table it belongs to.
  EXPECT_EQ(
      body(call("list_objects", {{"id", "lite"}})),
      Json::array({db_object(std::nullopt, "items", "table"), db_object(std::nullopt, "lines", "table"),
                   db_object(std::nullopt, "stamp", "trigger", "items"), db_object(std::nullopt, "stocked", "view")}));
  EXPECT_EQ(body(call("object_definition", {{"id", "lite"}, {"object", db_object(std::nullopt, "stocked", "view")}})),
            Json(std::string(kView) + ";"));
  // A missing object yields null from this command, not an error. Asking for the dependencies or a
  // script of a missing view is an error instead.
  EXPECT_EQ(body(call("object_definition", {{"id", "lite"}, {"object", db_object(std::nullopt, "nope", "view")}})),
            Json());

  const Json deps =
      body(call("object_dependencies", {{"id", "lite"}, {"object", db_object(std::nullopt, "items", "table")}}));
  EXPECT_EQ(deps["note"],
            "SQLite keeps no dependency records: views and triggers are matched by the names their "
            "definitions mention.");
  // The view and the trigger both name items in their text, so matching by name has to find
  // something.
  EXPECT_FALSE(deps["referencedBy"].empty());
  EXPECT_EQ(answer(call("object_dependencies",
                        {{"id", "lite"}, {"object", db_object(std::nullopt, "nope", "view", std::nullopt, "7")}})),
            "error: view nope wasn't found.");
  // No type "t" exists, yet the reply is a note and not a "wasn't found" error: the kind is
  // answered before any lookup.
  const Json type_deps =
      body(call("object_dependencies", {{"id", "lite"}, {"object", db_object(std::nullopt, "t", "type")}}));
  EXPECT_EQ(type_deps["note"],
            "Dependencies of types aren't tracked here: search the definitions for the type's name.");
}

TEST_F(CodeObjectsOnSqlite, ScriptsRecreateTheSameDefinition) {
  const Json view = db_object(std::nullopt, "stocked", "view");
  const Json trigger = db_object(std::nullopt, "stamp", "trigger", "items");
  // Full round trip for each object: read the definition, ask for the edit script, apply it
  // unchanged, then read again. The script has to drop first, because creating a name that still
  // exists would fail.
  for (const Json& object : {view, trigger}) {
    const Json before = body(call("object_definition", {{"id", "lite"}, {"object", object}}));
    const std::string edit = body(call("object_script", {{"id", "lite"}, {"object", object}, {"kind", "edit"}}));
    EXPECT_TRUE(edit.starts_with("DROP ")) << edit;
    EXPECT_EQ(answer(apply(edit, object)), "null");
    EXPECT_EQ(body(call("object_definition", {{"id", "lite"}, {"object", object}})), before);
  }
  EXPECT_EQ(body(call("object_script", {{"id", "lite"}, {"object", view}, {"kind", "drop"}})),
            "DROP VIEW IF EXISTS \"stocked\";");
  // Script kinds are case-sensitive: "drop" works just above, while "Drop" is unknown.
  EXPECT_EQ(answer(call("object_script", {{"id", "lite"}, {"object", view}, {"kind", "Drop"}})),
            "error: unknown script kind: Drop");
  // A create script is built from the stored definition, so without one the command reports an
  // error and returns no empty script.
  EXPECT_EQ(answer(call("object_script",
                        {{"id", "lite"}, {"object", db_object(std::nullopt, "nope", "view")}, {"kind", "create"}})),
            "error: the definition of view nope isn't available");
  EXPECT_EQ(answer(call("object_script",
                        {{"id", "lite"}, {"object", db_object(std::nullopt, "items", "table")}, {"kind", "edit"}})),
            "error: a table can't be edited here");
}

TEST_F(CodeObjectsOnSqlite, ApplyRunsInOneTransactionAndAudits) {
  const Json view = db_object(std::nullopt, "stocked", "view");
  // Statement 1 drops the view successfully and statement 2 fails on SELEC. SQLite can roll back
  // schema changes, so the drop is undone too, and the next check finds the old definition intact.
  EXPECT_EQ(answer(apply("DROP VIEW stocked; CREATE VIEW stocked AS SELEC 1", view)),
            "error: Statement 2 of 2 failed: near \"SELEC\": syntax error Nothing was changed (the transaction was "
            "rolled back).");
  EXPECT_EQ(body(call("object_definition", {{"id", "lite"}, {"object", view}})), Json(std::string(kView) + ";"));

  EXPECT_EQ(answer(apply("DROP VIEW stocked;\nCREATE VIEW stocked AS SELECT id FROM items", view)), "null");
  EXPECT_EQ(body(call("object_definition", {{"id", "lite"}, {"object", view}})),
            Json("CREATE VIEW stocked AS SELECT id FROM items;"));

  // One entry per apply, the failed one included, in call order. The two definition reads in
  // between leave none. The size is asserted because the lines below index into the list.
  const auto entries = audit->settled_entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].event.action, "apply_object_script");
  EXPECT_EQ(entries[1].event.audit_class, AuditClass::ddl);
  // The script is logged exactly as sent, line break included. The detail comes from the object
  // argument, as kind and name.
  EXPECT_EQ(entries[1].event.sql, "DROP VIEW stocked;\nCREATE VIEW stocked AS SELECT id FROM items");
  EXPECT_EQ(entries[1].event.detail, "view stocked");
  EXPECT_EQ(entries[0].outcome, AuditOutcome::error);
  EXPECT_EQ(entries[1].outcome, AuditOutcome::ok);
}

TEST_F(CodeObjectsOnSqlite, ApplyDropsTheConnectionsDataMaps) {
  auto maps = std::make_shared<MapCache>();
  app.states().manage(maps);
  // The key is the window label and the connection id joined by a colon. A map kept under it
  // describes the schema before the change, so a successful apply has to discard it.
  datamap_testing::keep_empty_map(*maps, "main:lite");
  EXPECT_EQ(answer(apply("DROP VIEW stocked;\nCREATE VIEW stocked AS SELECT id FROM items",
                         db_object(std::nullopt, "stocked", "view"))),
            "null");
  EXPECT_FALSE(datamap_testing::keeps_map(*maps, "main:lite"));
}

TEST_F(CodeObjectsOnSqlite, ApplyRefusesBeforeAnythingRuns) {
  auto read_only = profile("ro", "Read only", Engine::sqlite);
  // This profile is never connected, yet its case below expects the read-only message, even with
  // empty SQL. So that check comes before both the connection lookup and the reading of the
  // script.
  read_only.read_only = true;
  auto production = profile("prod", "Live shop", Engine::sqlite);
  production.is_production = true;
  production.database = database.string();
  auto lite = profile("lite", "File", Engine::sqlite);
  lite.database = database.string();
  save_profiles({lite, read_only, production, profile("gone", "Closed", Engine::sqlite)});
  // A second connection to the same file as "lite", so the confirmed drop at the end acts on a
  // real view.
  connect_driver("prod", sqlite_testing::connect_driver(database.string()));
  struct Case {
    Json arguments;
    std::string expected;
  };
  // View v doesn't exist. None of these answers mentions that, which shows that each refusal comes
  // before a statement reaches SQLite.
  const Case cases[] = {
      {{{"id", "ro"}, {"sql", ""}},
       "error: This connection is read-only \u2014 writes are blocked. Turn off \u201cRead-only\u201d in the "
       "connection settings to allow changes."},
      {{{"id", "nobody"}, {"sql", "DROP VIEW v"}}, "error: unknown connection"},
      {{{"id", "prod"}, {"sql", "DROP VIEW v"}},
       "error: \u201cLive shop\u201d is a production connection: confirm this change first."},
      {{{"id", "lite"}, {"sql", "DELETE FROM items"}},
       "error: Apply only runs the definition of code objects (CREATE / ALTER / DROP of views, routines, triggers, "
       "events, types). Statement 1 of 1: DELETE statements aren't part of a code-object definition. Use Run (the "
       "editor's own run) for anything else."},
      {{{"id", "gone"}, {"sql", "DROP VIEW v"}}, "error: not connected"},
  };
  for (const Case& test : cases) EXPECT_EQ(answer(call("apply_object_script", test.arguments)), test.expected);
  // Refused calls leave no audit entry. This has to be checked before the confirmed drop below,
  // which does run.
  EXPECT_TRUE(audit->entries().empty());
  EXPECT_EQ(
      answer(call("apply_object_script", {{"id", "prod"}, {"sql", "DROP VIEW stocked"}, {"confirmProduction", true}})),
      "null");
}

TEST_F(CodeObjectsOnSqlite, ApplyIsNotRunWhenTheAuditLogRefuses) {
  // The log entry has to be accepted before the script runs. When it is refused, its message
  // becomes the answer and the view stays as it was.
  audit->refuse_with(AppError::query("Pelmar couldn't write its audit log (disk full), so this wasn't run."));
  EXPECT_EQ(answer(apply("DROP VIEW stocked")),
            "error: Pelmar couldn't write its audit log (disk full), so this wasn't run.");
  EXPECT_EQ(body(call("object_definition", {{"id", "lite"}, {"object", db_object(std::nullopt, "stocked", "view")}})),
            Json(std::string(kView) + ";"));
}

TEST_F(CodeObjectsOnSqlite, ReadsCannotWrite) {
  auto driver = sqlite_testing::connect_driver(database.string());
  // The callback attempts a write on purpose. The refusal is SQLite's own message, so the read
  // runs in a mode where the database itself rejects changes, whatever the callback sends.
  auto written = run_object_read(app.app().runtime(), *driver, Engine::sqlite,
                                 [](SqlSession& session) { return run_for_effect(session, "DELETE FROM items"); });
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "attempt to write a readonly database");
  // Counted through a separate session, outside the read-only run: the single fixture row is still
  // there.
  auto session = sqlite_testing::open_session(*driver);
  EXPECT_EQ(sqlite_testing::must_query(*session, "SELECT count(*) FROM items").rows.at(0).at(0), 1);
}

TEST_F(CodeObjectsOnSqlite, SnapshotKeepsCodeObjectsWithTheirDropStatements) {
  auto driver = sqlite_testing::connect_driver(database.string());
  const std::vector<ObjectSnap> snaps = snapshot_objects(app.app().runtime(), *driver);
  // The trigger and the view, ordered by name. The two tables are left out, as they aren't code
  // objects.
  ASSERT_EQ(snaps.size(), 2u);
  EXPECT_EQ(snaps[0].object.name, "stamp");
  EXPECT_EQ(snaps[0].definition, std::string(kTrigger) + ";");
  EXPECT_EQ(snaps[0].drop_sql, "DROP TRIGGER IF EXISTS \"stamp\";");
  EXPECT_EQ(snaps[1].drop_sql, "DROP VIEW IF EXISTS \"stocked\";");
}

TEST_F(CodeObjectsOnSqlite, SetCommentRefusesWhatIsNoComment) {
  auto read_only = profile("ro", "Read only", Engine::sqlite);
  read_only.read_only = true;
  auto lite = profile("lite", "File", Engine::sqlite);
  lite.database = database.string();
  save_profiles({lite, read_only});
  const Json table = {{"schema", nullptr}, {"name", "items"}, {"kind", "table"}};
  const Json drop = {{"op", "dropTable"}, {"table", table}};
  const Json comment = {{"op", "setTableComment"}, {"table", table}, {"comment", "stock"}};
  struct Case {
    std::string id;
    Json op;
    std::string expected;
  };
  // The cases fix the order of the checks. Dropping a table on "ro" is refused for the operation,
  // not for being read-only; a real comment on "ro" then meets the read-only check. Only a
  // writable, known connection gets as far as the answer about SQLite.
  const Case cases[] = {
      {"ro", drop, "error: set_comment only changes comments"},
      {"gone", drop, "error: set_comment only changes comments"},
      {"ro", comment,
       "error: This connection is read-only \u2014 writes are blocked. Turn off \u201cRead-only\u201d in the "
       "connection settings to allow changes."},
      {"nobody", comment, "error: unknown connection"},
      {"lite", comment, "error: SQLite has no table or column comments."},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(answer(call("set_comment", {{"id", test.id}, {"op", test.op}})), test.expected) << test.id;
  }
  EXPECT_TRUE(audit->entries().empty());
}

TEST_F(CodeObjectsOnSqlite, SchemaDumpRecreatesTheTablesAndViews) {
  const std::string dump = body(call("dump_schema", {{"id", "lite"}})).get<std::string>();
  const std::filesystem::path copy = data.path() / "copy.db";
  // Running the dump against a new file proves that it is valid SQL in a workable order, before
  // any structure is compared.
  sqlite_testing::write_fixture(copy, dump);
  auto original = sqlite_testing::connect_driver(database.string());
  auto recreated = sqlite_testing::connect_driver(copy.string());
  for (std::string_view name : {"items", "lines"}) {
    const TableInfo table{std::nullopt, std::string(name), TableKind::table};
    auto before = original->table_structure(table);
    auto after = recreated->table_structure(table);
    // Stops the test before either result is dereferenced, and prints the dump that led to the
    // failure.
    ASSERT_TRUE(before && after) << dump;
    EXPECT_EQ(after->columns, before->columns) << name;
    EXPECT_EQ(after->foreign_keys, before->foreign_keys) << name;
  }
  const TableInfo view{std::nullopt, "stocked", TableKind::view};
  EXPECT_EQ(recreated->view_definition(view).value(), original->view_definition(view).value());
}

}  // namespace
}  // namespace pelmar::code_objects_test
