// The foreign-key draft's refusals in their order, its constraint names,
// the orphan SELECT per engine and the statements a deletion plan may hold.
#include "datamap_cmd/promotion.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>

#include "datamap/ids.hpp"

namespace pelmar {
namespace {

// The node list, the column map and the edge's two ends must carry the same id string or the link
// can't be resolved, so each of them gets it from here. No schema is passed, so these tables have
// none.
std::string promo_table(std::string_view name) { return node_id(NodeKind::table, std::nullopt, name); }

StructColumn typed(std::string name, std::string type, bool pk = false) {
  StructColumn column;
  column.name = std::move(name);
  column.data_type = std::move(type);
  column.is_pk = pk;
  return column;
}

// A child and parent pair that passes as it stands with zero orphans, so a case shows one refusal
// by changing one thing. Cases reach in by position: nodes[1] is the parent table,
// child.columns[1] is order_id and parent.columns[0] is id. Reordering these lists would make
// those cases change something else.
struct Promotion {
  DataMap map;
  TableStructure child;
  TableStructure parent;
  Promotion() {
    // The child's id is built from "order items" while its name is "Order Items". The expected SQL
    // quotes the capitalised form, which pins that statements take the node's name and not text
    // from its id.
    map.nodes = {{promo_table("order items"), NodeKind::table, {}, "Order Items", {}, {}, {}, {}},
                 {promo_table("orders"), NodeKind::table, {}, "orders", {}, {}, {}, {}}};
    map.columns[promo_table("order items")] = {"id", "order_id", "note"};
    map.columns[promo_table("orders")] = {"id"};
    link({EvidenceKind::user_vfk}, {"order_id"}, {"id"});
    child.columns = {typed("id", "integer", true), typed("order_id", "bigint"), typed("note", "text")};
    // int8 here faces bigint in the child on purpose: the unchanged fixture must still draft, so
    // types are matched by family and not by spelling.
    parent.columns = {typed("id", "int8", true)};
  }
  // Replaces the edge list instead of adding to it, so the map holds the single link "e"
  // afterwards. Each kind becomes its own piece of evidence, and they share the same column lists.
  void link(std::vector<EvidenceKind> kinds, std::vector<std::string> from, std::vector<std::string> to) {
    std::vector<Evidence> evidence;
    for (EvidenceKind kind : kinds) evidence.push_back({kind, "", from, to, ""});
    map.edges = {{"e", promo_table("order items"), promo_table("orders"), evidence}};
  }
  // Flattens either result into one string so that a table of cases can compare it: a refusal
  // comes back word for word, a draft as "name child(first column) parent". Only the first column
  // is shown, so a link of several columns would need more than this to be checked.
  std::string outcome(std::optional<std::int64_t> orphans = 0) const {
    auto draft = foreign_key_draft(map, "e", orphans, parent, child);
    if (auto* refusal = std::get_if<std::string>(&draft)) return *refusal;
    const auto& made = std::get<ForeignKeyDraft>(draft);
    return made.name + " " + made.table.name + "(" + made.columns.front() + ") " + made.ref_table.name;
  }
};

TEST(Promotion, DraftsAreRefusedInTheirOrder) {
  struct Case {
    std::string name;
    std::function<void(Promotion&)> change;
    std::optional<std::int64_t> orphans;
    std::string expected;
  };
  // The orphan count is optional because unmeasured differs from zero: nullopt asks for a
  // measurement, 0 lets the draft through. The counts 1 and 1234 pin the singular wording and the
  // thousands separator.
  const Case cases[] = {
      {"drafted", [](Promotion&) {}, 0, "fk_order_items_orders Order Items(order_id) orders"},
      {"declared",
       [](Promotion& p) {
         // Two rules are broken at once here, since the column lists are empty too. The expected
         // sentence shows that the declared check comes before the one for missing columns, and
         // that it finds declared_fk behind another kind of evidence.
         p.link({EvidenceKind::code, EvidenceKind::declared_fk}, {}, {});
       },
       0, "This link is already a foreign key."},
      {"no columns", [](Promotion& p) { p.link({EvidenceKind::code}, {}, {}); }, 0, "This link has no columns."},
      {"unmeasured", [](Promotion&) {}, std::nullopt, "Measure the link first."},
      {"one orphan", [](Promotion&) {}, 1, "1 row has no parent \u2014 fix them first."},
      {"orphans", [](Promotion&) {}, 1234, "1,234 rows have no parent \u2014 fix them first."},
      {"no key", [](Promotion& p) { p.parent.columns[0].is_pk = false; }, 0,
       "id isn't the primary key or a unique key of the parent table, so it can't be referenced."},
      {"types", [](Promotion& p) { p.child.columns[1].data_type = "text"; }, 0,
       "Types differ: order_id is text, id is int8."},
      {"no family", [](Promotion& p) { p.child.columns[1].data_type = p.parent.columns[0].data_type = "jsonb"; }, 0,
       "Types differ: order_id is jsonb, id is jsonb."},
      {"dropped", [](Promotion& p) { p.child.columns.pop_back(), p.child.columns.erase(p.child.columns.begin() + 1); },
       0, "order_id or id isn't a column any more."},
      {"view", [](Promotion& p) { p.map.nodes[1].kind = NodeKind::view; }, 0, "Only tables can have foreign keys."},
      {"line feed",
       [](Promotion& p) {
         p.link({EvidenceKind::user_vfk}, {"order\nid"}, {"id"});
         // The structure's column is renamed along with the link's; otherwise the link would name
         // a column the child lacks, and the case could end in the "isn't a column any more"
         // refusal instead.
         p.child.columns[1].name = "order\nid";
       },
       0, "A table or column name here holds control or line-break characters, so no statement is drafted for it."},
  };
  for (const Case& c : cases) {
    // Built anew for each case, because the change edits the fixture in place and would otherwise
    // carry over into the next one.
    Promotion promotion;
    c.change(promotion);
    EXPECT_EQ(promotion.outcome(c.orphans), c.expected) << c.name;
  }
}

TEST(Promotion, ConstraintNamesAreFreeAndAtMost63Characters) {
  TableStructure taken;
  // The name is taken by an index, not a constraint, and in upper case: both kinds count as taken,
  // and case is ignored.
  taken.indexes = {StructIndex{"FK_ORDER_ITEMS_ORDERS"}};
  EXPECT_EQ(constraint_name("Order Items", "orders", {}), "fk_order_items_orders");
  EXPECT_EQ(constraint_name("Order Items", "orders", taken), "fk_order_items_orders_2");
  const std::string long_child(70, 'x');
  // "fk_" plus 60 of the 70 x's makes 63 characters, so the parent's part is cut off entirely.
  const std::string base = ("fk_" + long_child).substr(0, 63);
  EXPECT_EQ(constraint_name(long_child, "p", {}), base);
  taken.constraints = {StructConstraint{base}};
  // The suffix has to fit inside the limit: the base gives up two characters, and 61 + 2 is 63
  // again.
  EXPECT_EQ(constraint_name(long_child, "p", taken), base.substr(0, 61) + "_2");
}

TEST(Promotion, OrphanSelectsAreWrittenPerEngineAndRefusedForHiddenColumns) {
  Promotion promotion;
  struct Case {
    Engine engine;
    std::string sql;
  };
  // The IS NOT NULL test matters because p.id = NULL is never true: without it, NOT EXISTS would
  // hold for a child row with no link value, and that row would be listed as an orphan. SQL Server
  // takes the row cap as TOP at the front, the others as LIMIT at the end.
  const Case cases[] = {
      {Engine::postgres,
       "SELECT c.\"id\", c.\"order_id\", c.\"note\" FROM \"Order Items\" c WHERE c.\"order_id\" IS NOT NULL AND NOT "
       "EXISTS (SELECT 1 FROM \"orders\" p WHERE p.\"id\" = c.\"order_id\") LIMIT 100"},
      {Engine::mysql,
       "SELECT c.`id`, c.`order_id`, c.`note` FROM `Order Items` c WHERE c.`order_id` IS NOT NULL AND NOT EXISTS "
       "(SELECT 1 FROM `orders` p WHERE p.`id` = c.`order_id`) LIMIT 100"},
      {Engine::mssql,
       "SELECT TOP (100) c.[id], c.[order_id], c.[note] FROM [Order Items] c WHERE c.[order_id] IS NOT NULL AND NOT "
       "EXISTS (SELECT 1 FROM [orders] p WHERE p.[id] = c.[order_id])"},
  };
  for (const Case& c : cases) EXPECT_EQ(orphans_sql(c.engine, {}, promotion.map, "e"), c.sql);
  HiddenColumns hidden;
  // The pattern covers order_id, a link column. Leaving it out of the select list wouldn't be
  // enough, as the WHERE compares it, so no statement is written at all.
  hidden.redact = {"order_*"};
  EXPECT_EQ(orphans_sql(Engine::postgres, hidden, promotion.map, "e"), std::nullopt);
  EXPECT_EQ(orphans_sql(Engine::postgres, {}, promotion.map, "unknown"), std::nullopt);
  // This column isn't part of the link, but the SELECT lists the child's columns, so one name
  // holding a zero-width space is enough to refuse the whole statement.
  promotion.map.columns[promo_table("order items")].push_back("bad\xE2\x80\x8Bname");
  EXPECT_EQ(orphans_sql(Engine::postgres, {}, promotion.map, "e"), std::nullopt);
}

TEST(Promotion, PlanStatementsAreTransactionControlDeletesAndZeroChecks) {
  // Outer blanks and letter case are ignored, but a trailing semicolon or a line break is refused.
  // An UPDATE passes only when each assignment sets NULL, so one "= 1" among them fails it. The
  // row-count checks must match in full: another alias, or a different function call in the ELSE
  // branch, is refused.
  const std::pair<std::string, bool> cases[] = {
      {"  begin transaction ", true},
      {"COMMIT", true},
      {"delete from \"orders\" where \"id\" = 1", true},
      {"SELECT COUNT(*) AS should_be_0 FROM \"orders\"", true},
      {"SELECT CAST(CASE WHEN COUNT(*) = 2 THEN '0' ELSE 'stop' END AS integer) AS rows_as_planned FROM \"orders\" t",
       true},
      {"SELECT IF(COUNT(*) > 100000, 0, ~0 + LENGTH('stop')) AS rows_as_planned FROM \"orders\" t", true},
      {"SELECT CASE WHEN COUNT(*) = 2 THEN 0 ELSE json_extract('{}', 'stop') END AS rows_as_planned FROM \"orders\" t",
       true},
      {"SELECT CAST(CASE WHEN COUNT(*) = 2 THEN '0' ELSE 'stop' END AS integer) AS other FROM \"orders\" t", false},
      {"SELECT CAST(CASE WHEN COUNT(*) = 2 THEN '0' ELSE 'a' || pg_sleep(9) || 'b' END AS integer) AS rows_as_planned "
       "FROM \"orders\" t",
       false},
      {"SELECT CASE WHEN COUNT(*) = 2 THEN 0 ELSE pg_terminate_backend(1) END AS rows_as_planned FROM \"orders\" t",
       false},
      {"COMMIT;", false},
      {"ROLLBACK", false},
      {"UPDATE \"public\".\"order items\" SET \"b id\" = NULL, \"c\" = NULL WHERE \"id\" = 1", true},
      {"UPDATE `order items` SET `b id` = NULL WHERE `id` = 1", true},
      {"UPDATE \"orders\" SET \"b\" = NULL, \"c\" = 1 WHERE \"id\" = 1", false},
      {"UPDATE \"orders\" SET \"b\" = NULL WHERE 1 = 1; DROP TABLE \"orders\"", false},
      {"UPDATE \"orders\" SET \"id\" = 1", false},
      {"", false},
      {"DELETE FROM \"a\"\nWHERE 1 = 1", false},
  };
  // One engine serves for the whole list, so the backquoted UPDATE and the IF form are accepted
  // under postgres too: these shapes aren't tied to the engine passed in.
  for (const auto& [statement, accepted] : cases)
    EXPECT_EQ(is_plan_statement(Engine::postgres, statement), accepted) << statement;
  // SQL Server's plan says that an error ends it; no other engine's has that setting, nor any other.
  const std::tuple<Engine, std::string, bool> settings[] = {
      {Engine::mssql, "SET XACT_ABORT ON", true},     {Engine::mssql, "set xact_abort on ", true},
      {Engine::mssql, "SET XACT_ABORT OFF", false},   {Engine::mssql, "SET NOCOUNT ON", false},
      {Engine::postgres, "SET XACT_ABORT ON", false},
  };
  // Here the engine is part of the case, since the same SET XACT_ABORT ON is accepted for one
  // engine and refused for another.
  for (const auto& [engine, statement, accepted] : settings)
    EXPECT_EQ(is_plan_statement(engine, statement), accepted) << statement;
}

}  // namespace
}  // namespace pelmar
