/*
 * Runs the whole diff on small tables and compares the resulting items, counts, warnings and
 * complete scripts, then tests table translation alone. In the driver tests, diff_schemas
 * translates the source first if the engines differ, makes the items and renders both scripts from
 * the selected ones. Scripts are compared as whole strings, so a changed blank line, header or
 * session setting fails here. The translation cases squeeze one column and its warnings into a
 * single text, so an unexpected warning fails a case as surely as a wrong type.
 */
#include "diff/schema_diff.hpp"

#include <gtest/gtest.h>

#include "diff/diff_test_support.hpp"
#include "diff/plan.hpp"

namespace pelmar {
namespace schema_diff_test {

using diff_test::column;
using diff_test::table;

// Two empty sides still give complete scripts, but only their comment headers. With nothing to
// run, there are no session settings and no BEGIN and COMMIT.
TEST(SchemaDiffDriver, EmptySchemas) {
  DiffOptions options;
  const auto diff = diff_schemas({}, {}, options);
  EXPECT_TRUE(diff.items.empty());
  EXPECT_TRUE(diff.summary.empty());
  EXPECT_TRUE(diff.warnings.empty());
  EXPECT_EQ(std::tuple(diff.creates, diff.alters, diff.drops), std::tuple(0u, 0u, 0u));
  // Follows the target engine, not the content: PostgreSQL can roll DDL back, so even an empty
  // diff is transactional.
  EXPECT_TRUE(diff.transactional);
  EXPECT_EQ(diff.flavor, SqlEngine::postgres);
  EXPECT_FALSE(diff.diff_id);
  EXPECT_EQ(diff.script, "-- Pelmar schema migration\n-- 0 create(s), 0 alter(s), 0 drop(s) — schemas already match\n");
  EXPECT_EQ(diff.down_script,
            "-- Pelmar down migration: reverts the migration it was generated with.\n-- Nothing in it loses data.\n");
}

// One run covers the notes, their order, the translation before the comparison, and both MySQL
// scripts. Only column g differs once the PostgreSQL side has been translated.
TEST(SchemaDiffDriver, CrossEngineNotesAndScripts) {
  // A script that runs something states the session it is written for.
  const std::string mysql_head =
      "SET NAMES utf8mb4;\nSET time_zone = '+00:00';\n"
      "SET SESSION sql_mode = 'NO_AUTO_VALUE_ON_ZERO,STRICT_TRANS_TABLES,NO_ENGINE_SUBSTITUTION';\n"
      "SET SESSION explicit_defaults_for_timestamp = 1;\n\n";
  DiffOptions options;
  options.source_engine = SqlEngine::postgres;
  options.target_engine = SqlEngine::mysql;
  // Present only to bring out the note on code objects. Across engines it is not compared, so it
  // must not turn into an item.
  options.source_objects = {ObjectSnap{DbObject{"public", "v", ObjectKind::view, std::nullopt, std::nullopt},
                                       "CREATE OR REPLACE VIEW v AS SELECT 1", std::nullopt}};
  // The generated expression can't be carried over, so g reaches the comparison as a plain `int`
  // column and is added as one.
  auto generated = column("g", "integer");
  generated.generated = "a + 1";
  // The source table is in schema "public" and the target table has none. They still pair up as
  // one table, otherwise the diff would hold a create for t instead of a single added column.
  const auto diff = diff_schemas({table("t", {column("a", "integer", false), generated}, {}, "public")},
                                 {table("t", {column("a", "int", false)})}, options);
  // ASSERT rather than EXPECT, since the lines below index into the list. The order is fixed: the
  // engine note, then the losses of translation, then the note on code objects.
  ASSERT_GE(diff.warnings.size(), 3u);
  EXPECT_EQ(diff.warnings.front(),
            "Source and target are different engines (postgres → mysql): column types were translated with the type "
            "map — review them.");
  EXPECT_EQ(diff.warnings[1], "t.g: a generated column becomes a plain column (its expression doesn't translate)");
  EXPECT_EQ(diff.warnings[2],
            "Views, routines, triggers and other code objects aren't compared across engines (their SQL doesn't "
            "translate).");
  // MySQL commits at each DDL statement, so no transaction can wrap the script. The flavor is that
  // of the target, where the script runs.
  EXPECT_FALSE(diff.transactional);
  EXPECT_EQ(diff.flavor, SqlEngine::mysql);
  ASSERT_EQ(diff.items.size(), 1u);  // `integer` reads as MySQL's `int`: only g is new
  EXPECT_EQ(diff.items[0].summary, "+ t.g int");
  // The warnings are repeated in the header in the same order as in the diff. The session settings
  // come after the comments and before the first statement, so that it already runs under them.
  EXPECT_EQ(diff.script,
            "-- Pelmar schema migration\n-- 0 create(s), 1 alter(s), 0 drop(s)\n"
            "-- WARNING: Source and target are different engines (postgres → mysql): column types were translated "
            "with the type map — review them.\n"
            "-- WARNING: t.g: a generated column becomes a plain column (its expression doesn't translate)\n"
            "-- WARNING: Views, routines, triggers and other code objects aren't compared across engines (their SQL "
            "doesn't translate).\n"
            "-- MySQL commits every DDL statement immediately: if a step fails, the steps before it stay applied.\n\n" +
                mysql_head + "ALTER TABLE `t` ADD COLUMN `g` int;\n");
  // Undoing an added column drops it with whatever was stored in it since. The loss is stated
  // twice, in the header's list and right above the statement that causes it. The translation
  // warnings belong to the up script and are not repeated.
  EXPECT_EQ(diff.down_script,
            "-- Pelmar down migration: reverts the migration it was generated with.\n"
            "-- LOSSY: 1 step(s) can't bring data back:\n--   drops t.g and its data\n"
            "-- MySQL commits every DDL statement immediately: if a step fails, the steps before it stay applied.\n\n" +
                mysql_head + "-- LOSSY: drops t.g and its data\nALTER TABLE `t` DROP COLUMN `g`;\n");
}

// `include_drops` stays false, so the view missing from the source still gets an item, but an
// unselected one. It comes after the table item, and a later selection can pick it up.
TEST(SchemaDiffDriver, ExcludedDropsAndObjectItemsLast) {
  DiffOptions options;
  options.target_objects = {ObjectSnap{DbObject{"public", "v", ObjectKind::view, std::nullopt, std::nullopt},
                                       "CREATE OR REPLACE VIEW public.v AS SELECT 1",
                                       "DROP VIEW IF EXISTS \"public\".\"v\";"}};
  const auto diff = diff_schemas({table("n", {column("a", "int")})}, {}, options);
  ASSERT_EQ(diff.items.size(), 2u);
  EXPECT_EQ(diff.items[1].kind, "object");
  // The "(drop excluded)" ending belongs to the diff's summary list. The script's "not selected"
  // line below shows the item's summary without it.
  EXPECT_EQ(diff.summary, (std::vector<std::string>{"+ table n", "- view public.v (drop excluded)"}));
  // Counts cover what is selected, so the excluded drop leaves drops at 0.
  EXPECT_EQ(std::tuple(diff.creates, diff.alters, diff.drops), std::tuple(1u, 0u, 0u));
  // The session settings stand before BEGIN, and the statements run inside one transaction. The
  // item left out is named in the header, so a reader sees that the script doesn't cover the whole
  // difference.
  EXPECT_EQ(diff.script,
            "-- Pelmar schema migration\n-- 1 create(s), 0 alter(s), 0 drop(s)\n"
            "-- not selected: - view public.v\n\n"
            "SET client_encoding = 'UTF8';\nSET standard_conforming_strings = on;\nSET DateStyle = 'ISO, MDY';\n"
            "SET IntervalStyle = 'postgres';\nSET TimeZone = 'UTC';\nSET search_path = \"public\";\n\n"
            "BEGIN;\n\nCREATE TABLE \"n\" (\n  \"a\" int\n);\n\nCOMMIT;\n");
  // The list turns the selection around: the excluded view drop runs and the table is left out, so
  // the counts become 0, 0 and 1. The engine passed here decides only the frame, with GO between
  // batches and XACT_ABORT on. The stored DROP VIEW keeps its double quotes and isn't rewritten.
  EXPECT_EQ(migration_script_text(diff.items, std::vector<std::string>{"object:View|public|v|"}, SqlEngine::mssql,
                                  PlanDirection::up, {}),
            "-- Pelmar schema migration\n-- 0 create(s), 0 alter(s), 1 drop(s)\n-- not selected: + table n\n\n"
            "SET XACT_ABORT ON;\nGO\nBEGIN TRANSACTION;\nGO\nDROP VIEW IF EXISTS \"public\".\"v\";\nGO\n"
            "COMMIT TRANSACTION;\n");
}

// Each case sends one column through translate_table and compares its type, default, extra and
// identity, followed by the warnings.
TEST(TableTranslation, Cases) {
  struct Case {
    std::string name;
    SqlEngine source;
    SqlEngine target;
    StructColumn column;
    std::string expected;  // type | default | extra | identity, then the warnings
  };
  // PostgreSQL shows a serial column as an integer with a nextval default. Translation has to
  // recognise that default as an identity, because the sequence doesn't exist on the other engine.
  auto serial = column("id", "integer", false, "nextval('t_id_seq'::regclass)");
  auto identity = column("id", "int", false);
  identity.extra = "auto_increment";
  identity.identity = "auto_increment";
  auto generated = column("g", "int");
  generated.generated = "a + 1";
  generated.is_computed = true;
  // Defaults are where most rules meet. MySQL takes CURRENT_TIMESTAMP as a default for datetime(6)
  // only with the same precision, so now() becomes CURRENT_TIMESTAMP(6). It takes a default for a
  // text column only as an expression, so 'x'::text loses its cast and becomes ('x'), while a
  // default already in parentheses gets no second pair. A default that can't be translated is
  // dropped with a warning, and the column itself stays.
  const std::vector<Case> cases = {
      {"serial to MySQL", SqlEngine::postgres, SqlEngine::mysql, serial, "int | - | AUTO_INCREMENT | auto_increment"},
      {"serial to SQL Server", SqlEngine::postgres, SqlEngine::mssql, serial,
       "int | - | IDENTITY(1,1) | IDENTITY(1,1)"},
      {"serial to SQLite", SqlEngine::postgres, SqlEngine::sqlite, serial,
       "integer | - | - | -\nt.id: identity isn't carried over to SQLite (an INTEGER PRIMARY KEY numbers rows itself)"},
      {"auto_increment to PostgreSQL", SqlEngine::mysql, SqlEngine::postgres, identity,
       "integer | - | GENERATED BY DEFAULT AS IDENTITY | by default"},
      {"current time with a precision", SqlEngine::postgres, SqlEngine::mysql,
       column("at", "timestamp(6) without time zone", true, "now()"), "datetime(6) | CURRENT_TIMESTAMP(6) | - | -"},
      {"text default gets parentheses", SqlEngine::postgres, SqlEngine::mysql, column("s", "text", true, "'x'::text"),
       "longtext | ('x') | - | -"},
      {"default already parenthesised stays", SqlEngine::sqlite, SqlEngine::mysql, column("s", "TEXT", true, "('x')"),
       "longtext | ('x') | - | -"},
      {"volatile default is left out", SqlEngine::postgres, SqlEngine::mysql,
       column("u", "uuid", true, "gen_random_uuid()"),
       "char(36) | - | - | -\nt.u: default gen_random_uuid() doesn't translate — left out"},
      {"unsafe default is left out", SqlEngine::postgres, SqlEngine::sqlite,
       column("b", "integer", true, "0; DROP TABLE t"),
       "integer | - | - | -\nt.b: default 0; DROP TABLE t doesn't translate — left out"},
      {"generated becomes plain", SqlEngine::mysql, SqlEngine::postgres, generated,
       "integer | - | - | -\nt.g: a generated column becomes a plain column (its expression doesn't translate)"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> warnings;
    // Columns named "id" also form the primary key, as a numbered column normally would. The other
    // cases have no key.
    const auto out = translate_table(
        table("t", {c.column}, c.column.name == "id" ? std::vector<std::string>{"id"} : std::vector<std::string>{}),
        c.source, c.target, {}, warnings);
    const auto& col = out.structure.columns.front();
    // "-" stands for a missing value, so a default that was dropped can't be mistaken for an empty
    // one.
    std::string described = col.data_type + " | " + col.default_value.value_or("-") + " | " + col.extra.value_or("-") +
                            " | " + col.identity.value_or("-");
    for (const auto& warning : warnings) described += "\n" + warning;
    EXPECT_EQ(described, c.expected) << c.name;
  }
}

// Schema names and index definitions are written for the source server and would be wrong in the
// target's SQL, so translation clears them. The names, columns and keys around them remain.
TEST(TableTranslation, WhatOnlyTheSourceKnowsGoes) {
  auto source = table("t", {column("a", "int", false)}, {"a"}, "sales");
  // The reference names its own schema, apart from the table's, so it has to be cleared
  // separately.
  source.structure.foreign_keys = {StructForeignKey{"f", {"a"}, "sales", "p", {"id"}, std::nullopt, std::nullopt}};
  StructIndex index;
  index.name = "i";
  index.columns = {"a"};
  index.definition = "CREATE INDEX i ON sales.t USING btree (a)";
  source.structure.indexes = {index};
  source.structure.constraints = {
      StructConstraint{"PRIMARY", ConstraintKind::primary, {"a"}, std::nullopt, false, std::nullopt}};
  std::vector<std::string> warnings;
  const auto out = translate_table(source, SqlEngine::mysql, SqlEngine::postgres, {}, warnings);
  EXPECT_FALSE(out.table.schema);
  EXPECT_FALSE(out.structure.foreign_keys[0].ref_schema);
  // The definition is a whole statement that names sales.t. Without it the index has to be
  // described by its name and columns.
  EXPECT_FALSE(out.structure.indexes[0].definition);
  // MySQL calls every primary key PRIMARY, so the name says nothing about the user's choice, and
  // the constraint is marked as named by the system.
  EXPECT_TRUE(out.structure.constraints[0].system_named);
  std::vector<std::string> notes;
  // Between equal engines nothing is translated: the table comes back unchanged, with its schema
  // and index definition, and no note is added.
  EXPECT_EQ(translate_tables({source}, SqlEngine::mysql, SqlEngine::mysql, {}, notes)[0], source);
  EXPECT_TRUE(notes.empty());
}

}  // namespace schema_diff_test
}  // namespace pelmar
