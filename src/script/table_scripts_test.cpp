#include "script/table_scripts.hpp"

#include <gtest/gtest.h>

#include "records/catalog_details.hpp"
#include "records/table_identity.hpp"
#include "records/table_structure.hpp"

namespace pelmar {
namespace {

StructColumn column(std::string name, std::string type, bool nullable = true) {
  StructColumn result;
  result.name = std::move(name);
  result.data_type = std::move(type);
  result.nullable = nullable;
  return result;
}

TableInfo table(std::optional<std::string> schema, std::string name) {
  return TableInfo{std::move(schema), std::move(name), TableKind::table};
}

TEST(ScriptTableDdl, WritesTheSqlServerExample) {
  TableStructure orders;
  orders.columns = {column("id", "int", false), column("customer_id", "int")};
  orders.constraints = {StructConstraint{"PK_orders", ConstraintKind::primary, {"id"}}};
  orders.indexes = {StructIndex{"ix_orders_customer", {"customer_id"}}};
  StructForeignKey customer;
  customer.name = "fk_customer";
  customer.columns = {"customer_id"};
  customer.ref_schema = "dbo";
  customer.ref_table = "customers";
  customer.ref_columns = {"id"};
  customer.on_delete = "CASCADE";
  orders.foreign_keys = {customer};
  EXPECT_EQ(
      script_table_ddl(table("dbo", "orders"), orders, {"id"}, SqlEngine::mssql),
      "CREATE TABLE [dbo].[orders] (\n  [id] int NOT NULL,\n  [customer_id] int,\n  CONSTRAINT [PK_orders] PRIMARY "
      "KEY ([id])\n);\nCREATE INDEX [ix_orders_customer] ON [dbo].[orders] ([customer_id]);\nALTER TABLE "
      "[dbo].[orders] ADD CONSTRAINT [fk_customer] FOREIGN KEY ([customer_id]) REFERENCES [dbo].[customers] "
      "([id]) ON DELETE CASCADE;");
}

TEST(ScriptCreateTable, KeepsUnsafeCatalogTextOutOfTheScript) {
  TableStructure items;
  items.columns = {column("id", "integer", false), column("email", "text")};
  StructConstraint unsafe_check{"email_ok", ConstraintKind::check, {}};
  unsafe_check.expression = "email <> ''); DROP TABLE items; --";
  items.constraints = {StructConstraint{"items_pkey", ConstraintKind::primary, {"id"}}, unsafe_check};
  StructIndex by_email{"by_email", {}, true};
  by_email.members = {IndexMember{std::nullopt, std::string("lower(email)")}};
  items.indexes = {StructIndex{"items_pkey", {"id"}, true}, by_email};
  items.comment = "it's";
  std::vector<std::string> warnings;
  const std::string script =
      script_create_table(table("public", "items"), items, {"id"}, SqlEngine::postgres, warnings);
  EXPECT_EQ(script.substr(0, script.find("\n-- manual")),
            "CREATE TABLE \"public\".\"items\" (\n  \"id\" integer NOT NULL,\n  \"email\" text,\n  CONSTRAINT "
            "\"items_pkey\" PRIMARY KEY (\"id\")\n);\nCREATE UNIQUE INDEX \"by_email\" ON \"public\".\"items\" "
            "(lower(email));\nCOMMENT ON TABLE \"public\".\"items\" IS 'it''s';");
  EXPECT_TRUE(script.find("\n-- manual: check constraint email_ok on items definition needs review") !=
              std::string::npos)
      << script;
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].ends_with("\u2014 not emitted")) << warnings[0];
}

TEST(ScriptCreateTable, MysqlIndexesBecomeKeyLines) {
  TableStructure notes;
  notes.columns = {column("id", "int", false), column("body", "text")};
  StructIndex text_index{"ft_body", {"body"}, true};
  text_index.kind = "fulltext";
  notes.indexes = {text_index};
  notes.comment = "a\\b";
  std::vector<std::string> warnings;
  EXPECT_EQ(script_create_table(table("app", "notes"), notes, {"id"}, SqlEngine::mysql, warnings),
            "CREATE TABLE `app`.`notes` (\n  `id` int NOT NULL,\n  `body` text,\n  PRIMARY KEY (`id`),\n  FULLTEXT KEY "
            "`ft_body` (`body`)\n) COMMENT='a\\\\b';");
  EXPECT_TRUE(warnings.empty());
}

TEST(ScriptCreateTable, SqliteLosesTheTableForAnUnknownAction) {
  TableStructure lines;
  lines.columns = {column("item", "INTEGER")};
  StructForeignKey item;
  item.columns = {"item"};
  item.ref_table = "items";
  item.ref_columns = {"id"};
  item.on_delete = "cascade please";
  lines.foreign_keys = {item};
  std::vector<std::string> warnings;
  EXPECT_EQ(script_create_table(table(std::nullopt, "lines"), lines, {}, SqlEngine::sqlite, warnings),
            "-- manual: table lines definition needs review (unsafe text: unknown referential action)");
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "foreign key on lines: definition needs review (unknown referential action) \u2014 table not "
                          "emitted"}));
  item.on_delete = "set_null";
  lines.foreign_keys = {item};
  EXPECT_EQ(script_table_ddl(table(std::nullopt, "lines"), lines, {}, SqlEngine::sqlite),
            "CREATE TABLE \"lines\" (\n  \"item\" INTEGER,\n  FOREIGN KEY (\"item\") REFERENCES \"items\" (\"id\") ON "
            "DELETE SET NULL\n);");
}

TEST(ScriptViewDefinition, EndsInOneSemicolonOrIsCommentedOut) {
  std::vector<std::string> warnings;
  const TableInfo view{std::nullopt, "v", TableKind::view};
  EXPECT_EQ(script_view_definition(view, " CREATE VIEW v AS SELECT 1;  ", SqlEngine::sqlite, warnings),
            "CREATE VIEW v AS SELECT 1;");
  EXPECT_TRUE(warnings.empty());
  const std::string unsafe =
      script_view_definition(view, "CREATE VIEW v AS SELECT 1; DROP TABLE t", SqlEngine::sqlite, warnings);
  EXPECT_TRUE(unsafe.starts_with("-- manual: view v definition needs review (unsafe text: ")) << unsafe;
  EXPECT_TRUE(unsafe.ends_with("\n-- CREATE VIEW v AS SELECT 1; DROP TABLE t")) << unsafe;
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].ends_with("\u2014 emitted commented out"));
}

TEST(RenderIndexDdl, GivesEachEngineOnlyWhatItHas) {
  const TableInfo t = table("s", "t");
  struct Case {
    std::string name;
    StructIndex index;
    SqlEngine engine;
    std::string expected;
  };
  StructIndex prefix{"p", {}};
  prefix.members = {IndexMember{std::string("name"), std::nullopt, false, std::nullopt, 10}};
  StructIndex nulls{"n", {}};
  nulls.members = {IndexMember{std::string("a"), std::nullopt, true, std::string("last")}};
  StructIndex expression{"e", {}};
  expression.members = {IndexMember{std::nullopt, std::string("a + b")}};
  StructIndex empty_kind{"k", {"a"}};
  empty_kind.kind = "";
  StructIndex partial{"w", {"a"}};
  partial.predicate = "a > 0";
  const Case cases[] = {
      {"prefix", prefix, SqlEngine::mysql, "CREATE INDEX `p` ON `s`.`t` (`name`(10))"},
      {"prefix elsewhere", prefix, SqlEngine::postgres, "unsupported key prefix"},
      {"nulls", nulls, SqlEngine::postgres, "CREATE INDEX \"n\" ON \"s\".\"t\" (\"a\" DESC NULLS LAST)"},
      {"expression", expression, SqlEngine::postgres, "CREATE INDEX \"e\" ON \"s\".\"t\" ((a + b))"},
      {"expression on SQL Server", expression, SqlEngine::mssql, "SQL Server has no expression indexes"},
      {"empty kind", empty_kind, SqlEngine::mysql, "unsupported index kind"},
      {"partial on MySQL", partial, SqlEngine::mysql, "MySQL has no partial indexes"},
      {"partial unparenthesized on SQL Server", partial, SqlEngine::mssql, "index condition is not parenthesized"},
      {"no members", StructIndex{"x", {}}, SqlEngine::sqlite, "index has no key members"},
  };
  for (const Case& test : cases) {
    auto rendered = render_index_ddl(t, test.index, test.engine);
    EXPECT_EQ(rendered ? *rendered : rendered.error(), test.expected) << test.name;
  }
}

}  // namespace
}  // namespace pelmar
