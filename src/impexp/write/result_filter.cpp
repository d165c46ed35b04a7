/*
 * Tests a result row against one filter by turning the cell into text and comparing that with the
 * filter's value. Text operators compare both sides in lower case, while the ordering operators go
 * through compare_numeric_text. That function has parse_decimal_text split each side into digit
 * strings, so long numbers compare without the rounding of a double, and it falls back to bytes
 * when either side is no number. Nothing is kept between calls apart from one constant null cell.
 */
#include "impexp/write/result_filter.hpp"

#include <charconv>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "text/text.hpp"

namespace pelmar {

namespace {

// An exponent decides how many zeros parse_decimal_text writes out, so this bounds the memory a
// short text can ask for: "1e400" becomes 401 digits.
constexpr std::int64_t kMaxExponent = 400;

// True for an empty text as well, which lets "5." and ".5" through; a caller that needs at least
// one digit checks for that itself.
bool all_digits(std::string_view text) {
  for (const char byte : text)
    if (!is_ascii_digit(byte)) return false;
  return true;
}

// A null gives an empty text, and a string comes without JSON quotes. Other values are dumped
// compactly, with invalid UTF-8 replaced, since the default handler would throw.
std::string cell_text(const nlohmann::json& cell) {
  if (cell.is_null()) return {};
  if (cell.is_string()) return cell.get<std::string>();
  return cell.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Gives at least one piece, an empty one for an empty text, and keeps empty pieces between
// separators. The pieces point into the text, which has to outlive them.
std::vector<std::string_view> cut(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const std::size_t at = text.find(separator);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

}  // namespace

std::optional<DecimalText> parse_decimal_text(std::string_view text) {
  text = trim_unicode_white_space(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  std::int64_t exponent = 0;
  if (const std::size_t e = text.find_first_of("eE"); e != std::string_view::npos) {
    std::string_view power = text.substr(e + 1);
    text = text.substr(0, e);
    const bool minus = !power.empty() && power.front() == '-';
    if (!power.empty() && (power.front() == '+' || power.front() == '-')) power.remove_prefix(1);
    // One sign at most was taken off, so "1e", "1e+" and "1e+-1" end here.
    if (power.empty() || !all_digits(power)) return std::nullopt;
    const auto [end, error] = std::from_chars(power.data(), power.data() + power.size(), exponent);
    // The limit is checked before the sign is applied, so it holds for both directions. A power
    // too long for 64 bits comes back as an error from from_chars.
    if (error != std::errc() || end != power.data() + power.size() || exponent > kMaxExponent) return std::nullopt;
    if (minus) exponent = -exponent;
  }
  const std::size_t dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  // One side of the dot may be empty but not both. A second dot stays in the fraction and fails
  // the digit check, as in "1.2.3".
  if ((whole.empty() && fraction.empty()) || !all_digits(whole) || !all_digits(fraction)) return std::nullopt;
  std::string digits = std::string(whole) + std::string(fraction);
  // The number of digits that stand before the decimal point once the exponent is applied.
  // "0012.3400e1" has the digits "00123400" and the point 4 + 1 = 5, which gives "00123" and
  // "400", then "123" and "4".
  std::int64_t point = static_cast<std::int64_t>(whole.size()) + exponent;
  // "1.5e-3" has the digits "15" and the point 1 - 3 = -2; two zeros in front make "0015", all of
  // it fraction.
  if (point < 0) {
    digits.insert(0, static_cast<std::size_t>(-point), '0');
    point = 0;
  }
  if (point > static_cast<std::int64_t>(digits.size()))
    digits.append(static_cast<std::size_t>(point) - digits.size(), '0');
  DecimalText decimal;
  decimal.integer_digits = digits.substr(0, static_cast<std::size_t>(point));
  decimal.fraction_digits = digits.substr(static_cast<std::size_t>(point));
  // With nothing but zeros the search gives npos and the whole text goes; below, npos + 1 wraps to
  // 0 with the same effect.
  decimal.integer_digits.erase(0, decimal.integer_digits.find_first_not_of('0'));
  decimal.fraction_digits.erase(decimal.fraction_digits.find_last_not_of('0') + 1);
  // Zero never carries a sign, so "-0" and "0.000" parse to equal values.
  decimal.negative = negative && !(decimal.integer_digits.empty() && decimal.fraction_digits.empty());
  return decimal;
}

std::strong_ordering compare_numeric_text(std::string_view a, std::string_view b) {
  const auto left = parse_decimal_text(a);
  const auto right = parse_decimal_text(b);
  // One side that is no number sends both to the byte comparison: "10a" is below "9" because '1'
  // is below '9'.
  if (!left || !right) return a.compare(b) <=> 0;
  if (left->negative != right->negative)
    return left->negative ? std::strong_ordering::less : std::strong_ordering::greater;
  // Leading zeros are gone, so the longer integer part is the larger one; at equal length the byte
  // order is the numeric order.
  std::strong_ordering magnitude = left->integer_digits.size() <=> right->integer_digits.size();
  if (magnitude == 0) magnitude = left->integer_digits.compare(right->integer_digits) <=> 0;
  if (magnitude == 0) {
    // Filled up to one width the places line up: 0.5 against 0.45 compares "50" with "45".
    std::string l = left->fraction_digits;
    std::string r = right->fraction_digits;
    const std::size_t width = std::max(l.size(), r.size());
    l.resize(width, '0');
    r.resize(width, '0');
    magnitude = l.compare(r) <=> 0;
  }
  if (!left->negative) return magnitude;
  // Between two negative numbers the larger magnitude is the smaller value, so the order is turned
  // round.
  return 0 <=> magnitude;
}

std::vector<std::string> collect_list_items(const std::vector<std::string_view>& pieces) {
  std::vector<std::string> items;
  for (std::string_view piece : pieces) {
    piece = trim_unicode_white_space(piece);
    while (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    piece = trim_unicode_white_space(piece);
    if (!piece.empty()) items.emplace_back(piece);
  }
  return items;
}

bool row_matches_filter(const ClientFilter& filter, const std::vector<nlohmann::json>& row) {
  static const nlohmann::json kNull;
  const nlohmann::json& cell = filter.column < row.size() ? row[filter.column] : kNull;
  const std::string value(trim_unicode_white_space(filter.value));
  const std::string text = cell_text(cell);
  // These lambdas run only when the chosen operator calls them, so a null check neither lowers the
  // text nor splits the list.
  const auto lowered = [&] { return unicode_lower(text); };
  const auto list = [&] {
    // A line break anywhere in the value makes it the separator, and commas then belong to the
    // items.
    std::vector<std::string> items = collect_list_items(cut(value, value.find('\n') != std::string::npos ? '\n' : ','));
    for (std::string& item : items) item = unicode_lower(item);
    return items;
  };
  const auto compared = [&]() -> std::optional<std::strong_ordering> {
    if (cell.is_null() || value.empty()) return std::nullopt;
    return compare_numeric_text(text, value);
  };
  switch (filter.op) {
    // A null cell counts as empty text in these six cases, so it passes notContains "x" and equals
    // an empty value.
    case FilterOp::contains: return lowered().find(unicode_lower(value)) != std::string::npos;
    case FilterOp::notContains: return lowered().find(unicode_lower(value)) == std::string::npos;
    case FilterOp::equals: return lowered() == unicode_lower(value);
    case FilterOp::ne: return lowered() != unicode_lower(value);
    case FilterOp::startsWith: return lowered().starts_with(unicode_lower(value));
    case FilterOp::endsWith: return lowered().ends_with(unicode_lower(value));
    case FilterOp::isNull: return cell.is_null();
    case FilterOp::notNull: return !cell.is_null();
    // A missing order counts as equal, which fails a strict comparison; gte and lte would accept
    // equal, so they test the optional itself.
    case FilterOp::gt: return compared().value_or(std::strong_ordering::equal) > 0;
    case FilterOp::gte: {
      const auto order = compared();
      return order && *order >= 0;
    }
    case FilterOp::lt: return compared().value_or(std::strong_ordering::equal) < 0;
    case FilterOp::lte: {
      const auto order = compared();
      return order && *order <= 0;
    }
    case FilterOp::in:
    case FilterOp::notIn: {
      if (cell.is_null()) return filter.op == FilterOp::notIn;
      const std::vector<std::string> items = list();
      const bool found = std::find(items.begin(), items.end(), lowered()) != items.end();
      // An empty list finds nothing: in then passes no row, and notIn passes each cell that isn't
      // null.
      return found == (filter.op == FilterOp::in);
    }
    case FilterOp::between: {
      // Only the first separator splits, so whatever follows it, further separators included, is
      // the upper bound.
      const std::size_t at = value.find(value.find('\n') != std::string::npos ? '\n' : ',');
      if (at == std::string::npos || cell.is_null()) return false;
      const std::string_view low = trim_unicode_white_space(std::string_view(value).substr(0, at));
      const std::string_view high = trim_unicode_white_space(std::string_view(value).substr(at + 1));
      if (low.empty() || high.empty()) return false;
      // Both bounds are part of the range.
      return compare_numeric_text(text, low) >= 0 && compare_numeric_text(text, high) <= 0;
    }
    case FilterOp::raw: break;
  }
  return false;
}

}  // namespace pelmar
