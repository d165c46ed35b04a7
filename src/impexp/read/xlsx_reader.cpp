/*
 * Streams the rows of a worksheet, and of the sheets it continues in, out of an XLSX workbook.
 * open_xlsx_source checks the archive, reads the sheet list, styles, shared texts and properties
 * whole, and gives them to an XlsxSource. Its pump inflates one chunk into expat, whose callbacks
 * build up a cell, place it in the current row and queue finished rows for next_batch. Callbacks
 * can't return errors, so they leave them in failure_, which pump reports. start pumps until the
 * first row has fixed the columns, so it must run before the source is used.
 */
#include "impexp/read/xlsx_reader.hpp"

#include <expat.h>
#include <fmt/format.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "impexp/read/xlsx_archive.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

// The most that one step inflates and parses. The buffer lies on the stack, and next_batch can
// queue more rows than it was asked for by what one chunk holds.
constexpr std::size_t kChunkBytes = 65536;

struct MemberCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// The parser is created without namespace handling, so names arrive with their prefix. Dropping it
// makes "x:row" match "row" and "r:id" match "id", whatever prefix the workbook chose.
std::string_view local_name(const XML_Char* name) {
  std::string_view text(name);
  const std::size_t colon = text.rfind(':');
  return colon == std::string_view::npos ? text : text.substr(colon + 1);
}

// Expat's list alternates names and values and ends with a null. The view returned points into
// expat's memory, which lasts only for the callback, so a value kept longer must be copied.
std::optional<std::string_view> attribute(const XML_Char** attributes, std::string_view wanted) {
  for (std::size_t index = 0; attributes[index] != nullptr; index += 2) {
    if (local_name(attributes[index]) == wanted) return std::string_view(attributes[index + 1]);
  }
  return std::nullopt;
}

// What a member's parse hands to its handlers.
struct XmlHandlers {
  std::function<void(std::string_view, const XML_Char**)> start;
  std::function<void(std::string_view)> end;
  // Expat may hand over one run of text in several calls, for example where a chunk ends, so a
  // handler must append. An empty function in any of the three is skipped.
  std::function<void(std::string_view)> text;
};

// One member of the archive, inflated chunk by chunk into expat.
class MemberParser {
 public:
  MemberParser(zip_t* archive, std::string name, XmlHandlers handlers)
      : archive_(archive), name_(std::move(name)), handlers_(std::move(handlers)) {}
  ~MemberParser() {
    if (parser_ != nullptr) XML_ParserFree(parser_);
  }
  // Expat keeps the address of this object for its callbacks, so a copy in another place would not
  // be the one they call.
  MemberParser(const MemberParser&) = delete;
  MemberParser& operator=(const MemberParser&) = delete;

  // Opens the member; false when the archive has none of that name.
  Expected<bool, std::string> open() {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat(archive_, name_.c_str(), ZIP_FL_NOCASE, &stat) != 0) return false;
    // The size limits were checked against this recorded size. step holds the bytes that really
    // come out to the same number.
    declared_ = stat.size;
    file_.reset(zip_fopen(archive_, name_.c_str(), ZIP_FL_NOCASE));
    if (!file_) return Unexpected<std::string>(std::string(zip_strerror(archive_)));
    parser_ = XML_ParserCreate(nullptr);
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, &MemberParser::on_start, &MemberParser::on_end);
    XML_SetCharacterDataHandler(parser_, &MemberParser::on_text);
    XML_SetStartDoctypeDeclHandler(parser_, &MemberParser::on_doctype);
    return true;
  }

  // Parses one more chunk; false at the end of the member.
  Expected<bool, std::string> step() {
    if (done_) return false;
    char chunk[kChunkBytes];
    const zip_int64_t count = zip_fread(file_.get(), chunk, sizeof chunk);
    if (count < 0) return Unexpected<std::string>(std::string(zip_file_strerror(file_.get())));
    inflated_ += static_cast<std::uint64_t>(count);
    // Without this count a directory entry that states too little would let a member past the
    // limits. The test comes before the chunk is parsed.
    if (inflated_ > declared_) {
      return Unexpected<std::string>(fmt::format("{} inflates past the size its directory entry records", name_));
    }
    // A read of zero bytes is the end. Expat is still called, with an empty last chunk, so that it
    // can report elements left open.
    const bool last = count == 0;
    if (XML_Parse(parser_, chunk, static_cast<int>(count), last ? XML_TRUE : XML_FALSE) == XML_STATUS_ERROR) {
      // Stopping the parser makes XML_Parse fail as well, so the reason set by on_doctype goes
      // before expat's general one.
      if (refusal_) return Unexpected<std::string>(*refusal_);
      return Unexpected<std::string>(fmt::format("{} at line {} of {}", XML_ErrorString(XML_GetErrorCode(parser_)),
                                                 XML_GetCurrentLineNumber(parser_), name_));
    }
    done_ = last;
    return !last;
  }

  Expected<void, std::string> run_to_end() {
    while (true) {
      auto more = step();
      if (!more) return Unexpected<std::string>(std::move(more).error());
      if (!*more) return {};
    }
  }

 private:
  static void on_start(void* self, const XML_Char* name, const XML_Char** attributes) {
    auto* parser = static_cast<MemberParser*>(self);
    if (parser->handlers_.start) parser->handlers_.start(local_name(name), attributes);
  }
  static void on_end(void* self, const XML_Char* name) {
    auto* parser = static_cast<MemberParser*>(self);
    if (parser->handlers_.end) parser->handlers_.end(local_name(name));
  }
  static void on_text(void* self, const XML_Char* text, int length) {
    auto* parser = static_cast<MemberParser*>(self);
    if (parser->handlers_.text) parser->handlers_.text(std::string_view(text, static_cast<std::size_t>(length)));
  }
  static void on_doctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    auto* parser = static_cast<MemberParser*>(self);
    parser->refusal_ = parser->name_ + " has a document type declaration, which workbooks never need";
    // The parse can't be resumed after this, and the XML_Parse call that is running returns an
    // error. Entities are declared inside a document type, so none that expand to large texts get
    // defined.
    XML_StopParser(parser->parser_, XML_FALSE);
  }

  zip_t* archive_;
  std::string name_;
  XmlHandlers handlers_;
  std::unique_ptr<zip_file_t, MemberCloser> file_;
  XML_Parser parser_ = nullptr;
  std::uint64_t declared_ = 0;
  std::uint64_t inflated_ = 0;
  bool done_ = false;
  std::optional<std::string> refusal_;
};

// An optional member that is missing counts as success with no handler called, so what the caller
// collects stays empty. The handlers run before this returns and may therefore refer to the
// caller's locals.
Expected<void, std::string> parse_member(zip_t* archive, const std::string& name, XmlHandlers handlers, bool required) {
  MemberParser parser(archive, name, std::move(handlers));
  auto opened = parser.open();
  if (!opened) return Unexpected<std::string>(std::move(opened).error());
  if (!*opened) {
    if (required) return Unexpected<std::string>(name + " is missing");
    return {};
  }
  return parser.run_to_end();
}

struct SheetEntry {
  std::string name;
  std::string part;  // archive member name
};

struct Workbook {
  ZipArchive archive;
  std::vector<SheetEntry> sheets;
  // Chooses the day from which serial dates are counted; see serial_date_text.
  bool date1904 = false;
};

// Targets are relative to xl/ unless they start with a slash, and names in the zip have none:
// "worksheets/sheet1.xml" gives "xl/worksheets/sheet1.xml", and "/xl/a.xml" gives "xl/a.xml".
std::string resolve_part(std::string_view target) {
  if (target.starts_with('/')) return std::string(target.substr(1));
  return "xl/" + std::string(target);
}

Result<Workbook> open_workbook(const std::filesystem::path& path, const ReadLimits& limits) {
  // The check opens and closes the archive on its own, so the file is opened again below once it
  // has passed.
  auto checked = check_xlsx_archive(path, limits);
  if (!checked) return fail(std::move(checked).error());
  auto archive = open_workbook_archive(path);
  if (!archive) return fail(std::move(archive).error());
  Workbook book;
  book.archive = std::move(*archive);
  std::vector<std::pair<std::string, std::string>> named;  // name, relationship id
  auto workbook = parse_member(book.archive.get(), "xl/workbook.xml",
                               {[&](std::string_view element, const XML_Char** attributes) {
                                  if (element == "sheet") {
                                    // The sheet list names a relationship, not a file, so the
                                    // pairs wait here until the relations are read. The attribute
                                    // sheetId doesn't match "id", because whole local names are
                                    // compared.
                                    named.emplace_back(std::string(attribute(attributes, "name").value_or("")),
                                                       std::string(attribute(attributes, "id").value_or("")));
                                  } else if (element == "workbookPr") {
                                    const auto flag = attribute(attributes, "date1904");
                                    book.date1904 = flag && (*flag == "1" || *flag == "true");
                                  }
                                },
                                {},
                                {}},
                               true);
  if (!workbook) return fail(AppError::query("couldn't open the workbook: " + workbook.error()));
  std::map<std::string, std::string, std::less<>> targets;
  auto relations = parse_member(book.archive.get(), "xl/_rels/workbook.xml.rels",
                                {[&](std::string_view element, const XML_Char** attributes) {
                                   if (element != "Relationship") return;
                                   targets[std::string(attribute(attributes, "Id").value_or(""))] =
                                       std::string(attribute(attributes, "Target").value_or(""));
                                 },
                                 {},
                                 {}},
                                true);
  if (!relations) return fail(AppError::query("couldn't open the workbook: " + relations.error()));
  // Going through `named` and not the map keeps the workbook's sheet order, on which the choice of
  // the first sheet rests.
  for (auto& [name, id] : named) {
    const auto target = targets.find(id);
    if (target == targets.end()) {
      return fail(AppError::query(fmt::format("couldn't open the workbook: sheet {} has no part", name)));
    }
    book.sheets.push_back({std::move(name), resolve_part(target->second)});
  }
  return book;
}

// What a cell's number format makes of its number.
// An instant is a date and time whose format quotes "UTC", as the export
// writes a value that carried its offset: read back with that offset.
enum class NumberShown : std::uint8_t { number, date, instant, duration };

// Built-in formats 14 to 22, 45 and 47 show dates and times; 46 ([h]:mm:ss)
// an elapsed time.
NumberShown builtin_format(unsigned id) {
  if (id == 46) return NumberShown::duration;
  return (id >= 14 && id <= 22) || id == 45 || id == 47 ? NumberShown::date : NumberShown::number;
}

// A custom format shows an elapsed time when it holds [h], [m] or [s], and a
// date or time when, outside quotes, escapes and brackets, it holds one of
// the letters d, m, y, h or s.
NumberShown custom_format(std::string_view code) {
  // For example yyyy-mm-dd hh:mm "UTC" gives an instant, while 0.0 "days" stays a number because
  // its letters are quoted.
  bool quoted = false;
  bool date = false;
  bool utc = false;
  for (std::size_t index = 0; index < code.size(); ++index) {
    const char byte = code[index];
    if (quoted) {
      quoted = byte != '"';
    } else if (code.substr(index).starts_with("\"UTC\"")) {
      // This branch comes before the one for a plain quote, which would step over the text unseen.
      // The mark is five characters with its quotes: four here and one from the loop.
      utc = true;
      index += 4;
    } else if (byte == '[') {
      const std::size_t close = code.find(']', index);
      if (close == std::string_view::npos) break;
      const std::string inside = ascii_lowered(code.substr(index + 1, close - index - 1));
      // One letter repeated passes, so [hh] counts like [h]. Other brackets, such as [Red], are
      // stepped over whole and their letters mean nothing.
      if (!inside.empty() && inside.find_first_not_of(inside[0]) == std::string::npos &&
          (inside[0] == 'h' || inside[0] == 'm' || inside[0] == 's')) {
        return NumberShown::duration;
      }
      index = close;
    } else if (byte == '"') {
      quoted = true;
    } else if (byte == '\\' || byte == '_' || byte == '*') {
      // These three act on the character after them, so that one is no date letter: \d shows a
      // plain d.
      ++index;
    } else if (is_one_of(std::string_view(&byte, 1), {"d", "D", "m", "M", "y", "Y", "h", "H", "s", "S"})) {
      date = true;
    }
  }
  if (!date) return NumberShown::number;
  return utc ? NumberShown::instant : NumberShown::date;
}

// Style index -> what its number format shows.
Expected<std::vector<NumberShown>, std::string> read_date_styles(zip_t* archive) {
  // Filled from numFmt elements, which a style sheet holds before its cellXfs, so the lookup for
  // an xf finds them.
  std::map<unsigned, NumberShown> custom;
  std::vector<NumberShown> styles;
  bool in_cell_xfs = false;
  auto parsed = parse_member(
      archive, "xl/styles.xml",
      {[&](std::string_view element, const XML_Char** attributes) {
         if (element == "numFmt") {
           const auto id = parse_plain_unsigned(attribute(attributes, "numFmtId").value_or(""), 1000000);
           if (id) {
             custom[static_cast<unsigned>(*id)] = custom_format(attribute(attributes, "formatCode").value_or(""));
           }
         } else if (element == "cellXfs") {
           // Cells point into the xf list inside cellXfs. The xf elements of cellStyleXfs come
           // from another list, and taking them too would shift each index.
           in_cell_xfs = true;
         } else if (element == "xf" && in_cell_xfs) {
           const auto id = static_cast<unsigned>(
               parse_plain_unsigned(attribute(attributes, "numFmtId").value_or("0"), 1000000).value_or(0));
           const auto found = custom.find(id);
           // A format defined in the workbook goes before the built-in one of the same number.
           // Each xf adds an entry, even when its number can't be read, so positions stay in step
           // with the cells' style indexes.
           styles.push_back(found != custom.end() ? found->second : builtin_format(id));
         }
       },
       [&](std::string_view element) {
         if (element == "cellXfs") in_cell_xfs = false;
       },
       {}},
      false);
  if (!parsed) return Unexpected<std::string>(std::move(parsed).error());
  return styles;
}

// A character XML can't carry, a carriage return among them, is written
// "_xHHHH_" (its code in four hex digits), and "_x005F_" is the underscore
// that would otherwise start one.
std::string decode_character_escapes(std::string text) {
  if (text.find("_x") == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    // An escape is seven characters, with its closing underscore at at + 6. The length is tested
    // before that character is read.
    const bool escape = text.compare(at, 2, "_x") == 0 && at + 7 <= text.size() && text[at + 6] == '_' &&
                        std::all_of(text.begin() + static_cast<std::ptrdiff_t>(at + 2),
                                    text.begin() + static_cast<std::ptrdiff_t>(at + 6),
                                    [](char byte) { return std::isxdigit(static_cast<unsigned char>(byte)) != 0; });
    if (!escape) {
      // Only one character is passed over, so an escape that starts at the next one is still
      // found.
      out += text[at++];
      continue;
    }
    append_utf8(out, static_cast<char32_t>(std::stoul(text.substr(at + 2, 4), nullptr, 16)));
    // The decoded character isn't looked at again: "_x005F_x000D_" becomes an underscore followed
    // by the plain text "x000D_", and not a carriage return.
    at += 7;
  }
  return out;
}

// Cells refer to these texts by position, so each si adds exactly one, an empty one too. A rich
// text has several t elements in its si, and they are joined. Reading guides inside rPh are left
// out, as they are not part of the cell's text.
Expected<std::vector<std::string>, std::string> read_shared_strings(zip_t* archive, std::uint64_t cell_limit) {
  std::vector<std::string> strings;
  bool in_item = false;
  int phonetic = 0;
  bool in_text = false;
  std::string current;
  bool too_long = false;
  auto parsed = parse_member(archive, "xl/sharedStrings.xml",
                             {[&](std::string_view element, const XML_Char**) {
                                if (element == "si") {
                                  in_item = true;
                                  current.clear();
                                } else if (element == "rPh") {
                                  ++phonetic;
                                } else if (element == "t" && in_item && phonetic == 0) {
                                  in_text = true;
                                }
                              },
                              [&](std::string_view element) {
                                if (element == "si") {
                                  in_item = false;
                                  strings.push_back(decode_character_escapes(std::move(current)));
                                  current.clear();
                                } else if (element == "rPh") {
                                  --phonetic;
                                } else if (element == "t") {
                                  in_text = false;
                                }
                              },
                              [&](std::string_view text) {
                                if (!in_text) return;
                                // Tested before appending, so `current` stays within the limit
                                // whatever the member holds. The flag is turned into an error
                                // after the parse, since a handler can't stop it.
                                if (current.size() + text.size() > cell_limit) {
                                  too_long = true;
                                  return;
                                }
                                current.append(text);
                              }},
                             false);
  if (!parsed) return Unexpected<std::string>(std::move(parsed).error());
  if (too_long) return Unexpected<std::string>(std::string("a shared text is larger than the cell limit"));
  return strings;
}

// The workbook's custom properties that Pelmar writes (their names begin so); others are no concern of an import.
Expected<std::map<std::string, std::string, std::less<>>, std::string> read_pelmar_properties(zip_t* archive) {
  constexpr std::size_t kKeptProperties = 100000;
  constexpr std::size_t kPropertyBytes = 512;
  std::map<std::string, std::string, std::less<>> kept;
  std::optional<std::string> name;
  std::string value;
  // Tells a property's value from the space around it: the root is depth 1, the property 2 and the
  // typed value inside it 3. Indentation at depth 2 is not collected.
  int depth = 0;
  auto parsed = parse_member(
      archive, "docProps/custom.xml",
      {[&](std::string_view element, const XML_Char** attributes) {
         ++depth;
         if (element != "property") return;
         const std::string_view named = attribute(attributes, "name").value_or("");
         name.reset();
         value.clear();
         if (named.starts_with("Pelmar: ") && named.size() <= kPropertyBytes && kept.size() < kKeptProperties)
           name = std::string(named);
       },
       [&](std::string_view element) {
         --depth;
         if (element != "property" || !name) return;
         kept[std::move(*name)] = std::move(value);
         // Moving out of the optional leaves it engaged, so it has to be reset or later text would
         // still be collected.
         name.reset();
       },
       [&](std::string_view text) {
         if (name && depth >= 3 && value.size() + text.size() <= kPropertyBytes) value.append(text);
       }},
      false);
  if (!parsed) return Unexpected<std::string>(std::move(parsed).error());
  return kept;
}

// "C12" -> column 3 (from 1) and row 12; zeros where a part is missing.
std::pair<std::uint64_t, std::uint64_t> cell_position(std::string_view reference) {
  // Letters count in base 26 with digits 1 to 26: "AB12" gives 1 * 26 + 2 = 28 and row 12. The
  // bound on column ends the loop long before 64 bits could overflow.
  std::uint64_t column = 0;
  std::size_t index = 0;
  while (index < reference.size() && is_ascii_letter(reference[index]) && column < (1ULL << 40)) {
    column = column * 26 + static_cast<std::uint64_t>(ascii_upper(reference[index]) - 'A' + 1);
    ++index;
  }
  const auto row = parse_plain_unsigned(reference.substr(index), 1ULL << 40);
  return {column, row.value_or(0)};
}

std::string sheet_quoted(std::string_view text) { return quoted_option_text(text); }

// Column 3 (from 1) and row 12 -> "C12".
std::string cell_reference(std::uint64_t column, std::uint64_t row) {
  // The reverse of cell_position. One is taken off before each division because the letters have
  // no zero: 28 gives 27 % 26 = 1, a B, then 27 / 26 = 1, an A, so "AB".
  std::string letters;
  for (; column > 0; column = (column - 1) / 26)
    letters.insert(letters.begin(), static_cast<char>('A' + (column - 1) % 26));
  return letters + std::to_string(row);
}

// A number cell's digits a double would round stay text (a DECIMAL's or a
// bigint's digits, as the export writes them); 17 significant digits are a
// double written out in full, and read as that double.
bool double_keeps_cell_digits(double number, std::string_view text) {
  if (double_holds_text(number, text)) return true;
  const std::optional<DecimalDigits> wanted = decimal_digits(text);
  if (!wanted) return true;
  std::array<char, 40> full{};
  // Seventeen digits tell any two doubles apart. "0.10000000000000001" is 0.1 written so and stays
  // a number, while "12345678901234567890" has digits that this output lacks and stays text. The
  // buffer has room for the digits with sign, point and exponent.
  const auto written = std::to_chars(full.data(), full.data() + full.size(), number, std::chars_format::general, 17);
  return decimal_digits(std::string_view(full.data(), written.ptr)) == wanted;
}

// Error cells are read as NULL; the warning names the first of them.
constexpr std::size_t kErrorCellsNamed = 10;

// The range the sheet says it fills. The defaults serve a sheet without one: it starts at A1, and
// last_row stays empty because the number of rows isn't known.
struct Dimension {
  std::uint64_t first_row = 1;
  std::uint64_t first_column = 1;
  std::optional<std::uint64_t> last_row;
};

class XlsxSource final : public RowSource {
 public:
  XlsxSource(Workbook book, SheetEntry sheet, std::vector<NumberShown> date_styles, std::vector<std::string> strings,
             ReadOptions options, std::uint64_t file_bytes, std::map<std::string, std::string, std::less<>> properties)
      : book_(std::move(book)),
        sheet_(std::move(sheet)),
        date_styles_(std::move(date_styles)),
        strings_(std::move(strings)),
        options_(std::move(options)),
        file_bytes_(file_bytes),
        properties_(std::move(properties)) {}

  // Reads up to the first row, which fixes the columns.
  Result<void> start() {
    if (auto opened = open_sheet(); !opened) return opened;
    // Must come before the first pump: a sheet without rows could already lead on to the next, and
    // sheet_ would no longer be the one chosen.
    note_unread_sheets();
    while (!columns_fixed_ && !ended_) {
      auto more = pump();
      if (!more) return more;
    }
    // The sheet ended without a single row: there are no columns, and the row count is known to be
    // zero.
    if (!columns_fixed_) {
      columns_fixed_ = true;
      data_rows_ = 0;
    }
    return {};
  }

  const std::vector<std::string>& columns() const override { return columns_; }

  Result<std::vector<ImportRow>> next_batch(std::size_t max) override {
    // A chunk may complete no row or many, so pumping goes on until enough are queued or the
    // sheets end. Rows beyond max wait in the queue for the next call, and an empty batch for a
    // max above zero means the end.
    while (queue_.size() < max && !ended_) {
      auto more = pump();
      if (!more) return fail(std::move(more).error());
    }
    std::vector<ImportRow> batch;
    batch.reserve(std::min({max, queue_.size(), kRowBatchReserveCap}));
    while (batch.size() < max && !queue_.empty()) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
      ++delivered_;
    }
    return batch;
  }

  std::uint64_t bytes_done() const override {
    if (!data_rows_ || *data_rows_ == 0) return 0;
    // Progress is the share of rows delivered, applied to the file's size: 50 of 200 rows in a
    // file of 8000 bytes give 2000. The row count comes from the sheet's stated range, which may
    // be too small, hence the cap at the file's size.
    const double share = static_cast<double>(delivered_) / static_cast<double>(*data_rows_);
    return std::min(file_bytes_, static_cast<std::uint64_t>(share * static_cast<double>(file_bytes_)));
  }
  std::optional<std::uint64_t> total_bytes() const override {
    if (!data_rows_ || *data_rows_ == 0) return std::nullopt;
    return file_bytes_;
  }
  std::optional<std::uint64_t> total_rows() const override { return data_rows_; }
  std::vector<std::string> warnings() const override {
    // Built afresh from the counters on each call, so the list is complete only after the last
    // batch has been read.
    std::vector<std::string> out = said_;
    for (const auto& [column, cells] : cut_cells_) {
      if (column >= columns_.size()) continue;
      out.push_back(
          fmt::format("column {}: {} {} cut to Excel's 32,767 characters when Pelmar wrote this workbook, "
                      "and {} loaded so; export the table as CSV or Parquet to keep every character",
                      columns_[column], cells, cells == 1 ? "text was" : "texts were", cells == 1 ? "is" : "are"));
    }
    if (error_cells_ == 0) return out;
    std::string named;
    for (const std::string& cell : error_cells_named_) named += (named.empty() ? "" : ", ") + cell;
    // Twelve error cells give ten names and "and 2 more".
    if (error_cells_ > error_cells_named_.size())
      named += fmt::format(" and {} more", error_cells_ - error_cells_named_.size());
    out.push_back(fmt::format("sheet {}: error cells were read as NULL: {}", sheet_quoted(sheet_.name), named));
    return out;
  }

 private:
  AppError sheet_error(std::string_view reason) const {
    return AppError::query(fmt::format("couldn't read sheet {}: {}", sheet_quoted(sheet_.name), reason));
  }

  // One more chunk of the sheet; the handlers fill the queue.
  Result<void> pump() {
    auto more = parser_->step();
    // When the parser fails after a handler already has, the handler's error is the earlier and
    // more exact one, so it goes first.
    if (!more) return fail(failure_ ? std::move(*failure_) : sheet_error(more.error()));
    // Handlers don't stop the parser, so a step can succeed and still leave a failure behind.
    if (failure_) return fail(std::move(*failure_));
    if (!*more) {
      // A row is closed by the first cell of the next one, and the last row has none after it, so
      // it is closed here.
      finish_row();
      if (failure_) return fail(std::move(*failure_));
      // Going on happens here, after step has returned, because open_sheet replaces the parser and
      // so destroys the one that was running.
      if (auto next = continuation()) return go_on_in(std::move(*next));
      ended_ = true;
    }
    return {};
  }

  Result<void> open_sheet() {
    // The handlers hold `this`, so the source must not move once a sheet is open. open_xlsx_source
    // keeps it behind a pointer.
    parser_ = std::make_unique<MemberParser>(
        book_.archive.get(), sheet_.part,
        XmlHandlers{[this](std::string_view element, const XML_Char** attributes) { on_start(element, attributes); },
                    [this](std::string_view element) { on_end(element); },
                    [this](std::string_view text) {
                      // Appending stops once the value is over the limit, not just before it, so
                      // that place_cell still finds it too large and refuses it.
                      if (in_value_ && value_.size() <= options_.limits.field_bytes) value_.append(text);
                    }});
    auto opened = parser_->open();
    if (!opened) return fail(sheet_error(opened.error()));
    if (!*opened) return fail(sheet_error("its part is missing"));
    // continuation looks here to avoid reading a sheet twice.
    visited_.push_back(sheet_.name);
    // "<prefix><column from 1> <sheet>"
    for (auto at = properties_.lower_bound(kXlsxCutCellsProperty);
         at != properties_.end() && at->first.starts_with(kXlsxCutCellsProperty); ++at) {
      // The first space ends the number, so a sheet's name may hold spaces itself: "3 Sales North"
      // is column 3, index 2, of the sheet "Sales North".
      const std::string_view rest = std::string_view(at->first).substr(kXlsxCutCellsProperty.size());
      const std::size_t space = rest.find(' ');
      if (space == std::string_view::npos || rest.substr(space + 1) != sheet_.name) continue;
      const auto column = parse_plain_unsigned(rest.substr(0, space), options_.limits.max_columns);
      // Counts are added up because each sheet of a continued table has its own. A count that
      // can't be read still stands for at least one text.
      if (column && *column > 0)
        cut_cells_[static_cast<std::size_t>(*column - 1)] += parse_plain_unsigned(at->second, 1ULL << 40).value_or(1);
    }
    return {};
  }

  // With no sheet chosen only the first is read, with those a workbook of ours says its rows go on in; other
  // sheets would be left out without a word.
  void note_unread_sheets() {
    if (options_.sheet) return;
    // Follows the same links as continuation, but only to count the sheets. The walk ends at a
    // name already in the chain, so sheets that point at each other can't keep it going, and at a
    // name the workbook lacks.
    std::vector<std::string_view> chain = {sheet_.name};
    for (auto named = properties_.find(std::string(kXlsxContinuesProperty) + sheet_.name);
         options_.header && named != properties_.end() && std::ranges::find(chain, named->second) == chain.end() &&
         std::ranges::any_of(book_.sheets, [&](const SheetEntry& sheet) { return sheet.name == named->second; });
         named = properties_.find(std::string(kXlsxContinuesProperty) + named->second)) {
      chain.push_back(named->second);
    }
    const std::size_t count = book_.sheets.size();
    // Nothing is left unread when the chain covers the whole workbook. With three sheets and the
    // first going on in the second, the message names one further sheet as read.
    if (chain.size() >= count) return;
    said_.push_back(chain.size() == 1
                        ? fmt::format("the workbook has {} sheets; only the first, \u201c{}\u201d, was read: import "
                                      "the others one by one",
                                      count, sheet_.name)
                        : fmt::format("the workbook has {} sheets; only the first, \u201c{}\u201d, and the {} its "
                                      "rows go on in were read: import the others one by one",
                                      count, sheet_.name, chain.size() - 1));
  }

  // The sheet a full one of ours goes on in, when the header says where its rows are.
  std::optional<SheetEntry> continuation() {
    // Without a header there is nothing to compare the next sheet's first row with, and that row
    // would be loaded as data.
    if (!options_.header) return std::nullopt;
    const auto named = properties_.find(std::string(kXlsxContinuesProperty) + sheet_.name);
    if (named == properties_.end()) return std::nullopt;
    // Two sheets that name each other would otherwise be read in turn without end.
    if (std::ranges::find(visited_, named->second) != visited_.end()) return std::nullopt;
    for (const SheetEntry& sheet : book_.sheets) {
      if (sheet.name == named->second) return sheet;
    }
    said_.push_back(
        fmt::format("sheet {} says its rows go on in sheet {}, which the workbook doesn't have; only the "
                    "rows up to there were read",
                    sheet_quoted(sheet_.name), sheet_quoted(named->second)));
    return std::nullopt;
  }

  // The rows of the next sheet follow, under its copy of the header.
  Result<void> go_on_in(SheetEntry next) {
    sheet_ = std::move(next);
    // Range and positions belong to one sheet and start over. The columns, the row count and the
    // number of cells carry on, so the cell limit covers the continued sheets together.
    dimension_ = Dimension{};
    row_number_ = 0;
    next_column_ = 1;
    header_pending_ = true;
    return open_sheet();
  }

  void on_start(std::string_view element, const XML_Char** attributes) {
    // The rest of the chunk still arrives after a failure. Ignoring it keeps the first error from
    // being replaced.
    if (failure_) return;
    if (element == "dimension") {
      const std::string_view range = attribute(attributes, "ref").value_or("");
      const std::size_t colon = range.find(':');
      const auto [first_column, first_row] = cell_position(range.substr(0, colon));
      dimension_.first_column = std::max<std::uint64_t>(first_column, 1);
      dimension_.first_row = std::max<std::uint64_t>(first_row, 1);
      // A range of one cell has no colon and is both start and end.
      const auto last = colon == std::string_view::npos ? cell_position(range) : cell_position(range.substr(colon + 1));
      dimension_.last_row = last.second;
      // Only for a continued sheet, and only when a count was already known. The header row isn't
      // counted: A1:C11 adds 11 - 1 = 10.
      if (header_pending_ && data_rows_ && last.second > dimension_.first_row)
        *data_rows_ += last.second - dimension_.first_row;
    } else if (element == "row") {
      const auto number = parse_plain_unsigned(attribute(attributes, "r").value_or(""), 1ULL << 40);
      // A row without a number follows the one before it.
      row_number_ = number.value_or(row_number_ + 1);
      next_column_ = dimension_.first_column;
    } else if (element == "c") {
      const auto reference = attribute(attributes, "r");
      std::uint64_t column = next_column_;
      std::uint64_t row = row_number_;
      if (reference) {
        const auto [at_column, at_row] = cell_position(*reference);
        // A cell's own reference goes before the running position, and either part of it may be
        // missing. next_column_ is then set from the result, so cells without a reference go on
        // from there.
        if (at_column > 0) column = at_column;
        if (at_row > 0) row = at_row;
      }
      next_column_ = column + 1;
      cell_row_ = row;
      cell_column_ = column;
      cell_type_ = std::string(attribute(attributes, "t").value_or("n"));
      const auto style = parse_plain_unsigned(attribute(attributes, "s").value_or("0"), 1ULL << 32);
      // A style index that is missing from the list, as all are in a workbook without styles,
      // means a plain number.
      cell_shown_ = style && *style < date_styles_.size() ? date_styles_[*style] : NumberShown::number;
      value_.clear();
      // Kept apart from value_ so that an empty text and a cell without any value stay different:
      // the first is a string, the second NULL.
      has_value_ = false;
    } else if (element == "v" || (element == "t" && cell_type_ == "inlineStr" && phonetic_ == 0)) {
      // The end of this element clears the flag but not value_, so the several t elements of a
      // rich inline text add up.
      in_value_ = true;
      has_value_ = true;
    } else if (element == "rPh") {
      ++phonetic_;
    }
  }

  void on_end(std::string_view element) {
    if (failure_) return;
    if (element == "v" || element == "t") {
      in_value_ = false;
    } else if (element == "rPh") {
      --phonetic_;
    } else if (element == "c") {
      // The cell is placed at its end because its value arrives only after the start tag with its
      // type and style.
      place_cell();
    }
  }

  // The cell's value, or why it can't be read as its type.
  Expected<ImportValue, std::string> cell_value() {
    if (!has_value_) return ImportValue();
    // Trimmed for reading numbers, indexes and flags. Text cells below take value_ with its
    // spaces.
    const std::string_view held = trim_ascii_space(value_);
    if (cell_type_ == "s") {
      const auto index = parse_plain_unsigned(held, 1ULL << 40);
      if (!index) return refused("a shared-text cell holding {}, which is no index");
      // The index comes from the file, so it is checked before it is used on strings_.
      if (*index >= strings_.size()) {
        return Unexpected<std::string>(
            fmt::format("it refers to shared text {}, and the workbook has {}", *index,
                        strings_.empty() ? std::string("none") : std::to_string(strings_.size())));
      }
      return ImportValue(strings_[*index]);
    }
    // Decoded here and not piece by piece, since an escape may be split between two text calls.
    // Shared texts were decoded when they were read.
    if (cell_type_ == "str" || cell_type_ == "inlineStr") return ImportValue(decode_character_escapes(value_));
    if (cell_type_ == "d") return ImportValue(value_);
    if (cell_type_ == "b") {
      if (held == "1" || held == "true") return ImportValue(true);
      if (held == "0" || held == "false") return ImportValue(false);
      return refused("a boolean cell holding {}, which is neither 0 nor 1");
    }
    if (cell_type_ == "e") {
      note_error_cell(held);
      return ImportValue();
    }
    char* end = nullptr;
    const std::string copy(held);
    const double number = std::strtod(copy.c_str(), &end);
    // strtod must use up the whole text. "12abc" stops after the 12, so the cell is kept as text
    // and not cut to a number.
    if (copy.empty() || end != copy.c_str() + copy.size()) return ImportValue(value_);
    const std::optional<DecimalDigits> digits = decimal_digits(held);
    // 1e999 becomes infinity, and 1e-400 becomes 0 although its digits say it isn't. Both are
    // refused because the value would be lost.
    if (!std::isfinite(number) || (number == 0 && digits && !digits->digits.empty()))
      return refused("a number cell holding {}, beyond the range of a number");
    if (cell_shown_ == NumberShown::duration) return ImportValue(number);
    if (cell_shown_ == NumberShown::date) {
      if (auto date = serial_date_text(number, book_.date1904)) return ImportValue(std::move(*date));
      // A serial outside the calendar is still a number, so it is kept as one.
      return ImportValue(number);
    }
    if (cell_shown_ == NumberShown::instant) {
      auto moment = serial_date_text(number, book_.date1904);
      if (!moment) return ImportValue(number);
      // serial_date_text leaves out the time at midnight and then gives ten characters. The offset
      // needs a time before it.
      if (moment->size() == 10) *moment += " 00:00:00";
      return ImportValue(*moment + "+00:00");
    }
    if (!double_keeps_cell_digits(number, held)) return ImportValue(copy);
    // -0 is no integer: the sign would be lost.
    if (std::trunc(number) == number && std::fabs(number) < 9e15 && !(number == 0 && std::signbit(number))) {
      // Below 9e15, which is less than 2^53, a whole double is exact, so the conversion changes
      // nothing.
      return ImportValue(static_cast<std::int64_t>(number));
    }
    return ImportValue(number);
  }

  // The held text, cut short in the message.
  Unexpected<std::string> refused(std::string_view pattern) const {
    // Counted in characters, not bytes, so the cut never splits one in the middle.
    constexpr std::size_t kShownChars = 40;
    const std::string_view held = trim_ascii_space(value_);
    std::string shown = quoted_option_text(first_chars(held, kShownChars));
    if (count_chars(held) > kShownChars) shown += "\u2026";
    return Unexpected<std::string>("it is " + fmt::format(fmt::runtime(pattern), shown));
  }

  void note_error_cell(std::string_view code) {
    // Only the first few are named, so a sheet full of errors doesn't fill memory with names; the
    // count goes on.
    if (error_cells_named_.size() < kErrorCellsNamed)
      error_cells_named_.push_back(fmt::format("{} ({})", cell_reference(cell_column_, cell_row_), code));
    ++error_cells_;
  }

  void place_cell() {
    const ReadLimits& limits = options_.limits;
    // Cells without a value count too, and the test comes before any other work on the cell.
    if (++cells_ > limits.sheet_cells) {
      failure_ =
          AppError::query(fmt::format("sheet {} has more than {} cells (the limit) \u2014 save it as CSV and "
                                      "import that",
                                      sheet_quoted(sheet_.name), limits.sheet_cells));
      return;
    }
    // A new row is noticed by its first cell's row number, so a row without cells never becomes
    // one. finish_row can fail on a continued sheet's header, which is why failure_ is tested
    // next.
    if (current_ && current_row_number_ != cell_row_) finish_row();
    if (failure_) return;
    // Positions count from the range's first column: in B2:D9 a cell in column D, number 4, gets
    // position 4 - 2 = 2.
    const std::uint64_t position = cell_column_ > dimension_.first_column ? cell_column_ - dimension_.first_column : 0;
    // Tested before the row is resized below, so that one cell far to the right can't make the row
    // huge.
    if (position >= limits.max_columns) {
      failure_ = AppError::query(
          fmt::format("sheet {} has more than {} columns (the limit)", sheet_quoted(sheet_.name), limits.max_columns));
      return;
    }
    auto read = cell_value();
    if (!read) {
      failure_ = sheet_error(fmt::format("cell {}: {}", cell_reference(cell_column_, cell_row_), read.error()));
      return;
    }
    ImportValue value = std::move(*read);
    if (const auto* text = std::get_if<std::string>(&value); text != nullptr && text->size() > limits.field_bytes) {
      failure_ = AppError::query(fmt::format("a cell of sheet {} is larger than the {} limit",
                                             sheet_quoted(sheet_.name), limit_text(limits.field_bytes)));
      return;
    }
    if (!current_) {
      current_.emplace();
      current_row_number_ = cell_row_;
    }
    // The row grows to reach the cell, and positions skipped on the way stay NULL. A second cell
    // at the same place replaces the first.
    if (current_->size() < position + 1) current_->resize(position + 1);
    (*current_)[position] = std::move(value);
  }

  void finish_row() {
    if (!current_) return;
    ImportRow row = std::move(*current_);
    // Cleared at once, before any of the returns below, so the next cell starts a new row
    // whichever way this one goes.
    current_.reset();
    if (header_pending_) {
      header_pending_ = false;
      std::vector<std::string> header;
      for (const ImportValue& value : row) header.push_back(cell_text(value).value_or(std::string()));
      // Both headers go through the same naming, so blank or repeated names compare equal when the
      // cells do.
      if (make_column_names(header, header.size()) != columns_) {
        failure_ =
            AppError::query(fmt::format("sheet {} goes on from sheet {}, but its first row is another "
                                        "header; import the sheets one by one",
                                        sheet_quoted(sheet_.name), sheet_quoted(visited_.front())));
      }
      return;
    }
    if (!columns_fixed_) {
      columns_fixed_ = true;
      // A1:C11 gives 11 rows, and 10 once the header is taken off. Without a usable range the span
      // is 0, and with a header data_rows_ then stays empty.
      const std::uint64_t span = dimension_.last_row && *dimension_.last_row >= dimension_.first_row
                                     ? *dimension_.last_row - dimension_.first_row + 1
                                     : 0;
      column_count_ = row.size();
      if (options_.header) {
        std::vector<std::string> header;
        for (const ImportValue& value : row) header.push_back(cell_text(value).value_or(std::string()));
        columns_ = make_column_names(header, header.size());
        if (span > 0) data_rows_ = span - 1;
        return;
      }
      // Without a header the first row is data too: it only sets the width here and goes on to be
      // queued below.
      columns_ = make_column_names(std::nullopt, column_count_);
      data_rows_ = span;
    }
    const bool empty = std::all_of(
        row.begin(), row.end(), [](const ImportValue& value) { return std::holds_alternative<std::monostate>(value); });
    // A row in which no cell holds a value is dropped and doesn't reach the queue.
    if (empty) return;
    // Each row gets the width of the first one: shorter rows are filled with NULL, and cells
    // beyond that width are dropped.
    row.resize(column_count_);
    queue_.push_back(std::move(row));
  }

  // Declared before parser_ and so destroyed after it: the open member is closed before the
  // archive it belongs to.
  Workbook book_;
  SheetEntry sheet_;
  std::vector<NumberShown> date_styles_;
  std::vector<std::string> strings_;
  ReadOptions options_;
  std::uint64_t file_bytes_ = 0;
  std::map<std::string, std::string, std::less<>> properties_;
  std::unique_ptr<MemberParser> parser_;
  std::vector<std::string> visited_;                // the sheets read, in order
  bool header_pending_ = false;                     // the next row is a continued sheet's header
  std::map<std::size_t, std::uint64_t> cut_cells_;  // column -> texts the writer cut
  std::vector<std::string> said_;

  Dimension dimension_;
  std::vector<std::string> columns_;
  std::size_t column_count_ = 0;
  bool columns_fixed_ = false;
  std::optional<std::uint64_t> data_rows_;
  std::deque<ImportRow> queue_;
  std::uint64_t delivered_ = 0;
  bool ended_ = false;
  // Set by the handlers and taken by pump. While it is set, on_start and on_end do nothing.
  std::optional<AppError> failure_;

  std::uint64_t row_number_ = 0;
  std::uint64_t next_column_ = 1;
  std::uint64_t cells_ = 0;
  std::uint64_t cell_row_ = 0;
  std::uint64_t cell_column_ = 0;
  std::string cell_type_;
  NumberShown cell_shown_ = NumberShown::number;
  std::string value_;
  bool in_value_ = false;
  bool has_value_ = false;
  int phonetic_ = 0;
  // Empty between rows, which is how finish_row knows that there is nothing to close.
  std::optional<ImportRow> current_;
  std::uint64_t current_row_number_ = 0;
  std::vector<std::string> error_cells_named_;
  std::uint64_t error_cells_ = 0;
};

}  // namespace

std::optional<std::string> serial_date_text(double serial, bool date1904) {
  // The range also keeps the product below far inside 64 bits.
  if (!std::isfinite(serial) || serial < (date1904 ? 0.0 : 1.0) || serial > 2958466.0) return std::nullopt;
  // Rounding the whole serial before splitting it lets a time just short of midnight carry into
  // the next day: 1.999999999999 gives day 2 and no time, never 24:00:00.
  auto milliseconds = static_cast<std::int64_t>(std::llround(serial * 86400000.0));
  std::int64_t day_count = milliseconds / 86400000;
  milliseconds %= 86400000;
  using namespace std::chrono;
  // 1900 system: serial 60 is the 29th of February 1900 that never was.
  sys_days base = date1904 ? sys_days(year{1904} / January / 1) : sys_days(year{1899} / December / 30);
  if (!date1904 && day_count < 61) {
    if (day_count == 60) return std::nullopt;
    // Before the missing day serials run one behind: 1 is 1900-01-01 and 59 is 1900-02-28, both
    // counted from 1899-12-31. From 61, which is 1900-03-01, the base of 1899-12-30 fits.
    base += days{1};
  }
  const year_month_day date(base + days{day_count});
  const std::string day_text = fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()),
                                           static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  // A whole day is given without a time, and cell_value tells it by its length. Serial 45000.5
  // goes on to "2023-03-15 12:00:00".
  if (milliseconds == 0) return day_text;
  const std::int64_t seconds = milliseconds / 1000;
  const std::string time_text =
      fmt::format("{} {:02}:{:02}:{:02}", day_text, seconds / 3600, seconds / 60 % 60, seconds % 60);
  if (milliseconds % 1000 == 0) return time_text;
  return fmt::format("{}.{:03}", time_text, milliseconds % 1000);
}

Result<std::vector<std::string>> list_workbook_sheets(const std::filesystem::path& path, const ReadLimits& limits) {
  // Goes through the same checks as an import, so a workbook over the limits is refused here too.
  auto book = open_workbook(path, limits);
  if (!book) return fail(std::move(book).error());
  std::vector<std::string> names;
  for (const SheetEntry& sheet : book->sheets) names.push_back(sheet.name);
  return names;
}

Result<std::unique_ptr<RowSource>> open_xlsx_source(const std::filesystem::path& path, const ReadOptions& options) {
  auto book = open_workbook(path, options.limits);
  if (!book) return fail(std::move(book).error());
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (error) return fail(AppError::internal(error.message()));
  if (book->sheets.empty()) return fail(AppError::query("the workbook has no sheets"));
  std::optional<SheetEntry> chosen;
  if (!options.sheet) {
    // A copy, as are those below: the book is moved into the source later, and its list goes with
    // it.
    chosen = book->sheets.front();
  } else {
    std::vector<std::string> names;
    for (const SheetEntry& sheet : book->sheets) {
      // Names must match exactly, case included. They are all gathered so that the message can
      // list what there is.
      if (sheet.name == *options.sheet) chosen = sheet;
      names.push_back(sheet.name);
    }
    if (!chosen) {
      return fail(AppError::query(fmt::format("the workbook has no sheet {} (it has {})", sheet_quoted(*options.sheet),
                                              join_texts(names, ", "))));
    }
  }
  // Styles and shared texts are read whole before the sheet, since cells refer to them by index.
  // Either member may be missing.
  auto styles = read_date_styles(book->archive.get());
  if (!styles) return fail(AppError::query("couldn't open the workbook: " + styles.error()));
  auto strings = read_shared_strings(book->archive.get(), options.limits.field_bytes);
  if (!strings) return fail(AppError::query("couldn't open the workbook: " + strings.error()));
  auto properties = read_pelmar_properties(book->archive.get());
  if (!properties) return fail(AppError::query("couldn't open the workbook: " + properties.error()));
  auto source = std::make_unique<XlsxSource>(std::move(*book), std::move(*chosen), std::move(*styles),
                                             std::move(*strings), options, size, std::move(*properties));
  // Runs before the source is handed out, so its columns are known and an unreadable first row
  // fails here and not in the first batch.
  auto started = source->start();
  if (!started) return fail(std::move(started).error());
  return std::unique_ptr<RowSource>(std::move(source));
}

}  // namespace pelmar
