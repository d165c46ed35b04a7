// The reject file of a load: a UTF-8 CSV of the rows the load set aside,
// each with its row number and the first line of its error. Created only
// when the first row is rejected; without a path rows are only counted.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/app_error.hpp"
#include "impexp/bulk/import_values.hpp"

namespace pelmar {

class RejectWriter {
 public:
  RejectWriter(std::vector<std::string> columns, std::optional<std::filesystem::path> path);

  // Counts the row first, so a row that could not be written still counts.
  Result<void> write_reject(std::uint64_t row_number, std::string_view message, const std::vector<ImportValue>& values);
  // The path when a row was rejected and a path is set; closes the file.
  Result<std::optional<std::string>> finish_rejects();
  std::uint64_t count() const { return count_; }

 private:
  struct Close {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };
  Result<void> open();

  std::vector<std::string> columns_;
  std::optional<std::filesystem::path> path_;
  std::unique_ptr<std::FILE, Close> file_;
  std::uint64_t count_ = 0;
};

}  // namespace pelmar
