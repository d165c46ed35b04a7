// The Parquet export writer: typed, nullable columns whose kinds come from
// the columns' type names and are relaxed to text by the first 8,192 rows;
// Snappy-compressed pages, row groups of at most 65,536 rows. At most one
// batch of rows is held; the encoded pages of the open row group wait in
// memory until the group is written. The file is written beside the target
// and renamed over it only at `finish`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "impexp/write/export_writer.hpp"

namespace pelmar {

inline constexpr std::size_t kParquetBatchRows = 8192;
inline constexpr std::size_t kParquetRowGroupRows = 65536;
inline constexpr std::string_view kParquetWriteFailed = "couldn't write the Parquet file: ";

// `bytes`: BYTE_ARRAY of no logical type, for the blobs of a column without
// a type (JSON binary, SqlSession::mark_untyped_blobs).
enum class ParquetKind : std::uint8_t { int64, float64, boolean, date, timestamp, timestamp_tz, text, bytes };

ParquetKind parquet_column_kind(std::string_view type_name);

// A value as a column of its kind stores it: days for dates, microseconds
// since 1970 UTC for timestamps. Nothing when the kind does not take it.
using ParquetStored = std::variant<std::int64_t, double, bool, std::int32_t, std::string>;
std::optional<ParquetStored> parquet_stored_value(ParquetKind kind, const nlohmann::json& value);

class ParquetExportWriter final : public ExportWriter {
 public:
  static Result<std::unique_ptr<ParquetExportWriter>> create(const std::filesystem::path& target);
  ~ParquetExportWriter() override;
  ParquetExportWriter(const ParquetExportWriter&) = delete;
  ParquetExportWriter& operator=(const ParquetExportWriter&) = delete;

  Result<void> begin(const std::vector<ColumnBrief>& columns) override;
  Result<void> write_row(const std::vector<nlohmann::json>& row) override;
  Result<void> write_rows(const std::vector<std::vector<nlohmann::json>>& rows) override;
  Result<std::uint64_t> finish() override;
  std::vector<std::string> warnings() const override;

  struct State;  // defined with the writer
  struct ColumnChunkBytes;

 private:
  explicit ParquetExportWriter(std::unique_ptr<State> state);
  Result<void> flush();
  // Takes the row into the batch; answers whether the batch is full.
  bool take_row(const std::vector<nlohmann::json>& row);

  std::unique_ptr<State> state_;
};

}  // namespace pelmar
