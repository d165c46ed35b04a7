/*
 * Runs small tables through the export writers and compares the outcome with literal text. One
 * group of tests checks the whole output byte for byte: csv_with or sql_options builds the options
 * and csv_of hands back the bytes, whatever the format. The other group checks refusals and
 * warnings, which csv_of can't show, so those tests open a writer in a scratch folder and call
 * begin, write_row and finish themselves before they ask for warnings. A change to quoting, line
 * ends, statement heads or the wording of a note therefore needs the expected strings here changed
 * with it.
 */
#include "impexp/write/text_writer.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "impexp/write/export_write_test_support.hpp"

namespace pelmar {
namespace {

using export_write_test::export_bytes;
using nlohmann::json;
using Rows = std::vector<std::vector<json>>;

// The CSV settings go along even when the format is another one: the delimiter test relies on that
// to show that JSON and SQL exports look at them too.
WriterOptions csv_with(CsvOptions csv, ExportFormat format = ExportFormat::csv) {
  WriterOptions options;
  options.format = format;
  options.csv = std::move(csv);
  return options;
}

// Serves each format, not just CSV. A failed export is reported by the EXPECT with its message and
// then answered as an empty string, so for a test that expects no output at all the EXPECT is what
// catches the failure.
std::string csv_of(const WriterOptions& options, const std::vector<ColumnBrief>& columns, const Rows& rows) {
  auto bytes = export_bytes(options, columns, rows);
  EXPECT_TRUE(bytes) << (bytes ? "" : bytes.error().message);
  return bytes ? *bytes : std::string();
}

// The CsvOptions lists read in the order bom, delimiter, header, crlf, formula guard. The first
// column is text and the second numeric, which matters to the guard cases: "-5" gets an apostrophe
// in the first column and stays bare in the second.
TEST(TextExportWriter, CsvFlagsCellsAndGuard) {
  const std::vector<ColumnBrief> text_and_number{{"name", "text"}, {"amount", "numeric"}};
  struct Case {
    const char* what;
    CsvOptions csv;
    ExportFormat format;
    Rows rows;
    std::string expected;
  };
  // The guard's apostrophe goes in before quoting is decided: "  =SUM(A1)" then starts with an
  // apostrophe instead of a space and needs no quotes, while " +3.25 " in the numeric column gets
  // no apostrophe and is quoted for its spaces. "-1e5" is guarded in both columns, since only
  // plain decimals are let through. The byte order mark stands in a literal of its own before
  // "a,1" because a hex escape would take the following "a" as one more digit.
  const std::vector<Case> cases = {
      {"defaults: header, line feeds, no bom", {}, ExportFormat::csv, {{"a", 1}}, "name,amount\na,1\n"},
      {"bom, header and crlf",
       {true, ",", true, true, false},
       ExportFormat::csv,
       {{"a", 1}},
       "\xEF\xBB\xBFname,amount\r\na,1\r\n"},
      {"bom without header",
       {true, ",", false, false, false},
       ExportFormat::csv,
       {{"a", 1}},
       "\xEF\xBB\xBF"
       "a,1\n"},
      {"null empty, empty string quoted",
       {false, ",", false, false, false},
       ExportFormat::csv,
       {{json(), ""}},
       ",\"\"\n"},
      {"quotes, spaces, delimiter and line breaks",
       {false, ",", false, false, false},
       ExportFormat::csv,
       {{"say \"hi\"", " lead"}, {"trail ", "a,b"}, {"two\nlines", "cr\r"}},
       "\"say \"\"hi\"\"\",\" lead\"\n\"trail \",\"a,b\"\n\"two\nlines\",\"cr\r\"\n"},
      {"a comma is plain text in tsv",
       {false, ";", false, false, false},
       ExportFormat::tsv,
       {{"a,b", "c\td"}},
       "a,b\t\"c\td\"\n"},
      {"semicolon, bar and the word tab",
       {false, "tab", false, false, false},
       ExportFormat::csv,
       {{"a", "b"}},
       "a\tb\n"},
      {"booleans, floats, arrays and objects",
       {false, "|", false, false, false},
       ExportFormat::csv,
       {{true, 2.5}, {json::array({1, "x"}), json{{"k", "v|w"}}}},
       "true|2.5\n\"[1,\"\"x\"\"]\"|\"{\"\"k\"\":\"\"v|w\"\"}\"\n"},
      {"guard: formula, spaced formula, tab",
       {false, ",", false, false, true},
       ExportFormat::csv,
       {{"=1+1", "  =SUM(A1)"}, {"\tx", "@x"}},
       "'=1+1,'  =SUM(A1)\n'\tx,'@x\n"},
      {"guard: decimals stay in a numeric column only",
       {false, ",", false, false, true},
       ExportFormat::csv,
       {{"-5", "-5"}, {"+3.25", " +3.25 "}, {"-", "-"}, {"-1e5", "-1e5"}},
       "'-5,-5\n'+3.25,\" +3.25 \"\n'-,'-\n'-1e5,'-1e5\n"},
      {"guard: quote inside the double quotes",
       {false, ",", false, false, true},
       ExportFormat::csv,
       {{"=a,b", "\"'"}},
       "\"'=a,b\",\"\"\"'\"\n"},
      {"guard leaves numbers and plain text",
       {false, ",", false, false, true},
       ExportFormat::csv,
       {{"plain", -3}},
       "plain,-3\n"},
  };
  // The rows share one pair of columns, and the case's description is printed on a mismatch, since
  // the compared texts alone don't tell which setting was tested.
  for (const Case& test : cases) {
    EXPECT_EQ(csv_of(csv_with(test.csv, test.format), text_and_number, test.rows), test.expected) << test.what;
  }
}

// Header names take the same path as cells: "=cmd" gets the apostrophe, "a,b" the quotes, and an
// empty name is written as "" just as an empty string cell is. With no rows the header line is
// still written.
TEST(TextExportWriter, HeaderNamesPassGuardAndQuoting) {
  const std::vector<ColumnBrief> columns{{"=cmd", "text"}, {"a,b", "int"}, {"", "text"}};
  EXPECT_EQ(csv_of(csv_with({false, ",", true, false, true}), columns, {}), "'=cmd,\"a,b\",\"\"\n");
}

TEST(TextExportWriter, DelimiterRefusalsLeaveNoFile) {
  // The word for a tab is lower case only, so "TAB" is refused, and so is a backslash followed by
  // a t, which is two characters. The last entry is one character but two bytes in UTF-8.
  for (const std::string delimiter : {"TAB", "\\t", ";;", "", ":", "\xC2\xA7"}) {
    export_write_test::TestFolder folder;
    // JSON and SQL never print a delimiter, yet they refuse a bad one as CSV does, so a wrong
    // setting shows up whichever of these formats was asked for.
    for (const ExportFormat format : {ExportFormat::csv, ExportFormat::json, ExportFormat::sql}) {
      auto writer = open_export_writer(folder / "out.csv", csv_with({false, delimiter, true, false, false}, format));
      ASSERT_FALSE(writer) << delimiter;
      // The message quotes the delimiter as a JSON string, which keeps an empty one visible as ""
      // and doubles a backslash.
      EXPECT_EQ(writer.error().message, "unsupported CSV delimiter " + json(delimiter).dump() + " (use , ; tab or |)");
      // The refusal has to come before the writer creates its file, or a failed call would leave
      // an empty one behind.
      EXPECT_TRUE(std::filesystem::is_empty(folder.path())) << delimiter;
    }
  }
  // TSV has its delimiter fixed, so the ":" refused above is accepted here and has no effect.
  EXPECT_EQ(csv_of(csv_with({false, ":", false, false, false}, ExportFormat::tsv), {{"a", ""}}, {{"x"}}), "x\n");
}

TEST(TextExportWriter, JsonAndNdjson) {
  // The name "id" comes three times and becomes id, id_2 and id_3 by its count, while "a_2" comes
  // once and keeps its name though it looks like a numbered one.
  const std::vector<ColumnBrief> repeated{{"id", "int"}, {"id", "int"}, {"id", "text"}, {"a_2", "text"}};
  const Rows rows{{1, 2, "é\"", json()}, {3, 4.5, json::array({true}), json{{"k", 1}}}};
  // Only the outer array and the row objects are indented. A cell that is itself an array or
  // object stays compact on its line, as in {"k":1}, so that one column takes one line.
  EXPECT_EQ(csv_of(csv_with({}, ExportFormat::json), repeated, rows),
            "[\n  {\n    \"id\": 1,\n    \"id_2\": 2,\n    \"id_3\": \"é\\\"\",\n    \"a_2\": null\n  },\n"
            "  {\n    \"id\": 3,\n    \"id_2\": 4.5,\n    \"id_3\": [true],\n    \"a_2\": {\"k\":1}\n  }\n]\n");
  EXPECT_EQ(csv_of(csv_with({}, ExportFormat::ndjson), repeated, rows),
            "{\"id\":1,\"id_2\":2,\"id_3\":\"é\\\"\",\"a_2\":null}\n"
            "{\"id\":3,\"id_2\":4.5,\"id_3\":[true],\"a_2\":{\"k\":1}}\n");
  EXPECT_EQ(export_json_keys({{"a", ""}, {"a", ""}, {"a_2", ""}}), (std::vector<std::string>{"a", "a_2", "a_2"}));
  // With no rows a JSON export must still be a valid document, hence "[]", while NDJSON has one
  // line per row and so writes nothing.
  EXPECT_EQ(csv_of(csv_with({}, ExportFormat::json), repeated, {}), "[]\n");
  EXPECT_EQ(csv_of(csv_with({}, ExportFormat::ndjson), repeated, {}), "");
  // A row with more cells than there are columns has no key for the extra ones: the 2 is dropped
  // and the row still closes properly.
  EXPECT_EQ(csv_of(csv_with({}, ExportFormat::json), {{"a", ""}}, {{1, 2}}), "[\n  {\n    \"a\": 1\n  }\n]\n");
}

// A document that is JSON null is written as null, as SQL NULL is: the
// writer names each column where that happened, and no other.
TEST(TextExportWriter, NullDocumentsAreNamed) {
  // Both JSON formats write the two kinds of null alike, so both have to give the same note.
  for (const ExportFormat format : {ExportFormat::json, ExportFormat::ndjson}) {
    WriterOptions options;
    options.format = format;
    // With this set, strings in the json and jsonb columns are taken as JSON texts rather than as
    // strings to quote.
    options.json_text = true;
    export_write_test::TestFolder folder;
    auto writer = open_export_writer(folder / "out", options);
    ASSERT_TRUE(writer);
    ASSERT_TRUE((*writer)->begin({{"doc", "jsonb"}, {"other", "json"}, {"note", "text"}}));
    // Only "doc" holds a document that is null itself. The array in "other" merely contains one,
    // and "note" is a text column where "null" is an ordinary word, so neither may be named.
    ASSERT_TRUE((*writer)->write_row({"null", "[null]", "null"}));
    // The first cell is SQL NULL, which needs no note of its own, and the null inside the object
    // is kept by its key.
    ASSERT_TRUE((*writer)->write_row({json(), "{\"a\": null}", json()}));
    ASSERT_TRUE((*writer)->finish());
    EXPECT_EQ(
        (*writer)->warnings(),
        (std::vector<std::string>{
            "column doc: its JSON null documents are written as null, like SQL NULL; both read back as SQL NULL"}));
  }
}

// A SQLite column declared without a type holds numbers and texts alike:
// a text format writes both as text, which a column without a type keeps.
TEST(TextExportWriter, NumbersOfColumnsWithoutATypeAreNamed) {
  const std::string note = "column seen: " + std::string(kUntypedNumbersAsText);
  struct Case {
    ExportFormat format;
    std::vector<std::vector<json>> rows;
    std::vector<std::string> expected;
  };
  // A number in either row is enough for the note, as in the TSV case where it follows a null.
  // Texts and nulls alone give none. JSON gives none either, because there 42 and "42" stay apart.
  const std::vector<Case> cases = {
      {ExportFormat::csv, {{42, "a"}, {"x", "b"}}, {note}},
      {ExportFormat::tsv, {{json(), "a"}, {1.5, "b"}}, {note}},
      {ExportFormat::csv, {{"x", "a"}, {json(), "b"}}, {}},
      {ExportFormat::json, {{42, "a"}}, {}},
  };
  for (const Case& c : cases) {
    WriterOptions options;
    options.format = c.format;
    export_write_test::TestFolder folder;
    auto writer = open_export_writer(folder / "out", options);
    ASSERT_TRUE(writer);
    // "NULL" as the data type stands for a column declared without a type. The TEXT column beside
    // it shows that the note is tied to the column's type.
    ASSERT_TRUE((*writer)->begin({{"seen", "NULL"}, {"note", "TEXT"}}));
    for (const auto& row : c.rows) ASSERT_TRUE((*writer)->write_row(row));
    ASSERT_TRUE((*writer)->finish());
    EXPECT_EQ((*writer)->warnings(), c.expected) << c.rows.front().front().dump();
  }
}

// Rows reach the file a buffer's worth at a time: an export several buffers
// long keeps every row in order, the header before them and JSON's closing
// bracket after them, whether the rows come one per call or in one batch.
TEST(TextExportWriter, LongExportsKeepEveryRowInOrder) {
  const std::vector<ColumnBrief> columns{{"id", "int"}, {"label", "text"}};
  Rows rows;
  std::string csv = "id,label\n";
  std::string array = "[";
  // The labels end in 0 to 6 dots, so the rows differ in length and the ends of the buffers fall
  // at different places within a row.
  for (int i = 0; i < 40000; ++i) {
    const std::string label = "row " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 7), '.');
    rows.push_back({i, label});
    csv += std::to_string(i) + "," + label + "\n";
    // The comma goes before each row but the first, as the writer can't know on writing a row
    // whether another will follow.
    array += std::string(i == 0 ? "\n" : ",\n") + "  {\n    \"id\": " + std::to_string(i) + ",\n    \"label\": \"" +
             label + "\"\n  }";
  }
  array += "\n]\n";
  // Guards the test itself: should the buffer grow past half of this text, the export would no
  // longer cross several buffers and the checks below would prove less than they claim.
  ASSERT_GT(csv.size(), 2 * kExportBufferBytes);
  for (const bool batched : {false, true}) {
    SCOPED_TRACE(batched ? "batched" : "one per call");
    EXPECT_EQ(export_bytes(csv_with({}), columns, rows, batched).value(), csv);
    EXPECT_EQ(export_bytes(csv_with({}, ExportFormat::json), columns, rows, batched).value(), array);
  }
}

// No dialect means PostgreSQL and no table name means "exported_rows", as the first case of the
// next test shows.
WriterOptions sql_options(std::optional<SqlEngine> dialect, std::optional<std::string> table = std::nullopt) {
  WriterOptions options;
  options.format = ExportFormat::sql;
  options.sql_dialect = dialect;
  options.sql_table = std::move(table);
  return options;
}

TEST(TextExportWriter, SqlLiteralsPerDialect) {
  const std::vector<ColumnBrief> columns{{"n", "numeric"}, {"t", "text"}, {"b", "boolean"}, {"o", "jsonb"}};
  // The cells are picked for their traps. "007" is printed bare in the numeric column and quoted
  // in the text one, " -2.5 " loses its spaces to become a number, and a jsonb cell is quoted when
  // it is an object and bare when it is a number. The text with a backslash and a quote is where
  // the dialects part most.
  const Rows rows{{"007", "007", true, json{{"q", "it's"}}}, {json(), "a\\'b", false, 1.5}, {" -2.5 ", "ü", true, 3}};
  struct Case {
    std::optional<SqlEngine> dialect;
    std::optional<std::string> table;
    std::string expected;
  };
  // A PostgreSQL script states the forms its literals are read in.
  const std::string pg_head =
      "SET client_encoding = 'UTF8';\nSET standard_conforming_strings = on;\nSET DateStyle = 'ISO, MDY';\n"
      "SET IntervalStyle = 'postgres';\nSET TimeZone = 'UTC';\n\n";
  // A MariaDB one the names, zone and sql_mode its values are written for.
  const std::string my_head =
      "SET NAMES utf8mb4;\nSET time_zone = '+00:00';\n"
      "SET SESSION sql_mode = 'NO_AUTO_VALUE_ON_ZERO,STRICT_TRANS_TABLES,NO_ENGINE_SUBSTITUTION';\n"
      "SET SESSION explicit_defaults_for_timestamp = 1;\n\n";
  // The backslash text becomes an E'' string with the backslash doubled for PostgreSQL, its four
  // bytes in hex for MySQL, and a plain string with only the quote doubled for the other two. SQL
  // Server also gets 1 and 0 for booleans and an N prefix on the text that isn't ASCII. Table
  // names are trimmed, a blank one falls back to the default, and s."x" is quoted as one name, not
  // split at its point.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt,
       pg_head + "INSERT INTO \"exported_rows\" (\"n\", \"t\", \"b\", \"o\") VALUES\n"
                 "(007, '007', TRUE, '{\"q\":\"it''s\"}'),\n(NULL, E'a\\\\''b', FALSE, 1.5),\n(-2.5, 'ü', TRUE, 3);\n"},
      {SqlEngine::mysql, "  my`t  ",
       my_head + "INSERT INTO `my``t` (`n`, `t`, `b`, `o`) VALUES\n"
                 "(007, '007', TRUE, '{\"q\":\"it''s\"}'),\n(NULL, _utf8mb4 X'615c2762', FALSE, 1.5),\n(-2.5, 'ü', "
                 "TRUE, 3);\n"},
      {SqlEngine::sqlite, "s.\"x\"",
       "INSERT INTO \"s.\"\"x\"\"\" (\"n\", \"t\", \"b\", \"o\") VALUES\n"
       "(007, '007', TRUE, '{\"q\":\"it''s\"}'),\n(NULL, 'a\\''b', FALSE, 1.5),\n(-2.5, 'ü', TRUE, 3);\n"},
      {SqlEngine::mssql, "a]b",
       "INSERT INTO [a]]b] ([n], [t], [b], [o]) VALUES\n"
       "(007, '007', 1, '{\"q\":\"it''s\"}'),\n(NULL, 'a\\''b', 0, 1.5),\n(-2.5, N'ü', 1, 3);\n"},
      {SqlEngine::postgres, "   ",
       pg_head + "INSERT INTO \"exported_rows\" (\"n\", \"t\", \"b\", \"o\") VALUES\n"
                 "(007, '007', TRUE, '{\"q\":\"it''s\"}'),\n(NULL, E'a\\\\''b', FALSE, 1.5),\n(-2.5, 'ü', TRUE, 3);\n"},
  };
  for (const Case& test : cases) EXPECT_EQ(csv_of(sql_options(test.dialect, test.table), columns, rows), test.expected);
}

// A script doesn't know the table it goes into: it names, once per column,
// what its engine makes of a value otherwise than it is.
TEST(TextExportWriter, SqlScriptsNameWhatTheirEngineChanges) {
  const std::vector<ColumnBrief> columns{
      {"d", "double precision"}, {"n", "numeric"}, {"t", "text"}, {"v", "NULL"}, {"i", "INTEGER"}};
  // Column d has a minus zero as a number and as text, n has two numbers beyond a 64-bit integer
  // or a double, and v has two blobs; each expected list still names a column once. The long
  // digits in t are never named, since a text column keeps them.
  const Rows rows{{-0.0, "1234567890.123456789012345678901234567890", "12345678901234567890123", json::binary({1}), 1},
                  {"-0", 18446744073709551615ULL, "x", json::binary({}), json::binary({2})},
                  {0.0, "1.5", json(), 1, json()}};
  const std::string zero_lite =
      "column d: SQLite stores a double's -0 as 0 in a column of a numeric type (a column without a type keeps it)";
  // The note quotes the first such number of the column, not the later 18446744073709551615, along
  // with the double it turns into.
  const std::string rounded =
      "column n: SQLite's numeric columns keep a number it can't hold as a 64-bit integer as a double; "
      "1234567890.123456789012345678901234567890 becomes 1234567890.1234567 in one (a TEXT column keeps every digit)";
  const std::string bytea =
      ", its blobs are written as bytea literals: a bytea column takes them, a text column their \\x text, a column "
      "of another type refuses the script";
  const std::string hex =
      ", its blobs are written as hex literals: a binary column takes them, a text column their bytes where they are "
      "valid text, a column of another type refuses the script";
  // The lists are compared in order as well as in content. SQLite has no note for blobs, and SQL
  // Server is expected to give no notes for these rows.
  const std::vector<std::pair<SqlEngine, std::vector<std::string>>> cases = {
      {SqlEngine::mysql,
       {"column d: MariaDB stores a double's -0 as 0", "column v: declared without a type" + hex,
        "column i: declared INTEGER" + hex}},
      {SqlEngine::sqlite, {zero_lite, rounded}},
      {SqlEngine::postgres, {"column v: declared without a type" + bytea, "column i: declared INTEGER" + bytea}},
      {SqlEngine::mssql, {}},
  };
  for (const auto& [dialect, expected] : cases) {
    export_write_test::TestFolder folder;
    auto writer = open_export_writer(folder / "out", sql_options(dialect));
    ASSERT_TRUE(writer);
    ASSERT_TRUE((*writer)->begin(columns));
    for (const auto& row : rows) ASSERT_TRUE((*writer)->write_row(row));
    ASSERT_TRUE((*writer)->finish());
    EXPECT_EQ((*writer)->warnings(), expected) << enum_names(dialect)[static_cast<int>(dialect)];
  }
  // The unsigned maximum as a JSON number is named as its text is.
  export_write_test::TestFolder folder;
  auto writer = open_export_writer(folder / "out", sql_options(SqlEngine::sqlite));
  ASSERT_TRUE(writer);
  ASSERT_TRUE((*writer)->begin({{"u", "numeric(20,0)"}}));
  // The largest signed 64-bit integer still fits SQLite's own integer, so this row must not be the
  // one named. The next is 2 to the 64th less one, whose nearest double is 2 to the 64th, hence
  // the 6 at the end of the expected text.
  ASSERT_TRUE((*writer)->write_row({json(9223372036854775807LL)}));
  ASSERT_TRUE((*writer)->write_row({json(18446744073709551615ULL)}));
  ASSERT_TRUE((*writer)->finish());
  EXPECT_EQ((*writer)->warnings(),
            (std::vector<std::string>{"column u: SQLite's numeric columns keep a number it can't hold as a 64-bit "
                                      "integer as a double; 18446744073709551615 becomes 18446744073709551616 in one "
                                      "(a TEXT column keeps every digit)"}));
}

TEST(TextExportWriter, SqlBatchesOf500) {
  const std::vector<ColumnBrief> columns{{"i", "int"}};
  // The counts lie on both sides of a full statement: none, one, exactly full, one over, and the
  // same again for two statements.
  for (const std::size_t count : {0U, 1U, 500U, 501U, 1000U, 1001U}) {
    Rows rows;
    for (std::size_t i = 0; i < count; ++i) rows.push_back({static_cast<int>(i)});
    const std::string script = csv_of(sql_options(std::nullopt), columns, rows);
    EXPECT_EQ(export_bytes(sql_options(std::nullopt), columns, rows, true).value(), script) << "batched " << count;
    std::vector<std::size_t> sizes;
    std::size_t at = 0;
    // The default dialect's script begins with SET lines, which this search skips by looking for
    // the whole INSERT head.
    while ((at = script.find("INSERT INTO \"exported_rows\" (\"i\") VALUES\n", at)) != std::string::npos) {
      const std::size_t end = script.find(";\n", at);
      const std::string statement = script.substr(at, end - at);
      // The head ends in a line feed and so does each row but the last, so the line feeds up to
      // the semicolon equal the number of rows. For two rows the text is the head, "(0)," and
      // "(1)", with two line feeds.
      sizes.push_back(static_cast<std::size_t>(std::count(statement.begin(), statement.end(), '\n')));
      EXPECT_EQ(statement.find(",\n;"), std::string::npos);
      at = end;
    }
    // For 501 rows this gives 500 and 1. For 1000 it gives two full statements and no empty third,
    // and for 0 no statement at all.
    std::vector<std::size_t> expected(count / 500, 500);
    if (count % 500 != 0) expected.push_back(count % 500);
    EXPECT_EQ(sizes, expected) << count;
    if (count == 501) {
      // Rows count from 0, so the 501st holds 500 and has to stand alone in the second statement.
      EXPECT_TRUE(script.ends_with("VALUES\n(500);\n"));
    }
  }
}

}  // namespace
}  // namespace pelmar
