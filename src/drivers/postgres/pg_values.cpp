/*
 * Turns the bytes of PostgreSQL values into JSON cells, and splits binary COPY rows into such
 * values. pg_read_row() and pg_read_cells() hand each non-NULL value to read_cell(), which tries
 * the forms a column asks for, then in-place readers for common types, then the general decoders,
 * and finally writes a type marker. The general decoders call each other: pg_decode_by_kind()
 * follows the catalog type, pg_decode_value() goes by OID alone, and pg_decode_element() joins the
 * two for values nested in arrays and ranges. A second family around server_text() writes the
 * server's own text where the usual form would lose the value. Decoders answer an empty optional
 * or false for bytes they cannot read, and that answer is what moves a value on to the next
 * reader.
 */
#include "drivers/postgres/pg_values.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <utility>

#include <nlohmann/json.hpp>

#include "drivers/mod/cell_values.hpp"
#include "helpers/base64.hpp"
#include "helpers/positions.hpp"
#include "records/json_node.hpp"
#include "sql_text/geometry_text.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

using Json = nlohmann::json;

// A bounds-checked reader of big-endian binary values.
class ByteReader {
 public:
  // Keeps a view, not a copy, so the bytes must outlive the reader and the parts taken from it.
  explicit ByteReader(std::string_view data) : data_(data) {}

  // The offset moves only after a length check, so it cannot pass the end and this subtraction
  // cannot wrap.
  std::size_t left() const { return data_.size() - offset_; }
  bool at_end() const { return offset_ == data_.size(); }

  // Reads a big-endian integer and steps over it; when too few bytes are left it gives none and
  // does not move. The value is gathered unsigned and cast at the end, so FF FF FF FF read as a
  // 32-bit signed integer gives -1, the length that marks a NULL.
  template <class T>
  std::optional<T> read() {
    if (left() < sizeof(T)) return std::nullopt;
    std::make_unsigned_t<T> value = 0;
    for (std::size_t index = 0; index < sizeof(T); ++index) {
      value = static_cast<std::make_unsigned_t<T>>((value << 8) | static_cast<unsigned char>(data_[offset_ + index]));
    }
    offset_ += sizeof(T);
    return static_cast<T>(value);
  }

  // Gives a view into the original bytes. Callers holding a signed length test it for a negative
  // value first, since a negative one carries a meaning of its own, usually NULL.
  std::optional<std::string_view> take(std::size_t count) {
    if (left() < count) return std::nullopt;
    std::string_view part = data_.substr(offset_, count);
    offset_ += count;
    return part;
  }

  // Does not advance; callers that use it either finish there or take the bytes afterwards.
  std::string_view rest() const { return data_.substr(offset_); }

 private:
  std::string_view data_;
  std::size_t offset_ = 0;
};

// For values that are one number and nothing else. A size other than the type's is refused, so a
// four-byte value is not half read as an int8.
template <class T>
std::optional<T> exact(std::string_view bytes) {
  if (bytes.size() != sizeof(T)) return std::nullopt;
  return ByteReader(bytes).read<T>();
}

// Copies the bit pattern instead of converting the number: 0x3FF0000000000000 becomes 1.0. memcpy
// avoids the undefined behavior of reading through a cast pointer.
double as_double(std::uint64_t bits) {
  double value = 0;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

float as_float(std::uint32_t bits) {
  float value = 0;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// Checked here because the JSON library's dump() throws by default on a string that is not valid
// UTF-8, which would surface far from the value that caused it.
OptionalJson utf8_string(std::string_view bytes) {
  if (!is_valid_utf8(bytes)) return std::nullopt;
  return Json(std::string(bytes));
}

// The parser refuses bad UTF-8 by the same rules as is_valid_utf8, so the
// text is read once.
OptionalJson parse_json(std::string_view text) { return json_cell_from_text(text); }

// High half first, so 0x0A gives "0a".
std::string hex_pair(unsigned char byte) {
  static constexpr std::string_view kDigits = "0123456789abcdef";
  return {kDigits[byte >> 4], kDigits[byte & 0x0F]};
}

// Written whole into a buffer first: a uuid column costs a cell in every row.
void append_uuid(std::string& text, std::string_view bytes) {
  static constexpr std::string_view kDigits = "0123456789abcdef";
  // The usual length has a fixed layout, so the dashes are set once and each byte goes straight to
  // its place: byte 4 lands at 9 and 10, just after the dash at 8.
  if (bytes.size() == 16) {
    // Where each byte's two digits go in 8-4-4-4-12.
    static constexpr std::array<std::uint8_t, 16> kAt{0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
    std::array<char, 36> digits{};
    digits[8] = digits[13] = digits[18] = digits[23] = '-';
    for (std::size_t index = 0; index < kAt.size(); ++index) {
      const auto byte = static_cast<unsigned char>(bytes[index]);
      digits[kAt[index]] = kDigits[byte >> 4];
      digits[kAt[index] + 1] = kDigits[byte & 0x0F];
    }
    text.append(digits.data(), digits.size());
    return;
  }
  std::array<char, 64> buffer{};  // 16 bytes' digits and four dashes; more for a longer input
  std::size_t length = 0;
  for (std::size_t index = 0; index < bytes.size(); ++index) {
    // One turn writes at most three characters, a dash and two digits. Flushing when fewer are
    // free keeps the writes inside the buffer for input of whatever length.
    if (length + 3 > buffer.size()) {
      text.append(buffer.data(), length);
      length = 0;
    }
    if (index == 4 || index == 6 || index == 8 || index == 10) buffer[length++] = '-';
    const auto byte = static_cast<unsigned char>(bytes[index]);
    buffer[length++] = kDigits[byte >> 4];
    buffer[length++] = kDigits[byte & 0x0F];
  }
  text.append(buffer.data(), length);
}

std::string uuid_text(std::string_view bytes) {
  std::string text;
  append_uuid(text, bytes);
  return text;
}

// The UTF-8 encoding of a code point below 256.
std::string latin1_char(unsigned char byte) {
  // Below 0x80 the byte is its own encoding. Above it two bytes are needed: 0xE9 gives C3 A9.
  if (byte < 0x80) return std::string(1, static_cast<char>(byte));
  return {static_cast<char>(0xC0 | (byte >> 6)), static_cast<char>(0x80 | (byte & 0x3F))};
}

// The decimal digits of `value`, zeros in front up to `width` characters.
void append_padded(std::string& text, std::int64_t value, int width) {
  std::array<char, 24> digits{};
  // 24 characters hold a 64-bit number with its sign, so the conversion cannot run out of room and
  // its error is not examined.
  const auto [end, error] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  const auto length = static_cast<int>(end - digits.data());
  // The width is a minimum: 7 at width 2 gives "07", while 10000 at width 4 stays whole. Zeros
  // would land in front of a minus sign, so the date writers put the sign themselves and pass the
  // magnitude.
  if (length < width) text.append(static_cast<std::size_t>(width - length), '0');
  text.append(digits.data(), end);
}

std::string pad_number(std::int64_t value, int width) {
  std::string digits;
  append_padded(digits, value, width);
  return digits;
}

// Writes `value` (below 10^width) as exactly `width` digits at `at`.
char* put_digits(char* at, std::int64_t value, int width) {
  // Fills from the right, so 42 at width 4 gives "0042". Digits beyond the width would be lost
  // without notice, hence the limit on the value. The returned pointer is where the next piece
  // goes.
  for (int index = width - 1; index >= 0; --index) {
    at[index] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return at + width;
}

constexpr std::int64_t kMicrosPerSecond = 1'000'000;
constexpr std::int64_t kMicrosPerDay = 86'400 * kMicrosPerSecond;
// The server counts dates from 2000-01-01 and the calendar arithmetic below from 1970-01-01.
// Thirty years of 365 days plus seven leap days make 10,957.
constexpr std::int64_t kDaysFrom1970To2000 = 10'957;

// Proleptic Gregorian civil date of a day count from 1970-01-01.
struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Counts in years that start on 1 March, so a leap day comes last and does not shift the months
// before it. Day 0 becomes 719,468, which is era 4, year 369 of it and day 306 of that year; month
// index 10 is January, so the civil year is 1969 + 1 and the date 1970-01-01.
CivilDate civil_from_days(std::int64_t days) {
  days += 719'468;
  // An era is 400 years, or 146,097 days. Integer division truncates toward zero, so negative
  // counts are lowered first to round down: day -1 belongs to era -1, and day_of_era stays within
  // 0 to 146,096.
  const std::int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
  const auto day_of_era = static_cast<std::uint64_t>(days - era * 146'097);
  // Takes out the leap days that came before, so that dividing by 365 gives the year within the
  // era, 0 to 399.
  const std::uint64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
  const std::int64_t year = static_cast<std::int64_t>(year_of_era) + era * 400;
  const std::uint64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Month 0 is March and 11 is February. Five months from March on hold 153 days, which lets one
  // division find the month without a table of lengths.
  const std::uint64_t month_index = (5 * day_of_year + 2) / 153;
  const auto day = static_cast<unsigned>(day_of_year - (153 * month_index + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(month_index < 10 ? month_index + 3 : month_index - 9);
  // January and February close the March-based year but belong to the next civil one.
  return {year + (month <= 2 ? 1 : 0), month, day};
}

// The date text, appended; false (nothing appended) outside the years it can write.
bool append_date_of_days(std::string& text, std::int64_t days_since_2000) {
  // Far outside the calendar's years; also keeps the arithmetic in range.
  if (days_since_2000 > 100'000'000 || days_since_2000 < -100'000'000) return false;
  // The infinite dates do not reach this point: their day counts are the largest and smallest
  // 32-bit numbers, far beyond the bound just checked.
  const CivilDate date = civil_from_days(days_since_2000 + kDaysFrom1970To2000);
  if (date.year < -262'143 || date.year > 262'142) return false;
  // Years of four digits have a fixed length of ten characters and go in with one append. Day
  // 8,766 gives 2024-01-01.
  if (date.year >= 0 && date.year <= 9999) {
    char digits[10];
    char* at = put_digits(digits, date.year, 4);
    *at++ = '-';
    at = put_digits(at, date.month, 2);
    *at++ = '-';
    text.append(digits, put_digits(at, date.day, 2));
    return true;
  }
  // Other years carry a sign and at least four digits: 10000 is written +10000-01-01. Year 0
  // stands for 1 BC, so 44 BC is year -43 and is written with -0043.
  text.push_back(date.year < 0 ? '-' : '+');
  append_padded(text, date.year < 0 ? -date.year : date.year, 4);
  text.push_back('-');
  append_padded(text, date.month, 2);
  text.push_back('-');
  append_padded(text, date.day, 2);
  return true;
}

// The same text as a value of its own, for callers without a string to append to.
std::optional<std::string> date_text_of_days(std::int64_t days_since_2000) {
  std::string text;
  if (!append_date_of_days(text, days_since_2000)) return std::nullopt;
  return text;
}

// Microseconds since midnight as HH:MM:SS with the fraction rule.
void append_clock(std::string& text, std::int64_t micros) {
  const std::int64_t seconds = micros / kMicrosPerSecond;
  // The fraction has three digits when it is whole milliseconds and six otherwise, and is left out
  // when zero. 14,706,789,000 gives 04:05:06.789, while a fraction of 500 gives .000500.
  const std::int64_t fraction = micros % kMicrosPerSecond;
  if (micros < 0 || seconds / 3600 > 99) {  // never within a day; written as before all the same
    append_padded(text, seconds / 3600, 2);
    text.push_back(':');
    append_padded(text, seconds / 60 % 60, 2);
    text.push_back(':');
    append_padded(text, seconds % 60, 2);
    if (fraction == 0) return;
    text.push_back('.');
    append_padded(text, fraction % 1000 == 0 ? fraction / 1000 : fraction, fraction % 1000 == 0 ? 3 : 6);
    return;
  }
  // Fixed width: one append, not one per character.
  char rest[24];
  // The longest text is 15 characters, two digits for each of three parts, two colons, a dot and
  // six digits, so the buffer has room to spare.
  char* at = put_digits(rest, seconds / 3600, 2);
  *at++ = ':';
  at = put_digits(at, seconds / 60 % 60, 2);
  *at++ = ':';
  at = put_digits(at, seconds % 60, 2);
  if (fraction != 0) {
    *at++ = '.';
    at = fraction % 1000 == 0 ? put_digits(at, fraction / 1000, 3) : put_digits(at, fraction, 6);
  }
  text.append(rest, at);
}

std::string clock_text(std::int64_t micros) {
  std::string text;
  append_clock(text, micros);
  return text;
}

// A timestamp's date, `separator`, clock and `zone`, appended; false
// (nothing appended) when its date cannot be written.
bool append_timestamp(std::string& text, std::int64_t micros, char separator, std::string_view zone) {
  // Division truncates toward zero, so a moment before 2000 leaves a negative remainder. Moving a
  // day across mends that: -1 becomes day -1 with 86,399,999,999 left, which is 1999-12-31
  // 23:59:59.999999.
  std::int64_t days = micros / kMicrosPerDay;
  std::int64_t rest = micros % kMicrosPerDay;
  if (rest < 0) {
    rest += kMicrosPerDay;
    --days;
  }
  // The date is the one part that can be refused, so it goes first and a refusal leaves the text
  // as it was. Infinite timestamps end here too: their count comes to more than 106 million days,
  // past the limit for dates.
  if (!append_date_of_days(text, days)) return false;
  text.push_back(separator);
  append_clock(text, rest);
  text.append(zone);
  return true;
}

// Expects 16 bytes, which inet_value() makes sure of by taking exactly that many.
std::string ipv6_text(std::string_view address) {
  std::array<std::uint16_t, 8> words{};
  for (std::size_t index = 0; index < 8; ++index) {
    words[index] = static_cast<std::uint16_t>((static_cast<unsigned char>(address[2 * index]) << 8) |
                                              static_cast<unsigned char>(address[2 * index + 1]));
  }
  // Five zero words followed by FFFF mark an IPv4 address carried in IPv6, whose last four bytes
  // are written as dotted decimals.
  const bool mapped =
      std::all_of(words.begin(), words.begin() + 5, [](std::uint16_t word) { return word == 0; }) && words[5] == 0xFFFF;
  if (mapped) {
    return "::ffff:" + std::to_string(static_cast<unsigned char>(address[12])) + "." +
           std::to_string(static_cast<unsigned char>(address[13])) + "." +
           std::to_string(static_cast<unsigned char>(address[14])) + "." +
           std::to_string(static_cast<unsigned char>(address[15]));
  }
  // The longest run of at least two zero words (the first on a tie) becomes "::".
  int best_start = -1;
  // Only a strictly longer run replaces the best one, so the first wins a tie. For the words 1 0 0
  // 2 0 0 0 3 the run of three at index 4 is chosen over the run of two at index 1.
  int best_length = 0;
  for (int index = 0; index < 8;) {
    if (words[static_cast<std::size_t>(index)] != 0) {
      ++index;
      continue;
    }
    int end = index;
    while (end < 8 && words[static_cast<std::size_t>(end)] == 0) ++end;
    if (end - index > best_length && end - index >= 2) {
      best_start = index;
      best_length = end - index;
    }
    // Jumps past the run just measured, so its tail is not counted again as a shorter run.
    index = end;
  }
  std::string text;
  for (int index = 0; index < 8; ++index) {
    // Without a run best_start is -1, which no index equals, so the eight words are written in
    // full.
    if (index == best_start) {
      text += "::";
      // One less than the run, as the loop's own increment steps over its last word.
      index += best_length - 1;
      continue;
    }
    // No colon at the very start, nor after the "::" that already ends in one.
    if (!text.empty() && text.back() != ':') text.push_back(':');
    char buffer[8];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, words[static_cast<std::size_t>(index)], 16);
    text.append(buffer, end);
  }
  return text;
}

// The value starts with four single bytes: family, mask bits, a cidr flag and the address length.
// Family and length must agree, 2 with 4 bytes or 3 with 16, otherwise nothing is given.
OptionalJson inet_value(std::string_view bytes) {
  ByteReader reader(bytes);
  const auto family = reader.read<std::uint8_t>();
  const auto bits = reader.read<std::uint8_t>();
  const auto is_cidr = reader.read<std::uint8_t>();
  const auto length = reader.read<std::uint8_t>();
  if (!family || !bits || !is_cidr || !length) return std::nullopt;
  std::string text;
  unsigned full_bits = 0;
  if (*family == 2 && *length == 4) {
    const auto address = reader.take(4);
    if (!address) return std::nullopt;
    for (std::size_t index = 0; index < 4; ++index) {
      if (index > 0) text.push_back('.');
      text += std::to_string(static_cast<unsigned char>((*address)[index]));
    }
    full_bits = 32;
  } else if (*family == 3 && *length == 16) {
    const auto address = reader.take(16);
    if (!address) return std::nullopt;
    text = ipv6_text(*address);
    full_bits = 128;
  } else {
    return std::nullopt;
  }
  // A cidr value shows its mask every time. An inet value shows it only when it is shorter than
  // the full address, so a plain host has no /32 or /128.
  if (*is_cidr != 0 || *bits != full_bits) text += "/" + std::to_string(*bits);
  return Json(std::move(text));
}

// The type-marker-free text of a range bound.
std::string bound_text(const Json& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  // Numbers and other JSON values become their JSON text, so an int4 bound 5 is written as 5,
  // without quotes.
  return value.dump();
}

// The range algorithm; `element` decodes one bound.
template <class Element>
OptionalJson decode_range(std::string_view bytes, Element&& element) {
  ByteReader reader(bytes);
  // The flag byte says which parts follow: 0x01 is an empty range, 0x02 and 0x04 make the lower
  // and upper bound inclusive, 0x08 and 0x10 leave that side unbounded.
  const auto flags = reader.read<std::uint8_t>();
  if (!flags) return std::nullopt;
  if (*flags & 0x01) return Json("empty");
  std::array<std::string, 2> texts;
  for (int side = 0; side < 2; ++side) {
    // An unbounded side sends neither length nor bytes. Reading a length for it would take the
    // other bound's bytes, or run past the end.
    if (*flags & (side == 0 ? 0x08 : 0x10)) continue;
    const auto length = reader.read<std::int32_t>();
    if (!length || *length < 0) return std::nullopt;
    const auto bound = reader.take(static_cast<std::size_t>(*length));
    if (!bound) return std::nullopt;
    OptionalJson value = element(*bound);
    if (!value) return std::nullopt;
    texts[static_cast<std::size_t>(side)] = bound_text(*value);
  }
  // Flags 0x02 with bounds 1 and 5 give [1,5); flags 0x12 with the lower bound 1 give [1,) because
  // the upper text stayed empty.
  return Json(std::string(*flags & 0x02 ? "[" : "(") + texts[0] + "," + texts[1] + (*flags & 0x04 ? "]" : ")"));
}

// Repeats the pairs of the built-in range rows in pg_types.cpp, for values decoded by OID alone.
// The two must agree. Zero has no decoder, so an unknown range with bounds would be refused.
Oid range_element_oid(Oid range) {
  switch (range) {
    case 3904: return 23;
    case 3906: return 1700;
    case 3908: return 1114;
    case 3910: return 1184;
    case 3912: return 1082;
    case 3926: return 20;
    default: return 0;
  }
}

// The array header and flat elements, shared by the decoder and the typed
// array readers.
struct ArrayLayout {
  // One size and one lower bound per dimension, outermost first; both lists are empty for an array
  // without elements. The elements are views into the value's bytes, which must outlive the
  // layout.
  std::vector<std::int64_t> sizes;
  std::vector<std::int32_t> lower_bounds;
  Oid element_oid = 0;
  std::vector<std::optional<std::string_view>> elements;  // none for NULL
};

std::optional<ArrayLayout> read_array(std::string_view bytes) {
  ByteReader reader(bytes);
  // The fixed header is three 4-byte numbers. Testing for it once is what makes the dereferences
  // of the next reads valid.
  if (reader.left() < 12) return std::nullopt;
  const auto dimensions = reader.read<std::int32_t>();
  reader.read<std::int32_t>();  // has-NULL flag, not trusted
  const auto element_oid = reader.read<std::uint32_t>();
  ArrayLayout layout;
  layout.element_oid = *element_oid;
  // The server sends an empty array as zero dimensions, with nothing after the header.
  if (*dimensions == 0) return layout;
  // Six is the most dimensions the server allows.
  if (*dimensions < 0 || *dimensions > 6) return std::nullopt;
  // The dimension entries are read through a cursor of its own, starting where the reader stands,
  // at byte 12. The reader catches up further down.
  ByteCursor cursor{bytes, bytes.size() - reader.left()};
  const std::size_t entries = cursor.position;
  const auto sizes = pg_array_dimensions(cursor, *dimensions);
  if (!sizes) return std::nullopt;
  const std::size_t elements_left = bytes.size() - cursor.position;
  std::uint64_t count = 1;
  for (std::size_t dimension = 0; dimension < sizes->size(); ++dimension) {
    layout.sizes.push_back(static_cast<std::int64_t>((*sizes)[dimension]));
    // An entry is eight bytes, the size and then the lower bound, so the bound of dimension 1
    // starts 12 bytes after the first entry. The bytes were already passed by the cursor, so the
    // read has its four.
    layout.lower_bounds.push_back(*exact<std::int32_t>(bytes.substr(entries + 8 * dimension + 4, 4)));
    // Tested after each dimension, so the product is small again before the next multiplication.
    // With 40 bytes left, at most ten elements can follow, and a larger claim ends the read before
    // memory is taken for it.
    count *= (*sizes)[dimension];
    // Every element takes at least its 4-byte length: never trust more.
    if (count > elements_left / 4) return std::nullopt;
  }
  // Moves the reader over the entries that the cursor has read, to the first element's length.
  reader.take(cursor.position - entries);
  for (std::uint64_t index = 0; index < count; ++index) {
    const auto length = reader.read<std::int32_t>();
    if (!length) return std::nullopt;
    // A negative length is NULL and has no bytes after it. It keeps its place in the list, as the
    // nesting goes by position.
    if (*length < 0) {
      layout.elements.emplace_back(std::nullopt);
      continue;
    }
    const auto element = reader.take(static_cast<std::size_t>(*length));
    if (!element) return std::nullopt;
    layout.elements.emplace_back(*element);
  }
  return layout;
}

// Nests the flat values by the sizes, first dimension outermost.
Json nest(std::vector<Json>& flat, const std::vector<std::int64_t>& sizes, std::size_t dimension, std::size_t& next) {
  // The position in the flat list is shared by the whole recursion, so sizes 2 and 3 over six
  // values give [[v0,v1,v2],[v3,v4,v5]]. The list must hold as many values as the sizes multiply
  // to, and there must be at least one dimension; the values are moved out of it.
  Json list = Json::array();
  for (std::int64_t index = 0; index < sizes[dimension]; ++index) {
    if (dimension + 1 == sizes.size()) {
      list.push_back(std::move(flat[next++]));
    } else {
      list.push_back(nest(flat, sizes, dimension + 1, next));
    }
  }
  return list;
}

// citext comes from an extension, so its OID differs between databases and it is recognized by
// name.
bool is_text_like(const PgType& type) {
  switch (type.oid) {
    case 25:
    case 19:
    case 1042:
    case 1043:
    case 705: return true;
    default: {
      return ascii_lowered(type.name) == "citext";
    }
  }
}

// A one-dimensional array with lower bound 1 (or empty) and no NULL unless
// `nulls` allows them, read element by element; none when any of that does
// not hold.
template <class Element>
OptionalJson plain_array(std::string_view bytes, Element&& element, bool nulls = false) {
  std::optional<ArrayLayout> layout = read_array(bytes);
  if (!layout) return std::nullopt;
  // More dimensions or another lower bound are left to the caller's next reader. In
  // typed_binary_reader() that is the second pass, which nests the values through
  // pg_decode_array().
  if (layout->sizes.size() > 1) return std::nullopt;
  if (layout->sizes.size() == 1 && layout->lower_bounds[0] != 1) return std::nullopt;
  Json list = Json::array();
  for (const auto& item : layout->elements) {
    if (!item && !nulls) return std::nullopt;
    // A NULL becomes a JSON null; the test above has already returned if the caller does not allow
    // it.
    OptionalJson value = item ? element(*item) : OptionalJson(Json());
    if (!value) return std::nullopt;
    list.push_back(std::move(*value));
  }
  return list;
}

// JSON has no NaN or infinity, so these become null.
Json number_of_double(double value) {
  if (std::isfinite(value)) return Json(value);
  return Json(nullptr);
}

// The four 16-bit numbers that open a binary numeric, in the order sent. Weight is the power of
// 10,000 of the first stored digit, and scale is how many decimals are shown.
struct NumericHeader {
  std::int16_t digit_count = 0;
  std::int16_t weight = 0;
  std::uint16_t sign = 0;
  std::int16_t scale = 0;
};

// The text of a binary numeric at its display scale, appended; false
// (nothing appended) when the bytes do not read.
bool append_numeric(std::string& text, std::string_view bytes) {
  if (bytes.size() < 8) return false;
  ByteReader reader(bytes);
  // A braced list is evaluated from left to right, which keeps the reads in wire order; the
  // arguments of an ordinary call would have no such promise. The size test above makes the
  // dereferences valid.
  const NumericHeader header{*reader.read<std::int16_t>(), *reader.read<std::int16_t>(), *reader.read<std::uint16_t>(),
                             *reader.read<std::int16_t>()};
  // These signs mark values that are no number, so the digits are not looked at.
  if (header.sign == 0xC000 || header.sign == 0xD000 || header.sign == 0xF000) {
    text += header.sign == 0xC000 ? "NaN" : header.sign == 0xD000 ? "Infinity" : "-Infinity";
    return true;
  }
  const std::int64_t digit_count = header.digit_count;
  // Makes sure of two bytes for each digit the header claims, on which digit_at() relies.
  if (digit_count < 0 || reader.left() < static_cast<std::size_t>(digit_count) * 2) return false;
  const std::string_view digits = reader.rest();
  // Base-10000 digits; those outside the stored ones are zero.
  auto digit_at = [&](std::int64_t position) -> std::int64_t {
    if (position < 0 || position >= digit_count) return 0;
    return *ByteReader(digits.substr(static_cast<std::size_t>(position) * 2, 2)).read<std::int16_t>();
  };
  if (header.sign == 0x4000) text.push_back('-');
  // 1234567.89 comes as digits 123, 4567 and 8900 with weight 1 and scale 2. The whole part is
  // 123, unpadded, then 4567; the fraction is 8900 cut to 89.
  if (header.weight < 0) {
    text.push_back('0');
  } else {
    append_padded(text, digit_at(0), 1);
    // Runs up to the weight even past the stored digits, because trailing zero groups are not
    // sent: 10000 is the single digit 1 with weight 1, and the missing group is written as 0000.
    for (std::int64_t position = 1; position <= header.weight; ++position) append_padded(text, digit_at(position), 4);
  }
  const auto wanted = static_cast<std::size_t>(std::max<std::int16_t>(header.scale, 0));
  if (wanted == 0) return true;
  text.push_back('.');
  const std::size_t fraction_start = text.size();
  // May start at a negative position. With weight -2, digit 1234 and scale 8, position -1 adds
  // 0000 and position 0 adds 1234, giving 0.00001234. A turn adds at least four characters, so the
  // loop ends.
  for (std::int64_t position = header.weight + 1; text.size() - fraction_start < wanted; ++position) {
    append_padded(text, digit_at(position), 4);
  }
  // Groups come in fours, so up to three digits beyond the scale are cut off here.
  text.resize(fraction_start + wanted);
  return true;
}

// Reader 8, a 96-bit decimal of scale at most 28 where it fits, else the
// second pass: both are the display-scale text, except that a zero the
// first reads is "0".
bool append_numeric_cell(std::string& text, std::string_view bytes) {
  // Shorter input goes on to append_numeric(), which refuses it.
  if (bytes.size() >= 8) {
    ByteReader reader(bytes);
    const auto digit_count = reader.read<std::int16_t>();
    reader.read<std::int16_t>();
    const auto sign = reader.read<std::uint16_t>();
    const auto scale = reader.read<std::int16_t>();
    const bool special = *sign == 0xC000 || *sign == 0xD000 || *sign == 0xF000;
    // A zero stores no digits, so 0.00 comes out as "0" here but as "0.00" from append_numeric().
    // NaN and the infinities may have no digits either, so they must be ruled out first.
    if (*digit_count == 0 && !special && *scale <= 28) {
      text.push_back('0');
      return true;
    }
  }
  return append_numeric(text, bytes);
}

// The cell form as a JSON string, which keeps digits that a double would lose.
OptionalJson numeric_reader(std::string_view bytes) {
  std::string text;
  if (!append_numeric_cell(text, bytes)) return std::nullopt;
  return Json(std::move(text));
}

// The typed readers of binary values, in their order; none when the type is
// not theirs or the value does not read.
OptionalJson typed_binary_reader(const PgType& type, std::string_view bytes) {
  // Chooses by OID first, as the cheap test; names and kinds matter only for the text-like types
  // after the switch. A miss is no error, since read_cell() goes on to pg_raw_value().
  switch (type.oid) {
    case 1700: return numeric_reader(bytes);
    case 20:
    case 23:
    case 21:
    case 701:
    case 700:
    case 16:
    case 2950:
    case 1184:
    case 1114:
    case 1082:
    case 1083:
    case 1186:
    case 790:
    case 114:
    case 3802:
    case 17:
      // These readers give exactly what the second pass gives.
      return pg_decode_value(type.oid, bytes);
    case 1016:
      return plain_array(bytes, [](std::string_view item) -> OptionalJson {
        if (auto value = exact<std::int64_t>(item)) return Json(*value);
        return std::nullopt;
      });
    case 1007:
      return plain_array(bytes, [](std::string_view item) -> OptionalJson {
        if (auto value = exact<std::int32_t>(item)) return Json(*value);
        return std::nullopt;
      });
    case 1022:
      // Infinite or NaN elements become null in the list, while the array itself still reads.
      return plain_array(bytes, [](std::string_view item) -> OptionalJson {
        if (auto value = exact<std::uint64_t>(item)) return number_of_double(as_double(*value));
        return std::nullopt;
      });
    default: break;
  }
  if (is_text_like(type)) return utf8_string(bytes);
  // Covers arrays such as TEXT[] and also arrays of citext, whose OID is not known beforehand. One
  // element with bad UTF-8 refuses the whole array.
  if (type.kind == PgTypeKind::array && type.element && is_text_like(*type.element)) {
    return plain_array(bytes, [](std::string_view item) { return utf8_string(item); });
  }
  return std::nullopt;
}

// The typed readers of text-form values (statements sent unprepared).
OptionalJson typed_text_reader(const PgType& type, std::string_view text) {
  switch (type.oid) {
    case 20:
    case 23:
    case 21: {
      std::int64_t value = 0;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
      // Reaching the end matters as much as the error code: from_chars would accept "12a" as 12.
      if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
      // int8 goes through json_from_i64, as it does in pg_decode_value(), so that text and binary
      // results agree.
      return type.oid == 20 ? json_from_i64(value) : Json(value);
    }
    case 700:
    case 701: {
      if (text == "NaN") return json_from_f64(std::numeric_limits<double>::quiet_NaN());
      if (text == "Infinity") return json_from_f64(std::numeric_limits<double>::infinity());
      if (text == "-Infinity") return json_from_f64(-std::numeric_limits<double>::infinity());
      double value = 0;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
      return json_from_f64(value);
    }
    case 16:
      // The server writes booleans as a single letter in text form.
      if (text == "t") return Json(true);
      if (text == "f") return Json(false);
      return std::nullopt;
    case 114:
    case 3802: return parse_json(text);
    default: break;
  }
  if (is_text_like(type)) return utf8_string(text);
  return std::nullopt;
}

// What a cell shows when no reader understood its bytes; a type named tsquery gives ⟨tsquery⟩.
// pg_read_row() and pg_read_cells() report such a cell by its column.
std::string type_marker(const PgType& type) { return "⟨" + type.name + "⟩"; }

// The width comes from T, so the caller's choice per OID is also the size check. The cell is left
// alone when the size is wrong.
template <class T, class Assign>
bool read_number(std::string_view bytes, Json& cell, Assign&& assign) {
  const auto value = exact<T>(bytes);
  if (value) assign(cell, *value);
  return value.has_value();
}

// What the first readers give for the common types, written into `cell` so
// that a refilled cell keeps its string's storage; false when the type is
// not one of these or the value does not read, leaving it to the readers.
bool read_common_binary(Oid oid, std::string_view bytes, Json& cell) {
  // False may come after the cell was already handed to emptied_string_cell(), so the caller must
  // then write the cell itself, as the end of read_cell() does.
  switch (oid) {
    case 16:
      if (bytes.size() != 1) return false;
      cell = bytes[0] != 0;
      return true;
    case 20: return read_number<std::int64_t>(bytes, cell, assign_integer_cell);
    case 21: return read_number<std::int16_t>(bytes, cell, assign_integer_cell);
    case 23: return read_number<std::int32_t>(bytes, cell, assign_integer_cell);
    // The bits are read as a float and then widened to double, which loses nothing. Reading them
    // as an integer first keeps the byte order handling in one place.
    case 700:
      return read_number<std::uint32_t>(bytes, cell, [](Json& json, std::uint32_t bits) {
        assign_float_cell(json, static_cast<double>(as_float(bits)));
      });
    case 701:
      return read_number<std::uint64_t>(
          bytes, cell, [](Json& json, std::uint64_t bits) { assign_float_cell(json, as_double(bits)); });
    case 19:
    case 25:
    case 705:
    case 1042:
    case 1043:
      // Checked before the cell is touched, so bad text leaves it as it was for the readers that
      // follow.
      if (!is_valid_utf8(bytes)) return false;
      assign_string_cell(cell, bytes);
      return true;
    case 17: append_base64(emptied_string_cell(cell), bytes); return true;
    case 1700: return append_numeric_cell(emptied_string_cell(cell), bytes);
    case 1082: {
      const auto days = exact<std::int32_t>(bytes);
      // An infinite date is refused here and again by the later decoders, so without an exact read
      // its cell ends up as ⟨DATE⟩.
      return days && append_date_of_days(emptied_string_cell(cell), *days);
    }
    case 1114: {
      const auto micros = exact<std::int64_t>(bytes);
      return micros && append_timestamp(emptied_string_cell(cell), *micros, ' ', "");
    }
    // With a time zone the server sends the moment in UTC, which is why the zone is a constant.
    // The 'T' and the offset set it apart from the plain timestamp's space.
    case 1184: {
      const auto micros = exact<std::int64_t>(bytes);
      return micros && append_timestamp(emptied_string_cell(cell), *micros, 'T', "+00:00");
    }
    case 2950:
      if (bytes.size() != 16) return false;
      append_uuid(emptied_string_cell(cell), bytes);
      return true;
    default: return false;
  }
}

// A text-form value the text reader reads as a number, a flag or JSON.
bool is_text_read_typed(Oid oid) {
  // Must list the same OIDs as the switch in typed_text_reader(). One missing here would be shown
  // as a plain string before that reader is asked.
  switch (oid) {
    case 16:
    case 20:
    case 21:
    case 23:
    case 114:
    case 700:
    case 701:
    case 3802: return true;
    default: return false;
  }
}

// A json or jsonb document as the server wrote it; false for any other
// column, or bytes that are no document's text.
bool read_json_text_cell(const PgColumn& column, std::string_view bytes, Json& cell) {
  const Oid oid = column.type->oid;
  if (oid != 114 && oid != 3802) return false;
  // In binary a jsonb value has a version byte in front of its text; the text format has none, and
  // neither has json in either format.
  if (oid == 3802 && column.format == PgFormat::binary) {
    if (bytes.empty() || bytes[0] != 1) return false;  // only version 1 is the text
    bytes.remove_prefix(1);
  }
  if (!is_valid_utf8(bytes)) return false;
  assign_string_cell(cell, bytes);
  return true;
}

// ------------------------------------------------- the server's texts --
//
// Where the window's form of a value would lose it (a type marker, ISO years
// the server refuses, the interval's count of units), an exact read takes
// the text the server itself writes, which it reads back as the same value.

constexpr std::int32_t kDateInfinity = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kDateMinusInfinity = std::numeric_limits<std::int32_t>::min();
// The server keeps the largest and smallest counts for the infinities. They are no moments in time
// and must be tested before calendar arithmetic.
constexpr std::int64_t kTimestampInfinity = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kTimestampMinusInfinity = std::numeric_limits<std::int64_t>::min();
// Years the window's ISO forms write as the server reads them.
constexpr std::int64_t kFirstIsoYear = 1;
constexpr std::int64_t kLastIsoYear = 9999;

// Follows domains over domains to what they are built on. A domain whose base was not read is
// returned as it is, so callers can still meet the domain kind. The reference belongs to the
// declared type's chain and lives as long as that does.
const PgType& base_type(const PgType& declared) {
  const PgType* type = &declared;
  for (int depth = 0; type->kind == PgTypeKind::domain && type->element && depth < 32; ++depth)
    type = type->element.get();
  return *type;
}

// Decides whether the usual form can stay: year 1 to 9999 reads back, while 1 BC, which is year 0
// here, and year 10000 do not.
bool is_iso_year(std::int64_t days_since_2000) {
  const std::int64_t year = civil_from_days(days_since_2000 + kDaysFrom1970To2000).year;
  return year >= kFirstIsoYear && year <= kLastIsoYear;
}

// "YYYY-MM-DD" with the year counted from 1 AD or, before it, back from
// 1 BC; `before_christ` says so, as its " BC" goes last, after clock and zone.
void append_server_date(std::string& text, std::int64_t days_since_2000, bool& before_christ) {
  const CivilDate date = civil_from_days(days_since_2000 + kDaysFrom1970To2000);
  before_christ = date.year <= 0;
  // There is no year 0 in this count, so year 0 becomes 1 BC and year -43 becomes 44 BC.
  append_padded(text, before_christ ? 1 - date.year : date.year, 4);
  text.push_back('-');
  append_padded(text, date.month, 2);
  text.push_back('-');
  append_padded(text, date.day, 2);
}

// None means the usual date text will do. The infinities are tested first, since their day counts
// would otherwise come out as years in the millions. Later years have no plus sign here:
// 10000-01-01.
std::optional<std::string> server_date_text(std::int32_t days) {
  if (days == kDateInfinity) return "infinity";
  if (days == kDateMinusInfinity) return "-infinity";
  if (is_iso_year(days)) return std::nullopt;
  std::string text;
  bool before_christ = false;
  append_server_date(text, days, before_christ);
  if (before_christ) text += " BC";
  return text;
}

std::optional<std::string> server_timestamp_text(std::int64_t micros, std::string_view zone) {
  if (micros == kTimestampInfinity) return "infinity";
  if (micros == kTimestampMinusInfinity) return "-infinity";
  std::int64_t days = micros / kMicrosPerDay;
  // The same rounding down as in append_timestamp(), so that the clock part is not negative.
  std::int64_t rest = micros % kMicrosPerDay;
  if (rest < 0) {
    rest += kMicrosPerDay;
    --days;
  }
  if (is_iso_year(days)) return std::nullopt;
  std::string text;
  bool before_christ = false;
  append_server_date(text, days, before_christ);
  text.push_back(' ');
  append_clock(text, rest);
  text.append(zone);
  // The era comes after the zone: 0044-03-15 00:00:00+00 BC.
  if (before_christ) text += " BC";
  return text;
}

// One part of the interval's text: "3 days", "-1 years", "+2 mons" after a
// negative part, as the server's own style writes it.
void append_interval_part(std::string& text, std::int64_t value, std::string_view unit, bool& negative_before) {
  // Parts that are zero are left out, and do not change which sign came before.
  if (value == 0) return;
  if (!text.empty()) text.push_back(' ');
  // After a negative part a positive one needs its sign, or the text would be read with the wrong
  // one: -1 days +02:00:00.
  if (negative_before && value > 0) text.push_back('+');
  text += std::to_string(value);
  text.push_back(' ');
  text.append(unit);
  // Anything but exactly 1 takes the plural, so -1 gives "-1 years".
  if (value != 1) text.push_back('s');
  negative_before = value < 0;
}

// The server's interval text in its default style: 1 year 2 mons 3 days 04:05:06.789.
std::string server_interval_text(std::int64_t micros, std::int32_t days, std::int32_t months) {
  std::string text;
  bool negative_before = false;
  // Both operators truncate toward zero, so the two parts share a sign: 14 months are 1 year 2
  // mons, and -14 are -1 years -2 mons.
  append_interval_part(text, months / 12, "year", negative_before);
  append_interval_part(text, months % 12, "mon", negative_before);
  append_interval_part(text, days, "day", negative_before);
  // The clock is left out when zero, unless nothing else was written: an interval of nothing is
  // 00:00:00.
  if (micros == 0 && !text.empty()) return text;
  if (!text.empty()) text.push_back(' ');
  // The magnitude as unsigned: the smallest count has no positive twin.
  const bool negative = micros < 0;
  // Adding 1 before negating keeps the smallest 64-bit number in range; the 1 is given back once
  // the value is unsigned.
  const std::uint64_t magnitude =
      negative ? static_cast<std::uint64_t>(-(micros + 1)) + 1 : static_cast<std::uint64_t>(micros);
  if (negative) {
    text.push_back('-');
  } else if (negative_before) {
    text.push_back('+');
  }
  const std::uint64_t seconds = magnitude / kMicrosPerSecond;
  std::uint64_t fraction = magnitude % kMicrosPerSecond;
  text += pad_number(static_cast<std::int64_t>(seconds / 3600), 2) + ":" +
          pad_number(static_cast<std::int64_t>(seconds / 60 % 60), 2) + ":" +
          pad_number(static_cast<std::int64_t>(seconds % 60), 2);
  if (fraction == 0) return text;
  int digits = 6;
  // Drops trailing zeros and narrows the width with them: 789000 becomes 789 at width 3, and 500
  // becomes 5 at width 4, written .0005. The test for zero above is what lets this loop end.
  while (fraction % 10 == 0) {
    fraction /= 10;
    --digits;
  }
  text.push_back('.');
  append_padded(text, static_cast<std::int64_t>(fraction), digits);
  return text;
}

// Eight characters hold 32 bits in hexadecimal. There is no padding, so 0x16 gives "16".
std::string hex_upper(std::uint32_t value) {
  char buffer[8];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, 16);
  std::string text(buffer, end);
  for (char& digit : text) digit = ascii_upper(digit);
  return text;
}

// A value inside a record or an array as the server writes it there; none
// for values whose text this reader does not know (nested rows, arrays).
std::optional<std::string> element_text(const PgType* type, Oid oid, std::string_view bytes, int money_scale);

// A field or element in double quotes, as the server's own output quotes it.
void append_quoted_element(std::string& text, std::string_view element, std::string_view specials, bool always) {
  // An empty text needs quotes because nothing between two commas means NULL in a row. The
  // characters that would break the surrounding syntax differ between rows, arrays and ranges, so
  // the caller names them.
  const bool quoted = always || element.empty() || std::ranges::any_of(element, [&specials](char byte) {
                        return specials.find(byte) != std::string_view::npos || is_ascii_space(byte);
                      });
  if (!quoted) {
    text.append(element);
    return;
  }
  text.push_back('"');
  for (const char byte : element) {
    // Quotes and backslashes inside are escaped with a backslash; the other special characters are
    // harmless once quoted.
    if (byte == '"' || byte == '\\') text.push_back('\\');
    text.push_back(byte);
  }
  text.push_back('"');
}

// A row value as the server writes it: (1,happy,"two words",).
std::optional<std::string> server_record_text(const PgType& type, std::string_view bytes, int money_scale) {
  ByteReader reader(bytes);
  const auto count = reader.read<std::int32_t>();
  if (!count) return std::nullopt;
  std::string text = "(";
  // Each field brings its own type OID and length, and the fields follow without a separator.
  for (std::int32_t index = 0; index < *count; ++index) {
    const auto oid = reader.read<std::uint32_t>();
    const auto length = reader.read<std::int32_t>();
    if (!oid || !length) return std::nullopt;
    if (index > 0) text.push_back(',');
    if (*length < 0) continue;  // NULL is nothing between the commas
    const auto field = reader.take(static_cast<std::size_t>(*length));
    if (!field) return std::nullopt;
    const auto position = static_cast<std::size_t>(index);
    // The catalog's type is matched by position. Where it is missing, as for an anonymous record,
    // element_text() gets a null type and goes by the OID that was sent.
    const PgType* field_type = position < type.fields.size() ? type.fields[position].type.get() : nullptr;
    std::optional<std::string> field_text = element_text(field_type, *oid, *field, money_scale);
    // One field without a known text gives up the whole row, since a partly written row would read
    // back as another value.
    if (!field_text) return std::nullopt;
    append_quoted_element(text, *field_text, "\",\\()", false);
  }
  text.push_back(')');
  return text;
}

// An array as the server writes it: {"(1,happy)",NULL}, nested by
// dimension, its bounds in front where one isn't 1: [0:1]={7,8}.
std::optional<std::string> server_array_text(const PgType* element, std::string_view bytes, int money_scale) {
  std::optional<ArrayLayout> layout = read_array(bytes);
  if (!layout) return std::nullopt;
  if (layout->sizes.empty()) return "{}";
  std::string text;
  // The bounds are written for all dimensions as soon as one differs from 1. A lower bound of 0
  // with two elements gives [0:1].
  if (std::ranges::any_of(layout->lower_bounds, [](std::int32_t lower) { return lower != 1; })) {
    for (std::size_t dimension = 0; dimension < layout->sizes.size(); ++dimension) {
      const std::int64_t lower = layout->lower_bounds[dimension];
      text += "[" + std::to_string(lower) + ":" + std::to_string(lower + layout->sizes[dimension] - 1) + "]";
    }
    text.push_back('=');
  }
  // A box holds commas: its arrays are the one built-in kind that separates elements with ";".
  const bool box = (element != nullptr ? base_type(*element).oid : layout->element_oid) == 603;
  std::vector<std::string> texts;
  texts.reserve(layout->elements.size());
  for (const auto& item : layout->elements) {
    if (!item) {
      // An empty placeholder keeps this list in step with the layout's elements; the nesting below
      // writes NULL for it.
      texts.emplace_back();
      continue;
    }
    std::optional<std::string> text = element_text(element, layout->element_oid, *item, money_scale);
    if (!text) return std::nullopt;
    std::string quoted;
    // The word null without quotes would be read as a missing element, whatever its case, so a
    // text that spells it is quoted.
    const bool null_word = ascii_lowered(*text) == "null";
    append_quoted_element(quoted, *text, box ? "{}\";\\" : "{}\",\\", null_word);
    texts.push_back(std::move(quoted));
  }
  std::size_t next = 0;
  // Opens a brace per dimension and closes it after its size of items.
  auto nest_texts = [&](auto& self, std::size_t dimension) -> void {
    text.push_back('{');
    for (std::int64_t index = 0; index < layout->sizes[dimension]; ++index) {
      if (index > 0) text.push_back(box ? ';' : ',');
      if (dimension + 1 < layout->sizes.size()) {
        self(self, dimension + 1);
      } else {
        // Asks the layout and not the text, so that an empty string, held as a pair of quotes, is
        // not taken for a NULL.
        const bool is_null = !layout->elements[next];
        text += is_null ? std::string("NULL") : texts[next];
        ++next;
      }
    }
    text.push_back('}');
  };
  nest_texts(nest_texts, 0);
  return text;
}

// PostGIS's types send their extended WKB; bytes that don't read as it
// leave the value to the marker, which an exact read refuses.
bool is_postgis_shape(const PgType& type) {
  // These types come from an extension without a fixed OID, so kind and name have to identify
  // them.
  return type.kind == PgTypeKind::simple && (type.name == "geometry" || type.name == "geography");
}

// Element types whose JSON form the writers turn back into the same array
// input; an array of any other (bytes as base64, floats' NaN, dates before
// 1 AD, documents, labels of a type the input won't cast text[] to) is
// written as the server's array text.
bool is_json_safe_element(const PgType& element) {
  switch (base_type(element).oid) {
    case 16:
    case 20:
    case 21:
    case 23:
    case 25:
    case 19:
    case 26:
    case 1042:
    case 1043:
    case 1700:
    // A domain is refused even over a listed type, so an array of a domain over int4 is written as
    // the server's text.
    case 2950: return element.kind != PgTypeKind::domain;
    default: return false;
  }
}

// A range as the server writes it, each bound in its own exact text:
// ["0044-03-15 BC",10000-01-01).
std::optional<std::string> server_range_text(const PgType& type, std::string_view bytes, int money_scale) {
  ByteReader reader(bytes);
  const auto flags = reader.read<std::uint8_t>();
  if (!flags) return std::nullopt;
  if (*flags & 0x01) return "empty";
  const PgType* element = type.element.get();
  // Zero when the subtype was not read. No decoder takes it, so a range with a bound is then given
  // up rather than guessed.
  const Oid element_oid = element != nullptr ? element->oid : 0;
  std::string text(*flags & 0x02 ? "[" : "(");
  for (int side = 0; side < 2; ++side) {
    // The comma belongs to the upper side and is written even when that side is unbounded, which
    // gives [1,).
    if (side == 1) text.push_back(',');
    if (*flags & (side == 0 ? 0x08 : 0x10)) continue;
    const auto length = reader.read<std::int32_t>();
    if (!length || *length < 0) return std::nullopt;
    const auto bound = reader.take(static_cast<std::size_t>(*length));
    if (!bound) return std::nullopt;
    std::optional<std::string> bound_text = element_text(element, element_oid, *bound, money_scale);
    if (!bound_text) return std::nullopt;
    // A bound such as 0044-03-15 BC holds a space and is therefore quoted, while 10000-01-01 stays
    // bare.
    append_quoted_element(text, *bound_text, "\",\\()[]", false);
  }
  text.push_back(*flags & 0x04 ? ']' : ')');
  return text;
}

// The server's text of a value whose window form loses it; none where the
// window's form is the server's own or reads back as the same value.
std::optional<std::string> server_text(const PgType& declared, std::string_view bytes, int money_scale) {
  // Works on the type below any domains, so a domain over date gets the text of a date.
  const PgType& type = base_type(declared);
  switch (type.oid) {
    case 790: {
      const auto amount = exact<std::int64_t>(bytes);
      return amount ? std::optional<std::string>(pg_money_text(*amount, money_scale)) : std::nullopt;
    }
    case 1082: {
      const auto days = exact<std::int32_t>(bytes);
      // None has two meanings here, bytes of the wrong size and a date that needs no special text.
      // Both let the caller go on to its usual readers.
      return days ? server_date_text(*days) : std::nullopt;
    }
    case 1114: {
      const auto micros = exact<std::int64_t>(bytes);
      return micros ? server_timestamp_text(*micros, "") : std::nullopt;
    }
    case 1184: {
      const auto micros = exact<std::int64_t>(bytes);
      return micros ? server_timestamp_text(*micros, "+00") : std::nullopt;
    }
    case 1186: {
      ByteReader reader(bytes);
      const auto micros = reader.read<std::int64_t>();
      const auto days = reader.read<std::int32_t>();
      const auto months = reader.read<std::int32_t>();
      // Requires exactly the 16 bytes of the three counts, so nothing left over is silently
      // ignored.
      if (!micros || !days || !months || !reader.at_end()) return std::nullopt;
      return server_interval_text(*micros, *days, *months);
    }
    case 3220: {
      const auto position = exact<std::uint64_t>(bytes);
      if (!position) return std::nullopt;
      // The two 32-bit halves in hexadecimal with a slash between them: 0x16B374D848 gives
      // 16/B374D848.
      return hex_upper(static_cast<std::uint32_t>(*position >> 32)) + "/" +
             hex_upper(static_cast<std::uint32_t>(*position & 0xFFFF'FFFFU));
    }
    default: break;
  }
  if (type.kind == PgTypeKind::composite) return server_record_text(type, bytes, money_scale);
  if (type.kind == PgTypeKind::range) return server_range_text(type, bytes, money_scale);
  if (is_postgis_shape(type)) {
    const auto* first = reinterpret_cast<const std::uint8_t*>(bytes.data());
    // Gives none for bytes that do not convert, and read_cell() then tries its other readers.
    return ewkt_of_ewkb(std::span(first, bytes.size()));
  }
  if (type.kind == PgTypeKind::array && type.element) {
    std::optional<ArrayLayout> layout = read_array(bytes);
    // An array that starts at 1 and holds a JSON-safe element type can stay a JSON list. A list
    // has no place for other lower bounds, so those are written as text, as are elements whose
    // JSON form would not read back.
    const bool lower_bounds_kept =
        layout && std::ranges::all_of(layout->lower_bounds, [](std::int32_t lower) { return lower == 1; });
    if (!lower_bounds_kept || !is_json_safe_element(*type.element))
      return server_array_text(type.element.get(), bytes, money_scale);
  }
  return std::nullopt;
}

std::optional<std::string> element_text(const PgType* type, Oid oid, std::string_view bytes, int money_scale) {
  // Holds the looked-up type for the whole call, since the raw pointer taken from it is used to
  // the end.
  PgTypeRef known;
  if (type == nullptr) {
    known = builtin_pg_type(oid);
    type = known.get();
  }
  if (type != nullptr) {
    // The exact text comes first. Only where it has none, because the usual form is good enough or
    // unknown, does the code below decide.
    if (std::optional<std::string> text = server_text(*type, bytes, money_scale)) return text;
    // Inside an array or a record the server's own texts: bytes as \x hex, a document as written.
    switch (base_type(*type).oid) {
      case 17: return "\\x" + hex_lower(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
      case 114:
        if (!is_valid_utf8(bytes)) return std::nullopt;
        return std::string(bytes);
      case 3802:
        // The first byte is jsonb's version and is not part of the document.
        if (bytes.empty() || bytes[0] != 1 || !is_valid_utf8(bytes.substr(1))) return std::nullopt;
        return std::string(bytes.substr(1));
      default: break;
    }
  }
  OptionalJson value = pg_decode_element(type, oid, bytes);
  if (!value) return std::nullopt;
  if (value->is_string()) return value->get<std::string>();
  // Inside a row or an array the server writes booleans as t and f, not as JSON's words.
  if (value->is_boolean()) return value->get<bool>() ? "t" : "f";
  if (value->is_number()) return value->dump();
  // Lists, objects and nulls have no single text here, so an ordinary int4 array inside a row
  // gives none and the whole row is given up.
  return std::nullopt;
}

// Money in the units of the session's lc_monetary (none for ja_JP, two for
// most): an amount, a one-dimensional array of them from 1, and any other
// value holding money as the server's text where the units aren't cents.
bool read_money_cell(const PgColumn& column, std::string_view bytes, Json& cell) {
  const PgType& type = base_type(*column.type);
  const int scale = column.money_scale;
  const auto amount = [scale](std::string_view item) -> OptionalJson {
    if (auto value = exact<std::int64_t>(item)) return Json(pg_money_text(*value, scale));
    return std::nullopt;
  };
  OptionalJson value;
  if (type.oid == 790) {
    value = amount(bytes);
  } else if (type.kind == PgTypeKind::array && type.element && base_type(*type.element).oid == 790) {
    // NULL elements are allowed, so {1.00,NULL} stays a list. Other dimensions or bounds fail here
    // and come to the test below.
    value = plain_array(bytes, amount, true);
  }
  // The general decoders write money without being told the scale. At scale 2 they may have the
  // value; at another, a row or range holding money has to be written here with its scale.
  if (!value && scale != 2 && pg_type_holds_money(type)) {
    if (std::optional<std::string> text = server_text(type, bytes, scale)) value = Json(std::move(*text));
  }
  // The cell is not touched before this point, so a refusal leaves it to the next reader.
  if (!value) return false;
  cell = std::move(*value);
  return true;
}

// An array of documents of more than one dimension, or bounds other than
// from 1, is the server's text in the window too: as nested lists its levels
// would read back as documents that are arrays.
bool read_document_array_cell(const PgColumn& column, std::string_view bytes, Json& cell) {
  const PgType& type = base_type(*column.type);
  if (type.kind != PgTypeKind::array || !type.element) return false;
  // Looks below domains, so an array of a domain over jsonb is treated as an array of documents.
  const Oid element = base_type(*type.element).oid;
  if (element != 114 && element != 3802) return false;
  const std::optional<ArrayLayout> layout = read_array(bytes);
  // An empty array has no dimensions and no bounds, passes both tests and is left to the ordinary
  // list form.
  if (!layout || (layout->sizes.size() <= 1 &&
                  std::ranges::all_of(layout->lower_bounds, [](std::int32_t lower) { return lower == 1; })))
    return false;
  std::optional<std::string> text = server_array_text(type.element.get(), bytes, column.money_scale);
  if (!text) return false;
  cell = std::move(*text);
  return true;
}

// One non-NULL cell written over `cell`: the common types in place, the
// rest through the readers, then the second pass, then the type marker.
// False when only the marker was given.
bool read_cell(const PgColumn& column, std::string_view bytes, Json& cell) {
  const PgType& type = *column.type;
  // The forms a column asks for come first, because the readers further down would also accept
  // these values and give their usual form.
  if (column.json_text && read_json_text_cell(column, bytes, cell)) return true;
  if (column.exact && column.format == PgFormat::binary) {
    if (std::optional<std::string> text = server_text(type, bytes, column.money_scale)) {
      cell = std::move(*text);
      return true;
    }
  }
  // Must come before the general readers, which would write money without the column's scale and
  // nest document arrays as lists.
  if (column.format == PgFormat::binary &&
      (read_money_cell(column, bytes, cell) || read_document_array_cell(column, bytes, cell)))
    return true;
  // A shape is shown as its EWKT, which the server's input reads back: a row
  // duplicated or copied in the grid carries the shape, not the marker.
  if (column.format == PgFormat::binary && is_postgis_shape(type)) {
    const auto* first = reinterpret_cast<const std::uint8_t*>(bytes.data());
    if (std::optional<std::string> text = ewkt_of_ewkb(std::span(first, bytes.size()))) {
      cell = std::move(*text);
      return true;
    }
  }
  if (type.oid == 114 || type.oid == 3802) {
    // Read over the document the refilled cell holds; the readers below take any text this leaves.
    const bool versioned = type.oid == 3802 && column.format == PgFormat::binary;
    if (!versioned || (!bytes.empty() && bytes[0] == 1)) {
      // The version byte is cut off for binary jsonb only. A value with another version skips this
      // and is refused by the later decoders too.
      if (read_plain_json_cell(versioned ? bytes.substr(1) : bytes, cell)) return true;
    }
  }
  if (column.format == PgFormat::binary) {
    // Most columns end here, with the cell's own storage used again and no temporary JSON value
    // made.
    if (read_common_binary(type.oid, bytes, cell)) return true;
  } else if (!is_text_read_typed(type.oid) && is_valid_utf8(bytes)) {
    // Every other text-form value is its text (typed reader or second pass).
    assign_string_cell(cell, bytes);
    return true;
  }
  OptionalJson value =
      column.format == PgFormat::binary ? typed_binary_reader(type, bytes) : typed_text_reader(type, bytes);
  // The second pass follows the catalog type, so it reaches enums, domains, composites and
  // extension types that the typed readers do not know.
  if (!value) value = pg_raw_value(column, bytes);
  cell = value ? std::move(*value) : Json(type_marker(type));
  // Moving the value out leaves the optional engaged, so this still tells whether a reader
  // succeeded.
  return value.has_value();
}

}  // namespace

// ----------------------------------------------------------------- texts --

std::optional<std::string> pg_date_text(std::int32_t days_since_2000) { return date_text_of_days(days_since_2000); }

// Accepts seconds 0 to 86,399. The count for 24:00:00 is one past that and gives none.
std::optional<std::string> pg_time_text(std::int64_t micros) {
  if (micros < 0 || micros / kMicrosPerSecond > 86'399) return std::nullopt;
  return clock_text(micros);
}

std::optional<std::string> pg_timestamp_text(std::int64_t micros_since_2000) {
  std::string text;
  if (!append_timestamp(text, micros_since_2000, ' ', "")) return std::nullopt;
  return text;
}

// Differs from the plain timestamp in its 'T' and its offset; read_common_binary() writes the same
// form, so both ways to a cell agree.
std::optional<std::string> pg_timestamptz_text(std::int64_t micros_since_2000) {
  std::string text;
  if (!append_timestamp(text, micros_since_2000, 'T', "+00:00")) return std::nullopt;
  return text;
}

std::optional<std::string> pg_timetz_text(std::int64_t micros, std::int32_t seconds_west) {
  std::optional<std::string> time = pg_time_text(micros);
  if (!time) return std::nullopt;
  // The server sends the offset as seconds west of UTC while the text counts east, so the sign
  // turns: -19,800 becomes +05:30. Widening first keeps the smallest 32-bit number from
  // overflowing when negated.
  const std::int64_t east = -static_cast<std::int64_t>(seconds_west);
  const std::int64_t magnitude = east < 0 ? -east : east;
  std::string zone = (east < 0 ? "-" : "+") + pad_number(magnitude / 3600, 2);
  // Minutes are written when there are minutes or seconds, so an offset with seconds alone still
  // gets its ":00" before them.
  if (magnitude % 3600 != 0) zone += ":" + pad_number(magnitude % 3600 / 60, 2);
  if (magnitude % 60 != 0) zone += ":" + pad_number(magnitude % 60, 2);
  return *time + zone;
}

// The three counts as sent, with nothing folded into larger units: 14 mon 3 days 14706789000 us.
// server_interval_text() is the form the server writes.
std::string pg_interval_text(std::int64_t micros, std::int32_t days, std::int32_t months) {
  return std::to_string(months) + " mon " + std::to_string(days) + " days " + std::to_string(micros) + " us";
}

std::string pg_money_text(std::int64_t amount, int scale) {
  // The magnitude as unsigned: the smallest amount has no positive twin.
  const bool negative = amount < 0;
  const std::uint64_t magnitude =
      negative ? static_cast<std::uint64_t>(-(amount + 1)) + 1 : static_cast<std::uint64_t>(amount);
  std::string digits = std::to_string(magnitude);
  // The scale is held within 0 to 18, so an odd value from outside cannot ask for a huge number of
  // zeros.
  const auto fraction = static_cast<std::size_t>(std::clamp(scale, 0, 18));
  // Pads so that one digit stands before the point: an amount of 5 at scale 2 becomes 005 and then
  // 0.05. At scale 0 nothing is added and no point is written.
  if (digits.size() <= fraction) digits.insert(0, fraction + 1 - digits.size(), '0');
  if (fraction > 0) digits.insert(digits.size() - fraction, 1, '.');
  return negative ? "-" + digits : digits;
}

std::string pg_float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // Whole numbers below 1e15 are written as integers, so 3.0 gives "3". The bound keeps the cast
  // within the range of a 64-bit integer.
  if (value == std::trunc(value) && std::fabs(value) < 1e15) return std::to_string(static_cast<std::int64_t>(value));
  // Fixed notation can be long: the largest double has 309 digits and the smallest takes 326
  // characters, so 400 is enough for either.
  char buffer[400];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  return std::string(buffer, end);
}

std::string bits_to_text(std::string_view bits, std::int64_t bit_count) {
  std::string text;
  // Stops at the count or at the end of the bytes, whichever comes first, so a count that is too
  // large does not read past them.
  for (std::int64_t index = 0; index < bit_count && static_cast<std::size_t>(index / 8) < bits.size(); ++index) {
    const auto byte = static_cast<unsigned char>(bits[static_cast<std::size_t>(index / 8)]);
    // The highest bit of a byte comes first: 0xA0 with a count of 3 gives 101.
    text.push_back((byte >> (7 - index % 8)) & 1 ? '1' : '0');
  }
  return text;
}

// Used where no catalog type is at hand. It is a list of its own, apart from kArrays in
// pg_types.cpp; an array missing here can still be read through pg_decode_by_kind() when its
// PgType is known.
bool is_pg_array_oid(Oid oid) {
  static constexpr std::array<Oid, 44> kArrayOids{143,  199,  651,  775,  791,  1000, 1001, 1002, 1003, 1005, 1006,
                                                  1007, 1009, 1011, 1012, 1013, 1014, 1015, 1016, 1017, 1021, 1022,
                                                  1028, 1040, 1041, 1115, 1182, 1183, 1185, 1187, 1231, 1270, 1561,
                                                  1563, 2287, 2951, 3643, 3807, 3905, 3907, 3909, 3911, 3913, 3927};
  return std::find(kArrayOids.begin(), kArrayOids.end(), oid) != kArrayOids.end();
}

// Looks through elements and fields, so a composite with a money[] field answers true.
bool pg_type_holds_money(const PgType& type) {
  // A bound on the depth stops a broken chain of types.
  auto holds = [](auto& self, const PgType& at, int depth) -> bool {
    if (at.oid == 790) return true;
    if (depth > 32) return false;
    if (at.element && self(self, *at.element, depth + 1)) return true;
    return std::ranges::any_of(at.fields,
                               [&](const PgField& field) { return field.type && self(self, *field.type, depth + 1); });
  };
  return holds(holds, type, 0);
}

// ---------------------------------------------------------- decoders --

std::optional<std::string> pg_decode_numeric(std::string_view bytes) {
  std::string text;
  if (!append_numeric(text, bytes)) return std::nullopt;
  return text;
}

// A null element type is allowed; the elements then go by the OID in the array's own header.
OptionalJson pg_decode_array(const PgType* element, std::string_view bytes) {
  std::optional<ArrayLayout> layout = read_array(bytes);
  if (!layout) return std::nullopt;
  // Handled apart because nest() needs at least one dimension.
  if (layout->sizes.empty()) return Json::array();
  std::vector<Json> flat;
  flat.reserve(layout->elements.size());
  for (const auto& item : layout->elements) {
    if (!item) {
      flat.emplace_back(nullptr);
      continue;
    }
    OptionalJson value = pg_decode_element(element, layout->element_oid, *item);
    // One element that does not read refuses the whole array, so the caller does not get a list
    // with a wrong or missing value in it.
    if (!value) return std::nullopt;
    flat.push_back(std::move(*value));
  }
  std::size_t next = 0;
  return nest(flat, layout->sizes, 0, next);
}

// Fields are decoded by the OID sent with each, not by a catalog type, so one whose OID
// pg_decode_value() does not know refuses the whole row.
OptionalJson pg_decode_composite(const std::vector<std::string>* names, std::string_view bytes) {
  ByteReader reader(bytes);
  const auto count = reader.read<std::int32_t>();
  if (!count) return std::nullopt;
  Json object = Json::object();
  for (std::int32_t index = 0; index < *count; ++index) {
    const auto oid = reader.read<std::uint32_t>();
    const auto length = reader.read<std::int32_t>();
    if (!oid || !length) return std::nullopt;
    Json value = nullptr;
    if (*length >= 0) {
      const auto field = reader.take(static_cast<std::size_t>(*length));
      if (!field) return std::nullopt;
      OptionalJson decoded = pg_decode_value(*oid, *field);
      if (!decoded) return std::nullopt;
      value = std::move(*decoded);
    }
    const auto position = static_cast<std::size_t>(index);
    // Without a name for the position the key is "f" and the number counted from 1, so an
    // anonymous record gives f1, f2 and so on.
    std::string key =
        names != nullptr && position < names->size() ? (*names)[position] : "f" + std::to_string(position + 1);
    // A JSON object holds a key once, so of two fields with the same name the later one stays.
    object[key] = std::move(value);
  }
  return object;
}

OptionalJson pg_decode_hstore(std::string_view bytes) {
  ByteReader reader(bytes);
  const auto count = reader.read<std::int32_t>();
  if (!count) return std::nullopt;
  Json object = Json::object();
  for (std::int32_t index = 0; index < *count; ++index) {
    const auto key_length = reader.read<std::int32_t>();
    // A key cannot be NULL, so a negative length is an error here, while for the value below it
    // means NULL.
    if (!key_length || *key_length < 0) return std::nullopt;
    const auto key = reader.take(static_cast<std::size_t>(*key_length));
    const auto value_length = reader.read<std::int32_t>();
    if (!key || !value_length || !is_valid_utf8(*key)) return std::nullopt;
    Json value = nullptr;
    if (*value_length >= 0) {
      const auto text = reader.take(static_cast<std::size_t>(*value_length));
      if (!text || !is_valid_utf8(*text)) return std::nullopt;
      value = std::string(*text);
    }
    object[std::string(*key)] = std::move(value);
  }
  return object;
}

// Writes the text form, for example 'cat':5A,9 with a space between lexemes.
OptionalJson pg_decode_tsvector(std::string_view bytes) {
  ByteReader reader(bytes);
  const auto count = reader.read<std::int32_t>();
  if (!count) return std::nullopt;
  std::string text;
  for (std::int32_t index = 0; index < *count; ++index) {
    const std::string_view rest = reader.rest();
    // A lexeme has no length in front and ends at a zero byte. Without one the rest cannot be
    // split, and the value is refused.
    const std::size_t end = rest.find('\0');
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view lexeme = *reader.take(end);
    // Steps over the zero byte, so that the count of positions is read from its first byte.
    reader.take(1);
    if (!is_valid_utf8(lexeme)) return std::nullopt;
    const auto positions = reader.read<std::uint16_t>();
    if (!positions) return std::nullopt;
    if (!text.empty()) text.push_back(' ');
    text.push_back('\'');
    for (char c : lexeme) {
      // A quote inside a lexeme is doubled, as in an SQL string.
      if (c == '\'') text.push_back('\'');
      text.push_back(c);
    }
    text.push_back('\'');
    for (std::uint16_t position = 0; position < *positions; ++position) {
      const auto entry = reader.read<std::uint16_t>();
      if (!entry) return std::nullopt;
      text.push_back(position == 0 ? ':' : ',');
      // The low 14 bits are the position and the top two the weight, so 0xC005 is position 5 with
      // weight index 3, written 5A. Index 0 is the default weight and is left unwritten.
      text += std::to_string(*entry & 0x3FFF);
      static constexpr std::array<std::string_view, 4> kWeights{"", "C", "B", "A"};
      text += kWeights[*entry >> 14];
    }
  }
  return Json(std::move(text));
}

namespace {

// The points of a geometric value, each "(x,y)", joined by commas.
std::optional<std::string> geometric_points(ByteReader& reader, std::size_t count) {
  // A point is two doubles, 16 bytes; two of them give (1,2),(3,4). The brackets around are the
  // caller's, as they differ by type.
  std::string text;
  for (std::size_t index = 0; index < count; ++index) {
    const auto x = reader.read<std::uint64_t>();
    const auto y = reader.read<std::uint64_t>();
    if (!x || !y) return std::nullopt;
    if (index > 0) text += ',';
    text += "(" + pg_float_text(as_double(*x)) + "," + pg_float_text(as_double(*y)) + ")";
  }
  return text;
}

// The server's text form of the geometric types, so that a value reads back.
OptionalJson geometric_text(Oid oid, std::string_view bytes) {
  ByteReader reader(bytes);
  std::optional<std::string> text;
  switch (oid) {
    case 600: text = geometric_points(reader, 1); break;
    case 601:
      if (auto points = geometric_points(reader, 2)) text = "[" + *points + "]";
      break;
    case 603: text = geometric_points(reader, 2); break;
    case 602:
    case 604: {
      // A path says in its first byte whether it is closed. A polygon has no such byte and is
      // taken as closed, so its points are wrapped in round brackets.
      const std::optional<std::uint8_t> closed = oid == 602 ? reader.read<std::uint8_t>() : std::uint8_t{1};
      const auto count = reader.read<std::int32_t>();
      // The count must fit the remaining bytes exactly, which is tested before the loop so that a
      // false count cannot start a long one.
      if (!closed || !count || *count < 0 || reader.left() != static_cast<std::size_t>(*count) * 16) break;
      if (auto points = geometric_points(reader, static_cast<std::size_t>(*count)))
        text = (*closed != 0 ? "(" : "[") + *points + (*closed != 0 ? ")" : "]");
      break;
    }
    case 628:
    case 718: {
      const auto first = reader.read<std::uint64_t>();
      const auto second = reader.read<std::uint64_t>();
      const auto third = reader.read<std::uint64_t>();
      if (!first || !second || !third) break;
      const std::string a = pg_float_text(as_double(*first));
      const std::string b = pg_float_text(as_double(*second));
      const std::string c = pg_float_text(as_double(*third));
      // Both types are three doubles: a line is written {a,b,c} and a circle <(a,b),c>, its centre
      // and radius.
      text = oid == 628 ? "{" + a + "," + b + "," + c + "}" : "<(" + a + "," + b + ")," + c + ">";
      break;
    }
    default: break;
  }
  // Bytes left over refuse the value even when the expected part was read, since the layout was
  // then not the one assumed.
  if (!text || !reader.at_end()) return std::nullopt;
  return Json(std::move(*text));
}

}  // namespace

// Goes by the OID alone and needs no catalog, so it can decode the fields of a composite and other
// nested values. Sizes are checked per type, and an OID without a case gives none unless it is a
// listed array.
OptionalJson pg_decode_value(Oid oid, std::string_view bytes) {
  switch (oid) {
    case 16:
      if (bytes.size() != 1) return std::nullopt;
      return Json(bytes[0] != 0);
    case 17: return Json(encode_base64(bytes));
    case 18:
      if (bytes.size() != 1) return std::nullopt;
      // The single byte may be above 0x7F, which alone would not be valid UTF-8, so it is encoded
      // as the code point of the same number.
      return Json(latin1_char(static_cast<unsigned char>(bytes[0])));
    case 19:
    case 25:
    case 142:
    case 705:
    case 1042:
    case 1043:
    case 1790: return utf8_string(bytes);
    case 20:
      if (auto value = exact<std::int64_t>(bytes)) return json_from_i64(*value);
      return std::nullopt;
    case 21:
      if (auto value = exact<std::int16_t>(bytes)) return Json(*value);
      return std::nullopt;
    case 23:
      if (auto value = exact<std::int32_t>(bytes)) return Json(*value);
      return std::nullopt;
    case 24:
    case 26:
    case 28:
    case 29:
    case 2202:
    case 2203:
    case 2204:
    case 2205:
    case 2206:
      if (auto value = exact<std::uint32_t>(bytes)) return Json(*value);
      return std::nullopt;
    case 114: return parse_json(bytes);
    case 3802:
      // The first byte is the version, and a layout other than version 1 is not guessed at.
      if (bytes.empty() || bytes[0] != 1) return std::nullopt;
      return parse_json(bytes.substr(1));
    case 600:
    case 601:
    case 602:
    case 603:
    case 604:
    case 628:
    case 718: return geometric_text(oid, bytes);
    case 650:
    case 869: return inet_value(bytes);
    case 700:
      if (auto value = exact<std::uint32_t>(bytes)) return json_from_f64(static_cast<double>(as_float(*value)));
      return std::nullopt;
    case 701:
      if (auto value = exact<std::uint64_t>(bytes)) return json_from_f64(as_double(*value));
      return std::nullopt;
    case 774:
    case 829: {
      // Six bytes are a MACADDR and eight a MACADDR8. Either length is accepted for both OIDs, and
      // the loop writes as many pairs as there are.
      if (bytes.size() != 6 && bytes.size() != 8) return std::nullopt;
      std::string text;
      for (char byte : bytes) {
        if (!text.empty()) text.push_back(':');
        text += hex_pair(static_cast<unsigned char>(byte));
      }
      return Json(std::move(text));
    }
    case 790:
      if (auto value = exact<std::int64_t>(bytes)) return Json(pg_money_text(*value));
      return std::nullopt;
    case 1082:
      if (auto value = exact<std::int32_t>(bytes)) {
        if (auto text = pg_date_text(*value)) return Json(std::move(*text));
      }
      return std::nullopt;
    case 1083:
      if (auto value = exact<std::int64_t>(bytes)) {
        if (auto text = pg_time_text(*value)) return Json(std::move(*text));
      }
      return std::nullopt;
    case 1114:
      if (auto value = exact<std::int64_t>(bytes)) {
        if (auto text = pg_timestamp_text(*value)) return Json(std::move(*text));
      }
      return std::nullopt;
    case 1184:
      if (auto value = exact<std::int64_t>(bytes)) {
        if (auto text = pg_timestamptz_text(*value)) return Json(std::move(*text));
      }
      return std::nullopt;
    case 1186: {
      // The size is tested once for the three counts, so the reads below can be dereferenced
      // without a check of their own.
      if (bytes.size() != 16) return std::nullopt;
      ByteReader reader(bytes);
      const auto micros = *reader.read<std::int64_t>();
      const auto days = *reader.read<std::int32_t>();
      const auto months = *reader.read<std::int32_t>();
      return Json(pg_interval_text(micros, days, months));
    }
    case 1266: {
      if (bytes.size() != 12) return std::nullopt;
      ByteReader reader(bytes);
      const auto micros = *reader.read<std::int64_t>();
      const auto zone = *reader.read<std::int32_t>();
      if (auto text = pg_timetz_text(micros, zone)) return Json(std::move(*text));
      return std::nullopt;
    }
    case 1560:
    case 1562: {
      ByteReader reader(bytes);
      const auto count = reader.read<std::int32_t>();
      if (!count) return std::nullopt;
      // A negative count is taken as zero, which then asks for no bytes at all.
      const std::int64_t bit_count = std::max<std::int32_t>(*count, 0);
      // Rounds the bits up to whole bytes: 10 bits need (10 + 7) / 8 = 2.
      if (reader.left() != static_cast<std::size_t>((bit_count + 7) / 8)) return std::nullopt;
      return Json(bits_to_text(reader.rest(), bit_count));
    }
    case 1700:
      if (auto text = pg_decode_numeric(bytes)) return Json(std::move(*text));
      return std::nullopt;
    case 2249: return pg_decode_composite(nullptr, bytes);
    case 2950:
      if (bytes.size() != 16) return std::nullopt;
      return Json(uuid_text(bytes));
    case 3614: return pg_decode_tsvector(bytes);
    case 3904:
    case 3906:
    case 3908:
    case 3910:
    case 3912:
    case 3926: {
      const Oid element = range_element_oid(oid);
      // The bounds are decoded by this same function under the subtype's OID, so an INT4RANGE
      // reads its bounds as 23.
      return decode_range(bytes, [element](std::string_view bound) { return pg_decode_value(element, bound); });
    }
    default:
      if (is_pg_array_oid(oid)) return pg_decode_array(nullptr, bytes);
      return std::nullopt;
  }
}

// The catalog type comes first because it knows enums, domains and extension types. If it gives
// nothing, the OID sent with the value is tried.
OptionalJson pg_decode_element(const PgType* type, Oid oid, std::string_view bytes) {
  if (type != nullptr) {
    if (OptionalJson value = pg_decode_by_kind(*type, bytes)) return value;
  }
  return pg_decode_value(oid, bytes);
}

// Strips domains, then decodes by kind. Simple and pseudo types have no structure of their own and
// go on to the OID and, last, to the name.
OptionalJson pg_decode_by_kind(const PgType& declared, std::string_view bytes) {
  const PgType* type = &declared;
  // Domains over domains end at a base type; a bound stops a broken chain.
  for (int depth = 0; type->kind == PgTypeKind::domain && depth < 32; ++depth) {
    if (!type->element) return std::nullopt;
    type = type->element.get();
  }
  switch (type->kind) {
    case PgTypeKind::composite: {
      // Field names are all that is taken from the catalog here; pg_decode_composite() finds the
      // field types in the value itself.
      std::vector<std::string> names;
      for (const PgField& field : type->fields) names.push_back(field.name);
      return pg_decode_composite(&names, bytes);
    }
    case PgTypeKind::array: return pg_decode_array(type->element.get(), bytes);
    case PgTypeKind::enumeration: return utf8_string(bytes);
    case PgTypeKind::range: {
      const PgType* element = type->element.get();
      // Zero stands for a subtype that was not read. An empty range or one without bounds still
      // decodes, as neither needs the subtype.
      const Oid element_oid = element != nullptr ? element->oid : 0;
      return decode_range(bytes, [element, element_oid](std::string_view bound) {
        return pg_decode_element(element, element_oid, bound);
      });
    }
    // Reached only when the chain was still a domain after 32 steps.
    case PgTypeKind::domain: return std::nullopt;
    case PgTypeKind::simple:
    case PgTypeKind::pseudo: break;
  }
  if (type->oid != 0) {
    if (OptionalJson value = pg_decode_value(type->oid, bytes)) return value;
  }
  // Extension types get their OIDs when they are installed, so the name is the one thing that
  // stays the same between databases.
  const std::string name = ascii_lowered(type->name);
  if (name == "citext") return utf8_string(bytes);
  if (name == "hstore") return pg_decode_hstore(bytes);
  if (name == "ltree" || name == "lquery" || name == "ltxtquery") {
    // These types send a version byte before their text. It is checked and then cut off, or it
    // would show up as a control character in the cell.
    if (bytes.empty() || bytes[0] != 1) return std::nullopt;
    return utf8_string(bytes.substr(1));
  }
  return std::nullopt;
}

// The last reader before the marker. Text-form values need no type at this point and are refused
// only for bad UTF-8.
OptionalJson pg_raw_value(const PgColumn& column, std::string_view bytes) {
  if (column.format == PgFormat::text) return utf8_string(bytes);
  return pg_decode_by_kind(*column.type, bytes);
}

// ------------------------------------------------------------------ rows --

nlohmann::json pg_row_value(const PgColumn& column, std::optional<std::string_view> bytes) {
  // A new cell is null, which is also the result for a NULL value. Bytes that do not read leave
  // the type marker in it, without telling the caller.
  Json cell;
  if (bytes) read_cell(column, *bytes, cell);
  return cell;
}

std::vector<PgColumn> pg_result_columns(const PgResult& result, const PgTypeCatalog& types) {
  std::vector<PgColumn> columns;
  for (int column = 0; column < result.column_count(); ++column) {
    columns.push_back(PgColumn{std::string(result.column_name(column)), types.type_of(result.column_type(column)),
                               result.column_format(column)});
  }
  return columns;
}

// The server is asked for one format for the whole result, so a single column without binary
// output turns all of them to text. With no columns the answer is binary.
PgFormat pg_results_format(const std::vector<PgColumn>& columns) {
  const bool binary =
      std::ranges::all_of(columns, [](const PgColumn& column) { return pg_type_sends_binary(*column.type); });
  return binary ? PgFormat::binary : PgFormat::text;
}

std::vector<ColumnBrief> pg_column_briefs(const std::vector<PgColumn>& columns) {
  std::vector<ColumnBrief> briefs;
  briefs.reserve(columns.size());
  for (const PgColumn& column : columns) briefs.push_back(ColumnBrief{column.name, column.type->name});
  return briefs;
}

std::optional<std::size_t> pg_read_row(const std::vector<PgColumn>& columns, const PgResult& result, int row,
                                       ResultRow& values) {
  // Cells left from the row before are kept and written over, so passing the same list for row
  // after row lets strings use their storage again.
  values.resize(columns.size());
  std::optional<std::size_t> unread;
  for (std::size_t column = 0; column < columns.size(); ++column) {
    const int index = static_cast<int>(column);
    if (result.is_null(row, index)) {
      values[column] = nullptr;
    } else if (!read_cell(columns[column], result.value(row, index), values[column]) && !unread) {
      // Remembers the first column that got only a marker. The remaining cells are still filled,
      // so the row is complete even when an index is returned.
      unread = column;
    }
  }
  return unread;
}

// For callers that need a row of their own and do not ask which column failed to read; such a cell
// still shows its marker.
ResultRow pg_row_values(const std::vector<PgColumn>& columns, const PgResult& result, int row) {
  ResultRow values;
  pg_read_row(columns, result, row, values);
  return values;
}

bool pg_split_copy_row(std::string_view tuple, bool header, std::size_t column_count,
                       std::vector<std::optional<std::string_view>>& cells, bool& at_end) {
  // Set before the checks, because the end of the data and a broken row both return false and the
  // caller tells them apart by this flag.
  at_end = false;
  auto take = [&tuple](std::size_t size) -> std::optional<std::string_view> {
    if (tuple.size() < size) return std::nullopt;
    const std::string_view taken = tuple.substr(0, size);
    tuple.remove_prefix(size);
    return taken;
  };
  auto big_endian = [](std::string_view bytes) {
    std::uint32_t value = 0;
    for (const char byte : bytes) value = value << 8 | static_cast<unsigned char>(byte);
    return value;
  };
  if (header) {
    // The length is given because the signature ends in a zero byte, where a length taken from the
    // literal would stop short.
    constexpr std::string_view kSignature{"PGCOPY\n\xff\r\n\0", 11};
    const auto signature = take(kSignature.size());
    const auto flags = take(4);
    const auto extension = take(4);
    if (!signature || *signature != kSignature || !flags || !extension) return false;
    // Bit 16 marks OIDs in the rows, which the rows then do not match.
    if ((big_endian(*flags) & 0x10000U) != 0 || !take(big_endian(*extension))) return false;
  }
  const auto count = take(2);
  if (!count) return false;
  // Read as a signed 16-bit number, so FF FF becomes -1, the trailer that ends the data in place
  // of a field count.
  const auto fields = static_cast<std::int16_t>(big_endian(*count));
  if (fields == -1) {
    // The trailer counts as the end only when nothing follows it.
    at_end = tuple.empty();
    return false;
  }
  // A row must have one field per expected column, or the values would be matched to the wrong
  // types.
  if (fields < 0 || static_cast<std::size_t>(fields) != column_count) return false;
  cells.resize(column_count);
  // Every row passes here, a length and a value per column: read in place.
  const auto* at = reinterpret_cast<const unsigned char*>(tuple.data());
  std::size_t left = tuple.size();
  for (std::optional<std::string_view>& cell : cells) {
    // The length has to be there before its four bytes are read, as this loop uses a raw pointer
    // and no longer goes through take().
    if (left < 4) return false;
    const auto size =
        static_cast<std::int32_t>(static_cast<std::uint32_t>(at[0]) << 24 | static_cast<std::uint32_t>(at[1]) << 16 |
                                  static_cast<std::uint32_t>(at[2]) << 8 | at[3]);
    at += 4;
    left -= 4;
    // Minus one is NULL and has no bytes after it; other negative lengths are refused below.
    if (size == -1) {
      cell.reset();
      continue;
    }
    if (size < 0 || static_cast<std::size_t>(size) > left) return false;
    // The cell is a view into the tuple, so the tuple's bytes must stay alive until the cells have
    // been read.
    cell.emplace(reinterpret_cast<const char*>(at), static_cast<std::size_t>(size));
    at += size;
    left -= static_cast<std::size_t>(size);
  }
  // Bytes left over mean that the row was not what its count claimed. On a false return the cells
  // may be partly filled and must not be used.
  return left == 0;
}

// The counterpart of pg_read_row() for rows split by pg_split_copy_row(). It reads one cell per
// column without a check, so the list must be at least as long as the columns.
std::optional<std::size_t> pg_read_cells(const std::vector<PgColumn>& columns,
                                         const std::vector<std::optional<std::string_view>>& cells, ResultRow& values) {
  values.resize(columns.size());
  std::optional<std::size_t> unread;
  for (std::size_t column = 0; column < columns.size(); ++column) {
    if (!cells[column]) {
      values[column] = nullptr;
    } else if (!read_cell(columns[column], *cells[column], values[column]) && !unread) {
      unread = column;
    }
  }
  return unread;
}

// Makes a separate row for each, all held in memory at once. pg_read_row() with one reused list is
// the way to go through a large result.
std::vector<ResultRow> pg_rows_values(const std::vector<PgColumn>& columns, const PgResult& result) {
  std::vector<ResultRow> rows;
  rows.reserve(static_cast<std::size_t>(result.row_count()));
  for (int row = 0; row < result.row_count(); ++row) rows.push_back(pg_row_values(columns, result, row));
  return rows;
}

}  // namespace pelmar
