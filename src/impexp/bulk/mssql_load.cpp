/*
 * Maps column type texts to a value kind and scale, then converts import cells under that kind.
 * build_mssql_bulk_plan stores the pair for each column it plans, and to_mssql_value takes the
 * same pair along with a cell. Behind it sit small parsers that return nothing unless they can use
 * the whole trimmed text; to_mssql_value turns that nothing into an error naming the expected
 * form. The statement path is separate: tuples that are already rendered as SQL go through
 * mssql_tuple_chunks, and each chunk is then placed in an INSERT or a MERGE. Nothing is remembered
 * between calls.
 */
#include "impexp/bulk/mssql_load.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "impexp/bulk/bulk_target.hpp"
#include "records/catalog_details.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

// Exclusive bound, so the largest magnitude is 2^96 - 1. A magnitude below it can be multiplied by
// 10 and take one more digit without overflowing 128 bits, which is why the loops below may
// multiply first and check afterwards.
constexpr MssqlUint128 kDecimalLimit = MssqlUint128(1) << 96;
constexpr std::uint8_t kDecimalMaxScale = 28;

// A cell without text reads as the empty string, which the number, date and uuid parsers refuse.
std::string text_form(const ImportValue& value) { return cell_text(value).value_or(std::string()); }

std::optional<std::int64_t> parse_whole(std::string_view text) {
  // from_chars takes a leading minus but no plus, so the plus is dropped by hand.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || (text.size() == 1 && text.front() == '-')) return std::nullopt;
  std::int64_t number = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  // Both checks are needed: the error code catches overflow, as in 9223372036854775808, and the
  // end pointer catches trailing characters, as in "12a".
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

// Rule A: the whole number of a cell.
std::optional<std::int64_t> whole_number(const ImportValue& value) {
  if (const auto* number = std::get_if<std::int64_t>(&value)) return *number;
  if (const auto* flag = std::get_if<bool>(&value)) return *flag ? 1 : 0;
  if (const auto* real = std::get_if<double>(&value)) {
    // A double with a fraction, an infinity or a NaN skips this block and is tried as text, where
    // 1.5 fails on its point.
    if (std::isfinite(*real) && std::trunc(*real) == *real) {
      // Casting a double outside the int64 range is undefined, so values from 2^63 up, and from
      // -2^63 down, are pinned to the nearest limit before the cast. The narrower kinds then
      // refuse them in their own range checks.
      if (*real >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
      if (*real <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
      return static_cast<std::int64_t>(*real);
    }
  }
  return parse_whole(trim_unicode_white_space(text_form(value)));
}

// Rule B: a floating-point number.
std::optional<double> real_number(const ImportValue& value) {
  if (const auto* number = std::get_if<std::int64_t>(&value)) return static_cast<double>(*number);
  if (const auto* real = std::get_if<double>(&value)) return *real;
  // strtod needs a terminated string and the trimmed view has no terminator of its own, hence the
  // copy.
  const std::string text(trim_unicode_white_space(text_form(value)));
  // Without this test an empty text would pass the end check below, since strtod stops where it
  // started, and a blank cell would load as 0.
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const double number = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  return number;
}

// The value is magnitude / 10^scale, with the sign kept apart: "-0.5" is negative, magnitude 5,
// scale 1.
struct ExactDecimal {
  bool negative = false;
  MssqlUint128 magnitude = 0;
  int scale = 0;
};

// Sign, digits, an optional point and fraction; within 96 bits and 28 digits
// after the point.
std::optional<ExactDecimal> parse_exact(std::string_view text) {
  ExactDecimal out;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    out.negative = text.front() == '-';
    text.remove_prefix(1);
  }
  bool digits = false;
  bool point = false;
  for (char c : text) {
    if (c == '.' && !point) {
      point = true;
      continue;
    }
    if (!is_ascii_digit(c)) return std::nullopt;
    digits = true;
    // Digits on both sides of the point go into one integer, and those after it also raise the
    // scale: "12.345" ends as 12345 with scale 3.
    out.magnitude = out.magnitude * 10 + static_cast<unsigned>(c - '0');
    if (out.magnitude >= kDecimalLimit) return std::nullopt;
    if (point && ++out.scale > kDecimalMaxScale) return std::nullopt;
  }
  // Refuses "", "-" and "."; "5." and ".5" have a digit and pass.
  if (!digits) return std::nullopt;
  return out;
}

// Reads the mantissa exactly and moves its point by the exponent, so no binary floating point is
// involved. "1.5E2" starts as 15 with scale 1, the exponent takes the scale to -1, and one round
// of the loop gives 150 with scale 0.
std::optional<ExactDecimal> parse_scientific(std::string_view text) {
  const std::size_t e = text.find_first_of("eE");
  if (e == std::string_view::npos) return std::nullopt;
  auto mantissa = parse_exact(text.substr(0, e));
  auto exponent = parse_whole(text.substr(e + 1));
  // The exponent limit keeps the cast to int in range and the loop below short, even for a zero
  // mantissa that would never reach the magnitude limit.
  if (!mantissa || !exponent || *exponent > 64 || *exponent < -64) return std::nullopt;
  mantissa->scale -= static_cast<int>(*exponent);
  while (mantissa->scale < 0) {
    mantissa->magnitude *= 10;
    if (mantissa->magnitude >= kDecimalLimit) return std::nullopt;
    ++mantissa->scale;
  }
  // A negative exponent raises the scale, so 1e-30 is refused here.
  if (mantissa->scale > kDecimalMaxScale) return std::nullopt;
  return mantissa;
}

// Brings the exact value to precisely the column's scale: surplus fraction digits are rounded
// away, missing ones are filled with zeros. Plain notation is tried first, and scientific only
// when that fails.
Result<MssqlTypedValue> decimal_value(const ImportValue& value, std::uint8_t scale) {
  const std::string text(trim_unicode_white_space(text_form(value)));
  auto exact = parse_exact(text);
  if (!exact) exact = parse_scientific(text);
  if (!exact) return fail(invalid_value_error(value, "decimal"));
  while (exact->scale > scale) {
    const MssqlUint128 rest = exact->magnitude % 10;
    exact->magnitude /= 10;
    // Only the last digit to be dropped decides the rounding, so a value is never rounded twice.
    // At scale 2, 12.345 becomes 1235, while 12.3449 loses the 9 without a carry, then the 4, and
    // stays 1234. The sign is not in the magnitude, so negative values round the same way.
    if (exact->scale - 1 == scale && rest >= 5) ++exact->magnitude;  // half away from zero
    --exact->scale;
  }
  // "-0.5" at scale 2 goes from 5 to 50 here. The loop stops early when another zero would pass 28
  // places or 96 bits, and the check after it turns that into an error instead of sending a value
  // with the wrong scale.
  while (exact->scale < scale && exact->scale < kDecimalMaxScale && exact->magnitude * 10 < kDecimalLimit) {
    exact->magnitude *= 10;
    ++exact->scale;
  }
  if (exact->scale != scale) return fail(invalid_value_error(value, "decimal of this precision"));
  const MssqlInt128 signed_value = static_cast<MssqlInt128>(exact->magnitude);
  return MssqlTypedValue(MssqlDecimal{exact->negative ? -signed_value : signed_value, scale});
}

// Accepts 32 hex digits, or the 36-character form with dashes, each optionally in braces and after
// a "urn:uuid:" prefix. Lowering the text first lets the prefix match in either case.
std::optional<MssqlGuid> parse_uuid(std::string_view text) {
  std::string lowered = ascii_lowered(text);
  std::string_view rest = lowered;
  if (rest.starts_with("urn:uuid:")) rest.remove_prefix(9);
  if (rest.size() >= 2 && rest.front() == '{' && rest.back() == '}') rest = rest.substr(1, rest.size() - 2);
  std::string hex;
  if (rest.size() == 36) {
    for (std::size_t at = 0; at < 36; ++at) {
      const bool dash = at == 8 || at == 13 || at == 18 || at == 23;
      // One comparison refuses both a missing dash at the four fixed places and a stray dash
      // elsewhere.
      if (dash != (rest[at] == '-')) return std::nullopt;
      if (!dash) hex.push_back(rest[at]);
    }
  } else if (rest.size() == 32) {
    hex = rest;
  } else {
    return std::nullopt;
  }
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t at = 0; at < 16; ++at) {
    unsigned byte = 0;
    auto [end, error] = std::from_chars(hex.data() + 2 * at, hex.data() + 2 * at + 2, byte, 16);
    // The end check refuses a pair such as "1g", which from_chars would otherwise read as 1.
    if (error != std::errc() || end != hex.data() + 2 * at + 2) return std::nullopt;
    bytes[at] = static_cast<std::uint8_t>(byte);
  }
  MssqlGuid guid;
  guid.bytes = bytes;
  // SQL Server stores the first three fields of a GUID little-endian and the last eight bytes as
  // written, so 0b7c3e58-2a4f-... becomes 58 3e 7c 0b 4f 2a.
  std::reverse(guid.bytes.begin(), guid.bytes.begin() + 4);
  std::reverse(guid.bytes.begin() + 4, guid.bytes.begin() + 6);
  std::reverse(guid.bytes.begin() + 6, guid.bytes.begin() + 8);
  return guid;
}

// Digits at `text`, between `min` and `max` of them.
std::optional<int> take_digits(std::string_view& text, std::size_t min, std::size_t max) {
  std::size_t count = 0;
  int value = 0;
  while (count < text.size() && count < max && is_ascii_digit(text[count])) value = value * 10 + (text[count++] - '0');
  // With too few digits the text is left unconsumed. Digits beyond the maximum also stay in it, so
  // a five-digit year fails at the dash that must follow.
  if (count < min) return std::nullopt;
  text.remove_prefix(count);
  return value;
}

// Leaves the text alone on a mismatch, so a caller can try another character next.
bool take(std::string_view& text, char c) {
  if (text.empty() || text.front() != c) return false;
  text.remove_prefix(1);
  return true;
}

// Consumes the date from the front and leaves the rest for the caller, which decides whether a
// time may follow. After a failure the text may be partly consumed, so callers give up at once.
std::optional<MssqlDate> take_date(std::string_view& text) {
  auto year = take_digits(text, 4, 4);
  if (!year || !take(text, '-')) return std::nullopt;
  auto month = take_digits(text, 1, 2);
  if (!month || !take(text, '-')) return std::nullopt;
  auto day = take_digits(text, 1, 2);
  if (!day) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  // Checks the day against the real calendar: 2024-02-29 passes, 2024-2-30 does not.
  if (!date.ok()) return std::nullopt;
  return MssqlDate{*year, static_cast<std::uint8_t>(*month), static_cast<std::uint8_t>(*day)};
}

std::optional<MssqlDate> parse_date_text(std::string_view text) {
  text = trim_unicode_white_space(text);
  auto date = take_date(text);
  if (!date || !text.empty()) return std::nullopt;
  return date;
}

}  // namespace

MssqlKindScale mssql_value_kind(std::string_view type_text) {
  const std::string text = ascii_lowered(trim_unicode_white_space(type_text));
  // Tested on the whole text before it is split at the parenthesis; after the split
  // "nvarchar(max)" would look like a plain nvarchar.
  if (text.find(" collate ") != std::string::npos || text.find("(max)") != std::string::npos) return {};
  const std::size_t open = text.find('(');
  const std::string_view base = trim_unicode_white_space(std::string_view(text).substr(0, open));
  std::string_view params = open == std::string::npos ? std::string_view() : std::string_view(text).substr(open + 1);
  while (!params.empty() && params.back() == ')') params.remove_suffix(1);
  static constexpr std::pair<std::string_view, MssqlValueKind> kKinds[] = {
      {"bit", MssqlValueKind::bit},           {"tinyint", MssqlValueKind::tinyint},
      {"smallint", MssqlValueKind::smallint}, {"int", MssqlValueKind::int_},
      {"bigint", MssqlValueKind::bigint},     {"real", MssqlValueKind::real},
      {"float", MssqlValueKind::float_},      {"decimal", MssqlValueKind::decimal},
      {"numeric", MssqlValueKind::decimal},   {"char", MssqlValueKind::text},
      {"nchar", MssqlValueKind::text},        {"varchar", MssqlValueKind::text},
      {"nvarchar", MssqlValueKind::text},     {"uniqueidentifier", MssqlValueKind::uniqueidentifier},
      {"date", MssqlValueKind::date},         {"datetime2", MssqlValueKind::datetime2},
      {"datetime", MssqlValueKind::datetime}, {"binary", MssqlValueKind::binary},
      {"varbinary", MssqlValueKind::binary},
  };
  for (const auto& [name, kind] : kKinds) {
    // The base name must match in full, so "datetime2" is never taken for "date" or "datetime".
    if (base != name) continue;
    MssqlKindScale out{kind, 0};
    if (kind == MssqlValueKind::decimal) {
      const std::size_t comma = params.find(',');
      if (comma != std::string_view::npos) {
        // "decimal(18, 4)" leaves "18, 4" as parameters and yields 4. With no comma, or a scale
        // that isn't a number, it stays 0.
        if (auto scale = parse_plain_unsigned(trim_unicode_white_space(params.substr(comma + 1)), 255)) {
          out.scale = static_cast<std::uint8_t>(*scale);
        }
      }
    }
    return out;
  }
  return {};
}

std::vector<MssqlKindScale> mssql_column_kinds(const std::vector<TargetColumn>& columns) {
  std::vector<MssqlKindScale> kinds;
  for (const TargetColumn& column : columns) {
    MssqlKindScale kind = mssql_value_kind(column.type);
    // This must run before the binary kind is cleared: varbinary(max) has no kind yet and becomes
    // text here, while varbinary(16) is binary and is cleared next. One entry is added per column,
    // so positions match the input.
    if (!kind.kind && ascii_lowered(column.type).find("(max)") != std::string::npos) kind = {MssqlValueKind::text, 0};
    if (kind.kind == MssqlValueKind::binary) kind = {};
    kinds.push_back(kind);
  }
  return kinds;
}

std::optional<MssqlDateTime> parse_timestamp_text(std::string_view text) {
  text = trim_unicode_white_space(text);
  auto date = take_date(text);
  if (!date) return std::nullopt;
  // A date alone stands for midnight.
  if (text.empty()) return MssqlDateTime{*date, {}};
  if (!take(text, ' ') && !take(text, 'T')) return std::nullopt;
  auto hour = take_digits(text, 1, 2);
  if (!hour || !take(text, ':')) return std::nullopt;
  auto minute = take_digits(text, 1, 2);
  if (!minute) return std::nullopt;
  int second = 0;
  std::uint32_t nanos = 0;
  if (take(text, ':')) {
    auto seconds = take_digits(text, 1, 2);
    if (!seconds) return std::nullopt;
    second = *seconds;
    if (take(text, '.')) {
      std::size_t digits = 0;
      while (!text.empty() && is_ascii_digit(text.front())) {
        // Digits past the ninth are read but dropped, which keeps nanos below 10^9. Shorter
        // fractions are padded afterwards: ".5" becomes 5, then 500000000.
        if (digits++ < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(text.front() - '0');
        text.remove_prefix(1);
      }
      if (digits == 0) return std::nullopt;
      for (; digits < 9; ++digits) nanos *= 10;
    }
  }
  // Leftover text, such as a zone "Z", refuses the whole value, and so does a leap second of 60.
  if (!text.empty() || *hour > 23 || *minute > 59 || second > 59) return std::nullopt;
  return MssqlDateTime{*date, MssqlTime{static_cast<std::uint8_t>(*hour), static_cast<std::uint8_t>(*minute),
                                        static_cast<std::uint8_t>(second), nanos}};
}

Result<MssqlTypedValue> to_mssql_value(const ImportValue& value, MssqlValueKind kind, std::uint8_t scale) {
  // NULL is settled before the kind is looked at, so it passes for every kind.
  if (std::holds_alternative<std::monostate>(value)) return MssqlTypedValue();
  // Merges "not a whole number" and "out of range" into one result for the kinds that report both
  // alike; tinyint checks them separately to name its range.
  const auto ranged = [&](std::int64_t low, std::int64_t high) -> std::optional<std::int64_t> {
    auto number = whole_number(value);
    if (!number || *number < low || *number > high) return std::nullopt;
    return number;
  };
  switch (kind) {
    case MssqlValueKind::bit: {
      if (const auto* flag = std::get_if<bool>(&value)) return MssqlTypedValue(MssqlBit{*flag});
      if (const auto* number = std::get_if<std::int64_t>(&value)) return MssqlTypedValue(MssqlBit{*number != 0});
      if (auto flag = parse_bool_text(text_form(value))) return MssqlTypedValue(MssqlBit{*flag});
      return fail(invalid_value_error(value, "bit (true/false)"));
    }
    case MssqlValueKind::tinyint: {
      auto number = whole_number(value);
      if (!number) return fail(invalid_value_error(value, "tinyint"));
      if (*number < 0 || *number > 255) return fail(invalid_value_error(value, "tinyint (0–255)"));
      return MssqlTypedValue(static_cast<std::uint8_t>(*number));
    }
    case MssqlValueKind::smallint:
      if (auto number = ranged(INT16_MIN, INT16_MAX)) {
        return MssqlTypedValue(static_cast<std::int16_t>(*number));
      }
      return fail(invalid_value_error(value, "smallint"));
    case MssqlValueKind::int_:
      if (auto number = ranged(INT32_MIN, INT32_MAX)) return MssqlTypedValue(static_cast<std::int32_t>(*number));
      return fail(invalid_value_error(value, "int"));
    case MssqlValueKind::bigint:
      if (auto number = whole_number(value)) return MssqlTypedValue(*number);
      return fail(invalid_value_error(value, "bigint"));
    case MssqlValueKind::real:
      if (auto number = real_number(value)) return MssqlTypedValue(static_cast<float>(*number));
      return fail(invalid_value_error(value, "number"));
    case MssqlValueKind::float_:
      if (auto number = real_number(value)) return MssqlTypedValue(*number);
      return fail(invalid_value_error(value, "number"));
    case MssqlValueKind::decimal: return decimal_value(value, scale);
    case MssqlValueKind::text: return MssqlTypedValue(text_form(value));
    case MssqlValueKind::uniqueidentifier:
      if (auto guid = parse_uuid(trim_unicode_white_space(text_form(value)))) return MssqlTypedValue(*guid);
      return fail(invalid_value_error(value, "uniqueidentifier"));
    case MssqlValueKind::date:
      if (auto date = parse_date_text(text_form(value))) return MssqlTypedValue(*date);
      return fail(invalid_value_error(value, "date (YYYY-MM-DD)"));
    case MssqlValueKind::datetime2:
      if (auto stamp = parse_timestamp_text(text_form(value))) return MssqlTypedValue(*stamp);
      return fail(invalid_value_error(value, "datetime2"));
    case MssqlValueKind::datetime: {
      auto stamp = parse_timestamp_text(text_form(value));
      if (!stamp) return fail(invalid_value_error(value, "datetime"));
      using namespace std::chrono;
      // datetime is sent as days from 1900-01-01 plus ticks of 1/300 second since midnight.
      // 1899-12-31 10:00 gives day -1 and 36000 * 300 = 10800000 ticks; the time always counts
      // forward, also before the origin.
      const sys_days day{
          year_month_day{year(stamp->date.year), month(stamp->date.month), std::chrono::day(stamp->date.day)}};
      const sys_days origin{year_month_day{year(1900), month(1), std::chrono::day(1)}};
      const std::int64_t seconds = stamp->time.hour * 3600 + stamp->time.minute * 60 + stamp->time.second;
      // The product of nanos and 300 can reach about 3 * 10^11, so it needs 64 bits. Half a second
      // adds 150 ticks.
      const std::int64_t ticks = seconds * 300 + static_cast<std::int64_t>(stamp->time.nanos) * 300 / 1000000000;
      return MssqlTypedValue(
          MssqlDatetimeTicks{static_cast<std::int32_t>((day - origin).count()), static_cast<std::int32_t>(ticks)});
    }
    case MssqlValueKind::binary:
      // Only a cell that already holds bytes fits; text is not decoded here.
      if (const auto* bytes = std::get_if<Bytes>(&value)) return MssqlTypedValue(*bytes);
      return fail(invalid_value_error(value, "binary value (use 0x… hex)"));
  }
  return fail(invalid_value_error(value, "value"));
}

Expected<std::vector<BulkPlanColumn>, std::string> build_mssql_bulk_plan(const std::vector<TargetColumn>& table,
                                                                         const std::vector<TargetColumn>& mapped) {
  std::vector<BulkPlanColumn> plan;
  int ordinal = 0;
  for (const TargetColumn& column : table) {
    // Counted before any column is skipped, because the ordinal is the place in the table, not in
    // the plan.
    ++ordinal;
    const std::string type = ascii_lowered(column.type);
    // The server fills these itself, so they are left out even if they are mapped.
    if (column.auto_generated || column.computed || type == "rowversion" || type == "timestamp") continue;
    std::optional<std::size_t> source;
    for (std::size_t at = 0; at < mapped.size() && !source; ++at) {
      if (mapped[at].name == column.name) source = at;
    }
    // A planned column without a source is sent as NULL, which would bypass its default, so the
    // plan is refused instead.
    if (!source && column.has_default) {
      return Unexpected(fmt::format("column {} isn't imported and has a default", column.name));
    }
    const MssqlKindScale kind = mssql_value_kind(column.type);
    // One column without a kind, for example a (max) type, rules out the bulk load for the whole
    // table.
    if (!kind.kind) return Unexpected(fmt::format("column {} is {}", column.name, column.type));
    plan.push_back(BulkPlanColumn{*kind.kind, kind.scale, source, ordinal, type.starts_with("n")});
  }
  return plan;
}

std::vector<std::string> mssql_tuple_chunks(const std::vector<std::string>& tuples) {
  std::vector<std::string> chunks;
  std::size_t count = 0;
  for (const std::string& tuple : tuples) {
    // The count test comes first because chunks.back() is invalid while there are no chunks. The
    // extra 1 is the comma. A tuple is never split: an oversized one gets its own chunk, and the
    // next tuple then fails the size test and starts another.
    if (count > 0 && count < kMssqlChunkTuples && chunks.back().size() + 1 + tuple.size() < kMssqlChunkBytes) {
      chunks.back() += ",";
      chunks.back() += tuple;
      ++count;
      continue;
    }
    chunks.push_back(tuple);
    count = 1;
  }
  return chunks;
}

// The table name and chunk are inserted verbatim, so both must arrive quoted and escaped, with
// tuple values in the order of the mapped columns.
std::string mssql_insert_statement(std::string_view qualified, const std::vector<TargetColumn>& mapped,
                                   std::string_view chunk) {
  return fmt::format("INSERT INTO {} ({}) VALUES {}", qualified, quoted_column_list(SqlEngine::mssql, mapped), chunk);
}

std::string mssql_merge_statement(std::string_view qualified, const std::vector<TargetColumn>& mapped,
                                  const std::vector<std::string>& keys, std::string_view chunk) {
  const auto updates = merge_update_assignments(non_key_columns(mapped, keys), &quote_ident_brackets);
  // When every mapped column is a key there is nothing to update, and leaving the clause out makes
  // matched rows stay as they are.
  const std::string update = updates.empty() ? "" : " WHEN MATCHED THEN UPDATE SET " + join_texts(updates, ", ");
  // HOLDLOCK keeps the key range locked between the match and the insert, so a concurrent session
  // can't add the same key in between. The final semicolon is required by T-SQL for MERGE.
  return fmt::format(
      "MERGE INTO {0} WITH (HOLDLOCK) AS tgt USING (VALUES {1}) AS src ({2}) ON {3}{4} WHEN NOT MATCHED THEN INSERT "
      "({2}) VALUES ({5});",
      qualified, chunk, quoted_column_list(SqlEngine::mssql, mapped),
      join_texts(merge_match_conditions(keys, &quote_ident_brackets), " AND "), update,
      join_texts(merge_source_values(mapped, &quote_ident_brackets), ", "));
}

}  // namespace pelmar
