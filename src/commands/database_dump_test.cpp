#include "commands/database_dump.hpp"

#include <gtest/gtest.h>

namespace pelmar {
namespace {

DumpTable table(std::optional<std::string> schema, std::string name,
                std::vector<std::pair<std::optional<std::string>, std::string>> references = {}) {
  DumpTable dumped;
  dumped.table = TableInfo{std::move(schema), std::move(name), TableKind::table};
  for (auto& [ref_schema, ref_table] : references) {
    StructForeignKey key;
    key.name = "fk_" + ref_table;
    key.ref_schema = std::move(ref_schema);
    key.ref_table = std::move(ref_table);
    dumped.structure.foreign_keys.push_back(std::move(key));
  }
  return dumped;
}

using Names = std::vector<std::string>;

TEST(DumpTableOrder, ResolvesReferencesBySchemaThenBareName) {
  struct Case {
    const char* what;
    std::vector<DumpTable> tables;
    Names order;
    Names cycles;
  };
  const std::vector<Case> cases = {
      {"own schema first",
       {table("public", "orders"), table("sales", "lines", {{std::nullopt, "orders"}}), table("sales", "orders")},
       {"public.orders", "sales.orders", "sales.lines"},
       {}},
      {"fallback by bare name",
       {table("sales", "lines", {{std::nullopt, "orders"}}), table("public", "orders")},
       {"public.orders", "sales.lines"},
       {}},
      {"bare name is case-sensitive",
       {table("sales", "lines", {{std::nullopt, "orders"}}), table("public", "Orders")},
       {"public.Orders", "sales.lines"},
       {}},
      {"explicit schema", {table("a", "t", {{"b", "u"}}), table("a", "u"), table("b", "u")}, {"a.u", "b.u", "a.t"}, {}},
      {"no schemas, self reference and cycle",
       {table(std::nullopt, "tree", {{std::nullopt, "tree"}}), table(std::nullopt, "b", {{std::nullopt, "a"}}),
        table(std::nullopt, "a", {{std::nullopt, "b"}}), table(std::nullopt, "c", {{std::nullopt, "a"}}),
        table(std::nullopt, "Zeta")},
       {"Zeta", "tree", "a", "b", "c"},
       {"a", "b", "c"}},
      {"reference outside the dump", {table(std::nullopt, "t", {{"x", "gone"}})}, {"t"}, {}},
  };
  for (const Case& test : cases) {
    const TableOrder order = dump_table_order(test.tables);
    EXPECT_EQ(order.order, test.order) << test.what;
    EXPECT_EQ(order.cycles, test.cycles) << test.what;
  }
  EXPECT_EQ(dump_table_keys({table("s", "t"), table(std::nullopt, "u")}), (Names{"s.t", "u"}));
}

}  // namespace
}  // namespace pelmar
