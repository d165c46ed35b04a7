/*
 * Pins the exact SQL text, literals, error messages and call order of the changeset code, without
 * a database. Most tests read a changeset from JSON with changeset_of, build its statements for
 * one or more engines and compare whole strings, so any change in spacing or order shows up. The
 * apply tests use ScriptedTransaction, which answers scripted row counts and logs each call. The
 * SQL Server tests check the batch text and how a thrown conflict is mapped back to an error.
 */
#include "drivers/mod/changeset.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "records/grid_edits.hpp"
#include "records/query_records.hpp"
#include "records/record_io.hpp"
#include "records/table_identity.hpp"

namespace pelmar {
namespace {

using ::testing::ElementsAre;

// Unreadable JSON is recorded as a failure with the reader's message, and an empty changeset is
// returned so that the test can go on without touching a missing value.
Changeset changeset_of(std::string_view json_text) {
  auto read = record::read_text<Changeset>(json_text);
  EXPECT_TRUE(read.has_value()) << (read ? "" : read.error());
  return read ? *read : Changeset{};
}

// Without a schema the target is written as the bare table name, "t" and not "s"."t".
TableInfo table_named(std::string name, std::optional<std::string> schema = std::nullopt) {
  return TableInfo{std::move(schema), std::move(name), TableKind::table};
}

TEST(ChangesetStatements, WritesEachEngineItsOwnStatements) {
  // The JSON lists inserts first and note before id, yet the expected SQL starts with the update
  // and puts id before note. In JSON "a\\b" is the three characters a\b, and the empty object
  // stands for a row made only of defaults.
  const Changeset changeset = changeset_of(R"({
    "inserts": [{"note": "it's", "id": 3}, {}],
    "updates": [{"pk": {"id": 7}, "changes": [{"column": "note", "old": null, "new": "a\\b"}]}],
    "deletes": [{"pk": {"id": 9}}]})");
  struct Case {
    SqlEngine engine;
    std::vector<std::string> sql;
  };
  // The backslash separates the engines: PostgreSQL doubles it inside E'', MySQL writes the bytes
  // 61 5c 62, and SQLite and SQL Server leave it alone. A quote without a backslash is simply
  // doubled on all four.
  const std::vector<Case> cases = {
      {SqlEngine::postgres,
       {R"(UPDATE "s"."t" SET "note" = E'a\\b' WHERE "id" = 7 AND "note" IS NULL)",
        R"(DELETE FROM "s"."t" WHERE "id" = 9)", R"(INSERT INTO "s"."t" ("id", "note") VALUES (3, 'it''s'))",
        R"(INSERT INTO "s"."t" DEFAULT VALUES)"}},
      {SqlEngine::mysql,
       {R"(UPDATE `s`.`t` SET `note` = _utf8mb4 X'615c62' WHERE `id` = 7 AND `note` IS NULL)",
        "DELETE FROM `s`.`t` WHERE `id` = 9", "INSERT INTO `s`.`t` (`id`, `note`) VALUES (3, 'it''s')",
        "INSERT INTO `s`.`t` () VALUES ()"}},
      {SqlEngine::sqlite,
       {R"(UPDATE "s"."t" SET "note" = 'a\b' WHERE "id" = 7 AND "note" IS NULL)",
        R"(DELETE FROM "s"."t" WHERE "id" = 9)", R"(INSERT INTO "s"."t" ("id", "note") VALUES (3, 'it''s'))",
        R"(INSERT INTO "s"."t" DEFAULT VALUES)"}},
      {SqlEngine::mssql,
       {R"(UPDATE [s].[t] SET [note] = 'a\b' WHERE [id] = 7 AND [note] IS NULL)", "DELETE FROM [s].[t] WHERE [id] = 9",
        "INSERT INTO [s].[t] ([id], [note]) VALUES (3, 'it''s')", "INSERT INTO [s].[t] DEFAULT VALUES"}},
  };
  for (const Case& test : cases) {
    // The engine's name is added to a failure, since the loop would otherwise not show which case
    // broke.
    EXPECT_EQ(engine_changeset_sql(test.engine, table_named("t", "s"), changeset), test.sql)
        << enum_names(test.engine)[static_cast<int>(test.engine)];
  }
}

TEST(ChangesetStatements, MarksRowsAndKindsAndSortsKeyColumns) {
  // The update's key lists b before a, so the expected a-then-b order can only come from sorting.
  // The null key in the delete has to become IS NULL.
  const Changeset changeset = changeset_of(R"({
    "updates": [{"pk": {"b": "x", "a": 1}, "changes": [{"column": "v", "old": 1, "new": 2},
                                                      {"column": "w", "old": true, "new": null}]}],
    "inserts": [{"v": 5}],
    "deletes": [{"pk": {"a": null, "b": "y"}}]})");
  const auto statements = engine_changeset_statements(SqlEngine::postgres, table_named("t"), changeset);
  ASSERT_EQ(statements.size(), 3U);
  // Key conditions come before old values. The key text keeps JSON quotes around x, while the SQL
  // has single quotes.
  EXPECT_EQ(statements[0], (ChangeStatement{R"(UPDATE "t" SET "v" = 2, "w" = NULL WHERE "a" = 1 AND "b" = 'x' AND )"
                                            R"("v" = 1 AND "w" = TRUE)",
                                            R"(a=1, b="x")", true, ChangeKind::update}));
  EXPECT_EQ(statements[1], (ChangeStatement{R"(DELETE FROM "t" WHERE "a" IS NULL AND "b" = 'y')", R"(a=null, b="y")",
                                            true, ChangeKind::delete_}));
  // The empty key text and the false flag are what exempt an insert from the one-row check.
  EXPECT_EQ(statements[2], (ChangeStatement{R"(INSERT INTO "t" ("v") VALUES (5))", "", false, ChangeKind::insert}));
  // An empty changeset gives an empty list, not a statement that does nothing.
  EXPECT_TRUE(engine_changeset_sql(SqlEngine::mssql, table_named("t"), changeset_of(R"({"updates": [],
    "inserts": [], "deletes": []})"))
                  .empty());
}

TEST(ChangesetStatements, ComparesOldJsonDocumentsPerEngine) {
  // The tag's old value is a string that itself contains quotes, the three characters "q". This
  // shows how each engine treats a string in a JSON column, next to the object in doc.
  const Changeset changeset = changeset_of(R"({
    "updates": [{"pk": {"id": 1}, "changes": [{"column": "doc", "old": {"k": [1, "x"]}, "new": {"k": 2}},
                                              {"column": "tag", "old": "\"q\"", "new": "r"}]}],
    "inserts": [], "deletes": [], "jsonColumns": ["doc", "tag"]})");
  struct Case {
    SqlEngine engine;
    std::string sql;
  };
  // PostgreSQL serializes the tag's string once more, so its inner quotes gain backslashes and the
  // literal needs the E'' form. MySQL and SQLite use the three characters as they are. New values
  // get no cast on any of these engines.
  const std::vector<Case> cases = {
      {SqlEngine::postgres,
       R"(UPDATE "t" SET "doc" = '{"k":2}', "tag" = 'r' WHERE "id" = 1 AND "doc"::jsonb = '{"k":[1,"x"]}'::jsonb )"
       R"(AND "tag"::jsonb = E'"\\"q\\""'::jsonb)"},
      {SqlEngine::mysql,
       R"(UPDATE `t` SET `doc` = '{"k":2}', `tag` = 'r' WHERE `id` = 1 AND `doc` = CAST('{"k":[1,"x"]}' AS JSON) )"
       R"(AND `tag` = CAST('"q"' AS JSON))"},
      {SqlEngine::sqlite, R"(UPDATE "t" SET "doc" = '{"k":2}', "tag" = 'r' WHERE "id" = 1 AND "doc" = '{"k":[1,"x"]}' )"
                          R"(AND "tag" = '"q"')"},
  };
  for (const Case& test : cases) {
    EXPECT_THAT(engine_changeset_sql(test.engine, table_named("t"), changeset), ElementsAre(test.sql));
  }
}

// A shape goes as the engine's constructor from its WKT and SRID; a composite
// is compared by its text, as a bare literal beside it would be an anonymous
// record; a text that isn't WKT stays the literal the server refuses.
TEST(ChangesetStatements, WritesShapesAndComparesCompositesByTheirText) {
  // The custom raw-string delimiter is needed because POINT(1 2) followed by a quote would end a
  // plain R"( literal.
  const Changeset changeset = changeset_of(R"json({
    "updates": [{"pk": {"id": 1}, "changes": [{"column": "g", "old": "SRID=4326;POINT(1 2)", "new": "POINT(1 2.5)"},
                                              {"column": "c", "old": "(1,sad)", "new": "(1,ok)"}]}],
    "inserts": [{"g": "not a shape"}], "deletes": [], "shapeColumns": ["g"], "recordColumns": ["c"]})json");
  // The SRID prefix moves into the constructor's second argument, 4326, and a shape without one
  // gets 0. The composite is compared directly here, because the ::text form is used only for
  // PostgreSQL.
  EXPECT_THAT(engine_changeset_sql(SqlEngine::mysql, table_named("t"), changeset),
              ElementsAre("UPDATE `t` SET `g` = ST_GeomFromText('POINT(1 2.5)', 0), `c` = '(1,ok)' WHERE `id` = 1 AND "
                          "`g` = ST_GeomFromText('POINT(1 2)', 4326) AND `c` = '(1,sad)'",
                          "INSERT INTO `t` (`g`) VALUES ('not a shape')"));
  // Only the update is checked, as it holds both the shape and the ::text comparison.
  EXPECT_THAT(engine_changeset_sql(SqlEngine::postgres, table_named("t"), changeset)[0],
              R"sql(UPDATE "t" SET "g" = ST_GeomFromText('POINT(1 2.5)', 0), "c" = '(1,ok)' WHERE "id" = 1 AND )sql"
              R"sql("g" = ST_GeomFromText('POINT(1 2)', 4326) AND "c"::text = '(1,sad)')sql");
}

TEST(ChangesetStatements, WritesBinaryColumnsAsHexLiterals) {
  // Mixes the accepted spellings: base64 AAE= is the bytes 00 01, " AQI= " with spaces around it
  // is 01 02, and "\\xff" in JSON is the text \xff. A bare "0x" is zero bytes, not null.
  const Changeset changeset = changeset_of(R"({
    "updates": [{"pk": {"k": "AAE="}, "changes": [{"column": "b", "old": null, "new": "0x0A1b"},
                                                  {"column": "c", "old": "\\xff", "new": "0x"}]}],
    "inserts": [{"b": " AQI= "}], "deletes": [], "binaryColumns": ["b", "c", "k"]})");
  // Whatever the input spelling, the output is lower-case hex, so 0x0A1b becomes X'0a1b'. The
  // binary key k is converted like the cells are.
  EXPECT_THAT(engine_changeset_sql(SqlEngine::sqlite, table_named("t"), changeset),
              ElementsAre(R"(UPDATE "t" SET "b" = X'0a1b', "c" = X'' WHERE "k" = X'0001' AND "b" IS NULL AND )"
                          R"("c" = X'ff')",
                          R"(INSERT INTO "t" ("b") VALUES (X'0102'))"));
  // Index 1 is the insert, which follows the single update.
  EXPECT_THAT(engine_changeset_sql(SqlEngine::postgres, table_named("t"), changeset)[1],
              R"(INSERT INTO "t" ("b") VALUES (E'\\x0102'::bytea))");
  EXPECT_THAT(engine_changeset_sql(SqlEngine::mssql, table_named("t"), changeset)[1],
              "INSERT INTO [t] ([b]) VALUES (0x0102)");
}

TEST(ValueLiteral, WritesEveryJsonKindInTheEnginesStringForm) {
  struct Case {
    SqlEngine engine;
    nlohmann::json value;
    std::string literal;
  };
  // SQL Server gets the N prefix only for text outside ASCII, as café against cafe shows. In the
  // last MySQL case the bytes contain 5c twice, because the JSON text already escapes the
  // backslash before the literal is made.
  const std::vector<Case> cases = {
      {SqlEngine::postgres, nullptr, "NULL"},
      {SqlEngine::mssql, true, "TRUE"},
      {SqlEngine::mysql, false, "FALSE"},
      {SqlEngine::sqlite, -12, "-12"},
      {SqlEngine::sqlite, 2.5, "2.5"},
      {SqlEngine::postgres, "O'Brien", "'O''Brien'"},
      // Bytes, which read the same with NO_BACKSLASH_ESCAPES on or off.
      {SqlEngine::mysql, "a\\'b", "_utf8mb4 X'615c2762'"},
      {SqlEngine::mysql, "O'Brien", "'O''Brien'"},
      {SqlEngine::postgres, "a\\b", "E'a\\\\b'"},
      {SqlEngine::sqlite, "a\\b", "'a\\b'"},
      {SqlEngine::mssql, "café", "N'café'"},
      {SqlEngine::mssql, "cafe", "'cafe'"},
      {SqlEngine::postgres, nlohmann::json::parse(R"({"a": "it's"})"), R"('{"a":"it''s"}')"},
      {SqlEngine::mysql, nlohmann::json::parse(R"([1, "x\\y"])"), "_utf8mb4 X'5b312c22785c5c79225d'"},
  };
  for (const Case& test : cases) EXPECT_EQ(value_literal(test.engine, test.value), test.literal) << test.value.dump();
}

TEST(DecodeBinaryText, ReadsHexAndPaddedBase64Only) {
  using Bytes = std::vector<std::uint8_t>;
  // Zero bytes and no value are different results: "", blanks and "0x" decode to an empty vector.
  // The refused ones are an odd digit count, digits that are not hex, a capital X after a
  // backslash, missing base64 padding and a space inside the text.
  const std::vector<std::pair<std::string, std::optional<Bytes>>> cases = {
      {"0x0A1b", Bytes{0x0a, 0x1b}},
      {"0X00ff", Bytes{0x00, 0xff}},
      {"\\xab", Bytes{0xab}},
      {"  0x01\n", Bytes{0x01}},
      {"0x", Bytes{}},
      {"", Bytes{}},
      {"   ", Bytes{}},
      {"AQID", Bytes{1, 2, 3}},
      {"AQI=", Bytes{1, 2}},
      {"0x123", std::nullopt},
      {"0xzz", std::nullopt},
      {"\\Xab", std::nullopt},
      {"AQI", std::nullopt},
      {"AQ I=", std::nullopt},
      {"not base64!", std::nullopt},
  };
  for (const auto& [text, bytes] : cases) EXPECT_EQ(decode_binary_text(text), bytes) << text;
}

TEST(BinaryLiteral, WritesZzForValuesThatDoNotDecode) {
  struct Case {
    SqlEngine engine;
    nlohmann::json value;
    std::string literal;
  };
  // Two kinds of failure end in ZZ: text that does not decode, such as the odd-length 0x1, and
  // values that are not strings, such as 12, true or an array. Null is neither and stays NULL.
  const std::vector<Case> cases = {
      {SqlEngine::postgres, "0x0A", R"(E'\\x0a'::bytea)"},
      {SqlEngine::mssql, "0x0A", "0x0a"},
      {SqlEngine::mysql, "0x0A", "X'0a'"},
      {SqlEngine::sqlite, nullptr, "NULL"},
      {SqlEngine::postgres, "0x1", R"(E'\\xZZ'::bytea)"},
      {SqlEngine::mssql, 12, "0xZZ"},
      {SqlEngine::mysql, true, "X'ZZ'"},
      {SqlEngine::sqlite, nlohmann::json::array(), "X'ZZ'"},
  };
  for (const Case& test : cases) EXPECT_EQ(binary_literal(test.engine, test.value), test.literal) << test.value.dump();
}

TEST(CheckBinaryValues, NamesTheLastFailingColumnInScanOrder) {
  // In the first case the text column t holds "zz", which is accepted because only listed binary
  // columns are checked. In the last two, several values are bad: the scan meets b's old value,
  // then the key k, then the deleted row's key c, so c is named, or k when nothing is deleted.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"({"updates": [], "inserts": [{"b": "0x00", "t": "zz"}], "deletes": [], "binaryColumns": ["b"]})",
       std::nullopt},
      {R"({"updates": [], "inserts": [{"b": null}], "deletes": [{"pk": {"b": "AA=="}}], "binaryColumns": ["b"]})",
       std::nullopt},
      {R"({"updates": [], "inserts": [{"b": "0x123"}], "deletes": [], "binaryColumns": ["b"]})", "b"},
      {R"({"updates": [], "inserts": [{"b": "AQI"}], "deletes": [], "binaryColumns": ["b"]})", "b"},
      {R"({"updates": [], "inserts": [{"b": 5}], "deletes": [], "binaryColumns": ["b"]})", "b"},
      {R"({"updates": [{"pk": {"k": "bad!"}, "changes": [{"column": "b", "old": "bad!", "new": "0x00"}]}],
           "inserts": [], "deletes": [{"pk": {"c": "bad!"}}], "binaryColumns": ["b", "c", "k"]})",
       "c"},
      {R"({"updates": [{"pk": {"k": "bad!"}, "changes": [{"column": "b", "old": "bad!", "new": "0x00"}]}],
           "inserts": [], "deletes": [], "binaryColumns": ["b", "k"]})",
       "k"},
  };
  for (const auto& [json_text, column] : cases) {
    auto checked = check_binary_values(changeset_of(json_text));
    if (!column) {
      EXPECT_TRUE(checked.has_value()) << json_text;
      continue;
    }
    ASSERT_FALSE(checked.has_value()) << json_text;
    EXPECT_EQ(checked.error().kind, ErrorKind::queryError);
    // The sentence is spelled out here and not taken from the code's constant, so a change in
    // wording fails the test.
    EXPECT_EQ(checked.error().message,
              "“" + *column + "” is a binary column: write its value as hex (0x0A1B…) or base64.");
    EXPECT_FALSE(checked.error().detail.has_value());
  }
}

// Scripted affected-row counts; records what ran.
class ScriptedTransaction : public ChangeTransaction {
 public:
  // Takes one answer per expected statement, in order: a row count or an error.
  explicit ScriptedTransaction(std::vector<Result<std::uint64_t>> affected) : affected_(std::move(affected)) {}
  Result<void> begin() override {
    log.push_back("BEGIN");
    return {};
  }
  Result<std::uint64_t> execute(std::string_view sql) override {
    // Logged before the answer is looked up, so a statement that fails still appears in the log.
    log.emplace_back(sql);
    // at() throws when more statements run than were scripted, so an extra execute can't pass
    // unnoticed.
    auto next = affected_.at(executed_++);
    return next;
  }
  Result<void> commit() override {
    // The attempt is logged even when it is set to fail, so a failing commit leaves COMMIT
    // followed by ROLLBACK.
    log.push_back("COMMIT");
    if (commit_error) return fail(*commit_error);
    return {};
  }
  void rollback() override { log.push_back("ROLLBACK"); }

  std::vector<std::string> log;
  // Left empty, commit succeeds; set it before the apply call to make commit fail.
  std::optional<AppError> commit_error;

 private:
  std::vector<Result<std::uint64_t>> affected_;
  std::size_t executed_ = 0;
};

// One statement of each kind, in the order changeset_statements produces. The SQL is a
// placeholder, since nothing here parses it; only the insert may hit any number of rows.
std::vector<ChangeStatement> three_statements() {
  return {{"UPDATE u", "id=7", true, ChangeKind::update},
          {"DELETE d", "id=8", true, ChangeKind::delete_},
          {"INSERT i", "", false, ChangeKind::insert}};
}

TEST(ApplyChangeStatements, CommitsAndCountsWhenEveryRowIsHit) {
  // The insert reports two rows, which is allowed because it has no one-row check.
  ScriptedTransaction transaction({1, 1, 2});
  auto counts = apply_change_statements(transaction, three_statements());
  ASSERT_TRUE(counts.has_value());
  // The members are updated, inserted, deleted. The 2 is the insert's reported row count, which
  // shows that inserts are summed from the answers and not counted per statement.
  EXPECT_EQ(*counts, (ChangeCounts{1, 2, 1}));
  EXPECT_THAT(transaction.log, ElementsAre("BEGIN", "UPDATE u", "DELETE d", "INSERT i", "COMMIT"));
}

TEST(ApplyChangeStatements, RollsBackEverythingOnAConflictOrFailure) {
  struct Case {
    std::vector<Result<std::uint64_t>> affected;
    std::vector<std::string> log;
    ErrorKind kind;
    std::string message;
    std::optional<std::string> detail;
  };
  // The three cases stop at different points: no row hit by the update, two rows hit by the
  // delete, and an error from the delete. Each log ends at the failing statement plus ROLLBACK, so
  // the insert never runs. Only conflicts carry the statement as detail; the query error passes
  // through as it came.
  const std::vector<Case> cases = {
      {{0},
       {"BEGIN", "UPDATE u", "ROLLBACK"},
       ErrorKind::conflictOnCommit,
       "row changed externally (id=7)",
       "UPDATE u"},
      {{1, 2},
       {"BEGIN", "UPDATE u", "DELETE d", "ROLLBACK"},
       ErrorKind::conflictOnCommit,
       "row changed externally (id=8)",
       "DELETE d"},
      {{1, fail(AppError::query("no such column: x"))},
       {"BEGIN", "UPDATE u", "DELETE d", "ROLLBACK"},
       ErrorKind::queryError,
       "no such column: x",
       std::nullopt},
  };
  for (const Case& test : cases) {
    ScriptedTransaction transaction(test.affected);
    auto counts = apply_change_statements(transaction, three_statements());
    ASSERT_FALSE(counts.has_value());
    EXPECT_EQ(counts.error().kind, test.kind);
    EXPECT_EQ(counts.error().message, test.message);
    EXPECT_EQ(counts.error().detail, test.detail);
    EXPECT_EQ(transaction.log, test.log);
  }
  // All three statements succeed, so the commit is the only step that can fail.
  ScriptedTransaction failing_commit({1, 1, 1});
  failing_commit.commit_error = AppError::query("database is locked");
  auto counts = apply_change_statements(failing_commit, three_statements());
  ASSERT_FALSE(counts.has_value());
  EXPECT_EQ(counts.error().message, "database is locked");
  // Shows that the rollback comes after the failed commit, and the message above that the commit's
  // error is the one returned.
  EXPECT_EQ(failing_commit.log.back(), "ROLLBACK");
}

TEST(MssqlChangesetBatch, ChecksEveryRowStatementInOneTransaction) {
  std::vector<ChangeStatement> statements = three_statements();
  // A key with an apostrophe checks that the text is escaped inside the THROW literal, where
  // O'Hara must become O''Hara.
  statements[0].key_text = R"(name="O'Hara")";
  // The row check follows the update and the delete but not the insert, and COMMIT TRAN closes the
  // batch without a line break.
  EXPECT_EQ(mssql_changeset_batch(statements),
            "SET XACT_ABORT ON;\nBEGIN TRAN;\n"
            "UPDATE u;\nIF @@ROWCOUNT <> 1 BEGIN ROLLBACK TRAN; THROW 50000, "
            "'row changed externally (name=\"O''Hara\")', 1; END\n"
            "DELETE d;\nIF @@ROWCOUNT <> 1 BEGIN ROLLBACK TRAN; THROW 50000, 'row changed externally (id=8)', 1; END\n"
            "INSERT i;\nCOMMIT TRAN;");
  // With no statements the frame remains, an empty transaction that is opened and committed.
  EXPECT_EQ(mssql_changeset_batch({}), "SET XACT_ABORT ON;\nBEGIN TRAN;\nCOMMIT TRAN;");
  // The insert counts as 1 here, because this function sees only the statements and no affected
  // rows.
  EXPECT_EQ(counts_of_statements(statements), (ChangeCounts{1, 1, 1}));
}

TEST(MssqlChangesetFailure, TurnsTheThrownConflictIntoConflictOnCommit) {
  // Imitates the error as it arrives after conversion: an ordinary query error with server details
  // attached, which only its message marks as a conflict.
  AppError thrown = AppError::query("row changed externally (id=7)");
  thrown.db = DbErrorDetail{};
  thrown.db->number = 50000;
  const AppError conflict = mssql_changeset_failure(thrown);
  EXPECT_EQ(conflict.kind, ErrorKind::conflictOnCommit);
  EXPECT_EQ(conflict.message, "row changed externally (id=7)");
  // The server's details are gone because the conflict is a new error made from the message alone.
  EXPECT_FALSE(conflict.db.has_value());
  // A message without the conflict wording comes back with its kind and text unchanged.
  const AppError other = mssql_changeset_failure(AppError::query("Invalid column name 'x'."));
  EXPECT_EQ(other.kind, ErrorKind::queryError);
  EXPECT_EQ(other.message, "Invalid column name 'x'.");
}

}  // namespace
}  // namespace pelmar
