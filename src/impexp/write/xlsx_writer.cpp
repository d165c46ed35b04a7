/*
 * Streams rows into an Excel workbook while holding only the current row in memory. create sets up
 * a temporary file and the cell formats, begin takes the columns and opens the first sheet,
 * write_row chooses a cell form for each value and opens a further sheet when one is full, and
 * finish saves, mends the long doubles and moves the file to its target. These steps share one
 * Book. Values that a cell can't carry are written as text or cut, and noted per column for
 * warnings; cuts and continued sheets also go into the workbook itself as custom properties.
 */
#include "impexp/write/xlsx_writer.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <utility>

#include "impexp/write/export_file.hpp"
#include "impexp/write/text_writer.hpp"
#include "impexp/write/xlsx_exact_numbers.hpp"
#include "records/import_export_records.hpp"
#include "sql_text/cell_text.hpp"
#include "text/text.hpp"
#include "typemap/type_mapping.hpp"

namespace pelmar {

namespace {

// A number no cell holds: it goes as text, and the export says so.
std::string not_finite_text(double value) {
  if (std::isnan(value)) return "NaN";
  return value > 0 ? "Infinity" : "-Infinity";
}

// The drivers' short spellings ("inf") become the word a spreadsheet's reader
// and every engine take back, the one a number no cell holds is written as.
std::optional<std::string> not_finite_word(std::string_view text) {
  // Apart from the surrounding spaces the match is exact, so another spelling answers nothing and
  // the caller leaves that text as it came.
  const std::string_view trimmed = trim_unicode_white_space(text);
  if (trimmed == "NaN") return "NaN";
  if (trimmed == "inf" || trimmed == "Infinity" || trimmed == "+Infinity") return "Infinity";
  if (trimmed == "-inf" || trimmed == "-Infinity") return "-Infinity";
  return std::nullopt;
}

// Fewer significant digits than this keep their exact value as a double.
constexpr std::size_t kMaxExactDigits = 15;

// The length of the text's start that Excel holds in a cell: it counts UTF-16 units (a character past U+FFFF is
// two), and a pair is never split.
std::size_t cell_text_end(std::string_view text) {
  // A UTF-8 character never takes fewer bytes than UTF-16 units (up to three bytes for one unit,
  // four for two), so a text this short in bytes fits without being counted.
  if (text.size() <= kXlsxMaxTextChars) return text.size();
  std::size_t units = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const Utf8Char next = decode_utf8_at(text, at);
    // The position moves on only after the character is known to fit. After 32,766 plain letters
    // an emoji would make 32,768 units, so the text ends before it, one unit short of the limit.
    units += next.scalar > 0xFFFF ? 2 : 1;
    if (units > kXlsxMaxTextChars) break;
    at += next.length;
  }
  return at;
}

std::string cut_text(std::string_view text) { return std::string(text.substr(0, cell_text_end(text))); }

// Custom properties a workbook of ours carries, so its reader knows what the cells alone don't say.
std::string continues_property(std::string_view sheet) {
  return std::string(kXlsxContinuesProperty) + std::string(sheet);
}
std::string cut_cells_property(std::string_view sheet, std::size_t column) {
  // Columns count from 1 in the property's name. The number stands before the sheet's name, so
  // spaces or digits in that name can't be mistaken for it.
  return std::string(kXlsxCutCellsProperty) + std::to_string(column + 1) + " " + std::string(sheet);
}

// Counts from the first nonzero digit to the last, leaving out sign and point: "0.00120" has 2,
// and so has "1200". Zero in any spelling has 0.
std::size_t significant_digits(std::string_view decimal) {
  std::string digits;
  for (const char byte : decimal)
    if (is_ascii_digit(byte)) digits += byte;
  const std::size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return 0;
  return digits.find_last_not_of('0') - first + 1;
}

// Answers a number only when a double gives the text's digits back. Otherwise the caller keeps the
// text, so a numeric of 20 significant digits reaches the sheet whole instead of rounded.
std::optional<double> exact_number(std::string_view text) {
  const std::string_view trimmed = trim_unicode_white_space(text);
  if (!is_plain_number_text(trimmed) || significant_digits(trimmed) > kMaxExactDigits) return std::nullopt;
  std::string_view digits = trimmed;
  // std::from_chars takes a minus sign but refuses a plus.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  double value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The number must use up the whole text and lie within a double's range; a half-read text would
  // put a wrong value into the cell.
  if (error != std::errc() || end != digits.data() + digits.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Reads 1 to `max` digits at `pos`.
std::optional<int> take_number(std::string_view text, std::size_t& pos, std::size_t max) {
  // Callers ask for at most 9 digits, which an int holds. With no digit at `pos` the position
  // stays where it was.
  const std::size_t start = pos;
  int value = 0;
  while (pos < text.size() && pos - start < max && is_ascii_digit(text[pos])) value = value * 10 + (text[pos++] - '0');
  if (pos == start) return std::nullopt;
  return value;
}

// Moves on only when the character is there, so a caller can also use it for an optional one by
// ignoring the answer.
bool take_char(std::string_view text, std::size_t& pos, char expected) {
  if (pos >= text.size() || text[pos] != expected) return false;
  ++pos;
  return true;
}

bool leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Month and day may have one digit, so "2024-1-5" is read. It doesn't ask for the end of the text:
// `pos` is left behind the day for the caller to judge what follows.
std::optional<CellDateTime> take_date(std::string_view text, std::size_t& pos) {
  CellDateTime value;
  const auto year = take_number(text, pos, 4);
  if (!year || !take_char(text, pos, '-')) return std::nullopt;
  const auto month = take_number(text, pos, 2);
  if (!month || !take_char(text, pos, '-')) return std::nullopt;
  const auto day = take_number(text, pos, 2);
  // The month has to be checked before it is used as an index into the table of days below.
  if (!day || *month < 1 || *month > 12 || *day < 1) return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 2024-02-29 passes, while 1900-02-29 doesn't, since a century is a leap year only when 400
  // divides it.
  const int days = *month == 2 && leap_year(*year) ? 29 : kDays[*month - 1];
  if (*day > days) return std::nullopt;
  value.year = *year;
  value.month = *month;
  value.day = *day;
  return value;
}

// A zero UTC offset: "+00", "+0000" or "+00:00" (either sign); any other
// offset is refused.
bool take_zero_offset(std::string_view text, std::size_t& pos) {
  if (pos >= text.size() || (text[pos] != '+' && text[pos] != '-')) return false;
  ++pos;
  const std::size_t start = pos;
  const auto hours = take_number(text, pos, 2);
  if (!hours || pos - start != 2) return false;
  // The colon is optional, which lets "+0000" and "+00:00" share one path.
  take_char(text, pos, ':');
  if (pos < text.size()) {
    const std::size_t minutes_start = pos;
    const auto minutes = take_number(text, pos, 2);
    if (!minutes || pos - minutes_start != 2 || *minutes != 0) return false;
  }
  // Nothing may follow the offset, so trailing text makes the whole value unreadable as a moment
  // instead of being dropped.
  return *hours == 0 && pos == text.size();
}

// Reads a date, then optionally hours and minutes, then seconds with a fraction, then a zero
// offset. The text may end after each of these parts, and what is missing counts as zero. `utc` is
// set only when an offset was read, so a time without one stays a local time.
std::optional<CellDateTime> date_time_without_zulu(std::string_view text) {
  std::size_t pos = 0;
  auto value = take_date(text, pos);
  if (!value) return std::nullopt;
  if (pos == text.size()) return value;
  const char separator = text[pos++];
  if (separator != ' ' && separator != 'T') return std::nullopt;
  const auto hour = take_number(text, pos, 2);
  if (!hour || !take_char(text, pos, ':')) return std::nullopt;
  const auto minute = take_number(text, pos, 2);
  if (!minute || *hour > 23 || *minute > 59) return std::nullopt;
  value->hour = *hour;
  value->minute = *minute;
  if (pos == text.size()) return value;
  if (!take_char(text, pos, ':')) return std::nullopt;
  // The start is remembered because the seconds are read twice: first digit by digit to check
  // their range, then once more with the fraction as one double, so "05.25" gives 5.25.
  const std::size_t seconds_start = pos;
  const auto second = take_number(text, pos, 2);
  if (!second || *second > 59) return std::nullopt;
  if (take_char(text, pos, '.')) {
    // Up to nine digits of fraction are taken. A tenth would be left over and fail as an offset,
    // so such a text isn't read as a moment.
    if (!take_number(text, pos, 9)) return std::nullopt;
  }
  double seconds = 0;
  std::from_chars(text.data() + seconds_start, text.data() + pos, seconds);
  value->second = seconds;
  if (pos == text.size()) return value;
  // A space before the offset is accepted only where a space also parts date and time, as in
  // "2024-01-05 10:00:00 +00".
  if (separator == ' ') take_char(text, pos, ' ');
  // A date cell has no place for an offset. One other than zero is refused, so the value stays
  // text and keeps it.
  if (!take_zero_offset(text, pos)) return std::nullopt;
  value->utc = true;
  return value;
}

// The library writes a carriage return and other characters XML can't
// carry as "_xHHHH_", which readers decode: a text holding that form
// itself gets its underscore written "_x005F_" so that it reads back as is.
std::string guard_escape_text(const std::string& text) {
  if (text.find("_x") == std::string::npos) return text;
  std::string out;
  for (std::size_t at = 0; at < text.size(); ++at) {
    // The form is exactly seven characters, an underscore, an x, four hex digits and an
    // underscore. "_x000D_" becomes "_x005F_x000D_", which a reader turns back into "_x000D_",
    // while "_x12" is left alone.
    const bool form = text.compare(at, 2, "_x") == 0 && at + 7 <= text.size() && text[at + 6] == '_' &&
                      std::all_of(text.begin() + static_cast<std::ptrdiff_t>(at + 2),
                                  text.begin() + static_cast<std::ptrdiff_t>(at + 6),
                                  [](char byte) { return std::isxdigit(static_cast<unsigned char>(byte)) != 0; });
    if (form) out += "_x005F";
    out += text[at];
  }
  return out;
}

// More than three digits after the seconds' point, not all zeros.
bool has_sub_millisecond_digits(std::string_view text) {
  const std::size_t point = text.find('.');
  if (point == std::string_view::npos) return false;
  std::size_t end = point + 1;
  while (end < text.size() && is_ascii_digit(text[end])) ++end;
  // The smaller of the two positions keeps a short fraction within bounds. ".1234" leaves "4" and
  // answers true; ".123000" leaves only zeros and ".12" nothing, so both answer false.
  const std::string_view beyond = text.substr(std::min(point + 4, end), end - std::min(point + 4, end));
  return beyond.find_first_not_of('0') != std::string_view::npos;
}

lxw_datetime to_lxw(const CellDateTime& value) {
  return lxw_datetime{value.year, value.month, value.day, value.hour, value.minute, value.second};
}

AppError writer_error(lxw_error error) { return AppError::internal(lxw_strerror(error)); }

// The library writes "" as no cell at all, which reads back as NULL, and an empty inline string reads so too. A
// shared "" reads as an empty text: the library makes one only outside constant memory, so a rich string's cell
// (two runs, its least), still in the row not yet written, is turned into one.
lxw_error write_empty_text(lxw_worksheet* sheet, lxw_row_t row, lxw_col_t column) {
  // The library wants at least two runs in a rich string, so the same single space is passed
  // twice. Neither space is meant to reach the file.
  char space[] = " ";
  lxw_rich_string_tuple fragment{nullptr, space};
  lxw_rich_string_tuple* fragments[] = {&fragment, &fragment, nullptr};
  const lxw_error error = worksheet_write_rich_string(sheet, row, column, fragments, nullptr);
  if (error != LXW_NO_ERROR) return error;
  // A library that holds the cell otherwise would leave the two spaces in the file: the export fails instead.
  if (sheet->array == nullptr || sheet->sst == nullptr) return LXW_ERROR_FEATURE_NOT_SUPPORTED;
  // In constant memory the sheet keeps the cells of its current row by column, so this finds the
  // cell just written, and only until a later row is begun.
  lxw_cell* cell = sheet->array[column];
  if (cell == nullptr || cell->type != INLINE_RICH_STRING_CELL) return LXW_ERROR_FEATURE_NOT_SUPPORTED;
  sst_element* empty = lxw_get_sst_index(sheet->sst, "", 0);
  if (empty == nullptr) return LXW_ERROR_MEMORY_MALLOC_FAILED;
  // The string pointer and the string's index share a union, so the text has to be freed before
  // the index overwrites the pointer.
  std::free(cell->u.string);
  cell->type = STRING_CELL;
  cell->u.string_id = static_cast<std::int32_t>(empty->index);
  return error;
}

}  // namespace

std::string xlsx_cut_cells_note(std::string_view column, std::uint64_t cells) {
  return fmt::format("column {}: {} {} longer than Excel's 32,767 characters a cell {} cut to that length", column,
                     cells, cells == 1 ? "text" : "texts", cells == 1 ? "was" : "were");
}

// Gives the same notes as an export would, but from rows in memory and without a workbook. It must
// turn values into text as write_row does, or the two would count differently.
std::vector<std::string> xlsx_cut_cells_notes(const std::vector<std::string>& names,
                                              const std::vector<std::vector<nlohmann::json>>& rows) {
  std::vector<std::uint64_t> cut(names.size(), 0);
  for (const auto& row : rows) {
    // Cells beyond the named columns are passed over, as note_cut_cell does while writing.
    for (std::size_t column = 0; column < std::min(row.size(), names.size()); ++column) {
      const nlohmann::json& value = row[column];
      // As write_row turns a cell into text; numbers, dates and booleans are never that long.
      std::string text;
      if (value.is_string()) {
        const std::string& string = value.get_ref<const std::string&>();
        // Strings are measured in place and skip the copy into `text` that blobs and documents
        // need.
        if (cell_text_end(string) < string.size()) ++cut[column];
        continue;
      }
      if (value.is_binary()) text = marked_blob_text(value);
      if (value.is_object() || value.is_array())
        text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      // For nulls, numbers and booleans `text` is still empty here, so they never count as cut.
      if (cell_text_end(text) < text.size()) ++cut[column];
    }
  }
  std::vector<std::string> notes;
  for (std::size_t column = 0; column < names.size(); ++column) {
    if (cut[column] > 0) notes.push_back(xlsx_cut_cells_note(names[column], cut[column]));
  }
  return notes;
}

// The date must fill the whole trimmed text: "2024-01-05 00:00" answers nothing, so a time in a
// date column isn't silently lost.
std::optional<CellDateTime> read_cell_date(std::string_view text) {
  const std::string_view trimmed = trim_unicode_white_space(text);
  std::size_t pos = 0;
  auto value = take_date(trimmed, pos);
  if (!value || pos != trimmed.size()) return std::nullopt;
  return value;
}

// Tries the text as it is, then once more without a final Z. "2024-01-05T10:00:00Z" fails the
// first time because Z is no numeric offset, and passes the second time with `utc` set.
std::optional<CellDateTime> read_cell_date_time(std::string_view text) {
  const std::string_view trimmed = trim_unicode_white_space(text);
  if (auto value = date_time_without_zulu(trimmed)) return value;
  if (trimmed.empty() || trimmed.back() != 'Z') return std::nullopt;
  auto value = date_time_without_zulu(trimmed.substr(0, trimmed.size() - 1));
  if (value) value->utc = true;
  return value;
}

// The state the writer's methods share. The formats and the sheet are owned by the workbook and
// are freed with it, so they must not be used after it is closed. The vectors with an entry per
// column are sized in begin and add_sheet and are indexed by the column's place, from 0.
struct XlsxExportWriter::Book {
  std::filesystem::path target;
  std::filesystem::path temp;
  std::string temp_dir;
  // Null once finish has handed the workbook to the library for closing, which tells the
  // destructor that there is nothing left to free.
  lxw_workbook* workbook = nullptr;
  lxw_format* header = nullptr;
  lxw_format* date = nullptr;
  lxw_format* date_time = nullptr;
  lxw_format* utc_date_time = nullptr;
  lxw_worksheet* sheet = nullptr;
  std::vector<std::string> names;
  std::vector<std::string> types;
  std::vector<TypeKind> kinds;
  // The next row to write on the current sheet. Row 0 is the header, so data starts at 1.
  std::uint32_t row = 0;
  // Counts the header too, so a sheet holds one data row fewer than this.
  std::uint32_t rows_per_sheet = kXlsxRowsPerSheet;
  // Data rows over all sheets, without headers; the number finish answers.
  std::uint64_t total = 0;
  bool saved = false;
  std::optional<std::string> base_name;  // none: the library's "Sheet<n>"
  std::uint32_t sheets_under_base = 0;
  std::uint32_t sheet_number = 0;  // of the current sheet, from 1
  std::unique_ptr<ExactNumberList> exact;
  std::vector<bool> text_numbers;           // per column: a NaN or infinity went as text
  std::vector<bool> text_blobs;             // per column: a blob of a column without a type went as its base64 text
  std::vector<std::uint64_t> cut_cells;     // per column: texts cut to a cell's length, over all sheets
  std::vector<std::uint64_t> cut_on_sheet;  // the same, on the current sheet
  std::string sheet_name;                   // of the current sheet
  std::vector<std::string> sheet_names;     // every sheet, in order
  std::vector<std::pair<std::string, std::string>> properties;  // name, text; set at finish

  // An export that is given up or fails leaves no temporary file: only finish sets `saved`, once
  // the file is in its place.
  ~Book() {
    if (workbook != nullptr) lxw_workbook_free(workbook);
    if (!saved) {
      std::error_code ignored;
      std::filesystem::remove(temp, ignored);
    }
  }
};

Result<std::unique_ptr<XlsxExportWriter>> XlsxExportWriter::create(const std::filesystem::path& target,
                                                                   std::uint32_t rows_per_sheet) {
  auto book = std::make_unique<Book>();
  book->target = target;
  book->temp = export_temp_path(target);
  // The sheets' row files go beside the target, not to a possibly small /tmp.
  book->temp_dir = target.parent_path().empty() ? std::string(".") : target.parent_path().string();
  // A sheet needs room for its header and at least one row. With less, each sheet would count as
  // full as soon as its header was written.
  book->rows_per_sheet = std::max<std::uint32_t>(rows_per_sheet, 2);
  book->exact = std::make_unique<ExactNumberList>(book->temp.string() + ".numbers");
  lxw_workbook_options options{};
  // The library now writes a finished row out and forgets it, so rows must come in ascending order
  // and an earlier cell can't be changed. write_empty_text depends on this mode as well.
  options.constant_memory = LXW_TRUE;
  options.tmpdir = book->temp_dir.data();
  book->workbook = workbook_new_opt(book->temp.c_str(), &options);
  if (book->workbook == nullptr) return fail(AppError::internal(std::string(kXlsxSaveFailed) + "out of memory"));
  book->header = workbook_add_format(book->workbook);
  format_set_bold(book->header);
  book->date = workbook_add_format(book->workbook);
  format_set_num_format(book->date, "yyyy-mm-dd");
  book->date_time = workbook_add_format(book->workbook);
  format_set_num_format(book->date_time, "yyyy-mm-dd hh:mm:ss");
  // A moment with an offset of zero gets a number format of its own, since the serial in the cell
  // is the same with and without a zone and the format is what tells them apart.
  book->utc_date_time = workbook_add_format(book->workbook);
  format_set_num_format(book->utc_date_time, std::string(kXlsxUtcDateTimeFormat).c_str());
  return std::unique_ptr<XlsxExportWriter>(new XlsxExportWriter(std::move(book)));
}

XlsxExportWriter::XlsxExportWriter(std::unique_ptr<Book> book) : book_(std::move(book)) {}

XlsxExportWriter::~XlsxExportWriter() = default;

// Affects the sheets added from here on. The count starts again, so the next sheet gets the bare
// name and those after it a number.
void XlsxExportWriter::set_sheet_base_name(std::string name) {
  book_->base_name = std::move(name);
  book_->sheets_under_base = 0;
}

Result<void> XlsxExportWriter::add_sheet() {
  Book& book = *book_;
  std::string name;
  if (book.base_name) {
    constexpr std::size_t kMaxNameChars = 31;
    ++book.sheets_under_base;
    name = *book.base_name;
    // The second sheet under "Orders" is "Orders (2)". The suffix counts towards Excel's 31
    // characters, so here the base name may keep 27 of them and is shortened from its end.
    if (book.sheets_under_base > 1) {
      const std::string suffix = " (" + std::to_string(book.sheets_under_base) + ")";
      name = std::string(first_chars(name, kMaxNameChars - suffix.size())) + suffix;
    }
  }
  // A null name lets the library pick its own. It answers null for a name it won't take, such as
  // one already used in the workbook, and the export then fails here.
  lxw_worksheet* sheet = workbook_add_worksheet(book.workbook, book.base_name ? name.c_str() : nullptr);
  if (sheet == nullptr) return fail(AppError::internal("couldn't add a worksheet"));
  // Has to run before `sheet_name` changes, because the counts gathered so far belong to the sheet
  // being left.
  note_sheet_cuts();
  // A full sheet that goes on here says so, so that an import of it reads this one too.
  if (book.sheet != nullptr && book.row >= book.rows_per_sheet)
    book.properties.emplace_back(continues_property(book.sheet_name), sheet->name);
  // Taken from the library rather than from `name`, which is empty when the library chose the
  // name.
  book.sheet_name = sheet->name;
  book.sheet_names.push_back(sheet->name);
  book.cut_on_sheet.assign(book.names.size(), 0);
  // Keeps the header row in view while the data scrolls.
  worksheet_freeze_panes(sheet, 1, 0);
  for (std::size_t column = 0; column < book.names.size(); ++column) {
    const lxw_error error = worksheet_write_string(sheet, 0, static_cast<lxw_col_t>(column),
                                                   cut_text(book.names[column]).c_str(), book.header);
    if (error != LXW_NO_ERROR) return fail(writer_error(error));
  }
  book.sheet = sheet;
  book.row = 1;
  // Goes up for each sheet in the order they are added, which is the number the exact digits are
  // listed under and the one in the sheet's file name inside the workbook.
  ++book.sheet_number;
  return {};
}

Result<void> XlsxExportWriter::begin(const std::vector<ColumnBrief>& columns) {
  // Too many columns are refused outright, before a sheet is added, instead of dropping the ones
  // that don't fit.
  if (columns.size() > kXlsxMaxColumns) return fail(AppError::internal(std::string(kXlsxTooManyColumns)));
  book_->names.clear();
  book_->types.clear();
  book_->kinds.clear();
  book_->text_numbers.assign(columns.size(), false);
  book_->text_blobs.assign(columns.size(), false);
  // `cut_on_sheet` is not reset here: add_sheet may still have to turn the counts of the sheet
  // before into properties, and sizes it anew afterwards.
  book_->cut_cells.assign(columns.size(), 0);
  for (const ColumnBrief& column : columns) {
    book_->names.push_back(column.name);
    book_->types.push_back(column.data_type);
    book_->kinds.push_back(type_kind_of(column.data_type));
  }
  return add_sheet();
}

Result<void> XlsxExportWriter::write_row(const std::vector<nlohmann::json>& row) {
  Book& book = *book_;
  // A new sheet is opened only when there is a row for it, so an export that exactly fills its
  // last sheet doesn't end with one that holds only a header.
  if (book.sheet == nullptr || book.row >= book.rows_per_sheet) {
    if (auto added = add_sheet(); !added) return added;
  }
  const std::size_t count = std::min(row.size(), kXlsxMaxColumns);
  for (std::size_t i = 0; i < count; ++i) {
    const nlohmann::json& value = row[i];
    const auto column = static_cast<lxw_col_t>(i);
    // A row may be longer than the list of columns. The extra cells are still written, but without
    // a type their strings stay plain text.
    const TypeKind kind = i < book.kinds.size() ? book.kinds[i] : TypeKind::other;
    lxw_error error = LXW_NO_ERROR;
    std::optional<std::string> text;
    if (value.is_null()) {
      // No cell is written for a null, which keeps it apart from an empty text: that one gets a
      // cell of its own below.
      continue;
    } else if (value.is_boolean()) {
      error = worksheet_write_boolean(book.sheet, book.row, column, value.get<bool>() ? 1 : 0, nullptr);
    } else if (value.is_number()) {
      const double number = value.get<double>();
      if (std::isfinite(number)) {
        error = worksheet_write_number(book.sheet, book.row, column, number, nullptr);
        // The cell is listed only after it was written, as the later mending fails when a listed
        // cell isn't in the sheet. Going through rows and columns in order also gives the list the
        // order it needs.
        if (auto digits = digits_past_sixteen(number); digits && error == LXW_NO_ERROR) {
          if (auto listed = book.exact->add(book.sheet_number, book.row, column, *digits); !listed) return listed;
        }
      } else {
        text = not_finite_text(number);
        note_text_number(i);
      }
    } else if (value.is_string()) {
      const std::string& string = value.get_ref<const std::string&>();
      // A string becomes a number or date cell only if its column's type says so and it can be
      // read without loss. "007" in a text column stays "007"; in a number column it becomes 7.
      std::optional<double> number;
      std::optional<CellDateTime> moment;
      if (kind == TypeKind::number) number = exact_number(string);
      if (kind == TypeKind::date) moment = read_cell_date(string);
      if (kind == TypeKind::dateTime) moment = read_cell_date_time(string);
      // Serial dates begin in 1900, and readers part on theirs before March
      // 1900 (the serials count a 29 February that was not): those stay text.
      if (moment && (moment->year < 1900 || (moment->year == 1900 && moment->month < 3))) moment.reset();
      // A serial keeps milliseconds: a finer time stays text.
      if (moment && has_sub_millisecond_digits(string)) moment.reset();
      if (number) {
        error = worksheet_write_number(book.sheet, book.row, column, *number, nullptr);
      } else if (moment) {
        lxw_datetime stamp = to_lxw(*moment);
        // The format follows the column's type first: a date column shows no time, and the others
        // show whether the value came with a zero offset.
        lxw_format* format = kind == TypeKind::date ? book.date : moment->utc ? book.utc_date_time : book.date_time;
        error = worksheet_write_datetime(book.sheet, book.row, column, &stamp, format);
      } else {
        text = string;
        if (kind == TypeKind::number) {
          // A numeric column's text may also be a NaN or an infinity. It is written in the one
          // spelling used for JSON numbers too and noted likewise; other unreadable text is kept
          // without a note.
          if (auto word = not_finite_word(string)) {
            text = std::move(*word);
            note_text_number(i);
          }
        }
      }
    } else if (value.is_binary()) {
      text = marked_blob_text(value);
      if (i < book.text_blobs.size()) book.text_blobs[i] = true;
    } else {
      // Arrays and objects go in as compact JSON. Bytes that aren't valid UTF-8 are replaced,
      // where the default handler would throw in the middle of the export.
      text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    if (text && text->empty()) {
      error = write_empty_text(book.sheet, book.row, column);
    } else if (text) {
      // The cut is measured on the text as it will read back, before the escapes are guarded, so
      // the count is of the user's characters and no escape is split.
      const std::size_t end = cell_text_end(*text);
      if (end < text->size()) {
        text->resize(end);
        note_cut_cell(i);
      }
      error = worksheet_write_string(book.sheet, book.row, column, guard_escape_text(*text).c_str(), nullptr);
    }
    if (error != LXW_NO_ERROR) return fail(writer_error(error));
  }
  // Counted once the whole row is written, so a row that fails halfway isn't part of the total.
  ++book.row;
  ++book.total;
  return {};
}

// Keeps two counts: one over all sheets for the warning, and one for the current sheet, which
// add_sheet or finish turns into a property. Cells beyond the known columns have no name to report
// and aren't counted.
void XlsxExportWriter::note_cut_cell(std::size_t column) {
  if (column >= book_->cut_cells.size()) return;
  ++book_->cut_cells[column];
  ++book_->cut_on_sheet[column];
}

// Turns the current sheet's counts into properties, one for each column with a cut text, then sets
// them back to zero so that the next sheet starts afresh and nothing is noted twice.
void XlsxExportWriter::note_sheet_cuts() {
  Book& book = *book_;
  for (std::size_t column = 0; column < book.cut_on_sheet.size(); ++column) {
    if (book.cut_on_sheet[column] > 0)
      book.properties.emplace_back(cut_cells_property(book.sheet_name, column),
                                   std::to_string(book.cut_on_sheet[column]));
  }
  book.cut_on_sheet.assign(book.names.size(), 0);
}

void XlsxExportWriter::note_text_number(std::size_t column) {
  if (column < book_->text_numbers.size()) book_->text_numbers[column] = true;
}

// Puts the notes together from the flags and counts gathered so far, so it is complete only after
// the last row. The notes are grouped by kind, and within a kind they follow the columns.
std::vector<std::string> XlsxExportWriter::warnings() const {
  std::vector<std::string> out;
  for (std::size_t column = 0; column < book_->text_numbers.size(); ++column) {
    if (!book_->text_numbers[column]) continue;
    out.push_back("column " + book_->names[column] +
                  ": NaN and infinities have no number cell in Excel; they were written as text");
  }
  for (std::size_t column = 0; column < book_->text_blobs.size(); ++column) {
    if (book_->text_blobs[column]) out.push_back(blobs_as_text_note(book_->names[column], book_->types[column]));
  }
  for (std::size_t column = 0; column < book_->cut_cells.size(); ++column) {
    if (book_->cut_cells[column] > 0)
      out.push_back(xlsx_cut_cells_note(book_->names[column], book_->cut_cells[column]));
  }
  // Said only when the library named the sheets. With rows_per_sheet at 3 a sheet holds 2 data
  // rows beside its header, and the note says 2.
  if (book_->sheet_names.size() > 1 && !book_->base_name) {
    out.push_back(fmt::format("Excel holds {} rows a sheet: the rows go on over {} sheets, {} to {}",
                              book_->rows_per_sheet - 1, book_->sheet_names.size(), book_->sheet_names.front(),
                              book_->sheet_names.back()));
  }
  return out;
}

Result<std::uint64_t> XlsxExportWriter::finish() {
  Book& book = *book_;
  // Without a call to begin there is no sheet yet, and a workbook needs at least one.
  if (book.sheet == nullptr) {
    if (auto added = add_sheet(); !added) return fail(std::move(added).error());
  }
  // add_sheet does this for each sheet it leaves; the last one is left to finish.
  note_sheet_cuts();
  // Properties are written out when the workbook closes, so they have to be set before that.
  for (const auto& [name, value] : book.properties) {
    if (const lxw_error error = workbook_set_custom_property_string(book.workbook, name.c_str(), value.c_str());
        error != LXW_NO_ERROR)
      return fail(AppError::internal(std::string(kXlsxSaveFailed) + lxw_strerror(error)));
  }
  // workbook_close frees the workbook even when it fails. The pointer is cleared first, or the
  // destructor would free it a second time.
  const lxw_error closed = workbook_close(std::exchange(book.workbook, nullptr));
  if (closed != LXW_NO_ERROR) return fail(AppError::internal(std::string(kXlsxSaveFailed) + lxw_strerror(closed)));
  // The digits can be mended only in a file that is closed, and before it is moved, so the target
  // never shows a workbook with the rounded ones.
  if (auto mended = book.exact->mend(book.temp); !mended) return fail(std::move(mended).error());
  // The library has closed its own handle by now, so the file is opened again for the sync.
  // Reading rights are enough for that.
  const int fd = ::open(book.temp.c_str(), O_RDONLY | O_CLOEXEC);
  const std::error_code placed =
      fd < 0 ? std::error_code(errno, std::generic_category()) : sync_into_place(fd, book.temp, book.target);
  if (placed) return fail(AppError::internal(std::string(kXlsxSaveFailed) + placed.message()));
  // Set last: a failure in an earlier step leaves it false, and the destructor then removes the
  // temporary file.
  book.saved = true;
  return book.total;
}

}  // namespace pelmar
