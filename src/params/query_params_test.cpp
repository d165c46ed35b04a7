/*
 * Checks how parameters are located, how declared SQL Server variables are scanned, and how
 * statements are bound. Most tests run tables of cases through names_in or bind_params and compare
 * whole results, including exact error texts. No test touches a server or shares state with
 * another.
 */
#include "params/query_params.hpp"

#include <gtest/gtest.h>

#include "params/param_test_support.hpp"
#include "records/connection_config.hpp"
#include "records/query_records.hpp"
#include "sql_text/statement_scan.hpp"

namespace pelmar {
namespace {

// The source's constant is local to its own file, so the text is repeated here; a change of
// wording must be made in both.
constexpr std::string_view kAmbiguous =
    "The parameters in this statement can't be located unambiguously: a string or comment in it reads differently "
    "depending on server settings (backslash escapes, ANSI quotes). Remove the ambiguity or write the values in.";

// A missing `value` stands for nothing entered, which differs from an empty string.
ParamInput param(std::string name, std::string type, std::optional<std::string> value) {
  ParamInput input;
  input.name = std::move(name);
  input.type = std::move(type);
  input.value = std::move(value);
  return input;
}

using test::integer;
using test::text;

std::vector<std::string> names_in(std::string_view sql, Engine engine) {
  auto found = params_locatable(sql, engine);
  // EXPECT records a failure and carries on, so the list is read only under the check below.
  EXPECT_TRUE(found.has_value()) << sql;
  std::vector<std::string> names;
  if (found) {
    for (const Placeholder& placeholder : *found) names.push_back(placeholder.name);
  }
  return names;
}

using Names = std::vector<std::string>;

TEST(ParamsLocatable, FindsPlaceholdersTheWayTheEngineReadsThem) {
  // Names are expected in text order. In ":x::int" the first colon starts a parameter and "::" is
  // a cast. "$01" is reported as "$1", while "$1a" and "$4294967296", which is 2 to the power 32,
  // are not parameters. MySQL's plain "?" is named by its place, "?1" then "?2". On SQL Server a
  // declared variable is no parameter, whatever its case, and a module definition yields none at
  // all, not even :x.
  const std::vector<std::tuple<Engine, std::string_view, Names>> cases = {
      {Engine::postgres, "SELECT x::int", {}},
      {Engine::postgres, "SELECT :x::int", {"x"}},
      {Engine::postgres, "SELECT :x:y", {}},
      {Engine::postgres, "SELECT :x:::int", {}},
      {Engine::postgres, "SELECT $2, $01, $1a, $4294967296", {"$2", "$1"}},
      {Engine::postgres, "SELECT a$1", {}},
      {Engine::postgres, "SELECT ':x', \":y\", $$:z$$ -- :w\n, :v", {"v"}},
      {Engine::postgres, "SELECT arr[1:n], arr[:m]", {}},
      {Engine::postgres, "SELECT ?", {}},
      {Engine::postgres, "SELECT @x", {}},
      {Engine::postgres, "SELECT :_a1, :é", {"_a1"}},
      {Engine::mysql, "SELECT * FROM t WHERE a = ? AND b = ?", {"?1", "?2"}},
      {Engine::mysql, "SELECT ?? , a?, ?b, (?)", {"?1"}},
      {Engine::mysql, "SET @x := 1; SELECT :y", {"y"}},
      {Engine::mysql, "SELECT '?', `?`, \"?\" # ?\n", {}},
      {Engine::sqlite, "SELECT ?1, ?", {"?1"}},
      {Engine::sqlite, "SELECT [?], :a", {"a"}},
      {Engine::mssql, "SELECT * FROM t WHERE id = @id", {"id"}},
      {Engine::mssql, "DECLARE @id int; SELECT @id", {}},
      {Engine::mssql, "DECLARE @a int, @B varchar(10) = 'x'; SELECT @a, @b, @c", {"c"}},
      {Engine::mssql, "DECLARE @a int = (SELECT 1), @b int; SELECT @b", {}},
      {Engine::mssql, "DECLARE @t TABLE (a int, b int); SELECT @c", {"c"}},
      {Engine::mssql, "DECLARE @a int SELECT @a, @d", {"d"}},
      {Engine::mssql, "SELECT @@ROWCOUNT, :x, [@y]", {"x"}},
      {Engine::mssql, "CREATE PROCEDURE p @id int AS SELECT @id, :x", {}},
      {Engine::mssql, "create or alter function f(@a int) returns int as begin return @a end", {}},
      {Engine::mssql, "SELECT ?", {}},
      {Engine::redis, "SELECT :x", {}},
  };
  for (const auto& [engine, sql, expected] : cases) EXPECT_EQ(names_in(sql, engine), expected) << sql;
}

TEST(ParamsLocatable, RecordsOffsets) {
  auto found = params_locatable("a = :x AND b = $12", Engine::postgres);
  ASSERT_TRUE(found.has_value());
  // `start` is the offset of the sign and `end` is one past the last character: ":x" fills offsets
  // 4 and 5. The name "x" drops its colon, while "$12" keeps its sign.
  EXPECT_EQ(*found, (std::vector<Placeholder>{{"x", 4, 6}, {"$12", 15, 18}}));
}

TEST(ParamsLocatable, RefusesWhenReadingsDisagree) {
  // If the backslash escapes the quote, the string runs to the last quote and :p lies inside it.
  // If it does not, the string ends after the backslash and :p is a parameter. One reading finds
  // nothing, the other finds p.
  const std::string sql = "SELECT 'a\\' WHERE x = :p -- '";
  auto found = params_locatable(sql, Engine::mysql);
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().message, kAmbiguous);
  EXPECT_EQ(found.error().kind, ErrorKind::queryError);
  // The quoting is just as doubtful here, but both readings find no parameters, so binding goes
  // ahead.
  auto without = bind_params("SELECT 'a\\' WHERE x = 1 -- '", Engine::mysql, {});
  ASSERT_TRUE(without.has_value());
  EXPECT_TRUE(without->values.empty());
  // In an E'…' string the backslash escapes under any setting, so :x is inside the string in every
  // reading. The plain string in the next check depends on the setting and is refused.
  EXPECT_EQ(names_in("SELECT E'\\' :x'", Engine::postgres), Names{});
  EXPECT_FALSE(params_locatable("SELECT 'a\\' , :x --'", Engine::postgres).has_value());
}

TEST(ScanBatchVariables, FindsDeclarationsAndModules) {
  const std::string sql = "DECLARE @@a int, @P1 int; DECLARE @b int";
  const CodeMask mask = code_masks(sql, Engine::mssql).front();
  const BatchVariables batch = scan_batch_variables(sql, mask);
  // Declared names lose their "@" or "@@" and are lower-cased, so @P1 is found as "p1".
  // bind_params relies on that when it looks for a lower-case "p".
  EXPECT_EQ(batch.declared, (std::set<std::string>{"a", "p1", "b"}));
  EXPECT_FALSE(batch.is_module_definition);
  const std::string module = "ALTER TRIGGER t ON x AFTER INSERT AS SELECT 1";
  EXPECT_TRUE(scan_batch_variables(module, code_masks(module, Engine::mssql).front()).is_module_definition);
  // The mask keeps comments out of the scan, so the words CREATE PROCEDURE in one do not make a
  // module.
  const std::string commented = "/* CREATE PROCEDURE */ SELECT 1";
  EXPECT_FALSE(scan_batch_variables(commented, code_masks(commented, Engine::mssql).front()).is_module_definition);
}

// `bound_sql` and `values` are the expected results; the other fields are the input.
struct BindCase {
  Engine engine;
  std::string sql;
  std::vector<ParamInput> params;
  std::string bound_sql;
  std::vector<ParamValue> values;
};

TEST(BindParams, RewritesIntoTheClientsPlaceholders) {
  // Numbers follow first use, so a lone "$2" becomes "$1". PostgreSQL NULLs leave the value list,
  // while SQL Server keeps them as ParamNull under a number. MySQL values follow the text, not the
  // order of the inputs, and a repeated :x is bound twice. With an empty type "007" stays text,
  // while "auto" turns "7" into an integer.
  const std::vector<BindCase> cases = {
      {Engine::postgres, "SELECT 1", {param(":x", "int", "1")}, "SELECT 1", {}},
      {Engine::postgres, "WHERE a = :x AND b = :x", {param(":x", "int", "5")}, "WHERE a = $1 AND b = $1", {integer(5)}},
      {Engine::postgres,
       "WHERE a = :x AND b = :x",
       {param(":x", "null", std::nullopt)},
       "WHERE a = NULL AND b = NULL",
       {}},
      {Engine::postgres, "WHERE a = $2", {param("$2", "text", "v")}, "WHERE a = $1", {text("v")}},
      {Engine::postgres,
       "WHERE a = :n AND b = :y AND c = :n::int",
       {param(":y", "", "x"), param(":N", "null", std::nullopt)},
       "WHERE a = NULL AND b = $1 AND c = NULL::int",
       {text("x")}},
      {Engine::mysql,
       "WHERE a = ? AND b = ?",
       {param("?2", "int", "2"), param("?1", "int", "1")},
       "WHERE a = ? AND b = ?",
       {integer(1), integer(2)}},
      {Engine::mysql,
       "WHERE a = :x AND b = :x",
       {param(":x", "auto", "7")},
       "WHERE a = ? AND b = ?",
       {integer(7), integer(7)}},
      {Engine::sqlite, "WHERE a = :x", {param(":X", "", "007")}, "WHERE a = ?", {text("007")}},
      {Engine::mssql,
       "SELECT * FROM t WHERE id = @id OR parent = @id OR x = @n",
       {param("@id", "int", "3"), param("@n", "null", std::nullopt)},
       "SELECT * FROM t WHERE id = @P1 OR parent = @P1 OR x = @P2",
       {integer(3), ParamNull{}}},
  };
  for (const BindCase& test_case : cases) {
    auto bound = bind_params(test_case.sql, test_case.engine, test_case.params);
    // The message is evaluated only when the assertion fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(bound.has_value()) << test_case.sql << ": " << bound.error().message;
    EXPECT_EQ(bound->sql, test_case.bound_sql);
    EXPECT_EQ(bound->values, test_case.values) << test_case.sql;
  }
}

TEST(BindParams, PrefersAnExactNameOverOneDifferingInCase) {
  // ":A" stands first in the list and matches when case is ignored, yet the exact ":a" must win
  // and give 2.
  auto bound = bind_params("SELECT :a", Engine::postgres, {param(":A", "int", "1"), param(":a", "int", "2")});
  ASSERT_TRUE(bound.has_value());
  EXPECT_EQ(bound->values, (std::vector<ParamValue>{integer(2)}));
}

TEST(BindParams, NamesWithoutTheirSignMatchAfterTheSignedOnes) {
  // For :a, the signed ":A" is found in the pass that ignores case, before the bare "a" is tried,
  // so the value is 3 and not 1. "$1" has no signed input and falls back to the bare "1", giving
  // 2.
  auto bound = bind_params("SELECT :a, $1", Engine::postgres,
                           {param("a", "int", "1"), param("1", "int", "2"), param(":A", "int", "3")});
  ASSERT_TRUE(bound.has_value()) << bound.error().message;
  EXPECT_EQ(bound->values, (std::vector<ParamValue>{integer(3), integer(2)}));
  // The bare pass ignores case too, so "X" serves @x.
  auto at_sign = bind_params("SELECT @x", Engine::mssql, {param("X", "int", "4")});
  ASSERT_TRUE(at_sign.has_value()) << at_sign.error().message;
  EXPECT_EQ(at_sign->values, (std::vector<ParamValue>{integer(4)}));
}

TEST(BindParams, FailsWholeWithTheFirstError) {
  // In the case with two bad inputs, :a comes first in the text, so the missing value of :b is
  // never reported. In the last case @x has a good value, but the declared @p1 stops the binding
  // before values are looked at.
  const std::vector<std::tuple<Engine, std::string, std::vector<ParamInput>, std::string>> cases = {
      {Engine::postgres, "SELECT :a, :b", {param(":a", "int", "1")}, "No value for parameter :b."},
      {Engine::mssql, "SELECT @a", {}, "No value for parameter @a."},
      {Engine::postgres, "SELECT $3", {}, "No value for parameter $3."},
      {Engine::mysql, "SELECT ?", {}, "No value for parameter ?1."},
      {Engine::postgres,
       "SELECT :a",
       {param(":a", "int", std::nullopt)},
       "No value for parameter :a — enter one, or choose NULL."},
      {Engine::postgres,
       "SELECT :a, :b",
       {param(":a", "int", "x"), param(":b", "int", std::nullopt)},
       "Parameter :a: “x” is not a whole number."},
      {Engine::mssql,
       "DECLARE @p1 int; SELECT @x",
       {param("@x", "int", "1")},
       "This batch declares @p1, a name parameters are sent as. Rename the variable to use parameters here."},
  };
  for (const auto& [engine, sql, params, message] : cases) {
    auto bound = bind_params(sql, engine, params);
    ASSERT_FALSE(bound.has_value()) << sql;
    EXPECT_EQ(bound.error().message, message);
    EXPECT_EQ(bound.error().kind, ErrorKind::queryError);
  }
  // @p1 is the batch's own variable, so there are no parameters to send and its name is no
  // obstacle.
  auto declares_only = bind_params("DECLARE @p1 int; SELECT @p1", Engine::mssql, {});
  EXPECT_TRUE(declares_only.has_value());
}

}  // namespace
}  // namespace pelmar
