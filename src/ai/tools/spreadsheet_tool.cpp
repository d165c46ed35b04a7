/*
 * Turns a list of requested sheets into one workbook, which is kept under a new id until the user
 * saves it. `run_create_spreadsheet` takes the sheets in order, gives each a unique name, and
 * fills it either from a gated SQL read or from rows in the arguments. Each sheet then yields a
 * short summary for the model and a preview for the user's panel. Query samples in the summary are
 * masked, while the workbook and the panel get the rows as the read returned them. The book is
 * handed to the store as the last step, so a sheet that fails leaves nothing behind.
 */
#include "ai/tools/spreadsheet_tool.hpp"

#include <fmt/format.h>

#include "ai/tools/assistant_read.hpp"
#include "ai/tools/tool_args.hpp"
#include "ai/tools/tool_catalogue.hpp"
#include "gate/policy/policy_loading.hpp"
#include "gate/redact/redaction_policy.hpp"
#include "gate/redact/result_masking.hpp"
#include "helpers/uuid.hpp"
#include "impexp/write/xlsx_writer.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

using Json = nlohmann::json;

// The limits of 10 sheets, 5,000 written rows, 100,000 query rows and 31 name characters are also
// spelled out as text in `create_spreadsheet_tool`. Change both places together, or the model is
// told the wrong limit.
constexpr std::size_t kMaxSheets = 10;
constexpr std::size_t kMaxColumns = 1000;
constexpr std::size_t kMaxWrittenRows = 5000;
constexpr std::uint64_t kMaxQueryRows = 100000;
constexpr std::size_t kTitleChars = 120;
constexpr std::size_t kHeaderChars = 255;
// Excel accepts no sheet name longer than 31 characters.
constexpr std::size_t kSheetNameChars = 31;
constexpr std::size_t kSampleRows = 3;
constexpr std::size_t kPreviewRows = 20;

// Runs of white space shrink to one space and those at the ends vanish, so "  a   b " becomes "a
// b" and a text of blanks becomes empty.
std::string join_words(std::string_view text) {
  std::string joined;
  for (const std::string_view word : white_space_words(text)) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  return joined;
}

// Excel refuses these seven characters in a sheet name.
bool is_refused_name_char(char byte) {
  return byte == '[' || byte == ']' || byte == ':' || byte == '*' || byte == '?' || byte == '/' || byte == '\\';
}

// Excel treats "Sales" and "sales" as the same sheet name, so the comparison ignores ASCII case.
bool is_used(const std::vector<std::string>& used, std::string_view name) {
  return std::ranges::any_of(used,
                             [name](const std::string& other) { return equals_ignoring_ascii_case(other, name); });
}

// Accepts more than the string the tool's schema asks for: an object gives its `name`, and other
// values give their JSON text, so the number 2024 becomes "2024". An object without a string
// `name` gives an empty header, which still holds its column's place.
std::string header_text(const Json& value) {
  if (value.is_string()) return clip_one_line(value.get_ref<const std::string&>(), kHeaderChars);
  if (value.is_object()) {
    const auto name = value.find("name");
    return name != value.end() && name->is_string() ? clip_one_line(name->get_ref<const std::string&>(), kHeaderChars)
                                                    : std::string();
  }
  return clip_one_line(compact_tool_json(value), kHeaderChars);
}

// A cell holds one plain value, so an array or object is stored as its JSON text; strings,
// numbers, booleans and null pass through unchanged.
Json cell_of(const Json& value) {
  return value.is_array() || value.is_object() ? Json(compact_tool_json(value)) : value;
}

struct SheetOutcome {
  BookSheet sheet;
  Json summary;
};

AppError sheet_error(std::string message) { return AppError::query(std::move(message)); }

// Runs the query and builds both the full sheet and its summary. A failed read comes back with the
// sheet's name in front, so the model knows which of several sheets to correct.
Result<SheetOutcome> query_sheet(const ToolContext& context, const RedactionPolicy& policy, std::string name,
                                 const std::string& sql) {
  if (!context.sql) {
    return fail(sheet_error("This connection has no SQL: write the sheet's `columns` and `rows` yourself."));
  }
  auto read = run_hidden_gated_read(context, sql, kMaxQueryRows);
  if (!read) return fail(sheet_error(fmt::format("sheet “{}”: {}", name, read.error().message)));
  ResultSet set = first_result_set(read->raw);
  std::vector<XlsxColumn> columns;
  Json names = Json::array();
  for (const Json& column : set.columns) {
    // A column entry that is not an object, or lacks the key as a string, gives an empty text
    // instead of an error.
    const auto text = [&column](std::string_view key) {
      const auto found = column.is_object() ? column.find(key) : column.end();
      return column.is_object() && found != column.end() && found->is_string() ? found->get<std::string>()
                                                                               : std::string();
    };
    columns.push_back({text("name"), text("type")});
    names.push_back(columns.back().name);
  }
  // The sample is a clipped copy of at most three rows, so shortening and masking it leave the
  // rows meant for the workbook alone.
  std::vector<std::vector<Json>> sample;
  for (std::size_t index = 0; index < std::min(kSampleRows, set.rows.size()); ++index) {
    std::vector<Json> cells;
    for (const Json& cell : set.rows[index]) cells.push_back(clip_cell(cell));
    sample.push_back(std::move(cells));
  }
  // Masking has to come before the summary is built, because the summary copies the sample as it
  // stands at that moment.
  const MaskingSummary masked = redact_result(policy, std::nullopt, column_names_of(set.columns), sample);
  // The row count is read here while `set.rows` is still filled; it is moved into the sheet
  // further down.
  Json summary{{"name", name}, {"columns", std::move(names)}, {"rows", set.rows.size()}, {"sample", sample}};
  if (set.truncated) {
    summary["warning"] = fmt::format(
        "the query has more than {} rows; the sheet holds the first {}. Filter or aggregate in SQL, or tell the user "
        "to export the full result from the grid.",
        kMaxQueryRows, kMaxQueryRows);
  }
  if (auto note = masking_note(masked)) summary["redacted"] = *note;
  BookSheet sheet{std::move(name), std::move(columns), std::move(set.rows), sql, set.truncated};
  return SheetOutcome{std::move(sheet), std::move(summary)};
}

// What the save will cut, told to the model while it can still say so or make the sheet again.
void note_cut_cells(Json& summary, const BookSheet& sheet) {
  // The names are collected again from the sheet, so this works the same for query sheets and
  // written ones. `notes` is set only when there is something to tell. It needs the sheet's rows,
  // so call it before the sheet is moved into the book.
  std::vector<std::string> names;
  names.reserve(sheet.columns.size());
  for (const XlsxColumn& column : sheet.columns) names.push_back(column.name);
  std::vector<std::string> notes = xlsx_cut_cells_notes(names, sheet.rows);
  if (!notes.empty()) summary["notes"] = std::move(notes);
}

// The preview carries at most 20 rows, while `rowCount` gives the sheet's full number: 500 rows
// show as 20 with a count of 500. `sql` is null for a sheet whose rows were written by the model.
Json panel_sheet(const BookSheet& sheet) {
  Json columns = Json::array();
  for (const XlsxColumn& column : sheet.columns)
    columns.push_back(Json{{"name", column.name}, {"type", column.data_type}});
  Json preview = Json::array();
  for (std::size_t index = 0; index < std::min(kPreviewRows, sheet.rows.size()); ++index) {
    preview.push_back(sheet.rows[index]);
  }
  return Json{{"name", sheet.name},
              {"sql", sheet.sql ? Json(*sheet.sql) : Json(nullptr)},
              {"columns", std::move(columns)},
              {"rows", std::move(preview)},
              {"rowCount", sheet.rows.size()},
              {"truncated", sheet.truncated}};
}

}  // namespace

// Control characters are blanked first so that a line break counts as white space when the words
// are joined: "a\n\nb" becomes "a b". The cut comes last, so the limit applies to the cleaned
// text.
std::string clip_one_line(std::string_view text, std::size_t max_chars) {
  return std::string(first_chars(join_words(blank_control_chars(text)), max_chars));
}

// Makes a name that Excel accepts and that is not in `used`. The caller must add the result to
// `used` before asking for the next one. For example, "Q1/Q2" becomes "Q1 Q2", and "sales" becomes
// "sales (2)" if "Sales" is taken.
std::string unique_sheet_name(std::string_view requested, std::string_view fallback,
                              const std::vector<std::string>& used) {
  std::string blanked = blank_control_chars(requested);
  std::ranges::replace_if(blanked, is_refused_name_char, ' ');
  const std::string joined = join_words(blanked);
  // This view points into `joined`, which therefore has to live until `result` is copied from it.
  // Excel allows no apostrophe at either end of a sheet name, so they are stripped from both.
  std::string_view name = joined;
  while (!name.empty() && name.front() == '\'') name.remove_prefix(1);
  while (!name.empty() && name.back() == '\'') name.remove_suffix(1);
  std::string result(first_chars(trim_unicode_white_space(name), kSheetNameChars));
  if (result.empty()) result = fallback;
  // Excel reserves the name "History" for itself, in any case of letters.
  if (equals_ignoring_ascii_case(result, "history")) result += " data";
  if (!is_used(used, result)) return result;
  // The name is shortened to make room for the suffix, so the result stays within 31 characters: "
  // (2)" leaves 27 for the name, and " (10)" leaves 26. The suffix is plain ASCII, so its byte
  // size equals its character count. The loop ends because `used` is finite.
  for (std::size_t number = 2;; ++number) {
    const std::string suffix = fmt::format(" ({})", number);
    std::string candidate = std::string(first_chars(result, kSheetNameChars - suffix.size())) + suffix;
    if (!is_used(used, candidate)) return candidate;
  }
}

// Checks the headers and the number of rows before copying any cell. Errors are plain texts, which
// the caller wraps in an `AppError`.
Expected<BookSheet, std::string> build_written_sheet(const std::string& name, const std::vector<Json>& columns,
                                                     const std::vector<Json>& rows) {
  std::vector<XlsxColumn> headers;
  for (const Json& column : columns) headers.push_back({header_text(column), ""});
  if (headers.empty()) {
    return Unexpected<std::string>(
        fmt::format("sheet “{}”: give `columns` (the headers) with its `rows`, or a `sql` query", name));
  }
  if (headers.size() > kMaxColumns) {
    return Unexpected<std::string>(
        fmt::format("sheet “{}” has {} columns; at most {}", name, headers.size(), kMaxColumns));
  }
  if (rows.size() > kMaxWrittenRows) {
    return Unexpected<std::string>(
        fmt::format("sheet “{}” has {} rows; a sheet you write holds at most {} — use `sql` for data from the database",
                    name, rows.size(), kMaxWrittenRows));
  }
  BookSheet sheet{name, std::move(headers), {}, std::nullopt, false};
  sheet.rows.reserve(rows.size());
  for (std::size_t index = 0; index < rows.size(); ++index) {
    const Json& row = rows[index];
    std::vector<Json> cells;
    // An array fills the cells by position. An object fills them by header name, with null for a
    // missing key: under headers `a` and `b`, the row {"b": 2} becomes null, 2. Keys that match no
    // header are left out.
    if (row.is_array()) {
      for (const Json& cell : row) cells.push_back(cell_of(cell));
    } else if (row.is_object()) {
      for (const XlsxColumn& header : sheet.columns) {
        const auto found = row.find(header.name);
        cells.push_back(found != row.end() ? cell_of(*found) : Json(nullptr));
      }
    } else {
      return Unexpected<std::string>(fmt::format("sheet “{}”, row {}: a row is an array of cells", name, index + 1));
    }
    // Makes each row exactly as wide as the headers. With three headers, a row of two cells gains
    // a null and a row of five loses its last two.
    cells.resize(sheet.columns.size(), nullptr);
    sheet.rows.push_back(std::move(cells));
  }
  return sheet;
}

// Any failing sheet ends the whole call with its error; there is no partly filled workbook.
Result<ToolCallResult> run_create_spreadsheet(const ToolContext& context, const Json& arguments) {
  auto args = parse_tool_args<BookArgs>(arguments);
  if (!args) return fail(std::move(args).error());
  std::string title = clip_one_line(args->title, kTitleChars);
  if (title.empty()) title = "Spreadsheet";
  if (args->sheets.empty()) return fail(sheet_error("Give at least one sheet in `sheets`."));
  if (args->sheets.size() > kMaxSheets) {
    return fail(sheet_error(fmt::format("{} sheets; a file holds at most {}", args->sheets.size(), kMaxSheets)));
  }
  // Checked before the first query, so no database read is spent on a book that could not be kept.
  if (!context.kept_books) return fail(AppError::internal("the workbook store isn't available"));
  const RedactionPolicy policy = redaction_policy_from_profile(context.connection.assistant);
  Book book{title, {}};
  std::vector<std::string> used;
  Json summaries = Json::array();
  for (std::size_t index = 0; index < args->sheets.size(); ++index) {
    SheetArgs& given = args->sheets[index];
    // The fallback uses the sheet's place in the list, counted from one, so a third sheet without
    // a usable name becomes "Sheet3".
    std::string name = unique_sheet_name(given.name, fmt::format("Sheet{}", index + 1), used);
    used.push_back(name);
    // A `sql` of nothing but white space counts as not given. When a sheet has both a query and
    // its own columns, the query wins and the columns are ignored.
    if (given.sql && !trim_unicode_white_space(*given.sql).empty()) {
      auto outcome = query_sheet(context, policy, name, *given.sql);
      if (!outcome) return fail(std::move(outcome).error());
      // The notes need the filled sheet and summary, so they are added before both are moved away.
      note_cut_cells(outcome->summary, outcome->sheet);
      summaries.push_back(std::move(outcome->summary));
      book.sheets.push_back(std::move(outcome->sheet));
      continue;
    }
    // `rows` may be left out: `columns` alone gives a sheet with headers and no rows.
    if (!given.columns) return fail(sheet_error(fmt::format("sheet “{}”: give `sql`, or `columns` and `rows`", name)));
    auto written = build_written_sheet(name, *given.columns, given.rows.value_or(std::vector<Json>()));
    if (!written) return fail(sheet_error(std::move(written).error()));
    Json names = Json::array();
    for (const XlsxColumn& column : written->columns) names.push_back(column.name);
    Json summary{{"name", name}, {"columns", std::move(names)}, {"rows", written->rows.size()}};
    note_cut_cells(summary, *written);
    summaries.push_back(std::move(summary));
    book.sheets.push_back(std::move(*written));
  }
  // The same id goes into the panel as `fileId` and into the store as the book's key, which ties
  // the card to its workbook.
  auto file_id = new_uuid_v4();
  if (!file_id) return fail(std::move(file_id).error());
  Json panel_sheets = Json::array();
  // The previews are copied out of the book here, since the book is moved into the store below.
  for (const BookSheet& sheet : book.sheets) panel_sheets.push_back(panel_sheet(sheet));
  ToolCallResult result;
  result.text =
      compact_tool_json(Json{{"title", title},
                             {"sheets", std::move(summaries)},
                             {"note", "The user sees a preview and saves the .xlsx with the card's Save button."}});
  result.ui =
      Json{{"kind", "spreadsheet"}, {"fileId", *file_id}, {"title", title}, {"sheets", std::move(panel_sheets)}};
  context.kept_books->keep_book(*file_id, std::move(book));
  return result;
}

// `sql_allowed` changes the wording and the schema together, so the model is not told about `sql`
// when the property is absent. The flag shapes the offer only; `query_sheet` checks for a SQL
// driver itself when the tool runs.
Json create_spreadsheet_tool(bool sql_allowed) {
  std::string description =
      "Make an Excel (.xlsx) file the user can save: use it whenever the user asks for an Excel file, a spreadsheet, a "
      "workbook or an .xlsx (\"give me an Excel of …\", \"export … to Excel\", \"I need a sheet with …\"). One file "
      "holds up to 10 sheets. ";
  description +=
      sql_allowed
          ? "Each sheet is EITHER `sql` — one read-only query whose rows fill the sheet (up to 100,000 rows; run like "
            "run_query, so shape and alias the columns in SQL) — OR `columns` + `rows` you write yourself (up to 5,000 "
            "rows) for a table that isn't in the database: a checklist, a comparison, a plan, a summary. Prefer `sql` "
            "for data from the database: it is exact and complete, and you never copy values by hand. "
          : "Each sheet is `columns` + `rows` you write yourself (up to 5,000 rows) from what you read with the other "
            "tools. ";
  description +=
      "The user sees a preview and saves the file with the card's Save button; nothing is written until they do. The "
      "result gives each sheet's row count and, in `notes`, the texts the file cuts to Excel's cell length — say in "
      "your reply what the file holds, and any such note, without repeating the rows.";
  Json columns = tool_argument("array", "Column headers, when you write the rows yourself");
  columns["items"] = Json{{"type", "string"}};
  Json rows = tool_argument("array", sql_allowed ? "Rows you write yourself: arrays of cells, in column order; numbers "
                                                   "as JSON numbers"
                                                 : "Rows: arrays of cells, in column order; numbers as JSON numbers");
  rows["items"] = Json{{"type", "array"}};
  Json sheet_properties{{"name", tool_argument("string", "Sheet name (up to 31 characters)")},
                        {"columns", std::move(columns)},
                        {"rows", std::move(rows)}};
  if (sql_allowed) sheet_properties["sql"] = tool_argument("string", "A read-only query whose rows fill the sheet");
  Json sheets = tool_argument("array", "The sheets, in order");
  // Only `name` is required, because a sheet may come from `sql` or from `columns` with `rows`.
  // `run_create_spreadsheet` checks that one of the two is there.
  sheets["items"] =
      Json{{"properties", std::move(sheet_properties)}, {"required", Json::array({"name"})}, {"type", "object"}};
  return tool_spec(
      "create_spreadsheet", description,
      Json{{"title", tool_argument("string", "The file's title (also its file name)")}, {"sheets", std::move(sheets)}},
      {"title", "sheets"});
}

}  // namespace pelmar
