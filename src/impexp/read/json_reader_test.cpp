/*
 * Checks the JSON reader from file to cells: each test writes files into a temporary folder, reads
 * them back with read_all and compares the columns, rows, warnings and error. Expected cells are
 * written as text, where "i:", "f:" and "b:" mark an integer, a double and a boolean, "<null>" is
 * an empty cell, and anything without a mark is text. The difference between "f:0.1" and "0.1" is
 * therefore part of what is tested. A batch size passed to read_all makes rows cross batch
 * borders.
 */
#include "impexp/read/json_reader.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "impexp/read/read_test_support.hpp"

namespace pelmar {
namespace {

using namespace read_test_support;

// One file and what reading it must give. The columns can be filled even when an error is
// expected: a bad row found while opening leaves them empty, while a row of the wrong kind is
// refused only by its batch, after the columns are known.
struct JsonCase {
  std::string name;
  ImportFormat format;
  std::string text;
  // Changes the default options; left empty when the defaults will do.
  std::function<void(ReadOptions&)> adjust;
  Names columns;
  Rows rows;
  std::string error;  // a prefix of the message
};

// A number inside the given count of arrays: nested(2) is "[[1]]". Wrapped once more for array
// mode, the outer brackets are the file's own array, so "[" + nested(64) + "]" is one row of 64
// levels, whose single cell is nested(63).
std::string nested(std::size_t depth) { return std::string(depth, '[') + "1" + std::string(depth, ']'); }

// Each case goes through the same loop below, so a new rule needs only a new entry. The limits are
// tested on both sides where the border matters: 64 levels pass and 65 fail, in array mode and in
// lines.
TEST(JsonReader, RowsColumnsAndFailures) {
  // A failing batch hands on none of its rows (batches of 2 here).
  const std::vector<JsonCase> cases{
      {"object rows, keys in first-seen order",
       ImportFormat::json,
       R"([{"a": 1, "b": "x"}, {"c": true, "a": null}])",
       {},
       {"a", "b", "c"},
       {{"i:1", "x", "<null>"}, {"<null>", "<null>", "b:true"}},
       ""},
      {"a repeated key of a row keeps its last value; a nested document keeps both",
       ImportFormat::json,
       R"([{"a": 1, "a": 2, "n": {"x": 1, "x": 3}}])",
       {},
       {"a", "n"},
       {{"i:2", R"({"x":1,"x":3})"}},
       ""},
      {"values: nested text as written, big integers as text",
       ImportFormat::ndjson,
       "{\"v\": {\"b\": [1, 2], \"a\": \"s\"}}\n{\"v\": 18446744073709551615}\n{\"v\": 1.0}\n{\"v\": 5}\n"
       "{\"v\": -9223372036854775808}\n",
       {},
       {"v"},
       {{R"({"b":[1,2],"a":"s"})"}, {"18446744073709551615"}, {"f:1"}, {"i:5"}, {"i:-9223372036854775808"}},
       ""},
      // A text column (SQLite's, a created table's) takes a nested document digit for digit.
      {"nested numbers keep every digit written",
       ImportFormat::ndjson,
       "{\"v\": {\"n\": 12345678901234567890123}}\n{\"v\": [1.000000000000000000001, 2.50, -0.0, 1e-400]}\n"
       "{\"v\": {\"s\": \"\\u00e9\\u0000\"}}\n",
       {},
       {"v"},
       {{R"({"n":12345678901234567890123})"},
        {"[1.000000000000000000001,2.50,-0.0,1e-400]"},
        {"{\"s\":\"\u00e9\\u0000\"}"}},
       ""},
      // A number a double rounds keeps its digits as text; one it holds is a double.
      {"numbers keep every digit written",
       ImportFormat::ndjson,
       "{\"v\": 1.000000000000000000001}\n{\"v\": 0.1}\n{\"v\": 1.5e3}\n{\"v\": 123456789012345678901234.5}\n"
       "{\"v\": 0.30000000000000004}\n{\"v\": 1e-400}\n{\"v\": -0.000}\n{\"v\": 2.50E-1}\n",
       {},
       {"v"},
       {{"1.000000000000000000001"},
        {"f:0.1"},
        {"f:1500"},
        {"123456789012345678901234.5"},
        {"f:0.30000000000000004"},
        {"1e-400"},
        {"f:-0"},
        {"f:0.25"}},
       ""},
      {"array rows with a header",
       ImportFormat::json,
       R"([["id", "id", 3], [1, 2, 3, 4], [5]])",
       {},
       {"id", "id_2", "3"},
       {{"i:1", "i:2", "i:3", "i:4"}, {"i:5"}},
       ""},
      {"array rows without a header",
       ImportFormat::json,
       R"([[1], [2, 3]])",
       [](ReadOptions& o) { o.header = false; },
       {"column1", "column2"},
       {{"i:1"}, {"i:2", "i:3"}},
       ""},
      {"an empty array", ImportFormat::json, " [ ] ", {}, {}, {}, ""},
      {"an empty file", ImportFormat::ndjson, "", {}, {}, {}, ""},
      {"ndjson: two rows on a line, one over three",
       ImportFormat::ndjson,
       "{\"a\":1} {\"a\":2}\n{\n\"a\"\n:3}\n",
       {},
       {"a"},
       {{"i:1"}, {"i:2"}, {"i:3"}},
       ""},
      {"an object where the array belongs",
       ImportFormat::json,
       R"({"a": 1})",
       {},
       {},
       {},
       "invalid JSON at line 0, column 0: expected one JSON array of rows"},
      {"a second top-level array",
       ImportFormat::json,
       R"([{"a": 1}] [{"a": 2}])",
       {},
       {},
       {},
       "invalid JSON at line 0, column 0: expected one JSON array of rows"},
      {"an array row among objects",
       ImportFormat::json,
       R"([{"a": 1}, [1]])",
       {},
       {"a"},
       {},
       "row 2 is an array \u2014 every row must be an object"},
      {"a string row among arrays",
       ImportFormat::ndjson,
       "[1]\n\"x\"\n",
       [](ReadOptions& o) { o.header = false; },
       {"column1"},
       {},
       "row 2 is a string \u2014 every row must be an array"},
      {"64 levels are read",
       ImportFormat::json,
       "[" + nested(64) + "]",
       [](ReadOptions& o) { o.header = false; },
       {"column1"},
       {{nested(63)}},
       ""},
      {"65 levels are refused",
       ImportFormat::json,
       "[" + nested(65) + "]",
       {},
       {},
       {},
       "invalid JSON at line 0, column 0: the JSON is nested deeper than 64 levels (the limit)"},
      {"65 levels in a line",
       ImportFormat::ndjson,
       nested(65),
       {},
       {},
       {},
       "invalid JSON at line 0, column 0: the JSON is nested deeper than 64 levels (the limit)"},
      {"a row past the size limit",
       ImportFormat::json,
       R"([{"a": "short"}, {"a": ")" + std::string(200, 'x') + "\"}]",
       [](ReadOptions& o) { o.limits.record_bytes = 100; },
       {},
       {},
       "invalid JSON at line 0, column 0: one row of the JSON file is larger than the 100 bytes limit"},
      {"too many columns",
       ImportFormat::json,
       R"([{"a": 1, "b": 2, "c": 3}])",
       [](ReadOptions& o) { o.limits.max_columns = 2; },
       {},
       {},
       "the file has more than 2 columns (the limit)"},
      {"a syntax error names its line",
       ImportFormat::ndjson,
       "{\"a\": 1}\n{\"a\": tru}\n",
       {},
       {},
       {},
       "invalid JSON at line 2, column "},
      {"an unknown encoding",
       ImportFormat::json,
       "[]",
       [](ReadOptions& o) { o.encoding = "nope"; },
       {},
       {},
       "unknown text encoding \"nope\""},
  };
  TestFolder folder;
  for (const JsonCase& test : cases) {
    SCOPED_TRACE(test.name);
    // The same file is overwritten for each case. Its name has no extension, so the format has to
    // come from the options.
    write_bytes(folder / "data", test.text);
    ReadOptions options;
    options.format = test.format;
    if (test.adjust) test.adjust(options);
    const ReadAll all = read_all(folder / "data", options, 2);
    // Every text starts with an empty prefix, so the first half alone would let an unexpected
    // error pass in a case that wants none. The second half requires both to be empty or neither.
    EXPECT_TRUE(all.error.starts_with(test.error) && (all.error.empty() == test.error.empty())) << all.error;
    EXPECT_EQ(all.columns, test.columns);
    EXPECT_EQ(all.rows, test.rows);
  }
}

TEST(JsonReader, KeysFirstSeenAfterTheSampleAreSkippedAndNamed) {
  std::string text = "[";
  // Exactly fills the sample of 1000 rows, with "id" as its only key. The two rows added next are
  // therefore the first ones whose new keys come too late to become columns.
  for (int row = 0; row < 1000; ++row) text += R"({"id": )" + std::to_string(row) + "},";
  text += R"({"id": 1000, "zeta": 1, "beta": 2, "id": 7}, {"alpha": 3, "beta": 4}])";
  TestFolder folder;
  // The content is gzip under a plain .json name and no option is set, so this also checks that
  // compressed input is read by default.
  write_bytes(folder / "late.json", gzip_bytes(text));
  ReadOptions options;
  // Two batches of 500 use up the sampled rows; the third reads rows that were never in the
  // sample.
  const ReadAll all = read_all(folder / "late.json", options, 500);
  ASSERT_EQ(all.error, "");
  EXPECT_EQ(all.columns, (Names{"id"}));
  ASSERT_EQ(all.rows.size(), 1002U);
  // The late row has "id" twice, 1000 and then 7, and the last one wins outside the sample too.
  EXPECT_EQ(all.rows[1000], (std::vector<std::string>{"i:7"}));
  // A row whose keys are all skipped still counts as a row, with its one column empty.
  EXPECT_EQ(all.rows[1001], (std::vector<std::string>{"<null>"}));
  // The names come in alphabetical order, not in the order met, and "beta" is named once though
  // both rows have it.
  EXPECT_EQ(all.warnings, (Names{"Keys that first appear after the first 1000 rows were skipped: alpha, beta, zeta"}));
}

// A json column's cell is the value's own text: a string keeps its quotes, a number its digits, an object its
// members' order; the column beside it reads as before.
TEST(JsonReader, DocumentColumnsKeepTheValuesText) {
  // Each value goes into both columns, so any difference between the two cells comes from the
  // document flag alone. The text "null" is here to be told apart from a real null, which is added
  // after the loop.
  const std::string values[] = {R"("null")",
                                R"("abc")",
                                "1.000000000000000000001",
                                "18446744073709551616",
                                R"({"z":[1,null,2.50],"a":"q\"u\nv","a":12})",
                                "true",
                                "-7",
                                "[]"};
  std::string ndjson;
  std::string arrays = R"([["doc", "other"])";
  for (const std::string& value : values) {
    ndjson += R"({"doc": )" + value + R"(, "other": )" + value + "}\n";
    arrays += ",[" + value + ", " + value + "]";
  }
  ndjson += "{\"doc\": null, \"other\": null}\n";
  arrays += ",[null, null]]";
  // Where the columns differ: a string keeps its quotes only as a document, and
  // 18446744073709551616 stays as digits there but is a double beside it. Nested values read the
  // same in both, with the repeated "a" and the 2.50 unchanged.
  const Rows expected{{R"("null")", "null"},
                      {R"("abc")", "abc"},
                      {"1.000000000000000000001", "1.000000000000000000001"},
                      {"18446744073709551616", "f:18446744073709551616"},
                      {R"({"z":[1,null,2.50],"a":"q\"u\nv","a":12})", R"({"z":[1,null,2.50],"a":"q\"u\nv","a":12})"},
                      {"true", "b:true"},
                      {"-7", "i:-7"},
                      {"[]", "[]"},
                      {"<null>", "<null>"}};
  TestFolder folder;
  write_bytes(folder / "rows.ndjson", ndjson);
  write_bytes(folder / "rows.json", arrays);
  for (const char* name : {"rows.ndjson", "rows.json"}) {
    // The flags mark the first column as a document and leave the second alone. Nine rows in
    // batches of 4 make batches of 4, 4 and 1, and both file forms must give the same rows.
    const ReadAll all = read_all(folder / name, ReadOptions{}, 4, {true, false});
    EXPECT_EQ(all.error, "") << name;
    EXPECT_EQ(all.rows, expected) << name;
  }
}

TEST(JsonReader, UnicodeAndByteOrderMarks) {
  TestFolder folder;
  // UTF-16LE with its mark: "[{"n":"é"}]"
  const std::string plain = "[{\"n\":\"\xC3\xA9\"}]";
  std::string utf16 = "\xFF\xFE";
  // Widens each ASCII character to two bytes, low byte first, as UTF-16LE wants.
  for (const char byte : std::string("[{\"n\":\"")) utf16 += std::string{byte, '\0'};
  // The length is given because the text holds a zero byte; without it the string would end after
  // the first byte and every later pair would be shifted by one.
  utf16 += std::string("\xE9\0", 2);
  for (const char byte : std::string("\"}]")) utf16 += std::string{byte, '\0'};
  write_bytes(folder / "u16.json", utf16);
  // The same document in UTF-8 behind its three-byte mark. If the mark were taken as part of the
  // text, it would stand before the opening bracket.
  write_bytes(folder / "bom.json", "\xEF\xBB\xBF" + plain);
  for (const char* name : {"u16.json", "bom.json"}) {
    const ReadAll all = read_all(folder / name, ReadOptions{});
    EXPECT_EQ(all.error, "") << name;
    // Both files must give the same two-byte UTF-8 cell, whatever the encoding on disk.
    EXPECT_EQ(all.rows, (Rows{{"\xC3\xA9"}})) << name;
  }
}

}  // namespace
}  // namespace pelmar
