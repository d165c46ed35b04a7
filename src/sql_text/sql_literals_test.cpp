/*
 * Checks the shared SQL text pieces by comparing whole output strings, without a database.
 * Renderers, sinks and column checks are small lambdas, so a test can see what was passed to them
 * and whether they ran at all. Expected strings spell out the quoting of each engine, which means
 * a change in a dialect's literal or identifier form shows up here too.
 */
#include "sql_text/sql_literals.hpp"

#include <gtest/gtest.h>

#include "records/catalog_details.hpp"
#include "records/connection_config.hpp"
#include "records/table_identity.hpp"
#include "records/table_structure.hpp"

namespace pelmar {
namespace {

// Both functions are set whatever the mode, so use_params alone decides which one a test
// exercises. The "$1" form is just this helper's choice of placeholder.
ValueSink sink_for(bool use_params) {
  ValueSink sink;
  sink.placeholder = [](std::size_t position) { return "$" + std::to_string(position); };
  sink.literal = [](std::string_view text) { return standard_string_literal(text); };
  sink.use_params = use_params;
  return sink;
}

TEST(LikeFilterValue, EscapesWithTheExclamationMark) {
  EXPECT_EQ(escape_like_text(Engine::postgres, "100%_done!"), "100!%!_done!!");
  // Outside SQL Server the bracket is plain text and comes back unchanged.
  EXPECT_EQ(escape_like_text(Engine::postgres, "[a]"), "[a]");
  EXPECT_EQ(escape_like_text(Engine::mssql, "[a]%"), "![a]!%");
  ValueSink inline_sink = sink_for(false);
  // Empty text leaves only the two wildcards, which match any string.
  EXPECT_EQ(like_filter_value(Engine::sqlite, "", "%", "%", inline_sink), "'%%'");
  // Two escapes apply in turn: the LIKE step makes "it's!_" and adds "%", then the literal writer
  // doubles the quote.
  EXPECT_EQ(like_filter_value(Engine::sqlite, "it's_", "", "%", inline_sink), "'it''s!_%'");
  EXPECT_TRUE(inline_sink.params.empty());
  ValueSink bound = sink_for(true);
  EXPECT_EQ(like_filter_value(Engine::postgres, "a", "%", "", bound), "$1");
  // The second value goes to the same sink, so numbering continues at 2 instead of starting over.
  EXPECT_EQ(bind_or_inline_value(bound, "b"), "$2");
  // The wildcard is part of the bound value, not of the SQL text around the placeholder.
  EXPECT_EQ(bound.params, (std::vector<std::string>{"%a", "b"}));
}

TEST(SqlStringLiteral, WritesEachEnginesForm) {
  // MySQL reads a backslash in a string as an escape, so it is doubled along with the quote;
  // SQLite takes it literally and keeps one.
  EXPECT_EQ(sql_string_literal(SqlEngine::mysql, "O'Brien\\"), "'O''Brien\\\\'");
  EXPECT_EQ(sql_string_literal(SqlEngine::sqlite, "O'Brien\\"), "'O''Brien\\'");
  // The E form keeps the value the same whatever standard_conforming_strings says.
  EXPECT_EQ(sql_string_literal(SqlEngine::postgres, "O'Brien\\"), "E'O''Brien\\\\'");
  // Without a backslash the plain form is enough and no E is written.
  EXPECT_EQ(sql_string_literal(SqlEngine::postgres, "O'Brien"), "'O''Brien'");
  // The two bytes are one non-ASCII character, which brings the N prefix; the pure ASCII text
  // below goes without it.
  EXPECT_EQ(sql_string_literal(SqlEngine::mssql, "\xC3\xA9"), "N'\xC3\xA9'");
  EXPECT_EQ(sql_string_literal(SqlEngine::mssql, "e\\"), "'e\\'");
}

TEST(CommentLiteral, BlankCommentsClearTheComment) {
  EXPECT_EQ(comment_literal(std::nullopt, CommentForm::mysqlTableOption, &mysql_string_literal), "''");
  // Spaces and a tab count as blank, giving the same result as an absent comment.
  EXPECT_EQ(comment_literal(std::string("  \t"), CommentForm::mysqlTableOption, &mysql_string_literal), "''");
  EXPECT_EQ(comment_literal(std::string(" "), CommentForm::commentOn, &postgres_string_literal), "NULL");
  EXPECT_EQ(comment_literal(std::string("it's"), CommentForm::commentOn, &postgres_string_literal), "'it''s'");
}

TEST(DeletionKeyCondition, BindsEachKeyColumnByItsSubjectName) {
  // The hyphen, the space and the two-byte character become one underscore each. The last one
  // stands next to the underscore already in the name, hence the double "__" before 9.
  EXPECT_EQ(subject_identifier("a-b c\xC3\xA9_9"), "subject_a_b_c__9");
  EXPECT_EQ(deletion_key_condition("t0", {"id", "Org Id"}, &quote_ident_double),
            "t0.\"id\" = :subject_id AND t0.\"Org Id\" = :subject_Org_Id");
  // No keys give an empty condition; the caller has to deal with that case, as the renderer in the
  // next test does.
  EXPECT_EQ(deletion_key_condition("t0", {}, &quote_ident_double), "");
}

TEST(AssembleDeletionScript, LooksUpKeysThenRenders) {
  TableStructure table;
  for (const char* name : {"id", "org"}) {
    StructColumn column;
    column.name = name;
    column.data_type = "int";
    table.columns.push_back(column);
  }
  const DeletionScriptRenderer render = [](const std::vector<StructColumn>& keys,
                                           const DeletionConditionBuilder& condition) -> std::optional<std::string> {
    // This renderer refuses an empty key list itself, which the last expectation relies on.
    if (keys.empty()) return std::nullopt;
    return "DELETE FROM t AS x WHERE " + condition("x", keys) + ";";
  };
  // The keys are asked for as org, id while the table holds id, org: the script follows the
  // request.
  EXPECT_EQ(assemble_deletion_script(table, {"org", "id"}, &quote_ident_backtick, render),
            "DELETE FROM t AS x WHERE x.`org` = :subject_org AND x.`id` = :subject_id;");
  // One unknown name is enough to get nothing, even though "id" was found.
  EXPECT_EQ(assemble_deletion_script(table, {"id", "missing"}, &quote_ident_backtick, render), std::nullopt);
  // Here no lookup fails: the renderer does run, and the missing result is its own answer.
  EXPECT_EQ(assemble_deletion_script(table, {}, &quote_ident_backtick, render), std::nullopt);
}

TEST(ExplainOptionItems, UpperCasesNameAndValue) {
  EXPECT_EQ(explain_option_items({{"analyze", "true"}, {"format", "json"}}),
            (std::vector<std::string>{"ANALYZE TRUE", "FORMAT JSON"}));
  // No pairs give an empty list, not a list with a blank item.
  EXPECT_TRUE(explain_option_items({}).empty());
}

TEST(AddForeignKeyStatement, QualifiesTheTableForTheEngine) {
  // Counts the calls, to tell a refusal before rendering from one made by the renderer.
  int renders = 0;
  const ForeignKeyClauseRenderer render = [&](const StructForeignKey& key,
                                              SqlEngine) -> Expected<std::string, std::string> {
    ++renders;
    if (key.on_delete == "EXPLODE") return Unexpected<std::string>(std::string("unknown referential action"));
    return std::string("FOREIGN KEY (a) REFERENCES r (b)");
  };
  const TableInfo table{std::string("s"), "t", TableKind::table};
  StructForeignKey key;
  auto sqlite = add_foreign_key_statement(SqlEngine::sqlite, table, key, render);
  ASSERT_FALSE(sqlite.has_value());
  EXPECT_EQ(sqlite.error(), "SQLite can't add a foreign key in place — recreate the table instead");
  // SQLite was turned down without asking for a clause.
  EXPECT_EQ(renders, 0);
  // The clause is the same for the three engines; only the quoting of schema and table differs.
  EXPECT_EQ(*add_foreign_key_statement(SqlEngine::mysql, table, key, render),
            "ALTER TABLE `s`.`t` ADD FOREIGN KEY (a) REFERENCES r (b);");
  EXPECT_EQ(*add_foreign_key_statement(SqlEngine::postgres, table, key, render),
            "ALTER TABLE \"s\".\"t\" ADD FOREIGN KEY (a) REFERENCES r (b);");
  EXPECT_EQ(*add_foreign_key_statement(SqlEngine::mssql, table, key, render),
            "ALTER TABLE [s].[t] ADD FOREIGN KEY (a) REFERENCES r (b);");
  // The renderer now fails, and its text must come back unchanged, with no ALTER TABLE around it.
  key.on_delete = "EXPLODE";
  auto failed = add_foreign_key_statement(SqlEngine::mysql, table, key, render);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "unknown referential action");
}

TEST(CheckColumnText, ChecksTypeThenDefaultThenAttributes) {
  // Each check refuses a text that holds "!", so a test marks a part as bad by putting that
  // character in it.
  const ColumnTextChecks checks{[](std::string_view text) { return text.find('!') == std::string_view::npos; },
                                [](std::string_view text) { return text.find('!') == std::string_view::npos; },
                                [](std::string_view text) { return text.find('!') == std::string_view::npos; }};
  EXPECT_TRUE(check_column_text("int", std::string("   "), std::nullopt, checks).has_value());
  // An empty attributes text is checked and passes, since it holds no "!".
  EXPECT_TRUE(check_column_text("int", std::nullopt, std::string(""), checks).has_value());
  const auto message = [&](std::string_view type, std::optional<std::string> fallback,
                           std::optional<std::string> attributes) {
    auto result = check_column_text(type, fallback, attributes, checks);
    EXPECT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, ErrorKind::queryError);
    return result.error().message;
  };
  // All three parts are bad here, and the type is the one reported. The spaces around it stay in
  // the message.
  EXPECT_EQ(message(" int! ", std::string("1!"), std::string("!")), "invalid column type: \" int! \"");
  EXPECT_EQ(message("int", std::string(" 1! "), std::string("!")), "invalid default value: \" 1! \"");
  // An absent default is skipped, so the attributes are reached.
  EXPECT_EQ(message("int", std::nullopt, std::string(" x! ")), "invalid column attributes: \" x! \"");
  // The text is shown quoted, so its quotes, backslashes and control characters are escaped.
  EXPECT_EQ(message("a\"b\\c\n\r\t\x1b!", std::nullopt, std::nullopt),
            "invalid column type: \"a\\\"b\\\\c\\n\\r\\t\\u{1b}!\"");
  // A blank default is not checked even when the check would refuse it.
  const ColumnTextChecks refuse_defaults{checks.plain_type, [](std::string_view) { return false; }, checks.attributes};
  EXPECT_TRUE(check_column_text("int", std::string("  "), std::nullopt, refuse_defaults).has_value());
}

}  // namespace
}  // namespace pelmar
