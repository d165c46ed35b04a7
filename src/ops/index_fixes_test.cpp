/*
 * Checks the generated index scripts as exact text, engine by engine, together with the refusals
 * that stand in their way. The statement tests build a small catalog with structure_of and pass
 * fixes made by create and drop through index_fix_statements, so the script check runs on them
 * too. The last test feeds that check hand-written text that the builders wouldn't produce. No
 * database is involved.
 */
#include "ops/index_fixes.hpp"

#include <gtest/gtest.h>

#include "records/connection_config.hpp"
#include "records/copy_sources.hpp"
#include "records/table_identity.hpp"
#include "records/table_structure.hpp"

namespace pelmar {
namespace {

// A copy of the constant that index_fixes.cpp keeps in its unnamed namespace, so a new wording has
// to be entered in both places.
constexpr std::string_view kScriptRefused = "The generated index script didn't pass its own check, so it isn't shown.";

// Fills in names only, since they are all that the statement builders read from a structure. The
// lists are taken by value so that the names can be moved out.
TableStructure structure_of(std::vector<std::string> columns, std::vector<std::string> indexes) {
  TableStructure structure;
  for (std::string& name : columns) {
    StructColumn column;
    column.name = std::move(name);
    structure.columns.push_back(std::move(column));
  }
  for (std::string& name : indexes) {
    StructIndex index;
    index.name = std::move(name);
    structure.indexes.push_back(std::move(index));
  }
  return structure;
}

IndexFix create(std::vector<std::string> columns) { return IndexFix{IndexFix::Create{std::move(columns)}}; }
IndexFix drop(std::string index) { return IndexFix{IndexFix::Drop{std::move(index)}}; }

TEST(IndexFixName, LowerCasesReplacesCollapsesAndCuts) {
  // Each é becomes an underscore, the two collapse into one, and that one is trimmed from the end,
  // leaving cr.
  EXPECT_EQ(index_fix_name("Order Items", {"customer id", "Créé"}), "ix_order_items_customer_id_cr");
  // Joining gives ix_t_a__b_-c-: the double underscore and the underscore with its hyphen each
  // shrink to one, and the final hyphen disappears.
  EXPECT_EQ(index_fix_name("t", {"a__b", "-c-"}), "ix_t_a_b_c");
  const std::string cut = index_fix_name(std::string(55, 'x'), {"abc_def"});
  // The prefix, 55 letters and the joining underscore make 59 characters, so only the a of abc_def
  // fits within 60.
  EXPECT_EQ(cut, "ix_" + std::string(55, 'x') + "_a");
  EXPECT_EQ(index_fix_name(std::string(56, 'y'), {"zz"}), "ix_" + std::string(56, 'y'));  // cut after a "_"
}

TEST(IndexFixStatements, OneCheckedStatementPerFixAndEngine) {
  // Two names contain a quoting character, a double quote and a backtick, so the expected texts
  // show it doubled inside the quotes. In the generated index name the double quote turns into an
  // underscore.
  const TableStructure structure = structure_of({"customer_id", "we\"ird"}, {"orders_old", "ix`x"});
  const TableInfo orders{"sales", "orders"};
  // With no schema the table text is the bare name, while the PostgreSQL drop still needs a schema
  // and falls back to public.
  const TableInfo bare{std::nullopt, "orders"};
  const struct {
    Engine engine;
    TableInfo table;
    IndexFix fix;
    std::string_view statement;
  } cases[] = {
      {Engine::mysql, bare, create({"customer_id"}),
       "CREATE INDEX `ix_orders_customer_id` ON `orders` (`customer_id`) ALGORITHM=INPLACE LOCK=NONE;"},
      {Engine::mysql, bare, drop("ix`x"), "ALTER TABLE `orders` DROP INDEX `ix``x`, ALGORITHM=INPLACE, LOCK=NONE;"},
      {Engine::postgres, orders, create({"customer_id", "we\"ird"}),
       R"(CREATE INDEX CONCURRENTLY IF NOT EXISTS "ix_orders_customer_id_we_ird" ON "sales"."orders" ("customer_id", "we""ird");)"},
      {Engine::postgres, orders, drop("orders_old"), R"(DROP INDEX CONCURRENTLY IF EXISTS "sales"."orders_old";)"},
      {Engine::postgres, bare, drop("orders_old"), R"(DROP INDEX CONCURRENTLY IF EXISTS "public"."orders_old";)"},
      {Engine::mssql, orders, create({"customer_id"}),
       "CREATE INDEX [ix_orders_customer_id] ON [sales].[orders] ([customer_id]) WITH (ONLINE = ON);"},
      {Engine::mssql, orders, drop("orders_old"), "DROP INDEX [orders_old] ON [sales].[orders];"},
      {Engine::sqlite, bare, create({"customer_id"}),
       R"(CREATE INDEX IF NOT EXISTS "ix_orders_customer_id" ON "orders" ("customer_id");)"},
      {Engine::sqlite, bare, drop("orders_old"), R"(DROP INDEX IF EXISTS "orders_old";)"},
  };
  for (const auto& test : cases) {
    // One fix per call, so each expected text stands for a complete result.
    auto statements = index_fix_statements(test.engine, test.table, structure, {test.fix});
    ASSERT_TRUE(statements) << test.statement << ": " << statements.error().message;
    EXPECT_EQ(*statements, std::vector<std::string>{std::string(test.statement)});
  }
  // No fixes is a success with an empty list, not an error.
  EXPECT_EQ(*index_fix_statements(Engine::postgres, orders, structure, {}), std::vector<std::string>{});
}

TEST(IndexFixStatements, NamesMustStillBeInTheCatalog) {
  const TableStructure structure = structure_of({"a", "b"}, {"ix_a"});
  const TableInfo table{std::nullopt, "t"};
  // One more than the limit. The column a is in the catalog, so only the count can refuse this
  // list.
  std::vector<std::string> seventeen(17, "a");
  // A and IX_A differ from catalog names only in case and are refused. In the pair of drops the
  // first is valid, yet the whole call fails because of the second.
  const struct {
    std::vector<IndexFix> fixes;
    std::string_view message;
  } cases[] = {
      {{create({})}, "An index needs 1 to 16 columns."},
      {{create(seventeen)}, "An index needs 1 to 16 columns."},
      {{create({"a", "A"})}, "That column isn't in the catalog any more."},
      {{drop("ix_a"), drop("ix_gone")}, "That index isn't in the catalog any more."},
      {{drop("IX_A")}, "That index isn't in the catalog any more."},
  };
  for (const auto& test : cases) {
    auto statements = index_fix_statements(Engine::postgres, table, structure, test.fixes);
    ASSERT_FALSE(statements) << test.message;
    EXPECT_EQ(statements.error().message, test.message);
    // A name that has gone is the request's problem, so the kind is queryError, unlike the
    // internal error of a failed script check.
    EXPECT_EQ(statements.error().kind, ErrorKind::queryError);
  }
}

TEST(IndexScriptCheck, OnlyQuotedNamesAndTheScriptsWordsPass) {
  // The first case puts a semicolon, a second command and a comment mark inside a quoted name: it
  // still counts as one statement, and the scan sees only spaces there. The two cases with é show
  // that the same character passes inside quotes and fails outside them.
  const struct {
    Engine engine;
    std::string_view statement;
    bool passes;
  } cases[] = {
      {Engine::postgres, R"(DROP INDEX IF EXISTS "a; DROP TABLE t; --";)", true},
      {Engine::mysql, "ALTER TABLE `t` DROP INDEX `i`, ALGORITHM=INPLACE, LOCK=NONE;", true},
      {Engine::postgres, "DROP INDEX i;", false},                       // an unquoted name
      {Engine::postgres, R"(DROP INDEX "i"; DROP INDEX "j";)", false},  // two statements
      {Engine::postgres, "DROP INDEX\n\"i\";", false},                  // a line break
      {Engine::postgres, R"(DROP INDEX "i" CASCADE;)", false},          // a word outside the list
      {Engine::postgres, R"(DROP INDEX "é";)", true},
      {Engine::postgres, R"(DROP INDEX "i" é;)", false},  // outside ASCII
  };
  for (const auto& test : cases) {
    auto checked = check_index_script(std::string(test.statement), test.engine);
    // EXPECT lets the loop go on, so one wrong verdict doesn't hide the cases after it.
    EXPECT_EQ(checked.has_value(), test.passes) << test.statement;
    if (!checked) {
      EXPECT_EQ(checked.error().message, kScriptRefused);
      EXPECT_EQ(checked.error().kind, ErrorKind::internal);
    }
  }
}

}  // namespace
}  // namespace pelmar
