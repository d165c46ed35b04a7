/*
 * Checks the CSV reader from end to end: each file test writes bytes to a test folder, reads them
 * back under chosen options and compares column names, rows and exact error texts. A table covers
 * the syntax, null, encoding and limit rules; separate tests cover what needs a larger or special
 * file, such as buffer edges, gzip, reused batches and progress. The last tests call the shared
 * helpers for limits, column names and encodings directly.
 */
#include "impexp/read/csv_reader.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "impexp/read/byte_stream.hpp"
#include "impexp/read/read_test_support.hpp"
#include "sql_text/cell_text.hpp"

namespace pelmar {
namespace {

using namespace read_test_support;

// `adjust` runs last, so a test states only what differs from the default options; an empty
// function is passed over, which lets table entries give {}.
ReadOptions csv_options(const std::function<void(ReadOptions&)>& adjust = {}) {
  ReadOptions options;
  options.format = ImportFormat::csv;
  if (adjust) adjust(options);
  return options;
}

// One file and what reading it must give. `rows` are the rows delivered before the failure when
// `error` is set, and `columns` is empty when opening itself fails. An empty `error` means that
// the read must succeed.
struct CsvCase {
  std::string name;
  std::string bytes;
  std::function<void(ReadOptions&)> adjust;
  Names columns;
  Rows rows;
  std::string error;
};

TEST(CsvReader, ReadsRecordsFieldsAndNullsAsTheOptionsSay) {
  // One byte over the limit of 1000 that the field limit case sets; the case after it sets the
  // limit to 1001 and reads a field of just that length.
  const std::string big_field(1001, 'x');
  // Some entries depend on their sizes. The record limit case has a record of 200000 + 1 + 200000
  // + 1 = 400002 bytes, more than one 262144-byte window, so the count has to be carried over a
  // refill to pass 300000. The header limit case counts 8 bytes for "abc,def" against 7. "1,2,3,"
  // at the end of the file has its fourth field only because the text stops after a delimiter.
  const std::vector<CsvCase> cases{
      {"semicolon delimiter keeps a quoted semicolon",
       "a;b\n\"x;y\";2\n",
       [](ReadOptions& o) { o.delimiter = ";"; },
       {"a", "b"},
       {{"x;y", "2"}},
       ""},
      {"doubled quotes and text after a closing quote",
       "a,b\n\"say \"\"hi\"\"\",\"abc\"def\n",
       {},
       {"a", "b"},
       {{"say \"hi\"", "abcdef"}},
       ""},
      {"CR LF line ends", "a,b\r\n1,2\r\n3,4\r\n", {}, {"a", "b"}, {{"1", "2"}, {"3", "4"}}, ""},
      {"CR line ends", "a,b\r1,2\r3,4", {}, {"a", "b"}, {{"1", "2"}, {"3", "4"}}, ""},
      {"a quoted line break stays in its field", "a,b\n\"x\ny\",1\n", {}, {"a", "b"}, {{"x\ny", "1"}}, ""},
      {"trailing delimiter, empty is null", "a,b,c\nx,y,\n", {}, {"a", "b", "c"}, {{"x", "y", "<null>"}}, ""},
      {"trailing delimiter, empty is text",
       "a,b,c\nx,y,\n",
       [](ReadOptions& o) { o.empty_is_null = false; },
       {"a", "b", "c"},
       {{"x", "y", ""}},
       ""},
      {"an empty quoted field is never null", "a,b\n\"\",\n", {}, {"a", "b"}, {{"", "<null>"}}, ""},
      {"null token only unquoted",
       "a,b\nNULL,\"NULL\"\n",
       [](ReadOptions& o) { o.null_token = "NULL"; },
       {"a", "b"},
       {{"<null>", "NULL"}},
       ""},
      {"an empty null token matches nothing",
       "a\nx\n",
       [](ReadOptions& o) {
         // Both settings are needed: with `empty_is_null` left on, an empty field would be Null by
         // that rule and say nothing about the token.
         o.null_token = "";
         o.empty_is_null = false;
       },
       {"a"},
       {{"x"}},
       ""},
      {"blank lines are skipped and not counted",
       "a\n\n1\n\n\"2\n",
       {},
       {"a"},
       {{"1"}},
       "the file ends inside a quoted field (record 3): a quote is unbalanced"},
      {"no header names the columns",
       "1,2,3\n4,5,6\n",
       [](ReadOptions& o) { o.header = false; },
       {"column1", "column2", "column3"},
       {{"1", "2", "3"}, {"4", "5", "6"}},
       ""},
      {"header names trimmed, blanks numbered, repeats suffixed",
       "a, a ,,b\n",
       {},
       {"a", "a_2", "column3", "b"},
       {},
       ""},
      {"quoting switched off", "a\n\"x\"\n", [](ReadOptions& o) { o.quote = ""; }, {"a"}, {{"\"x\""}}, ""},
      {"ragged rows keep their own length", "a,b\n1\n1,2,3\n", {}, {"a", "b"}, {{"1"}, {"1", "2", "3"}}, ""},
      {"a windows-1252 byte in UTF-8 text",
       "a\nok\ncaf\xE9\n",
       {},
       {"a"},
       {{"ok"}},
       "record 3 isn't valid utf-8 text \u2014 choose the file's encoding (e.g. windows-1252) in the options"},
      {"windows-1252 converted, its holes the C1 controls",
       "a\ncaf\xE9 \x80\x81\n",
       [](ReadOptions& o) { o.encoding = "windows-1252"; },
       {"a"},
       {{"caf\u00e9 \u20ac\u0081"}},
       ""},
      {"latin1 means windows-1252",
       "a\n\x80\n",
       [](ReadOptions& o) { o.encoding = " Latin1 "; },
       {"a"},
       {{"\u20ac"}},
       ""},
      {"UTF-16LE with a mark whatever the option says",
       std::string("\xFF\xFE"
                   "a\0,\0b\0\n\0\xE9\0,\0"
                   "1\0",
                   16),
       [](ReadOptions& o) { o.encoding = "windows-1252"; },
       {"a", "b"},
       {{"\u00e9", "1"}},
       ""},
      {"UTF-16BE by its label",
       std::string("\0a\0\n\0x", 6),
       [](ReadOptions& o) { o.encoding = "utf-16be"; },
       {"a"},
       {{"x"}},
       ""},
      {"a UTF-8 mark is removed", "\xEF\xBB\xBFid\n1\n", {}, {"id"}, {{"1"}}, ""},
      {"an unknown encoding",
       "a\n",
       [](ReadOptions& o) { o.encoding = "klingon\n"; },
       {},
       {},
       "unknown text encoding \"klingon\""},
      {"field limit names the record",
       "a\n" + big_field + "\n",
       [](ReadOptions& o) { o.limits.field_bytes = 1000; },
       {"a"},
       {},
       "record 2: a field is longer than the 1000 bytes limit \u2014 is a quote unbalanced? (check the quote "
       "character)"},
      {"a field at the limit is read",
       "a\n" + std::string(1001, 'y') + "\n",
       [](ReadOptions& o) { o.limits.field_bytes = 1001; },
       {"a"},
       {{std::string(1001, 'y')}},
       ""},
      {"record limit across buffer fills",
       "a,b\n" + std::string(200000, 'y') + "," + std::string(200000, 'z') + "\n",
       [](ReadOptions& o) { o.limits.record_bytes = 300000; },
       {"a", "b"},
       {},
       "record 2: the record is longer than the 300000 bytes limit \u2014 is a quote unbalanced? (check the quote "
       "character)"},
      {"header limit",
       "abc,def\n",
       [](ReadOptions& o) { o.limits.header_bytes = 7; },
       {},
       {},
       "the header row is longer than the 7 bytes limit \u2014 is this the right file, and is the first row a "
       "header?"},
      {"one field too many",
       "a,b,c\n1,2,3\n1,2,3,4\n",
       [](ReadOptions& o) { o.limits.max_columns = 3; },
       {"a", "b", "c"},
       {{"1", "2", "3"}},
       "record 3 has more than 3 fields (the limit) \u2014 is the delimiter right?"},
      {"one field too many at the end of the file",
       "a,b,c\n1,2,3,",
       [](ReadOptions& o) { o.limits.max_columns = 3; },
       {"a", "b", "c"},
       {},
       "record 2 has more than 3 fields (the limit) \u2014 is the delimiter right?"},
      {"an empty file", "", {}, {}, {}, ""},
      {"only blank lines", "\n\r\n\n", {}, {}, {}, ""},
  };
  TestFolder folder;
  for (const CsvCase& test : cases) {
    // All the cases share the assertions below, so the name tells which one failed.
    SCOPED_TRACE(test.name);
    write_bytes(folder / "data.csv", test.bytes);
    // Batches of one row, because a batch that meets a bad record fails as a whole; good rows
    // before it are delivered only if they were in earlier batches.
    const ReadAll all = read_all(folder / "data.csv", csv_options(test.adjust), 1);
    EXPECT_EQ(all.error, test.error);
    EXPECT_EQ(all.columns, test.columns);
    EXPECT_EQ(all.rows, test.rows);
  }
}

// What the formula guard wrote reads back as the texts it was given, and
// only when the reader is told the file has the guard.
TEST(CsvReader, FormulaGuardComesOffWhenTold) {
  // A mix of texts that begin like a formula, texts that merely contain a quote or an equals sign,
  // and one that already begins with a quote before a formula. That last one must come back with
  // its own quote, so no more than the added one may be removed.
  const std::vector<std::string> texts{"=1+1",   "+49 30 1234", "-5",   "@home",    "'=already quoted",
                                       "'plain", "it's",        "\t=x", " =spaced", "\"=quoted\"",
                                       "plain"};
  std::string file = "t\r\n";
  for (const std::string& text : texts) {
    // The rows come from append_csv_row and not from hand-written text, so writer and reader are
    // held to the same rule.
    append_csv_row({nlohmann::json(text)}, {}, true, ',', file);
    file += "\r\n";
  }
  TestFolder folder;
  write_bytes(folder / "excel.csv", file);
  Rows expected;
  for (const std::string& text : texts) expected.push_back({text});
  EXPECT_EQ(read_all(folder / "excel.csv", csv_options([](ReadOptions& o) { o.formula_guard = true; })).rows, expected);
  // Without the option the added quote is data and stays in the text.
  const Rows unguarded = read_all(folder / "excel.csv", csv_options()).rows;
  // Stops the test here if rows are missing, since the lines below index into them.
  ASSERT_EQ(unguarded.size(), texts.size());
  EXPECT_EQ(unguarded[0], Names{"'=1+1"});
  EXPECT_EQ(unguarded[6], Names{"it's"});
}

// The import's row feed hands the same rows back batch after batch: what a row held before must never show
// through (a longer text, a null, a wider row), and a bad record fails as it does in a fresh batch.
TEST(CsvReader, RefilledBatchesReadAsFreshOnes) {
  const std::string long_text(100, 'y');
  // Each row differs from the one before in a way that could leave traces: a 100-byte text is
  // followed by a short one, then by a Null; an empty quoted text follows "x"; a fourth cell
  // appears and the next row has just one. The seventh data row holds a byte that is not UTF-8.
  const std::string text = "a,b,c\n" + long_text + ",,1\nshort,x,2\n,\"\",3,extra\nz\n" + long_text +
                           ",\"q\"\"\",\n1,2,3\nbad \xFF,1,2\nafter,1,2\n";
  TestFolder folder;
  write_bytes(folder / "data.csv", text);
  // The six good rows divide evenly by 1, 2 and 3, so the bad row is the first of its batch each
  // time and all six arrive before the failure. Another size, such as 4, would lose the good rows
  // that share its batch.
  for (const std::size_t batch : {1, 2, 3}) {
    SCOPED_TRACE(batch);
    const ReadAll fresh = read_all(folder / "data.csv", csv_options(), batch);
    auto source = read_import_rows(folder / "data.csv", csv_options());
    ASSERT_TRUE(source);
    Rows refilled;
    std::string error;
    // Declared outside the loop on purpose: handing the same vector back is what is being tested.
    std::vector<ImportRow> rows;
    while (true) {
      auto filled = (*source)->refill_batch(rows, batch);
      if (!filled) {
        error = filled.error().message;
        break;
      }
      // An empty batch without an error is the end of the file.
      if (rows.empty()) break;
      EXPECT_LE(rows.size(), batch);
      for (const ImportRow& row : rows) {
        std::vector<std::string> cells;
        for (const ImportValue& value : row) cells.push_back(shown(value));
        refilled.push_back(std::move(cells));
      }
    }
    EXPECT_EQ(refilled, fresh.rows);
    EXPECT_EQ(error, fresh.error);
    // The row after the bad one is never reached, so the count stays at six; checking it, and that
    // there is an error, keeps two equally empty results from passing as a match.
    EXPECT_EQ(fresh.rows.size(), 6u);
    EXPECT_NE(error, "");
  }
}

TEST(CsvReader, DelimiterTexts) {
  // The tab can be given as a word, as backslash and t, or as the byte itself.
  const std::vector<std::pair<std::string, std::string>> accepted{
      {"tab", "\t"}, {"\\t", "\t"}, {"\t", "\t"}, {";", ";"}, {"|", "|"}};
  for (const auto& [text, byte] : accepted) {
    auto delimiter = parse_csv_delimiter(csv_options([&](ReadOptions& o) { o.delimiter = text; }));
    ASSERT_TRUE(delimiter) << text;
    EXPECT_EQ(std::string(1, *delimiter), byte);
  }
  // In turn: two bytes, none, a line break, the quote character in force, and one character that
  // takes two bytes in UTF-8. All of them get the same message, with the text shown in quotes and
  // the line break escaped.
  const std::vector<std::pair<std::string, std::string>> refused{
      {";;", "\";;\""}, {"", "\"\""}, {"\n", "\"\\n\""}, {"\"", "\"\\\"\""}, {"\xC3\xA9", "\"\xC3\xA9\""}};
  for (const auto& [text, shown_as] : refused) {
    auto delimiter = parse_csv_delimiter(csv_options([&](ReadOptions& o) { o.delimiter = text; }));
    ASSERT_FALSE(delimiter) << text;
    EXPECT_EQ(delimiter.error().message, "the CSV delimiter must be one character (got " + shown_as + ")");
  }
}

TEST(CsvReader, RecordNumbersCountRecordsNotLines) {
  TestFolder folder;
  // The quoted field covers three lines but is one record, so the header is 1, that field 2 and
  // the open quote 3, although it stands on the sixth line.
  write_bytes(folder / "data.csv", "a\n\"x\ny\nz\"\n\n\"open\n");
  const ReadAll all = read_all(folder / "data.csv", csv_options());
  EXPECT_EQ(all.error, "the file ends inside a quoted field (record 3): a quote is unbalanced");
}

TEST(CsvReader, RecordsAcrossBufferFills) {
  // Records, quotes and a CR LF pair that straddle the 256 KiB buffer edge.
  std::string text = "a,b\r\n";
  std::size_t rows = 0;
  // Three windows' worth of text makes the parser cross several buffer edges. Row 0 takes 15 bytes
  // and rows get longer as their numbers gain digits, which shifts where the edges fall within a
  // record.
  while (text.size() < 3 * kTextBufferBytes) {
    text += "\"q" + std::to_string(rows) + "\"\"\",plain" + std::to_string(rows) + "\r\n";
    ++rows;
  }
  TestFolder folder;
  write_bytes(folder / "data.csv", text);
  const ReadAll all = read_all(folder / "data.csv", csv_options(), 1000);
  // Asserted before the loop, which indexes the rows by number.
  ASSERT_EQ(all.error, "");
  ASSERT_EQ(all.rows.size(), rows);
  for (std::size_t row = 0; row < rows; ++row) {
    // An ASSERT, so that one slip at a buffer edge reports its first row and not the tens of
    // thousands after it.
    ASSERT_EQ(all.rows[row],
              (std::vector<std::string>{"q" + std::to_string(row) + "\"", "plain" + std::to_string(row)}))
        << row;
  }
}

TEST(CsvReader, GzipByContentUnlessTold) {
  TestFolder folder;
  // The name ends in .txt, so only the content can show that this is gzip.
  write_bytes(folder / "data.txt", gzip_bytes("a,b\n1,2\n"));
  const ReadAll decoded = read_all(folder / "data.txt", csv_options());
  EXPECT_EQ(decoded.columns, (Names{"a", "b"}));
  EXPECT_EQ(decoded.rows, (Rows{{"1", "2"}}));
  // Told not to decompress, the reader takes the gzip bytes as text. The second byte, 8B, can't
  // follow 1F in UTF-8, so the very first field fails, as record 1.
  const ReadAll raw = read_all(folder / "data.txt", csv_options([](ReadOptions& o) { o.gzip = false; }));
  EXPECT_EQ(raw.error,
            "record 1 isn't valid utf-8 text \u2014 choose the file's encoding (e.g. windows-1252) in "
            "the options");
}

TEST(CsvReader, GzipExpansionGuard) {
  TestFolder folder;
  // Four MiB of one repeated digit compress far beyond the ratio of 250, and make a single field
  // in a single record.
  write_bytes(folder / "bomb.csv.gz", gzip_bytes("a\n" + std::string(4 * ReadLimits::kMiB, '1') + "\n"));
  const auto lowered = [](std::uint64_t floor, std::uint64_t max) {
    return csv_options([=](ReadOptions& o) {
      o.limits.gzip_ratio_floor = floor;
      o.limits.gzip_max_bytes = max;
      // Raised well above the 4 MiB field, so that the field limit can't be the one to answer.
      o.limits.field_bytes = 64 * ReadLimits::kMiB;
    });
  };
  // The floor of 1 MiB lies below the 4 MiB of output, so the ratio counts; the size limit of 1
  // GiB is out of reach.
  EXPECT_EQ(read_all(folder / "bomb.csv.gz", lowered(ReadLimits::kMiB, ReadLimits::kGiB)).error,
            "couldn't read the file: the gzip file expands more than 250\u00d7 (a compression bomb?) \u2014 refusing "
            "to read it");
  // The other way round: output never gets to the 8 MiB floor, so it is the total limit of 1 MiB
  // that ends the read.
  EXPECT_EQ(read_all(folder / "bomb.csv.gz", lowered(8 * ReadLimits::kMiB, ReadLimits::kMiB)).error,
            "couldn't read the file: the gzip file expands past the 1 MB limit");
  // Below the floor any ratio is read.
  const ReadAll read = read_all(folder / "bomb.csv.gz", lowered(8 * ReadLimits::kMiB, ReadLimits::kGiB));
  EXPECT_EQ(read.error, "");
  EXPECT_EQ(read.rows.size(), 1U);
}

TEST(CsvReader, ProgressFigures) {
  TestFolder folder;
  write_bytes(folder / "data.csv", "a\n1\n2\n");
  auto source = read_import_rows(folder / "data.csv", csv_options());
  ASSERT_TRUE(source);
  // Three lines of two bytes each make 6.
  EXPECT_EQ((*source)->total_bytes(), 6U);
  // The number of rows can't be told without reading the file, so none is given.
  EXPECT_EQ((*source)->total_rows(), std::nullopt);
  // Asks for more rows than there are, so the source meets the end within this one call and the
  // byte count has to match the file size.
  ASSERT_TRUE((*source)->next_batch(100));
  EXPECT_EQ((*source)->bytes_done(), 6U);
  // Reading on after the end is allowed and gives an empty batch each time, not an error.
  auto again = (*source)->next_batch(100);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
}

TEST(RowSource, LimitTextAndColumnNames) {
  // One byte short of 1024 × 1024 is still written in bytes; from there on the units are powers of
  // 1024, so 536870912 is 512 MB.
  EXPECT_EQ(limit_text(1048575), "1048575 bytes");
  EXPECT_EQ(limit_text(1048576), "1 MB");
  EXPECT_EQ(limit_text(536870912), "512 MB");
  EXPECT_EQ(limit_text(64 * ReadLimits::kGiB), "64 GB");
  EXPECT_EQ(make_column_names(std::vector<std::string>{"id", "id", " id", "x", "id_2"}, 5),
            (Names{"id", "id_2", "id_3", "x", "id_2"}));
  // With no header the names are numbered from 1.
  EXPECT_EQ(make_column_names(std::nullopt, 3), (Names{"column1", "column2", "column3"}));
}

TEST(RowSource, EncodingLabels) {
  const std::vector<std::pair<std::string, std::string>> labels{
      {"latin1", "windows-1252"}, {"ASCII", "windows-1252"},     {"iso-8859-1", "windows-1252"},
      {" UTF8 ", "utf-8"},        {"sjis", "shift_jis"},         {"unicode", "utf-16le"},
      {"koi8", "koi8-r"},         {"iso-2022-kr", "replacement"}};
  // Labels match whatever their case and with blanks around them, and several labels lead to one
  // encoding.
  for (const auto& [label, encoding] : labels) EXPECT_EQ(whatwg_encoding_for_label(label), encoding) << label;
  EXPECT_EQ(whatwg_encoding_for_label("utf-7"), std::nullopt);
  // Two bytes give one character here, while each of the four bytes on the next line gives one of
  // its own.
  EXPECT_EQ(decode_text("\x82\xA0", "shift_jis"), "\u3042");
  EXPECT_EQ(decode_text("\xC1\xEB\xE8\xFF", "windows-1251"), "\u0411\u043b\u0438\u044f");
  // The mark FF FE wins over the encoding passed in and is removed. The length 4 is given because
  // the text holds a zero byte, which would end it early, and the literal is split because the
  // letter a after \xFE would be read as part of the hex escape.
  EXPECT_EQ(decode_text(std::string("\xFF\xFE"
                                    "a\0",
                                    4),
                        "utf-8"),
            "a");
}

}  // namespace
}  // namespace pelmar
