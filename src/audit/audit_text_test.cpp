/*
 * Checks the exact text an audit record keeps after clipping, value blanking and masking, from
 * single helper calls up to whole records made by build_audit_record. Most tests walk a table of
 * input and expected output and stream the input, so a failure names its row. Masking is switched
 * off in all tests but the one for the masking seam, so what disappears elsewhere was removed by
 * the text rules themselves. Nothing touches the disk, and time is passed in as a value, so the
 * tests share no state and run in any order.
 */
#include "audit/audit_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace pelmar::audit {
namespace {

using namespace std::chrono;

// Both masks default to keep_text, so this hides nothing. A const object without an initializer
// compiles only while each member has a default.
const AuditMasking kPlain;

TEST(AuditText, ClipsOnCharacterBoundariesAndSaysHowMuchWasCut) {
  // The limit counts the kept text only, the marker comes on top: 70 bytes cut at 64 give 64 + 18
  // = 82 bytes.
  EXPECT_EQ(clip_with_more_bytes(std::string(70, 'a'), 64), std::string(64, 'a') + " \u2026[6 more bytes]");
  EXPECT_EQ(clip_with_more_bytes(std::string(64, 'a'), 64), std::string(64, 'a'));
  const std::string sql(kSqlLimit, 'x');
  EXPECT_EQ(audit_statement_text(sql, kPlain), sql);
  EXPECT_EQ(audit_statement_text(sql + "y", kPlain), sql + " \u2026[1 more bytes]");
  // Byte 16,384 inside a two-byte character: the cut moves back one byte.
  const std::string straddling = std::string(kSqlLimit - 1, 'x') + "\u00e9z";
  // 16,383 + 2 + 1 = 16,386 bytes. The whole character goes with the tail, so 3 bytes are reported
  // cut, not 2.
  EXPECT_EQ(audit_statement_text(straddling, kPlain), std::string(kSqlLimit - 1, 'x') + " \u2026[3 more bytes]");
}

TEST(AuditText, ErrorsLoseQuotedAndParenthesisedValues) {
  // In the first row "(id)" stays, since it names a column, while "(42)" goes. A doubled quote
  // inside a value reads as two values side by side, hence '?''?', and an opening quote without a
  // partner blanks the rest.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Key (id)=(42) already exists.", "Key (id)=(?) already exists."},
      {"Duplicate entry 'bob@x.org' for key 'users.email'", "Duplicate entry '?' for key '?'"},
      {"empty '' quotes", "empty '?' quotes"},
      {"'it''s'", "'?''?'"},
      {"value is ('a', 'b') bad", "value is (?) bad"},
      {"VALUES ('a')", "VALUES (?)"},
      {"unclosed 'abc", "unclosed '?'"},
      {"ends in a quote '", "ends in a quote '?'"},
      {"\"double\" stays", "\"double\" stays"},
  };
  for (const auto& [error, kept] : cases) EXPECT_EQ(audit_error_text(error, kPlain), kept) << error;
}

// The server quotes the failed statement back; quote blanking alone splits
// at the password's own quotes and keeps it.
TEST(AuditText, ErrorsLoseThePasswordsTheirStatementCarried) {
  // In the first row the quotes pair up as 'PASSWORD(' and ') x', which leaves s3cr3t between
  // them. In the third it stands in double quotes, which blanking leaves alone.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SET PASSWORD FOR 'u'@'%' = PASSWORD('s3cr3t') x",
       "You have an error in your SQL syntax; check the manual near 'PASSWORD('s3cr3t') x' at line 1"},
      {"CREATE USER 'u'@'%' IDENTIFIED BY 's3cr3t' REQUIRE x", "near 'IDENTIFIED BY 's3cr3t' REQUIRE x' at line 1"},
      {"ALTER ROLE r WITH PASSWORD \"s3cr3t\"", "syntax error at or near \"s3cr3t\""},
      {"CREATE LOGIN l WITH PASSWORD = N's3cr3t', CHEK = 1", "Incorrect syntax near 's3cr3t'."},
  };
  for (const auto& [statement, error] : cases) {
    AuditEvent event = new_audit_event(AuditActor::gui(), "run_query", AuditClass::admin);
    // The statement is what tells the password apart from other words of the error: kPlain masks
    // nothing, so without this line the third row would keep it.
    event.sql = statement;
    const Record record =
        build_audit_record(event, sys_days(2024y / May / 17), 4, AuditOutcome::error, std::nullopt, error, kPlain);
    ASSERT_TRUE(record.error);
    EXPECT_EQ(record.error->find("s3cr3t"), std::string::npos) << *record.error;
  }
}

// An agent's refusal is a sentence: its apostrophes are no quotes, and the
// access level it names after one must stay; secrets still go.
TEST(AuditText, ProseErrorsKeepTheirSentenceAndLoseTheirSecrets) {
  AuditEvent event = new_audit_event(AuditActor::mcp("agent"), "query", AuditClass::write);
  event.sql = "CREATE USER bob IDENTIFIED BY 'pa55word'";
  event.error_as_prose = true;
  // Quote blanking would pair the apostrophe of "isn't" with the quote before "write" and lose the
  // words between. The password is the same literal as in event.sql.
  const std::string refusal =
      "This connection isn't open to that: it needs 'write (INSERT/UPDATE)', and near 'pa55word' it failed.";
  const Record record =
      build_audit_record(event, sys_days(2024y / May / 17), 4, AuditOutcome::error, std::nullopt, refusal, kPlain);
  ASSERT_TRUE(record.error);
  EXPECT_NE(record.error->find("isn't open to that: it needs 'write (INSERT/UPDATE)'"), std::string::npos)
      << *record.error;
  EXPECT_EQ(record.error->find("pa55word"), std::string::npos) << *record.error;
}

TEST(AuditText, MaskingSeamReachesStatementsDetailsAndErrors) {
  AuditMasking masking;
  // Mask is a plain function pointer, so these lambdas can't capture anything.
  masking.mask_secrets = [](std::string_view) { return std::string("S"); };
  masking.mask_sql_secrets = [](std::string_view) { return std::string("Q"); };
  // "Q" rather than "S" shows that a statement goes through mask_sql_secrets alone; mask_secrets
  // isn't run over its result again.
  EXPECT_EQ(audit_statement_text("select 'x'", masking), "Q");
  EXPECT_EQ(audit_detail_text("token=abc", masking), "S");
  EXPECT_EQ(audit_error_text("bad", masking), "S");
}

TEST(AuditText, RecordKeepsParameterNamesButNeverValues) {
  AuditEvent event = new_audit_event(AuditActor::mcp("  Claude <Code>! "), "run_query", AuditClass::write);
  set_audit_params(event, {{"a", "secret-1"}, {std::string(70, 'n'), "secret-2"}});
  Record record = build_audit_record(event, sys_days(2024y / May / 17), 4, AuditOutcome::ok, 2, std::nullopt, kPlain);
  // "<", ">" and "!" are dropped first and the outer spaces trimmed after, so the space that "!"
  // had shielded goes too.
  EXPECT_EQ(record.actor, "mcp:Claude Code");
  EXPECT_EQ(record.detail, "params: a=?, " + std::string(64, 'n') + " \u2026[6 more bytes]=?");
  EXPECT_EQ(record.sql, std::nullopt);
  EXPECT_EQ(record.error, std::nullopt);
  EXPECT_EQ(record.connection_id, std::nullopt);
  EXPECT_EQ(record.engine, std::nullopt);
  EXPECT_EQ(record.ts, "2024-05-17T00:00:00.000Z");

  event.detail = "orders: 1 update(s)";
  record = build_audit_record(event, {}, 0, AuditOutcome::ok, std::nullopt, std::nullopt, kPlain);
  EXPECT_EQ(record.detail, "orders: 1 update(s); params: a=?, " + std::string(64, 'n') + " \u2026[6 more bytes]=?");
  // An action is kept whole, even at 5,000 bytes, well past the 2,048 a detail may take.
  event.action = std::string(5000, 'a');
  EXPECT_EQ(build_audit_record(event, {}, 0, AuditOutcome::ok, std::nullopt, std::nullopt, kPlain).action,
            event.action);
}

TEST(AuditText, ClientNamesKeepLettersDigitsAndAFewMarks) {
  // Letters and digits aren't limited to ASCII, and the limit counts characters. A name with
  // nothing left after dropping becomes "unknown", as an empty one does.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "unknown"},
      {"!!!", "unknown"},
      {"cursor-1.2_beta", "cursor-1.2_beta"},
      {std::string(60, 'x'), std::string(48, 'x')},
      {"\u00e9t\u00e9 \u0663", "\u00e9t\u00e9 \u0663"},
  };
  for (const auto& [name, label] : cases) EXPECT_EQ(clip_client_name(name), label) << name;
  EXPECT_EQ(AuditActor::mcp("").label(), "mcp:unknown");
}

TEST(AuditText, RedisCommandsKeepTheirShapeWithoutValues) {
  using Words = std::vector<std::string>;
  // Command words match in any case but are written as given ("Auth"). The ellipsis appears only
  // when something was left out, so a bare AUTH has none. A key of 600 bytes is clipped at 512
  // first; the marker brings in spaces, and those make the result a quoted string.
  const std::vector<std::pair<Words, std::string>> cases = {
      {{}, ""},
      {{"SET", "k", "v"}, "SET k ?"},
      {{"get", "k"}, "get k"},
      {{"AUTH", "user", "pass"}, "AUTH \u2026"},
      {{"AUTH"}, "AUTH"},
      {{"Auth", "pass"}, "Auth \u2026"},
      {{"CONFIG", "SET", "requirepass", "x"}, "CONFIG SET \u2026"},
      {{"CLIENT", "LIST"}, "CLIENT LIST"},
      {{"ACL"}, "ACL"},
      {{"PING"}, "PING"},
      {{"SET", "a key", "v"}, "SET \"a key\" ?"},
      {{"SET", "", "v"}, "SET \"\" ?"},
      {{"GET", std::string(600, 'k')}, "GET \"" + std::string(512, 'k') + " \u2026[88 more bytes]\""},
  };
  for (const auto& [words, text] : cases)
    EXPECT_EQ(audit_redis_command(words), text) << ::testing::PrintToString(words);
}

}  // namespace
}  // namespace pelmar::audit
