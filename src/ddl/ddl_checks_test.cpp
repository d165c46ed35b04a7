/*
 * Pins down what the DDL checks accept and the messages they refuse with, from single texts up to
 * whole operations. The first tests feed type, default, extra and comment texts to the plain-text
 * checks, and then whole operations to check_ddl_op_text. The engine check runs from a table of
 * operations, engines and expected messages. The last two tests cover the constraint clause and
 * final_check_ddl, which joins support check, rendering and guard. Messages are compared in full,
 * so rewording one in the code means changing it here too.
 */
#include <gtest/gtest.h>

#include "ddl/ddl.hpp"
#include "ddl/ddl_test_support.hpp"
#include "records/catalog_details.hpp"

namespace pelmar {
namespace {

using test::column;
using test::L;
using test::M;
using test::op;
using test::P;
using test::S;
using test::table_named;

TEST(PlainTexts, DefaultsAndExtras) {
  // A default passes when its quotes and parentheses close and it holds no double quote,
  // backslash, semicolon, comment start or non-ASCII byte. A doubled quote inside a string is
  // fine. The last entry is 513 harmless digits, so its length is what gets it refused.
  const std::vector<std::pair<std::string, bool>> defaults = {
      {"now()", true},  {"-1", true},      {"12:30", true},        {"'it''s'", true},
      {"\"x\"", false}, {"'a\\b'", false}, {"1;", false},          {"a--b", false},
      {"'x", false},    {"(1", false},     {"caf\xc3\xa9", false}, {std::string(513, '1'), false},
  };
  for (const auto& [text, plain] : defaults) EXPECT_EQ(is_plain_default_text(text), plain) << text;
  // Extra text may be empty and may use backticks. A comma passes inside parentheses, as in x(1,
  // 2), but not outside them, where it would end the column and start another item of the list.
  const std::vector<std::pair<std::string, bool>> extras = {
      {"", true},       {"`a b`", true}, {"on update x(1, 2)", true},
      {"a # b", false}, {"a, b", false}, {"'a\\b'", false},
      {"a\x1b", false}, {"(a", false},
  };
  for (const auto& [text, plain] : extras) EXPECT_EQ(is_plain_extra_text(text), plain) << text;
}

TEST(CheckColumnTexts, NamesTheFirstBadText) {
  // A blank default counts as no default, so it passes.
  EXPECT_TRUE(check_column_texts("int", std::string("  "), std::nullopt));
  // Both the default and the extra text are bad here. The default is reported, which fixes the
  // order of the checks.
  const auto failed = check_column_texts("int", std::string("\"x\""), std::string("a#"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "invalid default value: \"\\\"x\\\"\"");
  EXPECT_EQ(failed.error().kind, ErrorKind::queryError);
  EXPECT_EQ(check_column_texts("int;", std::nullopt, std::nullopt).error().message, "invalid column type: \"int;\"");
}

TEST(CheckCommentText, CountsCharactersAndRefusesControls) {
  // Builds a text with twice as many bytes as characters, so a limit counted in bytes would show
  // up: 1024 characters are 2048 bytes and must still pass.
  const auto two_byte = [](std::size_t count) {
    std::string text;
    for (std::size_t index = 0; index < count; ++index) text += "\xc3\xa9";
    return text;
  };
  EXPECT_TRUE(check_comment_text(std::nullopt));
  EXPECT_TRUE(check_comment_text(two_byte(1024)));
  EXPECT_EQ(check_comment_text(two_byte(1025)).error().message, "a comment holds at most 1024 characters");
  // Tab, line feed and carriage return are the control characters a comment may hold.
  EXPECT_TRUE(check_comment_text(std::string("a\tb\nc\rd")));
  // The second text ends in U+0085, a control character written as two bytes in UTF-8. A check
  // that looked only for single bytes below 0x20 would let it through.
  for (const std::string text : {"a\x1b", "a\xc2\x85"}) {
    EXPECT_EQ(check_comment_text(text).error().message, "a comment can't contain control characters") << text;
  }
}

TEST(CheckDdlOpText, ChecksTheTextsOfEachOperation) {
  ColumnDef bad = column("b", "int;");
  // The bad type sits in the second column, so the check has to go through the whole list.
  EXPECT_FALSE(check_ddl_op_text(op(DdlOp::CreateTable{"t", {column("a", "int"), bad}})));
  EXPECT_FALSE(check_ddl_op_text(op(DdlOp::SetTableComment{table_named("t"), "a\x07"})));
  // The fourth value is the column's data type, which MySQL writes back into the statement. It is
  // checked even though the operation only changes a comment.
  EXPECT_FALSE(check_ddl_op_text(op(DdlOp::SetColumnComment{table_named("t"), "c", "ok", "int;"})));
  EXPECT_TRUE(check_ddl_op_text(op(DdlOp::SetColumnComment{table_named("t"), "c", "ok"})));
  // A name with a semicolon passes: names are quoted when rendered, so this check leaves them
  // alone.
  EXPECT_TRUE(check_ddl_op_text(op(DdlOp::DropColumn{table_named("t"), "c;"})));
  // A column without a type: SQLite's engine check takes it, every other engine's refuses it.
  const DdlOp untyped = op(DdlOp::CreateTable{"t", {column("a", "int"), column("v", " ")}});
  EXPECT_TRUE(check_ddl_op_text(untyped));
  EXPECT_EQ(check_ddl_op_support(untyped, L), std::nullopt);
  // The blank type leaves no trailing space after "v", because render_column_def writes just the
  // quoted name in that case.
  EXPECT_EQ(render_ddl(untyped, L), "CREATE TABLE \"t\" (\"a\" int, \"v\")");
  for (const SqlEngine engine : {P, M, S}) EXPECT_NE(check_ddl_op_support(untyped, engine), std::nullopt);
}

// Builds a non-unique index "ix" on table t. The optional arguments are positional, so a case that
// sets only online still has to pass the include list, method, condition and concurrently before
// it.
DdlOp index_with(std::vector<std::string> columns, std::vector<std::string> include = {},
                 std::optional<std::string> method = std::nullopt, std::optional<std::string> where = std::nullopt,
                 bool concurrently = false, bool online = false) {
  DdlOp::AddIndex index{table_named("t"), "ix", std::move(columns), false};
  index.include = std::move(include);
  index.method = std::move(method);
  index.where = std::move(where);
  index.concurrently = concurrently;
  index.online = online;
  return op(index);
}

// Sets just kind and columns. Name, references, actions and expression keep their defaults, so a
// foreign key built here is incomplete until the caller fills it in.
ConstraintDef constraint_of(ConstraintDefKind kind, std::vector<std::string> columns) {
  ConstraintDef def;
  def.kind = kind;
  def.columns = std::move(columns);
  return def;
}

// One row of the support table: the operation must give the same result on each listed engine. An
// engine that is not listed is not tested by that row.
struct SupportCase {
  std::string_view what;
  DdlOp op;
  std::vector<SqlEngine> engines;
  // The exact refusal, or none when the engine must accept the operation.
  std::optional<std::string> message;
};

TEST(CheckDdlOpSupport, RefusesWhatTheEngineCannotDo) {
  // The space before the parenthesis is what makes this type unsafe. The column comes second in
  // its table, so the message must name it and not the first one.
  ColumnDef bad_type = column("second", "varchar (3)");
  ColumnDef bad_default = column("d", "int");
  bad_default.default_value = "1 + 1";
  ColumnDef bad_extra = column("x", "int");
  // The same attribute is refused on SQLite and accepted on MySQL, so the outcome depends on the
  // engine and not on the text alone.
  bad_extra.extra = "auto_increment";
  // Has columns but no referenced columns. SQLite must still answer that constraints can't be
  // changed in place, so the engine's own limit is reported ahead of the missing half.
  ConstraintDef foreign = constraint_of(ConstraintDefKind::foreign, {"a"});
  // Some rows fix details that are easy to lose. An index method is trimmed before it is judged,
  // so " my_method2 " passes, while "GIN" fails for its upper case. In the message " x\ty "
  // becomes “x y”, with the tab shown as a space. The rename row uses "a;" and "b--" and passes on
  // all four engines, since names are quoted rather than checked.
  const std::vector<SupportCase> cases = {
      {"second column named",
       op(DdlOp::CreateTable{"t", {column("first", "int"), bad_type}}),
       {M, P, L, S},
       "column second: unsafe type (not a plain column type) — needs review"},
      {"bad default",
       op(DdlOp::AddColumn{table_named("t"), bad_default}),
       {P},
       "column d: unsafe default (not a simple default value) — needs review"},
      {"attributes on sqlite",
       op(DdlOp::AddColumn{table_named("t"), bad_extra}),
       {L},
       "column x: unsafe attributes (unexpected column attributes) — needs review"},
      {"attributes on mysql", op(DdlOp::AddColumn{table_named("t"), bad_extra}), {M}, std::nullopt},
      {"alter on sqlite",
       op(DdlOp::AlterColumn{table_named("t"), "c", "int", true}),
       {L},
       "SQLite cannot change a column's type or nullability in place — recreate the table instead."},
      {"blank index column", index_with({"a", " "}), {M, P, L, S}, "an index needs at least one column"},
      {"no index column", index_with({}), {P}, "an index needs at least one column"},
      {"blank include", index_with({"a"}, {""}), {P}, "an index needs at least one column"},
      {"include", index_with({"a"}, {"b"}), {M, L}, "INCLUDE columns need PostgreSQL or SQL Server"},
      {"include", index_with({"a"}, {"b"}), {P, S}, std::nullopt},
      {"method elsewhere", index_with({"a"}, {}, "gin"), {M, L, S}, "an index method can only be chosen on PostgreSQL"},
      {"method upper case", index_with({"a"}, {}, "GIN"), {P}, "unknown index method “GIN”"},
      {"method control", index_with({"a"}, {}, " x\ty "), {P}, "unknown index method “x y”"},
      {"method", index_with({"a"}, {}, " my_method2 "), {P}, std::nullopt},
      {"partial on mysql", index_with({"a"}, {}, std::nullopt, "a > 0"), {M}, "MySQL has no partial indexes"},
      {"partial", index_with({"a"}, {}, std::nullopt, "a > 0"), {P, L, S}, std::nullopt},
      {"partial bad",
       index_with({"a"}, {}, std::nullopt, "a > 0; DROP TABLE t"),
       {P},
       "index condition: character not allowed"},
      {"concurrently",
       index_with({"a"}, {}, std::nullopt, std::nullopt, true),
       {M, L, S},
       "CONCURRENTLY is PostgreSQL only"},
      {"online",
       index_with({"a"}, {}, std::nullopt, std::nullopt, false, true),
       {P, L},
       "an online build is a SQL Server / MySQL option"},
      {"online", index_with({"a"}, {}, std::nullopt, std::nullopt, false, true), {M, S}, std::nullopt},
      {"table comment",
       op(DdlOp::SetTableComment{table_named("t"), "x"}),
       {L},
       "SQLite has no table or column comments."},
      {"view comment",
       op(DdlOp::SetTableComment{table_named("v", std::nullopt, TableKind::view), "x"}),
       {M},
       "MySQL views can't have a comment."},
      {"table comment", op(DdlOp::SetTableComment{table_named("t"), "x"}), {M, P, S}, std::nullopt},
      {"column comment unknown",
       op(DdlOp::SetColumnComment{table_named("t"), "Col", "x"}),
       {M},
       "column Col: its current definition is unknown, so MySQL can't restate it"},
      {"column comment", op(DdlOp::SetColumnComment{table_named("t"), "Col", "x"}), {P, S}, std::nullopt},
      {"constraint on sqlite",
       op(DdlOp::AddConstraint{table_named("t"), foreign}),
       {L},
       "SQLite can't add or drop a constraint in place — recreate the table instead."},
      {"foreign key half",
       op(DdlOp::AddConstraint{table_named("t"), foreign}),
       {M, P, S},
       "constraint: a foreign key needs its columns and the columns it references"},
      {"empty key",
       op(DdlOp::AddConstraint{table_named("t"), constraint_of(ConstraintDefKind::unique, {})}),
       {P},
       "constraint: choose at least one column"},
      {"unnamed drop",
       op(DdlOp::DropConstraint{table_named("t"), "", ConstraintDefKind::check}),
       {P, S, M},
       "the constraint has no name"},
      {"drop on sqlite",
       op(DdlOp::DropConstraint{table_named("t"), "c", ConstraintDefKind::check}),
       {L},
       "SQLite can't add or drop a constraint in place — recreate the table instead."},
      {"no checks", op(DdlOp::RenameColumn{table_named("t"), "a;", "b--"}), {M, P, L, S}, std::nullopt},
  };
  for (const SupportCase& test_case : cases) {
    for (SqlEngine engine : test_case.engines) {
      EXPECT_EQ(check_ddl_op_support(test_case.op, engine), test_case.message)
          << test_case.what << " engine " << static_cast<int>(engine);
    }
  }
}

TEST(RenderAddedConstraint, WritesAndRefusesClauses) {
  ConstraintDef foreign = constraint_of(ConstraintDefKind::foreign, {"a", "b"});
  // One referenced column against two columns. The table is set, so the count is the only problem.
  foreign.ref_columns = {"x"};
  foreign.ref_table = "u";
  EXPECT_EQ(render_added_constraint(foreign, P).error(), "a foreign key needs as many referenced columns as columns");
  foreign.ref_columns = {"x", "y"};
  foreign.ref_table = " ";
  EXPECT_EQ(render_added_constraint(foreign, P).error(), "a foreign key needs the table it references");
  foreign.ref_table = "u";
  foreign.on_update = "explode";
  EXPECT_EQ(render_added_constraint(foreign, P).error(), "unknown referential action");
  // Underscores in an action become spaces: no_action is written as NO ACTION. With no delete
  // action set, no ON DELETE part appears.
  foreign.on_update = "no_action";
  EXPECT_EQ(*render_added_constraint(foreign, M),
            "FOREIGN KEY (`a`, `b`) REFERENCES `u` (`x`, `y`) ON UPDATE NO ACTION");
  ConstraintDef primary = constraint_of(ConstraintDefKind::primary, {"id"});
  primary.name = "pk";
  // MySQL names every primary key PRIMARY, so the given name is left out there, while SQL Server
  // keeps it as a CONSTRAINT name.
  EXPECT_EQ(*render_added_constraint(primary, M), "PRIMARY KEY (`id`)");
  EXPECT_EQ(*render_added_constraint(primary, S), "CONSTRAINT [pk] PRIMARY KEY ([id])");
  ConstraintDef check;
  check.kind = ConstraintDefKind::check;
  // The parentheses are balanced, so it is the SELECT keyword that gets this condition refused.
  check.expression = "x = (SELECT 1)";
  EXPECT_EQ(render_added_constraint(check, P).error(), "check condition: statement keyword");
}

TEST(FinalCheckDdl, PreviewEqualsWhatRunsAndRefusesWhatTheGuardRefuses) {
  auto statement = final_check_ddl(op(DdlOp::DropTable{table_named("t")}), P);
  ASSERT_TRUE(statement);
  EXPECT_EQ(*statement, "DROP TABLE \"t\"");
  const auto refused = final_check_ddl(op(DdlOp::AlterColumn{table_named("t"), "c", "int", true}), L);
  ASSERT_FALSE(refused);
  // The support check's message comes through unchanged, without the guard's "final check" wording
  // used further down.
  EXPECT_EQ(refused.error().message,
            "SQLite cannot change a column's type or nullability in place — recreate the table instead.");
  // A name is always quoted, so a hostile one stays inside its quotes.
  auto hostile = final_check_ddl(op(DdlOp::DropTable{table_named("t\"; DROP TABLE u; --")}), P);
  ASSERT_TRUE(hostile);
  // The single quote mark inside the name comes out doubled, so the semicolons and dashes after it
  // are still part of one identifier.
  EXPECT_EQ(*hostile, "DROP TABLE \"t\"\"; DROP TABLE u; --\"");
  // A control character in a name is quoted too, but the guard refuses it.
  const auto control = final_check_ddl(op(DdlOp::DropTable{table_named("t\x01")}), M);
  ASSERT_FALSE(control);
  EXPECT_EQ(control.error().message,
            "The generated statement failed the final check (control character in a quoted name); nothing was run.");
}

}  // namespace
}  // namespace pelmar
