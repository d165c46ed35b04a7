// The Excel export writer: typed cells (numbers, booleans, dates,
// date-times, text), a bold frozen header row, and a further sheet whenever
// one is full. Rows stream to the XLSX library's per-sheet temporary files
// (constant memory); the workbook is assembled beside the target and
// renamed over it only at `finish`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "impexp/write/export_writer.hpp"

namespace pelmar {

inline constexpr std::size_t kXlsxMaxColumns = 16384;
inline constexpr std::uint32_t kXlsxRowsPerSheet = 1048576;
// Excel's limit of a cell's text, in its characters (UTF-16 units).
inline constexpr std::size_t kXlsxMaxTextChars = 32767;
inline constexpr std::string_view kXlsxTooManyColumns = "Excel sheets hold at most 16,384 columns";
inline constexpr std::string_view kXlsxSaveFailed = "couldn't write the Excel file: ";

// A wall-clock date and time as read from a cell's text.
struct CellDateTime {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  double second = 0;
  bool utc = false;  // the text carried a zero offset or "Z": an instant, not a wall clock
};

// The number format of an instant's cell: its wall clock in UTC, said in
// the cell as Excel shows it; the workbook reader takes a date-time cell
// of a format quoting "UTC" back as that instant.
inline constexpr std::string_view kXlsxUtcDateTimeFormat = "yyyy-mm-dd hh:mm:ss \"UTC\"";

// Exactly "%Y-%m-%d" after trimming.
std::optional<CellDateTime> read_cell_date(std::string_view text);
// A date and time with an optional fraction, "T" or a space between; an
// offset or "Z" only when it is zero (no time is shifted); a bare date is
// midnight.
std::optional<CellDateTime> read_cell_date_time(std::string_view text);

// What the export and the import say of a column's texts cut to a cell's length.
std::string xlsx_cut_cells_note(std::string_view column, std::uint64_t cells);
// The notes the writer would give of these rows' cut texts, by column, before anything is written.
std::vector<std::string> xlsx_cut_cells_notes(const std::vector<std::string>& names,
                                              const std::vector<std::vector<nlohmann::json>>& rows);

class XlsxExportWriter final : public ExportWriter {
 public:
  // `rows_per_sheet` counts the header; never below 2.
  static Result<std::unique_ptr<XlsxExportWriter>> create(const std::filesystem::path& target,
                                                          std::uint32_t rows_per_sheet = kXlsxRowsPerSheet);
  ~XlsxExportWriter() override;
  XlsxExportWriter(const XlsxExportWriter&) = delete;
  XlsxExportWriter& operator=(const XlsxExportWriter&) = delete;

  // The sheets added from now on take this name, continuations "name (2)",
  // "name (3)", ... cut to 31 characters; the count starts again at every call.
  void set_sheet_base_name(std::string name);

  Result<void> begin(const std::vector<ColumnBrief>& columns) override;
  Result<void> write_row(const std::vector<nlohmann::json>& row) override;
  Result<std::uint64_t> finish() override;
  std::vector<std::string> warnings() const override;

 private:
  struct Book;
  void note_text_number(std::size_t column);
  void note_cut_cell(std::size_t column);
  void note_sheet_cuts();
  explicit XlsxExportWriter(std::unique_ptr<Book> book);
  Result<void> add_sheet();

  std::unique_ptr<Book> book_;
};

}  // namespace pelmar
