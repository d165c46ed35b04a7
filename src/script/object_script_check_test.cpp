/*
 * Sends scripts through the check and compares a single string for each: "ok" with the number of
 * statements, or the full refusal. The refusals are put together from a fixed start and end, so a
 * case names only the position and the reason. A last test looks at the other fields of the error.
 */
#include "script/object_script_check.hpp"

#include <gtest/gtest.h>

#include "records/connection_config.hpp"

namespace pelmar {
namespace {

// Repeats the wording of the check, so an edit to the message there fails these cases until both
// agree. The start ends in a space and the end opens with the full stop.
constexpr std::string_view kCheckStart =
    "Apply only runs the definition of code objects (CREATE / ALTER / DROP of views, routines, triggers, events, "
    "types). ";
constexpr std::string_view kCheckEnd = ". Use Run (the editor's own run) for anything else.";

// Gives "Statement 1 of 1: reason" between the fixed start and end.
std::string refusal(std::string_view where, std::string_view reason) {
  return std::string(kCheckStart) + std::string(where) + ": " + std::string(reason) + std::string(kCheckEnd);
}

// The count in "ok 3" also shows where the splitter cut, which a plain pass would hide.
std::string outcome(std::string_view script, Engine engine) {
  auto checked = check_object_script(script, engine);
  if (!checked) return checked.error().message;
  return "ok " + std::to_string(checked->size());
}

// statements(20) drops v0 to v19 and just meets the limit, so one more statement makes 21 and is
// refused.
std::string statements(std::size_t count) {
  std::string script;
  for (std::size_t index = 0; index < count; ++index) script += "DROP VIEW v" + std::to_string(index) + ";\n";
  return script;
}

// The first listed word decides, so TEMPORARY or RECURSIVE refuses a view that follows it, while
// TABLE after FUNCTION does no harm. In a script of several statements the first bad one is named,
// as with the INSERT in "Statement 2 of 3".
TEST(CheckObjectScript, PassesOnlyCodeObjectChanges) {
  struct Case {
    std::string script;
    Engine engine;
    std::string expected;
  };
  // The counts rest on how each engine's text is cut. Semicolons inside a $$ body or a comment
  // don't end a statement, and GO and DELIMITER lines aren't counted, so the MySQL script with
  // DELIMITER gives 2: the DROP and the CREATE with its DELETE inside. In the case with the
  // letters a to w, CREATE and those 23 words fill the 24 that are read, so VIEW, the 25th, is
  // never seen. Comments and lone semicolons make no statement, which is why " -- c\n ; ;" has
  // nothing to apply.
  const Case cases[] = {
      {"", Engine::postgres, "There is nothing to apply."},
      {" -- c\n ; ;", Engine::postgres, "There is nothing to apply."},
      {statements(20), Engine::postgres, "ok 20"},
      {statements(20) + "INSERT INTO t VALUES (1);", Engine::postgres,
       "Apply runs at most 20 statements; run longer scripts from the editor."},
      {"COMMENT ON FUNCTION f(integer) IS 'x'", Engine::postgres, "ok 1"},
      {"COMMENT ON TABLE t IS 'x'", Engine::postgres,
       refusal("Statement 1 of 1", "COMMENT TABLE isn't a code-object change")},
      {"ALTER TABLE t ADD COLUMN c int", Engine::postgres,
       refusal("Statement 1 of 1", "ALTER TABLE isn't a code-object change")},
      {"CREATE TEMPORARY VIEW v AS SELECT 1", Engine::postgres,
       refusal("Statement 1 of 1", "CREATE TEMPORARY isn't a code-object change")},
      {"CREATE RECURSIVE VIEW v (n) AS SELECT 1", Engine::postgres,
       refusal("Statement 1 of 1", "CREATE RECURSIVE isn't a code-object change")},
      {"DROP VIEW a; INSERT INTO t VALUES (1); CREATE VIEW a AS SELECT 1", Engine::postgres,
       refusal("Statement 2 of 3", "INSERT statements aren't part of a code-object definition")},
      {"SET NOCOUNT ON\nGO\nSET QUOTED_IDENTIFIER OFF\nGO\nCREATE OR ALTER PROCEDURE p AS SELECT 1", Engine::mssql,
       "ok 3"},
      {"SET ANSI_NULLS, QUOTED_IDENTIFIER ON", Engine::mssql,
       refusal("Statement 1 of 1", "only SET ANSI_NULLS / QUOTED_IDENTIFIER \u2026 ON|OFF may come with a definition")},
      {"SET LANGUAGE english", Engine::mssql,
       refusal("Statement 1 of 1", "only SET ANSI_NULLS / QUOTED_IDENTIFIER \u2026 ON|OFF may come with a definition")},
      {"SET search_path TO x", Engine::postgres,
       refusal("Statement 1 of 1", "SET statements aren't part of a code-object definition")},
      {"CREATE DEFINER=`root`@`%` TRIGGER t BEFORE INSERT ON a FOR EACH ROW SET new.x = 1", Engine::mysql, "ok 1"},
      {"CREATE a b c d e f g h i j k l m n o p q r s t u v w VIEW v AS SELECT 1", Engine::postgres,
       refusal("Statement 1 of 1", "a CREATE statement that doesn't name a view, routine, trigger, event or type")},
      {"DROP", Engine::postgres,
       refusal("Statement 1 of 1", "a DROP statement that doesn't name a view, routine, trigger, event or type")},
      {"CREATE SEQUENCE s", Engine::postgres,
       refusal("Statement 1 of 1", "CREATE SEQUENCE isn't a code-object change")},
      {"DROP SYNONYM x", Engine::mssql, refusal("Statement 1 of 1", "DROP SYNONYM isn't a code-object change")},
      {"CREATE UNIQUE INDEX i ON t (a)", Engine::sqlite,
       refusal("Statement 1 of 1", "CREATE UNIQUE isn't a code-object change")},
      {"CREATE FUNCTION f() RETURNS TABLE (a int) AS $$ SELECT 1; DROP TABLE t; $$ LANGUAGE sql", Engine::postgres,
       "ok 1"},
      {"DROP PROCEDURE IF EXISTS p;\nDELIMITER $$\nCREATE PROCEDURE p() BEGIN DELETE FROM t; END$$\nDELIMITER ;",
       Engine::mysql, "ok 2"},
      {"CREATE VIEW v AS SELECT 1; DROP TABLE t", Engine::sqlite,
       refusal("Statement 2 of 2", "DROP TABLE isn't a code-object change")},
      {"CREATE VIEW v AS SELECT 1 -- ;\n; DELETE FROM t", Engine::mysql,
       refusal("Statement 2 of 2", "DELETE statements aren't part of a code-object definition")},
  };
  // The script is printed on failure because the cases carry no names.
  for (const Case& test : cases) EXPECT_EQ(outcome(test.script, test.engine), test.expected) << test.script;
}

// The check reads only text and asks no server, so the error has a message but neither detail nor
// database fields.
TEST(CheckObjectScript, RefusalsCarryTheMessageAlone) {
  auto checked = check_object_script("TRUNCATE t", Engine::postgres);
  // Stops the test if the script passed, since error() below needs a failed result.
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().kind, ErrorKind::queryError);
  EXPECT_FALSE(checked.error().detail);
  EXPECT_FALSE(checked.error().db);
}

}  // namespace
}  // namespace pelmar
