#include "drivers/mod/cell_values.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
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

std::optional<nlohmann::json> json_cell_from_text(std::string_view text) {
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  if (json_holds_inexact_integer(value) || (holds_float(value) && has_integer_beyond_64_bits(text))) {
    return nlohmann::json(std::string(text));
  }
  return value;
}

nlohmann::json json_from_f64(double value) {
  if (std::isfinite(value)) return value;
  if (std::isnan(value)) return "NaN";
  return value > 0 ? "inf" : "-inf";
}

std::string float_text(double value) { return *cell_text(CellValue{value}); }

void assign_string_cell(nlohmann::json& cell, std::string_view text) { emptied_string_cell(cell).assign(text); }

std::string& emptied_string_cell(nlohmann::json& cell) {
  if (!cell.is_string()) cell = std::string();
  auto& text = cell.get_ref<std::string&>();
  text.clear();
  return text;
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
