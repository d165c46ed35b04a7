#include "impexp/read/parquet_reader.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <system_error>
#include <utility>
#include <vector>

#include "helpers/unique_fd.hpp"
#include "impexp/read/parquet_column.hpp"
#include "impexp/read/parquet_meta.hpp"

namespace pelmar {

namespace {

using parquet::parquet_read_error;

constexpr std::uint64_t kMaxBatchRows = 8192;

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

// A top-level column: one leaf, or a nested field the import can't take.
struct TopColumn {
  std::string name;
  parquet::Leaf leaf;
  bool nested = false;
};

// Walks the depth-first schema list; `next` is the index of the element to
// read. Only the top level's leaves are kept.
Result<std::vector<TopColumn>> top_columns(const std::vector<parquet::SchemaElement>& schema) {
  std::vector<TopColumn> columns;
  std::size_t next = 1;
  // The elements below a group: its children and theirs, counted as they come.
  const auto skip_subtree = [&](auto&& self, std::size_t index) -> Result<std::size_t> {
    std::size_t at = index + 1;
    for (std::int32_t child = 0; child < schema[index].num_children; ++child) {
      if (at >= schema.size()) return fail(parquet_read_error("the schema lists fewer elements than it says"));
      auto after = self(self, at);
      if (!after) return after;
      at = *after;
    }
    return at;
  };
  const auto& root = schema.front();
  for (std::int32_t field = 0; field < root.num_children; ++field) {
    if (next >= schema.size()) return fail(parquet_read_error("the schema lists fewer elements than it says"));
    const parquet::SchemaElement& element = schema[next];
    TopColumn column{element.name, {&element, 0, 0}, false};
    column.nested = !element.type || element.repetition == parquet::Repetition::repeated;
    column.leaf.max_definition = element.repetition == parquet::Repetition::optional ? 1 : 0;
    auto after = skip_subtree(skip_subtree, next);
    if (!after) return fail(std::move(after).error());
    next = *after;
    columns.push_back(std::move(column));
  }
  return columns;
}

// Each leaf of the schema in file order: which top-level column it is under.
std::vector<std::size_t> leaf_owners(const std::vector<parquet::SchemaElement>& schema) {
  std::vector<std::size_t> owners;
  std::size_t next = 1;
  const auto walk = [&](auto&& self, std::size_t index, std::size_t owner) -> std::size_t {
    std::size_t at = index + 1;
    if (schema[index].num_children == 0) owners.push_back(owner);
    for (std::int32_t child = 0; child < schema[index].num_children && at < schema.size(); ++child) {
      at = self(self, at, owner);
    }
    return at;
  };
  for (std::int32_t field = 0; field < schema.front().num_children && next < schema.size(); ++field) {
    next = walk(walk, next, static_cast<std::size_t>(field));
  }
  return owners;
}

// One column of the current row group, with what it decoded and not yet gave.
struct ColumnCursor {
  std::unique_ptr<parquet::ColumnChunkReader> reader;
  parquet::LeafValues buffer;
  std::size_t entry = 0;
  std::size_t value = 0;
};

class ParquetSource final : public RowSource {
 public:
  ParquetSource(OpenedFile file, parquet::FileMetaData metadata, std::vector<TopColumn> columns,
                std::vector<std::size_t> chunk_of_column, const ReadLimits& limits, std::uint64_t batch_rows)
      : fd_(std::move(file.fd)),
        bytes_(fd_.get(), file.size),
        metadata_(std::move(metadata)),
        columns_(std::move(columns)),
        chunk_of_column_(std::move(chunk_of_column)),
        cell_limit_(limits.field_bytes),
        batch_rows_(batch_rows),
        total_rows_(static_cast<std::uint64_t>(std::max<std::int64_t>(metadata_.num_rows, 0))) {
    for (const auto& column : columns_) names_.push_back(column.name);
  }

  const std::vector<std::string>& columns() const override { return names_; }

  Result<std::vector<ImportRow>> next_batch(std::size_t max) override {
    std::vector<ImportRow> result;
    result.reserve(std::min(max, kRowBatchReserveCap));
    while (result.size() < max) {
      if (!pending_.empty()) {
        result.push_back(std::move(pending_.front()));
        pending_.pop_front();
        continue;
      }
      auto decoded = decode_batch();
      if (!decoded) return fail(std::move(decoded).error());
      if (!*decoded) break;
    }
    return result;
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
  // Decodes the next batch of rows into the queue; false at the end.
  Result<bool> decode_batch() {
    while (group_rows_left_ == 0) {
      if (next_group_ >= metadata_.row_groups.size()) return false;
      if (auto started = start_group(metadata_.row_groups[next_group_++]); !started) return fail(started.error());
    }
    const auto rows = static_cast<std::size_t>(std::min(batch_rows_, group_rows_left_));
    std::vector<std::vector<CellValue>> cells(columns_.size());
    for (std::size_t column = 0; column < columns_.size(); ++column) {
      auto taken = take_cells(column, rows, cells[column]);
      if (!taken) return fail(std::move(taken).error());
    }
    if (auto checked = check_cell_sizes(cells); !checked) return fail(std::move(checked).error());
    for (std::size_t row = 0; row < rows; ++row) {
      ImportRow cells_of_row;
      cells_of_row.reserve(columns_.size());
      for (auto& column : cells) cells_of_row.push_back(std::move(column[row]));
      pending_.push_back(std::move(cells_of_row));
    }
    group_rows_left_ -= rows;
    rows_converted_ += rows;
    return true;
  }

  Result<void> start_group(const parquet::RowGroup& group) {
    cursors_.clear();
    group_rows_left_ = static_cast<std::uint64_t>(std::max<std::int64_t>(group.num_rows, 0));
    if (group_rows_left_ == 0) return {};
    for (std::size_t column = 0; column < columns_.size(); ++column) {
      const std::size_t chunk = chunk_of_column_[column];
      if (chunk >= group.columns.size()) return fail(parquet_read_error("a row group lacks one of the columns"));
      if (group.columns[chunk].type != *columns_[column].leaf.element->type) {
        return fail(parquet_read_error(
            fmt::format("column \"{}\" changes its type between row groups", columns_[column].name)));
      }
      ColumnCursor cursor;
      cursor.reader = std::make_unique<parquet::ColumnChunkReader>(bytes_, group.columns[chunk], columns_[column].leaf);
      cursors_.push_back(std::move(cursor));
    }
    return {};
  }

  Result<void> take_cells(std::size_t column, std::size_t rows, std::vector<CellValue>& out) {
    ColumnCursor& cursor = cursors_[column];
    while (cursor.buffer.entries - cursor.entry < rows) {
      compact(cursor);
      auto more = cursor.reader->read_page(cursor.buffer);
      if (!more) return fail(std::move(more).error());
      if (!*more) {
        return fail(parquet_read_error(
            fmt::format("column \"{}\" holds fewer values than its row group has rows", columns_[column].name)));
      }
    }
    out.reserve(rows);
    const std::int16_t defined = columns_[column].leaf.max_definition;
    const bool has_levels = !cursor.buffer.definition.empty();
    for (std::size_t i = 0; i < rows; ++i, ++cursor.entry) {
      if (!has_levels || cursor.buffer.definition[cursor.entry] == defined) {
        out.push_back(std::move(cursor.buffer.values[cursor.value++]));
      } else {
        out.emplace_back(std::monostate{});
      }
    }
    return {};
  }

  // Drops what was handed out, so the buffer never holds more than a page
  // beyond one batch.
  static void compact(ColumnCursor& cursor) {
    auto& buffer = cursor.buffer;
    if (cursor.entry == 0) return;
    if (!buffer.definition.empty()) {
      buffer.definition.erase(buffer.definition.begin(),
                              buffer.definition.begin() + static_cast<std::ptrdiff_t>(cursor.entry));
    }
    buffer.values.erase(buffer.values.begin(), buffer.values.begin() + static_cast<std::ptrdiff_t>(cursor.value));
    buffer.entries -= cursor.entry;
    cursor.entry = 0;
    cursor.value = 0;
  }

  Result<void> check_cell_sizes(const std::vector<std::vector<CellValue>>& cells) const {
    for (const auto& column : cells) {
      for (const CellValue& cell : column) {
        std::uint64_t length = 0;
        if (const auto* text = std::get_if<std::string>(&cell)) length = text->size();
        if (const auto* bytes = std::get_if<Bytes>(&cell)) length = bytes->size();
        if (length > cell_limit_) {
          return fail(parquet_read_error(fmt::format("a value is larger than the {} limit", limit_text(cell_limit_))));
        }
      }
    }
    return {};
  }

  UniqueFd fd_;
  parquet::FileBytes bytes_;
  parquet::FileMetaData metadata_;
  std::vector<TopColumn> columns_;
  std::vector<std::size_t> chunk_of_column_;
  std::vector<std::string> names_;
  std::uint64_t cell_limit_;
  std::uint64_t batch_rows_;
  std::uint64_t total_rows_;
  std::uint64_t rows_converted_ = 0;
  std::size_t next_group_ = 0;
  std::uint64_t group_rows_left_ = 0;
  std::vector<ColumnCursor> cursors_;
  std::deque<ImportRow> pending_;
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
  auto columns = top_columns(metadata->schema);
  if (!columns) return fail(std::move(columns).error());

  std::uint64_t row_width = 1;
  for (const parquet::RowGroup& group : metadata->row_groups) {
    const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(group.total_byte_size, 0));
    if (size > limits.parquet_row_group_bytes) {
      return fail(parquet_read_error(
          fmt::format("a row group is larger than the {} limit", limit_text(limits.parquet_row_group_bytes))));
    }
    if (group.num_rows > 0) row_width = std::max(row_width, size / static_cast<std::uint64_t>(group.num_rows));
  }
  for (const TopColumn& column : *columns) {
    if (column.nested) {
      return fail(parquet_read_error(fmt::format(
          "column \"{}\" is nested (a list, struct or map), which can't be imported yet; write it as JSON text instead",
          column.name)));
    }
  }
  // The chunk of each top-level column: its leaf's place among all leaves.
  const std::vector<std::size_t> owners = leaf_owners(metadata->schema);
  std::vector<std::size_t> chunk_of_column(columns->size());
  for (std::size_t leaf = 0; leaf < owners.size(); ++leaf) chunk_of_column[owners[leaf]] = leaf;

  const std::uint64_t batch_rows = parquet_batch_rows(limits.parquet_batch_bytes, row_width);
  return std::unique_ptr<RowSource>(std::make_unique<ParquetSource>(
      std::move(*file), std::move(*metadata), std::move(*columns), std::move(chunk_of_column), limits, batch_rows));
}

}  // namespace pelmar
