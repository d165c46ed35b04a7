/*
 * Checks the text library against literal inputs and expected outputs, mostly as tables of cases
 * walked by one loop that prints the input on a failure. Non-ASCII text is mostly spelled in hex
 * escapes so that the exact bytes show; a literal is split in two where the next character would
 * be read as one more hex digit. The byte-word helpers are compared with a plain loop over a large
 * grid of words instead. The tests share no state and can run in any order.
 */
#include "text/text.hpp"

#include "text/byte_words.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <vector>

namespace pelmar {
namespace {

// Every byte value at every place of a word of each filler, against a byte-by-byte look: the borrow of one
// byte into the next is what such tests get wrong.
TEST(ByteWords, AnswerAsALookAtEachByte) {
  // The fillers sit on and beside the limits tested below: 0x1F, 0x20 and 0x21 around 0x20, 0x7F
  // and 0x80 around the top bit. With 8 places and 256 values that makes 20480 words.
  for (const std::uint8_t filler : {0x00, 0x01, 0x1F, 0x20, 0x21, 0x22, 0x5C, 0x7F, 0x80, 0xFF}) {
    for (std::size_t place = 0; place < 8; ++place) {
      for (unsigned value = 0; value < 256; ++value) {
        std::array<std::uint8_t, 8> bytes{};
        bytes.fill(filler);
        bytes[place] = static_cast<std::uint8_t>(value);
        const std::string text(bytes.begin(), bytes.end());
        const std::uint64_t word = load_byte_word(text, 0);
        // The reference answer: it looks at one byte at a time, so no carry or borrow can reach a
        // neighbour.
        const auto any = [&](auto predicate) {
          for (const std::uint8_t byte : bytes) {
            if (predicate(byte)) return true;
          }
          return false;
        };
        // The braces turn the filler into an int; a std::uint8_t would be printed as a character.
        SCOPED_TRACE(testing::Message() << "filler " << int{filler} << " place " << place << " value " << value);
        // The limit itself is not below the limit, and limit 1 asks for zero bytes. Comparing with
        // 0 checks whether there is a hit, not which bits of the result mark it.
        for (const std::uint8_t limit : {1, 0x20, 0x80}) {
          EXPECT_EQ(bytes_below(word, limit) != 0, any([&](std::uint8_t byte) { return byte < limit; }));
        }
        // 0x80 and 0xFF have the top bit set, the bit that marks a byte as non-ASCII, so equality
        // is also tried on such bytes.
        for (const std::uint8_t wanted : {0x00, 0x09, 0x22, 0x5C, 0x80, 0xFF}) {
          EXPECT_EQ(bytes_equal(word, wanted) != 0, any([&](std::uint8_t byte) { return byte == wanted; }));
        }
        EXPECT_EQ(bytes_non_ascii(word) != 0, any([](std::uint8_t byte) { return byte >= 0x80; }));
      }
    }
  }
}

TEST(Text, TrimsUnicodeWhiteSpace) {
  struct Case {
    std::string_view input;
    std::string_view trimmed;
  };
  // Naming the list type lets the braced rows become Case values. The row with 0xFF shows that a
  // bad byte stays as it is: it decodes as U+FFFD, which is no white space.
  for (const auto& [input, trimmed] : std::initializer_list<Case>{
           {"  a b \t\r\n", "a b"},
           {"\xC2\xA0"
            "a"
            "\xE3\x80\x80",
            "a"},  // no-break space, ideographic space
           {"\xE2\x80\x8B"
            "a",
            "\xE2\x80\x8B"
            "a"},  // zero-width space is no white space
           {"\xEF\xBB\xBF"
            "a",
            "\xEF\xBB\xBF"
            "a"},  // nor is the byte-order mark
           {" \xFF ", "\xFF"},
           {"   ", ""},
       }) {
    EXPECT_EQ(trim_unicode_white_space(input), trimmed) << input;
  }
  // Each one-sided trim must leave the space at the other end alone.
  EXPECT_EQ(trim_unicode_white_space_start(" a "), "a ");
  EXPECT_EQ(trim_unicode_white_space_end(" a "), " a");
}

TEST(Text, DecodesAndReplacesLikeTheStandard) {
  // The lead gives 2, the next bytes 0x02 and 0x2C: 2 << 12 | 0x02 << 6 | 0x2C is 0x20AC.
  EXPECT_EQ(decode_utf8_at("\xE2\x82\xAC", 0).scalar, U'\u20AC');
  // "A" cannot continue the sequence, so two bytes are taken and decoding goes on at the "A".
  EXPECT_EQ(decode_utf8_at("\xE2\x82"
                           "A",
                           0)
                .length,
            2u);                                          // the longest valid beginning
  EXPECT_FALSE(decode_utf8_at("\xED\xA0\x80", 0).valid);  // a surrogate
  EXPECT_FALSE(decode_utf8_at("\xC0\xAF", 0).valid);      // an overlong form
  // E2 82 is one cut-off character and gives one U+FFFD, not two; the "b" after it survives.
  EXPECT_EQ(lossy_utf8("a\xE2\x82"
                       "b\xFF"),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
  // Two characters are four bytes here, so a count of bytes would fail.
  EXPECT_EQ(first_chars("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");
  EXPECT_EQ(first_chars("ab", 5), "ab");
  // A cut at 4 would fall before the second byte of the last character, so it moves back to 3. In
  // the next line the limit equals the size and nothing is cut.
  EXPECT_EQ(prefix_within_bytes("a\xC3\xA9\xC3\xA9", 4), "a\xC3\xA9");
  EXPECT_EQ(prefix_within_bytes("a\xC3\xA9", 3), "a\xC3\xA9");
  EXPECT_EQ(prefix_within_bytes("\xC3\xA9", 1), "");
}

// ASCII is skipped a word at a time: a fault must be seen wherever it sits
// against those words.
TEST(Text, ValidUtf8AnywhereInALongText) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  // The rows put the non-ASCII byte in the first word, in the last place of a word, right after a
  // word and in a tail shorter than a word. The row with a NUL gives its length, since a plain
  // literal would end at the NUL.
  for (const auto& [text, valid] : std::initializer_list<Case>{
           {"", true},
           {"plain ascii, longer than one word", true},
           {"12345678\xC3\xA9", true},
           {"1234567\xC3\xA9", true},  // a character across two words
           {"12345678\xFF", false},
           {"1234567\xE2\x82", false},  // cut short at the end
           {"abcdefgh12345678\xED\xA0\x80xyz", false},
           {"abcdefgh\xF0\x9F\x98\x80"
            "abcdefgh",
            true},
           {"abcdefghijklmno\x80", false},
           {"\xC3\xA9"
            "123456789",
            true},  // a plain tail read with what came before it
           {"\xFF"
            "123456789",
            false},
           {std::string_view("abcdefgh\0abcdefg", 16), true},
       }) {
    EXPECT_EQ(is_valid_utf8(text), valid) << text;
  }
}

TEST(Text, PlainUnsignedNumbers) {
  constexpr std::uint64_t kPort = std::numeric_limits<std::uint16_t>::max();
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> value;
  };
  // Leading zeros do not count against the limit: "0065535" has seven digits and passes. "65536"
  // fails at its last digit, and the long number must be refused without wrapping round to a small
  // one.
  for (const auto& [text, value] : std::initializer_list<Case>{
           {"5432", 5432},
           {"+22", 22},
           {"0065535", 65535},
           {"65536", std::nullopt},
           {"99999999999999999999999", std::nullopt},
           {"", std::nullopt},
           {"+", std::nullopt},
           {"-1", std::nullopt},
           {"++1", std::nullopt},
           {" 1", std::nullopt},
           {"1a", std::nullopt},
       }) {
    EXPECT_EQ(parse_plain_unsigned(text, kPort), value) << text;
  }
  // The limit is inclusive, here at the largest 32-bit value.
  EXPECT_EQ(parse_plain_unsigned("4294967295", std::numeric_limits<std::uint32_t>::max()), 4294967295u);
}

TEST(Text, AsciiCase) {
  // The two bytes of the accented letter pass through unchanged: ASCII case leaves other letters
  // alone.
  EXPECT_EQ(ascii_lowered("JDBC:\xC3\x89"), "jdbc:\xC3\x89");
  EXPECT_TRUE(starts_with_ignoring_ascii_case("JdBc:x", "jdbc:"));
  // A text shorter than the prefix is a plain no.
  EXPECT_FALSE(starts_with_ignoring_ascii_case("jdb", "jdbc:"));
  EXPECT_TRUE(equals_ignoring_ascii_case("NONE", "none"));
}

TEST(Text, UnicodeLowerAsTheRootLocale) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Users.SSN_$1", "users.ssn_$1"},
      {std::string_view("A\0B", 3), std::string_view("a\0b", 3)},
      {"\xC3\x89"
       "COLE",
       "\xC3\xA9"
       "cole"},  // É beside ASCII letters
      {"STRA\xC3\x9F"
       "E",
       "stra\xC3\x9f"
       "e"},                                                     // ß stays
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82"},  // a final sigma
      {"I\xC4\xB0", "ii\xCC\x87"},                               // İ outside a Turkish locale
      {"", ""},
  };
  for (const auto& [text, lowered] : cases) EXPECT_EQ(unicode_lower(text), lowered) << text;
}

TEST(Text, LeadingWordsOfAStatement) {
  const std::pair<std::string_view, std::vector<std::string>> cases[] = {
      {"CREATE UNIQUE INDEX ix_a ON t(a);", {"create", "unique", "index", "ix_a", "on"}},
      {"[dbo].[Orders]", {"dbo", "orders"}},
      {"-- note\nCOMMENT ON TABLE x IS 'y'", {"note", "comment", "on", "table", "x"}},
      {"\xC3\xA9_t", {"_t"}},  // a non-ASCII letter separates
      {"  ;; ", {}},
  };
  // The limit of 5 cuts the first row before "t" and "a", and the third before "is" and "y".
  for (const auto& [text, words] : cases) EXPECT_EQ(leading_words(text, 5), words) << text;
}

TEST(Text, CutAndStripText) {
  EXPECT_EQ(leading_letters("SELECT1"), "SELECT");
  EXPECT_EQ(leading_letters("\xC3\xBC"
                            "ber"),
            "");
  EXPECT_EQ(leading_letters("a_b"), "a");
  EXPECT_EQ(leading_dash_run("  -- > word"), "  -- > ");
  // The no-break space counts as white space and is kept with both its bytes.
  EXPECT_EQ(leading_dash_run("\xC2\xA0->x"), "\xC2\xA0->");
  EXPECT_EQ(leading_dash_run("word"), "");
  // The tab is dropped without using up the limit, so "b" is still the second character kept.
  EXPECT_EQ(strip_control_chars("a\tb\xC2\x85"
                                "c",
                                2),
            "ab");
  EXPECT_EQ(strip_control_chars("a\tb\xC2\x85"
                                "c",
                                10),
            "abc");
  // The limit counts characters: two of them are four bytes.
  EXPECT_EQ(strip_control_chars("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");
  EXPECT_EQ(strip_unicode_white_space(" a\tb\nc\xC2\xA0"
                                      "d\xE3\x80\x80"
                                      "e\r\n"),
            "abcde");
  EXPECT_EQ(to_owned_strings({"a", "", "b"}), (std::vector<std::string>{"a", "", "b"}));
}

TEST(FindInfoField, ReadsTheFirstMatchingLine) {
  const std::string report = "# Server\r\nredis_version:7.2.4\r\nredis_mode: standalone \r\nredis_version:8\r\n";
  // The key stands twice in the report; the earlier line wins, and its CR is no part of the value.
  EXPECT_EQ(find_info_field(report, "redis_version"), "7.2.4");
  EXPECT_EQ(find_info_field(report, "redis_mode"), "standalone");
  // The start of a longer key is no match: a ":" must follow the key at once. The space in "key
  // :x" below fails for the same reason.
  EXPECT_EQ(find_info_field(report, "redis"), std::nullopt);
  EXPECT_EQ(find_info_field("  key:  v  ", "key"), "v");
  EXPECT_EQ(find_info_field("key\nkey :x", "key"), std::nullopt);
  EXPECT_EQ(find_info_field("Key:x", "key"), std::nullopt);
  // A key without a value gives an empty text, which callers can tell from a missing key.
  EXPECT_EQ(find_info_field("key:", "key"), "");
}

TEST(HexLower, WritesTwoLowerCaseDigitsPerByte) {
  EXPECT_EQ(hex_lower(std::vector<std::uint8_t>{}), "");
  // 0x01 keeps its leading zero, so the output is always twice as long as the input.
  EXPECT_EQ(hex_lower(std::vector<std::uint8_t>{0xAB, 0x01, 0x9F}), "ab019f");
}

TEST(Utf16, LittleEndianUnitsBecomeUtf8WithReplacements) {
  // The low byte comes first: 3D D8 00 DE are the units D83D and DE00, which together are U+1F600.
  const std::pair<std::vector<std::uint8_t>, std::string_view> cases[] = {
      {{'h', 0, 0xE9, 0}, "hé"},
      {{0x3D, 0xD8, 0x00, 0xDE}, "\xF0\x9F\x98\x80"},  // a surrogate pair
      {{0x3D, 0xD8, 'a', 0},
       "\xEF\xBF\xBD"
       "a"},                             // a lone high surrogate
      {{'a', 0, 'b'}, "a\xEF\xBF\xBD"},  // an odd last byte
      {{}, ""},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(utf8_from_utf16le(bytes), text);
}

}  // namespace
}  // namespace pelmar
