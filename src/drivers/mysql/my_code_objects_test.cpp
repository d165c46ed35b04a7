// Code objects of the test MariaDB: listing, CREATE texts, recorded
// dependencies with their notes, and the case-insensitive body search.
#include <gtest/gtest.h>

#include <algorithm>

#include "drivers/catalog/catalog_queries.hpp"
#include "drivers/mysql/my_connect.hpp"
#include "drivers/mysql/my_test_support.hpp"
#include "records/definition_match.hpp"
#include "records/server_records.hpp"
#include "records/table_identity.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

// Checks how a session lists objects, returns their CREATE texts, reports dependencies and
// searches bodies, against a real MariaDB database. Setup builds one small linked schema through
// exec, then opens a driver and session that the tests read through. The first four tests compare
// answers with fixed expectations about that schema. The last three add many view, routine or
// event shapes and pass them to one shared helper, which compares a joint read with single reads
// and counts the statements sent. That helper relies on the last object passed being one that
// doesn't exist.
class MysqlCodeObjectsTest : public my_test::MariaDbTest {
 protected:
  void SetUp() override {
    MariaDbTest::SetUp();
    // A skip or fatal failure inside the base SetUp only returns from that function, so it has to
    // be checked here before any statement is run.
    if (IsSkipped() || HasFatalFailure()) return;
    exec("CREATE TABLE customers (id INT PRIMARY KEY)");
    exec(
        "CREATE TABLE orders (id INT PRIMARY KEY, cust INT, CONSTRAINT fk_cust FOREIGN KEY (cust) REFERENCES "
        "customers (id))");
    // The name starts with "orders" on purpose: v_archive reads this table, and the dependency
    // test expects exactly two references to orders, so matching names by prefix would be noticed.
    exec("CREATE TABLE orders_archive (id INT)");
    exec("CREATE VIEW v_orders AS SELECT id FROM orders");
    exec("CREATE VIEW v_archive AS SELECT id FROM orders_archive");
    exec("CREATE TRIGGER trg_orders BEFORE INSERT ON orders FOR EACH ROW SET NEW.id = NEW.id");
    exec("CREATE FUNCTION twice(x INT) RETURNS INT DETERMINISTIC RETURN x * 2");
    // The body spells the table "Orders", so a search for "ORDERS" finds this routine only if case
    // is ignored.
    exec("CREATE PROCEDURE touch() UPDATE Orders SET id = id");
    auto driver = connect_mysql(my_test::server_params(database_));
    // A fatal failure in SetUp keeps GoogleTest from running the test body, which is why the tests
    // use session_ without checking it for null.
    ASSERT_TRUE(driver) << driver.error().message;
    driver_ = std::move(*driver);
    auto session = driver_->open_session();
    ASSERT_TRUE(session) << session.error().message;
    session_ = std::move(*session);
  }
  DbObject object(std::string name, ObjectKind kind) const { return DbObject{database_, std::move(name), kind}; }

  // Read together, each text equals the one read alone, in one statement
  // beside the `alone` ones read one by one and the two that switch the
  // session's sql_mode to the scripts' and back; the last object is absent.
  void expect_read_together_as_alone(const std::vector<DbObject>& objects, std::size_t alone) {
    // Reads the session's own statement counter, so it must run on the same session_ as the reads
    // being measured. A failed read is reported as a test failure and counts as 0.
    auto questions = [&]() -> std::int64_t {
      auto rows = catalog_rows(*session_, "SHOW SESSION STATUS LIKE 'Questions'");
      EXPECT_TRUE(rows) << rows.error().message;
      return rows && !rows->empty() ? std::stoll(json_as_text(cell_at(rows->front(), 1)).value_or("0")) : 0;
    };
    const std::int64_t before = questions();
    auto together = session_->object_definitions(objects);
    // The second counter read is itself a statement, hence the minus 1. If the first read gives 10
    // and four statements follow, the second gives 15, and 15 - 10 - 1 = 4.
    const std::int64_t sent = questions() - before - 1;
    ASSERT_TRUE(together) << together.error().message;
    // For the routines, three shapes marked alone plus the absent one make alone 4, so 7
    // statements are expected. A shape that changes between joint and single reading changes this
    // sum even when its text stays right.
    EXPECT_EQ(sent, static_cast<std::int64_t>(3 + alone));
    // Results are matched to objects by position, so the sizes must agree before the loop indexes
    // into them.
    ASSERT_EQ(together->size(), objects.size());
    for (std::size_t i = 0; i < objects.size(); ++i) {
      // The single reads come after the count was taken, so they don't add to sent.
      auto alone_text = session_->object_definition(objects[i]);
      ASSERT_TRUE(alone_text) << alone_text.error().message;
      EXPECT_EQ((*together)[i], *alone_text) << objects[i].name;
    }
    // Needs a non-empty list whose last entry is absent; the loop alone would accept any value on
    // which both reads agree.
    EXPECT_EQ(together->back(), std::nullopt);
  }
  // Members are destroyed in reverse order, so the session goes before the driver that opened it.
  // Keep driver_ declared first.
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
    // For a trigger the signature carries the table it fires on; the other kinds listed here have
    // none.
    EXPECT_EQ(entry.signature, entry.kind == ObjectKind::trigger ? std::optional<std::string>("orders") : std::nullopt);
  }
  // Comparing whole vectors also catches a wrong order, an extra object or a missing one, so a new
  // object in SetUp needs its entry here in the right place.
  const std::vector<std::pair<std::string, ObjectKind>> expected = {
      {"twice", ObjectKind::function}, {"touch", ObjectKind::procedure},      {"customers", ObjectKind::table},
      {"orders", ObjectKind::table},   {"orders_archive", ObjectKind::table}, {"trg_orders", ObjectKind::trigger},
      {"v_archive", ObjectKind::view}, {"v_orders", ObjectKind::view}};
  EXPECT_EQ(listed, expected);
}

TEST_F(MysqlCodeObjectsTest, DefinitionsEndInSemicolonAndMissingOnesAreNone) {
  auto table = session_->object_definition(object("orders", ObjectKind::table));
  ASSERT_TRUE(table) << table.error().message;
  // The result has two layers: the outer one tells whether the read worked, the inner one whether
  // the object exists. Both must hold before the text is dereferenced.
  ASSERT_TRUE(*table);
  EXPECT_TRUE((*table)->starts_with("CREATE TABLE `orders`")) << **table;
  EXPECT_TRUE((*table)->ends_with(";"));

  auto trigger = session_->object_definition(object("trg_orders", ObjectKind::trigger));
  ASSERT_TRUE(trigger) << trigger.error().message;
  ASSERT_TRUE(*trigger);
  // The server prints a DEFINER clause between CREATE and TRIGGER, so the name is looked for
  // anywhere in the text instead of a fixed beginning being compared.
  EXPECT_NE((*trigger)->find("trg_orders"), std::string::npos);
  EXPECT_TRUE((*trigger)->ends_with(";"));

  // An absent object must come back as a successful read holding no text, so callers can tell it
  // from a failed query.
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
  // Exactly the trigger and v_orders, in that order. The procedure touch updates the table too but
  // isn't listed; the note tells the reader about that gap.
  ASSERT_EQ(orders->referenced_by.size(), 2u);
  EXPECT_EQ(orders->referenced_by[0],
            (DependencyRef{DbObject{database_, "trg_orders", ObjectKind::trigger}, "trigger on it"}));
  EXPECT_EQ(orders->referenced_by[1].object.name, "v_orders");
  EXPECT_EQ(orders->referenced_by[1].object.kind, ObjectKind::view);
  // Only the start is fixed, so the rest of the wording may differ.
  EXPECT_TRUE(orders->referenced_by[1].via.starts_with("reads it"));
  EXPECT_EQ(orders->note,
            "MySQL doesn't record which routines read a table — use find_references to search their bodies.");

  auto customers = session_->object_dependencies(object("customers", ObjectKind::table));
  ASSERT_TRUE(customers) << customers.error().message;
  // The same key seen from the referenced side: orders appears here under the same via text that
  // orders gives for customers.
  ASSERT_EQ(customers->referenced_by.size(), 1u);
  EXPECT_EQ(customers->referenced_by[0].via, "foreign key fk_cust");

  auto trigger = session_->object_dependencies(object("trg_orders", ObjectKind::trigger));
  ASSERT_TRUE(trigger) << trigger.error().message;
  // The link reads differently by direction: "fires on it" from the trigger, "trigger on it" from
  // the table.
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
  // Either outcome is accepted, depending on what the server records: with no dependencies the
  // note must explain why, otherwise orders must come first. A note is required in both cases.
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
  // Only presence is checked, so neither the order of matches nor further ones matter here.
  EXPECT_TRUE(std::ranges::find(names, "touch") != names.end());
  EXPECT_TRUE(std::ranges::find(names, "v_orders") != names.end());

  // Several bodies contain the word, so a size of exactly 1 shows that a limit of 0 is raised to
  // 1, not taken as "none" or "no limit".
  auto one = session_->search_definitions("orders", 0);
  ASSERT_TRUE(one) << one.error().message;
  EXPECT_EQ(one->size(), 1u);
}

// The snapshot reads all views at once; each text must be the one SHOW CREATE
// VIEW gives, byte for byte, or old snapshots would show false changes. Where
// a text cannot be rebuilt the view is read alone, one statement more.
TEST_F(MysqlCodeObjectsTest, ViewTextsReadTogetherMatchShowCreateView) {
  const std::string other = database_ + "_other";
  // Clears what a run that stopped before the final DROP may have left, as CREATE DATABASE would
  // otherwise fail.
  exec("DROP DATABASE IF EXISTS " + other);
  exec("CREATE DATABASE " + other);
  exec("CREATE TABLE " + other + ".elsewhere (id INT)");
  // Has to exist while the view "broken" is created; it is dropped before the reading, so that
  // view then points at a missing table.
  exec("CREATE TABLE gone (id INT)");
  struct Shape {
    std::string name;
    std::string body;  // after CREATE … VIEW name
    bool alone;        // read with SHOW CREATE VIEW
  };
  const std::string db = database_;
  // Several shapes make the database name appear where it isn't a qualifier: "literals" has it
  // inside strings and as a column alias, "alias_as_db" as a table alias. Those texts must survive
  // unchanged.
  const std::vector<Shape> shapes = {
      {"plain", "AS SELECT id, cust FROM orders", false},
      {"qualified", "AS SELECT " + db + ".orders.id FROM " + db + ".orders", false},
      {"literals",
       "AS SELECT '" + db + ".orders' AS s, '`" + db + "`.`orders`' AS q, \"" + db + "\" AS d, id FROM orders", false},
      {"subquery", "AS SELECT id FROM orders WHERE cust IN (SELECT id FROM customers WHERE id > 2)", false},
      {"joined", "AS SELECT orders.id, customers.id AS c FROM orders JOIN customers ON orders.cust = customers.id",
       false},
      {"unioned", "AS SELECT id FROM orders UNION SELECT id FROM orders_archive", true},
      {"commented", "AS SELECT /* a note */ id -- another\n FROM orders", false},
      {"of_view", "AS SELECT id FROM v_orders", true},
      {"constant", "AS SELECT 1 AS `odd``name`, 'it''s' AS `" + db + "`", true},
      {"checked", "AS SELECT id FROM orders WHERE id > 1 WITH LOCAL CHECK OPTION", false},
      {"cascaded", "AS SELECT id FROM orders WITH CASCADED CHECK OPTION", false},
      {"grouped",
       "AS SELECT DISTINCT cust, COUNT(*) AS n FROM orders GROUP BY cust HAVING COUNT(*) > 1 ORDER BY cust "
       "LIMIT 5",
       true},
      {"expressions",
       "AS SELECT CASE WHEN id > 1 THEN 'big' ELSE NULL END AS k, CAST(id AS CHAR) AS c, "
       "COALESCE(cust, id + 1) AS d FROM orders",
       true},
      {"left_joined", "AS SELECT o.id FROM orders AS o LEFT JOIN customers c ON c.id = o.cust", true},
      {"windowed", "AS SELECT id, ROW_NUMBER() OVER (ORDER BY id) AS r FROM orders", true},
      {"derived", "AS SELECT id FROM (SELECT id FROM orders) AS d", true},
      {"with_exists",
       "AS SELECT id FROM customers WHERE EXISTS (SELECT 1 FROM orders WHERE orders.cust = customers.id)", true},
      {"scalar", "AS SELECT id, (SELECT MAX(id) FROM orders) AS top FROM customers", true},
      {"other_db", "AS SELECT id FROM " + other + ".elsewhere", true},
      {"mixed_db", "AS SELECT id FROM " + other + ".elsewhere UNION SELECT id FROM orders", true},
      {"aliased", "AS SELECT o.id FROM orders o", true},
      {"alias_as_db", "AS SELECT `" + db + "`.id FROM orders `" + db + "`", true},
      {"with_cte", "AS WITH c AS (SELECT id FROM orders) SELECT id FROM c", true},
      {"calls", "AS SELECT twice(id) AS t FROM orders", true},
      {"broken", "AS SELECT id FROM gone", true},
  };
  // Views the server cannot merge (TEMPTABLE, aggregates, expressions only)
  // are read alone.
  const std::vector<std::string> heads = {"", "ALGORITHM=MERGE ", "DEFINER=`root`@`%` SQL SECURITY INVOKER ",
                                          "ALGORITHM=TEMPTABLE "};
  std::vector<DbObject> views;
  std::size_t alone = 0;
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    // Heads rotate by position: "plain" gets none, "qualified" MERGE, "literals" the definer,
    // "subquery" TEMPTABLE, then it starts over. Inserting a shape shifts the head of each one
    // after it, which may change whether it is read alone.
    const std::string head = heads[i % heads.size()];
    // The server refuses WITH CHECK OPTION on a view that can't be updated, and a TEMPTABLE view
    // can't, so that pairing is created without a head.
    const bool merge_fails = head == "ALGORITHM=TEMPTABLE " && shapes[i].body.find("CHECK") != std::string::npos;
    exec("CREATE " + (merge_fails ? std::string() : head) + "VIEW " + shapes[i].name + " " + shapes[i].body);
    views.push_back(object(shapes[i].name, ObjectKind::view));
    if (shapes[i].alone) ++alone;
  }
  exec("DROP TABLE gone");
  views.push_back(object("absent", ObjectKind::view));
  // The absent view costs a single read as well. With the 17 shapes marked alone that makes 18, so
  // 21 statements are expected.
  ++alone;

  expect_read_together_as_alone(views, alone);
  // A failed ASSERT in the helper returns only from the helper, so this cleanup still runs.
  exec("DROP DATABASE " + other);
}

// Routines are read together from mysql.proc the same way: each text the one
// SHOW CREATE FUNCTION or PROCEDURE gives, byte for byte, and those whose
// text isn't rebuilt read alone.
TEST_F(MysqlCodeObjectsTest, RoutineTextsReadTogetherMatchShowCreate) {
  struct Shape {
    std::string name;
    ObjectKind kind;
    std::string create;  // after CREATE
    bool alone;
  };
  // An empty create means SetUp already made the routine. Names are given raw, while the SQL
  // doubles a backtick. The shapes marked alone have a backslash or a non-ASCII letter in the
  // comment, or a quote in the definer.
  const std::vector<Shape> shapes = {
      {"twice", ObjectKind::function, "", false},
      {"touch", ObjectKind::procedure, "", false},
      {"all_marks", ObjectKind::function,
       "DEFINER=`someone`@`localhost` FUNCTION all_marks(a INT, b varchar(10) CHARSET utf8mb4) RETURNS decimal(10,2) "
       "DETERMINISTIC READS SQL DATA SQL SECURITY INVOKER COMMENT 'it''s \"quoted\"' RETURN a + 1",
       false},
      {"no_sql", ObjectKind::function, "FUNCTION no_sql() RETURNS text CHARSET latin1 NO SQL RETURN 'a'", false},
      {"changes", ObjectKind::procedure,
       "PROCEDURE changes(IN a INT, OUT b INT, INOUT c INT) MODIFIES SQL DATA COMMENT 'plain' "
       "BEGIN\n  UPDATE orders SET id = id WHERE id = a;\n  SET b = a;\nEND",
       false},
      {"Mixed Case", ObjectKind::procedure, "PROCEDURE `Mixed Case`() SELECT 1", false},
      {"tick`name", ObjectKind::function, "FUNCTION `tick``name`() RETURNS INT RETURN 1", false},
      {"slashed", ObjectKind::procedure, "PROCEDURE slashed() COMMENT 'back\\\\slash' SELECT 1", true},
      {"accented", ObjectKind::procedure, "PROCEDURE accented() COMMENT 'caf\xC3\xA9' SELECT 1", true},
      {"odd_definer", ObjectKind::procedure, "DEFINER=`we'ird`@`localhost` PROCEDURE odd_definer() SELECT 1", true},
  };
  std::vector<DbObject> routines;
  std::size_t alone = 0;
  for (const Shape& shape : shapes) {
    if (!shape.create.empty()) exec("CREATE " + shape.create);
    routines.push_back(object(shape.name, shape.kind));
    if (shape.alone) ++alone;
  }
  routines.push_back(object("absent", ObjectKind::function));
  ++alone;

  expect_read_together_as_alone(routines, alone);
}

// Events likewise from one read of information_schema.EVENTS.
TEST_F(MysqlCodeObjectsTest, EventTextsReadTogetherMatchShowCreateEvent) {
  struct Shape {
    std::string name;
    std::string create;  // after CREATE
    bool alone;
  };
  // These cover one-time and repeating schedules, start and end times, both disabled states, and
  // simple and compound bodies. In "weekly tick`" the SQL ends in three backticks: two for the one
  // in the name, one closing it.
  const std::vector<Shape> shapes = {
      {"once",
       "EVENT once ON SCHEDULE AT '2031-05-01 10:00:00' ON COMPLETION PRESERVE DISABLE COMMENT 'it''s' DO "
       "DELETE FROM orders_archive",
       false},
      {"ranged",
       "EVENT ranged ON SCHEDULE EVERY '1:30' HOUR_MINUTE STARTS '2030-01-01 00:00:00' ENDS '2032-01-01 "
       "00:00:00' DISABLE ON SLAVE DO UPDATE orders SET id = id",
       false},
      {"weekly tick`", "DEFINER=`someone`@`localhost` EVENT `weekly tick``` ON SCHEDULE EVERY 2 WEEK DO SELECT 1",
       false},
      {"compound", "EVENT compound ON SCHEDULE EVERY 1 DAY DO BEGIN\n  DELETE FROM orders_archive;\n  SELECT 1;\nEND",
       false},
      {"slashed", "EVENT slashed ON SCHEDULE EVERY 1 DAY COMMENT 'back\\\\slash' DO SELECT 1", true},
      {"odd_definer", "DEFINER=`we'ird`@`localhost` EVENT odd_definer ON SCHEDULE EVERY 1 DAY DO SELECT 1", true},
  };
  std::vector<DbObject> events;
  std::size_t alone = 0;
  for (const Shape& shape : shapes) {
    exec("CREATE " + shape.create);
    events.push_back(object(shape.name, ObjectKind::event));
    if (shape.alone) ++alone;
  }
  // Its times are printed in its own zone, whatever the reading session's.
  exec("SET time_zone = '+02:00'");
  // The time must stay in the future, since the server doesn't keep a one-time event whose moment
  // has passed unless it is told to preserve it. This event isn't counted in alone, so its text
  // must come from the joint read.
  exec("CREATE EVENT zoned ON SCHEDULE AT '2031-05-01 10:00:00' DO SELECT 1");
  // Puts the zone back, so statements run later through exec don't inherit the offset.
  exec("SET time_zone = SYSTEM");
  events.push_back(object("zoned", ObjectKind::event));
  events.push_back(object("absent", ObjectKind::event));
  ++alone;

  expect_read_together_as_alone(events, alone);
}

}  // namespace
}  // namespace pelmar
