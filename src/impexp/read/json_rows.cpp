/*
 * Turns the next elements of a JSON source into rows of cells, one batch at a time. For each row
 * `next_json_batch` takes an item, counts it and has `make_row` build the cells according to the
 * source's form. Object members find their column by key, while array cells go by position. The
 * row count, the skipped keys and the items still waiting live in the JsonRowSource, so a later
 * call carries on where the last one stopped.
 */
#include "impexp/read/json_rows.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <utility>

namespace pelmar {
namespace {

// The look-ahead items come before what the stream still holds, so the stream is asked only once
// the deque is empty; otherwise rows would come out of order.
Result<std::optional<JsonItem>> take_item(JsonRowSource& source) {
  if (source.look_ahead.empty()) return source.next_item();
  JsonItem item = std::move(source.look_ahead.front());
  source.look_ahead.pop_front();
  return std::optional<JsonItem>(std::move(item));
}

std::string_view item_words(const JsonItem& item) {
  switch (item.kind) {
    case JsonItem::Kind::object: return "an object";
    case JsonItem::Kind::array: return "an array";
    case JsonItem::Kind::other: break;
  }
  return item.words;
}

CellValue column_cell(const JsonRowSource& source, std::size_t column, const json::Node& value) {
  // Columns past the end of `documents` use the plain conversion, so an empty vector means no
  // column takes JSON text.
  if (column < source.documents.size() && source.documents[column]) return source.to_document(value);
  return source.to_cell(value);
}

CellRow object_row(JsonRowSource& source, const json::Node& object) {
  CellRow row(source.column_count);
  for (const json::Member& member : object.members) {
    const auto column = source.column_index.find(member.key);
    if (column != source.column_index.end()) {
      // A repeated key writes its cell again, so the last value wins.
      row[column->second] = column_cell(source, column->second, member.value);
    } else if (source.skipped_keys.size() < kMaxSkippedKeys) {
      source.skipped_keys.insert(member.key);
    }
  }
  return row;
}

Result<CellRow> array_row(const JsonRowSource& source, const json::Node& array) {
  if (array.items.size() > source.column_limit) {
    return fail(AppError::query(fmt::format("the file has more than {} columns (the limit)", source.column_limit)));
  }
  CellRow row;
  row.reserve(array.items.size());
  // `row.size()` is the index of the cell about to be added.
  for (const json::Node& cell : array.items) row.push_back(column_cell(source, row.size(), cell));
  return row;
}

Result<CellRow> make_row(JsonRowSource& source, const JsonItem& item, std::uint64_t row_number) {
  if (source.form == JsonRowForm::objects && item.kind == JsonItem::Kind::object) {
    return object_row(source, item.value);
  }
  if (source.form == JsonRowForm::arrays && item.kind == JsonItem::Kind::array) return array_row(source, item.value);
  const std::string_view expected = source.form == JsonRowForm::objects ? "an object" : "an array";
  return fail(
      AppError::query(fmt::format("row {} is {} — every row must be {}", row_number, item_words(item), expected)));
}

}  // namespace

Result<std::vector<CellRow>> next_json_batch(JsonRowSource& source, std::size_t max_rows) {
  std::vector<CellRow> batch;
  batch.reserve(std::min(max_rows, kBatchReserveCap));
  while (batch.size() < max_rows) {
    auto item = take_item(source);
    if (!item) return fail(std::move(item).error());
    if (!*item) break;
    const std::uint64_t row_number = ++source.rows_taken;
    auto row = make_row(source, **item, row_number);
    if (!row) return fail(std::move(row).error());
    batch.push_back(std::move(*row));
  }
  return batch;
}

}  // namespace pelmar
