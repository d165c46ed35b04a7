// What uses an object, from hand-made maps and definition hits: which links
// and evidence count for a table and for a column, which definitions are
// users (whole words, no repeats, not the object itself), the order, and
// the statements that touch it.
#include <gtest/gtest.h>

#include "datamap/ids.hpp"
#include "datamap_cmd/impact.hpp"
#include "datamap_cmd/touches.hpp"

namespace pelmar {
namespace {

// The schema shared by the nodes, hits and targets here. It has to be the same in all of them,
// because a reference without a schema doesn't match a target that has one.
const std::optional<std::string> kApp = std::string("app");

// The id comes from node_id with the same kind, schema and name as the node, so edges and expected
// lists can refer to a node by its id.
MapNode node(NodeKind kind, std::string_view name) {
  return MapNode{node_id(kind, kApp, name), kind, kApp, std::string(name), {}, {}, {}, {}};
}

// Evidence without column lists stands for a link that names no columns, as the code evidence of
// v_sales does below.
Evidence piece(EvidenceKind kind, std::string detail, std::vector<std::string> from = {},
               std::vector<std::string> to = {}) {
  return Evidence{kind, std::move(detail), std::move(from), std::move(to), "2026-01-01T00:00:00Z"};
}

// The evidence count is part of the id, so two links between the same pair in the same direction
// need different counts to stay apart. No pair repeats here.
Edge edge(const MapNode& from, const MapNode& to, std::vector<Evidence> evidence) {
  return Edge{from.id + ">" + to.id + std::to_string(evidence.size()), from.id, to.id, std::move(evidence)};
}

// The signature matters for routines: it becomes part of the expected node id, as "(int)" does for
// report.
TouchingObject hit(ObjectKind kind, std::string name, std::string definition,
                   std::optional<std::string> signature = {}) {
  return TouchingObject{DbObject{kApp, std::move(name), kind, std::move(signature), {}}, std::move(definition)};
}

struct ImpactMap : ::testing::Test {
  ImpactMap() {
    // The member nodes declared below are initialised before this body runs, so they can be used
    // here. The report node has no signature, so the hit report(int) gets an id of its own.
    map.nodes = {orders, lines, v_sales, node(NodeKind::routine, "report")};
    map.columns[orders.id] = {"id", "user_id"};
    // Four cases: a link into orders with two pieces of evidence, a view link without columns, a
    // link leaving orders, and a link from orders to itself. The last one's detail holds a
    // password-like text, which must come out masked.
    map.edges = {edge(lines, orders,
                      {piece(EvidenceKind::inferred_name, "named like it", {"order_id"}, {"id"}),
                       piece(EvidenceKind::declared_fk, "foreign key", {"order_id"}, {"id"})}),
                 edge(v_sales, orders, {piece(EvidenceKind::code, "view v_sales: named in its definition")}),
                 edge(orders, lines, {piece(EvidenceKind::observed_history, "joined", {"user_id"}, {"id"})}),
                 edge(orders, orders, {piece(EvidenceKind::user_vfk, "password=hunter2", {"id"}, {"user_id"})})};
  }
  // Turns each user into one line of node id, strength and reason, in the order impact_users gave,
  // so comparing the lists also checks the sorting. Any strength but proven reads "other".
  std::vector<std::string> users(const ImpactTarget& target, const std::vector<TouchingObject>& hits,
                                 Engine engine = Engine::postgres) {
    std::vector<std::string> listed;
    for (const Neighbor& user : impact_users(map, target, engine, hits))
      listed.push_back(user.node + " " + std::string(user.strength == LinkStrength::proven ? "proven" : "other") + " " +
                       user.via);
    return listed;
  }

  MapNode orders = node(NodeKind::table, "orders");
  MapNode lines = node(NodeKind::table, "lines");
  MapNode v_sales = node(NodeKind::view, "v_sales");
  DataMap map;
};

TEST_F(ImpactMap, TableUsersFromLinksAndWholeDefinitions) {
  // Only report and v_old add users here. v_sales is already known from its link, the second v_old
  // is a repeat, orders_archive is a longer name, ORDERS is the target's own name in another case,
  // and audit is a table.
  const std::vector<TouchingObject> hits{hit(ObjectKind::view, "v_sales", "SELECT * FROM app.orders"),
                                         hit(ObjectKind::view, "v_old", "SELECT o.id FROM app.orders o"),
                                         hit(ObjectKind::view, "v_old", "SELECT * FROM lines JOIN app.orders ON true"),
                                         hit(ObjectKind::view, "v_archive", "SELECT * FROM orders_archive"),
                                         hit(ObjectKind::trigger, "ORDERS", "UPDATE app.orders SET id = 1"),
                                         hit(ObjectKind::table, "audit", "SELECT * FROM app.orders"),
                                         hit(ObjectKind::function, "report", "SELECT * FROM app.orders", "(int)")};
  const auto target = impact_of_object(map, orders.id);
  ASSERT_TRUE(target);
  // Proven users come first, lines before v_sales, then the others by name: orders, report, v_old.
  // The two pieces of evidence for lines are joined by a semicolon, and the link leaving orders
  // adds no "joined" reason.
  EXPECT_EQ(users(*target, hits),
            (std::vector<std::string>{
                lines.id + " proven named like it; foreign key",
                v_sales.id + " proven view v_sales: named in its definition",
                orders.id + " other password=‹secret hidden›",
                node_id(NodeKind::routine, kApp, "report", std::nullopt, std::string("(int)")) +
                    " other function report: its definition names orders",
                node_id(NodeKind::view, kApp, "v_old") + " other view v_old: its definition names orders",
            }));
  // With the same hits, only the engine changes. The last user is still v_old, but its id is now
  // built without the schema the hit carries.
  const std::vector<Neighbor> on_mysql = impact_users(map, *target, Engine::mysql, hits);
  EXPECT_EQ(on_mysql.back().node, node_id(NodeKind::view, std::nullopt, "v_old")) << "no schema on MySQL";
}

TEST_F(ImpactMap, ColumnUsersKeepOnlyTheEvidenceNamingTheColumn) {
  // The fixture has no node for this column; user_id is known only from the map's column list of
  // orders.
  const auto target = impact_of_object(map, node_id(NodeKind::column, kApp, "orders", std::string("user_id")));
  ASSERT_TRUE(target);
  // For a column the target keeps the table's id, so links, which run between tables, can still be
  // matched.
  EXPECT_EQ(target->id, orders.id);
  // v_names reads orders but only its id column, so it is no user of user_id. v_sales does read
  // user_id, yet is listed once, with the reason from its link.
  const std::vector<TouchingObject> hits{hit(ObjectKind::view, "v_names", "SELECT id FROM app.orders"),
                                         hit(ObjectKind::view, "v_sales", "SELECT user_id FROM app.orders")};
  // The foreign key from lines drops out because it names order_id and id. The link leaving orders
  // now counts, since user_id is on its from side, and the self link counts through its to side.
  EXPECT_EQ(users(*target, hits), (std::vector<std::string>{
                                      v_sales.id + " proven view v_sales: named in its definition",
                                      lines.id + " other joined",
                                      orders.id + " other password=‹secret hidden›",
                                  }));
}

// What a MySQL definition reads, from its whole text: the name's first
// occurrence inside a longer name, a read late in a routine's body and a
// database named like a table decide nothing.
TEST(ImpactDefinitions, MysqlUsersReadFromTheWholeDefinition) {
  DataMap map;
  // MySQL tables carry no schema in the map, although the definitions below may put a database
  // name before the table.
  for (const char* name : {"client", "employees", "dept_emp", "orders"})
    map.nodes.push_back(
        MapNode{node_id(NodeKind::table, std::nullopt, name), NodeKind::table, std::nullopt, name, {}, {}, {}, {}});
  map.columns[node_id(NodeKind::table, std::nullopt, "client")] = {"client_id", "email", "active"};
  // Used twice in the procedure below, this puts more than 800 characters before the read of
  // client, so looking only at the start of the definition would miss it.
  const std::string padding(400, ' ');
  struct Case {
    std::string target;
    std::string definition;
    bool user;
  };
  // The view active_clients holds "client" inside its own name before the real read, which must
  // not settle the answer. In the last two cases `employees`.`dept_emp` reads the table dept_emp,
  // while employees is only the database and so no user is found for it.
  const Case cases[] = {
      {"client",
       "CREATE VIEW `active_clients` AS select `c`.`client_id` AS `client_id`,`c`.`email` AS `email` from "
       "`shop`.`client` `c` where `c`.`active` = 1",
       true},
      {"client.email",
       "CREATE VIEW `active_clients` AS select `c`.`client_id` AS `client_id`,`c`.`email` AS `email` from "
       "`shop`.`client` `c` where `c`.`active` = 1",
       true},
      {"client.active", "CREATE VIEW `v` AS select `c`.`client_id` AS `client_id` from `client` `c`", false},
      {"client", "CREATE VIEW `v` AS select `client_id` from `orders`", false},
      {"client",
       "CREATE PROCEDURE `tidy`() BEGIN\n  SELECT 1;\n" + padding + "\n  SELECT 2 FROM orders;\n" + padding +
           "\n  SELECT COUNT(*) INTO @n FROM client WHERE active = 0;\nEND",
       true},
      {"employees", "CREATE VIEW `current_dept_emp` AS select `d`.`emp_no` AS `emp_no` from `employees`.`dept_emp` `d`",
       false},
      {"dept_emp", "CREATE VIEW `current_dept_emp` AS select `d`.`emp_no` AS `emp_no` from `employees`.`dept_emp` `d`",
       true},
  };
  for (const Case& c : cases) {
    // A target such as "client.email" splits at the dot into table client and column email; one
    // without a dot is a table.
    const std::size_t dot = c.target.find('.');
    const std::string id = dot == std::string::npos ? node_id(NodeKind::table, std::nullopt, c.target)
                                                    : node_id(NodeKind::column, std::nullopt, c.target.substr(0, dot),
                                                              c.target.substr(dot + 1));
    const auto target = impact_of_object(map, id);
    ASSERT_TRUE(target) << c.target;
    // The map has no links and no node called reader, so the definition alone decides, and the
    // result is one user or none.
    const TouchingObject object{DbObject{std::string("shop"), "reader", ObjectKind::view, {}, {}}, c.definition};
    EXPECT_EQ(impact_users(map, *target, Engine::mysql, {object}).size(), c.user ? 1U : 0U)
        << c.target << " / " << c.definition;
  }
}

TEST(ImpactTouches, TablesBySchemaAndColumnsWithoutCase) {
  // The SQL text is empty in this test, so each answer rests on the references alone.
  const ImpactTarget table{"t:app.orders", "orders", kApp, std::nullopt};
  const ImpactTarget column{"t:app.orders", "orders", kApp, std::string("User_Id")};
  SqlRefs refs;
  refs.reads = {TableRef{std::nullopt, "orders"}};
  EXPECT_FALSE(touches_target("", refs, table)) << "a reference without schema never matches one with";
  // A write counts as a touch just as a read does. The read without a schema stays in the list and
  // still matches nothing.
  refs.writes = {TableRef{kApp, "orders"}};
  EXPECT_TRUE(touches_target("", refs, table));
  // Naming the table isn't enough for a column target: there is no column reference yet and no
  // text to find the name in.
  EXPECT_FALSE(touches_target("", refs, column));
  // The reference says user_id and the target User_Id, so this also checks that case is ignored.
  refs.columns = {ColumnRef{kApp, "orders", "user_id"}};
  EXPECT_TRUE(touches_target("", refs, column));
}

// A statement of one table: its bare column names are that table's.
TEST(ImpactTouches, UnqualifiedColumnsOfASingleTableStatement) {
  const ImpactTarget column{"t:app.orders", "orders", kApp, std::string("User_Id")};
  // Neither set of references lists any columns, so the column can only be found by its bare name
  // in the statement's text.
  SqlRefs one;
  one.reads = {TableRef{kApp, "orders"}};
  SqlRefs two = one;
  two.reads.push_back(TableRef{kApp, "users"});
  struct Case {
    std::string sql;
    const SqlRefs* refs;
    bool touches;
  };
  // The name must stand as a whole word, in any case and with or without quotes. Followed by "("
  // it is a function and followed by "." a qualifier, so neither is the column.
  const Case cases[] = {
      {"SELECT user_id FROM app.orders", &one, true},
      {"SELECT count(USER_ID) FROM app.orders WHERE total > 1", &one, true},
      {"UPDATE app.orders SET \"user_id\" = 1", &one, true},
      {"SELECT user_ids FROM app.orders", &one, false},
      {"SELECT user_id() FROM app.orders", &one, false},
      {"SELECT user_id.x FROM app.orders", &one, false},
      {"SELECT user_id FROM app.orders JOIN app.users ON true", &two, false},  // whose, the text doesn't say
  };
  for (const Case& c : cases) EXPECT_EQ(touches_target(c.sql, *c.refs, column), c.touches) << c.sql;
}

}  // namespace
}  // namespace pelmar
