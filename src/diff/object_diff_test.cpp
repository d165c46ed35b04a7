/*
 * Compares the plans that diff_objects makes for small pairs of schemas with the full text they
 * should render to. The first test walks a table of cases: it diffs the source and target objects
 * of each one and turns the items into text with describe, so a change in ids, phases, ranks, SQL,
 * risks or warnings shows up as a mismatch. The second test calls object_key and
 * normalize_definition directly, since pairing and "definition changed" rest on those forms. The
 * helpers only build values, so no database is needed and cases share no state.
 */
#include "diff/object_diff.hpp"

#include <gtest/gtest.h>

#include "diff/diff_test_support.hpp"

namespace pelmar {
namespace object_diff_test {

using diff_test::describe;

// Builds one snapshot from the parts the cases vary. A missing drop_sql matters once the plan has
// to remove the object: the case with a PostgreSQL function found only in the source expects a
// manual comment on its down side, because no DROP text was supplied. Cases that expect no change,
// or an in-place ALTER, can leave it out. A missing schema leaves an empty slot in the id, as in
// "object:View||v|". The signature is an argument list for functions, the table for triggers, and
// "enum" or "domain" for types.
ObjectSnap object(ObjectKind kind, std::string name, std::optional<std::string> definition,
                  std::optional<std::string> drop_sql = std::nullopt, std::optional<std::string> schema = std::nullopt,
                  std::optional<std::string> signature = std::nullopt) {
  // Aggregate initialisation depends on the field order of DbObject and ObjectSnap, so a field
  // inserted in the middle shifts the values that follow it. The sql_mode isn't passed here; moded
  // sets it afterwards.
  return ObjectSnap{DbObject{std::move(schema), std::move(name), kind, std::move(signature), std::nullopt},
                    std::move(definition), std::move(drop_sql)};
}

// One diff and the text it must give. The rows fill the fields by position, so a new field belongs
// at the end, with a default, if the existing rows are to keep their meaning.
struct Case {
  std::string name;
  SqlEngine engine;
  // The source is the wanted state and the target is the schema to be changed: up statements carry
  // the source's definition, and down statements bring back the target's. An object found only
  // here becomes a create, one found only in the target becomes a drop, and in the expected texts
  // the target-only items follow those from the source.
  std::vector<ObjectSnap> source;
  std::vector<ObjectSnap> target;
  // An empty string means that the diff must give no item at all, as for a MySQL view that differs
  // only in its DEFINER, white space, OR REPLACE and final semicolon. Otherwise the text starts
  // with the item's id, action and summary, followed by indented lines such as "up objects 4:
  // ...", which give the direction, phase, rank and SQL. The line break before the closing
  // delimiter of each raw string belongs to the expected text.
  std::string expected;
  // Only the row for a SQL Server without CREATE OR ALTER turns this off. The same changed view is
  // then written as "ALTER VIEW dbo.v" in both directions instead of "CREATE OR ALTER VIEW dbo.v".
  bool create_or_alter = true;
};

// The ranks in the expected texts encode dependency order. Objects are created with sequences at
// 1, functions at 2, views at 4, materialized views at 5 and triggers at 6, while type changes run
// at 0. Their drops use 10 minus that rank in the dropObjects phase: a function is dropped at 8, a
// view at 6 and a trigger at 4. A trigger is therefore created after the function it calls and
// dropped before it. Changing one rank without its counterpart would break the reverse order.
TEST(ObjectDiff, Cases) {
  // Makes a MySQL function whose meaning depends on its sql_mode: "a || b" joins strings under
  // PIPES_AS_CONCAT and is a logical OR without it. Two snapshots with the same text but different
  // modes must therefore count as a change, and each direction must create the function under the
  // mode of the side it restores. The expected plan saves the session's mode, sets the object's,
  // drops and creates the function, then puts the saved mode back. Passing nullopt stands for a
  // mode that couldn't be read, which must make the item manual.
  const auto moded = [](std::string definition, std::optional<std::string> mode) {
    ObjectSnap snap = object(ObjectKind::function, "f", std::move(definition), "DROP FUNCTION IF EXISTS `f`;");
    snap.sql_mode = std::move(mode);
    return snap;
  };
  // Writes the schema bare in the CREATE and quoted in the DROP, so view("v", "SELECT 1") gives
  // public."v" in one and "public"."v" in the other. The expected plans keep both spellings, which
  // shows that the stored texts are reused and not rebuilt from the names. The definition goes in
  // unescaped, which lets one case slip a second statement into it.
  const auto view = [](std::string name, std::string definition, std::optional<std::string> schema = "public") {
    // The name and schema are copied and not moved, because the two SQL arguments read them as
    // well and C++ doesn't fix the order in which arguments are evaluated. A move could empty them
    // before the texts are built.
    return object(
        ObjectKind::view, name,
        "CREATE OR REPLACE VIEW " + (schema ? *schema + "." : std::string()) + "\"" + name + "\" AS " + definition,
        "DROP VIEW IF EXISTS " + (schema ? "\"" + *schema + "\"." : std::string()) + "\"" + name + "\";", schema);
  };
  // The PostgreSQL type cases pin the statement order as well as the text. With target values sad,
  // happy and source values calm, sad, ok, happy, wild, the leading value is added BEFORE 'sad'
  // and the others AFTER the value that precedes them in the source. Reordered values can't be
  // reached by adding, so they stay manual. For a domain, changed constraints are dropped before
  // they are added again, since "Qty ok" keeps its name with a new check; the default and NOT NULL
  // come last.
  const std::vector<Case> cases = {
      {"MySQL spellings that are no change",
       SqlEngine::mysql,
       {object(ObjectKind::view, "v",
               "CREATE ALGORITHM=UNDEFINED DEFINER=`root`@`%` SQL SECURITY DEFINER VIEW `v` AS select 1;")},
       {object(ObjectKind::view, "v",
               "create or replace   ALGORITHM=UNDEFINED\n  DEFINER=`app`@`localhost` SQL SECURITY DEFINER VIEW `v` AS "
               "select 1")},
       ""},
      {"MySQL SELECT case is a change",
       SqlEngine::mysql,
       {object(ObjectKind::view, "v", "CREATE VIEW `v` AS SELECT 1", "DROP VIEW IF EXISTS `v`;")},
       {object(ObjectKind::view, "v", "CREATE VIEW `v` AS select 1", "DROP VIEW IF EXISTS `v`;")},
       R"~(object:View||v| [alter object] ~ view v (definition changed)
  up objects 4: CREATE OR REPLACE VIEW `v` AS SELECT 1;
  down objects 4: CREATE OR REPLACE VIEW `v` AS select 1;
  risk: MySQL commits each DDL statement immediately: if a later step fails, this one stays applied. | - | -
  risk: Replaces the definition; views, routines or applications that depend on its columns or signature may need changing. | - | -
)~"},
      {"SQL Server header comment is no change",
       SqlEngine::mssql,
       {object(ObjectKind::procedure, "p", "-- header\n/* more */\nCREATE PROCEDURE p AS SELECT 1", std::nullopt,
               "dbo")},
       {object(ObjectKind::procedure, "p", "CREATE PROCEDURE p AS SELECT 1", std::nullopt, "dbo")},
       ""},
      {"SQL Server CREATE OR ALTER",
       SqlEngine::mssql,
       {object(ObjectKind::view, "v", "CREATE VIEW dbo.v AS SELECT 2", "DROP VIEW IF EXISTS [dbo].[v];", "dbo")},
       {object(ObjectKind::view, "v", "CREATE VIEW dbo.v AS SELECT 1", "DROP VIEW IF EXISTS [dbo].[v];", "dbo")},
       R"~(object:View|dbo|v| [alter object] ~ view dbo.v (definition changed)
  up objects 4: CREATE OR ALTER VIEW dbo.v AS SELECT 2
  down objects 4: CREATE OR ALTER VIEW dbo.v AS SELECT 1
  risk: Replaces the definition; views, routines or applications that depend on its columns or signature may need changing. | - | -
)~"},
      {"SQL Server ALTER without CREATE OR ALTER",
       SqlEngine::mssql,
       {object(ObjectKind::view, "v", "CREATE VIEW dbo.v AS SELECT 2", "DROP VIEW IF EXISTS [dbo].[v];", "dbo")},
       {object(ObjectKind::view, "v", "CREATE VIEW dbo.v AS SELECT 1", "DROP VIEW IF EXISTS [dbo].[v];", "dbo")},
       R"~(object:View|dbo|v| [alter object] ~ view dbo.v (definition changed)
  up objects 4: ALTER VIEW dbo.v AS SELECT 2
  down objects 4: ALTER VIEW dbo.v AS SELECT 1
  risk: Replaces the definition; views, routines or applications that depend on its columns or signature may need changing. | - | -
)~",
       false},
      {"PostgreSQL names differing in case are two objects",
       SqlEngine::postgres,
       {view("Orders", "SELECT 1")},
       {view("orders", "SELECT 1")},
       R"~(object:View|public|Orders| [create object] + view public.Orders
  up objects 4: CREATE OR REPLACE VIEW public."Orders" AS SELECT 1;
  down dropObjects 6: DROP VIEW IF EXISTS "public"."Orders";
  risk: Replaces the definition; views, routines or applications that depend on its columns or signature may need changing. | - | -
object:View|public|orders| [drop object] - view public.orders (unselected)
  up dropObjects 6: DROP VIEW IF EXISTS "public"."orders";
  down objects 4: CREATE OR REPLACE VIEW public."orders" AS SELECT 1;
  risk: Drops the object; anything that calls or reads it fails until it is back. | - | -
)~"},
      {"routines pair by normalised signature",
       SqlEngine::postgres,
       {object(ObjectKind::function, "f",
               "CREATE FUNCTION public.f(a integer) RETURNS int LANGUAGE sql AS $$ SELECT 1 $$", std::nullopt, "public",
               "a  INTEGER"),
        object(ObjectKind::function, "f", "CREATE FUNCTION public.f(a text) RETURNS int LANGUAGE sql AS $$ SELECT 2 $$",
               std::nullopt, "public", "a text")},
       {object(ObjectKind::function, "f",
               "CREATE FUNCTION public.f(a integer) RETURNS int LANGUAGE sql AS $$ SELECT 1 $$", std::nullopt, "public",
               "a integer")},
       R"~(object:Function|public|f|a text [create object] + function public.f(a text)
  up objects 2: CREATE FUNCTION public.f(a text) RETURNS int LANGUAGE sql AS $$ SELECT 2 $$;
  down dropObjects 8: -- manual: revert function public.f(a text) definition needs review (unsafe text: its DROP statement couldn't be built)
  risk: Replaces the definition; views, routines or applications that depend on its columns or signature may need changing. | - | -
)~"},
      {"view and trigger only in the source",
       SqlEngine::postgres,
       {view("v", "SELECT 1"), object(ObjectKind::trigger, "trg",
                                      "CREATE TRIGGER trg BEFORE INSERT ON public.t FOR EACH ROW EXECUTE FUNCTION f()",
                                      "DROP TRIGGER IF EXISTS \"trg\" ON \"public\".\"t\";", "public", "t")},
       {},
       R"~(object:View|public|v| [create object] + view public.v
  up objects 4: CREATE OR REPLACE VIEW public."v" AS SELECT 1;
  down dropObjects 6: DROP VIEW IF EXISTS "public"."v";
  risk: Replaces the definition; views, routines or applications that depend on its columns or signature may need changing. | - | -
object:Trigger|public|trg|t [create object] + trigger public.trg (trigger on t)
  up objects 6: DROP TRIGGER IF EXISTS "trg" ON "public"."t";
CREATE TRIGGER trg BEFORE INSERT ON public.t FOR EACH ROW EXECUTE FUNCTION f();
  down dropObjects 4: DROP TRIGGER IF EXISTS "trg" ON "public"."t";
  risk: Replaces the definition; views, routines or applications that depend on its columns or signature may need changing. | - | -
)~"},
      {"sequences are manual both ways",
       SqlEngine::postgres,
       {object(ObjectKind::sequence, "s1", "CREATE SEQUENCE s1")},
       {object(ObjectKind::sequence, "s2", "CREATE SEQUENCE s2", "DROP SEQUENCE IF EXISTS \"s2\";")},
       R"~(object:Sequence||s1| [create object] + sequence s1 (manual)
  up objects 1: -- manual: sequence s1 definition needs review (unsafe text: sequences aren't applied by the diff — create it by hand)
-- CREATE SEQUENCE s1
  warning: sequence s1: sequences aren't applied by the diff
object:Sequence||s2| [drop object] - sequence s2 (unselected) (manual)
  up dropObjects 9: -- manual: sequence s2 definition needs review (unsafe text: sequences aren't dropped by the diff)
)~"},
      {"PostgreSQL sequence options are altered both ways",
       SqlEngine::postgres,
       {object(ObjectKind::sequence, "s",
               "CREATE SEQUENCE public.s AS bigint INCREMENT BY 5 MINVALUE 1 MAXVALUE 99 "
               "START WITH 1 CACHE 1 CYCLE;")},
       {object(ObjectKind::sequence, "s",
               "CREATE SEQUENCE public.s AS bigint INCREMENT BY 1 MINVALUE 1 MAXVALUE 99 "
               "START WITH 1 CACHE 1 NO CYCLE;")},
       R"~(object:Sequence||s| [alter object] ~ sequence s (definition changed)
  up objects 1: ALTER SEQUENCE public.s AS bigint INCREMENT BY 5 MINVALUE 1 MAXVALUE 99 START WITH 1 CACHE 1 CYCLE;
  down objects 1: ALTER SEQUENCE public.s AS bigint INCREMENT BY 1 MINVALUE 1 MAXVALUE 99 START WITH 1 CACHE 1 NO CYCLE;
  risk: Replaces the definition; views, routines or applications that depend on its columns or signature may need changing. | - | -
)~"},
      {"a MariaDB sequence's options stay manual",
       SqlEngine::mysql,
       {object(ObjectKind::sequence, "s", "CREATE SEQUENCE `s` increment by 5")},
       {object(ObjectKind::sequence, "s", "CREATE SEQUENCE `s` increment by 1")},
       R"~(object:Sequence||s| [alter object] ~ sequence s (definition changed) (manual)
  up objects 1: -- manual: sequence s definition needs review (unsafe text: sequence options differ — change them with ALTER SEQUENCE by hand)
-- CREATE SEQUENCE `s` increment by 5
)~"},
      {"target object without a drop statement",
       SqlEngine::postgres,
       {},
       {object(ObjectKind::view, "v", "SELECT 1")},
       R"~(object:View||v| [drop object] - view v (unselected) (manual)
  up dropObjects 6: -- manual: view v definition needs review (unsafe text: its DROP statement couldn't be built)
  warning: view v: its DROP statement couldn't be built — not emitted
)~"},
      {"materialized views",
       SqlEngine::postgres,
       {object(ObjectKind::materializedView, "m", "CREATE MATERIALIZED VIEW m AS SELECT 2",
               "DROP MATERIALIZED VIEW IF EXISTS \"m\";")},
       {object(ObjectKind::materializedView, "m", "CREATE MATERIALIZED VIEW m AS SELECT 1",
               "DROP MATERIALIZED VIEW IF EXISTS \"m\";"),
        object(ObjectKind::materializedView, "gone", "CREATE MATERIALIZED VIEW gone AS SELECT 3",
               "DROP MATERIALIZED VIEW IF EXISTS \"gone\";")},
       R"~(object:MaterializedView||m| [alter object] ~ materialized view m (definition changed)
  up objects 5: -- A materialized view can't be replaced in place: Apply drops and re-creates it (with its data),
-- in one transaction. Indexes and grants on it must be re-created; dependent views block the DROP.
DROP MATERIALIZED VIEW IF EXISTS "m";
CREATE MATERIALIZED VIEW m AS SELECT 2;
  down objects 5: -- A materialized view can't be replaced in place: Apply drops and re-creates it (with its data),
-- in one transaction. Indexes and grants on it must be re-created; dependent views block the DROP.
DROP MATERIALIZED VIEW IF EXISTS "m";
CREATE MATERIALIZED VIEW m AS SELECT 1;
  warning: materialized view m: re-created with its data; indexes and grants on it must be re-created
  risk: Drops and re-creates the materialized view with its data (indexes and grants on it must be re-created); dependent views block the DROP. | - | -
object:MaterializedView||gone| [drop object] - materialized view gone (unselected)
  lossy: materialized view gone comes back and must be refreshed
  up dropObjects 5: DROP MATERIALIZED VIEW IF EXISTS "gone";
  down objects 5: -- A materialized view can't be replaced in place: Apply drops and re-creates it (with its data),
-- in one transaction. Indexes and grants on it must be re-created; dependent views block the DROP.
DROP MATERIALIZED VIEW IF EXISTS "gone";
CREATE MATERIALIZED VIEW gone AS SELECT 3;
  risk: Drops the object; anything that calls or reads it fails until it is back. | - | -
)~"},
      {"MySQL notes come first",
       SqlEngine::mysql,
       {object(ObjectKind::view, "v", "CREATE VIEW `v` AS SELECT 1", "DROP VIEW IF EXISTS `v`;")},
       {},
       R"~(object:View||v| [create object] + view v
  up objects 4: CREATE OR REPLACE VIEW `v` AS SELECT 1;
  down dropObjects 6: DROP VIEW IF EXISTS `v`;
  risk: MySQL commits each DDL statement immediately: if a later step fails, this one stays applied. | - | -
  risk: Replaces the definition; views, routines or applications that depend on its columns or signature may need changing. | - | -
)~"},
      {"a baseline definition holding a second statement",
       SqlEngine::postgres,
       {view("v", "SELECT 1; DROP TABLE t"), view("w", "SELECT 1 -- tail")},
       {},
       R"~(object:View|public|v| [create object] + view public.v (manual)
  up objects 4: -- manual: view public.v definition needs review (unsafe text: Apply only runs the definition of code objects (CREATE / ALTER / DROP of views, routines, triggers, events, types). Statement 2 of 2: DROP TABLE isn't a code-object change. Use Run (the editor's own run) for anything else.)
-- CREATE OR REPLACE VIEW public."v" AS SELECT 1; DROP TABLE t
  warning: view public.v: Apply only runs the definition of code objects (CREATE / ALTER / DROP of views, routines, triggers, events, types). Statement 2 of 2: DROP TABLE isn't a code-object change. Use Run (the editor's own run) for anything else. — not emitted
object:View|public|w| [create object] + view public.w
  up objects 4: CREATE OR REPLACE VIEW public."w" AS SELECT 1 -- tail;
  down dropObjects 6: DROP VIEW IF EXISTS "public"."w";
  risk: Replaces the definition; views, routines or applications that depend on its columns or signature may need changing. | - | -
)~"},
      {"PostgreSQL enum values added at the start, in the middle and at the end",
       SqlEngine::postgres,
       {object(ObjectKind::type, "mood",
               "CREATE TYPE mood AS ENUM (\n  'calm',\n  'sad',\n  'ok',\n  'happy',\n  'wild'\n);", std::nullopt,
               "public", "enum")},
       {object(ObjectKind::type, "mood", "CREATE TYPE mood AS ENUM (\n  'sad',\n  'happy'\n);", std::nullopt, "public",
               "enum")},
       R"~(object:Type|public|mood|enum [alter object] ~ type public.mood (definition changed)
  up objects 0: ALTER TYPE "public"."mood" ADD VALUE 'calm' BEFORE 'sad';
  up objects 0: ALTER TYPE "public"."mood" ADD VALUE 'ok' AFTER 'sad';
  up objects 0: ALTER TYPE "public"."mood" ADD VALUE 'wild' AFTER 'happy';
  down objects 0: -- manual: revert ~ type public.mood (definition changed) definition needs review (unsafe text: PostgreSQL can't remove a value from an enum)
  risk: Replaces the definition; views, routines or applications that depend on its columns or signature may need changing. | - | -
)~"},
      {"PostgreSQL enum value removed or moved stays manual",
       SqlEngine::postgres,
       {object(ObjectKind::type, "mood", "CREATE TYPE mood AS ENUM (\n  'happy',\n  'sad'\n);", std::nullopt, "public",
               "enum")},
       {object(ObjectKind::type, "mood", "CREATE TYPE mood AS ENUM (\n  'sad',\n  'happy'\n);", std::nullopt, "public",
               "enum")},
       R"~(object:Type|public|mood|enum [alter object] ~ type public.mood (definition changed) (manual)
  up objects 0: -- manual: type public.mood definition needs review (unsafe text: enum values were removed or reordered — PostgreSQL can only add values: change the type by hand)
-- CREATE TYPE mood AS ENUM (
--   'happy',
--   'sad'
-- );
  warning: type public.mood: enum values were removed or reordered — PostgreSQL can only add values: change the type by hand — not emitted
)~"},
      {"PostgreSQL domain changed in place",
       SqlEngine::postgres,
       {object(ObjectKind::type, "qty",
               "CREATE DOMAIN qty AS integer DEFAULT 2 NOT NULL\n  CONSTRAINT \"Qty ok\" CHECK ((VALUE >= 0))\n  "
               "CONSTRAINT small CHECK ((VALUE < 100));",
               std::nullopt, "public", "domain")},
       {object(ObjectKind::type, "qty",
               "CREATE DOMAIN qty AS integer DEFAULT 1\n  CONSTRAINT \"Qty ok\" CHECK ((VALUE > 0));", std::nullopt,
               "public", "domain")},
       R"~(object:Type|public|qty|domain [alter object] ~ type public.qty (definition changed)
  up objects 0: ALTER DOMAIN "public"."qty" DROP CONSTRAINT "Qty ok";
  up objects 0: ALTER DOMAIN "public"."qty" ADD CONSTRAINT "Qty ok" CHECK ((VALUE >= 0));
  up objects 0: ALTER DOMAIN "public"."qty" ADD CONSTRAINT small CHECK ((VALUE < 100));
  up objects 0: ALTER DOMAIN "public"."qty" SET DEFAULT 2;
  up objects 0: ALTER DOMAIN "public"."qty" SET NOT NULL;
  down objects 0: ALTER DOMAIN "public"."qty" DROP CONSTRAINT "Qty ok";
  down objects 0: ALTER DOMAIN "public"."qty" DROP CONSTRAINT small;
  down objects 0: ALTER DOMAIN "public"."qty" ADD CONSTRAINT "Qty ok" CHECK ((VALUE > 0));
  down objects 0: ALTER DOMAIN "public"."qty" SET DEFAULT 1;
  down objects 0: ALTER DOMAIN "public"."qty" DROP NOT NULL;
  risk: Replaces the definition; views, routines or applications that depend on its columns or signature may need changing. | - | -
)~"},
      {"PostgreSQL domain base type change stays manual",
       SqlEngine::postgres,
       {object(ObjectKind::type, "qty", "CREATE DOMAIN qty AS bigint;", std::nullopt, "public", "domain")},
       {object(ObjectKind::type, "qty", "CREATE DOMAIN qty AS integer;", std::nullopt, "public", "domain")},
       R"~(object:Type|public|qty|domain [alter object] ~ type public.qty (definition changed) (manual)
  up objects 0: -- manual: type public.qty definition needs review (unsafe text: the domain's base type changed — ALTER DOMAIN can't change it: do it by hand)
-- CREATE DOMAIN qty AS bigint;
  warning: type public.qty: the domain's base type changed — ALTER DOMAIN can't change it: do it by hand — not emitted
)~"},
      {"MySQL routine under another sql_mode is a change, created under its own",
       SqlEngine::mysql,
       {moded("CREATE FUNCTION `f`(a INT, b INT) RETURNS int RETURN a || b", "STRICT_TRANS_TABLES")},
       {moded("CREATE FUNCTION `f`(a INT, b INT) RETURNS int RETURN a || b", "PIPES_AS_CONCAT,STRICT_TRANS_TABLES")},
       R"~(object:Function||f| [alter object] ~ function f (definition changed)
  up objects 2: SET @pelmar_sql_mode = @@SESSION.sql_mode;
  up objects 2: SET SESSION sql_mode = 'STRICT_TRANS_TABLES';
  up objects 2: DROP FUNCTION IF EXISTS `f`;
DELIMITER $$
CREATE FUNCTION `f`(a INT, b INT) RETURNS int RETURN a || b$$
DELIMITER ;
  up objects 2: SET SESSION sql_mode = @pelmar_sql_mode;
  down objects 2: SET @pelmar_sql_mode = @@SESSION.sql_mode;
  down objects 2: SET SESSION sql_mode = 'PIPES_AS_CONCAT,STRICT_TRANS_TABLES';
  down objects 2: DROP FUNCTION IF EXISTS `f`;
DELIMITER $$
CREATE FUNCTION `f`(a INT, b INT) RETURNS int RETURN a || b$$
DELIMITER ;
  down objects 2: SET SESSION sql_mode = @pelmar_sql_mode;
  risk: MySQL commits each DDL statement immediately: if a later step fails, this one stays applied. | - | -
  risk: Replaces the definition; views, routines or applications that depend on its columns or signature may need changing. | - | -
)~"},
      {"MySQL routine whose sql_mode couldn't be read stays manual",
       SqlEngine::mysql,
       {moded("CREATE FUNCTION `f`(a INT, b INT) RETURNS int RETURN a || b", std::nullopt)},
       {},
       R"~(object:Function||f| [create object] + function f (manual)
  up objects 2: -- manual: function f definition needs review (unsafe text: its sql_mode couldn't be read, and what it computes depends on it)
-- CREATE FUNCTION `f`(a INT, b INT) RETURNS int RETURN a || b
  warning: function f: its sql_mode couldn't be read, and what it computes depends on it — not emitted
)~"},
      {"tables and synonyms are not compared",
       SqlEngine::mssql,
       {object(ObjectKind::table, "t", "x"), object(ObjectKind::synonym, "s", "x")},
       {},
       ""},
  };
  for (const auto& c : cases) {
    // Passing false for include_drops doesn't hide objects found only in the target: they are
    // still listed as drop items, marked "(unselected)", with their SQL in place.
    const auto items = diff_objects(c.source, c.target, c.engine, false, c.create_or_alter);
    diff_test::print_case(c.name, describe(items));
    // EXPECT lets the loop go on after a mismatch, so one run reports all the cases that differ,
    // each by its name. The order of lines counts too: the MySQL commit note must stand before the
    // risk about replacing the definition, which holds only while finish_plan_item runs before
    // that risk is added.
    EXPECT_EQ(describe(items), c.expected) << c.name;
  }
}

// Pins the text forms that decide whether two objects are the same one and whether their
// definitions differ.
TEST(ObjectDiff, KeysAndDefinitionForms) {
  // The signature mixes letter case, a run of spaces and a tab, so both keys below show it lowered
  // and with each gap reduced to one space.
  auto f = object(ObjectKind::function, "Fn", std::nullopt, std::nullopt, "Sales", "A   Int,\tb TEXT");
  // Case sensitivity covers the schema and name only; the signature is lowered in both modes, so
  // "A Int" and "a int" still pair.
  EXPECT_EQ(object_key(f, true), "Function|Sales|Fn|a int, b text");
  EXPECT_EQ(object_key(f, false), "Function|sales|fn|a int, b text");
  // Outer white space, OR REPLACE and both final semicolons go, the line break with its indent
  // becomes one space, and the leading keyword is written as CREATE. The words after it keep their
  // case.
  EXPECT_EQ(normalize_definition("  Create Or Replace VIEW v AS\n  SELECT 1;;  ", SqlEngine::postgres),
            "CREATE VIEW v AS SELECT 1");
  // A leading ALTER is rewritten as CREATE for SQL Server, so a definition stored either way
  // compares equal. The lower-case "view" stays as it was.
  EXPECT_EQ(normalize_definition("ALTER view v as select 1", SqlEngine::mssql), "CREATE view v as select 1");
  // An unclosed comment swallows the rest of the text, so the result is empty.
  EXPECT_EQ(normalize_definition("/* unterminated", SqlEngine::mssql), "");
  // A lone keyword comes back unchanged, neither turned into CREATE nor emptied.
  EXPECT_EQ(normalize_definition("alter", SqlEngine::postgres), "alter");
}

}  // namespace object_diff_test
}  // namespace pelmar
