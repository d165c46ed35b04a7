// The JSON form of PostgreSQL result values. Each cell passes three steps:
// typed readers for the common types, then a decoder of the server's
// binary send formats (arrays with NULLs, composites, ranges, enums,
// domains, network and other less common types), and when neither reads
// it, a type marker "⟨TYPE⟩". Decoding never fails a row and never reads
// past a value's bytes. Pure functions; any thread.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/mod/result_stream.hpp"
#include "drivers/postgres/pg_client.hpp"
#include "drivers/postgres/pg_types.hpp"
#include "records/catalog_details.hpp"

namespace pelmar {

using OptionalJson = std::optional<nlohmann::json>;

// One result column: its name, type and wire format.
struct PgColumn {
  std::string name;
  PgTypeRef type;  // never null
  PgFormat format = PgFormat::binary;
  bool json_text = false;  // a json or jsonb document read as its text
  // An exact read (files, copies, compares): where the window's form would
  // lose the value (a type marker, a year the server doesn't read, the
  // interval's units) the cell is the server's own text of it.
  bool exact = false;
  // The fraction digits of the session's lc_monetary, in whose units the
  // server sends money (asked where a result holds money; 2 otherwise).
  int money_scale = 2;
};

// Whether values of the type hold money, itself or in an element, field,
// bound or domain: their amounts need the session's fraction digits.
bool pg_type_holds_money(const PgType& type);

// The columns of a result, typed through the catalog (unknown OIDs get a
// placeholder type; resolve them first where the connection is idle).
std::vector<PgColumn> pg_result_columns(const PgResult& result, const PgTypeCatalog& types);
std::vector<ColumnBrief> pg_column_briefs(const std::vector<PgColumn>& columns);
// The one format a statement's results are asked in: binary, unless a
// column's type cannot come so (pg_type_sends_binary), when all come as text.
PgFormat pg_results_format(const std::vector<PgColumn>& columns);

// One cell: null for NULL, else the first reader that reads it, else the
// second pass, else the type marker.
nlohmann::json pg_row_value(const PgColumn& column, std::optional<std::string_view> bytes);
ResultRow pg_row_values(const std::vector<PgColumn>& columns, const PgResult& result, int row);
// The same written over `values`, reusing its storage. Answers the first
// column whose value only the type marker gives.
std::optional<std::size_t> pg_read_row(const std::vector<PgColumn>& columns, const PgResult& result, int row,
                                       ResultRow& values);
std::vector<ResultRow> pg_rows_values(const std::vector<PgColumn>& columns, const PgResult& result);

// A row of COPY ... TO STDOUT (FORMAT binary): its cells (none for NULL),
// which point into `tuple`. The stream's header is skipped when `header` is
// set (the first row carries it). False when the bytes are not one tuple of
// `column_count` cells, or are the stream's closing mark (`at_end` then).
bool pg_split_copy_row(std::string_view tuple, bool header, std::size_t column_count,
                       std::vector<std::optional<std::string_view>>& cells, bool& at_end);
std::optional<std::size_t> pg_read_cells(const std::vector<PgColumn>& columns,
                                         const std::vector<std::optional<std::string_view>>& cells, ResultRow& values);

// The second pass: a text-form value as a string; a binary one by kind.
OptionalJson pg_raw_value(const PgColumn& column, std::string_view bytes);
OptionalJson pg_decode_by_kind(const PgType& type, std::string_view bytes);
OptionalJson pg_decode_value(Oid oid, std::string_view bytes);
OptionalJson pg_decode_element(const PgType* type, Oid oid, std::string_view bytes);
OptionalJson pg_decode_array(const PgType* element, std::string_view bytes);
OptionalJson pg_decode_composite(const std::vector<std::string>* names, std::string_view bytes);
OptionalJson pg_decode_hstore(std::string_view bytes);
OptionalJson pg_decode_tsvector(std::string_view bytes);
std::optional<std::string> pg_decode_numeric(std::string_view bytes);
bool is_pg_array_oid(Oid oid);
std::string bits_to_text(std::string_view bits, std::int64_t bit_count);

// The texts of dates, times and other scalars, from their binary numbers.
std::optional<std::string> pg_date_text(std::int32_t days_since_2000);
std::optional<std::string> pg_time_text(std::int64_t micros);
std::optional<std::string> pg_timestamp_text(std::int64_t micros_since_2000);
std::optional<std::string> pg_timestamptz_text(std::int64_t micros_since_2000);
// The offset's seconds, where it has them, follow its minutes: 12:00:00+02:30:15.
std::optional<std::string> pg_timetz_text(std::int64_t micros, std::int32_t seconds_west);
std::string pg_interval_text(std::int64_t micros, std::int32_t days, std::int32_t months);
// An amount in units of 10^-scale as its exact decimal text, never through a double.
std::string pg_money_text(std::int64_t amount, int scale = 2);
// Whole numbers below 10^15 without fraction; otherwise the shortest text
// that reads back, never with an exponent; "NaN", "inf", "-inf".
std::string pg_float_text(double value);

}  // namespace pelmar
