// apply_ddl against the test PostgreSQL and MariaDB: each operation's one
// statement runs on the real server and leaves the structure it describes;
// on PostgreSQL a statement that fails halfway leaves nothing behind.
#include <gtest/gtest.h>

#include <random>

#include "commands/ddl_commands.hpp"
#include "commands/test_support.hpp"
#include "ddl/ddl.hpp"
#include "ddl/ddl_op.hpp"
#include "drivers/mysql/my_connect.hpp"
#include "drivers/postgres/pg_connect.hpp"
#include "records/json_node.hpp"
#include "support/service_env.hpp"
#include "support/service_params.hpp"

namespace pelmar::commands_test {
namespace {

using Json = nlohmann::json;

// One column of the live structure as "name type [NOT NULL] [= default]".
std::string column_line(const StructColumn& column) {
  std::string line = column.name + " " + column.data_type;
  if (!column.nullable) line += " NOT NULL";
  // Tests whether a default is present, not whether it has text: an empty default still prints " =
  // ".
  if (column.default_value) line += " = " + *column.default_value;
  return line;
}

// Works with two connections. admin_ stays outside the test's database and creates and drops it;
// driver_ works inside it and is the same connection that the commands use through the registry.
class DdlOnServer : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    const bool postgres = GetParam() == Engine::postgres;
    PELMAR_REQUIRE_SERVICE(postgres ? "PELMAR_PG_PORT" : "PELMAR_MY_PORT");
    std::random_device random;
    // Below 1000000000, so at most nine digits. With the prefix the database name has at most 20
    // characters, all of them usable without quotes.
    suffix_ = std::to_string(random() % 1000000000);
    // PostgreSQL always connects to some database, so its standing one is named; MySQL can connect
    // with none selected.
    auto admin = connect(postgres ? "postgres" : "");
    ASSERT_NE(admin, nullptr);
    // A database of the test's own, so that a bare new table lands there.
    database_ = "pelmar_ddl_" + suffix_;
    ASSERT_TRUE(admin->execute("CREATE DATABASE " + database_));
    // Set only once the database exists, since TearDown takes a null admin_ to mean that there is
    // nothing to drop.
    admin_ = std::move(admin);
    auto driver = connect(database_);
    ASSERT_NE(driver, nullptr);
    // Taken before the driver moves into the registry, and valid until TearDown removes the
    // connection.
    driver_ = driver.get();
    app.states().manage(store);
    app.states().manage(registry);
    ASSERT_TRUE(save_connections_file(store->connections_file(), {profile("db", "Server", GetParam())}));
    registry->insert_live_connection(scoped_key_for_owner("main", "db"), LiveConnection(std::move(driver)));
  }

  void TearDown() override {
    // TearDown runs even when SetUp stopped early.
    if (admin_ == nullptr) return;
    // The test's own connection goes first: PostgreSQL refuses to drop a database while a session
    // is connected to it. The statement below ends any session that is left. From here on driver_
    // must not be used.
    registry->remove_live_connection(scoped_key_for_owner("main", "db"));
    if (GetParam() == Engine::postgres) {
      (void)admin_->execute("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + database_ +
                            "'");
    }
    (void)admin_->execute("DROP DATABASE IF EXISTS " + database_);
  }

  std::unique_ptr<SqlDriver> connect(std::string database) {
    const ConnectParams params = test::service_connect_params(GetParam(), std::move(database));
    auto driver = GetParam() == Engine::postgres ? connect_postgres(params) : connect_mysql(params);
    // A failed connect marks the test as failed and gives null, so each caller checks the pointer
    // before using it.
    EXPECT_TRUE(driver) << (driver ? "" : driver.error().message);
    return driver ? std::move(*driver) : nullptr;
  }

  Reply apply(const Json& op) {
    // The saved profile isn't a production one, so the apply needs no confirmation.
    const Json arguments = {{"id", "db"}, {"op", op}, {"confirmProduction", false}};
    return app.call("apply_ddl", arguments.dump(), "main");
  }
  void must_apply(const Json& op) {
    const Reply reply = apply(op);
    // A failure here leaves only this helper, and the test goes on with its next step.
    ASSERT_EQ(reply.json, "null") << op.dump();
  }
  // Comments are applied by the comment command; their statements are run here as the generator writes them.
  void must_run_generated(const Json& op) {
    // The reader takes the program's own JSON node, so the test's value passes through text to
    // become one.
    auto node = json::parse_text(op.dump());
    ASSERT_TRUE(node);
    auto read = read_ddl_op(*node);
    ASSERT_TRUE(read) << read.error();
    // Goes straight to the generator, without the completion that preview_ddl does. For MySQL the
    // operation must therefore carry the column's definition itself.
    auto statement = final_check_ddl(*read, driver_->engine());
    ASSERT_TRUE(statement) << statement.error().message;
    auto ran = driver_->execute(*statement);
    ASSERT_TRUE(ran) << *statement << ": " << ran.error().message;
  }

  Json table(std::string name) const {
    Json info = {{"name", std::move(name)}, {"kind", "table"}};
    // Only PostgreSQL names a schema here; on MySQL the database of the connection takes its
    // place. structure() applies the same rule.
    if (GetParam() == Engine::postgres) info["schema"] = "public";
    return info;
  }
  TableStructure structure(std::string name) {
    TableInfo info{GetParam() == Engine::postgres ? std::optional<std::string>("public") : std::nullopt,
                   std::move(name), TableKind::table};
    auto read = driver_->table_structure(info);
    EXPECT_TRUE(read) << read.error().message;
    // After a failed read the test is marked as failed and an empty structure comes back.
    return read ? *read : TableStructure{};
  }
  std::vector<std::string> columns(std::string name) {
    std::vector<std::string> lines;
    for (const StructColumn& column : structure(std::move(name)).columns) lines.push_back(column_line(column));
    return lines;
  }
  std::vector<std::string> indexes(std::string name) {
    std::vector<std::string> names;
    for (const StructIndex& index : structure(std::move(name)).indexes) names.push_back(index.name);
    return names;
  }
  std::vector<std::string> tables() {
    std::vector<std::string> names;
    auto listed = driver_->list_tables();
    EXPECT_TRUE(listed);
    if (listed) {
      for (const TableInfo& info : *listed) names.push_back(info.name);
    }
    return names;
  }

  std::string suffix_;
  std::string database_;
  std::unique_ptr<SqlDriver> admin_;
  SqlDriver* driver_ = nullptr;  // owned by the registry
  conn_io_test::TestFolder folder;
  std::shared_ptr<ConnectionStore> store = std::make_shared<ConnectionStore>(folder.path());
  std::shared_ptr<ConnectionRegistry> registry = std::make_shared<ConnectionRegistry>();
  TestApp app{ddl_commands()};
};

// One table goes through its whole life, so each step relies on the one before. Columns are
// checked by position: id 0, name (later title) 1, price 2 and qty 3.
TEST_P(DdlOnServer, EachOperationGivesTheStructureItDescribes) {
  const bool postgres = GetParam() == Engine::postgres;
  const Json column_id = {{"name", "id"}, {"dataType", "integer"}, {"nullable", false}, {"isPk", true}};
  const Json column_name = {
      {"name", "name"}, {"dataType", "varchar(40)"}, {"nullable", true}, {"isPk", false}, {"comment", "it's a name"}};
  const Json column_price = {
      {"name", "price"}, {"dataType", "numeric(10,2)"}, {"nullable", true}, {"isPk", false}, {"default", "0"}};
  must_apply({{"op", "createTable"}, {"name", "items"}, {"columns", {column_id, column_name, column_price}}});
  EXPECT_EQ(tables(), std::vector<std::string>{"items"});
  const auto created = structure("items");
  ASSERT_EQ(created.columns.size(), 3U);
  EXPECT_TRUE(created.columns[0].is_pk);
  EXPECT_FALSE(created.columns[0].nullable);
  // MariaDB stores the default at the column's scale, so 0 for numeric(10,2) reads back as 0.00,
  // while PostgreSQL keeps the 0.
  EXPECT_EQ(created.columns[2].default_value.value_or(""), postgres ? "0" : "0.00");
  // PostgreSQL's CREATE TABLE has no clause for a column comment, so only MySQL can set it within
  // the one statement.
  if (!postgres) {
    EXPECT_EQ(created.columns[1].comment, "it's a name");
  }

  must_apply(
      {{"op", "addColumn"},
       {"table", table("items")},
       {"column", {{"name", "qty"}, {"dataType", "integer"}, {"nullable", false}, {"isPk", false}, {"default", "1"}}}});
  // An added column comes last. MariaDB reports integer as int(11).
  EXPECT_EQ(columns("items").back(), "qty " + std::string(postgres ? "integer" : "int(11)") + " NOT NULL = 1");

  // The default is sent again although it doesn't change: MySQL's MODIFY restates the whole column
  // and would drop a default left out.
  Json alter = {
      {"op", "alterColumn"}, {"table", table("items")},        {"column", "price"}, {"dataType", "numeric(12,2)"},
      {"nullable", false},   {"currentType", "numeric(10,2)"}, {"default", "0"}};
  must_apply(alter);
  EXPECT_EQ(columns("items")[2], postgres ? "price numeric(12,2) NOT NULL = 0" : "price decimal(12,2) NOT NULL = 0.00");

  must_apply({{"op", "renameColumn"}, {"table", table("items")}, {"column", "name"}, {"newName", "title"}});
  EXPECT_EQ(structure("items").columns[1].name, "title");

  Json index = {
      {"op", "addIndex"}, {"table", table("items")}, {"name", "items_title"}, {"columns", {"title"}}, {"unique", true}};
  // A condition and included columns are PostgreSQL index clauses that MariaDB doesn't have, so
  // each engine gets options of its own.
  if (postgres) {
    index["where"] = "title IS NOT NULL";
    index["method"] = "btree";
    index["include"] = {"qty"};
  } else {
    index["online"] = true;
  }
  must_apply(index);
  const auto with_index = indexes("items");
  // Searched by name, since the list may also hold the index of the primary key.
  EXPECT_NE(std::find(with_index.begin(), with_index.end(), "items_title"), with_index.end());

  // The table has no rows yet, so the check has nothing to fail on.
  must_apply({{"op", "addConstraint"},
              {"table", table("items")},
              {"constraint", {{"name", "positive"}, {"kind", "check"}, {"expression", "price >= 0"}}}});
  const auto checks = structure("items").constraints;
  EXPECT_TRUE(
      std::any_of(checks.begin(), checks.end(), [](const StructConstraint& c) { return c.name == "positive"; }));
  must_apply({{"op", "dropConstraint"}, {"table", table("items")}, {"name", "positive"}, {"kind", "check"}});
  const auto after_drop = structure("items").constraints;
  EXPECT_TRUE(std::none_of(after_drop.begin(), after_drop.end(),
                           [](const StructConstraint& c) { return c.name == "positive"; }));

  // The text holds one backslash and one quote. MySQL by default reads a backslash in a string as
  // an escape and PostgreSQL doesn't, so the comment read back shows whether each engine got its
  // own quoting.
  must_run_generated({{"op", "setTableComment"}, {"table", table("items")}, {"comment", "stock \\ it's"}});
  EXPECT_EQ(structure("items").comment, "stock \\ it's");
  Json column_comment = {
      {"op", "setColumnComment"}, {"table", table("items")}, {"column", "qty"}, {"comment", "how many"}};
  // must_run_generated skips the completion from the live structure, so the present definition of
  // qty is given by hand.
  if (!postgres) {
    column_comment.update({{"dataType", "int(11)"}, {"nullable", false}, {"default", "1"}});
  }
  must_run_generated(column_comment);
  EXPECT_EQ(structure("items").columns[3].comment, "how many");
  // The comment must not alter the column: on MySQL, NOT NULL and the default survive only because
  // they were restated.
  EXPECT_EQ(columns("items")[3], "qty " + std::string(postgres ? "integer" : "int(11)") + " NOT NULL = 1");

  must_apply({{"op", "dropIndex"}, {"table", table("items")}, {"name", "items_title"}});
  const auto without_index = indexes("items");
  EXPECT_EQ(std::find(without_index.begin(), without_index.end(), "items_title"), without_index.end());

  must_apply({{"op", "dropColumn"}, {"table", table("items")}, {"column", "qty"}});
  EXPECT_EQ(structure("items").columns.size(), 3U);
  // Uses title, the column's new name, and gives the truncate a row to remove.
  ASSERT_TRUE(driver_->execute("INSERT INTO items (id, title, price) VALUES (1, 'a', 2)"));
  must_apply({{"op", "truncateTable"}, {"table", table("items")}});
  must_apply({{"op", "renameTable"}, {"table", table("items")}, {"newName", "stock"}});
  EXPECT_EQ(tables(), std::vector<std::string>{"stock"});
  must_apply({{"op", "dropTable"}, {"table", table("stock")}});
  EXPECT_TRUE(tables().empty());
}

TEST_P(DdlOnServer, AFailedChangeLeavesTheTableAsItWas) {
  ASSERT_TRUE(driver_->execute("CREATE TABLE prices (id integer, amount numeric(10,2))"));
  ASSERT_TRUE(driver_->execute("INSERT INTO prices VALUES (1, 12), (2, NULL)"));
  // Taken before the change, as the two engines name the same types differently.
  const std::vector<std::string> before = columns("prices");
  // The type change alone would succeed; NOT NULL fails on the NULL row.
  const Json alter = {{"op", "alterColumn"},   {"table", table("prices")}, {"column", "amount"},
                      {"dataType", "integer"}, {"nullable", false},        {"currentType", "numeric(10,2)"}};
  // Both parts of the change are sent as one operation, so an error on the second must undo the
  // first: amount has to stay numeric and nullable.
  const Reply reply = apply(alter);
  EXPECT_EQ(reply.outcome, Reply::Outcome::rejected) << reply.json;
  EXPECT_EQ(columns("prices"), before);
}

// Only MySQL restates a column to change its comment.
class MySqlDdlOnServer : public DdlOnServer {};

TEST_P(MySqlDdlOnServer, CommentPreviewRestatesTheLiveColumn) {
  ASSERT_TRUE(driver_->execute("CREATE TABLE notes (id int NOT NULL, qty int NOT NULL DEFAULT 3)"));
  // The operation names only table, column and comment. The type, NOT NULL and default in the
  // statement can therefore come only from the live column.
  const auto preview = [&](std::string column) {
    const Json op = {{"op", "setColumnComment"}, {"table", table("notes")}, {"column", column}, {"comment", "it's"}};
    return app.call("preview_ddl", Json({{"id", "db"}, {"op", op}}).dump(), "main");
  };
  const Reply found = preview("qty");
  ASSERT_EQ(found.outcome, Reply::Outcome::resolved) << found.json;
  const std::string statement = Json::parse(found.json).get<std::string>();
  EXPECT_EQ(statement, "ALTER TABLE `notes` MODIFY COLUMN `qty` int(11) NOT NULL DEFAULT 3 COMMENT 'it''s'");
  // Running the previewed text shows that it sets the comment and leaves the type, NOT NULL and
  // default 3 as they were.
  ASSERT_TRUE(driver_->execute(statement));
  EXPECT_EQ(structure("notes").columns[1].comment, "it's");
  EXPECT_EQ(columns("notes")[1], "qty int(11) NOT NULL = 3");
  // The server itself would take QTY for qty, but the lookup in the live structure compares
  // exactly and refuses it.
  const Reply other_case = preview("QTY");
  EXPECT_EQ(Json::parse(other_case.json)["message"], "column QTY wasn't found on notes");
}

// Engine::mysql is labelled MariaDb because that is the server the tests run on.
INSTANTIATE_TEST_SUITE_P(Engines, DdlOnServer, ::testing::Values(Engine::postgres, Engine::mysql),
                         [](const auto& info) { return info.param == Engine::postgres ? "Postgres" : "MariaDb"; });

// PostgreSQL is left out because the expected statement is MySQL's MODIFY COLUMN.
INSTANTIATE_TEST_SUITE_P(Engines, MySqlDdlOnServer, ::testing::Values(Engine::mysql),
                         [](const auto&) { return "MariaDb"; });

}  // namespace
}  // namespace pelmar::commands_test
