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

// The process's one store, a managed state. A Book is shared, so a save
// that found it keeps it alive after it has been dropped from the store.
class KeptBooks {
 public:
  static constexpr std::size_t kCapacity = 12;

  // Keeping a 13th drops the oldest.
  void keep_book(std::string file_id, Book book);
  // Byte-for-byte id match; the entry stays.
  std::shared_ptr<const Book> find_kept_book(std::string_view file_id) const;

 private:
  mutable std::mutex mutex_;  // guards books_; held for one append-and-trim or one scan
  std::deque<std::pair<std::string, std::shared_ptr<const Book>>> books_;
};

// Writes every sheet under its own name (header row, then its rows) and
// answers the data rows written. The file appears only when complete; on a
// failure nothing is left at `path`. Blocking file work.
Result<std::uint64_t> write_book_file(const Book& book, const std::filesystem::path& path);

}  // namespace pelmar
