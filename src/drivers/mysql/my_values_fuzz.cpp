// Fuzz target of the MySQL value readers: any bytes, read as any column type
// in any of the protocol's value forms, must give a JSON cell (or the type
// marker), never a crash or a read past the value.
//
// Input: a type byte, a flags byte, a form byte, then the value's bytes.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include <nlohmann/json.hpp>

#include "drivers/mysql/my_values.hpp"

namespace {

constexpr std::array kTypes{
    MYSQL_TYPE_TINY,      MYSQL_TYPE_SHORT,      MYSQL_TYPE_INT24,       MYSQL_TYPE_LONG,      MYSQL_TYPE_LONGLONG,
    MYSQL_TYPE_DECIMAL,   MYSQL_TYPE_NEWDECIMAL, MYSQL_TYPE_FLOAT,       MYSQL_TYPE_DOUBLE,    MYSQL_TYPE_BIT,
    MYSQL_TYPE_YEAR,      MYSQL_TYPE_DATE,       MYSQL_TYPE_TIME,        MYSQL_TYPE_DATETIME,  MYSQL_TYPE_TIMESTAMP,
    MYSQL_TYPE_VARCHAR,   MYSQL_TYPE_VAR_STRING, MYSQL_TYPE_STRING,      MYSQL_TYPE_ENUM,      MYSQL_TYPE_SET,
    MYSQL_TYPE_TINY_BLOB, MYSQL_TYPE_BLOB,       MYSQL_TYPE_MEDIUM_BLOB, MYSQL_TYPE_LONG_BLOB, MYSQL_TYPE_JSON,
    MYSQL_TYPE_GEOMETRY,  MYSQL_TYPE_NULL,
};

// The typed forms take their numbers from the first bytes of the value.
template <typename T>
T leading(std::string_view bytes) {
  T value{};
  std::memcpy(&value, bytes.data(), std::min(sizeof value, bytes.size()));
  return value;
}

// Every field from the bytes, but only values its type can hold: the library never hands out another
// bool or time_type, and reading one would be undefined rather than a fault of the readers.
MYSQL_TIME time_of(std::string_view bytes) {
  const auto fields = leading<std::array<std::uint32_t, 9>>(bytes);
  MYSQL_TIME time{};
  time.year = fields[0];
  time.month = fields[1];
  time.day = fields[2];
  time.hour = fields[3];
  time.minute = fields[4];
  time.second = fields[5];
  time.second_part = fields[6];
  time.neg = (fields[7] & 1) != 0;
  constexpr std::array kKinds{MYSQL_TIMESTAMP_NONE, MYSQL_TIMESTAMP_ERROR, MYSQL_TIMESTAMP_DATE,
                              MYSQL_TIMESTAMP_DATETIME, MYSQL_TIMESTAMP_TIME};
  time.time_type = kKinds[fields[8] % kKinds.size()];
  return time;
}

pelmar::MyCell cell_of(std::uint8_t form, std::string_view bytes) {
  using Form = pelmar::MyCell::Form;
  pelmar::MyCell cell;
  cell.form = static_cast<Form>(form % 7);
  cell.bytes = bytes;
  cell.signed_value = leading<std::int64_t>(bytes);
  cell.unsigned_value = leading<std::uint64_t>(bytes);
  cell.real_value = leading<double>(bytes);
  cell.time = time_of(bytes);
  return cell;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  pelmar::MyColumn column;
  column.type = kTypes[data[0] % kTypes.size()];
  column.flags = (data[1] & 1 ? UNSIGNED_FLAG : 0) | (data[1] & 2 ? BINARY_FLAG : 0);
  const std::string_view bytes(reinterpret_cast<const char*>(data + 3), size - 3);
  const pelmar::MyCell cell = cell_of(data[2], bytes);
  (void)pelmar::mysql_row_value(column, cell).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  (void)pelmar::mysql_row_text(column, cell);
  (void)pelmar::mysql_type_name(column);
  return 0;
}
