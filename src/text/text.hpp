// The one text library: UTF-8 decoding, Unicode and ASCII white space, ASCII
// and Unicode letter case, and small word and number readers. Everything
// takes any bytes; a bad UTF-8 sequence decodes as U+FFFD, one character
// per longest valid beginning (the Unicode standard's practice, as ICU's).
// "White space" is the Unicode White_Space set; ASCII space is the C locale
// isspace set. Pure functions: any thread. SQL-specific text (quoting,
// literals, statement scanning) lives in sql_text/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelmar {

// ------------------------------------------------------------- UTF-8 --

struct Utf8Char {
  char32_t scalar = 0;     // U+FFFD when the bytes are not valid UTF-8
  std::size_t length = 0;  // bytes taken: the sequence, or its longest valid beginning (at least 1)
  bool valid = false;
};

inline constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

// The character starting at `offset` (which must lie inside the text).
Utf8Char decode_utf8_at(std::string_view text, std::size_t offset);
// The character that ends right before `end` (which must be above 0).
Utf8Char decode_utf8_before(std::string_view text, std::size_t end);

bool is_valid_utf8(std::string_view text);
// Each bad sequence becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// Appends the scalar's UTF-8 bytes.
void append_utf8(std::string& out, char32_t scalar);
// The characters of the text, one scalar each.
std::u32string utf8_scalars(std::string_view text);
// UTF-16 little-endian bytes as UTF-8; an unpaired surrogate or an odd last
// byte becomes U+FFFD.
std::string utf8_from_utf16le(std::span<const std::uint8_t> bytes);
// The number of characters.
std::size_t count_chars(std::string_view text);
// The first `count` characters.
std::string_view first_chars(std::string_view text, std::size_t count);
// The longest prefix of at most `bytes` bytes that does not split a character.
std::string_view prefix_within_bytes(std::string_view text, std::size_t bytes);

// ------------------------------------------------------- white space --

// U+0009-U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
bool is_unicode_white_space(char32_t scalar);
// U+0000-U+001F and U+007F-U+009F.
bool is_control_char(char32_t scalar);

std::string_view trim_unicode_white_space(std::string_view text);
std::string_view trim_unicode_white_space_start(std::string_view text);
std::string_view trim_unicode_white_space_end(std::string_view text);
bool starts_with_unicode_white_space(std::string_view text);
// The text without any white space.
std::string strip_unicode_white_space(std::string_view text);
// The first `limit` characters that are not control characters; control
// characters are dropped and not counted.
std::string strip_control_chars(std::string_view text, std::size_t limit);
// Appends the text with every control character turned into one space.
void push_blank_control_chars(std::string_view text, std::string& out);
std::string blank_control_chars(std::string_view text);

// Space, tab, LF, VT, FF and CR.
bool is_ascii_space(char byte);
std::string_view trim_ascii_space(std::string_view text);

// Trimmed, then cut to at most `max_chars` characters.
std::string trimmed_and_cut(std::string_view text, std::size_t max_chars);
// Nothing but white space.
bool is_blank(std::string_view text);

// ------------------------------------------------------- letter case --

bool is_ascii_letter(char byte);
bool is_ascii_digit(char byte);
// ASCII letters, digits and "_".
bool is_ascii_word_byte(char byte);

char ascii_lower(char byte);
char ascii_upper(char byte);
std::string ascii_lowered(std::string_view text);
std::string ascii_uppered(std::string_view text);
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);
bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix);

// Full Unicode lower case (root locale); bad sequences become U+FFFD.
std::string unicode_lower(std::string_view text);
std::string unicode_upper(std::string_view text);
bool is_unicode_alphabetic(char32_t scalar);
bool is_unicode_lowercase(char32_t scalar);
bool is_unicode_uppercase(char32_t scalar);
// Alphabetic or numeric (Nd, Nl, No) in the Unicode sense.
bool is_unicode_alphanumeric(char32_t scalar);

// ------------------------------------------------------------- words --

// The words between runs of white space (and of `extra`, when it is not
// NUL), empty ones skipped; they point into `text`.
std::vector<std::string_view> white_space_words(std::string_view text, char extra = '\0');
// The first white-space separated word, or the empty text.
std::string_view first_word(std::string_view text);
// At most `limit` runs of ASCII letters, digits and "_", lower-cased: every
// other byte, non-ASCII ones too, separates words.
std::vector<std::string> leading_words(std::string_view text, std::size_t limit);
// The maximal runs of Unicode alphanumerics, "_" and the ASCII characters of
// `also`, in text order; they point into `text`.
std::vector<std::string_view> alphanumeric_runs(std::string_view text, std::string_view also = {});
// The leading run of ASCII letters (digits, "_" and other letters stop it).
std::string leading_letters(std::string_view text);
// The leading run of white space, "-" and ">" of a line.
std::string leading_dash_run(std::string_view line);
// The parts with `separator` between each two.
std::string join_texts(const std::vector<std::string>& parts, std::string_view separator);

inline bool is_one_of(std::string_view value, std::initializer_list<std::string_view> choices) {
  for (std::string_view choice : choices) {
    if (value == choice) return true;
  }
  return false;
}

std::vector<std::string> to_owned_strings(const std::vector<std::string_view>& refs);

// The value of the first line "key: value" of a report (lines cut at LF, a
// final CR dropped), both ends trimmed; the key match is exact.
std::optional<std::string> find_info_field(std::string_view report, std::string_view key);

// Decimal digits only, with at most one leading "+", at most `max`.
std::optional<std::uint64_t> parse_plain_unsigned(std::string_view text, std::uint64_t max);

// Two lower-case hex digits per byte.
std::string hex_lower(std::span<const std::uint8_t> bytes);

// Appends the decimal digits of `number` ("-" in front when negative).
void append_decimal(std::string& out, std::int64_t number);
void append_decimal(std::string& out, std::uint64_t number);

}  // namespace pelmar
