// The batch step of the bulk import's JSON source: takes the next rows of the
// file's top-level array and turns each into cells in column order. Opening
// the source, the streaming reader and the conversion of one value into a
// cell belong to the import, which hands them in through JsonRowSource.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "errors/app_error.hpp"
#include "helpers/values.hpp"
#include "records/json_node.hpp"

namespace pelmar {

// Fixed when the source is opened: every row an object keyed by column name,
// or every row an array of cells in column order.
enum class JsonRowForm { objects, arrays };

// One element of the file's top-level array as the streaming reader gives it.
struct JsonItem {
  enum class Kind { object, array, other };
  Kind kind = Kind::other;
  json::Node value;   // the object (members in file order, repeats kept) or array
  std::string words;  // for other values, how the reader describes them: "a string"
};

// The next item; none at the end of the stream, an AppError when reading failed.
using NextJsonItem = std::function<Result<std::optional<JsonItem>>()>;
// The import's conversion of one JSON value into a cell.
using JsonCellConverter = std::function<CellValue(const json::Node&)>;
// A value's cell in a column that loads into a json column: its JSON text.
using JsonDocumentCell = std::function<CellValue(const json::Node&)>;

using CellRow = std::vector<CellValue>;

// The skipped-keys set never grows past this many names.
inline constexpr std::size_t kMaxSkippedKeys = 50;
// A batch never reserves room for more rows than this up front.
inline constexpr std::size_t kBatchReserveCap = 16384;

struct JsonRowSource {
  JsonRowForm form = JsonRowForm::objects;
  std::size_t column_count = 0;
  std::unordered_map<std::string, std::size_t> column_index;  // objects form: key to column
  std::size_t column_limit = 0;                               // most cells an array row may have
  std::deque<JsonItem> look_ahead;                            // the sample read at opening, served first
  NextJsonItem next_item;
  JsonCellConverter to_cell;
  JsonDocumentCell to_document;
  std::vector<bool> documents;  // by column: cells made by to_document
  // Rows taken so far; the import's progress reads it between batches, and it
  // keeps its advance past a failing row so the error can name that row.
  std::uint64_t rows_taken = 0;
  // Keys that are not columns, for the import's warning: the first
  // kMaxSkippedKeys distinct names met, kept sorted.
  std::set<std::string> skipped_keys;
};

// At most `max_rows` rows; an empty batch means the source is exhausted. A
// row of the wrong form fails with kind queryError and drops the rows taken
// in this call; a read failure of the stream is returned as it is.
Result<std::vector<CellRow>> next_json_batch(JsonRowSource& source, std::size_t max_rows);

}  // namespace pelmar
