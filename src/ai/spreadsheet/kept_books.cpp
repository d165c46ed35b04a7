/*
 * Keeps finished workbooks in memory, oldest first, and writes one out as .xlsx on request.
 * Keeping a book sizes it, appends it and then trims from the front until the count and byte
 * limits hold. A lookup hands out a shared pointer, so a book can be written without the store's
 * lock and even after its entry is gone. Writing works on the book alone and takes its file away
 * again when any step fails.
 */
#include "ai/spreadsheet/kept_books.hpp"

#include <algorithm>
#include <iterator>
#include <system_error>

#include "impexp/write/xlsx_writer.hpp"

namespace pelmar {

// An estimate from element counts and string lengths: spare vector capacity, titles, column lists
// and nested JSON values are not counted. A book without rows therefore weighs 0.
std::size_t book_bytes(const Book& book) {
  std::size_t bytes = 0;
  for (const BookSheet& sheet : book.sheets) {
    for (const auto& row : sheet.rows) {
      bytes += sizeof(row) + row.size() * sizeof(nlohmann::json);
      for (const nlohmann::json& cell : row) {
        // A JSON value holds its string through a pointer, so the string object and its characters
        // come on top of the cell's own size.
        if (cell.is_string()) bytes += sizeof(std::string) + cell.get_ref<const std::string&>().size();
      }
    }
  }
  return bytes;
}

void KeptBooks::keep_book(std::string file_id, Book book) {
  // Measured before the move below empties the book, and before the lock, so a large book does not
  // hold up lookups.
  const std::size_t bytes = book_bytes(book);
  auto shared = std::make_shared<const Book>(std::move(book));
  const std::scoped_lock lock(mutex_);
  books_.push_back(Entry{std::move(file_id), std::move(shared), bytes});
  bytes_ += bytes;
  // The size check in the second half lets a single book larger than the whole budget stay. With a
  // budget of 100 and books of 60 and 70, the sum 130 drops the first and leaves 70.
  while (books_.size() > kCapacity || (bytes_ > byte_budget_ && books_.size() > 1)) {
    bytes_ -= books_.front().bytes;
    books_.pop_front();
  }
}

std::shared_ptr<const Book> KeptBooks::find_kept_book(std::string_view file_id) const {
  const std::scoped_lock lock(mutex_);
  for (const Entry& entry : books_) {
    if (entry.file_id == file_id) return entry.book;
  }
  return nullptr;
}

namespace {

// A book's notes name the sheet as well when there are more than one.
std::vector<std::string> sheet_notes(const Book& book, const BookSheet& sheet, std::vector<std::string> notes) {
  if (book.sheets.size() <= 1) return notes;
  for (std::string& note : notes) note = "sheet “" + sheet.name + "”, " + note;
  return notes;
}

}  // namespace

Result<ExportFileResult> write_book_file(const Book& book, const std::filesystem::path& path) {
  // The lambda gathers every early return in one place, and its writer is destroyed before the
  // removal below runs.
  Result<ExportFileResult> written = [&]() -> Result<ExportFileResult> {
    auto writer = XlsxExportWriter::create(path, kXlsxRowsPerSheet);
    if (!writer) return fail(std::move(writer).error());
    ExportFileResult result;
    const BookSheet* last = nullptr;
    for (const BookSheet& sheet : book.sheets) {
      // Each begin starts the writer's notes afresh: the last sheet's are taken first.
      if (last != nullptr)
        std::ranges::move(sheet_notes(book, *last, (*writer)->warnings()), std::back_inserter(result.warnings));
      std::vector<ColumnBrief> briefs;
      briefs.reserve(sheet.columns.size());
      for (const XlsxColumn& column : sheet.columns) briefs.push_back({column.name, column.data_type});
      (*writer)->set_sheet_base_name(sheet.name);
      if (auto begun = (*writer)->begin(briefs); !begun) return fail(std::move(begun).error());
      for (const auto& row : sheet.rows) {
        if (auto added = (*writer)->write_row(row); !added) return fail(std::move(added).error());
      }
      last = &sheet;
    }
    auto rows = (*writer)->finish();
    if (!rows) return fail(std::move(rows).error());
    if (last != nullptr)
      std::ranges::move(sheet_notes(book, *last, (*writer)->warnings()), std::back_inserter(result.warnings));
    result.rows = *rows;
    return result;
  }();
  // The error_code overload does not throw for a failed removal, so the caller still gets the
  // writer's own error.
  if (!written) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
  return written;
}

}  // namespace pelmar
