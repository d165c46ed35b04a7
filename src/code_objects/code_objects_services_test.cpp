// The code-object commands against the PostgreSQL and MariaDB test servers,
// each in a fresh database of its own: a fixture with every object kind the
// engine lists, definitions read back after their scripts ran, scripts
// applied in a transaction (PostgreSQL) or with the previous definition
// restored (MariaDB), and reads that cannot write.
#include <algorithm>
#include <map>

#include "code_objects/code_object_reads.hpp"
#include "code_objects/code_objects_server_support.hpp"
#include "datamap/map_cache_test_support.hpp"
#include "drivers/mssql/mssql_connect.hpp"
#include "gate/read_tx/read_only_tx.hpp"
#include "records/table_identity.hpp"
#include "records/table_structure.hpp"

namespace pelmar::code_objects_test {
namespace {

// A fresh database on the engine's server, with the fixture's objects;
// dropped afterwards.
class ServerCodeObjects : public ServerDatabase<> {
 protected:
  // The prefix gives names such as pelmar_codeobj_123456789. They are put unquoted into CREATE
  // DATABASE, so the prefix must stay a plain lower-case identifier, or PostgreSQL would fold it
  // to another name.
  ServerCodeObjects() : ServerDatabase("pelmar_codeobj_") {}

  // An object that does not exist gives JSON null here, not a failure, and the tests compare with
  // Json() to check that something is gone.
  Json definition(const Json& object) { return body(call("object_definition", {{"id", "db"}, {"object", object}})); }
  // The script's text, or "error: " and the message.
  std::string script(const Json& object, std::string_view kind) {
    // A successful reply is a JSON string; parsing it removes the quotes and escapes, so the text
    // can be executed or compared as it stands.
    const Reply reply = call("object_script", {{"id", "db"}, {"object", object}, {"kind", kind}});
    if (reply.outcome == Reply::Outcome::rejected) return answer(reply);
    return Json::parse(reply.json).get<std::string>();
  }
  // Success reads "null", since the command returns no value; a failure reads "error: " and the
  // message. With the default object the command gets none, which on MariaDB also means that
  // nothing can be restored.
  std::string apply(std::string_view sql, const Json& object = nullptr) {
    return answer(call("apply_object_script", {{"id", "db"}, {"object", object}, {"sql", sql}}));
  }
  // The listed object of that name.
  Json listed(std::string_view name) {
    // The first match by name wins, whatever its kind, so the fixtures must not give two objects
    // the same name.
    for (const Json& object : body(call("list_objects", {{"id", "db"}}))) {
      if (object["name"] == name) return object;
    }
    // Not fatal: the test goes on with a null object, and later checks may fail because of it.
    ADD_FAILURE() << name << " is not listed";
    return nullptr;
  }

  // Sets the comment of the table items, or of its column when one is named,
  // and reads the structure back.
  TableStructure comment_items(const std::optional<std::string>& column, const std::string& text) {
    // PostgreSQL keeps the table in the schema public, while on MariaDB the schema is the database
    // itself.
    const Json table = {
        {"schema", engine_ == Engine::postgres ? "public" : database_}, {"name", "items"}, {"kind", "table"}};
    Json op = {{"op", column ? "setColumnComment" : "setTableComment"}, {"table", table}, {"comment", text}};
    if (column) op["column"] = *column;
    EXPECT_EQ(answer(call("set_comment", {{"id", "db"}, {"op", op}})), "null") << text;
    // The structure is read on a fresh connection, so what is compared is what the server stored
    // and not something the command's connection holds.
    auto driver = must_connect(engine_, database_);
    auto structure = driver->table_structure(
        TableInfo{engine_ == Engine::postgres ? std::string("public") : database_, "items", TableKind::table});
    EXPECT_TRUE(structure) << structure.error().message;
    // The check above does not stop the function, so a failed read returns an empty structure
    // instead of dereferencing an error.
    return structure ? *structure : TableStructure{};
  }

  // Texts that would end or change the statement if a literal were written by hand.
  static std::vector<std::string> hostile_comments() {
    // The fourth text matters where a backslash escapes: with quotes doubled only, \' becomes \'',
    // in which the first quote is data and the second ends the literal. The others try plain
    // quotes, comment marks, dollar quotes, identifier quotes, multi-byte characters and control
    // characters.
    return {"O'Reilly",
            "a\\b",
            "'; DROP TABLE items; --",
            "\\'; DROP TABLE items; --",
            "*/ DROP TABLE items; /*",
            "$$; DROP TABLE items; $$",
            "\xC3\xA9 \xE2\x80\x94 \"double\" `tick` [bracket]",
            "line\nfeed\ttab",
            ""};
  }
  // Each text replaces the one before it, first on the table and then on the column, so a comment
  // that was silently not written would show up as the previous text.
  void expect_comments_kept() {
    for (const std::string& text : hostile_comments()) {
      const TableStructure table = comment_items(std::nullopt, text);
      EXPECT_EQ(table.comment.value_or(""), text);
      const TableStructure column = comment_items(std::string("qty"), text);
      // Fatal, because the next line indexes the third column. Both server fixtures declare id,
      // name and qty in that order, so index 2 is qty.
      ASSERT_EQ(column.columns.size(), 3u) << text;
      EXPECT_EQ(column.columns[2].comment.value_or(""), text);
    }
  }
};

// The statements run in this order, so an object must follow what it needs: items comes before the
// foreign key and the views, and touch() before its trigger.
const std::vector<std::string_view> kPostgresFixture = {
    "CREATE TABLE items (id serial PRIMARY KEY, name text NOT NULL, qty integer)",
    "CREATE TABLE order_lines (id integer PRIMARY KEY, item integer CONSTRAINT order_lines_item REFERENCES items (id))",
    "CREATE VIEW stocked AS SELECT name FROM items WHERE qty > 0",
    "CREATE MATERIALIZED VIEW totals AS SELECT count(*) AS n FROM items",
    "CREATE FUNCTION double_it(n integer) RETURNS integer LANGUAGE sql IMMUTABLE AS $$ SELECT n * 2 $$",
    "CREATE PROCEDURE restock(amount integer) LANGUAGE sql AS $$ UPDATE items SET qty = qty + amount $$",
    "CREATE FUNCTION touch() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RETURN NEW; END $$",
    "CREATE TRIGGER touch_items BEFORE UPDATE ON items FOR EACH ROW EXECUTE FUNCTION touch()",
    "CREATE SEQUENCE tickets START 100 INCREMENT 5",
    "CREATE TYPE mood AS ENUM ('calm', 'busy')",
    "CREATE DOMAIN positive AS integer CHECK (VALUE > 0)",
};

class CodeObjectsOnPostgres : public ServerCodeObjects {
 protected:
  void SetUp() override { open(Engine::postgres, "PELMAR_PG_PORT", kPostgresFixture); }
};

TEST_F(CodeObjectsOnPostgres, ListsEveryKind) {
  std::vector<std::string> kinds;
  for (const Json& object : body(call("list_objects", {{"id", "db"}}))) {
    kinds.push_back(object["kind"].get<std::string>() + " " + object["name"].get<std::string>());
  }
  // The expected order is by kind, then by name. items_id_seq is not in the fixture by name: the
  // serial column creates it. The domain positive is listed as a type.
  EXPECT_EQ(kinds, (std::vector<std::string>{"function double_it", "function touch", "materializedView totals",
                                             "procedure restock", "sequence items_id_seq", "sequence tickets",
                                             "table items", "table order_lines", "trigger touch_items", "type mood",
                                             "type positive", "view stocked"}));
  // The signature depends on the kind: a trigger gives its table, a function its arguments, and a
  // domain a word that tells it from other types.
  EXPECT_EQ(listed("touch_items")["signature"], "items");
  EXPECT_EQ(listed("double_it")["signature"], "n integer");
  EXPECT_EQ(listed("positive")["signature"], "domain");
}

TEST_F(CodeObjectsOnPostgres, ScriptsRecreateEachObject) {
  // touch is not in this list because touch_items depends on it, and PostgreSQL refuses a plain
  // DROP of a function a trigger still uses. The tables are absent too; other objects depend on
  // items.
  for (std::string_view name :
       {"stocked", "totals", "double_it", "restock", "touch_items", "tickets", "mood", "positive"}) {
    const Json object = listed(name);
    // Taken before the drop, as the text that both the create script and the recreated object are
    // compared with.
    const Json before = definition(object);
    ASSERT_TRUE(before.is_string()) << name;
    const std::string drop = script(object, "drop");
    const std::string create = script(object, "create");
    EXPECT_EQ(create, before.get<std::string>()) << name;
    must_execute(*admin_, "SELECT 1");  // the admin connection stays usable
    auto driver = must_connect(Engine::postgres, database_);
    must_execute(*driver, drop);
    // Asked with the object as it was listed, so the lookup by id and the one by names must both
    // find nothing.
    EXPECT_EQ(definition(object), Json()) << name << " after " << drop;
    must_execute(*driver, create);
    // The object is listed again because the recreated one can have a new id; only the definition
    // has to be the same.
    EXPECT_EQ(definition(listed(name)), before) << name;
  }
}

TEST_F(CodeObjectsOnPostgres, ExactScriptTexts) {
  // The server prints the view from its parsed form, so the text differs in layout and
  // qualification from the fixture's statement.
  EXPECT_EQ(definition(listed("stocked")),
            "CREATE OR REPLACE VIEW stocked AS\n SELECT items.name\n   FROM items\n  WHERE items.qty > 0;");
  // The drop names the argument types alone: the signature "n integer" becomes double_it(integer).
  EXPECT_EQ(script(listed("double_it"), "drop"), "DROP FUNCTION IF EXISTS double_it(integer);");
  EXPECT_EQ(script(listed("touch_items"), "drop"), "DROP TRIGGER IF EXISTS \"touch_items\" ON \"public\".\"items\";");
  EXPECT_EQ(script(listed("positive"), "drop"), "DROP DOMAIN IF EXISTS \"public\".\"positive\";");
  EXPECT_EQ(script(listed("tickets"), "edit"), "error: a sequence can't be edited here");
  // The id names a bigint version that does not exist; the real function takes an integer. The
  // drop script is refused, while the definition read falls back to the names and finds the
  // function.
  const Json stale = db_object("public", "double_it", "function", "n integer", "double_it(bigint)");
  EXPECT_EQ(script(stale, "drop"), "error: the routine's signature couldn't be read");
  EXPECT_TRUE(definition(stale).is_string());  // found again by its names
  // Without an id, the names and the signature are enough to build the drop.
  EXPECT_EQ(script(db_object("public", "double_it", "function", "n integer"), "drop"),
            "DROP FUNCTION IF EXISTS double_it(integer);");
}

TEST_F(CodeObjectsOnPostgres, EditScriptsApplyInPlace) {
  // Applying an unchanged edit script must leave the definition as it was. tickets is left out
  // because a sequence has no edit script, as the test above shows.
  for (std::string_view name : {"stocked", "totals", "double_it", "restock", "touch_items", "mood", "positive"}) {
    const Json object = listed(name);
    const Json before = definition(object);
    const std::string edit = script(object, "edit");
    EXPECT_EQ(apply(edit, object), "null") << edit;
    EXPECT_EQ(definition(listed(name)), before) << name;
  }
}

TEST_F(CodeObjectsOnPostgres, FailedStatementRollsTheScriptBack) {
  const Json view = listed("stocked");
  const Json before = definition(view);
  // The first statement succeeds and drops the view, the second has a syntax error, and the third
  // is not reached. The view can only be there afterwards if the DROP was rolled back.
  const Reply reply =
      call("apply_object_script",
           {{"id", "db"},
            {"object", view},
            {"sql", "DROP VIEW stocked; CREATE VIEW stocked AS SELEC 1; CREATE VIEW other AS SELECT 1"}});
  ASSERT_EQ(reply.outcome, Reply::Outcome::rejected);
  const Json error = Json::parse(reply.json);
  EXPECT_EQ(
      error["message"],
      "Statement 2 of 3 failed: syntax error at or near \"SELEC\" Nothing was changed (the transaction was rolled "
      "back).");
  // 42601 is PostgreSQL's code for a syntax error. It survives because the failure path rewrites
  // the message and leaves the error's other fields alone.
  EXPECT_EQ(error["db"]["code"], "42601");
  EXPECT_EQ(definition(listed("stocked")), before);
  const auto entries = audit->settled_entries();
  // The whole script makes one audit entry, not one per statement, and it is closed as an error
  // although its first statement ran.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].outcome, AuditOutcome::error);
}

TEST_F(CodeObjectsOnPostgres, DependenciesFollowTheCatalog) {
  const Json items = body(call("object_dependencies", {{"id", "db"}, {"object", listed("items")}}));
  EXPECT_EQ(items["note"],
            "Function bodies that read it aren't tracked by PostgreSQL — use find_references to search them.");
  // The entry is compared as a whole, with the object, its null id and the wording of `via`, while
  // further entries in the list are allowed.
  EXPECT_TRUE(std::find(items["dependsOn"].begin(), items["dependsOn"].end(),
                        Json{{"object", db_object("public", "items_id_seq", "sequence")},
                             {"via", "owns it (column default)"}}) != items["dependsOn"].end())
      << items.dump();
  EXPECT_TRUE(std::find(items["referencedBy"].begin(), items["referencedBy"].end(),
                        Json{{"object", db_object("public", "order_lines", "table")},
                             {"via", "foreign key order_lines_item"}}) != items["referencedBy"].end())
      << items.dump();
  const Json trigger = body(call("object_dependencies", {{"id", "db"}, {"object", listed("touch_items")}}));
  EXPECT_TRUE(trigger["referencedBy"].empty());
  EXPECT_TRUE(trigger["note"].is_null());
  // No object has this id or this name, so both asks fail and the error of the second, by names,
  // is the one reported.
  EXPECT_EQ(answer(call("object_dependencies",
                        {{"id", "db"}, {"object", db_object("public", "gone", "view", std::nullopt, "1")}})),
            "error: view public.gone wasn't found.");
}

TEST_F(CodeObjectsOnPostgres, ReadsCannotWrite) {
  auto driver = must_connect(Engine::postgres, database_);
  // The INSERT is valid in itself, since id has a default and name is given; only the read-only
  // transaction makes it fail.
  auto written = run_object_read(app.app().runtime(), *driver, Engine::postgres, [](SqlSession& session) {
    return run_for_effect(session, "INSERT INTO items (name) VALUES ('x')");
  });
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "cannot execute INSERT in a read-only transaction");
}

TEST_F(CodeObjectsOnPostgres, CommentsKeepEveryTextAsData) {
  auto maps = std::make_shared<MapCache>();
  // The cache has to be registered before the commands run, because they look it up among the
  // app's states and skip the invalidation when it is absent. The key joins the window main and
  // the connection db.
  app.states().manage(maps);
  datamap_testing::keep_empty_map(*maps, "main:db");
  expect_comments_kept();
  EXPECT_FALSE(datamap_testing::keeps_map(*maps, "main:db"));
  const auto entries = audit->settled_entries();
  ASSERT_FALSE(entries.empty());
  // The first entry belongs to the first text, set on the table before the column, which is why
  // the SQL below is a COMMENT ON TABLE with the quote of O'Reilly doubled.
  EXPECT_EQ(entries.front().event.action, "set_comment");
  EXPECT_EQ(entries.front().event.audit_class, AuditClass::ddl);
  EXPECT_EQ(entries.front().event.sql, "COMMENT ON TABLE \"public\".\"items\" IS 'O''Reilly'");
  EXPECT_EQ(entries.front().outcome, AuditOutcome::ok);
}

TEST_F(CodeObjectsOnPostgres, SchemaDumpWritesTablesKeysAndViews) {
  const std::string dump = body(call("dump_schema", {{"id", "db"}})).get<std::string>();
  EXPECT_EQ(dump.find("WARNING"), std::string::npos) << dump;
  // order_lines_pkey is the name PostgreSQL gives an unnamed primary key. The foreign key is not
  // in this statement: it is expected further down as an ALTER TABLE of its own, so tables can be
  // created in any order.
  EXPECT_NE(dump.find("CREATE TABLE \"public\".\"order_lines\" (\n  \"id\" integer NOT NULL,\n  \"item\" integer,\n  "
                      "CONSTRAINT \"order_lines_pkey\" PRIMARY KEY (\"id\")\n);"),
            std::string::npos)
      << dump;
  EXPECT_NE(dump.find("ALTER TABLE \"public\".\"order_lines\" ADD CONSTRAINT \"order_lines_item\" FOREIGN KEY "
                      "(\"item\") REFERENCES \"public\".\"items\" (\"id\");"),
            std::string::npos)
      << dump;
  EXPECT_NE(dump.find("CREATE OR REPLACE VIEW \"public\".\"stocked\" AS"), std::string::npos) << dump;
}

// qty is NOT NULL with a default so that a comment change that dropped either property can be
// noticed. The event is created disabled, so its DELETE does not run on schedule during the tests.
const std::vector<std::string_view> kMariaDbFixture = {
    "CREATE TABLE items (id int PRIMARY KEY, name varchar(20) NOT NULL, qty int NOT NULL DEFAULT 7)",
    "CREATE TABLE order_lines (id int PRIMARY KEY, item int, CONSTRAINT order_lines_item FOREIGN KEY (item) REFERENCES "
    "items (id))",
    "CREATE VIEW stocked AS SELECT name FROM items WHERE qty > 0",
    "CREATE FUNCTION double_it(n int) RETURNS int DETERMINISTIC RETURN n * 2",
    "CREATE PROCEDURE restock(amount int) BEGIN UPDATE items SET qty = qty + amount; SELECT 1; END",
    "CREATE TRIGGER touch_items BEFORE UPDATE ON items FOR EACH ROW SET NEW.qty = NEW.qty",
    "CREATE EVENT nightly ON SCHEDULE EVERY 1 DAY DISABLE DO DELETE FROM order_lines",
};

class CodeObjectsOnMariaDb : public ServerCodeObjects {
 protected:
  void SetUp() override { open(Engine::mysql, "PELMAR_MY_PORT", kMariaDbFixture); }
};

TEST_F(CodeObjectsOnMariaDb, ListsEveryKind) {
  std::vector<std::string> kinds;
  for (const Json& object : body(call("list_objects", {{"id", "db"}}))) {
    kinds.push_back(object["kind"].get<std::string>() + " " + object["name"].get<std::string>());
  }
  // The seven fixture statements give exactly seven objects, again by kind and then by name; int
  // PRIMARY KEY brings no sequence with it.
  EXPECT_EQ(kinds, (std::vector<std::string>{"event nightly", "function double_it", "procedure restock", "table items",
                                             "table order_lines", "trigger touch_items", "view stocked"}));
}

TEST_F(CodeObjectsOnMariaDb, EditScriptsApplyInPlace) {
  for (std::string_view name : {"stocked", "double_it", "restock", "touch_items", "nightly"}) {
    const Json object = listed(name);
    const Json before = definition(object);
    const std::string edit = script(object, "edit");
    EXPECT_EQ(apply(edit, object), "null") << edit;
    EXPECT_EQ(definition(listed(name)), before) << name;
  }
  // The routine's body holds semicolons, so the script switches the delimiter to $$ around the
  // CREATE. DELIMITER is a client instruction and not SQL, so it must be taken out before the
  // statements are sent. The DROP comes first because the CREATE would otherwise meet the existing
  // procedure.
  EXPECT_EQ(script(listed("restock"), "edit"),
            "DROP PROCEDURE IF EXISTS `" + database_ +
                "`.`restock`;\nDELIMITER $$\nCREATE DEFINER=`root`@`localhost` PROCEDURE `restock`(amount int)\nBEGIN "
                "UPDATE items SET qty = qty + amount; SELECT 1; END$$\nDELIMITER ;");
}

TEST_F(CodeObjectsOnMariaDb, FailedScriptRestoresThePreviousDefinition) {
  const Json view = listed("stocked");
  const Json before = definition(view);
  // The DROP succeeds and is committed at once, then the CREATE fails because the table nowhere
  // does not exist. The view is back only because its definition was read beforehand and run
  // again.
  const std::string broken = "DROP VIEW stocked; CREATE VIEW stocked AS SELECT nonsense FROM nowhere";
  const std::string restored = apply(broken, view);
  EXPECT_TRUE(restored.starts_with("error: Statement 2 of 2 failed: ")) << restored;
  EXPECT_TRUE(restored.ends_with(" The previous definition was restored.")) << restored;
  EXPECT_EQ(definition(listed("stocked")), before);

  // The only statement does not begin with DROP, so no restore is tried and the message says
  // nothing of one; the server keeps the old view when the replacement fails.
  const std::string replaced = apply("CREATE OR REPLACE VIEW stocked AS SELECT nonsense FROM nowhere", view);
  EXPECT_FALSE(replaced.ends_with("restored.")) << replaced;
  EXPECT_EQ(definition(listed("stocked")), before);

  // The same script without an object leaves nothing to restore from, so the view stays dropped.
  // This step has to be last, since it destroys what the earlier ones use.
  const std::string unnamed = apply(broken);
  EXPECT_FALSE(unnamed.ends_with("restored.")) << unnamed;
  EXPECT_EQ(definition(db_object(database_, "stocked", "view")), Json());
}

TEST_F(CodeObjectsOnMariaDb, DependenciesAndNotes) {
  const Json items = body(call("object_dependencies", {{"id", "db"}, {"object", listed("items")}}));
  // Routines are not looked for here: the note tells the user that the server keeps no such
  // record, so an empty list is not mistaken for "unused".
  EXPECT_EQ(items["note"],
            "MySQL doesn't record which routines read a table — use find_references to search their bodies.");
  const Json routine = body(call("object_dependencies", {{"id", "db"}, {"object", listed("restock")}}));
  EXPECT_EQ(routine["note"],
            "MySQL doesn't record what a routine reads or who calls it — use get_ddl and find_references.");
}

TEST_F(CodeObjectsOnMariaDb, CommentsKeepEveryTextAndTheColumn) {
  expect_comments_kept();
  auto driver = must_connect(Engine::mysql, database_);
  auto structure = driver->table_structure(TableInfo{database_, "items", TableKind::table});
  ASSERT_TRUE(structure);
  // After a comment change for each of the texts, the type, NOT NULL and the default 7 must still
  // be those of the fixture.
  EXPECT_EQ(structure->columns[2].data_type, "int(11)");
  EXPECT_FALSE(structure->columns[2].nullable);
  EXPECT_EQ(structure->columns[2].default_value, "7");
  // The column is qty, and the name sent is QTY. The command matches it exactly and reports it
  // missing, although MariaDB itself ignores case in column names.
  const Json column_op = {{"op", "setColumnComment"},
                          {"table", {{"schema", database_}, {"name", "items"}, {"kind", "table"}}},
                          {"column", "QTY"},
                          {"comment", "x"}};
  EXPECT_EQ(answer(call("set_comment", {{"id", "db"}, {"op", column_op}})), "error: column QTY wasn't found on items");
  const Json view_op = {{"op", "setTableComment"},
                        {"table", {{"schema", database_}, {"name", "stocked"}, {"kind", "view"}}},
                        {"comment", "x"}};
  EXPECT_EQ(answer(call("set_comment", {{"id", "db"}, {"op", view_op}})), "error: MySQL views can't have a comment.");
}

TEST_F(CodeObjectsOnMariaDb, ReadsCannotWrite) {
  auto driver = must_connect(Engine::mysql, database_);
  // Values are given for all three columns and the key 9 is free, so nothing but the read-only
  // transaction can refuse the row.
  auto written = run_object_read(app.app().runtime(), *driver, Engine::mysql, [](SqlSession& session) {
    return run_for_effect(session, "INSERT INTO items VALUES (9, 'x', 1)");
  });
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "Cannot execute statement in a READ ONLY transaction");
}

// The SQL batches the test server was sent, in order, by connection: tests running beside this one share the
// server and its log.
std::map<std::string, std::vector<std::string>> logged_batches() {
  std::map<std::string, std::vector<std::string>> batches;
  for (const Json& entry : test::tds_logged_requests()) {
    // The log also holds parameterised calls, of the kind "rpc", which are left out here. Reading
    // with a default keeps an entry without the field from throwing.
    if (entry.value("kind", "") == "batch") batches[entry.value("connection", "")].push_back(entry.value("sql", ""));
  }
  return batches;
}

// True when `wanted` appears on one connection in order, one right after the other.
bool sent_in_a_row(const std::map<std::string, std::vector<std::string>>& batches,
                   const std::vector<std::string>& wanted) {
  // With A, B, C sent on a connection, B, C is found but A, C is not. Matching each connection
  // apart keeps statements of parallel tests from breaking up a sequence.
  return std::ranges::any_of(batches, [&wanted](const auto& connection) {
    const std::vector<std::string>& sent = connection.second;
    return std::search(sent.begin(), sent.end(), wanted.begin(), wanted.end()) != sent.end();
  });
}

// SQL Server through the scripted TDS test server: its replies stand for a
// database with a view, a procedure, a trigger, a sequence and a synonym.
class CodeObjectsOnSqlServer : public CodeObjectsFixture {
 protected:
  void SetUp() override {
    PELMAR_REQUIRE_SERVICE("PELMAR_TDS_PORT");
    save_profiles({profile("ms", "SQL Server", Engine::mssql)});
    auto driver = connect_mssql(test::tds_params());
    ASSERT_TRUE(driver) << driver.error().message;
    connect_driver("ms", std::move(*driver));
  }
  Json call_ms(std::string_view command, Json arguments) {
    arguments["id"] = "ms";
    return body(call(command, arguments));
  }
};

TEST_F(CodeObjectsOnSqlServer, ListsDefinesAndTraces) {
  const Json objects = call_ms("list_objects", Json::object());
  // The test relies on the order of the listing: index 1 is the sequence, 2 the synonym, 4 the
  // trigger and 5 the view.
  ASSERT_EQ(objects.size(), 6u);
  EXPECT_EQ(objects[4], db_object("dbo", "stamp", "trigger", "items", "629577281"));
  const Json view = objects[5];
  EXPECT_EQ(call_ms("object_definition", {{"object", view}}),
            "CREATE VIEW dbo.stocked AS SELECT name FROM dbo.items WHERE qty > 0");
  EXPECT_EQ(call_ms("object_definition", {{"object", objects[1]}}),
            "CREATE SEQUENCE [dbo].[tickets] AS bigint START WITH 100 INCREMENT BY 5 MINVALUE 1 MAXVALUE "
            "9223372036854775807 NO CYCLE;");
  EXPECT_EQ(call_ms("object_definition", {{"object", objects[2]}}), "CREATE SYNONYM [dbo].[parts] FOR [dbo].[items];");
  // An object without a definition text is a successful answer of null, not an error.
  EXPECT_EQ(call_ms("object_definition", {{"object", objects[3]}}), Json());
  EXPECT_EQ(call_ms("object_dependencies", {{"object", view}}),
            Json::parse(R"({"dependsOn":[{"object":{"schema":"dbo","name":"items","kind":"table","signature":null,
              "id":null},"via":"reads it"}],"referencedBy":[{"object":{"schema":"dbo","name":"reorder",
              "kind":"procedure","signature":null,"id":null},"via":"uses it"}],
              "note":"From sys.sql_expression_dependencies: references through dynamic SQL aren't recorded — use find_references for those."})"));
  // The edit script turns CREATE into CREATE OR ALTER, so it applies to the existing view without
  // a drop.
  EXPECT_EQ(call_ms("object_script", {{"object", view}, {"kind", "edit"}}),
            "CREATE OR ALTER VIEW dbo.stocked AS SELECT name FROM dbo.items WHERE qty > 0");
  EXPECT_EQ(call_ms("object_script", {{"object", view}, {"kind", "drop"}}), "DROP VIEW IF EXISTS [dbo].[stocked];");
}

TEST_F(CodeObjectsOnSqlServer, AppliesBatchesInOneTransaction) {
  // GO separates batches and is not sent. The SET batches run on the same session as the CREATE
  // that follows, so the settings are in force when the procedure is created.
  EXPECT_EQ(call_ms("apply_object_script",
                    {{"sql",
                      "SET ANSI_NULLS ON\nGO\nSET QUOTED_IDENTIFIER ON\nGO\nCREATE OR ALTER PROCEDURE dbo.reorder AS "
                      "SELECT 1\n"}}),
            Json());
  // Nothing may come between the BEGIN and the COMMIT except the three batches; the last one is
  // sent without its final line break.
  EXPECT_TRUE(
      sent_in_a_row(logged_batches(), {"BEGIN TRANSACTION", "SET ANSI_NULLS ON", "SET QUOTED_IDENTIFIER ON",
                                       "CREATE OR ALTER PROCEDURE dbo.reorder AS SELECT 1", "COMMIT TRANSACTION"}));

  const Reply failed =
      call("apply_object_script", {{"id", "ms"}, {"sql", "CREATE OR ALTER VIEW dbo.broken AS SELECT nothing"}});
  EXPECT_EQ(answer(failed),
            "error: Statement 1 of 1 failed: Token error: 'Invalid column name 'nothing'.' on server pelmar-tds "
            "executing  on line 1 (code: 207, state: 1, class: 16) Nothing was changed (the transaction was rolled "
            "back).");
  // The rollback follows the failed batch directly, and no COMMIT is sent between them.
  EXPECT_TRUE(sent_in_a_row(logged_batches(), {"BEGIN TRANSACTION", "CREATE OR ALTER VIEW dbo.broken AS SELECT nothing",
                                               "IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION"}));
}

// The parameter values of every statement call the test server was sent with this text.
std::vector<Json> logged_call_params(std::string_view sql) {
  // The SQL text must match exactly, in the form the server received, with @P1 in place of :p1.
  // The calls keep the order of the log.
  std::vector<Json> calls;
  for (const Json& entry : test::tds_logged_requests()) {
    if (entry.value("kind", "") == "rpc" && entry.value("sql", "") == sql) {
      calls.push_back(entry["params"]);
    }
  }
  return calls;
}

TEST_F(CodeObjectsOnSqlServer, RoutineSignatureFromTheCatalog) {
  const std::string expected = R"j({"params":[{"name":"@id","dataType":"int","mode":"IN","hasDefault":false},)j"
                               R"j({"name":"@label","dataType":"nvarchar(20)","mode":"IN","hasDefault":true},)j"
                               R"j({"name":"@phone","dataType":"Phone","mode":"IN","hasDefault":false}],)j"
                               R"j("returns":"decimal(10,2)","returnsRows":false})j";
  // The log already holds calls from other tests, so the test counts before and after and compares
  // the difference.
  const std::size_t lookups = logged_call_params("SELECT CAST(OBJECT_ID(@P1) AS bigint)").size();
  // The same function is asked for twice, with a numeric id and with an unusable one, and both
  // must give the same signature.
  for (const Json& object : {db_object("dbo", "total", "function", std::nullopt, "645577338"),
                             db_object("dbo", "total", "function", std::nullopt, "not a number")}) {
    EXPECT_EQ(answer(call("routine_signature", {{"id", "ms"}, {"object", object}})), expected) << object.dump();
  }
  // Only the object without a numeric id was looked up by name.
  EXPECT_EQ(logged_call_params("SELECT CAST(OBJECT_ID(@P1) AS bigint)").size(), lookups + 1);
}

TEST_F(CodeObjectsOnSqlServer, RoutineCallsSendTheirValuesAsParameters) {
  const std::string statement = "SELECT [dbo].[total](:p1) AS result";
  const std::size_t earlier = logged_call_params("SELECT [dbo].[total](@P1) AS result").size();
  // The values include quotes, a backslash and multi-byte characters. 9000 characters go beyond
  // the 4000 that nvarchar(n) can declare, so that value needs the large form of the type.
  const std::vector<std::string> values = {"it's", "'); DROP TABLE x; --", "a\\b", std::string(9000, 'w'),
                                           "\xC3\xA9 \xE6\x9D\xB1 \xF0\x9F\x9A\x80"};
  for (const std::string& value : values) {
    const Json params = Json::array({{{"name", "@p1"}, {"type", "text"}, {"value", value}}});
    const Json run =
        call_ms("execute_routine", {{"statements", Json::array({statement})}, {"params", params}, {"queryId", "q"}});
    // The scripted server answers the same row for any value, so this shows only that the call
    // went through; the log below shows what was sent.
    EXPECT_EQ(run["results"][0]["rows"], Json::parse(R"([["12.50"]])"));
  }
  const std::vector<Json> sent = logged_call_params("SELECT [dbo].[total](@P1) AS result");
  // Fatal, because the loop indexes the log from `earlier` on. One call per value also shows that
  // no value was split or sent twice.
  ASSERT_EQ(sent.size(), earlier + values.size());
  for (std::size_t index = 0; index < values.size(); ++index) {
    EXPECT_EQ(sent[earlier + index][0]["value"], values[index]) << index;
  }

  // The output parameter is received in a declared variable and returned by a final SELECT, so it
  // arrives as an ordinary row. The 42 is the server's scripted reply and is not computed from the
  // 5.
  const Json bumped =
      call_ms("execute_routine",
              {{"statements",
                Json::array({"DECLARE @out2 int;\nEXEC [dbo].[bump] :p1, @out2 OUTPUT;\nSELECT @out2 AS [@total];"})},
               {"params", Json::array({{{"name", "@p1"}, {"type", "int"}, {"value", "5"}}})},
               {"queryId", "q"}});
  EXPECT_EQ(bumped["results"][0]["rows"], Json::parse("[[42]]"));
}

}  // namespace
}  // namespace pelmar::code_objects_test
