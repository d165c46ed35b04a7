// Doubles whose 16 significant digits read back as another double. The XLSX
// writer library prints every number with 16; the cells it wrote that way
// are listed while the workbook is written and given their shortest
// round-trip digits (up to 17) once the library has saved the file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "errors/app_error.hpp"

namespace pelmar {

// The shortest digits that read back as `value`, when 16 significant digits
// don't; nothing when they do (or for a value that is not finite).
std::optional<std::string> digits_past_sixteen(double value);

// The cells to mend, kept in a scratch file beside the workbook in the
// order they were written (rows, then columns): a sheet of millions of such
// doubles costs no memory.
class ExactNumberList {
 public:
  explicit ExactNumberList(std::filesystem::path scratch);
  ~ExactNumberList();
  ExactNumberList(const ExactNumberList&) = delete;
  ExactNumberList& operator=(const ExactNumberList&) = delete;

  // `sheet` counts from 1; `row` and `column` from 0.
  Result<void> add(std::uint32_t sheet, std::uint32_t row, std::uint16_t column, const std::string& digits);
  bool empty() const { return count_ == 0; }
  // Writes the listed digits into the saved workbook's number cells.
  Result<void> mend(const std::filesystem::path& workbook);

 private:
  std::filesystem::path scratch_;
  std::FILE* file_ = nullptr;
  std::uint64_t count_ = 0;
};

}  // namespace pelmar
