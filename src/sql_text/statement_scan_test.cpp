/*
 * Pins the lexical pass, the mode lists, the splitter and the word reader with small literal
 * inputs. The main table gives each text a mode, the normalized result and a mask written as a
 * string of digits, and runs scan_sql and mark_code separately over the same input. The remaining
 * tests call the other functions directly, among them the quote helpers that the lexer itself
 * uses. No state is shared between tests apart from the constant modes.
 */
#include "sql_text/statement_scan.hpp"

#include <gtest/gtest.h>

#include "records/connection_config.hpp"

namespace pelmar {
namespace {

// The two flags are backslash escapes and ANSI quotes, in that order. Two constants that differ in
// one flag let the table run the same text both ways.
constexpr LexMode kMysql{true, false, LexDialect::mysql};
constexpr LexMode kMysqlPlain{false, false, LexDialect::mysql};
constexpr LexMode kMysqlAnsi{true, true, LexDialect::mysql};
constexpr LexMode kPostgres{false, false, LexDialect::postgres};
constexpr LexMode kPostgresEscapes{true, false, LexDialect::postgres};
constexpr LexMode kSqlite{false, false, LexDialect::sqlite};
constexpr LexMode kMssql{false, false, LexDialect::mssql};

// Prints the mask as one digit per source byte, so a failing comparison shows where the readings
// part. The mask starts at zero because mark_code sets ones only.
std::string mask_text(std::string_view text, LexMode mode) {
  CodeMask mask(text.size(), 0);
  mark_code(text, mode, mask);
  std::string out;
  for (std::uint8_t byte : mask) out.push_back(byte ? '1' : '0');
  return out;
}

// The mask is measured in bytes of the source and the normalized text is not, so the two strings
// often differ in length.
struct ScanCase {
  std::string_view text;
  LexMode mode;
  std::string_view normalized;
  std::string_view mask;  // empty: not checked
  bool conditional = false;
};

TEST(ScanSql, ReducesTextToItsCode) {
  // Many rows repeat a text under another mode. In 'a\'b'c with escapes the string runs to byte 6
  // and only c is code. Without them it ends after byte 3, b is code, and the quote at 5 opens a
  // string that never closes, which gives " b " and the mask 0000100.
  const std::vector<ScanCase> cases = {
      {"", kMysql, "", ""},
      {"SELECT 1", kSqlite, "select 1", "11111111"},
      {"a'b'c", kSqlite, "a c", "10001"},
      {"a'b''c'd", kSqlite, "a d", "10000001"},
      {"a'b", kSqlite, "a ", "100"},
      {"SELECT 1 -- x", kMysql, "select 1 ", "1111111110000"},
      {"SELECT 1--1", kMysql, "select 1--1", "11111111111"},
      {"1--", kMysql, "1", "100"},
      {"1--\x7F", kMysql, "1", "1000"},
      {"a -- x\nb", kPostgres, "a \nb", "11000011"},
      {"a # x\nb", kMysql, "a \nb", "1100011"},
      {"a # x\nb", kPostgres, "a # x\nb", "1111111"},
      {"a/*x*/b", kSqlite, "a b", "1000001"},
      {"a/* /* */ */b", kPostgres, "a b", "1000000000001"},
      {"a/* /* */ */b", kMysql, "a  */b", "1000000001111"},
      {"a/* /* */ */b", kSqlite, "a  */b", "1000000001111"},
      {"a/* /* */ */b", kMssql, "a b", "1000000000001"},
      {"/*!50000 X */", kMysql, "  x  ", "0000000011100", true},
      {"/*! X */", kMysql, "  x  ", "00011100", false},
      {"/*M! X */", kMysql, "  x  ", "000011100", true},
      {"a*/b", kMysql, "a*/b", "1111"},
      {"'a\\'b'c", kMysql, " c", "0000001"},
      {"'a\\'b'c", kMysqlPlain, " b ", "0000100"},
      {"\"a\\\"b\"c", kMysql, " c", "0000001"},
      {"\"a\\\"b\"c", kMysqlAnsi, " b ", "0000100"},
      {"`a``b`c", kMysql, " c", "0000001"},
      {"`a`c", kPostgres, "`a`c", "1111"},
      {"[a]]b]c", kMssql, " c", "0000001"},
      {"[a]]b]c", kSqlite, " ]b]c", "0001111"},
      {"[a]c", kPostgres, "[a]c", "1111"},
      {"$$a$$b", kPostgres, " b", "000001"},
      {"$x$a$y$b$x$c", kPostgres, " c", "000000000001"},
      {"$X$a$x$", kPostgres, " ", "0000000"},
      {"a$$b$$", kPostgres, "a$$b$$", "111111"},
      {"$1", kPostgres, "$1", "11"},
      {"$a b$", kPostgres, "$a b$", "11111"},
      {"$", kPostgres, "$", "1"},
      {"$ab", kPostgres, "$ab", "111"},
      {"$$a$$", kMysql, "$$a$$", "11111"},
      {"E'\\''x", kPostgres, "e x", "100001"},
      {"xe'\\'", kPostgres, "xe ", "11000"},
      {"X'\\'y'", kPostgresEscapes, "x y ", "100010"},
      {"'\\'y'", kPostgresEscapes, " ", "00000"},
      {"'\\'y'", kPostgres, " y ", "00010"},
      {"ÉA", kSqlite,
       "\xC3\x83\xC2\x89"
       "a",
       "111"},
  };
  for (const ScanCase& test_case : cases) {
    const ScannedSql scanned = scan_sql(test_case.text, test_case.mode);
    EXPECT_EQ(scanned.normalized, test_case.normalized) << test_case.text;
    EXPECT_EQ(scanned.has_conditional_comment, test_case.conditional) << test_case.text;
    // An empty expected mask skips the check, which also covers the row with the empty text.
    if (!test_case.mask.empty()) {
      EXPECT_EQ(mask_text(test_case.text, test_case.mode), test_case.mask) << test_case.text;
    }
  }
}

// The input mixes a well-formed two-byte character with two stray bytes, and each of the four
// bytes is encoded separately. The result ends in two spaces: one from the source and one in place
// of the string.
TEST(ScanSql, NormalizedTextIsValidUtf8ThatNeverSpellsAKeyword) {
  const std::string text = "SELECT \xD0\x94\xFF\x80 'x'";
  const ScannedSql scanned = scan_sql(text, kSqlite);
  EXPECT_EQ(scanned.normalized, "select \xC3\x90\xC2\x94\xC3\xBF\xC2\x80  ");
}

// The text is five bytes long. With escapes the second quote belongs to the string, which never
// closes, so no byte is code. Without them the string ends after byte 3 and the b at index 4 is
// code. Redis gets one mask, as SQLite does.
TEST(CodeMasks, GivesOneMaskPerModeOfTheEngine) {
  const std::string text = "'a\\'b";
  const auto masks = code_masks(text, Engine::mysql);
  ASSERT_EQ(masks.size(), 4u);
  EXPECT_EQ(masks[0], CodeMask({0, 0, 0, 0, 0}));
  EXPECT_EQ(masks[1], CodeMask({0, 0, 0, 0, 1}));
  EXPECT_EQ(code_masks(text, Engine::postgres).size(), 2u);
  EXPECT_EQ(code_masks(text, Engine::sqlite).size(), 1u);
  EXPECT_EQ(code_masks(text, Engine::redis).size(), 1u);
  EXPECT_EQ(code_masks(text, Engine::mssql).size(), 1u);
}

// Callers may rely on the position of a mode, so the order is checked and not just the content.
// Redis has no rules of its own and must resolve to SQLite in both functions.
TEST(LexModes, ListEachEnginesReadingsDefaultFirst) {
  EXPECT_EQ(lex_modes(Engine::mysql)[0], (LexMode{true, false, LexDialect::mysql}));
  EXPECT_EQ(lex_modes(Engine::mysql)[3], (LexMode{false, true, LexDialect::mysql}));
  EXPECT_EQ(lex_modes(Engine::postgres)[1], (LexMode{true, false, LexDialect::postgres}));
  EXPECT_EQ(lex_modes(Engine::redis)[0], (LexMode{false, false, LexDialect::sqlite}));
  EXPECT_EQ(lex_dialect_of(Engine::redis), LexDialect::sqlite);
  EXPECT_EQ(lex_dialect_of(Engine::mssql), LexDialect::mssql);
}

// Compares closed and unclosed forms of nearly the same text. In 'a'' the last two quotes form a
// pair, so nothing closes the string and there is no end position. 'a\'b' ends at 6 with escapes
// and at 4 without. The prefix checks cover E, an E that belongs to a longer identifier, X, and a
// quote at the very start of the text.
TEST(QuotedConstructEnd, TellsAnUnclosedConstructFromAClosedOne) {
  EXPECT_EQ(quoted_construct_end("'a''b' c", 0, '\'', false), 6u);
  EXPECT_EQ(quoted_construct_end("'a\\'b'", 0, '\'', true), 6u);
  EXPECT_EQ(quoted_construct_end("'a\\'b'", 0, '\'', false), 4u);
  EXPECT_EQ(quoted_construct_end("'a''", 0, '\'', false), std::nullopt);
  EXPECT_EQ(quoted_construct_end("'a\\'", 0, '\'', true), std::nullopt);
  EXPECT_EQ(quoted_construct_end("[a]]b", 0, ']', false), std::nullopt);
  EXPECT_TRUE(postgres_quote_escapes("E'x'", 1, false));
  EXPECT_FALSE(postgres_quote_escapes("xE'x'", 2, false));
  EXPECT_FALSE(postgres_quote_escapes("X'x'", 1, true));
  EXPECT_TRUE(postgres_quote_escapes("'x'", 0, true));
}

TEST(SplitStatements, CutsAtTopLevelSemicolons) {
  using Pieces = std::vector<std::string_view>;
  EXPECT_EQ(split_statements(""), Pieces{});
  EXPECT_EQ(split_statements("a; ;b ;"), (Pieces{"a", "b"}));
  // These byte pairs are what the lexical pass makes of 0xA0 and 0x85, and trimming has to remove
  // them like plain spaces.
  EXPECT_EQ(split_statements(" a \xC2\xA0;\xC2\x85 b"), (Pieces{"a", "b"}));
  // The parenthesized semicolon brings the second set of pieces, so "b" is expected twice.
  EXPECT_EQ(split_statements("a (1; 2); b"), (Pieces{"a (1; 2)", "b", "a (1", "2)", "b"}));
  EXPECT_EQ(split_statements(")) a; b"), (Pieces{")) a", "b"}));
  // The parentheses never close, so the first pass returns the whole text as one piece, and "b"
  // appears by itself only through the second pass.
  EXPECT_EQ(split_statements("(((a; b"), (Pieces{"(((a; b", "(((a", "b"}));
}

// "into" starts at 13, after six letters, a space, the parenthesized x_1 and a tab. Its next
// visible byte is the t of the following word, reached across a line feed, a form feed and a
// space. The last word has no visible byte after it, which is an empty optional and not a zero
// byte.
TEST(StatementWords, RecordsOffsetsAndTheNextVisibleByte) {
  const auto words = statement_words("insert (x_1)\tinto\n\f t9");
  ASSERT_EQ(words.size(), 4u);
  EXPECT_EQ(words[0].text, "insert");
  EXPECT_EQ(words[0].offset, 0u);
  EXPECT_EQ(words[0].next_visible, '(');
  EXPECT_EQ(words[1].text, "x_1");
  EXPECT_EQ(words[1].next_visible, ')');
  EXPECT_EQ(words[2].text, "into");
  EXPECT_EQ(words[2].offset, 13u);
  EXPECT_EQ(words[2].next_visible, 't');
  EXPECT_EQ(words[3].text, "t9");
  EXPECT_EQ(words[3].next_visible, std::nullopt);
  EXPECT_TRUE(statement_words(" ( ) ").empty());
}

}  // namespace
}  // namespace pelmar
