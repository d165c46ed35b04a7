/*
 * Checks how query files are decoded, how their header lines are parsed and rewritten, and how
 * they are written to disk. The first two tests run tables of cases: bytes against the expected
 * text or refusal, then text against the parsed header, its end and the rewritten file. The last
 * test goes through a real folder, writing with write_library_file and reading back both raw and
 * decoded. Messages and offsets are compared exactly, so a change of wording or of header layout
 * shows up here.
 */
#include "library/query_file.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "library/library_test_support.hpp"

namespace pelmar {
namespace {

namespace fs = std::filesystem;
using library_test::read_bytes;
using library_test::write_file;

// The tail shared by the expected refusals; the whole message is compared, so this must match the
// decoder's text to the byte.
constexpr std::string_view kSaveHint = ". Save it as UTF-8 (or UTF-16 with a byte-order mark) and try again.";

TEST(QueryFile, Decoding) {
  // Cases with NUL bytes pass an explicit length, since a plain literal would end at the first
  // one. Positions in messages count bytes from 0: in select 'caf\xE9' the bad byte follows 11
  // others, hence position 11.
  const struct {
    std::string bytes;
    std::string text;    // when decoded
    std::string reason;  // when refused
  } cases[] = {
      {"", "", ""},
      {"\xFF\xFE", "", ""},
      {"\xEF\xBB\xBF", "", ""},
      {"\xEF\xBB\xBFselect 'é'", "select 'é'", ""},
      {std::string("\xFF\xFEs\0\xE9\0", 6), "sé", ""},
      {std::string("\xFE\xFF\0s\xD8\x3D\xDE\x00", 8), "s😀", ""},
      {"\xEF\xBB\xBF\xE9", "", "it isn't valid UTF-8 text"},
      {std::string("\xFF\xFEs\0\0", 5), "", "it is cut off in the middle of a UTF-16 character"},
      {std::string("\xFF\xFE\x00\xDC", 4), "", "it isn't valid UTF-16 text"},
      {"select 'caf\xE9' ", "",
       "it isn't UTF-8 text (invalid byte at position 11; is it in a legacy encoding such as Windows-1252?)"},
      {"\xEF\xBB", "",
       "it isn't UTF-8 text (invalid byte at position 0; is it in a legacy encoding such as Windows-1252?)"},
  };
  for (const auto& decode_case : cases) {
    auto text = decode_library_text(decode_case.bytes, "q.sql");
    // An empty reason marks a case that must decode, so a lone byte-order mark is expected to give
    // empty text, not an error.
    if (decode_case.reason.empty()) {
      ASSERT_TRUE(text) << text.error().message;
      EXPECT_EQ(*text, decode_case.text);
    } else {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error().kind, ErrorKind::queryError);
      EXPECT_EQ(text.error().message, "“q.sql” can't be opened: " + decode_case.reason + std::string(kSaveHint));
    }
  }
}

TEST(QueryFile, HeadersAndBodiesRoundTrip) {
  const struct {
    std::string text;
    LibraryHeader header;
    std::size_t header_end;
    std::string replaced;  // replace_library_header with the parsed header
  } cases[] = {
      {"select 1", {}, 0, "select 1"},
      {"-- name: Daily", {"Daily", {}, {}, {}, {}, {}}, 14, "-- name: Daily\n"},
      {"--NAME :  Daily \r\n-- param: :limit INT = 100 = x\r\nselect 1\r\n-- name: body\r\n",
       {"Daily", {}, {}, {{"limit", "int", "100 = x"}}, {}, {}},
       50,
       "-- name: Daily\r\n-- param: limit int = 100 = x\r\nselect 1\r\n-- name: body\r\n"},
      {"\xEF\xBB\xBF-- todo: fix\n-- chart: d.vl.json\n\n-- name: after blank\n",
       {{}, {}, {}, {}, "d.vl.json", {{"todo", "fix"}}},
       36,
       "-- chart: d.vl.json\n-- todo: fix\n\n-- name: after blank\n"},
      {"-- name:\n-- name: second\n-- param: =only default\n -- name: indented\n",
       {"second", {}, {}, {{"", std::nullopt, "only default"}}, {}, {}},
       49,
       "-- name: second\n-- param:  = only default\n -- name: indented\n"},
      {"-- 1key: x\n", {}, 0, "-- 1key: x\n"},
      {"-- a comment sentence\nselect 1\n", {}, 0, "-- a comment sentence\nselect 1\n"},
      {"-- name: a\nselect '\xC3\xA9'\r\n", {"a", {}, {}, {}, {}, {}}, 11, "-- name: a\nselect '\xC3\xA9'\r\n"},
  };
  for (const auto& file_case : cases) {
    const ParsedHeader parsed = parse_library_header(file_case.text);
    EXPECT_EQ(parsed.header, file_case.header) << file_case.text;
    EXPECT_EQ(parsed.header_end, file_case.header_end) << file_case.text;
    EXPECT_EQ(replace_library_header(file_case.text, parsed.header), file_case.replaced) << file_case.text;
  }
  // A line without a colon, or with a space inside its key, is no header line; a valid key is
  // lower-cased and tabs around key and value are trimmed.
  EXPECT_EQ(parse_header_line("--name"), std::nullopt);
  EXPECT_EQ(parse_header_line("-- my key: v"), std::nullopt);
  EXPECT_EQ(parse_header_line("--\tKey-1_b\t:\t v "), (std::pair<std::string, std::string>{"key-1_b", "v"}));
}

TEST(QueryFile, WritesExactBytesAtomically) {
  library_test::TestFolder folder;
  const fs::path file = folder / "q.sql";
  write_file(file, std::string("\xFF\xFE-\0-\0", 6));
  auto text = read_library_text(file);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "--");
  // Each round overwrites the same file. The samples mix CRLF, a lone CR and a four-byte
  // character, so any newline or encoding conversion would fail the comparison.
  for (const std::string& bytes :
       {std::string("-- name: x\r\nselect 1\r\n"), std::string("a\rb\n\n"), std::string("select '\xF0\x9F\x98\x80'")}) {
    ASSERT_TRUE(write_library_file(file, bytes));
    EXPECT_EQ(read_bytes(file), bytes);
    EXPECT_EQ(*read_library_text(file), bytes);
  }
  EXPECT_TRUE(library_test::read_bytes(file).size() > 0);
  EXPECT_EQ(write_library_file("q.sql", "x").error().message, "file has no folder");
  EXPECT_EQ(read_library_text(folder / "missing.sql").error().kind, ErrorKind::internal);
  // After several writes the folder may hold only the target: a temporary file left behind would
  // appear in this list.
  std::vector<std::string> leftovers;
  for (const auto& entry : fs::directory_iterator(folder.path())) leftovers.push_back(entry.path().filename());
  EXPECT_EQ(leftovers, std::vector<std::string>{"q.sql"});
}

}  // namespace
}  // namespace pelmar
