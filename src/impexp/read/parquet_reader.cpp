#include "impexp/read/parquet_reader.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "helpers/unique_fd.hpp"
#include "impexp/read/parquet_column.hpp"
#include "impexp/read/parquet_meta.hpp"
#include "impexp/read/parquet_nested.hpp"

namespace pelmar {

namespace {

using parquet::parquet_read_error;

constexpr std::uint64_t kMaxBatchRows = 8192;
constexpr std::size_t kCachedRows = 256;

AppError os_error() { return AppError::internal(std::system_category().message(errno)); }

struct OpenedFile {
  UniqueFd fd;
  std::uint64_t size = 0;
};

Result<OpenedFile> open_sized(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(os_error());
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(os_error());
  return OpenedFile{std::move(fd), static_cast<std::uint64_t>(info.st_size)};
}

// A top-level field: its node, and its leaves in column-chunk order.
struct TopColumn {
  std::string name;
  std::size_t node = 0;
  std::vector<std::size_t> leaves;
  bool nested = false;
  bool holds_bytes = true;  // a nested column or a leaf of bytes, whose text may be long
};

constexpr std::uint64_t kLongestNumberText = 64;

// Each leaf's name in errors: its top-level column's, with the path below it for a nested one ("tags.list.element").
std::vector<std::string> leaf_names(const parquet::SchemaTree& tree) {
  std::vector<std::string> names(tree.leaf_nodes.size());
  const auto walk = [&](const auto& self, std::size_t node, const std::string& path) -> void {
    const parquet::SchemaNode& current = tree.nodes[node];
    if (current.leaf != parquet::kNoLeaf) names[current.leaf] = path;
    for (const std::size_t child : current.children) self(self, child, path + "." + tree.nodes[child].element->name);
  };
  for (const std::size_t node : tree.top) walk(walk, node, tree.nodes[node].element->name);
  return names;
}

std::vector<TopColumn> top_columns(const parquet::SchemaTree& tree) {
  std::vector<TopColumn> columns;
  for (const std::size_t node : tree.top) {
    TopColumn column{tree.nodes[node].element->name, node, tree.leaves_under(node), tree.is_nested(node)};
    if (!column.nested) {
      const parquet::SchemaElement& element = *tree.nodes[node].element;
      const auto type = element.type;
      // A decimal of up to 16 bytes has at most 39 digits: with its sign, point and up to 40 places, under 64.
      const bool short_decimal =
          element.logical == parquet::Logical::decimal && element.scale <= 40 && element.type_length <= 16;
      column.holds_bytes = !type || *type == parquet::PhysicalType::byte_array ||
                           (*type == parquet::PhysicalType::fixed_len_byte_array && !short_decimal) ||
                           *type == parquet::PhysicalType::int96 ||
                           (element.logical == parquet::Logical::decimal && element.scale > 40);
    }
    columns.push_back(std::move(column));
  }
  return columns;
}

// One leaf of the current row group, with what it decoded and not yet gave.
struct LeafCursor {
  std::unique_ptr<parquet::ColumnChunkReader> reader;
  parquet::LeafValues buffer;
  std::size_t entry = 0;
  std::size_t value = 0;
  bool ended = false;
};

class ParquetSource final : public RowSource {
 public:
  ParquetSource(OpenedFile file, parquet::FileMetaData metadata, parquet::SchemaTree tree,
                std::vector<TopColumn> columns, const ReadLimits& limits, std::uint64_t batch_rows)
      : fd_(std::move(file.fd)),
        bytes_(fd_.get(), file.size),
        metadata_(std::move(metadata)),
        tree_(std::move(tree)),
        columns_(std::move(columns)),
        cell_limit_(limits.field_bytes),
        batch_rows_(batch_rows),
        total_rows_(static_cast<std::uint64_t>(std::max<std::int64_t>(metadata_.num_rows, 0))),
        page_buffers_(2 * tree_.leaf_nodes.size()) {
    for (const auto& column : columns_) {
      names_.push_back(column.name);
      any_nested_ = any_nested_ || column.nested;
    }
  }

  const std::vector<std::string>& columns() const override { return names_; }

  Result<std::vector<ImportRow>> next_batch(std::size_t max) override { return refilled_batch(max); }

  // Cells are written over the rows' last ones, so a text whose string has room costs no allocation, and a
  // row group's columns are decoded a batch at a time, never whole.
  Result<void> refill_batch(std::vector<ImportRow>& rows, std::size_t max) override {
    std::size_t count = 0;
    while (count < max) {
      if (block_left_ == 0) {
        auto started = start_block();
        if (!started) return fail(std::move(started).error());
        if (!*started) break;
      }
      const auto taken = static_cast<std::size_t>(std::min<std::uint64_t>(block_left_, max - count));
      if (rows.size() < count + taken) rows.resize(count + taken);
      for (std::size_t row = count; row < count + taken; ++row) rows[row].resize(columns_.size());
      // Every column of a few rows at a time, so that the rows being written stay in the cache; nested columns
      // count their rows over the levels each time, so a file holding one is taken a block at a time.
      const std::size_t part_rows = any_nested_ ? taken : kCachedRows;
      for (std::size_t part = 0; part < taken; part += part_rows) {
        const std::size_t rows_of_part = std::min(part_rows, taken - part);
        part_cells_.resize(rows_of_part);
        for (std::size_t i = 0; i < rows_of_part; ++i) part_cells_[i] = rows[count + part + i].data();
        for (std::size_t column = 0; column < columns_.size(); ++column) {
          if (auto written = take_cells(column); !written) return written;
          if (!measured(column)) continue;
          if (auto checked = check_cell_sizes(column); !checked) return checked;
        }
      }
      block_left_ -= taken;
      count += taken;
    }
    rows.resize(count);
    return {};
  }

  std::uint64_t bytes_done() const override {
    if (total_rows_ == 0) return 0;
    const double share = static_cast<double>(rows_converted_) / static_cast<double>(total_rows_);
    const double done = std::min(share * static_cast<double>(bytes_.size()), static_cast<double>(bytes_.size()));
    return done <= 0 ? 0 : static_cast<std::uint64_t>(done);
  }
  std::optional<std::uint64_t> total_bytes() const override { return bytes_.size(); }
  std::optional<std::uint64_t> total_rows() const override { return total_rows_; }

 private:
  // Starts the next block of rows, the unit progress moves by; false at the end.
  Result<bool> start_block() {
    while (group_rows_left_ == 0) {
      if (auto ended = end_group(); !ended) return fail(std::move(ended).error());
      if (next_group_ >= metadata_.row_groups.size()) return false;
      if (auto started = start_group(metadata_.row_groups[next_group_++]); !started) return fail(started.error());
    }
    block_left_ = std::min(batch_rows_, group_rows_left_);
    group_rows_left_ -= block_left_;
    rows_converted_ += block_left_;
    return true;
  }

  // Once a row group's rows are taken, each of its column chunks must end with them: a value past the last row
  // is a count that does not add up, and the chunk's last check (its pages' values against its metadata) runs.
  Result<void> end_group() {
    for (std::size_t leaf = 0; leaf < cursors_.size(); ++leaf) {
      LeafCursor& cursor = cursors_[leaf];
      while (!cursor.ended && cursor.buffer.entries == cursor.entry) {
        compact(cursor);
        auto more = cursor.reader->read_page(cursor.buffer);
        if (!more) return fail(std::move(more).error());
        cursor.ended = !*more;
      }
      if (cursor.buffer.entries != cursor.entry) {
        return fail(parquet::parquet_error_at(cursor.reader->place(),
                                              parquet_read_error("it holds more values than its row group has rows")));
      }
    }
    cursors_.clear();
    return {};
  }

  Result<void> start_group(const parquet::RowGroup& group) {
    cursors_.clear();
    const std::size_t group_index = next_group_ - 1;
    group_rows_left_ = static_cast<std::uint64_t>(std::max<std::int64_t>(group.num_rows, 0));
    if (group_rows_left_ == 0) return {};
    if (group.columns.size() != tree_.leaf_nodes.size()) {
      return fail(
          parquet_read_error(fmt::format("row group {} does not have one column chunk per column", group_index + 1)));
    }
    for (std::size_t leaf = 0; leaf < tree_.leaf_nodes.size(); ++leaf) {
      const parquet::SchemaNode& node = tree_.nodes[tree_.leaf_nodes[leaf]];
      std::string place = parquet::column_place(leaf_names_[leaf], group_index);
      if (group.columns[leaf].type != *node.element->type) {
        return fail(parquet_read_error(fmt::format("{}: it is stored as another type than its schema says", place)));
      }
      // A column of no lists has one value, null or not, per row.
      if (node.max_repetition == 0 && group.columns[leaf].num_values != group.num_rows) {
        return fail(parquet_read_error(fmt::format("{}: it counts {} values in a row group of {} rows", place,
                                                   group.columns[leaf].num_values, group.num_rows)));
      }
      LeafCursor cursor;
      cursor.reader = std::make_unique<parquet::ColumnChunkReader>(
          bytes_, group.columns[leaf], parquet::Leaf{node.element, node.max_definition, node.max_repetition},
          page_buffers_, std::move(place));
      cursors_.push_back(std::move(cursor));
    }
    return {};
  }

  // Decodes pages of a leaf until it holds `rows` whole rows past its cursor.
  Result<void> fill(std::size_t leaf, std::size_t rows) {
    LeafCursor& cursor = cursors_[leaf];
    while (parquet::complete_rows(cursor.buffer, cursor.entry, cursor.ended) < rows) {
      if (cursor.ended) {
        return fail(parquet::parquet_error_at(cursor.reader->place(),
                                              parquet_read_error("it holds fewer values than its row group has rows")));
      }
      compact(cursor);
      auto more = cursor.reader->read_page(cursor.buffer);
      if (!more) return fail(std::move(more).error());
      cursor.ended = !*more;
    }
    return {};
  }

  // Writes a column of the part's rows.
  Result<void> take_cells(std::size_t column) {
    const std::size_t count = part_cells_.size();
    CellValue* const* const part = part_cells_.data();
    const TopColumn& top = columns_[column];
    for (const std::size_t leaf : top.leaves) {
      if (auto filled = fill(leaf, count); !filled) return filled;
    }
    if (top.nested) {
      std::vector<CellValue> cells;
      if (auto assembled = take_nested(top, count, cells); !assembled) return assembled;
      for (std::size_t i = 0; i < count; ++i) part[i][column] = std::move(cells[i]);
      return {};
    }
    LeafCursor& cursor = cursors_[top.leaves.front()];
    const std::int16_t defined = tree_.nodes[top.node].max_definition;
    const std::int16_t* levels =
        cursor.buffer.definition.empty() ? nullptr : cursor.buffer.definition.data() + cursor.entry;
    if (levels == nullptr ||
        std::all_of(levels, levels + count, [defined](std::int16_t level) { return level == defined; })) {
      cursor.entry += count;
      return cursor.reader->take_values(parquet::CellTargets(part, column, count));
    }
    targets_.resize(count);
    // Held in locals: a cell written through a pointer could otherwise be any of these, reloaded each time.
    CellValue** const targets = targets_.data();
    std::size_t present = 0;
    for (std::size_t i = 0; i < count; ++i) {
      CellValue* cell = part[i] + column;
      if (levels[i] == defined) {
        targets[present++] = cell;
      } else {
        cell->emplace<std::monostate>();
      }
    }
    cursor.entry += count;
    return cursor.reader->take_values(parquet::CellTargets(std::span<CellValue* const>(targets_.data(), present)));
  }

  Result<void> take_nested(const TopColumn& top, std::size_t rows, std::vector<CellValue>& out) {
    std::vector<parquet::LeafSlice> slices;
    for (const std::size_t leaf : top.leaves) {
      // The assembly reads values by place, so a nested column's queued values become cells first.
      LeafCursor& cursor = cursors_[leaf];
      std::vector<CellValue>& values = cursor.buffer.values;
      const std::size_t before = values.size();
      values.resize(before + cursor.reader->queued_values());
      targets_.clear();
      for (std::size_t at = before; at < values.size(); ++at) targets_.push_back(&values[at]);
      if (auto taken = cursor.reader->take_values(parquet::CellTargets(targets_)); !taken) return taken;
      slices.push_back({&cursor.buffer, cursor.entry, cursor.value});
    }
    auto assembled = parquet::assemble_nested_rows(tree_, top.node, slices, rows);
    if (!assembled) {
      return fail(parquet::parquet_error_at(fmt::format("row group {}", next_group_), std::move(assembled).error()));
    }
    for (std::size_t i = 0; i < top.leaves.size(); ++i) {
      cursors_[top.leaves[i]].entry += assembled->entries_used[i];
      cursors_[top.leaves[i]].value += assembled->values_used[i];
    }
    out = std::move(assembled->cells);
    return {};
  }

  // Drops what was handed out, so the buffer never holds more than a page
  // beyond one batch.
  static void compact(LeafCursor& cursor) {
    auto& buffer = cursor.buffer;
    if (cursor.entry == 0) return;
    for (auto* levels : {&buffer.definition, &buffer.repetition}) {
      if (!levels->empty()) levels->erase(levels->begin(), levels->begin() + static_cast<std::ptrdiff_t>(cursor.entry));
    }
    buffer.values.erase(buffer.values.begin(), buffer.values.begin() + static_cast<std::ptrdiff_t>(cursor.value));
    buffer.entries -= cursor.entry;
    cursor.entry = 0;
    cursor.value = 0;
  }

  // Columns of numbers give no text near the limit (at most the 20 digits of an unsigned 64-bit integer, a time
  // of day, a decimal of few places), so only the others are looked at unless the limit is tiny.
  bool measured(std::size_t column) const { return cell_limit_ < kLongestNumberText || columns_[column].holds_bytes; }

  // A column's cells just written, while they are still in the cache.
  Result<void> check_cell_sizes(std::size_t column) const {
    for (const CellValue* row : part_cells_) {
      const CellValue& cell = row[column];
      std::uint64_t length = 0;
      if (const auto* text = std::get_if<std::string>(&cell)) length = text->size();
      if (const auto* bytes = std::get_if<Bytes>(&cell)) length = bytes->size();
      const auto* typed = std::get_if<TypedValue>(&cell);
      if (typed != nullptr && typed->kind == TypedValue::Kind::decimal && typed->detail > 40) {
        length = typed_text(*typed).size();  // the places alone may pass a small limit
      }
      if (length > cell_limit_) {
        return fail(parquet_read_error(fmt::format("a value is larger than the {} limit", limit_text(cell_limit_))));
      }
    }
    return {};
  }

  UniqueFd fd_;
  parquet::FileBytes bytes_;
  parquet::FileMetaData metadata_;
  parquet::SchemaTree tree_;
  std::vector<TopColumn> columns_;
  std::vector<std::string> names_;
  std::vector<std::string> leaf_names_ = leaf_names(tree_);
  bool any_nested_ = false;
  std::uint64_t cell_limit_;
  std::uint64_t batch_rows_;
  std::uint64_t total_rows_;
  std::uint64_t rows_converted_ = 0;
  std::size_t next_group_ = 0;
  std::uint64_t group_rows_left_ = 0;
  std::uint64_t block_left_ = 0;
  parquet::PageBuffers page_buffers_;  // before the cursors: their readers hand buffers back as they go
  std::vector<LeafCursor> cursors_;
  std::vector<CellValue*> targets_;
  std::vector<CellValue*> part_cells_;  // each row's first cell, of the rows being written
};

Result<std::vector<std::uint8_t>> read_footer(const OpenedFile& file) {
  parquet::FileBytes bytes(file.fd.get(), file.size);
  auto tail = bytes.read(file.size - 8, 8);
  if (!tail) return fail(std::move(tail).error());
  std::uint32_t length = 0;
  std::memcpy(&length, tail->data(), 4);
  return bytes.read(file.size - 8 - length, length);
}

}  // namespace

Result<void> check_parquet_footer(const std::filesystem::path& path, const ReadLimits& limits) {
  auto file = open_sized(path);
  if (!file) return fail(std::move(file).error());
  if (file->size < 12) return fail(parquet_read_error("the file is too short to be Parquet"));
  parquet::FileBytes bytes(file->fd.get(), file->size);
  auto tail = bytes.read(file->size - 8, 8);
  if (!tail) return fail(std::move(tail).error());
  if (std::memcmp(tail->data() + 4, "PARE", 4) == 0) return fail(parquet_read_error(parquet::kEncryptedFile));
  if (std::memcmp(tail->data() + 4, "PAR1", 4) != 0) {
    return fail(parquet_read_error("no Parquet footer (is it really a Parquet file?)"));
  }
  std::uint32_t length = 0;
  std::memcpy(&length, tail->data(), 4);
  if (std::uint64_t{length} + 8 > file->size) return fail(parquet_read_error("the footer is longer than the file"));
  if (length > limits.parquet_footer_bytes) {
    return fail(parquet_read_error(
        fmt::format("its metadata is larger than the {} limit", limit_text(limits.parquet_footer_bytes))));
  }
  return {};
}

std::uint64_t parquet_batch_rows(std::uint64_t budget_bytes, std::uint64_t row_width) {
  if (budget_bytes < row_width) return 1;
  return std::min(budget_bytes / std::max<std::uint64_t>(row_width, 1), kMaxBatchRows);
}

Result<std::unique_ptr<RowSource>> open_parquet_source(const std::filesystem::path& path, const ReadLimits& limits) {
  if (auto checked = check_parquet_footer(path, limits); !checked) return fail(std::move(checked).error());
  auto file = open_sized(path);
  if (!file) return fail(std::move(file).error());
  auto footer = read_footer(*file);
  if (!footer) return fail(std::move(footer).error());
  auto metadata = parquet::decode_file_metadata(*footer);
  if (!metadata) return fail(std::move(metadata).error());
  if (metadata->schema.front().num_children < 0 ||
      static_cast<std::uint64_t>(metadata->schema.front().num_children) > limits.max_columns) {
    return fail(parquet_read_error(fmt::format("it has more than {} columns (the limit)", limits.max_columns)));
  }
  auto tree = parquet::build_schema_tree(metadata->schema);
  if (!tree) return fail(std::move(tree).error());
  std::vector<TopColumn> columns = top_columns(*tree);

  std::uint64_t row_width = 1;
  std::int64_t group_rows = 0;
  for (std::size_t index = 0; index < metadata->row_groups.size(); ++index) {
    const parquet::RowGroup& group = metadata->row_groups[index];
    if (group.num_rows < 0 || __builtin_add_overflow(group_rows, group.num_rows, &group_rows)) {
      return fail(parquet_read_error(fmt::format("row group {} counts {} rows", index + 1, group.num_rows)));
    }
    const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(group.total_byte_size, 0));
    if (size > limits.parquet_row_group_bytes) {
      return fail(parquet_read_error(
          fmt::format("a row group is larger than the {} limit", limit_text(limits.parquet_row_group_bytes))));
    }
    if (group.num_rows > 0) row_width = std::max(row_width, size / static_cast<std::uint64_t>(group.num_rows));
  }
  if (group_rows != metadata->num_rows) {
    return fail(parquet_read_error(
        fmt::format("the file's metadata counts {} rows, but its row groups hold {}", metadata->num_rows, group_rows)));
  }
  const std::uint64_t batch_rows = parquet_batch_rows(limits.parquet_batch_bytes, row_width);
  return std::unique_ptr<RowSource>(std::make_unique<ParquetSource>(
      std::move(*file), std::move(*metadata), std::move(*tree), std::move(columns), limits, batch_rows));
}

}  // namespace pelmar
