/*
 * Tests the import preview from its parts up to whole files: detection on plain strings, type
 * inference on rows built in memory, column types per engine, then previews of files on disk. Most
 * tests are a table of inputs and expected results run through one loop, so a new case is usually
 * one more row. Inference and translation are checked apart and also chained, where the inferred
 * type goes straight into `translate_column_type`. The file tests write their input into a
 * `TestFolder` and, apart from one seed file, need nothing prepared. Exact widths, limits and
 * message texts are pinned, so changing one of them means changing the expectations here.
 */
#include "impexp/wizard/import_preview.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <nlohmann/json.hpp>
#include <string>

#include "impexp/read/read_test_support.hpp"

namespace pelmar {
namespace {

using namespace read_test_support;

// The last copy ends in a newline too, so two results can be joined with + without merging the
// lines at the seam. A count of 0 gives an empty string.
std::string lines(std::size_t count, const std::string& line) {
  std::string text;
  for (std::size_t index = 0; index < count; ++index) text += line + "\n";
  return text;
}

TEST(ImportDetection, Delimiter) {
  // Agreement between lines decides, not how often a character occurs: in the third case ten lines
  // hold three commas each and twelve hold one semicolon, and the twelve win over the thirty
  // commas. A text without any candidate, empty or not, falls back to the comma.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", ","},
      {"a;b;c\n1;2;3\n", ";"},
      {lines(10, "a,b,c,d") + lines(12, "x;y"), ";"},  // more lines agree
      {lines(10, "a,b,c,d") + lines(10, "x;y"), ","},  // equal lines: the larger count
      {lines(10, "a,b") + lines(10, "x;y"), ","},      // all equal: the earlier candidate
      {lines(5, "a\t\"b;c;d;e\"\tc"), "\t"},           // quoted semicolons don't count
      {"a|b|c\n", "|"},
      {"plain words\n", ","},
  };
  for (const auto& [text, delimiter] : cases) EXPECT_EQ(detect_delimiter(text), delimiter) << text;
  EXPECT_EQ(detect_delimiter("a,\"b,c\"\n"), ",");
}

TEST(ImportDetection, HeaderRowsAndTimestamps) {
  // Builds a row of text cells only; rows with null or typed cells are written out by hand below.
  const auto texts = [](std::vector<std::string> cells) {
    std::vector<ImportValue> values;
    for (auto& cell : cells) values.emplace_back(std::move(cell));
    return values;
  };
  // A header needs at least one cell with visible text and no cell that reads as a value. The "1"
  // beside "Alice" rules its row out, while a blank beside "id" is passed over. NaN and Infinity
  // count as numbers here, and a date counts as a value as well.
  EXPECT_TRUE(looks_like_header_row(texts({"id", "name", "created"})));
  EXPECT_FALSE(looks_like_header_row(texts({"1", "Alice"})));
  EXPECT_TRUE(looks_like_header_row(texts({"id", " "})));
  EXPECT_FALSE(looks_like_header_row(texts({" ", ""})));
  EXPECT_FALSE(looks_like_header_row(texts({"id", "NaN"})));
  EXPECT_FALSE(looks_like_header_row(texts({"id", "Infinity"})));
  EXPECT_FALSE(looks_like_header_row(texts({"id", "2024-03-05"})));
  // A null is passed over like a blank, but a typed integer is a value and rules the row out. A
  // row without cells has no name in it and so is no header.
  EXPECT_TRUE(looks_like_header_row({ImportValue(), ImportValue(std::string("x"))}));
  EXPECT_FALSE(looks_like_header_row({ImportValue(), ImportValue(std::int64_t{1})}));
  EXPECT_FALSE(looks_like_header_row({}));

  // Seconds and their fraction may be missing, and month, day and hour may have a single digit.
  // After the seconds an offset is accepted as +02:00, +0200 or -05.
  for (const char* text :
       {"2024-03-05 10:20", "2024-03-05T10:20:30.5+02:00", "2024-03-05 10:20:30", "2024-03-05T10:20:30.123456",
        "2024-03-05 10:20:30+0200", "2024-03-05T10:20:30-05", "2024-3-5 1:20"}) {
    EXPECT_TRUE(is_timestamp_text(text)) << text;
  }
  // Each text fails for one reason: no time, an hour without minutes, an offset with no seconds
  // before it, a day that February lacks, hour 25, trailing text, no date. The values are checked
  // as well as the shape, so a pattern match alone would not pass.
  for (const char* text : {"2024-03-05", "2024-03-05 10", "2024-03-05 10:20+02:00", "2024-02-30 10:20",
                           "2024-03-05 25:00", "2024-03-05 10:20:30 x", "10:20"}) {
    EXPECT_FALSE(is_timestamp_text(text)) << text;
  }
}

// One column's cells from top to bottom and the type they merge into. `precision` and `scale`
// default to 0, which is what a column expects when no decimal was seen in it.
struct InferCase {
  std::vector<std::string> texts;
  InferredKind kind;
  std::uint32_t precision = 0;
  std::uint32_t scale = 0;
};

// A decimal's precision is the most digits seen before the point, plus `kDecimalHeadroom`, plus
// the most seen after it. "0.5" gives 1 + 4 + 1 = 6, and "123456789012" with "1.25" gives 12 + 4 +
// 2 = 18, although no single value has that many digits.
TEST(ImportInference, KindsMergeAsTheTableSays) {
  using K = InferredKind;
  // Until the final pass, precision counts only the digits before the point, so "1.5" leaves 1 and
  // 1 behind in the columns that end as double or text. Size picks the whole-number kind: 70000 is
  // an integer, 3000000000 is past 2147483647 and makes a bigint, and 12345678901234567890 is past
  // 64 bits and makes a decimal. "007" stays text because a number would lose its zeros. Kinds
  // with no common ground, such as a date and "1" or "true" and "1", merge into text.
  const std::vector<InferCase> cases{
      {{"1", "2", "70000"}, K::integer},
      {{"1", "2", "70000", "3000000000"}, K::bigint},
      // The whole numbers' digits count before the point: 3000000000 and 1.5 need numeric(15,1).
      {{"1", "2", "70000", "3000000000", "1.5"}, K::decimal, 10 + 4 + 1, 1},
      // Digits seen stay in the type; only a decimal column gets the final pass.
      {{"1", "1.5", "1e3"}, K::double_value, 1, 1},
      {{"1", "1.5", "x"}, K::text, 1, 1},
      {{"007"}, K::text},
      {{"0.5"}, K::decimal, 6, 1},
      {{"12345678901234567890"}, K::decimal, 24, 0},
      {{"123456789012", "1.25"}, K::decimal, 12 + 4 + 2, 2},
      // Every digit read stays: no scale is cut, however long.
      {{"1.123456789012345"}, K::decimal, 20, 15},
      {{"12345678901234567890.12345678901234567890", "0.000000000001", "1.5"}, K::decimal, 44, 20},
      {{"0.000000000001"}, K::decimal, 17, 12},
      {{"yes", "No", "TRUE", "f"}, K::boolean},
      {{"y"}, K::text},
      {{"true", "1"}, K::text},
      {{"2024-03-05"}, K::date},
      {{"2024-03-05", "2024-03-05 10:20"}, K::timestamp},
      {{"2024-03-05", "1"}, K::text},
      {{"-5", "+7"}, K::integer},
      {{"1."}, K::decimal, 5, 0},
      {{".5"}, K::text},
      {{" 42 "}, K::integer},
  };
  for (const InferCase& test : cases) {
    std::vector<ImportRow> rows;
    for (const std::string& text : test.texts) rows.push_back({ImportValue(text)});
    // Copied out of the result, because the returned vector is gone at the end of the statement
    // and a reference into it would dangle.
    const InferredType type = infer_column_types(rows, 1).at(0);
    EXPECT_EQ(type.kind, test.kind) << testing::PrintToString(test.texts);
    EXPECT_EQ(type.precision, test.precision) << testing::PrintToString(test.texts);
    EXPECT_EQ(type.scale, test.scale) << testing::PrintToString(test.texts);
  }
}

TEST(ImportInference, NullsLengthsAndTypedCells) {
  // The rows have four and two cells while five columns are asked for, so the short second row
  // leaves columns 2 and 3 with a missing cell and no row reaches column 4. The cast comes before
  // the shift because shifting a plain int by 40 is undefined.
  const std::vector<ImportRow> rows{
      {ImportValue(), ImportValue(std::int64_t{5}), ImportValue(std::string(600, 'x')), ImportValue(true)},
      {ImportValue(), ImportValue(std::int64_t{1} << 40)},
  };
  const std::vector<InferredType> types = infer_column_types(rows, 5);
  // The last member is true where a cell was null or missing, so column 1, filled in both rows, is
  // the only one here with false. A column without a single value is `empty`, whether its cells
  // were null or never there.
  EXPECT_EQ(types[0], (InferredType{InferredKind::empty, 0, 0, 0, true}));
  EXPECT_EQ(types[1], (InferredType{InferredKind::bigint, 0, 0, 0, false}));
  EXPECT_EQ(types[2], (InferredType{InferredKind::text, 0, 0, 600, true}));
  // The length is 5 although "true" has four letters, so a typed boolean isn't measured by its own
  // word.
  EXPECT_EQ(types[3], (InferredType{InferredKind::boolean, 0, 0, 5, true}));
  EXPECT_EQ(types[4], (InferredType{InferredKind::empty, 0, 0, 0, true}));
  // Three bytes become a text column of length 8, so the length isn't the byte count.
  const std::vector<InferredType> bytes = infer_column_types({{ImportValue(Bytes{1, 2, 3})}}, 1);
  EXPECT_EQ(bytes[0], (InferredType{InferredKind::text, 0, 0, 8, false}));
}

TEST(ImportInference, ColumnTypesPerEngine) {
  using K = InferredKind;
  struct Case {
    InferredType type;
    std::vector<std::string> texts;  // mysql, postgres, sqlite, mssql
  };
  // The fit is judged without the four digits of headroom. Precision 40 needs 36 digits, which SQL
  // Server's 38 hold, so it is cut to decimal(38,10); precision 44 needs 40 and becomes text.
  // Precision 68 needs 64 and fits MySQL's 65. The scale has its own limit: 31 digits after the
  // point are one too many for MySQL, while SQL Server takes them. MySQL's text lengths step
  // through 255, 512, 1024 and 4000 before LONGTEXT.
  const std::vector<Case> cases{
      {{K::boolean}, {"BOOLEAN", "boolean", "BOOLEAN", "bit"}},
      {{K::integer}, {"INT", "integer", "INTEGER", "int"}},
      {{K::bigint}, {"BIGINT", "bigint", "INTEGER", "bigint"}},
      {{K::decimal, 12, 2}, {"DECIMAL(12,2)", "numeric(12,2)", "NUMERIC", "decimal(12,2)"}},
      // 15 digits widened by 4 still fit SQLite's double; 20 digits of an integer past 64 bits don't.
      {{K::decimal, 19, 2}, {"DECIMAL(19,2)", "numeric(19,2)", "NUMERIC", "decimal(19,2)"}},
      {{K::decimal, 24, 0}, {"DECIMAL(24,0)", "numeric(24,0)", "TEXT", "decimal(24,0)"}},
      // Wider than an engine's exact numeric: clamped to its most digits
      // while the values still fit, text when they don't.
      {{K::decimal, 40, 10}, {"DECIMAL(40,10)", "numeric(40,10)", "TEXT", "decimal(38,10)"}},
      {{K::decimal, 44, 20}, {"DECIMAL(44,20)", "numeric(44,20)", "TEXT", "nvarchar(255)"}},
      {{K::decimal, 68, 30}, {"DECIMAL(65,30)", "numeric(68,30)", "TEXT", "nvarchar(255)"}},
      {{K::decimal, 40, 31, 40}, {"VARCHAR(255)", "numeric(40,31)", "TEXT", "decimal(38,31)"}},
      {{K::decimal, 44, 0, 40}, {"DECIMAL(44,0)", "numeric(44,0)", "TEXT", "nvarchar(255)"}},
      {{K::double_value}, {"DOUBLE", "double precision", "REAL", "float"}},
      {{K::date}, {"DATE", "date", "TEXT", "date"}},
      {{K::timestamp}, {"DATETIME(6)", "timestamp", "TEXT", "datetime2"}},
      {{K::empty}, {"VARCHAR(255)", "text", "TEXT", "nvarchar(255)"}},
      {{K::text, 0, 0, 255}, {"VARCHAR(255)", "text", "TEXT", "nvarchar(255)"}},
      {{K::text, 0, 0, 256}, {"VARCHAR(512)", "text", "TEXT", "nvarchar(4000)"}},
      {{K::text, 0, 0, 1000}, {"VARCHAR(1024)", "text", "TEXT", "nvarchar(4000)"}},
      {{K::text, 0, 0, 2049}, {"VARCHAR(4000)", "text", "TEXT", "nvarchar(4000)"}},
      {{K::text, 0, 0, 4000}, {"VARCHAR(4000)", "text", "TEXT", "nvarchar(4000)"}},
      {{K::text, 0, 0, 4001}, {"LONGTEXT", "text", "TEXT", "nvarchar(max)"}},
  };
  // Paired with `texts` by index, so the two orders must stay the same.
  const std::array engines{SqlEngine::mysql, SqlEngine::postgres, SqlEngine::sqlite, SqlEngine::mssql};
  for (const Case& test : cases) {
    for (std::size_t index = 0; index < engines.size(); ++index) {
      EXPECT_EQ(translate_column_type(test.type, engines[index]), test.texts[index]) << test.texts[0];
    }
  }
}

// A double column holding a number a double would round (long decimals
// beside an exponent, an exponent past a double's range) is made exact,
// wide enough for every number it holds, or text where the engine's exact
// type can't hold them.
TEST(ImportInference, NumbersADoubleWouldRoundMakeTheColumnExact) {
  using K = InferredKind;
  // Makes a text cell; an `ImportValue` built straight from a number is a typed cell, and some
  // cases mix the two in one column.
  const auto text = [](const char* value) { return ImportValue(std::string(value)); };
  struct Case {
    std::vector<ImportValue> cells;
    InferredKind kind;
    std::uint32_t precision;
    std::uint32_t scale;
    std::array<std::string, 3> types;  // mysql, postgres, sqlite
  };
  // The exponent is written out before digits are counted. "1e5" has 6 digits before the point,
  // the long whole number 30 and the long fraction 22 after it, so 30 + 4 + 22 = 56. "1e-400" has
  // none before the point and 400 after, which gives 404. "1.00000000000000000001e2" moves the
  // point two places and keeps 18 of its 20 decimals; with the 6 digits of 123456 that makes 6 + 4
  // + 18 = 28. For "1e1000000" the count stops at 100,000 digits, hence 100004, and even
  // PostgreSQL gets text.
  const std::vector<Case> cases{
      {{text("1e5"), text("0.1000000000000000000001"), text("123456789012345678901234567890")},
       K::decimal,
       56,
       22,
       {"DECIMAL(56,22)", "numeric(56,22)", "TEXT"}},
      {{text("1e-400")}, K::decimal, 404, 400, {"VARCHAR(255)", "numeric(404,400)", "TEXT"}},
      {{text("-1e400")}, K::decimal, 405, 0, {"VARCHAR(255)", "numeric(405,0)", "TEXT"}},
      {{text("1.00000000000000000001e2"), ImportValue(std::int64_t{123456}), ImportValue(0.25)},
       K::decimal,
       28,
       18,
       {"DECIMAL(28,18)", "numeric(28,18)", "TEXT"}},
      // What a double holds stays a double.
      {{text("1e5"), text("2.5e3"), text("0.1")}, K::double_value, 1, 1, {"DOUBLE", "double precision", "REAL"}},
      {{text("1e-30"), ImportValue(1e300)}, K::double_value, 0, 0, {"DOUBLE", "double precision", "REAL"}},
      {{text("1e1000000")}, K::decimal, 100004, 0, {"VARCHAR(255)", "text", "TEXT"}},
  };
  const std::array engines{SqlEngine::mysql, SqlEngine::postgres, SqlEngine::sqlite};
  for (const Case& test : cases) {
    SCOPED_TRACE(cell_text(test.cells.front()).value_or(""));
    std::vector<ImportRow> rows;
    for (const ImportValue& cell : test.cells) rows.push_back({cell});
    const InferredType type = infer_column_types(rows, 1).at(0);
    EXPECT_EQ(type.kind, test.kind);
    EXPECT_EQ(type.precision, test.precision);
    EXPECT_EQ(type.scale, test.scale);
    for (std::size_t index = 0; index < engines.size(); ++index)
      EXPECT_EQ(translate_column_type(type, engines[index]), test.types[index]);
  }
}

TEST(ImportDetection, FormatsFromNamesAndContent) {
  TestFolder folder;
  // A known extension decides, even for an empty file or, as with "rows.jsonl", against what the
  // content looks like. The name .json alone leaves a choice: the first character after a byte
  // order mark and blanks tells an object per line from one array. Without a known extension the
  // content decides, by the opening bytes of Parquet and zip or by a brace or bracket, with CSV
  // for the rest. Gzip is looked through in both ways.
  const std::vector<std::tuple<std::string, std::string, ImportFormat>> cases{
      {"data.csv.gz", gzip_bytes("a\n"), ImportFormat::csv},
      {"data.TSV", "a\tb\n", ImportFormat::csv},
      {"rows.json", " \n{\"a\":1}\n", ImportFormat::ndjson},
      {"rows2.json", "\xEF\xBB\xBF[{}]", ImportFormat::json},
      {"empty.json", "", ImportFormat::json},
      {"rows.jsonl", "[1]", ImportFormat::ndjson},
      {"book.xlsm", "", ImportFormat::xlsx},
      {"t.pq", "", ImportFormat::parquet},
      {"noext", "PAR1xxxx", ImportFormat::parquet},
      {"zipped.bin", "PK\x03\x04rest", ImportFormat::xlsx},
      {"rows.data", "\t[1]", ImportFormat::json},
      {"rows.gz", gzip_bytes("{\"a\":1}"), ImportFormat::ndjson},
      {"plain", "a,b", ImportFormat::csv},
  };
  for (const auto& [name, bytes, format] : cases) {
    write_bytes(folder / name, bytes);
    auto detected = detect_import_format(folder / name);
    ASSERT_TRUE(detected) << name;
    EXPECT_EQ(*detected, format) << name;
  }
  // A file that can't be opened is an error, not a CSV by default.
  EXPECT_FALSE(detect_import_format(folder / "missing"));
}

TEST(ImportDetection, OptionsFromTheHead) {
  TestFolder folder;
  struct Case {
    std::string name;
    std::string bytes;
    std::string delimiter;
    bool header;
    std::string encoding;
    bool gzip = false;
  };
  // A UTF-8 head whose 65,536th byte falls inside a two-byte character.
  std::string cut = "id\n" + std::string(65532, 'a') + "\xC3\xA9\n";
  // In "data.tsv.gz" the name beats the content: the delimiter is a TAB although the lines are
  // split by semicolons. The long file has 3 + 65,532 bytes before its two-byte character, so a 64
  // KiB head ends on the first half of it; that half must not turn the file into windows-1252, as
  // the lone E9 in "latin.csv" does. An empty file is still given a header.
  const std::vector<Case> cases{
      {"data.tsv.gz", gzip_bytes("a;b;c\n1;2;3\n"), "\t", true, "utf-8", true},
      {"data.csv", "a;b;c\n1;2;3\n", ";", true, "utf-8"},
      {"numbers.csv", "1,Alice\n2,Bob\n", ",", false, "utf-8"},
      {"gap.csv", "id,,name\n", ",", true, "utf-8"},
      {"empty.csv", "", ",", true, "utf-8"},
      {"open.csv", "\"id,name\n", ",", true, "utf-8"},
      {"cut.csv", cut, ",", true, "utf-8"},
      {"latin.csv", "name\ncaf\xE9\n", ",", true, "windows-1252"},
      {"wide.csv", "\xFF\xFEi\0d\0", ",", true, "utf-16le"},
      {"bom.csv", "\xEF\xBB\xBFid;x\n", ";", true, "utf-8"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    write_bytes(folder / test.name, test.bytes);
    // Detection must hand back `quote` and `null_token` as they came. They are set explicitly so
    // that the last two checks show these values surviving.
    ReadOptions given;
    given.quote = "'";
    given.null_token = "NULL";
    auto options = detect_import_options(folder / test.name, given);
    ASSERT_TRUE(options) << options.error().message;
    EXPECT_EQ(options->format, ImportFormat::csv);
    EXPECT_EQ(options->delimiter, test.delimiter);
    EXPECT_EQ(options->header, test.header);
    EXPECT_EQ(options->encoding, test.encoding);
    EXPECT_EQ(options->gzip, test.gzip);
    EXPECT_EQ(options->quote, "'");
    EXPECT_EQ(options->null_token, "NULL");
  }
}

// A file read as windows-1252 because its head isn't UTF-8 says so, naming
// the line of the first other byte; read as UTF-8 that byte is refused.
TEST(ImportPreviewTest, EncodingNoteNamesTheFirstLineThatIsNotUtf8) {
  TestFolder folder;
  const std::string mixed = "id,label\n1,\u00fcn\u00efc\u00f6d\u00e9 \U0001F600 \u4e2d\u6587\n2,caf\xE9\n";
  // A template for the line number and the byte in upper-case hex. It isn't a compile-time
  // constant, so the calls that fill it need `fmt::runtime`.
  const std::string note =
      "The file is read as windows-1252 because line {} holds a byte that isn't UTF-8 (0x{}); any UTF-8 text in it "
      "turns into other characters. Choose the encoding utf-8 to have that byte refused instead.";
  // `utf8_error` is compared only for CSV cases with a note and stays empty in the others.
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<std::string> note;
    std::string utf8_error;  // reading it as utf-8
  };
  const std::vector<Case> cases{
      {"mixed.csv", mixed, fmt::format(fmt::runtime(note), 3, "E9"), "record 3 isn't valid utf-8 text"},
      {"mixed.csv.gz", gzip_bytes(mixed), fmt::format(fmt::runtime(note), 3, "E9"), "record 3 isn't valid utf-8 text"},
      {"latin.csv", "name\ncaf\xE9\n", fmt::format(fmt::runtime(note), 2, "E9"), "record 2 isn't valid utf-8 text"},
      {"rows.ndjson", "{\"a\": \"\u00e9\"}\n{\"a\": \"\x80\"}\n", fmt::format(fmt::runtime(note), 2, "80"), ""},
      {"utf8.csv", "name\ncaf\u00e9\n", std::nullopt, ""},
      {"bom.csv", "\xEF\xBB\xBFname\ncaf\u00e9\n", std::nullopt, ""},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    write_bytes(folder / test.name, test.bytes);
    auto preview = build_import_preview(folder / test.name, ReadOptions{}, true, std::nullopt);
    ASSERT_TRUE(preview) << preview.error().message;
    EXPECT_EQ(preview->encoding_note, test.note);
    if (test.note && preview->options.format == ImportFormat::csv) {
      // Keeps the detected options and changes the encoding alone. The second preview runs without
      // detection, which would otherwise put windows-1252 back.
      ReadOptions utf8 = preview->options;
      utf8.encoding = "utf-8";
      auto refused = build_import_preview(folder / test.name, utf8, false, std::nullopt);
      ASSERT_FALSE(refused);
      EXPECT_TRUE(refused.error().message.starts_with(test.utf8_error)) << refused.error().message;
    }
  }
  // Chosen rather than detected, the encoding still says what it does to the file.
  ReadOptions chosen;
  // The label latin1 leads to the note that names windows-1252. The file is the one that the first
  // case above wrote.
  chosen.encoding = "latin1";
  auto preview = build_import_preview(folder / "mixed.csv", chosen, false, std::nullopt);
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->encoding_note, fmt::format(fmt::runtime(note), 3, "E9"));
}

TEST(ImportPreviewTest, SampleMoreAndShownRows) {
  TestFolder folder;
  // The files lie on either side of `kPreviewSampleRows`. Both report 1000 sampled rows, so `more`
  // can't be told from a full sample: it needs a look for row 1001.
  write_bytes(folder / "1000.csv", "n\n" + lines(1000, "7"));
  write_bytes(folder / "1001.csv", "n\n" + lines(1001, "7"));
  for (const auto& [name, more] : {std::pair{"1000.csv", false}, std::pair{"1001.csv", true}}) {
    auto preview = build_import_preview(folder / name, ReadOptions{}, true, std::nullopt);
    ASSERT_TRUE(preview) << preview.error().message;
    EXPECT_EQ(preview->sampled, 1000U) << name;
    EXPECT_EQ(preview->more, more) << name;
    EXPECT_EQ(preview->rows.size(), 100U);
    EXPECT_EQ(preview->columns.at(0).sql_type, std::nullopt);
  }

  const std::string long_text(600, 'x');
  // The header has three fields, the second row one and the third four, which is why the warning
  // counts 2 of 3. The extra field adds no column, and the date and the timestamp in "when" merge
  // into a timestamp.
  write_bytes(folder / "mixed.csv", "id;note;when\n1;" + long_text + ";2024-03-05\n2\n3;b;2024-03-05 10:00;x\n");
  auto preview = build_import_preview(folder / "mixed.csv", ReadOptions{}, true, SqlEngine::postgres);
  ASSERT_TRUE(preview) << preview.error().message;
  EXPECT_EQ(preview->options.delimiter, ";");
  EXPECT_EQ(preview->file_bytes, std::filesystem::file_size(folder / "mixed.csv"));
  ASSERT_EQ(preview->columns.size(), 3U);
  EXPECT_EQ(preview->columns[0].sql_type, "integer");
  EXPECT_EQ(preview->columns[1].inferred.max_len, 600U);
  EXPECT_EQ(preview->columns[1].sql_type, "text");
  EXPECT_EQ(preview->columns[2].sql_type, "timestamp");
  // Only the shown text is cut, to 500 characters and an ellipsis; `max_len` above still counts
  // all 600. The short row below keeps its single cell and isn't padded to three.
  EXPECT_EQ(preview->rows.at(0).at(1), nlohmann::json(std::string(500, 'x') + "\u2026"));
  EXPECT_EQ(preview->rows.at(1), (std::vector<nlohmann::json>{"2"}));
  EXPECT_TRUE(preview->sheets.empty());
  EXPECT_EQ(preview->warnings,
            (Names{"2 of the first 3 rows don't have 3 fields \u2014 check the delimiter and quote options."}));

  // Without detection the format stays unset in the returned options, although the file is read as
  // one object per line. Typed cells reach the shown rows as JSON values, not as text. A number
  // and a boolean in "a" have only text in common, and "c" holds no value at all, so it gets the
  // type of an empty column.
  write_bytes(folder / "typed.ndjson", "{\"a\": 1, \"b\": 2.5, \"c\": null}\n{\"a\": true}\n");
  auto typed = build_import_preview(folder / "typed.ndjson", ReadOptions{}, false, SqlEngine::mysql);
  ASSERT_TRUE(typed) << typed.error().message;
  EXPECT_EQ(typed->options.format, std::nullopt);
  EXPECT_EQ(typed->rows.at(0), (std::vector<nlohmann::json>{1, 2.5, nullptr}));
  EXPECT_EQ(typed->columns.at(0).inferred.kind, InferredKind::text);
  EXPECT_EQ(typed->columns.at(1).sql_type, "DOUBLE");
  EXPECT_EQ(typed->columns.at(2).sql_type, "VARCHAR(255)");
}

TEST(ImportPreviewTest, WorkbooksListTheirSheets) {
  TestFolder folder;
  // The two sheet targets are written differently: "one.xml" is relative to the workbook's folder,
  // "/xl/two.xml" starts at the root of the package. Both sheets are listed, but the rows come
  // from the first. Its "n" is taken as the header, which leaves 7 as the only row.
  write_zip(folder / "book.xlsx",
            {{"xl/workbook.xml",
              R"(<workbook><sheets><sheet name="First" r:id="a"/><sheet name="Second" r:id="b"/></sheets></workbook>)"},
             {"xl/_rels/workbook.xml.rels",
              R"(<Relationships><Relationship Id="a" Target="one.xml"/><Relationship Id="b" Target="/xl/two.xml"/>)"
              R"(</Relationships>)"},
             {"xl/one.xml", R"(<worksheet><sheetData><row r="1"><c r="A1" t="inlineStr"><is><t>n</t></is></c></row>)"
                            R"(<row r="2"><c r="A2"><v>7</v></c></row></sheetData></worksheet>)"},
             {"xl/two.xml", "<worksheet><sheetData/></worksheet>"}});
  auto preview = build_import_preview(folder / "book.xlsx", ReadOptions{}, true, SqlEngine::sqlite);
  ASSERT_TRUE(preview) << preview.error().message;
  EXPECT_EQ(preview->sheets, (Names{"First", "Second"}));
  EXPECT_EQ(preview->options.format, ImportFormat::xlsx);
  ASSERT_EQ(preview->columns.size(), 1U);
  EXPECT_EQ(preview->columns[0].sql_type, "INTEGER");
  EXPECT_EQ(preview->rows, (std::vector<std::vector<nlohmann::json>>{{7}}));
}

TEST(ImportPreviewTest, ParquetColumnsKeepTheirKinds) {
  auto preview = build_import_preview(PELMAR_PARQUET_SEED, ReadOptions{}, true, SqlEngine::postgres);
  ASSERT_TRUE(preview) << preview.error().message;
  EXPECT_EQ(preview->options.format, ImportFormat::parquet);
  std::vector<std::string> shown;
  for (const auto& column : preview->columns) shown.push_back(column.name + " " + column.sql_type.value_or("?"));
  EXPECT_EQ(shown, (Names{"id integer", "t text", "d numeric(7,1)", "b boolean", "dec numeric(9,3)", "day date",
                          "l text", "st text"}));
  // The decimals are shown as text, so "0.000" keeps its three places, which a JSON number would
  // drop. List and struct cells arrive as their printed text, which is why their columns are text
  // above.
  EXPECT_EQ(preview->rows.front(), (std::vector<nlohmann::json>{0, nullptr, "0.0", true, "0.000", "2024-01-01",
                                                                "[0, NULL]", "{'a': 0, 'm': {k=0}}"}));
}

TEST(ImportPreviewTest, ReaderErrorsPassUnchanged) {
  TestFolder folder;
  // The header is record 1, so the quote opened on the next line is reported for record 2.
  // Detection runs first here and must not fail on it or reword the reader's message.
  write_bytes(folder / "bad.csv", "a\n\"open\n");
  auto preview = build_import_preview(folder / "bad.csv", ReadOptions{}, true, std::nullopt);
  ASSERT_FALSE(preview);
  EXPECT_EQ(preview.error().message, "the file ends inside a quoted field (record 2): a quote is unbalanced");
  ReadOptions unknown;
  // Detection is off because it would replace the encoding. The file still has its open quote, yet
  // the encoding is what gets reported.
  unknown.encoding = "martian";
  auto refused = build_import_preview(folder / "bad.csv", unknown, false, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "unknown text encoding \"martian\"");
}

}  // namespace
}  // namespace pelmar
