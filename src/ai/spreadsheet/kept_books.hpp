// The workbooks the assistant built and the user may still save: kept in
// memory under a file id (nothing reaches the disk before a save), at most
// 12 at a time, and written as .xlsx through the export's Excel writer.
#pragma once

#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "errors/app_error.hpp"
#include "records/import_export_records.hpp"

namespace pelmar {

struct BookSheet {
  std::string name;  // a valid worksheet name, unique in its book ignoring ASCII case
  std::vector<XlsxColumn> columns;
  std::vector<std::vector<nlohmann::json>> rows;
  std::optional<std::string> sql;  // the query that filled it; none for a written sheet
  bool truncated = false;
};

struct Book {
  std::string title;
  std::vector<BookSheet> sheets;  // 1 to 10
};

// The memory a book's cells hold, as estimated for the store's budget.
std::size_t book_bytes(const Book& book);

// The process's one store, a managed state. A Book is shared, so a save
// that found it keeps it alive after it has been dropped from the store.
class KeptBooks {
 public:
  static constexpr std::size_t kCapacity = 12;
  // Twelve workbooks of ten 100,000-row sheets would hold about 7 GiB.
  static constexpr std::size_t kByteBudget = std::size_t{1} << 30;

  explicit KeptBooks(std::size_t byte_budget = kByteBudget) : byte_budget_(byte_budget) {}

  // Keeping a 13th drops the oldest, and so does passing the byte budget;
  // the book just kept always stays.
  void keep_book(std::string file_id, Book book);
  // Byte-for-byte id match; the entry stays.
  std::shared_ptr<const Book> find_kept_book(std::string_view file_id) const;

 private:
  struct Entry {
    std::string file_id;
    std::shared_ptr<const Book> book;
    std::size_t bytes = 0;
  };

  std::size_t byte_budget_;
  mutable std::mutex mutex_;  // guards books_ and bytes_; held for one append-and-trim or one scan
  std::deque<Entry> books_;
  std::size_t bytes_ = 0;
};

// Writes every sheet under its own name (header row, then its rows) and
// answers the data rows written and the writer's notes of each sheet. The file appears only when complete; on a
// failure nothing is left at `path`. Blocking file work.
Result<ExportFileResult> write_book_file(const Book& book, const std::filesystem::path& path);

}  // namespace pelmar
