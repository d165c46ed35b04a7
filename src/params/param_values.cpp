/*
 * Turns the text of a parameter into a ParamValue, either by its declared type or by a guess.
 * check_param_values picks a reader by type name; the readers return an empty optional on bad
 * input, and it turns that into an error naming the parameter. An empty or "auto" type goes to
 * guess_param_value, which can't fail because it falls back to text. Dates and timestamps are read
 * by FormatReader in one forward pass, then checked as calendar values. Nothing is shared between
 * calls.
 */
#include "params/param_values.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "records/query_records.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

// An empty text is refused, so a lone sign doesn't count as a number once parse_whole_number has
// taken the sign off.
bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_ascii_digit);
}

// [+-]?digits within the signed 64-bit range.
std::optional<std::int64_t> parse_whole_number(std::string_view text) {
  std::string_view digits = text;
  // One sign at most is taken off: "+-1" leaves "-1", which fails the digit check.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (!all_digits(digits)) return std::nullopt;
  // std::from_chars reads a minus but not a plus, so only the plus is dropped. The minus has to
  // stay, because -9223372036854775808 fits only when it is read with its sign.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // 9223372036854775808 passes the digit check and is refused here as out of range.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Decimal floating-point syntax: [+-]? then inf, infinity or nan in any
// case, or digits with an optional fraction (at least one digit) and an
// optional exponent.
bool is_float_syntax(std::string_view text) {
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  const std::string lowered = ascii_lowered(text);
  if (lowered == "inf" || lowered == "infinity" || lowered == "nan") return true;
  std::size_t index = 0;
  std::size_t digits = 0;
  while (index < text.size() && is_ascii_digit(text[index])) ++index, ++digits;
  if (index < text.size() && text[index] == '.') {
    ++index;
    while (index < text.size() && is_ascii_digit(text[index])) ++index, ++digits;
  }
  // Digits on both sides of the point are counted together, so "5." and ".5" pass and "." doesn't.
  if (digits == 0) return false;
  if (index < text.size() && (text[index] == 'e' || text[index] == 'E')) {
    ++index;
    if (index < text.size() && (text[index] == '+' || text[index] == '-')) ++index;
    const std::size_t exponent_start = index;
    while (index < text.size() && is_ascii_digit(text[index])) ++index;
    // An exponent needs a digit of its own: "1e" and "1e+" are refused.
    if (index == exponent_start) return false;
  }
  return index == text.size();
}

// The power of ten of the leading significant digit: above 308 a value
// overflows, below it a value that doesn't fit underflows.
long decimal_magnitude(std::string_view text) {
  // Expects text that is_float_syntax accepted. For "0.001e5" the point is at 1 and the first
  // significant digit at 4, which gives -3; with the exponent 5 the result is 2, as in 100.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  const std::size_t exponent_at = text.find_first_of("eE");
  long exponent = 0;
  if (exponent_at != std::string_view::npos) {
    std::string_view exponent_text = text.substr(exponent_at + 1);
    const bool negative = !exponent_text.empty() && exponent_text.front() == '-';
    if (!exponent_text.empty() && (exponent_text.front() == '-' || exponent_text.front() == '+')) {
      exponent_text.remove_prefix(1);
    }
    // The cap keeps a very long exponent from overflowing long; the caller only needs to know
    // whether the result is above zero.
    for (char digit : exponent_text) exponent = std::min(exponent * 10 + (digit - '0'), 100000L);
    if (negative) exponent = -exponent;
    text = text.substr(0, exponent_at);
  }
  const std::size_t point = std::min(text.find('.'), text.size());
  const std::size_t first_significant = text.find_first_of("123456789");
  // With no significant digit the value is zero, so the result is far below any real magnitude.
  if (first_significant == std::string_view::npos) return std::numeric_limits<long>::min() / 2;
  const long position = first_significant < point ? static_cast<long>(point - first_significant - 1)
                                                  : -static_cast<long>(first_significant - point);
  return position + exponent;
}

// The value of a decimal text; overflow gives an infinity, like any reader
// of such numbers.
std::optional<double> parse_float(std::string_view text) {
  // The syntax check comes first because std::from_chars stops quietly at the first byte it can't
  // use, and because decimal_magnitude counts on finding only digits after the exponent's sign.
  if (!is_float_syntax(text)) return std::nullopt;
  const bool negative = !text.empty() && text.front() == '-';
  std::string_view unsigned_text = text;
  // The sign is taken off here and put back on return, since std::from_chars refuses a plus. It
  // also applies to the replaced values, so "-1e400" gives negative infinity.
  if (!unsigned_text.empty() && (unsigned_text.front() == '+' || unsigned_text.front() == '-')) {
    unsigned_text.remove_prefix(1);
  }
  double value = 0;
  const auto [end, error] = std::from_chars(unsigned_text.data(), unsigned_text.data() + unsigned_text.size(), value);
  // Overflow and underflow arrive as the same error, with `value` left untouched, so the magnitude
  // tells them apart: "1e400" gives 400 and infinity, "1e-400" gives -400 and 0.0.
  if (error == std::errc::result_out_of_range) {
    value = decimal_magnitude(unsigned_text) > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (error != std::errc() || end != unsigned_text.data() + unsigned_text.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// Ignores ASCII case but not white space, so the caller has to trim first.
std::optional<bool> parse_bool(std::string_view text) {
  const std::string lowered = ascii_lowered(text);
  for (std::string_view word : {"1", "t", "y", "on", "yes", "true"}) {
    if (lowered == word) return true;
  }
  for (std::string_view word : {"0", "f", "n", "no", "off", "false"}) {
    if (lowered == word) return false;
  }
  return std::nullopt;
}

std::optional<ParamJson> parse_json(std::string_view text) {
  // The last argument turns exceptions off: bad input comes back as a discarded value.
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  // Writing the parsed value out again gives the compact form, so {"a": [1, null]} is stored as
  // {"a":[1,null]}. Object keys come out sorted, because nlohmann::json keeps objects in an
  // ordered map.
  return ParamJson{value.dump()};
}

// The fields a date-time format reads.
struct DateTimeFields {
  int year = 0;
  unsigned month = 0;
  unsigned day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::int64_t nanoseconds = 0;
};

// Good for one attempt: the position only moves forward and a failed read doesn't rewind it or
// clear the fields already set. To try another format, make a new reader.
class FormatReader {
 public:
  explicit FormatReader(std::string_view text) : text_(text) {}

  // Reads the whole text with a format of %Y %m %d %H %M %S %.f and literal
  // bytes; false when anything is left over or missing.
  bool read(std::string_view format, DateTimeFields& fields) {
    for (std::size_t index = 0; index < format.size(); ++index) {
      if (format[index] != '%') {
        if (!literal(format[index])) return false;
        continue;
      }
      // ".f" is the one specifier of two characters. A format must not end in a lone '%', since
      // the character after it is looked at here.
      const std::string_view specifier = format.substr(index + 1, format[index + 1] == '.' ? 2 : 1);
      index += specifier.size();
      if (!field(specifier, fields)) return false;
    }
    return position_ == text_.size();
  }

 private:
  bool literal(char expected) {
    if (position_ >= text_.size() || text_[position_] != expected) return false;
    ++position_;
    return true;
  }

  // Between `min` and `max` digits.
  std::optional<long> digits(std::size_t min, std::size_t max) {
    std::size_t end = position_;
    long value = 0;
    while (end < text_.size() && end - position_ < max && is_ascii_digit(text_[end])) {
      value = value * 10 + (text_[end] - '0');
      ++end;
    }
    // Too few digits leave the position where it was. The largest `max` in use is 5, so the value
    // can't overflow.
    if (end - position_ < min) return std::nullopt;
    position_ = end;
    return value;
  }

  // Four digits, or a sign and up to five.
  std::optional<long> year() {
    if (position_ < text_.size() && (text_[position_] == '+' || text_[position_] == '-')) {
      const bool negative = text_[position_++] == '-';
      auto value = digits(1, 5);
      if (value && negative) *value = -*value;
      return value;
    }
    // Without a sign the year needs exactly four digits, so "24-01-31" is refused.
    return digits(4, 4);
  }

  bool field(std::string_view specifier, DateTimeFields& fields) {
    if (specifier == ".f") return fraction(fields);
    // Month, day and time fields take one or two digits, so a declared date may be written
    // "2024-1-5". Ranges are checked later, by valid_date and valid_timestamp.
    const auto value = specifier == "Y" ? year() : digits(1, 2);
    if (!value) return false;
    switch (specifier.front()) {
      case 'Y': fields.year = static_cast<int>(*value); return true;
      case 'm': fields.month = static_cast<unsigned>(*value); return true;
      case 'd': fields.day = static_cast<unsigned>(*value); return true;
      case 'H': fields.hour = static_cast<int>(*value); return true;
      case 'M': fields.minute = static_cast<int>(*value); return true;
      case 'S': fields.second = static_cast<int>(*value); return true;
      default: return false;
    }
  }

  // Optional: a point and at least one digit; digits past the ninth are read
  // and dropped.
  bool fraction(DateTimeFields& fields) {
    // A missing fraction is fine and leaves zero nanoseconds; any other byte here is caught by the
    // end check in read().
    if (position_ >= text_.size() || text_[position_] != '.') return true;
    ++position_;
    std::size_t count = 0;
    std::int64_t nanos = 0;
    while (position_ < text_.size() && is_ascii_digit(text_[position_])) {
      if (count < 9) nanos = nanos * 10 + (text_[position_] - '0');
      ++count;
      ++position_;
    }
    if (count == 0) return false;
    // Scales a short fraction up to nanoseconds: ".25" reads as 25 with two digits, and seven more
    // zeros make 250000000.
    for (std::size_t pad = count; pad < 9; ++pad) nanos *= 10;
    fields.nanoseconds = nanos;
    return true;
  }

  std::string_view text_;
  std::size_t position_ = 0;
};

std::optional<std::chrono::year_month_day> valid_date(const DateTimeFields& fields) {
  const std::chrono::year_month_day date{std::chrono::year(fields.year), std::chrono::month(fields.month),
                                         std::chrono::day(fields.day)};
  // Refuses dates that have the right form but don't exist, such as 2024-02-30 or month 13.
  if (!date.ok()) return std::nullopt;
  return date;
}

std::optional<ParamTimestamp> valid_timestamp(const DateTimeFields& fields) {
  const auto date = valid_date(fields);
  // Only upper bounds are needed, as digits() reads no sign. Second 60 is refused, so leap seconds
  // aren't accepted.
  if (!date || fields.hour > 23 || fields.minute > 59 || fields.second > 59) return std::nullopt;
  const auto time = std::chrono::hours(fields.hour) + std::chrono::minutes(fields.minute) +
                    std::chrono::seconds(fields.second) + std::chrono::nanoseconds(fields.nanoseconds);
  return ParamTimestamp{*date, time};
}

// Callers pass the value as received, so the message shows it with its original spaces.
AppError not_a(std::string_view display_name, std::string_view value, std::string_view what) {
  return AppError::query(fmt::format("Parameter {}: “{}” is not {}.", display_name, value, what));
}

// A cheap filter that keeps words such as "inf" and "nan" out of number guessing. It is looser
// than the number syntax: "1-2" passes here and is refused by both parsers.
bool is_number_guess_shape(std::string_view text) {
  bool has_digit = false;
  for (char byte : text) {
    if (is_ascii_digit(byte)) {
      has_digit = true;
    } else if (byte != '+' && byte != '-' && byte != '.' && byte != 'e' && byte != 'E') {
      return false;
    }
  }
  return has_digit;
}

std::optional<ParamValue> guess_number(std::string_view text) {
  if (!is_number_guess_shape(text)) return std::nullopt;
  // A leading zero marks a code such as 007 or a zip code, kept as text.
  if (text.size() > 1 && text[0] == '0' && text[1] != '.') return std::nullopt;
  // Whole numbers go first so that "42" doesn't become a double. A whole number beyond 64 bits
  // falls through and is kept as a double, with that type's precision.
  if (auto whole = parse_whole_number(text)) return ParamValue(std::in_place_type<std::int64_t>, *whole);
  const auto number = parse_float(text);
  // "1e400" reads as infinity, which a parameter can't hold, so the guess goes on and ends as
  // text.
  if (!number || !std::isfinite(*number)) return std::nullopt;
  return ParamValue(std::in_place_type<double>, *number);
}

}  // namespace

std::optional<std::chrono::year_month_day> parse_param_date(std::string_view text) {
  DateTimeFields fields;
  if (!FormatReader(trim_unicode_white_space(text)).read("%Y-%m-%d", fields)) return std::nullopt;
  return valid_date(fields);
}

std::optional<ParamTimestamp> parse_param_timestamp(std::string_view text) {
  const std::string_view trimmed = trim_unicode_white_space(text);
  for (std::string_view format :
       {"%Y-%m-%d %H:%M:%S%.f", "%Y-%m-%dT%H:%M:%S%.f", "%Y-%m-%d %H:%M", "%Y-%m-%dT%H:%M", "%Y-%m-%d"}) {
    DateTimeFields fields;
    // The first format that fits the whole text decides, even when its values are out of range:
    // "2024-01-31 10:60" ends the search with no result. Fields that a format lacks keep their
    // zero defaults, hence midnight for a bare date.
    if (FormatReader(trimmed).read(format, fields)) return valid_timestamp(fields);
  }
  return std::nullopt;
}

ParamValue guess_param_value(std::string_view text) {
  const std::string_view trimmed = trim_unicode_white_space(text);
  if (auto number = guess_number(trimmed)) return *number;
  const std::size_t length = count_chars(trimmed);
  // Ten characters is the length of a padded YYYY-MM-DD, so "2024-1-31" with nine stays text,
  // although a declared date accepts it.
  if (length == 10) {
    if (auto date = parse_param_date(trimmed)) return *date;
  }
  if (length > 10) {
    if (auto timestamp = parse_param_timestamp(trimmed)) return *timestamp;
  }
  // Only the two full words are guessed; "yes" or "on" become booleans only under a declared
  // boolean type.
  if (equals_ignoring_ascii_case(trimmed, "true")) return ParamValue(std::in_place_type<bool>, true);
  if (equals_ignoring_ascii_case(trimmed, "false")) return ParamValue(std::in_place_type<bool>, false);
  return ParamValue(std::in_place_type<std::string>, std::string(text));
}

Result<ParamValue> check_param_values(const ParamInput& param, std::string_view display_name) {
  const std::string type = ascii_lowered(trim_unicode_white_space(param.type));
  // Comes before the check for a missing value: NULL needs none, and one that was given is
  // ignored.
  if (type == "null") return ParamValue(ParamNull{});
  if (!param.value) {
    return fail(AppError::query(fmt::format("No value for parameter {} — enter one, or choose NULL.", display_name)));
  }
  const std::string& value = *param.value;
  const std::string_view trimmed = trim_unicode_white_space(value);
  // The untrimmed value is passed on, because a guess that ends as text must keep its spaces.
  if (type.empty() || type == "auto") return guess_param_value(value);
  if (is_one_of(type, {"text", "string", "varchar"})) return ParamValue(std::in_place_type<std::string>, value);
  if (is_one_of(type, {"int", "bigint", "integer"})) {
    if (auto whole = parse_whole_number(trimmed)) return ParamValue(std::in_place_type<std::int64_t>, *whole);
    return fail(not_a(display_name, value, "a whole number"));
  }
  if (is_one_of(type, {"float", "number", "double", "numeric", "decimal"})) {
    const auto number = parse_float(trimmed);
    if (!number) return fail(not_a(display_name, value, "a number"));
    // parse_float accepts "inf" and overflowing numbers, so they are refused here, with a message
    // of their own, to keep Float values finite.
    if (!std::isfinite(*number)) return fail(not_a(display_name, value, "a finite number"));
    return ParamValue(std::in_place_type<double>, *number);
  }
  if (is_one_of(type, {"bool", "boolean"})) {
    if (auto flag = parse_bool(trimmed)) return ParamValue(std::in_place_type<bool>, *flag);
    return fail(not_a(display_name, value, "true or false"));
  }
  if (type == "date") {
    if (auto date = parse_param_date(value)) return ParamValue(*date);
    return fail(not_a(display_name, value, "a date (YYYY-MM-DD)"));
  }
  if (type == "datetime" || type == "timestamp") {
    if (auto timestamp = parse_param_timestamp(value)) return ParamValue(*timestamp);
    return fail(not_a(display_name, value, "a timestamp (YYYY-MM-DD HH:MM[:SS])"));
  }
  if (type == "json") {
    if (auto json = parse_json(value)) return ParamValue(std::move(*json));
    return fail(not_a(display_name, value, "valid JSON"));
  }
  // Shows the type trimmed and in lower case: " UUID " is reported as “uuid”.
  return fail(AppError::query(fmt::format("Parameter {}: unknown type “{}”.", display_name, type)));
}

}  // namespace pelmar
