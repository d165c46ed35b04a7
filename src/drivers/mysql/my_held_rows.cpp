#include "drivers/mysql/my_held_rows.hpp"

#include <bit>
#include <cstring>
#include <utility>

#include <nlohmann/json.hpp>

#include "drivers/mysql/my_values.hpp"

namespace pelmar {

namespace {

// More than a channel holds are never in flight at once.
constexpr std::size_t kMostSpares = 16;
// A batch of large values leaves no large room behind it.
constexpr std::size_t kMostSpareBytes = 256 * 1024;

}  // namespace

detail::HeldBuffers MyHeldSpares::take() {
  std::lock_guard lock(mutex_);
  if (spares_.empty()) return {};
  detail::HeldBuffers buffers = std::move(spares_.back());
  spares_.pop_back();
  return buffers;
}

void MyHeldSpares::give_back(detail::HeldBuffers&& buffers) {
  if (buffers.bytes.capacity() > kMostSpareBytes) return;
  buffers.cells.clear();
  buffers.row_widths.clear();
  buffers.bytes.clear();
  std::lock_guard lock(mutex_);
  if (spares_.size() < kMostSpares) spares_.push_back(std::move(buffers));
}

MyHeldRows::MyHeldRows(std::shared_ptr<const std::vector<MyColumn>> columns, bool json_text,
                       std::shared_ptr<MyHeldSpares> spares)
    : columns_(std::move(columns)), json_text_(json_text), spares_(std::move(spares)), buffers_(spares_->take()) {
  // Filled row by row on the reading thread: made its size once, not grown as it fills.
  buffers_.row_widths.reserve(kRowBatchSize);
  buffers_.cells.reserve(kRowBatchSize * columns_->size());
}

MyHeldRows::~MyHeldRows() { spares_->give_back(std::move(buffers_)); }

void MyHeldRows::hold(const std::vector<MyCell>& cells) {
  std::string& bytes = buffers_.bytes;
  for (const MyCell& cell : cells) {
    detail::HeldCell held{cell.form};
    switch (cell.form) {
      case MyCell::Form::null: break;
      case MyCell::Form::signed_int: held.bits = static_cast<std::uint64_t>(cell.signed_value); break;
      case MyCell::Form::unsigned_int: held.bits = cell.unsigned_value; break;
      case MyCell::Form::real: held.bits = std::bit_cast<std::uint64_t>(cell.real_value); break;
      case MyCell::Form::time:
        held.bits = bytes.size();
        bytes.append(reinterpret_cast<const char*>(&cell.time), sizeof(cell.time));
        break;
      case MyCell::Form::text:
      case MyCell::Form::bytes:
        held.bits = bytes.size();
        held.length = cell.bytes.size();
        bytes.append(cell.bytes);
        break;
    }
    buffers_.cells.push_back(held);
  }
  buffers_.row_widths.push_back(static_cast<std::uint32_t>(cells.size()));
}

void MyHeldRows::hold_counted() { buffers_.row_widths.push_back(0); }

void MyHeldRows::read_cell(const detail::HeldCell& held, MyCell& cell) const {
  const std::string& bytes = buffers_.bytes;
  cell.form = held.form;
  switch (held.form) {
    case MyCell::Form::null: break;
    case MyCell::Form::signed_int: cell.signed_value = static_cast<std::int64_t>(held.bits); break;
    case MyCell::Form::unsigned_int: cell.unsigned_value = held.bits; break;
    case MyCell::Form::real: cell.real_value = std::bit_cast<double>(held.bits); break;
    case MyCell::Form::time: std::memcpy(&cell.time, bytes.data() + held.bits, sizeof(cell.time)); break;
    case MyCell::Form::text:
    case MyCell::Form::bytes: cell.bytes = std::string_view(bytes).substr(held.bits, held.length); break;
  }
}

void MyHeldRows::decode(std::vector<ResultRow>& rows) {
  const std::vector<std::uint32_t>& row_widths = buffers_.row_widths;
  rows.resize(row_widths.size());
  std::vector<MyCell> row_cells;
  std::size_t next_cell = 0;
  for (std::size_t row = 0; row < row_widths.size(); ++row) {
    const std::size_t width = row_widths[row];
    row_cells.resize(width);
    for (std::size_t index = 0; index < width; ++index) read_cell(buffers_.cells[next_cell + index], row_cells[index]);
    next_cell += width;
    mysql_read_row(*columns_, row_cells, rows[row]);
    if (json_text_) keep_json_cells(*columns_, row_cells, rows[row]);
  }
}

}  // namespace pelmar
