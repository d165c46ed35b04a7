/*
 * Checks how command and tool arguments are read: option names, proposal fields with two
 * spellings, and optional values that stand alone. Most inputs are parsed to a JSON value first,
 * which is enough for names, types and missing fields. Text is read directly where the position in
 * the message matters, or where a repeated key would be lost by parsing first.
 */
#include "records/request_options.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "records/data_map.hpp"
#include "records/library_records.hpp"
#include "records/propose_args.hpp"
#include "records/request_test_support.hpp"

namespace pelmar {
namespace {

using request_test::compact;
using request_test::expect_refusals;
using request_test::read_ok;
using request_test::text_error;
using request_test::value_error;

// An option is accepted as a plain string or as an object with the name as its only key and null
// as its content. The JSON names carry no trailing underscore; delete_ and export_ have one
// because the bare words are C++ keywords.
TEST(OptionEnumRead, NamesAndRefusals) {
  EXPECT_EQ(read_ok<AuditClass>(R"("write")"), AuditClass::write);
  EXPECT_EQ(read_ok<AuditClass>(R"({"delete":null})"), AuditClass::delete_);
  EXPECT_EQ(read_ok<AuditOutcome>(R"("abandoned")"), AuditOutcome::abandoned);
  EXPECT_EQ(read_ok<ImportMode>(R"("truncate")"), ImportMode::truncate);
  EXPECT_EQ(read_ok<ImportErrorPolicy>(R"("reject")"), ImportErrorPolicy::reject);
  EXPECT_EQ(compact(std::vector<AuditClass>{AuditClass::export_, AuditClass::audit}), R"(["export","audit"])");

  EXPECT_EQ(value_error<AuditClass>(R"("Write")"),
            "unknown variant `Write`, expected one of `read`, `write`, `delete`, `ddl`, `tx`, `admin`, `export`, "
            "`audit`");
  // The object form is recognized by its key, but its content must be null, so true is refused.
  EXPECT_EQ(value_error<AuditClass>(R"({"write":true})"), "invalid type: boolean `true`, expected unit");
  EXPECT_EQ(value_error<AuditOutcome>(R"("failed")"),
            "unknown variant `failed`, expected one of `ok`, `error`, `cancelled`, `abandoned`, `started`");
  EXPECT_EQ(value_error<ImportMode>(R"("merge")"),
            "unknown variant `merge`, expected one of `insert`, `upsert`, `truncate`");
  // With two names the message joins them with "or"; with three or more it lists them after "one
  // of".
  EXPECT_EQ(value_error<ImportErrorPolicy>(R"("skip")"), "unknown variant `skip`, expected `abort` or `reject`");
  // A number is not taken as the position of an option.
  EXPECT_EQ(value_error<ImportMode>("1"), "invalid type: integer `1`, expected string or map");
}

// Both objects must give equal records, and the unknown key "other" in the second must not matter.
TEST(ProposeArgsRead, SecondSpellingsFillTheSameField) {
  const auto snake =
      read_ok<ProposeArgs>(R"({"title":"t","target_connection":"c","rollback_sql":"r","verify_sql":"v"})");
  const auto camel =
      read_ok<ProposeArgs>(R"({"title":"t","targetConnection":"c","rollbackSql":"r","verifySql":"v","other":1})");
  EXPECT_EQ(snake, camel);
  EXPECT_EQ(camel.target_connection, "c");
  EXPECT_EQ(camel.verify_sql, "v");

  // An empty title satisfies the required field, and a null sql reads as none. The two steps use
  // different spellings of the row count: the first gives 3, the second an explicit null, which
  // equals leaving it out.
  const auto full =
      read_ok<ProposeArgs>(R"({"title":"","sql":null,"explanation":"e","steps":[{"sql":"a","expectedRows":3},)"
                           R"({"sql":"b","title":"B","expected_rows":null}],"params":{"id":5,"name":"x"}})");
  EXPECT_FALSE(full.sql);
  // Guards the dereference on the next line.
  ASSERT_TRUE(full.steps);
  EXPECT_EQ(*full.steps, (std::vector<StepArg>{{std::nullopt, "a", 3}, {"B", "b", std::nullopt}}));
  EXPECT_EQ(nlohmann::json(*full.params).dump(), R"({"id":5,"name":"x"})");
  EXPECT_EQ(read_ok<StepArg>(R"({"sql":"a","expectedRows":3})"), read_ok<StepArg>(R"({"sql":"a","expected_rows":3})"));
}

TEST(ProposeArgsRead, Refusals) {
  // Two spellings of one field in the same object count as a duplicate, even though the JSON keys
  // differ. The message names the snake_case spelling whichever came first.
  expect_refusals<ProposeArgs>({
      {R"({"sql":"q"})", "missing field `title`"},
      {R"({"title":"t","targetConnection":"a","target_connection":"b"})", "duplicate field `target_connection`"},
      {R"({"title":"t","rollback_sql":"a","rollbackSql":"b"})", "duplicate field `rollback_sql`"},
      {R"({"title":"t","params":[1]})", "invalid type: sequence, expected a map"},
      {R"({"title":"t","steps":[{"title":"x"}]})", "missing field `sql`"},
      {R"({"title":"t","steps":[{"sql":"a","expected_rows":1.5}]})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"title":7})", "invalid type: integer `7`, expected a string"},
      {R"("t")", "invalid type: string \"t\", expected struct ProposeArgs"},
  });
  // The same rule holds for a step read on its own, through the second name that its field list
  // adds with also().
  EXPECT_EQ(value_error<StepArg>(R"({"sql":"a","expected_rows":1,"expectedRows":2})"),
            "duplicate field `expected_rows`");
  // This needs the text reader, since a parsed JSON object holds each key once. Column 40 is the
  // closing quote of the second "verifySql", so the refusal comes before its value is read.
  EXPECT_EQ(text_error<ProposeArgs>(R"({"title":"t","verifySql":"a","verifySql":"b"})"),
            "duplicate field `verify_sql` at line 1 column 40");
}

// Optional values read from text or values: null, or the key missing, is none.
TEST(OptionalReaders, NullIsNone) {
  // The star opens the reader's result, and the check then looks at the optional inside: null was
  // accepted and gave none.
  EXPECT_FALSE(*record::read_text<std::optional<std::vector<HistoryParam>>>("null"));
  EXPECT_FALSE(*record::read_value<std::optional<std::vector<HistoryParam>>>(nullptr));
  EXPECT_EQ(record::read_value<std::optional<std::vector<HistoryParam>>>(R"([{"name":"id"}])"_json)->value().size(),
            1u);
  EXPECT_FALSE(*record::read_value<std::optional<LinkStrength>>(nullptr));
  EXPECT_EQ(*record::read_text<std::optional<std::filesystem::path>>(R"("/q")"), std::filesystem::path("/q"));
  // Whitespace before the null is skipped.
  EXPECT_FALSE(*record::read_text<std::optional<std::filesystem::path>>(" null"));
  EXPECT_EQ(*record::read_text<std::optional<bool>>("true"), true);
  EXPECT_FALSE(*record::read_text<std::optional<bool>>("null"));

  // The column points at the first character that departs from the literal, here the capital L in
  // fourth place.
  EXPECT_EQ(text_error<std::optional<bool>>("nulL"), "expected ident at line 1 column 4");
  // Empty text is an error, not none; only a written null gives none.
  EXPECT_EQ(text_error<std::optional<bool>>(""), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(text_error<std::optional<bool>>("1"), "invalid type: integer `1`, expected a boolean at line 1 column 1");
  EXPECT_EQ(text_error<std::optional<std::filesystem::path>>("3"),
            "invalid type: integer `3`, expected path string at line 1 column 1");
}

}  // namespace
}  // namespace pelmar
