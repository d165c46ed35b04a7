/*
 * Exercises the resolution of hidden columns and the predicates built on it against one small
 * catalog. Most tests resolve sample_catalog with a different policy, so a changed outcome comes
 * from the patterns rather than from the data. Lookups mix upper and lower case on purpose,
 * because the catalog's names are lower-case.
 */
#include "gate/redact/hidden_columns.hpp"

#include <gtest/gtest.h>

#include "records/data_map.hpp"

namespace pelmar {
namespace {

// Each unreadable object enters by its own route: v_people as a view, mv as a materialized view
// and odd as uncheckable. The table people has a hidden column yet stays readable as an object,
// and orders hides nothing.
PolicyCatalog sample_catalog() {
  PolicyCatalog catalog;
  catalog.relations = {"people", "orders", "v_people", "mv", "odd"};
  catalog.hidden_columns = {"ssn"};
  catalog.tables_with_hidden = {"people"};
  catalog.views["v_people"].push_back(ViewEntry{"v_people", std::nullopt, TableKind::view});
  catalog.matview_definitions["mv"] = {"select 1"};
  catalog.uncheckable_relations = {"odd"};
  return catalog;
}

TEST(HiddenColumns, NothingHiddenWithoutPatternsOrHiddenColumns) {
  PolicyCatalog catalog = sample_catalog();
  // With no hidden columns and no patterns left, the unreadable set is not built, so v_people is
  // readable although the catalog still lists it as a view.
  catalog.hidden_columns.clear();
  const Result<HiddenColumns> hc = resolve_hidden_columns(RedactionPolicy{}, catalog);
  ASSERT_TRUE(hc);
  EXPECT_TRUE(is_readable_object(*hc, "v_people"));
  EXPECT_FALSE(is_hidden_column(*hc, "ssn"));
  EXPECT_EQ(hidden_reason(*hc, "people", {"id", "ssn"}), std::nullopt);
}

// A catalog no read filled can't say what is hidden; one the engine answered without relations is an empty
// database, which hides nothing.
TEST(HiddenColumns, PatternsWithAnEmptyCatalogFailUnlessTheEngineReadIt) {
  const RedactionPolicy policy{{"zzz"}, {}, DataMode::full};
  // The default catalog has no relations and from_engine unset, which is the combination that must
  // fail.
  const Result<HiddenColumns> hc = resolve_hidden_columns(policy, {});
  ASSERT_FALSE(hc);
  EXPECT_EQ(hc.error().message, "The hidden-column settings of this connection couldn't be read, so nothing was read.");
  PolicyCatalog empty_database;
  empty_database.from_engine = true;
  const Result<HiddenColumns> empty = resolve_hidden_columns(policy, empty_database);
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_TRUE(empty->hidden_columns.empty());
  // The patterns still apply on an empty database; only the sets taken from the catalog are empty.
  EXPECT_TRUE(is_hidden_column(*empty, "zzz"));
}

TEST(HiddenColumns, PredicatesAndReasons) {
  const Result<HiddenColumns> hc =
      resolve_hidden_columns(RedactionPolicy{{"*password*"}, {}, DataMode::full}, sample_catalog());
  ASSERT_TRUE(hc);
  EXPECT_TRUE(is_hidden_column(*hc, "SSN"));
  // The name is dotted and in mixed case, yet "*password*" matches it.
  EXPECT_TRUE(is_hidden_column(*hc, "users.Password_Hash"));
  EXPECT_FALSE(is_hidden_column(*hc, "id"));
  EXPECT_TRUE(has_hidden_columns(*hc, "PEOPLE"));
  for (const char* name : {"v_people", "MV", "odd"}) EXPECT_FALSE(is_readable_object(*hc, name)) << name;
  EXPECT_TRUE(is_readable_object(*hc, "orders"));

  // Both the view and ssn are refused here; the expected text shows that the object's reason wins
  // and that its name is quoted as the caller wrote it.
  EXPECT_EQ(hidden_reason(*hc, "V_People", {"ssn"})->message,
            "V_People reads columns hidden on this connection, so it isn't read here.");
  // The visible id comes first and is passed over, so the search goes on to ssn, which is hidden
  // by the catalog and not by a pattern.
  EXPECT_EQ(hidden_reason(*hc, "people", {"id", "ssn"})->message,
            "This uses a hidden column (hidden by the policy), so it isn't read.");
  EXPECT_EQ(hidden_reason(*hc, "people", {"password"})->message,
            "This uses a hidden column (matching the redaction rules), so it isn't read.");
  EXPECT_EQ(hidden_reason(*hc, "people", {"id"}), std::nullopt);
}

MapNode node(std::string id, NodeKind kind, std::string name, std::optional<std::string> column = std::nullopt) {
  MapNode made;
  made.id = std::move(id);
  made.kind = kind;
  made.name = std::move(name);
  made.column = std::move(column);
  return made;
}

TEST(HiddenColumns, MapNodesAndVisibleColumns) {
  const Result<HiddenColumns> hc =
      resolve_hidden_columns(RedactionPolicy{{"secret"}, {}, DataMode::full}, sample_catalog());
  ASSERT_TRUE(hc);
  DataMap map;
  map.columns = {{"t:people", {"id", "ssn"}}, {"t:vault", {"ssn", "secret"}}, {"t:empty", {}}};
  EXPECT_EQ(visible_columns_of(*hc, map, "t:people"), std::vector<std::string>{"id"});
  EXPECT_TRUE(visible_columns_of(*hc, map, "t:none").empty());
  EXPECT_FALSE(is_node_hidden(*hc, map, node("t:people", NodeKind::table, "people")));
  // The two columns of vault are hidden by different rules, ssn by the catalog and secret by the
  // pattern; together they leave nothing visible, so the node is withheld.
  EXPECT_TRUE(is_node_hidden(*hc, map, node("t:vault", NodeKind::table, "vault")));
  // An empty column list doesn't count as all columns hidden.
  EXPECT_FALSE(is_node_hidden(*hc, map, node("t:empty", NodeKind::table, "empty")));
  EXPECT_TRUE(is_node_hidden(*hc, map, node("v:v", NodeKind::view, "v_people")));
  EXPECT_TRUE(is_node_hidden(*hc, map, node("t:s", NodeKind::table, "Secret")));
  // Column nodes are exempt from this check, even with the name of an unreadable view.
  EXPECT_FALSE(is_node_hidden(*hc, map, node("c:x", NodeKind::column, "v_people", "ssn")));
}

}  // namespace
}  // namespace pelmar
