// The SQL Server side of a load, as pure functions: the value kind of a
// column read from its type text, a cell converted to the typed value the
// bulk load sends (or the message for a cell that doesn't fit), the plan of
// the columns the bulk load writes, and the INSERT and MERGE statements of
// the statement path cut into chunks.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "drivers/mssql/mssql_client.hpp"
#include "drivers/mssql/mssql_values.hpp"
#include "errors/app_error.hpp"
#include "impexp/bulk/import_values.hpp"

namespace pelmar {

enum class MssqlValueKind : std::uint8_t {
  bit = 0,
  tinyint = 1,
  smallint = 2,
  int_ = 3,
  bigint = 4,
  real = 5,
  float_ = 6,
  decimal = 7,
  text = 8,
  uniqueidentifier = 9,
  date = 10,
  datetime2 = 11,
  datetime = 12,
  binary = 13,
};

struct MssqlKindScale {
  std::optional<MssqlValueKind> kind;  // none: the bulk path doesn't convert the type
  std::uint8_t scale = 0;              // decimal only
  bool operator==(const MssqlKindScale&) const = default;
};

// One typed value of a bulk-load row; monostate is NULL of the column's type.
using MssqlTypedValue = MssqlBulkValue;

MssqlKindScale mssql_value_kind(std::string_view type_text);
// The kinds the reject-mode check uses: (max) types are checked as text,
// binary and unconverted types are not checked.
std::vector<MssqlKindScale> mssql_column_kinds(const std::vector<TargetColumn>& columns);
Result<MssqlTypedValue> to_mssql_value(const ImportValue& value, MssqlValueKind kind, std::uint8_t scale);

// The date and time of "YYYY-MM-DD[( |T)HH:MM[:SS[.f]]]", no zone.
std::optional<MssqlDateTime> parse_timestamp_text(std::string_view text);

struct BulkPlanColumn {
  MssqlValueKind kind{};
  std::uint8_t scale = 0;
  std::optional<std::size_t> source;  // the row cell that feeds it; none: NULL
  int ordinal = 0;                    // the column's place in the table, from 1
  bool unicode = false;               // nchar, nvarchar
  bool operator==(const BulkPlanColumn&) const = default;
};

// The columns the bulk load writes, in the table's order, or why the bulk
// load can't serve the table.
Expected<std::vector<BulkPlanColumn>, std::string> build_mssql_bulk_plan(const std::vector<TargetColumn>& table,
                                                                         const std::vector<TargetColumn>& mapped);

inline constexpr std::size_t kMssqlChunkTuples = 1000;
inline constexpr std::size_t kMssqlChunkBytes = 8388608;
// Each chunk the tuples joined with ","; at most 1000 tuples, below 8 MiB
// unless a single tuple is larger.
std::vector<std::string> mssql_tuple_chunks(const std::vector<std::string>& tuples);

// "INSERT INTO {} ({}) VALUES {}" or the MERGE of an upsert, per chunk.
std::string mssql_insert_statement(std::string_view qualified, const std::vector<TargetColumn>& mapped,
                                   std::string_view chunk);
std::string mssql_merge_statement(std::string_view qualified, const std::vector<TargetColumn>& mapped,
                                  const std::vector<std::string>& keys, std::string_view chunk);

}  // namespace pelmar
