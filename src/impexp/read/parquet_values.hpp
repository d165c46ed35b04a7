// One stored Parquet value as the cell an import loads: numbers stay numbers,
// text stays text, and the types a table column cannot take as they are
// (dates, times, decimals, uuids, intervals) arrive as text in the form other
// tools print them ("2024-01-02 03:04:05.5", "1.50", "1 month 2 days 00:00:03").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "helpers/typed_value.hpp"
#include "helpers/values.hpp"
#include "impexp/read/parquet_meta.hpp"

namespace pelmar::parquet {

std::string date_text(std::int64_t days);
// `ticks` since 1970-01-01 00:00:00 in `unit`; "+00" follows for UTC values.
std::string timestamp_text(std::int64_t ticks, TimeUnit unit, bool utc);
std::string time_text(std::int64_t ticks, TimeUnit unit, bool utc);
// A two's-complement big-endian unscaled value.
std::string decimal_text(std::string_view big_endian, std::int32_t scale);
std::string decimal_text(std::int64_t unscaled, std::int32_t scale);
// The decimal appended to `out`, for cells that keep their string (dates, timestamps and decimals of up to 64
// bits: helpers/typed_value.hpp).
void append_decimal_text(std::string& out, std::string_view big_endian, std::int32_t scale);
// 3, 6 or 9.
int fraction_digits(TimeUnit unit);
std::string uuid_text(std::string_view bytes);
// Months, days and milliseconds, each 32-bit little-endian.
std::string interval_text(std::string_view bytes);
// Twelve bytes: nanoseconds of the day (signed 64-bit), then the Julian day (unsigned 32-bit).
std::string int96_timestamp_text(std::string_view bytes);
// False when the nanoseconds are not a time of day (negative, or a day or more): a value no writer of
// timestamps makes, which read as one would shift its day.
bool int96_time_of_day_valid(std::string_view bytes);
// Printable ASCII as it is, every other byte as \xHH.
std::string blob_text(std::string_view bytes);
std::string float16_text(std::uint16_t bits);

// The cell of a non-null integer stored as INT32 or INT64.
CellValue integer_cell(std::int64_t stored, const SchemaElement& element);

}  // namespace pelmar::parquet
