/*
 * Compares generated scripts with exact expected text, engine by engine, and checks the warnings
 * that go with them. Small builders make columns and tables, and orders_with_hidden_card makes one
 * table in two forms, as stored and as masked. The masked tests feed both forms in and look for
 * the marker in the script and for the stored texts' absence. Refusal tests expect a manual-review
 * comment, with one warning where warnings are counted.
 */
#include "script/table_scripts.hpp"

#include <gtest/gtest.h>

#include "records/catalog_details.hpp"
#include "records/table_identity.hpp"
#include "records/table_structure.hpp"

namespace pelmar {
namespace {

// Fills the three fields the tests need most and leaves the others at their defaults; tests set
// defaults, extras and comments afterwards.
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

// Fixes the order of a full script: the table with its named key, then the index, then the foreign
// key as an ALTER TABLE.
TEST(ScriptTableDdl, WritesTheSqlServerExample) {
  TableStructure orders;
  orders.columns = {column("id", "int", false), column("customer_id", "int")};
  orders.constraints = {StructConstraint{"PK_orders", ConstraintKind::primary, {"id"}}};
  // Not unique and on another column than the key, so it can't be taken for the key's own index
  // and must be written.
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

// One refused constraint must not cost the table: the columns, key, index and comment are still
// written.
TEST(ScriptCreateTable, KeepsUnsafeCatalogTextOutOfTheScript) {
  TableStructure items;
  items.columns = {column("id", "integer", false), column("email", "text")};
  StructConstraint unsafe_check{"email_ok", ConstraintKind::check, {}};
  // The text closes the CHECK parenthesis early and goes on with a statement of its own, which
  // would run if it were copied into the script.
  unsafe_check.expression = "email <> ''); DROP TABLE items; --";
  items.constraints = {StructConstraint{"items_pkey", ConstraintKind::primary, {"id"}}, unsafe_check};
  StructIndex by_email{"by_email", {}, true};
  // The member has an expression and no column. A function call is written as (lower(email)),
  // without the second pair of parentheses that "a + b" needs.
  by_email.members = {IndexMember{std::nullopt, std::string("lower(email)")}};
  // The first index is unique over exactly the key columns, so it is left out; the expected text
  // holds by_email alone.
  items.indexes = {StructIndex{"items_pkey", {"id"}, true}, by_email};
  items.comment = "it's";
  std::vector<std::string> warnings;
  const std::string script =
      script_create_table(table("public", "items"), items, {"id"}, SqlEngine::postgres, warnings);
  // The constraint's comment comes last, so cutting at the first manual line leaves the whole
  // executable part to compare. The quote in "it's" comes out doubled.
  EXPECT_EQ(script.substr(0, script.find("\n-- manual")),
            "CREATE TABLE \"public\".\"items\" (\n  \"id\" integer NOT NULL,\n  \"email\" text,\n  CONSTRAINT "
            "\"items_pkey\" PRIMARY KEY (\"id\")\n);\nCREATE UNIQUE INDEX \"by_email\" ON \"public\".\"items\" "
            "(lower(email));\nCOMMENT ON TABLE \"public\".\"items\" IS 'it''s';");
  EXPECT_TRUE(script.find("\n-- manual: check constraint email_ok on items definition needs review") !=
              std::string::npos)
      << script;
  // The one warning is for the check; the skipped key index adds none.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].ends_with("\u2014 not emitted")) << warnings[0];
}

TEST(ScriptCreateTable, MysqlIndexesBecomeKeyLines) {
  TableStructure notes;
  notes.columns = {column("id", "int", false), column("body", "text")};
  // The index is flagged unique as well as fulltext, and the expected line says FULLTEXT KEY
  // without UNIQUE.
  StructIndex text_index{"ft_body", {"body"}, true};
  text_index.kind = "fulltext";
  notes.indexes = {text_index};
  // The value is a, one backslash, b. MySQL reads a backslash in a string as an escape, so the
  // script must hold two.
  notes.comment = "a\\b";
  std::vector<std::string> warnings;
  EXPECT_EQ(script_create_table(table("app", "notes"), notes, {"id"}, SqlEngine::mysql, warnings),
            "CREATE TABLE `app`.`notes` (\n  `id` int NOT NULL,\n  `body` text,\n  PRIMARY KEY (`id`),\n  FULLTEXT KEY "
            "`ft_body` (`body`)\n) COMMENT='a\\\\b';");
  EXPECT_TRUE(warnings.empty());
}

// SQLite has its foreign keys inside CREATE TABLE, so a key that can't be written takes the table
// with it.
TEST(ScriptCreateTable, SqliteLosesTheTableForAnUnknownAction) {
  TableStructure lines;
  lines.columns = {column("item", "INTEGER")};
  StructForeignKey item;
  item.columns = {"item"};
  item.ref_table = "items";
  item.ref_columns = {"id"};
  // Starts like a known action but isn't one; matching by prefix would let it through.
  item.on_delete = "cascade please";
  lines.foreign_keys = {item};
  std::vector<std::string> warnings;
  EXPECT_EQ(script_create_table(table(std::nullopt, "lines"), lines, {}, SqlEngine::sqlite, warnings),
            "-- manual: table lines definition needs review (unsafe text: unknown referential action)");
  // The comment names the table, which is what was lost, while the warning names the foreign key
  // that caused it. The key has no name, so it is called by its table.
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "foreign key on lines: definition needs review (unknown referential action) \u2014 table not "
                          "emitted"}));
  // The lower-case form with an underscore is accepted and written as SET NULL.
  item.on_delete = "set_null";
  // The vector holds a copy of the key, so the changed action has to be assigned again.
  lines.foreign_keys = {item};
  EXPECT_EQ(script_table_ddl(table(std::nullopt, "lines"), lines, {}, SqlEngine::sqlite),
            "CREATE TABLE \"lines\" (\n  \"item\" INTEGER,\n  FOREIGN KEY (\"item\") REFERENCES \"items\" (\"id\") ON "
            "DELETE SET NULL\n);");
}

// The texts as a mask shows them: literals and names over hidden columns
// become a marker the guard refuses, so the guard must judge the
// database's own texts and the script be written from the masked ones.
constexpr std::string_view kMark = "\u2039redacted\u203a";

std::string marked(std::string_view text) {
  std::string out(text);
  for (std::size_t at = out.find('@'); at != std::string::npos; at = out.find('@', at + kMark.size())) {
    out.replace(at, 1, kMark);
  }
  return out;
}

struct MaskedTable {
  TableStructure real;
  TableStructure shown;
};

// The shown form starts as a copy of the real one and then has single texts replaced, so counts
// and column names stay equal as same_shape requires. The replacements go by position: columns 0
// to 2 are id, qty and card, and constraint 1 is the check.
MaskedTable orders_with_hidden_card(SqlEngine engine = SqlEngine::postgres) {
  MaskedTable t;
  StructColumn id = column("id", "integer", false);
  // nextval and regclass are PostgreSQL's own, so the other engines get the id column without a
  // default.
  if (engine == SqlEngine::postgres) id.default_value = "nextval('orders_id_seq'::regclass)";
  StructColumn qty = column("qty", "integer", false);
  qty.default_value = "0";
  StructColumn card = column("card", "text");
  card.comment = "was 4111111111111111";
  t.real.columns = {id, qty, card};
  StructConstraint positive{"qty_positive", ConstraintKind::check, {}};
  positive.expression = "(qty > 0)";
  t.real.constraints = {StructConstraint{"orders_pkey", ConstraintKind::primary, {"id"}}, positive};
  // The stored digits are in the index's name as well as its predicate, so a test can tell when
  // either of them gets out.
  StructIndex one_card{"card_4111", {"id"}};
  one_card.predicate = "(card = '4111111111111111')";
  t.real.indexes = {one_card};
  t.shown = t.real;
  if (engine == SqlEngine::postgres) t.shown.columns[0].default_value = marked("nextval('@'::regclass)");
  t.shown.columns[1].default_value = marked("@");
  t.shown.columns[2].comment = marked("@");
  t.shown.constraints[1].expression = marked("(qty > @)");
  // A masked name is allowed to differ from the real one; same_shape compares names for columns
  // only.
  t.shown.indexes[0].name = kMark;
  t.shown.indexes[0].predicate = marked("(card = '@')");
  return t;
}

// Both halves are needed: the real texts must pass for a table to be written at all, and none of
// the hidden ones may appear in it.
TEST(ScriptCreateTableShown, GuardsTheDatabasesTextsAndWritesTheMaskedOnes) {
  struct Case {
    SqlEngine engine;
    std::vector<std::string> expected;
  };
  // The MySQL case expects no index text. MySQL has no partial indexes, so that index ends as a
  // manual-review comment, which must carry the masked name.
  const std::vector<Case> cases = {
      {SqlEngine::postgres,
       {marked("\"id\" integer NOT NULL DEFAULT nextval('@'::regclass)"), marked("CHECK (qty > @)"),
        marked("CREATE INDEX \"@\" ON \"public\".\"orders\" (\"id\") WHERE (card = '@');"),
        marked("COMMENT ON COLUMN \"public\".\"orders\".\"card\" IS '@';")}},
      {SqlEngine::mysql, {marked("`qty` integer NOT NULL DEFAULT @"), marked("CONSTRAINT `qty_positive` CHECK")}},
  };
  for (const Case& c : cases) {
    const MaskedTable orders = orders_with_hidden_card(c.engine);
    std::vector<std::string> warnings;
    const TableInfo info = table("public", "orders");
    const std::string script = script_create_table_shown(info, orders.real, orders.shown, {"id"}, c.engine, warnings);
    EXPECT_TRUE(script.starts_with("CREATE TABLE ")) << script;
    for (const std::string& text : c.expected)
      EXPECT_NE(script.find(text), std::string::npos) << text << "\n" << script;
    // Searches the whole script, comments included. "> 0" is the check's stored condition, which
    // must read "> " and the marker instead.
    for (const std::string_view real : {"4111", "orders_id_seq", "card_4111", "> 0"}) {
      EXPECT_EQ(script.find(real), std::string::npos) << real << "\n" << script;
    }
    // Judged as if the database had written them, the masked texts lose the table.
    std::vector<std::string> unused;
    // The counter-check: with the masked structure in both roles the marker is judged too, and the
    // table is lost. Without it, the test would also pass if the guard accepted the marker.
    EXPECT_TRUE(script_create_table(info, orders.shown, {"id"}, c.engine, unused).starts_with("-- manual:"));
  }
}

// A mask must not turn a refused text into an accepted one, nor may two different shapes be
// paired.
TEST(ScriptCreateTableShown, WhatTheDatabasesTextFailsStaysOut) {
  MaskedTable orders = orders_with_hidden_card();
  orders.real.columns[1].default_value = "0); DROP TABLE orders; --";
  // The masked default still has the second statement in it, so writing the shown text without a
  // verdict on the real one would put it into the script.
  orders.shown.columns[1].default_value = marked("@); DROP TABLE orders; -- @");
  std::vector<std::string> warnings;
  const TableInfo info = table("public", "orders");
  EXPECT_TRUE(script_create_table_shown(info, orders.real, orders.shown, {"id"}, SqlEngine::postgres, warnings)
                  .starts_with("-- manual: table orders definition needs review"));
  // Columns are checked before anything is rendered, so the lost table leaves a single warning.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].ends_with("table not emitted")) << warnings[0];
  // A shown structure that isn't the table's, masked, is no table at all.
  MaskedTable fewer = orders_with_hidden_card();
  // Two columns against three: the shape check fails before any column is judged.
  fewer.shown.columns.pop_back();
  EXPECT_TRUE(script_table_ddl_shown(info, fewer.real, fewer.shown, {"id"}, SqlEngine::postgres)
                  .starts_with("-- manual: table orders definition needs review"));
}

TEST(ScriptCreateTableShown, ForeignKeysAndViewsAreJudgedTheSameWay) {
  TableStructure real;
  real.columns = {column("card", "text")};
  StructForeignKey by_card;
  by_card.name = "card_fk";
  by_card.columns = {"card"};
  by_card.ref_table = "cards";
  by_card.ref_columns = {"number"};
  real.foreign_keys = {by_card};
  TableStructure shown = real;
  // Only the constraint's name is masked; the column and table names in the expected statement are
  // the stored ones.
  shown.foreign_keys[0].name = kMark;
  std::vector<std::string> warnings;
  EXPECT_EQ(
      script_foreign_keys_shown(table(std::nullopt, "orders"), real, shown, SqlEngine::postgres, warnings),
      std::vector<std::string>{marked(
          "ALTER TABLE \"orders\" ADD CONSTRAINT \"@\" FOREIGN KEY (\"card\") REFERENCES \"cards\" (\"number\");")});
  const TableInfo view{std::nullopt, "v", TableKind::view};
  // The real text is a plain SELECT and passes. The shown one has a bare marker as a select item,
  // and is written without being judged itself.
  EXPECT_EQ(
      script_view_definition_shown(view, "CREATE VIEW v AS SELECT 1 WHERE 'a' = 'b'",
                                   marked("CREATE VIEW v AS SELECT @ WHERE '@' = '@'"), SqlEngine::sqlite, warnings),
      marked("CREATE VIEW v AS SELECT @ WHERE '@' = '@';"));
  // The real text is refused for its second statement, yet the commented-out definition must be
  // the masked one.
  const std::string refused =
      script_view_definition_shown(view, "CREATE VIEW v AS SELECT 1; DROP TABLE t",
                                   marked("CREATE VIEW v AS SELECT @; DROP TABLE t"), SqlEngine::sqlite, warnings);
  EXPECT_TRUE(refused.ends_with(marked("\n-- CREATE VIEW v AS SELECT @; DROP TABLE t"))) << refused;
  // One list went through all three calls, so this also shows that the foreign key and the
  // accepted view added no warning.
  EXPECT_EQ(warnings.size(), 1u);
}

TEST(ScriptViewDefinition, EndsInOneSemicolonOrIsCommentedOut) {
  std::vector<std::string> warnings;
  const TableInfo view{std::nullopt, "v", TableKind::view};
  // Blanks on both sides go, and the semicolon already there isn't doubled.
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

// A passing text must come back byte for byte, as vet_shown_statement compares the result with its
// input to learn the verdict.
TEST(StatementVetting, PassesOneSafeStatementAndCommentsOutTheRest) {
  struct Case {
    const char* what;
    SqlEngine engine;
    std::string statement;
    bool passes;
  };
  // The second case has leading blanks before its comment and must keep them. The empty text shows
  // that no statement at all is refused like two.
  const Case cases[] = {
      {"an index statement", SqlEngine::postgres, "CREATE INDEX \"i\" ON \"s\".\"t\" (\"a\");", true},
      {"a manual-review comment", SqlEngine::postgres, "   -- manual: index i on t definition needs review (x)", true},
      {"two statements", SqlEngine::postgres, "CREATE INDEX i ON t (a); GRANT ALL ON t TO PUBLIC;", false},
      {"a trailing comment", SqlEngine::mysql, "ALTER TABLE `t` ADD CHECK (a > 0); -- x", false},
      {"a block comment", SqlEngine::mssql, "ALTER TABLE [t] /* x */ ADD CHECK (a > 0);", false},
      {"an empty text", SqlEngine::sqlite, "  ", false},
  };
  const TableInfo t = table("s", "t");
  for (const Case& test : cases) {
    std::vector<std::string> warnings;
    const std::string vetted = vet_catalog_statement(test.statement, t, test.engine, warnings);
    if (test.passes) {
      EXPECT_EQ(vetted, test.statement) << test.what;
      EXPECT_TRUE(warnings.empty()) << test.what;
      continue;
    }
    // The reason is asked of the checker itself, so the test fixes how a reason is reported and
    // not its wording. The assertion on the next line guards the reads after it.
    const auto reason = check_single_statement(test.statement, test.engine);
    ASSERT_TRUE(reason) << test.what;
    EXPECT_EQ(vetted, "-- manual: statement on t definition needs review (unsafe text: " + *reason + ")") << test.what;
    EXPECT_EQ(warnings, std::vector<std::string>{"statement on t: generated statement needs review (" + *reason +
                                                 ") \u2014 not emitted"})
        << test.what;
  }
}

TEST(ScriptViewDefinition, VetsTheCatalogText) {
  struct Case {
    const char* what;
    SqlEngine engine;
    std::optional<std::string> schema;
    std::string definition;
    std::string expected;  // empty: commented out
  };
  // The refused cases differ in kind: a good view with a second statement, a single statement for
  // a view named w instead of v, and a statement that creates no view.
  const Case cases[] = {
      {"a semicolon and trailing blanks", SqlEngine::postgres, "rt", "CREATE VIEW rt.v AS SELECT 1 ;  \n",
       "CREATE VIEW rt.v AS SELECT 1;"},
      {"quoted names", SqlEngine::mysql, "db", "CREATE VIEW `db`.`v` AS select `t`.`a` AS `a` from `db`.`t`",
       "CREATE VIEW `db`.`v` AS select `t`.`a` AS `a` from `db`.`t`;"},
      {"followed by a grant", SqlEngine::postgres, "rt", "CREATE VIEW rt.v AS SELECT 1; GRANT SELECT ON rt.v TO x", ""},
      {"another view's name", SqlEngine::sqlite, std::nullopt, "CREATE VIEW w AS SELECT 1", ""},
      {"not a view", SqlEngine::sqlite, std::nullopt, "DROP TABLE t", ""},
  };
  for (const Case& test : cases) {
    std::vector<std::string> warnings;
    const TableInfo view{test.schema, "v", TableKind::view};
    const std::string script = script_view_definition(view, test.definition, test.engine, warnings);
    if (!test.expected.empty()) {
      EXPECT_EQ(script, test.expected) << test.what;
      EXPECT_TRUE(warnings.empty()) << test.what;
      continue;
    }
    // Only comment lines: running the script does nothing for the view.
    EXPECT_TRUE(script.starts_with("-- manual: view v definition needs review (unsafe text: ")) << test.what;
    // Steps from line start to line start. A last line without a line feed sets start to the
    // script's size, which ends the loop.
    for (std::size_t start = 0; start < script.size();) {
      EXPECT_EQ(script.compare(start, 2, "--"), 0) << test.what << ": " << script;
      const std::size_t end = script.find('\n', start);
      start = end == std::string::npos ? script.size() : end + 1;
    }
    // Asserted, not merely expected, because the next line reads the first warning.
    ASSERT_EQ(warnings.size(), 1u) << test.what;
    EXPECT_TRUE(warnings[0].starts_with("view v: definition needs review (unsafe text: ")) << warnings[0];
  }
}

// Runs the forms SQL Server's catalog uses through the whole path, with parenthesised defaults, an
// identity, a computed column and a system-named key.
TEST(ScriptTableDdl, WritesSqlServerCatalogRows) {
  StructColumn id = column("id", "int", false);
  id.extra = "IDENTITY(1,1)";
  StructColumn total = column("total", "decimal(10,2)", false);
  // A bare default is given parentheses and becomes DEFAULT (0), while "(getdate())" below already
  // has them and gets no second pair.
  total.default_value = "0";
  StructColumn stamp = column("stamp", "datetime2(3)");
  stamp.default_value = "(getdate())";
  StructColumn taxed = column("taxed", "decimal(10,2)", false);
  // For a computed column the expression replaces the data type, so decimal(10,2) doesn't appear
  // in the expected line.
  taxed.extra = "AS ([total]*(1.2)) PERSISTED";
  // A closing bracket inside a bracketed name must be doubled, giving [na]]me], or the name would
  // end early.
  StructColumn name = column("na]me", "nvarchar(40)");
  TableStructure orders;
  orders.columns = {id, total, stamp, taxed, name};
  StructConstraint key{"PK__orders__3213E83F", ConstraintKind::primary, {"id"}};
  // The flag leaves the name out, so the key is written as a plain PRIMARY KEY ([id]).
  key.system_named = true;
  StructConstraint positive{"ck_total", ConstraintKind::check};
  positive.expression = "([total]>=(0))";
  orders.constraints = {key, positive};
  StructIndex clustered{"ix_total", {"total"}, true};
  clustered.kind = "CLUSTERED";
  clustered.include = {"na]me"};
  StructIndex filtered{"ix_stamp", {"stamp"}};
  filtered.predicate = "([stamp] IS NOT NULL)";
  // The first index repeats the key's name and column and must not be written a second time.
  orders.indexes = {StructIndex{"PK__orders__3213E83F", {"id"}, true}, clustered, filtered};
  EXPECT_EQ(script_table_ddl(table("sales", "orders"), orders, {"id"}, SqlEngine::mssql),
            "CREATE TABLE [sales].[orders] (\n"
            "  [id] int NOT NULL IDENTITY(1,1),\n"
            "  [total] decimal(10,2) NOT NULL DEFAULT (0),\n"
            "  [stamp] datetime2(3) DEFAULT (getdate()),\n"
            "  [taxed] AS ([total]*(1.2)) PERSISTED NOT NULL,\n"
            "  [na]]me] nvarchar(40),\n"
            "  PRIMARY KEY ([id]),\n"
            "  CONSTRAINT [ck_total] CHECK ([total]>=(0))\n"
            ");\n"
            "CREATE UNIQUE CLUSTERED INDEX [ix_total] ON [sales].[orders] ([total]) INCLUDE ([na]]me]);\n"
            "CREATE INDEX [ix_stamp] ON [sales].[orders] ([stamp]) WHERE ([stamp] IS NOT NULL);");
}

// Calls the renderer directly, so the expected texts have no closing semicolon; add_indexes puts
// it on. An expected value is either the statement or the reason for refusing it.
TEST(RenderIndexDdl, GivesEachEngineOnlyWhatItHas) {
  const TableInfo t = table("s", "t");
  struct Case {
    std::string name;
    StructIndex index;
    SqlEngine engine;
    std::string expected;
  };
  StructIndex prefix{"p", {}};
  // The last value is the prefix length: the first 10 characters of name, written `name`(10) on
  // MySQL and refused on PostgreSQL.
  prefix.members = {IndexMember{std::string("name"), std::nullopt, false, std::nullopt, 10}};
  StructIndex nulls{"n", {}};
  // Descending with nulls last; the lower-case word is written as NULLS LAST.
  nulls.members = {IndexMember{std::string("a"), std::nullopt, true, std::string("last")}};
  StructIndex expression{"e", {}};
  // Not a function call, so it gets its own parentheses inside the list's: ((a + b)).
  expression.members = {IndexMember{std::nullopt, std::string("a + b")}};
  StructIndex empty_kind{"k", {"a"}};
  // An empty kind is set, not absent, so it is refused instead of being treated as an ordinary
  // index.
  empty_kind.kind = "";
  StructIndex partial{"w", {"a"}};
  // Has no parentheses of its own, which SQL Server's rendering requires, while MySQL refuses the
  // condition as such.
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
    // Folds text and error into one string, so an unexpected refusal shows its reason in the
    // failure message.
    EXPECT_EQ(rendered ? *rendered : rendered.error(), test.expected) << test.name;
  }
}

}  // namespace
}  // namespace pelmar
