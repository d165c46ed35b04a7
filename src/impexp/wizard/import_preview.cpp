/*
 * Guesses how an import file should be read and what columns a table for it needs, from the start
 * of the file and a sample of rows. build_import_preview drives the work: detection first fills
 * the read options, the row reader is opened with them, the sample is folded into one inferred
 * type per column, and each type is then turned into an engine's type name. Detection has to come
 * before reading because encoding, delimiter and header decide what the reader yields. The column
 * types and the notes about them share one test of whether a decimal fits. Nothing is kept between
 * calls, and failures come back as a Result.
 */
#include "impexp/wizard/import_preview.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "drivers/mod/column_type_details.hpp"
#include "impexp/read/byte_stream.hpp"
#include "impexp/read/csv_reader.hpp"
#include "impexp/read/xlsx_reader.hpp"
#include "jobs/cli_progress.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

// Detection and encoding_note both read a head of this size, so the note is judged on the same
// stretch that chose the encoding.
constexpr std::size_t kDetectHeadBytes = 65536;
constexpr std::size_t kDelimiterLines = 30;

// ----------------------------------------------------------- detection --

std::size_t utf8_sequence_length(unsigned char lead) {
  // Zero means that the byte can't begin a multi-byte character: ASCII, continuation bytes, 0xC0,
  // 0xC1 and everything above 0xF4.
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 0;
  if (lead >= 0xC2) return 2;
  return 0;
}

// Valid UTF-8, where a character cut off at the very end still counts.
bool is_utf8_head(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return true;
  // A cut can leave at most three bytes of a four-byte character. With a head ending in E2 82, cut
  // 1 sees 82, which is no lead; cut 2 sees E2, which wants three bytes, so the character is
  // merely unfinished.
  for (std::size_t cut = 1; cut <= 3 && cut <= bytes.size(); ++cut) {
    const std::string_view tail = bytes.substr(bytes.size() - cut);
    const std::size_t wanted = utf8_sequence_length(static_cast<unsigned char>(tail[0]));
    // Either this byte is no lead, or its character is complete and the fault lies elsewhere.
    if (wanted <= cut) continue;
    const bool continued = std::all_of(tail.begin() + 1, tail.end(),
                                       [](char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; });
    // The part before the cut must be valid by itself, so an unfinished character excuses only the
    // end and not a bad byte further up.
    if (continued && is_valid_utf8(bytes.substr(0, bytes.size() - cut))) return true;
  }
  return false;
}

// A byte order mark settles the matter before the content is looked at; windows-1252 is the
// fallback for heads that fail as UTF-8.
std::string head_encoding(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return "utf-8";
  if (bytes.starts_with("\xFF\xFE")) return "utf-16le";
  if (bytes.starts_with("\xFE\xFF")) return "utf-16be";
  return is_utf8_head(bytes) ? "utf-8" : "windows-1252";
}

// Where a head that isn't UTF-8 made the file windows-1252: the line and
// the byte of its first sequence that isn't UTF-8.
std::optional<std::string> windows_1252_note(std::string_view bytes) {
  // These tests mirror head_encoding and have to change with it, or a note could appear for a file
  // that detection reads as UTF-8 or UTF-16.
  if (bytes.starts_with("\xEF\xBB\xBF") || bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF") ||
      is_utf8_head(bytes))
    return std::nullopt;
  std::size_t at = 0;
  while (at < bytes.size()) {
    // Steps a whole character at a time, so `at` stops on the first byte of the bad sequence and
    // not inside a good one.
    const Utf8Char read = decode_utf8_at(bytes, at);
    if (!read.valid) break;
    at += read.length;
  }
  if (at >= bytes.size()) return std::nullopt;
  const auto line = 1 + std::count(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(at), '\n');
  return fmt::format(
      "The file is read as windows-1252 because line {} holds a byte that isn't UTF-8 (0x{:02X}); any UTF-8 text "
      "in it turns into other characters. Choose the encoding utf-8 to have that byte refused instead.",
      line, static_cast<unsigned char>(bytes[at]));
}

// A doubled quote flips the state twice and so changes nothing. The line a,"b,c",d holds two
// commas by this count. The state starts afresh with each call, so a quoted field running over
// several lines isn't followed.
std::size_t count_outside_quotes(std::string_view line, char candidate) {
  std::size_t count = 0;
  bool quoted = false;
  for (const char byte : line) {
    if (byte == '"') {
      quoted = !quoted;
    } else if (byte == candidate && !quoted) {
      ++count;
    }
  }
  return count;
}

// ------------------------------------------------------------ numbers --

bool all_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char byte) { return is_ascii_digit(byte); });
}

// The whole text must be consumed. std::from_chars refuses a leading plus, so one is dropped, but
// "+-5" keeps its plus and fails. It also takes "inf" and "nan", so a first row with such a cell
// is not seen as a header.
bool parses_as_float(std::string_view text) {
  if (text.starts_with('+') && text.size() > 1 && text[1] != '-') text.remove_prefix(1);
  if (text.empty()) return false;
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Out of range still is a number written in floating-point form.
  return end == text.data() + text.size() && (error == std::errc() || error == std::errc::result_out_of_range);
}

// Reads between `least` and `most` digits and moves `at` past them, even when there are too few
// and it returns nothing; callers give up at that point. The largest `most` passed here is 9, so
// the value can't overflow.
std::optional<std::size_t> read_digits(std::string_view text, std::size_t& at, std::size_t least, std::size_t most) {
  std::size_t value = 0;
  std::size_t taken = 0;
  while (at < text.size() && taken < most && is_ascii_digit(text[at])) {
    value = value * 10 + static_cast<std::size_t>(text[at] - '0');
    ++at;
    ++taken;
  }
  if (taken < least) return std::nullopt;
  return value;
}

// Moves `at` only on a match, which lets read_offset use it for an optional character.
bool expect(std::string_view text, std::size_t& at, char wanted) {
  if (at >= text.size() || text[at] != wanted) return false;
  ++at;
  return true;
}

// "%Y-%m-%d" from `at`; leaves `at` after it.
bool read_date(std::string_view text, std::size_t& at) {
  // The year takes exactly four digits, while month and day take one or two, so "2024-2-9" is a
  // date.
  const auto year = read_digits(text, at, 4, 4);
  if (!year || !expect(text, at, '-')) return false;
  const auto month = read_digits(text, at, 1, 2);
  if (!month || !expect(text, at, '-')) return false;
  const auto day = read_digits(text, at, 1, 2);
  if (!day || *month < 1 || *month > 12 || *day < 1) return false;
  // February has 29 here so that the table needs no year; the leap test below then turns down the
  // 29th in other years. The month was checked above, which keeps the index in range.
  constexpr std::array<std::size_t, 12> kDays{31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (*day > kDays[*month - 1]) return false;
  // By this rule 2000 and 2024 are leap years and 1900 is not.
  const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
  return !(*month == 2 && *day == 29 && !leap);
}

// Accepts "Z", "+02", "+0200" and "+02:00". Whatever follows the offset is left for the caller to
// refuse.
bool read_offset(std::string_view text, std::size_t& at) {
  if (at < text.size() && text[at] == 'Z') {
    ++at;
    return true;
  }
  if (at >= text.size() || (text[at] != '+' && text[at] != '-')) return false;
  ++at;
  const auto hours = read_digits(text, at, 2, 2);
  if (!hours || *hours > 23) return false;
  if (at == text.size()) return true;
  // The result is dropped on purpose because the colon is optional; "+02:" still fails, as two
  // minute digits must follow.
  expect(text, at, ':');
  const auto minutes = read_digits(text, at, 2, 2);
  return minutes && *minutes < 60;
}

// ---------------------------------------------------------- inference --

InferredKind merged(InferredKind column, InferredKind value) {
  using K = InferredKind;
  // An empty column takes on the kind of its first value, which makes empty the starting point of
  // the fold.
  if (column == K::empty || column == value) return value;
  const auto numeric_rank = [](K kind) {
    switch (kind) {
      case K::integer: return 1;
      case K::bigint: return 2;
      case K::decimal: return 3;
      case K::double_value: return 4;
      default: return 0;
    }
  };
  const int left = numeric_rank(column);
  const int right = numeric_rank(value);
  // Numeric kinds widen to the higher rank: an integer beside a bigint gives bigint, and a decimal
  // beside a double gives double, which infer_column_types may later turn back into a decimal.
  if (left > 0 && right > 0) return left > right ? column : value;
  const bool temporal = (column == K::date || column == K::timestamp) && (value == K::date || value == K::timestamp);
  // Dates beside timestamps become timestamps. Other mixtures become text, and a text column stays
  // text whatever follows, since text has no rank and isn't temporal.
  return temporal ? K::timestamp : K::text;
}

// What one value says about its column, before it is merged with the others.
struct Classified {
  InferredKind kind = InferredKind::text;
  // Digits before the point; this and the scale are set only for texts classified as decimals.
  std::uint32_t digits = 0;
  std::uint32_t scale = 0;
  bool offset = false;  // a timestamp ending in its offset or "Z"
};

// Past the date, whose hyphens come first, a sign only begins the offset.
bool carries_offset(std::string_view timestamp) {
  if (timestamp.ends_with('Z')) return true;
  // The search for a sign starts at the separator, so in "2024-05-01 10:00:00-03" only the last
  // hyphen can match. The text must already have passed is_timestamp_text.
  const std::size_t time = timestamp.find_first_of(" T");
  return time != std::string_view::npos && timestamp.find_first_of("+-", time) != std::string_view::npos;
}

// 2147483647 is still an integer; 2147483648 is a bigint.
InferredKind integer_kind(std::int64_t value) {
  return value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max()
             ? InferredKind::integer
             : InferredKind::bigint;
}

// Tries the kinds from the strictest spelling on and falls back to text, which is what a default
// Classified holds.
Classified classify_text(std::string_view trimmed) {
  // A blank text is not a null: it counts as text and so makes its whole column text.
  if (trimmed.empty()) return {};
  const std::string lowered = ascii_lowered(trimmed);
  // Digits are not taken as booleans, so "1" and "0" go on to be integers.
  if (is_one_of(lowered, {"t", "f", "no", "yes", "true", "false"})) return {InferredKind::boolean};
  std::string_view rest = trimmed;
  if (rest.starts_with('-') || rest.starts_with('+')) rest.remove_prefix(1);
  const std::size_t dot = rest.find('.');
  const std::string_view integer = rest.substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  // Plain numbers need a digit before the point, so ".5" ends up as text.
  if (!integer.empty()) {
    // "007" stays text because a number column would lose its zeros; "0" and "0.5" have no extra
    // zero and remain numbers.
    const bool leading_zero = integer.size() >= 2 && integer[0] == '0';
    const bool digits = all_digits(integer) && !leading_zero;
    if (digits && fraction.empty()) {
      std::int64_t value = 0;
      std::string_view signed_text = trimmed;
      if (signed_text.starts_with('+')) signed_text.remove_prefix(1);
      const auto [end, error] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
      if (error == std::errc() && end == signed_text.data() + signed_text.size()) return {integer_kind(value)};
      // Reached by whole numbers too big for 64 bits, and by "5.", where parsing stops at the
      // point. The latter gives a decimal of one digit and scale 0.
      return {InferredKind::decimal, static_cast<std::uint32_t>(integer.size()), 0};
    }
    // "12.50" gives two digits before the point and a scale of 2; the trailing zero counts.
    if (digits && all_digits(fraction)) {
      return {InferredKind::decimal, static_cast<std::uint32_t>(integer.size()),
              static_cast<std::uint32_t>(fraction.size())};
    }
  }
  const bool exponent = trimmed.find_first_of("eE") != std::string_view::npos;
  const bool has_digit = std::any_of(trimmed.begin(), trimmed.end(), [](char byte) { return is_ascii_digit(byte); });
  // Only texts with an exponent become doubles; other fractions were taken as decimals above, so
  // that their digits are kept.
  if (exponent && has_digit && parses_as_float(trimmed)) return {InferredKind::double_value};
  if (is_date_text(trimmed)) return {InferredKind::date};
  if (is_timestamp_text(trimmed)) return {InferredKind::timestamp, 0, 0, carries_offset(trimmed)};
  return {};
}

// The digits a column's numbers take written out in full, beside its kind:
// a double column holding a number a double would round is made exact.
struct ExactDigits {
  // Both counts are the largest seen in the column, and they may come from different values.
  std::uint32_t whole = 0;
  std::uint32_t fraction = 0;
  // Once set it stays set: one rounded value is enough to rule out a double column.
  bool rounded_by_double = false;
};

// Exponents past this many digits make a column text on every engine.
constexpr long long kMostWrittenDigits = 100000;

// Negative counts become zero: 0.001, as digit 1 with exponent -3, comes to -2 digits before the
// point, which means none.
std::uint32_t clamped_digits(long long digits) {
  return static_cast<std::uint32_t>(std::clamp<long long>(digits, 0, kMostWrittenDigits));
}

// A number text's digits before and after the point; whether a double holds
// it is asked only where the column may become one.
void note_number_digits(std::string_view number, bool exact_check, ExactDigits& exact) {
  if (number.starts_with('+')) number.remove_prefix(1);
  const std::optional<DecimalDigits> digits = decimal_digits(number);
  if (!digits) return;
  const auto count = static_cast<long long>(digits->digits.size());
  // Bounding the exponent first keeps the sum and the negation below from overflowing, however
  // large the exponent in the file.
  const long long exponent = std::clamp(digits->exponent, -kMostWrittenDigits, kMostWrittenDigits);
  // Digits 125 with exponent -1 (12.5) give two before the point and one after; digit 1 with
  // exponent 3 (1000) gives four and none.
  exact.whole = std::max(exact.whole, clamped_digits(count + exponent));
  exact.fraction = std::max(exact.fraction, clamped_digits(-exponent));
  if (!exact_check || exact.rounded_by_double) return;
  double value = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  // A number beyond a double's range, such as 1e400, makes from_chars report an error and so
  // counts as rounded too.
  if (error != std::errc() || end != number.data() + number.size() || !double_holds_text(value, number))
    exact.rounded_by_double = true;
}

// Integer and double cells are measured from their own value and skip the rounding check; the kind
// and the text matter only for the remaining cells.
void note_cell_digits(const ImportValue& cell, Classified kind, std::string_view trimmed, ExactDigits& exact) {
  if (const auto* number = std::get_if<std::int64_t>(&cell)) {
    note_number_digits(std::to_string(*number), false, exact);
  } else if (const auto* real = std::get_if<double>(&cell)) {
    // Infinity and NaN have no digits to count.
    if (!std::isfinite(*real)) return;
    // The shortest text that reads back as the same double takes at most 24 characters, so the
    // conversion can't run out of room.
    std::array<char, 40> shortest{};
    const auto written = std::to_chars(shortest.data(), shortest.data() + shortest.size(), *real);
    note_number_digits(std::string_view(shortest.data(), written.ptr), false, exact);
  } else if (kind.kind == InferredKind::decimal || kind.kind == InferredKind::double_value ||
             kind.kind == InferredKind::integer || kind.kind == InferredKind::bigint) {
    note_number_digits(trimmed, kind.kind == InferredKind::decimal || kind.kind == InferredKind::double_value, exact);
  }
}

nlohmann::json shown_cell(const ImportValue& value) {
  if (std::holds_alternative<std::monostate>(value)) return nullptr;
  if (const auto* text = std::get_if<std::string>(&value)) {
    // The limit counts characters, not bytes, so a cut never splits a multi-byte character; the
    // ellipsis comes on top of the limit.
    if (count_chars(*text) <= kPreviewShownChars) return *text;
    return std::string(first_chars(*text, kPreviewShownChars)) + "\u2026";
  }
  if (const auto* number = std::get_if<std::int64_t>(&value)) return *number;
  if (const auto* number = std::get_if<double>(&value)) return *number;
  if (const auto* flag = std::get_if<bool>(&value)) return *flag;
  return cell_text(value).value_or(std::string());
}

}  // namespace

// The whole text must be used up, so a date followed by a time is not a date.
bool is_date_text(std::string_view text) {
  std::size_t at = 0;
  return read_date(text, at) && at == text.size();
}

bool is_timestamp_text(std::string_view text) {
  std::size_t at = 0;
  if (!read_date(text, at)) return false;
  if (at >= text.size() || (text[at] != ' ' && text[at] != 'T')) return false;
  ++at;
  const auto hours = read_digits(text, at, 1, 2);
  if (!hours || *hours > 23 || !expect(text, at, ':')) return false;
  const auto minutes = read_digits(text, at, 2, 2);
  if (!minutes || *minutes > 59) return false;
  // An offset is only read after seconds: "2024-05-01 10:00" passes, but "2024-05-01 10:00Z" fails
  // at the next colon.
  if (at == text.size()) return true;  // "%H:%M"
  if (!expect(text, at, ':')) return false;
  const auto seconds = read_digits(text, at, 2, 2);
  // 60 is allowed for leap seconds.
  if (!seconds || *seconds > 60) return false;
  if (at < text.size() && text[at] == '.') {
    ++at;
    // Takes up to nine digits; a tenth is left over and then fails as an offset.
    if (!read_digits(text, at, 1, 9)) return false;
  }
  if (at == text.size()) return true;
  return read_offset(text, at) && at == text.size();
}

// Picks the candidate that occurs equally often on the most lines, since a real delimiter gives
// rows the same number of fields. Text without any candidate yields a comma.
std::string detect_delimiter(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::string_view rest = text; !rest.empty() && lines.size() < kDelimiterLines;) {
    const std::size_t feed = rest.find('\n');
    lines.push_back(rest.substr(0, feed));
    rest = feed == std::string_view::npos ? std::string_view() : rest.substr(feed + 1);
  }
  char best = ',';
  std::size_t best_lines = 0;
  std::size_t best_mode = 0;
  for (const char candidate : {',', ';', '\t', '|'}) {
    std::map<std::size_t, std::size_t> tally;  // count per line -> lines with it
    for (std::string_view line : lines) {
      // Lines without the candidate are left out, so zero can never be the most common count.
      if (const std::size_t count = count_outside_quotes(line, candidate); count > 0) ++tally[count];
    }
    if (tally.empty()) continue;
    std::size_t mode = 0;
    std::size_t mode_lines = 0;
    for (const auto& [count, with] : tally) {
      // The map runs from low counts to high, so with >= a tie goes to the higher count.
      if (with >= mode_lines) {
        mode = count;
        mode_lines = with;
      }
    }
    // If six lines hold one comma each and ten hold two semicolons each, the semicolon wins by 10
    // to 6. On equal lines the higher count wins, and on a full tie the earlier candidate stays.
    if (mode_lines > best_lines || (mode_lines == best_lines && mode > best_mode)) {
      best = candidate;
      best_lines = mode_lines;
      best_mode = mode;
    }
  }
  return std::string(1, best);
}

// A header may leave a column unnamed (it gets "column<n>"); it must name one.
bool looks_like_header_row(const std::vector<ImportValue>& cells) {
  bool named = false;
  for (const ImportValue& cell : cells) {
    if (std::holds_alternative<std::monostate>(cell)) continue;
    const auto* text = std::get_if<std::string>(&cell);
    // A cell that already arrives typed, such as a number, marks the row as data.
    if (text == nullptr) return false;
    const std::string_view trimmed = trim_unicode_white_space(*text);
    if (trimmed.empty()) continue;
    // Words such as "true" are not refused here, so a first row of booleans passes for a header.
    if (parses_as_float(trimmed) || is_date_text(trimmed) || is_timestamp_text(trimmed)) return false;
    named = true;
  }
  return named;
}

// Folds the rows into one type per column in a single pass, then settles in a second loop what
// depends on the whole column: offsets, exactness and final precision.
std::vector<InferredType> infer_column_types(const std::vector<ImportRow>& rows, std::size_t columns) {
  std::vector<InferredType> types(columns);
  std::vector<ExactDigits> exact(columns);
  std::vector<bool> wall_clocks(columns, false);  // a date or time without an offset was seen
  for (const ImportRow& row : rows) {
    // Fields missing from a short row count as nulls; fields beyond the last column are ignored by
    // the loop below.
    for (std::size_t index = row.size(); index < columns; ++index) types[index].nullable = true;
    for (std::size_t index = 0; index < std::min(row.size(), columns); ++index) {
      InferredType& type = types[index];
      const ImportValue& cell = row[index];
      Classified value;
      std::uint64_t length = 0;
      if (std::holds_alternative<std::monostate>(cell)) {
        type.nullable = true;
        continue;
      }
      if (const auto* number = std::get_if<std::int64_t>(&cell)) {
        value.kind = integer_kind(*number);
      } else if (std::holds_alternative<double>(cell)) {
        value.kind = InferredKind::double_value;
      } else if (std::holds_alternative<bool>(cell)) {
        value.kind = InferredKind::boolean;
        length = 5;
      } else if (const auto* bytes = std::get_if<Bytes>(&cell)) {
        // The kind stays at its default, text, so one binary value makes the column text.
        length = bytes->size() * 2 + 2;
      } else {
        // A typed value is judged by its text, as it was when it arrived as one.
        const auto* held = std::get_if<std::string>(&cell);
        // `typed` is a named string because `text` refers to it until the end of the branch.
        const std::string typed = held == nullptr ? cell_text(cell).value_or(std::string()) : std::string();
        const std::string& text = held != nullptr ? *held : typed;
        length = count_chars(text);
        value = classify_text(trim_unicode_white_space(text));
        note_cell_digits(cell, value, trim_unicode_white_space(text), exact[index]);
      }
      // These cells have no text to pass along; their digits are taken from the value itself.
      if (std::holds_alternative<std::int64_t>(cell) || std::holds_alternative<double>(cell))
        note_cell_digits(cell, value, {}, exact[index]);
      type.kind = merged(type.kind, value.kind);
      // A bare date has no offset either, so a single one keeps the column from being typed as
      // holding instants.
      if ((value.kind == InferredKind::timestamp && !value.offset) || value.kind == InferredKind::date)
        wall_clocks[index] = true;
      // Up to the last loop, precision holds only the digits before the point.
      type.precision = std::max(type.precision, value.digits);
      type.scale = std::max(type.scale, value.scale);
      type.max_len = std::max(type.max_len, length);
    }
  }
  for (std::size_t index = 0; index < columns; ++index) {
    InferredType& type = types[index];
    // A column with nothing but nulls, or a sample without rows, stays empty and is created with a
    // text type.
    if (type.kind == InferredKind::empty) type.nullable = true;
    type.with_offset = type.kind == InferredKind::timestamp && !wall_clocks[index];
    // A double would round a value of the column (long decimals beside an
    // exponent, or an exponent past a double's range): it is made exact,
    // wide enough for every number it holds.
    if (type.kind == InferredKind::double_value && exact[index].rounded_by_double) {
      type.kind = InferredKind::decimal;
      type.precision = exact[index].whole;
      type.scale = exact[index].fraction;
    }
    // Every digit read is kept: a smaller scale would round the values the
    // column was made for, and the whole numbers beside the decimals need
    // their digits before the point too. Room for 4 more digits before it.
    if (type.kind == InferredKind::decimal) {
      // From here on precision is the total number of digits. 12.50 beside 1000 gives 4 before the
      // point, 4 spare and 2 after: precision 10, scale 2.
      type.precision = std::max(type.precision, exact[index].whole) + kDecimalHeadroom + type.scale;
    }
  }
  return types;
}

// Gives the most digits in total, then the most after the point.
DecimalLimits decimal_limits(SqlEngine engine) {
  switch (engine) {
    case SqlEngine::mysql: return {65, 30};
    case SqlEngine::postgres: return {1000, 1000};
    case SqlEngine::sqlite: return {kSqliteExactDigits, kSqliteExactDigits};
    case SqlEngine::mssql: break;
  }
  return {38, 38};
}

bool decimal_fits(const InferredType& type, SqlEngine engine) {
  const DecimalLimits limits = decimal_limits(engine);
  // The spare digits are taken off first, so a column is refused only for digits it really holds.
  // Precision 40 with scale 2 counts as 36 and fits SQL Server's 38. The inner min keeps the
  // unsigned subtraction from wrapping.
  const std::uint32_t digits = type.precision - std::min(type.precision, kDecimalHeadroom);
  return digits <= limits.precision && type.scale <= limits.scale;
}

std::string translate_column_type(const InferredType& type, SqlEngine engine) {
  // Boolean to timestamp, each in SqlEngine order: MySQL, PostgreSQL, SQLite, SQL Server.
  static constexpr std::array<std::array<std::string_view, 4>, 7> kTypes{{
      {"BOOLEAN", "boolean", "BOOLEAN", "bit"},
      {"INT", "integer", "INTEGER", "int"},
      {"BIGINT", "bigint", "INTEGER", "bigint"},
      {"DECIMAL", "numeric", "NUMERIC", "decimal"},
      {"DOUBLE", "double precision", "REAL", "float"},
      {"DATE", "date", "TEXT", "date"},
      {"DATETIME(6)", "timestamp", "TEXT", "datetime2"},
  }};
  const auto engine_index = static_cast<std::size_t>(engine);
  // A decimal too long for the engine skips the numeric types and is created as text, which keeps
  // its digits.
  const bool numeric_holds = type.kind != InferredKind::decimal || decimal_fits(type, engine);
  if (type.kind != InferredKind::empty && type.kind != InferredKind::text && numeric_holds) {
    // Instants keep their offsets where the engine has a type that holds them.
    if (type.with_offset && engine == SqlEngine::postgres) return "timestamptz";
    // The table has no row for empty, hence the minus one. The order of InferredKind and SqlEngine
    // must match the rows and columns, or wrong type names come out.
    const std::string_view name = kTypes[static_cast<std::size_t>(type.kind) - 1][engine_index];
    if (type.kind == InferredKind::decimal && engine != SqlEngine::sqlite) {
      const DecimalLimits limits = decimal_limits(engine);
      // The cap can only cut into spare digits, as decimal_fits has passed: precision 40 on SQL
      // Server becomes decimal(38,2) at scale 2.
      return fmt::format("{}({},{})", name, std::min(type.precision, limits.precision), type.scale);
    }
    return std::string(name);
  }
  if (engine == SqlEngine::sqlite) return "TEXT";
  const std::uint64_t length = type.max_len;
  switch (engine) {
    case SqlEngine::postgres: return "text";
    case SqlEngine::sqlite: return "TEXT";
    case SqlEngine::mssql: return length <= 255 ? "nvarchar(255)" : length <= 4000 ? "nvarchar(4000)" : "nvarchar(max)";
    case SqlEngine::mysql: break;
  }
  if (length <= 255) return "VARCHAR(255)";
  if (length > 4000) return "LONGTEXT";
  // Sizes double from 512 until the text fits: 600 characters give 1024, and 3000 give 4096, which
  // is capped at 4000. Longer texts returned above, so the loop ends by 4096.
  std::uint64_t size = 512;
  while (size < length) size *= 2;
  return fmt::format("VARCHAR({})", std::min<std::uint64_t>(size, 4000));
}

Result<ReadOptions> detect_import_options(const std::filesystem::path& path, const ReadOptions& options) {
  // Starts from the caller's options, so settings that aren't detected, such as the quote, keep
  // their values.
  ReadOptions detected = options;
  auto format = detect_import_format(path);
  if (!format) return fail(std::move(format).error());
  detected.format = *format;
  // For these two formats the text settings are left as the caller gave them.
  if (*format == ImportFormat::xlsx || *format == ImportFormat::parquet) return detected;
  auto head = read_file_head(path, kDetectHeadBytes);
  if (!head) return fail(std::move(head).error());
  detected.gzip = head->gzipped;
  const std::string_view bytes(reinterpret_cast<const char*>(head->bytes.data()), head->bytes.size());
  detected.encoding = head_encoding(bytes);
  if (*format != ImportFormat::csv) return detected;

  auto encoding = resolve_text_encoding(detected.encoding);
  if (!encoding) return fail(std::move(encoding).error());
  // Delimiters are counted in decoded text, since in UTF-16 each character takes two bytes or
  // more.
  std::string text = decode_text(bytes, *encoding);
  std::string name = ascii_lowered(path.filename().string());
  // Dropping the suffix lets "data.tsv.gz" be recognised by its inner extension.
  if (name.ends_with(".gz")) name.resize(name.size() - 3);
  // The file name decides before any counting, so commas inside the values of a .tsv file can't
  // win.
  detected.delimiter = name.ends_with(".tsv") || name.ends_with(".tab") ? "\t" : detect_delimiter(text);

  constexpr std::string_view kMark = "\xEF\xBB\xBF";
  std::string_view sample = text;
  while (sample.starts_with(kMark)) sample.remove_prefix(kMark.size());
  // The header check has to split the first record with the delimiter just found, so this comes
  // after that choice.
  auto delimiter = parse_csv_delimiter(detected);
  if (!delimiter) return fail(std::move(delimiter).error());
  CsvParser parser(csv_syntax(*delimiter, csv_quote_byte(detected), ReadLimits{}), TextBuffer(sample));
  CsvRecord first;
  auto found = parser.read_record(first);
  // An empty file, or a first record that can't be parsed, is taken to have a header.
  if (!found || !*found) {
    detected.header = true;
    return detected;
  }
  std::vector<ImportValue> cells;
  for (std::size_t index = 0; index < first.count; ++index) {
    auto value = csv_field_value(first.fields[index], first.number, detected);
    if (!value) {
      // With the cells emptied the check below finds no name, so a first record with an unreadable
      // field counts as data.
      cells.clear();
      break;
    }
    cells.push_back(std::move(*value));
  }
  detected.header = looks_like_header_row(cells);
  return detected;
}

Result<ImportPreview> build_import_preview(const std::filesystem::path& path, const ReadOptions& options, bool detect,
                                           std::optional<SqlEngine> engine) {
  ImportPreview preview;
  preview.options = options;
  if (detect) {
    auto detected = detect_import_options(path, options);
    if (!detected) return fail(std::move(detected).error());
    preview.options = std::move(*detected);
  }
  // After detection the format is already set; only options passed in without one cause a look at
  // the file here.
  std::optional<ImportFormat> format = preview.options.format;
  if (!format) {
    auto detected = detect_import_format(path);
    if (!detected) return fail(std::move(detected).error());
    format = *detected;
  }
  if (*format == ImportFormat::xlsx) {
    auto sheets = list_workbook_sheets(path, preview.options.limits);
    if (!sheets) return fail(std::move(sheets).error());
    preview.sheets = std::move(*sheets);
  }
  auto source = read_import_rows(path, preview.options);
  if (!source) return fail(std::move(source).error());
  const std::vector<std::string> names = (*source)->columns();

  std::vector<ImportRow> sample;
  // A batch may be smaller than asked for, so reading goes on until the sample is full or an empty
  // batch marks the end.
  while (sample.size() < kPreviewSampleRows) {
    auto batch = (*source)->next_batch(kPreviewSampleRows - sample.size());
    if (!batch) return fail(std::move(batch).error());
    if (batch->empty()) break;
    for (ImportRow& row : *batch) sample.push_back(std::move(row));
  }
  // One row past the sample tells whether the file goes on; it is neither shown nor used for the
  // types.
  auto extra = (*source)->next_batch(1);
  if (!extra) return fail(std::move(extra).error());
  preview.more = !extra->empty();
  preview.sampled = sample.size();

  const std::vector<InferredType> types = infer_column_types(sample, names.size());
  preview.warnings = (*source)->warnings();
  // Counts rows that are too long as well as those that are too short; both hint at a wrong
  // delimiter or quote.
  const auto ragged = static_cast<std::size_t>(
      std::count_if(sample.begin(), sample.end(), [&](const ImportRow& row) { return row.size() != names.size(); }));
  if (ragged > 0) {
    preview.warnings.push_back(
        fmt::format("{} of the first {} rows don't have {} fields \u2014 check the delimiter and quote options.",
                    ragged, sample.size(), names.size()));
  }
  for (std::size_t index = 0; index < names.size(); ++index) {
    InferredColumn column{names[index], types[index], std::nullopt};
    if (engine) column.sql_type = translate_column_type(types[index], *engine);
    preview.columns.push_back(std::move(column));
  }
  for (std::size_t index = 0; index < std::min(sample.size(), kPreviewShownRows); ++index) {
    std::vector<nlohmann::json> cells;
    for (const ImportValue& cell : sample[index]) cells.push_back(shown_cell(cell));
    preview.rows.push_back(std::move(cells));
  }
  std::error_code error;
  // With the error code, a failure comes back as a value instead of an exception.
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (error) return fail(AppError::internal(error.message()));
  preview.file_bytes = size;
  // Has to follow the columns, `more` and `sampled`, which created_type_notes reads from the
  // preview.
  if (engine) preview.create_notes = created_type_notes(preview, *engine);
  auto note = encoding_note(path, preview.options, *format);
  if (!note) return fail(std::move(note).error());
  preview.encoding_note = std::move(*note);
  return preview;
}

Result<std::optional<std::string>> encoding_note(const std::filesystem::path& path, const ReadOptions& options,
                                                 ImportFormat format) {
  if (format == ImportFormat::xlsx || format == ImportFormat::parquet) return std::optional<std::string>();
  const std::optional<std::string_view> encoding = whatwg_encoding_for_label(options.encoding);
  // Comparing resolved names lets other labels for the same encoding, such as "latin1", get the
  // note as well. An unknown label resolves to nothing, differs from the name and gives no note.
  if (encoding != "windows-1252") return std::optional<std::string>();
  auto head = read_file_head(path, kDetectHeadBytes);
  if (!head) return fail(std::move(head).error());
  return windows_1252_note(std::string_view(reinterpret_cast<const char*>(head->bytes.data()), head->bytes.size()));
}

std::vector<std::string> created_type_notes(const ImportPreview& preview, SqlEngine engine) {
  std::vector<std::string> notes;
  for (const InferredColumn& column : preview.columns) {
    const InferredType& type = column.inferred;
    // The same test as in translate_column_type, so a column is noted just when its decimals are
    // created as text.
    if (type.kind != InferredKind::decimal || decimal_fits(type, engine)) continue;
    notes.push_back(
        fmt::format("column {} holds numbers of {} digits, {} after the point, more than the "
                    "target's exact numbers keep; it is created as {} so that no digit is lost",
                    column.name, type.precision - kDecimalHeadroom, type.scale, translate_column_type(type, engine)));
  }
  // When the sample held the whole file, no later value can break the types and the note is left
  // out.
  if (preview.more) {
    notes.push_back(
        fmt::format("the new table's column types were judged from the first {} rows of the file; "
                    "a later value with more digits or another kind than they hold is rounded or refused by the table",
                    format_count(preview.sampled)));
  }
  return notes;
}

}  // namespace pelmar
