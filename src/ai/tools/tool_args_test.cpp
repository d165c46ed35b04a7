/*
 * Drives the argument reader from JSON text to filled record through parse_tool_args, so a shape,
 * the reader and the record's from are tested together. One table pins failure messages by
 * comparing them whole; the second test looks into filled records for defaults, absent optionals,
 * positional reading and the largest integers. The tests share no state.
 */
#include "ai/tools/tool_args.hpp"

#include <gtest/gtest.h>

namespace pelmar {
namespace {

using Json = nlohmann::json;

// Reduces a read to one string, the error message or "(read)", so success and failure can be
// compared in the same way. The arguments must be well-formed JSON: Json::parse throws on a syntax
// error before the reader is reached.
template <class R>
std::string failure(std::string_view arguments) {
  auto read = parse_tool_args<R>(Json::parse(arguments));
  if (read) return "(read)";
  EXPECT_EQ(read.error().kind, ErrorKind::queryError);
  return read.error().message;
}

// The function pointer holds an instantiation of failure, such as failure<ScanArgs>, which lets
// rows for different record types sit in one array.
struct Case {
  std::string (*read)(std::string_view);
  std::string_view arguments;
  std::string_view expected;  // "(read)" when the record is filled
};

TEST(ToolArgs, FailuresNameTheFirstFaultInTheReadersWords) {
  // DiffArgs from [] reports length 1, not 0: the optional source at position 0 may be absent, and
  // the required target at position 1 is the first that may not. Unknown keys are skipped, so
  // "Query" leaves query missing while "connection" does no harm. A null satisfies spec, but
  // leaving spec out fails. 5000000000 is over the u32 maximum of 4294967295, and 3.0 is refused
  // as a float although it is whole.
  const Case cases[] = {
      {failure<SearchArgs>, "{}", "invalid arguments: missing field `query`"},
      {failure<SearchArgs>, "null", "invalid arguments: invalid type: null, expected struct SearchArgs"},
      {failure<SearchArgs>, R"("abc")", "invalid arguments: invalid type: string \"abc\", expected struct SearchArgs"},
      {failure<SearchArgs>, "5", "invalid arguments: invalid type: integer `5`, expected struct SearchArgs"},
      {failure<SearchArgs>, R"({"Query": "x"})", "invalid arguments: missing field `query`"},
      // Keys are visited in byte order: sql before title.
      {failure<ChartArgs>, R"({"title": 5, "sql": 7})",
       "invalid arguments: invalid type: integer `7`, expected a string"},
      {failure<ChartArgs>, R"({"sql": 7})", "invalid arguments: invalid type: integer `7`, expected a string"},
      {failure<ChartArgs>, R"({"title": "t", "sql": "s"})", "invalid arguments: missing field `spec`"},
      {failure<ChartArgs>, R"({"title": "t", "sql": "s", "spec": null})", "(read)"},
      {failure<ScanArgs>, "{}", "(read)"},
      {failure<ScanArgs>, "[]", "(read)"},
      {failure<ScanArgs>, R"({"count": -1})", "invalid arguments: invalid value: integer `-1`, expected u32"},
      {failure<ScanArgs>, R"({"count": 5000000000})",
       "invalid arguments: invalid value: integer `5000000000`, expected u32"},
      {failure<ScanArgs>, R"({"cursor": -1})", "invalid arguments: invalid value: integer `-1`, expected u64"},
      {failure<ScanArgs>, R"({"count": 3.0})", "invalid arguments: invalid type: floating point `3.0`, expected u32"},
      {failure<ScanArgs>, R"({"count": 1e21})", "invalid arguments: invalid type: floating point `1e21`, expected u32"},
      {failure<ScanArgs>, R"({"count": 1.5e-7})",
       "invalid arguments: invalid type: floating point `1.5e-7`, expected u32"},
      {failure<ScanArgs>, R"({"count": 0.25})", "invalid arguments: invalid type: floating point `0.25`, expected u32"},
      {failure<ScanArgs>, R"({"count": "10"})", "invalid arguments: invalid type: string \"10\", expected u32"},
      {failure<ScanArgs>, R"({"count": "a\n\"b\\\t\u0000\u0007\u0301"})",
       "invalid arguments: invalid type: string \"a\\n\\\"b\\\\\\t\\0\\u{7}\\u{301}\", expected u32"},
      {failure<ScanArgs>, R"({"pattern": null, "count": null})", "(read)"},
      {failure<ExplainArgs>, R"({"sql": "select 1", "analyze": null})",
       "invalid arguments: invalid type: null, expected a boolean"},
      {failure<ExplainArgs>, R"({"sql": "select 1", "analyze": "true"})",
       "invalid arguments: invalid type: string \"true\", expected a boolean"},
      {failure<ExplainArgs>, R"({"sql": {"a": 1}})", "invalid arguments: invalid type: map, expected a string"},
      {failure<ExplainArgs>, R"({"sql": [1]})", "invalid arguments: invalid type: sequence, expected a string"},
      {failure<ExplainArgs>, R"({"sql": true})", "invalid arguments: invalid type: boolean `true`, expected a string"},
      {failure<SqlArgs>, R"({"sql": "select 1", "connection": 3, "purpose": null})", "(read)"},
      {failure<SqlArgs>, R"(["select 1"])", "(read)"},
      {failure<SqlArgs>, "[]", "invalid arguments: invalid length 0, expected struct SqlArgs with 1 element"},
      {failure<SqlArgs>, R"(["select 1", true])",
       "invalid arguments: invalid length 2, expected fewer elements in array"},
      {failure<SqlArgs>, "[null]", "invalid arguments: invalid type: null, expected a string"},
      {failure<DiffArgs>, "[]", "invalid arguments: invalid length 1, expected struct DiffArgs with 3 elements"},
      {failure<DiffArgs>, R"({"source": "a"})", "invalid arguments: missing field `target`"},
      {failure<KeyArgs>, "{}", "invalid arguments: missing field `key`"},
      {failure<BookArgs>, R"({"title": "t", "sheets": {}})",
       "invalid arguments: invalid type: map, expected a sequence"},
      {failure<BookArgs>, R"({"title": "t", "sheets": ["Summary"]})",
       "invalid arguments: invalid type: string \"Summary\", expected struct SheetArgs"},
      {failure<BookArgs>, R"({"title": "t", "sheets": [{"name": null}]})",
       "invalid arguments: invalid type: null, expected a string"},
      {failure<BookArgs>, R"({"title": "t", "sheets": []})", "(read)"},
  };
  // EXPECT goes on after a mismatch, so one run shows every failing row, and the streamed
  // arguments tell which row it was.
  for (const Case& test : cases) EXPECT_EQ(test.read(test.arguments), test.expected) << test.arguments;
}

TEST(ToolArgs, FilledRecordsTakeDefaultsAndLeaveOptionalFieldsEmpty) {
  // Only the required field is given. The absent source must stay nullopt, which is distinct from
  // an empty string.
  auto diff = parse_tool_args<DiffArgs>(Json::parse(R"({"target": "b"})"));
  ASSERT_TRUE(diff);
  EXPECT_EQ(diff->source, std::nullopt);
  EXPECT_EQ(diff->target, "b");
  EXPECT_FALSE(diff->include_drops);

  // Array elements go to fields in declaration order. The true differs from the member's own
  // false, so the check cannot pass on an untouched default.
  auto explain = parse_tool_args<ExplainArgs>(Json::parse(R"(["select 1", true])"));
  ASSERT_TRUE(explain);
  EXPECT_EQ(explain->sql, "select 1");
  EXPECT_TRUE(explain->analyze);

  // These are the largest values the fields hold, 2^64 - 1 and 2^32 - 1; a detour through a double
  // would change the cursor.
  auto scan = parse_tool_args<ScanArgs>(Json::parse(R"({"cursor": 18446744073709551615, "count": 4294967295})"));
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->cursor, 18446744073709551615ULL);
  EXPECT_EQ(scan->count, 4294967295U);

  // Both forms are mixed inside one array: an empty object, and a positional sheet that stops
  // after two of its four fields.
  auto book = parse_tool_args<BookArgs>(Json::parse(R"({"title": "t", "sheets": [{}, ["n", "select 1"]]})"));
  ASSERT_TRUE(book);
  ASSERT_EQ(book->sheets.size(), 2U);
  // A sheet without a name gets an empty one, whereas an explicit null is rejected in the failure
  // table.
  EXPECT_EQ(book->sheets[0].name, "");
  EXPECT_EQ(book->sheets[0].sql, std::nullopt);
  EXPECT_EQ(book->sheets[1].name, "n");
  EXPECT_EQ(book->sheets[1].sql, "select 1");
}

}  // namespace
}  // namespace pelmar
