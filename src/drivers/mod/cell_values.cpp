#include "drivers/mod/cell_values.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>

#include "records/catalog_details.hpp"
#include "records/json_writer.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

constexpr std::int64_t kLargestExactInteger = 9007199254740992;  // 2^53
constexpr double kLargestWholeFloatAsInteger = 9000000000000000.0;
constexpr std::int64_t kMicrosPerDay = 86400LL * 1000000LL;
// Serials below this count one day too few: the workbook calendar has a
// 29 February 1900 that never existed.
constexpr double kPhantomLeapDaySerial = 60.0;
constexpr double kLastCalendarSerial = 2958466.0;  // 10000-01-01

bool holds_float(const nlohmann::json& value) {
  if (value.is_number_float()) return true;
  if (!value.is_structured()) return false;
  for (const auto& element : value) {
    if (holds_float(element)) return true;
  }
  return false;
}

// Sees the text of every number the parser read as a double: one written
// without fraction or exponent is an integer too wide for 64 bits.
class WideIntegerFinder : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool found = false;
  bool null() override { return true; }
  bool boolean(bool /*value*/) override { return true; }
  bool number_integer(number_integer_t /*value*/) override { return true; }
  bool number_unsigned(number_unsigned_t /*value*/) override { return true; }
  bool number_float(number_float_t /*value*/, const string_t& text) override {
    found = text.find_first_of(".eE") == string_t::npos;
    return !found;
  }
  bool string(string_t& /*value*/) override { return true; }
  bool binary(binary_t& /*value*/) override { return true; }
  bool start_object(std::size_t /*size*/) override { return true; }
  bool key(string_t& /*value*/) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t /*size*/) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                   const nlohmann::detail::exception& /*error*/) override {
    return false;
  }
};

bool has_integer_beyond_64_bits(std::string_view text) {
  WideIntegerFinder finder;
  nlohmann::json::sax_parse(text, &finder);
  return finder.found;
}

// A reader of the JSON that cells mostly hold (a jsonb column's output, say): plain strings, integers within
// 2^53, decimals, literals, nesting. It builds the same value the library's parser builds, without that parser's
// byte-by-byte lexer, and declines whatever lies outside that form (an escape, a long integer, a byte order mark,
// anything malformed): the library's parser then reads the text, so every rule stays its own. It writes over the
// value it is given: a refilled row's cell keeps its objects' members, arrays and strings, and the next row's
// document of the same shape costs no allocation.
class PlainJsonReader {
 public:
  explicit PlainJsonReader(std::string_view text) : text_(text) {}

  // False, with `value` unspecified, when the text is not of that form.
  bool read(nlohmann::json& value) {
    skip_space();
    if (!read_value(value, 0)) return false;
    skip_space();
    return at_ == text_.size();
  }

 private:
  static constexpr int kDepthLimit = 64;
  // Members of an object that can be matched against the ones it already holds; a larger object starts afresh.
  static constexpr std::size_t kReusedMembers = 32;

  void skip_space() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\n' || text_[at_] == '\t' || text_[at_] == '\r')) {
      ++at_;
    }
  }
  bool take(char c) {
    if (at_ >= text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }
  bool take_word(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  bool read_value(nlohmann::json& value, int depth) {
    if (at_ >= text_.size()) return false;
    switch (text_[at_]) {
      case '{': return depth < kDepthLimit && read_object(value, depth + 1);
      case '[': return depth < kDepthLimit && read_array(value, depth + 1);
      case '"': {
        std::string_view text;
        if (!read_string(text)) return false;
        assign_string_cell(value, text);
        return true;
      }
      case 't': value = true; return take_word("true");
      case 'f': value = false; return take_word("false");
      case 'n': value = nullptr; return take_word("null");
      default: return read_number(value);
    }
  }

  bool read_object(nlohmann::json& value, int depth) {
    const std::size_t start = at_;
    if (value.is_object() && value.get_ref<nlohmann::json::object_t&>().size() <= kReusedMembers) {
      if (auto read = read_members(value.get_ref<nlohmann::json::object_t&>(), depth, true)) return *read;
      at_ = start;  // more members than can be matched: read it again into an empty object
    }
    value = nlohmann::json::object();
    return read_members(value.get_ref<nlohmann::json::object_t&>(), depth, false).value_or(false);
  }

  // The members over those `members` holds (`reuse`) or into an empty object. Keys the text does not name are
  // dropped at the end; a repeated key keeps its last value. None when `reuse` runs out of room to track keys.
  std::optional<bool> read_members(nlohmann::json::object_t& members, int depth, bool reuse) {
    std::array<const nlohmann::json*, kReusedMembers> seen{};
    std::size_t seen_count = 0;
    ++at_;
    skip_space();
    if (!take('}')) {
      for (;;) {
        std::string_view key;
        skip_space();
        if (!read_string(key)) return false;
        skip_space();
        if (!take(':')) return false;
        skip_space();
        auto member = members.find(key);
        if (member == members.end()) member = members.emplace(std::string(key), nullptr).first;
        if (!read_value(member->second, depth)) return false;
        if (reuse && std::find(seen.begin(), seen.begin() + seen_count, &member->second) == seen.begin() + seen_count) {
          if (seen_count == seen.size()) return std::nullopt;
          seen[seen_count++] = &member->second;
        }
        skip_space();
        if (take('}')) break;
        if (!take(',')) return false;
      }
    }
    if (!reuse) return true;
    if (seen_count == members.size()) return true;
    for (auto member = members.begin(); member != members.end();) {
      const bool named =
          std::find(seen.begin(), seen.begin() + seen_count, &member->second) != seen.begin() + seen_count;
      member = named ? std::next(member) : members.erase(member);
    }
    return true;
  }

  bool read_array(nlohmann::json& value, int depth) {
    ++at_;
    if (!value.is_array()) value = nlohmann::json::array();
    auto& items = value.get_ref<nlohmann::json::array_t&>();
    std::size_t count = 0;
    skip_space();
    if (!take(']')) {
      for (;;) {
        skip_space();
        if (count == items.size()) items.emplace_back();
        if (!read_value(items[count++], depth)) return false;
        skip_space();
        if (take(']')) break;
        if (!take(',')) return false;
      }
    }
    items.resize(count);
    return true;
  }

  // A string without escapes or control characters, valid UTF-8, quotes left out.
  bool read_string(std::string_view& text) {
    if (!take('"')) return false;
    const std::size_t start = at_;
    bool ascii = true;
    for (; at_ < text_.size(); ++at_) {
      const auto byte = static_cast<unsigned char>(text_[at_]);
      if (byte == '"') break;
      if (byte == '\\' || byte < 0x20) return false;
      if (byte >= 0x80) ascii = false;
    }
    if (at_ >= text_.size()) return false;
    text = text_.substr(start, at_ - start);
    if (!ascii && !is_valid_utf8(text)) return false;
    ++at_;
    return true;
  }

  // JSON's number grammar. Integers as the library keeps them (unsigned unless negative), within 2^53 only;
  // decimals when their value is finite and not below the normal range.
  bool read_number(nlohmann::json& value) {
    const std::size_t start = at_;
    const bool negative = take('-');
    const std::size_t digits = at_;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
    const std::size_t integer_digits = at_ - digits;
    if (integer_digits == 0 || (integer_digits > 1 && text_[digits] == '0')) return false;
    bool is_float = false;
    if (take('.')) {
      is_float = true;
      const std::size_t fraction = at_;
      while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
      if (at_ == fraction) return false;
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      is_float = true;
      ++at_;
      if (!take('+')) take('-');
      const std::size_t exponent = at_;
      while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
      if (at_ == exponent) return false;
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + at_;
    if (is_float) {
      double number = 0;
      const auto [end, error] = std::from_chars(first, last, number);
      if (error != std::errc() || end != last || !std::isfinite(number) ||
          (number != 0 && std::fabs(number) < std::numeric_limits<double>::min())) {
        return false;
      }
      value = number;
      return true;
    }
    if (integer_digits > 16) return false;
    std::uint64_t magnitude = 0;
    std::from_chars(text_.data() + digits, last, magnitude);
    if (magnitude > static_cast<std::uint64_t>(kLargestExactInteger)) return false;
    if (negative) {
      value = -static_cast<std::int64_t>(magnitude);
    } else {
      value = magnitude;
    }
    return true;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

struct CalendarTime {
  std::chrono::year_month_day date;
  std::int64_t micros_of_day = 0;
};

std::optional<CalendarTime> calendar_time(double serial) {
  if (!std::isfinite(serial) || serial < 0 || serial >= kLastCalendarSerial) return std::nullopt;
  const double days = serial < kPhantomLeapDaySerial ? serial + 1 : serial;
  const auto micros = static_cast<std::int64_t>(std::llround(days * static_cast<double>(kMicrosPerDay)));
  const std::int64_t whole_days = micros / kMicrosPerDay;
  using std::chrono::sys_days;
  const sys_days epoch = sys_days{std::chrono::year{1899} / 12 / 30};
  return CalendarTime{std::chrono::year_month_day{epoch + std::chrono::days{whole_days}}, micros % kMicrosPerDay};
}

std::string date_time_text(const CalendarTime& time) {
  const std::string date =
      fmt::format("{:04}-{:02}-{:02}", static_cast<int>(time.date.year()), static_cast<unsigned>(time.date.month()),
                  static_cast<unsigned>(time.date.day()));
  if (time.micros_of_day == 0) return date;
  const std::int64_t seconds = time.micros_of_day / 1000000;
  const std::int64_t millis = time.micros_of_day % 1000000 / 1000;
  std::string text = fmt::format("{} {:02}:{:02}:{:02}", date, seconds / 3600, seconds / 60 % 60, seconds % 60);
  if (millis >= 1) text += fmt::format(".{:03}", millis);
  return text;
}

CellValue date_time_value(const SpreadsheetCell::DateTime& cell) {
  if (cell.is_duration) return cell.serial;
  const auto time = calendar_time(cell.serial);
  if (!time) return cell.serial;
  return date_time_text(*time);
}

CellValue float_cell_value(double value) {
  if (std::fabs(value) < kLargestWholeFloatAsInteger && std::trunc(value) == value) {
    return static_cast<std::int64_t>(value);
  }
  return value;
}

// The boolean a value stands for in a boolean column, or nothing.
std::optional<bool> boolean_reading(const nlohmann::json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0.0;
  if (value.is_string()) {
    const std::string text = ascii_lowered(trim_unicode_white_space(value.get_ref<const std::string&>()));
    if (text == "true" || text == "t" || text == "1") return true;
    if (text == "false" || text == "f" || text == "0") return false;
  }
  return std::nullopt;
}

}  // namespace

nlohmann::json json_from_i64(std::int64_t value) {
  if (value >= -kLargestExactInteger && value <= kLargestExactInteger) return value;
  return std::to_string(value);
}

bool json_holds_inexact_integer(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() > static_cast<std::uint64_t>(kLargestExactInteger);
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    return number < -kLargestExactInteger || number > kLargestExactInteger;
  }
  if (!value.is_structured()) return false;
  for (const auto& element : value) {
    if (json_holds_inexact_integer(element)) return true;
  }
  return false;
}

// A document that is JSON null stays its text: a null cell is SQL NULL.
std::optional<nlohmann::json> json_cell_from_text(std::string_view text) {
  nlohmann::json plain;
  if (PlainJsonReader(text).read(plain)) return plain.is_null() ? nlohmann::json("null") : plain;
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  if (value.is_null()) return nlohmann::json("null");
  if (json_holds_inexact_integer(value) || (holds_float(value) && has_integer_beyond_64_bits(text))) {
    return nlohmann::json(std::string(text));
  }
  return value;
}

bool read_plain_json_cell(std::string_view text, nlohmann::json& cell) {
  if (!PlainJsonReader(text).read(cell)) return false;
  if (cell.is_null()) cell = "null";
  return true;
}

nlohmann::json json_from_f64(double value) {
  if (std::isfinite(value)) return value;
  if (std::isnan(value)) return "NaN";
  return value > 0 ? "inf" : "-inf";
}

std::string float_text(double value) { return *cell_text(CellValue{value}); }

void assign_string_cell(nlohmann::json& cell, std::string_view text) {
  // Appended to the emptied string: assign's general replace costs more than the copy of a short cell.
  emptied_string_cell(cell).append(text.data(), text.size());
}

void assign_integer_cell(nlohmann::json& cell, std::int64_t value) {
  if (value < -kLargestExactInteger || value > kLargestExactInteger) {
    cell = std::to_string(value);
  } else if (cell.is_number_integer() && !cell.is_number_unsigned()) {
    cell.get_ref<nlohmann::json::number_integer_t&>() = value;
  } else {
    cell = value;
  }
}

void assign_unsigned_cell(nlohmann::json& cell, std::uint64_t value) {
  if (value > static_cast<std::uint64_t>(kLargestExactInteger)) {
    cell = std::to_string(value);
  } else if (cell.is_number_unsigned()) {
    cell.get_ref<nlohmann::json::number_unsigned_t&>() = value;
  } else {
    cell = value;
  }
}

void assign_float_cell(nlohmann::json& cell, double value) {
  if (!std::isfinite(value)) {
    cell = json_from_f64(value);
  } else if (cell.is_number_float()) {
    cell.get_ref<nlohmann::json::number_float_t&>() = value;
  } else {
    cell = value;
  }
}

std::string& emptied_string_cell(nlohmann::json& cell) {
  auto* text = cell.get_ptr<std::string*>();
  if (text == nullptr) {
    cell = std::string();
    text = cell.get_ptr<std::string*>();
  }
  text->clear();
  return *text;
}

std::string json_text(const nlohmann::json& value) {
  json::Writer writer;
  writer.value(value);
  return writer.take();
}

CellValue spreadsheet_cell_value(const SpreadsheetCell& cell) {
  struct Visitor {
    CellValue operator()(std::monostate) const { return std::monostate{}; }
    CellValue operator()(SpreadsheetCell::Error) const { return std::monostate{}; }
    CellValue operator()(std::int64_t value) const { return value; }
    CellValue operator()(double value) const { return float_cell_value(value); }
    CellValue operator()(const std::string& text) const { return text; }
    CellValue operator()(bool value) const { return value; }
    CellValue operator()(const SpreadsheetCell::DateTime& value) const { return date_time_value(value); }
  };
  return std::visit(Visitor{}, cell.value);
}

nlohmann::json coerce_cell_value(const nlohmann::json& value, ColumnValueKind kind, SqlEngine engine) {
  if (kind == ColumnValueKind::boolean) {
    const auto reading = boolean_reading(value);
    if (!reading) return value;
    if (engine == SqlEngine::mssql) return *reading ? 1 : 0;
    return *reading;
  }
  if ((kind == ColumnValueKind::integer || kind == ColumnValueKind::floating) && value.is_boolean()) {
    return value.get<bool>() ? 1 : 0;
  }
  return value;
}

}  // namespace pelmar
