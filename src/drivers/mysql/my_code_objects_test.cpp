// Code objects of the test MariaDB: listing, CREATE texts, recorded
// dependencies with their notes, and the case-insensitive body search.
#include <gtest/gtest.h>

#include <algorithm>

#include "drivers/mysql/my_connect.hpp"
#include "drivers/mysql/my_test_support.hpp"
#include "records/definition_match.hpp"
#include "records/server_records.hpp"
#include "records/table_identity.hpp"

namespace pelmar {
namespace {

class MysqlCodeObjectsTest : public my_test::MariaDbTest {
 protected:
  void SetUp() override {
    MariaDbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    exec("CREATE TABLE customers (id INT PRIMARY KEY)");
    exec(
        "CREATE TABLE orders (id INT PRIMARY KEY, cust INT, CONSTRAINT fk_cust FOREIGN KEY (cust) REFERENCES "
        "customers (id))");
    exec("CREATE TABLE orders_archive (id INT)");
    exec("CREATE VIEW v_orders AS SELECT id FROM orders");
    exec("CREATE VIEW v_archive AS SELECT id FROM orders_archive");
    exec("CREATE TRIGGER trg_orders BEFORE INSERT ON orders FOR EACH ROW SET NEW.id = NEW.id");
    exec("CREATE FUNCTION twice(x INT) RETURNS INT DETERMINISTIC RETURN x * 2");
    exec("CREATE PROCEDURE touch() UPDATE Orders SET id = id");
    auto driver = connect_mysql(my_test::server_params(database_));
    ASSERT_TRUE(driver) << driver.error().message;
    driver_ = std::move(*driver);
    auto session = driver_->open_session();
    ASSERT_TRUE(session) << session.error().message;
    session_ = std::move(*session);
  }
  DbObject object(std::string name, ObjectKind kind) const { return DbObject{database_, std::move(name), kind}; }
  std::unique_ptr<SqlDriver> driver_;
  std::unique_ptr<SqlSession> session_;
};

TEST_F(MysqlCodeObjectsTest, ListsObjectsByKindThenName) {
  auto objects = session_->list_objects();
  ASSERT_TRUE(objects) << objects.error().message;
  std::vector<std::pair<std::string, ObjectKind>> listed;
  for (const auto& entry : *objects) {
    listed.emplace_back(entry.name, entry.kind);
    EXPECT_EQ(entry.id, std::nullopt);
    EXPECT_EQ(entry.signature, entry.kind == ObjectKind::trigger ? std::optional<std::string>("orders") : std::nullopt);
  }
  const std::vector<std::pair<std::string, ObjectKind>> expected = {
      {"twice", ObjectKind::function}, {"touch", ObjectKind::procedure},      {"customers", ObjectKind::table},
      {"orders", ObjectKind::table},   {"orders_archive", ObjectKind::table}, {"trg_orders", ObjectKind::trigger},
      {"v_archive", ObjectKind::view}, {"v_orders", ObjectKind::view}};
  EXPECT_EQ(listed, expected);
}

TEST_F(MysqlCodeObjectsTest, DefinitionsEndInSemicolonAndMissingOnesAreNone) {
  auto table = session_->object_definition(object("orders", ObjectKind::table));
  ASSERT_TRUE(table) << table.error().message;
  ASSERT_TRUE(*table);
  EXPECT_TRUE((*table)->starts_with("CREATE TABLE `orders`")) << **table;
  EXPECT_TRUE((*table)->ends_with(";"));

  auto trigger = session_->object_definition(object("trg_orders", ObjectKind::trigger));
  ASSERT_TRUE(trigger) << trigger.error().message;
  ASSERT_TRUE(*trigger);
  EXPECT_NE((*trigger)->find("trg_orders"), std::string::npos);
  EXPECT_TRUE((*trigger)->ends_with(";"));

  for (const auto kind : {ObjectKind::table, ObjectKind::view, ObjectKind::function, ObjectKind::trigger,
                          ObjectKind::event, ObjectKind::sequence}) {
    auto missing = session_->object_definition(object("absent", kind));
    ASSERT_TRUE(missing) << missing.error().message;
    EXPECT_EQ(*missing, std::nullopt);
  }
}

TEST_F(MysqlCodeObjectsTest, DependenciesFollowKeysTriggersAndViews) {
  auto orders = session_->object_dependencies(object("orders", ObjectKind::table));
  ASSERT_TRUE(orders) << orders.error().message;
  const std::vector<DependencyRef> depends = {
      {DbObject{database_, "customers", ObjectKind::table}, "foreign key fk_cust"}};
  EXPECT_EQ(orders->depends_on, depends);
  ASSERT_EQ(orders->referenced_by.size(), 2u);
  EXPECT_EQ(orders->referenced_by[0],
            (DependencyRef{DbObject{database_, "trg_orders", ObjectKind::trigger}, "trigger on it"}));
  EXPECT_EQ(orders->referenced_by[1].object.name, "v_orders");
  EXPECT_EQ(orders->referenced_by[1].object.kind, ObjectKind::view);
  EXPECT_TRUE(orders->referenced_by[1].via.starts_with("reads it"));
  EXPECT_EQ(orders->note,
            "MySQL doesn't record which routines read a table — use find_references to search their bodies.");

  auto customers = session_->object_dependencies(object("customers", ObjectKind::table));
  ASSERT_TRUE(customers) << customers.error().message;
  ASSERT_EQ(customers->referenced_by.size(), 1u);
  EXPECT_EQ(customers->referenced_by[0].via, "foreign key fk_cust");

  auto trigger = session_->object_dependencies(object("trg_orders", ObjectKind::trigger));
  ASSERT_TRUE(trigger) << trigger.error().message;
  EXPECT_EQ(trigger->depends_on,
            (std::vector<DependencyRef>{{DbObject{database_, "orders", ObjectKind::table}, "fires on it"}}));
  EXPECT_TRUE(trigger->referenced_by.empty());
  EXPECT_EQ(trigger->note, "What the trigger body reads isn't recorded — see get_ddl.");

  auto function = session_->object_dependencies(object("twice", ObjectKind::function));
  ASSERT_TRUE(function) << function.error().message;
  EXPECT_TRUE(function->depends_on.empty() && function->referenced_by.empty());
  EXPECT_EQ(function->note,
            "MySQL doesn't record what a routine reads or who calls it — use get_ddl and find_references.");

  auto view = session_->object_dependencies(object("v_orders", ObjectKind::view));
  ASSERT_TRUE(view) << view.error().message;
  ASSERT_TRUE(view->note);
  if (view->depends_on.empty()) {
    EXPECT_EQ(*view->note,
              "This server doesn't record which tables a view reads (VIEW_TABLE_USAGE needs MySQL "
              "8.0.13+); see get_ddl.");
  } else {
    EXPECT_EQ(view->depends_on.front().object.name, "orders");
  }
}

TEST_F(MysqlCodeObjectsTest, SearchIgnoresCaseAndClampsTheLimit) {
  auto found = session_->search_definitions("ORDERS", 10);
  ASSERT_TRUE(found) << found.error().message;
  std::vector<std::string> names;
  for (const auto& match : *found) names.push_back(match.object.name);
  EXPECT_TRUE(std::ranges::find(names, "touch") != names.end());
  EXPECT_TRUE(std::ranges::find(names, "v_orders") != names.end());

  auto one = session_->search_definitions("orders", 0);
  ASSERT_TRUE(one) << one.error().message;
  EXPECT_EQ(one->size(), 1u);
}

}  // namespace
}  // namespace pelmar
