// Which joins of a statement repeat parent rows, from its text and the map.
#include "datamap_cmd/duplicates.hpp"

#include <gtest/gtest.h>

#include "datamap/ids.hpp"

namespace pelmar {
namespace {

std::string dup_table(std::string_view name) { return node_id(NodeKind::table, std::nullopt, name); }

DataMap shop_map() {
  DataMap map;
  for (const char* name : {"customers", "orders", "order_lines", "products"})
    map.nodes.push_back({dup_table(name), NodeKind::table, {}, name, {}, {}, {}, {}});
  const auto link = [&](std::string child, std::vector<std::string> from, std::string parent,
                        std::vector<std::string> to) {
    map.edges.push_back({"e" + std::to_string(map.edges.size()),
                         dup_table(child),
                         dup_table(parent),
                         {{EvidenceKind::declared_fk, "", from, to, "2024-01-01T00:00:00Z"}}});
  };
  link("orders", {"customer_id"}, "customers", {"id"});
  link("order_lines", {"order_id", "product_id"}, "products", {"order_id", "id"});
  return map;
}

const std::string kCustomersOrders =
    "customers \u2192 orders: one customers row can have many orders rows, so rows of customers repeat once per "
    "orders row. Aggregate orders first, or use EXISTS.";

TEST(WhyDuplicates, ParentFirstJoinsAlongOneColumnLinksAreExplained) {
  struct Case {
    std::string sql;
    std::vector<std::string> sentences;
  };
  const Case cases[] = {
      {"SELECT * FROM customers c JOIN orders o ON o.customer_id = c.id", {kCustomersOrders}},
      {"SELECT * FROM customers c JOIN orders o ON c.id = o.customer_id", {kCustomersOrders}},  // sides swapped
      {"SELECT * FROM customers c JOIN orders o ON o.CUSTOMER_ID = c.ID", {kCustomersOrders}},
      {"SELECT * FROM orders o JOIN customers c ON o.customer_id = c.id", {}},  // child first
      // Equalities repeated word for word are one pair to the extractor; written differently, each is told.
      {"SELECT * FROM customers c JOIN orders o ON o.customer_id = c.id JOIN orders o2 ON c.id = o2.customer_id",
       {kCustomersOrders, kCustomersOrders}},
      {"SELECT * FROM products p JOIN order_lines l ON l.product_id = p.id", {}},  // a two-column link
      {"SELECT * FROM customers", {}},
      {"", {}},
  };
  const DataMap map = shop_map();
  for (const Case& c : cases) EXPECT_EQ(explain_duplicates(c.sql, Engine::postgres, map), c.sentences) << c.sql;
}

// A link learned from statements the wrong way round, sorting before the declared one, with a second join whose
// child comes first: only the declared direction is told.
TEST(WhyDuplicates, ADeclaredLinkOutranksAnObservedOneOverTheSameColumns) {
  DataMap map;
  for (const char* name : {"actor", "film", "film_actor"})
    map.nodes.push_back({dup_table(name), NodeKind::table, {}, name, {}, {}, {}, {}});
  const auto link = [&](std::string id, std::string child, std::string column, std::string parent, EvidenceKind kind) {
    map.edges.push_back(
        {std::move(id), dup_table(child), dup_table(parent), {{kind, "", {column}, {column}, "2024-01-01T00:00:00Z"}}});
  };
  link("e0", "film", "film_id", "film_actor", EvidenceKind::observed_stats);
  link("e1", "film_actor", "film_id", "film", EvidenceKind::declared_fk);
  link("e2", "film_actor", "actor_id", "actor", EvidenceKind::observed_stats);
  EXPECT_EQ(explain_duplicates("SELECT * FROM film f JOIN film_actor fa ON fa.film_id = f.film_id JOIN actor a ON "
                               "a.actor_id = fa.actor_id",
                               Engine::postgres, map),
            std::vector<std::string>{
                "film \u2192 film_actor: one film row can have many film_actor rows, so rows of film repeat once per "
                "film_actor row. Aggregate film_actor first, or use EXISTS."});
}

}  // namespace
}  // namespace pelmar
