/*
 * Checks three text and ordering helpers that share no state: the comparison form of expressions,
 * the statement that drops a constraint on each engine, and the order of tables by their
 * dependencies. Each test walks a table of inputs with the exact results expected, so error texts
 * and quoting are fixed here to the letter.
 */
#include "diff/expressions.hpp"

#include <gtest/gtest.h>

#include "ddl/ddl.hpp"
#include "diff/table_order.hpp"
#include "records/catalog_details.hpp"
#include "records/column_defs.hpp"
#include "records/table_identity.hpp"

namespace pelmar {
namespace expressions_test {

TEST(NormalForm, EqualAndDifferentSpellings) {
  // Both sides go through normalize_expression, so these rows prove only that two spellings meet;
  // the exact form is fixed by `forms` below.
  const std::pair<std::string_view, std::string_view> same[] = {
      {"('active'::character varying)", "'active'"},
      {"(0)", "0"},
      {"((now()))", "now()"},
      {"CURRENT_TIMESTAMP", "current_timestamp"},
      {"'{}'::text[]", "'{}'"},
      {"0::numeric(10,2)", "0"},
      {"'x'::timestamp with time zone", "'x'"},
      {"nextval('seq'::regclass)", "nextval('seq')"},
      {"(a) + (b)", "a+b"},
      {"((a > 0))", "a>0"},
      {"(\"Weird\".col)", "\"weird\".col"},
      {"(ARRAY[1, 2])", "array[1,2]"},
      {"a ::\"my type\"", "a"},
      {"x::int::text", "x"},
      {"\u00A0CAFÉ\u3000", "café"},
  };
  for (const auto& [a, b] : same) EXPECT_EQ(normalize_expression(a), normalize_expression(b)) << a << " / " << b;
  // Forms that must come out exactly, broken input included: an unclosed parenthesis or literal is
  // kept as it stands. The colon inside '10:00' is no cast, and neither is the single one in a:b.
  const std::pair<std::string_view, std::string_view> forms[] = {
      {"'Hello World'", "'Hello World'"},
      {"0::numeric(p)", "0(p)"},
      {"'10:00' < t::time", "'10:00'<t"},
      {"a:b", "a:b"},
      {"1::", "1"},
      {"f(x)", "f(x)"},
      {"('it''s')", "'it''s'"},
      {"(a", "(a"},
      {"'open", "'open"},
      {"", ""},
  };
  for (const auto& [text, form] : forms) EXPECT_EQ(normalize_expression(text), form) << text;
  EXPECT_NE(normalize_expression("'Hello World'"), normalize_expression("'hello world'"));
  EXPECT_EQ(fold_expression("A 'B C' D"), "a'B C'd");
  // strip_casts expects folded text, hence "bitvarying" without a space. The length and both [] go
  // with the type, and x stays.
  EXPECT_EQ(strip_casts("'a'::bitvarying(3)[][]x"), "'a'x");
  EXPECT_EQ(strip_redundant_parens("f((a))"), "f(a)");
}

TEST(ConstraintDrops, PerEngine) {
  const TableInfo table{"s", "t", TableKind::table};
  struct Case {
    SqlEngine engine;
    std::string_view name;
    ConstraintDefKind kind;
    std::string_view expected;
  };
  // Names carry the engine's own closing quote to show it doubled: u`q becomes `u``q`. MySQL drops
  // a primary key without a name, PostgreSQL refuses an empty one, and SQLite refuses with or
  // without a name.
  const Case cases[] = {
      {SqlEngine::mysql, "", ConstraintDefKind::primary, "ALTER TABLE `s`.`t` DROP PRIMARY KEY;"},
      {SqlEngine::mysql, "u`q", ConstraintDefKind::unique, "ALTER TABLE `s`.`t` DROP INDEX `u``q`;"},
      {SqlEngine::mysql, "fk", ConstraintDefKind::foreign, "ALTER TABLE `s`.`t` DROP FOREIGN KEY `fk`;"},
      // MariaDB has no DROP CHECK; DROP CONSTRAINT works on MariaDB and MySQL.
      {SqlEngine::mysql, "ck", ConstraintDefKind::check, "ALTER TABLE `s`.`t` DROP CONSTRAINT `ck`;"},
      {SqlEngine::postgres, "a\"b", ConstraintDefKind::unique, "ALTER TABLE \"s\".\"t\" DROP CONSTRAINT \"a\"\"b\";"},
      {SqlEngine::mssql, "x]y", ConstraintDefKind::check, "ALTER TABLE [s].[t] DROP CONSTRAINT [x]]y];"},
      {SqlEngine::postgres, "", ConstraintDefKind::primary, "the constraint has no name"},
      {SqlEngine::sqlite, "", ConstraintDefKind::unique,
       "SQLite can't drop a constraint in place — recreate the table instead"},
      {SqlEngine::sqlite, "pk", ConstraintDefKind::primary,
       "SQLite can't drop a constraint in place — recreate the table instead"},
  };
  for (const auto& c : cases) {
    const auto result = drop_constraint_statement(table, c.name, c.kind, c.engine);
    // A statement and a refusal are compared through the same field, so the expected text alone
    // tells which one a row wants.
    EXPECT_EQ(result ? *result : result.error(), c.expected);
  }
}

// An edge {"a", "c"} means that a needs c first, so a, b and c come out as b, c, a.
TEST(TableOrder, SmallestReadyNameFirstAndCyclesLast) {
  using Edges = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::vector<std::string> names;
    Edges edges;
    std::vector<std::string> order;
    std::vector<std::string> cycles;
  };
  // A table that refers to itself is no cycle, and edges to names outside the list don't count.
  // Repeated names come out once. A table that needs a member of a cycle is listed with the cycle,
  // as c is in the fourth row. Names sort by byte, so Zeta comes before alpha.
  const Case cases[] = {
      {{"c", "a", "b"}, {}, {"a", "b", "c"}, {}},
      {{"b", "a", "c"}, {{"a", "c"}}, {"b", "c", "a"}, {}},
      {{"t", "u"}, {{"t", "t"}, {"u", "t"}}, {"t", "u"}, {}},
      {{"a", "b", "c"}, {{"a", "b"}, {"b", "a"}, {"c", "a"}}, {"a", "b", "c"}, {"a", "b", "c"}},
      {{"a", "b"}, {{"a", "x"}, {"y", "b"}}, {"a", "b"}, {}},
      {{"a", "a", "b"}, {{"a", "b"}, {"a", "b"}}, {"b", "a"}, {}},
      {{"alpha", "Zeta"}, {}, {"Zeta", "alpha"}, {}},
      {{"d", "a", "b", "c"}, {{"b", "c"}, {"c", "b"}, {"a", "d"}}, {"d", "a", "b", "c"}, {"b", "c"}},
  };
  for (const auto& c : cases) {
    const auto result = order_tables_by_dependencies(c.names, c.edges);
    EXPECT_EQ(result.order, c.order);
    EXPECT_EQ(result.cycles, c.cycles);
  }
}

}  // namespace expressions_test
}  // namespace pelmar
