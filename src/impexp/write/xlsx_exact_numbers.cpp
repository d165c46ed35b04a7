/*
 * Puts exact digits into the number cells of a workbook that is already saved. While the workbook
 * is being written, add appends cells to a scratch file; mend then rewinds that file, opens the
 * workbook as a zip archive and streams each sheet named in the list through mend_sheet into a
 * side file that replaces the archive's entry. List and sheet XML are read once, side by side, so
 * the cells must have been added in the order in which they stand in the workbook.
 */
#include "impexp/write/xlsx_exact_numbers.hpp"

#include <xlsxwriter.h>
#include <zip.h>

#include <array>
#include <charconv>
#include <cmath>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

namespace pelmar {

namespace {

constexpr std::size_t kReadChunk = 65536;

AppError mend_error(std::string_view why) {
  return AppError::internal("couldn't write the Excel file: " + std::string(why));
}

struct ListedCell {
  std::uint32_t sheet = 0;
  std::string reference;  // "B2"
  std::string digits;
};

// One "sheet row column digits" line of the scratch file.
std::optional<ListedCell> next_listed_cell(std::FILE* file) {
  // Three 32-bit numbers, up to 47 characters of digits, the spaces and the line feed come to at
  // most 81 characters, so a whole line fits.
  std::array<char, 96> line{};
  if (std::fgets(line.data(), static_cast<int>(line.size()), file) == nullptr) return std::nullopt;
  unsigned sheet = 0;
  unsigned row = 0;
  unsigned column = 0;
  std::array<char, 48> digits{};
  if (std::sscanf(line.data(), "%u %u %u %47s", &sheet, &row, &column, digits.data()) != 4) return std::nullopt;
  std::array<char, LXW_MAX_CELL_NAME_LENGTH> reference{};
  // The list counts rows and columns from 0 while cell names count rows from 1, so row 1, column 1
  // gives "B2".
  lxw_rowcol_to_cell(reference.data(), row, static_cast<lxw_col_t>(column));
  return ListedCell{sheet, reference.data(), digits.data()};
}

// Discarding drops the planned changes, so an early return from mend leaves the workbook's file as
// it was.
struct ZipDiscard {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileClose {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
struct FileClose {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

bool put(std::FILE* out, std::string_view text) { return std::fwrite(text.data(), 1, text.size(), out) == text.size(); }

// Copies one sheet's XML into `out`, giving each listed number cell of the
// sheet its digits; `cell` is the sheet's first listed cell and is left at
// the first of the next sheet (none at the end of the list).
Result<void> mend_sheet(zip_file_t* in, std::FILE* out, std::FILE* list, std::optional<ListedCell>& cell) {
  // Kept apart because `cell` moves on to the next sheet's first entry before this sheet has been
  // copied to its end.
  const std::uint32_t sheet = cell->sheet;
  std::string pending;
  std::vector<char> chunk(kReadChunk);
  bool ended = false;
  while (true) {
    while (cell && cell->sheet == sheet) {
      // The closing quote belongs to the marker: without it "B2" would also match the start of
      // "B21".
      const std::string marker = "<c r=\"" + cell->reference + "\"";
      const std::size_t at = pending.find(marker);
      if (at == std::string::npos) {
        // A marker may be split between two reads, so a tail of its length stays in `pending`. The
        // rest goes out, which keeps memory small however large the sheet is.
        const std::size_t keep = std::min(pending.size(), marker.size());
        if (!put(out, std::string_view(pending).substr(0, pending.size() - keep)))
          return fail(mend_error("disk full?"));
        pending.erase(0, pending.size() - keep);
        break;
      }
      const std::size_t value = pending.find("<v>", at);
      const std::size_t value_end = value == std::string::npos ? value : pending.find("</v>", value);
      const std::size_t cell_end = pending.find("</c>", at);
      // The cell closes before a value begins, so the "<v>" found, if there is one, belongs to a
      // later cell and must not be overwritten.
      if (cell_end != std::string::npos && (value == std::string::npos || cell_end < value)) {
        return fail(mend_error("cell " + cell->reference + " holds no number"));
      }
      // The value isn't complete yet. Nothing has been taken from `pending`, so the same cell is
      // found again after the next read.
      if (value_end == std::string::npos) break;
      // Writes up to and including "<v>", then the new digits. The old ones are dropped by the
      // erase below, whose 4 is the length of "</v>".
      if (!put(out, std::string_view(pending).substr(0, value + 3)) || !put(out, cell->digits) || !put(out, "</v>"))
        return fail(mend_error("disk full?"));
      pending.erase(0, value_end + 4);
      cell = next_listed_cell(list);
    }
    // The sheet's last listed cell is done: the remainder goes out unchanged, and later chunks are
    // copied without a search.
    if (!cell || cell->sheet != sheet) {
      if (!put(out, pending)) return fail(mend_error("disk full?"));
      pending.clear();
    }
    if (ended) break;
    const zip_int64_t got = zip_fread(in, chunk.data(), chunk.size());
    if (got < 0) return fail(mend_error(zip_file_strerror(in)));
    if (got == 0) {
      ended = true;
      if (cell && cell->sheet == sheet) return fail(mend_error("number cell " + cell->reference + " wasn't written"));
      continue;
    }
    if (!cell || cell->sheet != sheet) {
      if (!put(out, std::string_view(chunk.data(), static_cast<std::size_t>(got))))
        return fail(mend_error("disk full?"));
    } else {
      pending.append(chunk.data(), static_cast<std::size_t>(got));
    }
  }
  // Errors of the buffered writes show up here; the deleter that closes the file ignores them.
  if (std::fflush(out) != 0) return fail(mend_error("disk full?"));
  return {};
}

}  // namespace

std::optional<std::string> digits_past_sixteen(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  std::array<char, 40> sixteen{};
  // The sum of 0.1 and 0.2 prints as 0.3 here, which reads back as another double, so its shortest
  // form 0.30000000000000004 is returned. 0.1 itself survives the trip and gives nothing.
  const int length = std::snprintf(sixteen.data(), sixteen.size(), "%.16G", value);
  double back = 0;
  const auto read = std::from_chars(sixteen.data(), sixteen.data() + length, back);
  if (read.ec == std::errc() && back == value) return std::nullopt;
  std::array<char, 40> shortest{};
  const auto written = std::to_chars(shortest.data(), shortest.data() + shortest.size(), value);
  return std::string(shortest.data(), written.ptr);
}

ExactNumberList::ExactNumberList(std::filesystem::path scratch) : scratch_(std::move(scratch)) {}

ExactNumberList::~ExactNumberList() {
  if (file_ != nullptr) std::fclose(file_);
  std::error_code ignored;
  if (count_ > 0) std::filesystem::remove(scratch_, ignored);
}

Result<void> ExactNumberList::add(std::uint32_t sheet, std::uint32_t row, std::uint16_t column,
                                  const std::string& digits) {
  if (file_ == nullptr) {
    // Opened at the first number only, so a workbook without such numbers makes no scratch file.
    // "x" refuses to take over an existing file, and "+" lets mend read back what was written.
    file_ = std::fopen(scratch_.c_str(), "w+xe");
    if (file_ == nullptr) return fail(mend_error(std::error_code(errno, std::generic_category()).message()));
  }
  if (std::fprintf(file_, "%u %u %u %s\n", sheet, row, static_cast<unsigned>(column), digits.c_str()) < 0)
    return fail(mend_error("disk full?"));
  ++count_;
  return {};
}

Result<void> ExactNumberList::mend(const std::filesystem::path& workbook) {
  if (count_ == 0) return {};
  if (std::fflush(file_) != 0 || std::fseek(file_, 0, SEEK_SET) != 0) return fail(mend_error("disk full?"));
  int code = 0;
  std::unique_ptr<zip_t, ZipDiscard> archive(zip_open(workbook.c_str(), 0, &code));
  if (!archive) return fail(mend_error("the saved workbook can't be reopened"));
  std::vector<std::filesystem::path> sheets;
  // The side files have to last until zip_close, which is when libzip reads them, so they are
  // removed on leaving mend rather than after each sheet.
  struct RemoveSheets {
    std::vector<std::filesystem::path>& paths;
    ~RemoveSheets() {
      std::error_code ignored;
      for (const auto& path : paths) std::filesystem::remove(path, ignored);
    }
  } remove_sheets{sheets};
  std::optional<ListedCell> cell = next_listed_cell(file_);
  // One pass per sheet: mend_sheet leaves `cell` at the next sheet's first entry, or empty at the
  // end of the list.
  while (cell) {
    const std::string name = "xl/worksheets/sheet" + std::to_string(cell->sheet) + ".xml";
    const zip_int64_t index = zip_name_locate(archive.get(), name.c_str(), 0);
    if (index < 0) return fail(mend_error(name + " is missing"));
    std::unique_ptr<zip_file_t, ZipFileClose> in(zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(index), 0));
    if (!in) return fail(mend_error(zip_strerror(archive.get())));
    sheets.push_back(scratch_.string() + ".sheet" + std::to_string(cell->sheet));
    std::unique_ptr<std::FILE, FileClose> out(std::fopen(sheets.back().c_str(), "wxe"));
    if (!out) return fail(mend_error(std::error_code(errno, std::generic_category()).message()));
    if (auto mended = mend_sheet(in.get(), out.get(), file_, cell); !mended) return mended;
    zip_source_t* source = zip_source_file(archive.get(), sheets.back().c_str(), 0, -1);
    if (source == nullptr) return fail(mend_error(zip_strerror(archive.get())));
    // Once the replacement succeeds the archive owns the source, so it is freed here only on
    // failure.
    if (zip_file_replace(archive.get(), static_cast<zip_uint64_t>(index), source, 0) < 0) {
      zip_source_free(source);
      return fail(mend_error(zip_strerror(archive.get())));
    }
    zip_set_file_compression(archive.get(), static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0);
  }
  if (zip_close(archive.get()) < 0) return fail(mend_error(zip_strerror(archive.get())));
  // A successful zip_close has already freed the archive, and the deleter must not touch it again.
  // After a failed one it is still ours and gets discarded.
  archive.release();
  return {};
}

}  // namespace pelmar
