/*
 * Runs the argument parser and its helpers over tables of inputs, each with the result or message
 * expected. Most messages are compared whole, so rewording one in the parser means changing its
 * row here; where the system supplies the reason, only the start is compared. Two tests write real
 * files, in temporary folders that carry the process id and a prefix of their own, so that runs
 * side by side don't meet, and remove them at the end.
 */
#include "cli/cli_args.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace pelmar {
namespace {

using Args = std::vector<std::string>;

// The parser stops at the first fault, so the words ahead of it in a row must be acceptable. Rows
// about missing or clashing options get through the whole loop and fail in final_check, which
// makes them depend on the order of its checks.
TEST(CliArgs, UsageErrorsAsTyped) {
  const struct {
    Args arguments;
    std::string_view message;
  } cases[] = {
      {{}, "unknown command \"\" (export or import)"},
      {{"Export"}, "unknown command \"Export\" (export or import)"},
      {{"export", "--bogus"}, "unknown option --bogus"},
      {{"export", "--help", "--bogus"}, "unknown option --bogus"},
      {{"export", "--bogus=1"}, "unknown option --bogus"},
      {{"export", "-o=x.csv"}, "unknown option -o=x.csv"},
      {{"export", ""}, "unexpected argument \"\""},
      {{"export", "stray\tword"}, "unexpected argument \"stray\\tword\""},
      {{"export", "--sql", "--out", "x.csv"}, "unexpected argument \"x.csv\""},
      {{"import", "-c", "db", "--out"}, "--out is an export option"},
      {{"export", "--create"}, "--create is an import option"},
      {{"export", "-c"}, "--connection needs a value"},
      {{"import", "--mode", "Merge"}, "--mode \"merge\": insert, upsert or truncate"},
      {{"export", "--param", "x"}, "--param \"x\": expected name=value"},
      {{"export", "-p", "=5"}, "--param \"=5\": the name is empty"},
      {{"export", "-p", " :$@ =5"}, "--param \" :$@ =5\": the name is empty"},
      {{"export", "--connection", "   ", "--sql", "select 1", "-o", "x.csv"}, "--connection is required"},
      {{"export", "-c", "db", "-o", "x.csv"}, "give exactly one of --sql, --sql-file or --table"},
      {{"export", "-c", "db", "--sql", "s", "-t", "t", "-o", "x.csv"},
       "give exactly one of --sql, --sql-file or --table"},
      {{"export", "-c", "db", "--sql", "select 1"}, "--out is required"},
      {{"export", "-c", "db", "-t", "t", "-o", "x.csv", "-p", "a=1"}, "--param applies to --sql / --sql-file"},
      {{"import", "-c", "db", "-i", "f.csv"}, "--table is required"},
      {{"import", "-c", "db", "-t", "t"}, "--file is required"},
      {{"import", "-c", "db", "-t", "t", "-i", "f.csv", "--mode", "upsert"},
       "--mode upsert needs --key <column> (a unique key of the table)"},
      {{"import", "-c", "db", "-t", "t", "-i", "f.csv", "--mode", "upsert", "--key", " , "},
       "--mode upsert needs --key <column> (a unique key of the table)"},
      {{"import", "-c", "db", "-t", "t", "-i", "f.csv", "--create", "--mode", "upsert", "--key", "id"},
       "--create makes a new table: --mode must be insert"},
  };
  for (const auto& item : cases) {
    auto parsed = parse_cli_args(item.arguments);
    // An assertion, because the next line reads error(), which a successful parse doesn't have.
    // The printed arguments tell which row failed.
    ASSERT_FALSE(parsed) << ::testing::PrintToString(item.arguments);
    EXPECT_EQ(parsed.error().message, item.message) << ::testing::PrintToString(item.arguments);
  }
}

TEST(CliArgs, ValuesAsStored) {
  auto help = parse_cli_args({"export", "-h"});
  ASSERT_TRUE(help);
  EXPECT_TRUE(help->help);

  // Covers the less obvious readings: an empty --out is present, a flag ignores the text after
  // '=', and --file and -i are one option, so the later q.sql stays. On an export that option
  // fills sql_file and leaves file unset.
  auto exported = parse_cli_args({"export", "-c", "db", "--out=", "--gzip=no", "--file", "a.sql", "-i", "q.sql",
                                  "--format", "CSV", "-p", ":id=5", "--param", "a=b=c", "--param", " $n = x "});
  ASSERT_TRUE(exported) << exported.error().message;
  EXPECT_EQ(exported->out, std::filesystem::path());
  EXPECT_TRUE(exported->gzip);
  EXPECT_EQ(exported->sql_file, std::filesystem::path("q.sql"));
  EXPECT_FALSE(exported->file);
  EXPECT_EQ(exported->format, "csv");
  // Only the name is trimmed and loses its marks, so " $n = x " keeps the spaces around x. The
  // second '=' of "a=b=c" belongs to the value.
  const std::vector<std::pair<std::string, std::string>> params{{"id", "5"}, {"a", "b=c"}, {"n", " x "}};
  EXPECT_EQ(exported->params, params);

  auto kept_last = parse_cli_args({"export", "-c", "db", "--sql", "a", "--sql", "b", "-o", "x"});
  ASSERT_TRUE(kept_last);
  EXPECT_EQ(kept_last->sql, "b");

  // The keys come from two options and a list with an empty piece, and end up as one list in the
  // order typed.
  auto imported = parse_cli_args({"import", "-c", "db", "-t", "t", "-i", "f.csv", "--key", "a, b,,c", "--key", "d",
                                  "--mode", "REPLACE", "--no-header", "--yes-production", "-d", "tab"});
  ASSERT_TRUE(imported) << imported.error().message;
  EXPECT_EQ(imported->keys, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(imported->mode, ImportMode::truncate);
  EXPECT_EQ(imported->file, std::filesystem::path("f.csv"));
  EXPECT_TRUE(imported->no_header);
  EXPECT_TRUE(imported->yes_production);
  // Stored as typed; cli_read_options turns the word into a tab character later.
  EXPECT_EQ(imported->delimiter, "tab");

  // Keys with insert are passed on; only upsert needs them.
  auto keys_on_insert = parse_cli_args({"import", "-c", "db", "-t", "t", "-i", "f", "--key", "id", "--mode", "append"});
  ASSERT_TRUE(keys_on_insert);
  EXPECT_EQ(keys_on_insert->mode, ImportMode::insert);
}

TEST(CliArgs, ExportFormatFromOptionOrFileName) {
  const struct {
    std::optional<std::string> format;
    std::string out;
    bool gzip;
    // Unset in the rows that must fail, where message is compared instead.
    std::optional<ExportFormat> expected;
    bool expected_gzip;
    std::string_view message;
  } cases[] = {
      {{}, "dir/out.CSV.GZ", false, ExportFormat::csv, true, ""},
      {{}, "rows.jsonl", false, ExportFormat::ndjson, false, ""},
      {{}, "rows.parquet", false, ExportFormat::parquet, false, ""},
      {"tsv", "rows.txt", true, ExportFormat::tsv, true, ""},
      {{},
       "report",
       false,
       {},
       false,
       "can't tell the format from \"report\": add --format (csv, tsv, json, ndjson, xlsx, parquet, sql)"},
      {{},
       ".csv",
       false,
       {},
       false,
       "can't tell the format from \".csv\": add --format (csv, tsv, json, ndjson, xlsx, parquet, sql)"},
      {{},
       "a.doc.gz",
       false,
       {},
       false,
       "can't tell the format from \"a.doc.gz\": add --format (csv, tsv, json, ndjson, xlsx, parquet, sql)"},
      {{}, "book.xlsx.gz", false, {}, false, kGzipOnlyForText},
      {"parquet", "x", true, {}, false, kGzipOnlyForText},
      {"xml", "x.csv", false, {}, false, kUnsupportedExportFormat},
  };
  // The row with tsv and rows.txt shows that --format makes the extension irrelevant. For a.doc.gz
  // the ending .gz is taken off, doc is no known format, and the message still quotes the full
  // name.
  for (const auto& item : cases) {
    auto resolved = resolve_export_format(item.format, item.out, item.gzip);
    if (item.expected) {
      ASSERT_TRUE(resolved) << item.out << ": " << resolved.error().message;
      EXPECT_EQ(resolved->format, *item.expected) << item.out;
      EXPECT_EQ(resolved->gzip, item.expected_gzip) << item.out;
    } else {
      ASSERT_FALSE(resolved) << item.out;
      EXPECT_EQ(resolved.error().message, item.message);
    }
  }
}

TEST(CliArgs, QueryFileAndTableName) {
  const auto folder = std::filesystem::temp_directory_path() / ("pelmar-cli-args-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const auto file = folder / "q.sql";
  // Rewrites the same file for each case. The temporary stream is closed at the end of its
  // statement, so the content is on its way to the file before it is read back.
  const auto read = [&](std::string_view content) {
    std::ofstream(file, std::ios::binary) << content;
    return read_query_file(file);
  };
  // Two byte-order marks, spaces and semicolons leave no statement once all are stripped.
  EXPECT_EQ(read("\xEF\xBB\xBF\xEF\xBB\xBF  ;;").error().message, file.string() + " is empty");
  EXPECT_EQ(*read("select 1;;  \n"), "select 1");
  EXPECT_EQ(*read("select 1 ; ;"), "select 1 ;");
  // The byte 0xff can't occur in UTF-8. rfind with position 0 looks at the start only, so a result
  // of 0 means that the message begins with this text.
  EXPECT_EQ(read("select '\xff'").error().message.rfind("can't read " + file.string() + ": ", 0), 0u);
  // One byte over the limit and nothing but spaces: the size is tested before the text is
  // stripped, so the message is about size, not emptiness.
  EXPECT_EQ(read(std::string(kMaxQueryFileBytes + 1, ' ')).error().message,
            file.string() + " is over 16 MB: that's not a query");
  EXPECT_EQ(read_query_file(folder / "none.sql").error().message.rfind("can't open ", 0), 0u);
  std::filesystem::remove_all(folder);

  // "a." has nothing after its dot and so stays whole, "a.b.c" splits at the first dot only, and
  // the last row needs spaces removed before the quotes.
  const struct {
    std::string_view text;
    std::optional<std::string> schema;
    std::string name;
  } tables[] = {{"[dbo].[Orders]", "dbo", "Orders"},
                {"orders", {}, "orders"},
                {"a.", {}, "a."},
                {"a.b.c", "a", "b.c"},
                {" \"s\" . `t` ", "s", "t"}};
  for (const auto& item : tables) {
    const TableInfo table = parse_table_name(item.text);
    EXPECT_EQ(table.schema, item.schema) << item.text;
    EXPECT_EQ(table.name, item.name) << item.text;
  }
}

// An unset format marks a text that must be refused. "CSV" is one of them, because
// parse_import_format expects text that set_value has already lowered.
TEST(CliArgs, ImportReadOptions) {
  const struct {
    std::string_view text;
    std::optional<ImportFormat> format;
  } formats[] = {{"csv", ImportFormat::csv},
                 {"tsv", ImportFormat::csv},
                 {"jsonl", ImportFormat::ndjson},
                 {"excel", ImportFormat::xlsx},
                 {"parquet", ImportFormat::parquet},
                 {"CSV", {}},
                 {"xml", {}}};
  for (const auto& item : formats) {
    auto parsed = parse_import_format(item.text);
    if (item.format) {
      EXPECT_EQ(parsed.value(), *item.format) << item.text;
    } else {
      EXPECT_EQ(parsed.error().message,
                "unknown import format \"" + std::string(item.text) + "\" (csv, tsv, json, ndjson, xlsx, parquet)");
    }
  }

  const auto folder = std::filesystem::temp_directory_path() / ("pelmar-cli-read-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const auto file = folder / "rows.txt";
  // Semicolons separate the sample, so the first check below shows what detection finds and the
  // later ones show a typed value replacing it.
  std::ofstream(file) << "a;b\n1;2\n";
  // Goes through parse_cli_args rather than filling CliOptions by hand, so both steps are tested
  // together. The fixed arguments are those an import can't do without.
  const auto read = [&](Args extra) {
    Args arguments{"import", "-c", "db", "-t", "t", "-i", file.string()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return cli_read_options(parse_cli_args(arguments).value(), file);
  };
  EXPECT_EQ(read({})->delimiter, ";");
  EXPECT_EQ(read({"-f", "tsv"})->delimiter, "\t");
  // In C++ source this is a backslash and the letter t, two characters, as a shell would pass them
  // on.
  EXPECT_EQ(read({"-d", "\\t"})->delimiter, "\t");
  EXPECT_EQ(read({"-d", "TAB"})->delimiter, "\t");
  EXPECT_EQ(read({"-d", "|"})->delimiter, "|");
  // The sheet name is stored although the sample is plain text, as cli_read_options copies it
  // whatever the format.
  const auto all = read({"--no-header", "--null", "NA", "--encoding", "latin1", "--sheet", "S"});
  EXPECT_FALSE(all->header);
  EXPECT_EQ(all->null_token, "NA");
  EXPECT_EQ(all->encoding, "latin1");
  EXPECT_EQ(all->sheet, "S");
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace pelmar
