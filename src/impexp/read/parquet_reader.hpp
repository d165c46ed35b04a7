// Parquet files as a RowSource: the footer is checked against the import
// limits before anything else is read, then row groups are decoded as rows
// are asked for, in blocks (the unit progress moves by) sized so that one
// stays near the memory budget whatever the width of a row; a page's values
// become cells only when their rows are taken.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "errors/app_error.hpp"
#include "impexp/read/row_source.hpp"

namespace pelmar {

Result<void> check_parquet_footer(const std::filesystem::path& path, const ReadLimits& limits);

Result<std::unique_ptr<RowSource>> open_parquet_source(const std::filesystem::path& path, const ReadLimits& limits);

// Rows of a block for rows of `row_width` bytes: the budget over the
// width, between 1 and 8192.
std::uint64_t parquet_batch_rows(std::uint64_t budget_bytes, std::uint64_t row_width);

}  // namespace pelmar
