/*
 * Packs a batch's rows into flat buffers while the reply is read, and unpacks them into result
 * rows later. hold appends forms, values and a width per row, and decode walks the three in the
 * same order. No offsets are stored, so a change to how one side writes or steps over a value has
 * to be made on the other as well. The buffers are taken from the shared spares at construction
 * and go back at destruction, decoded or not.
 */
#include "drivers/mysql/my_held_rows.hpp"

#include <cstring>
#include <span>
#include <utility>

#include <nlohmann/json.hpp>

#include "drivers/mysql/my_values.hpp"
#include "helpers/varint.hpp"

namespace pelmar {

namespace {

// More than a channel holds are never in flight at once.
constexpr std::size_t kMostSpares = 16;
// A batch of large values leaves no large room behind it; its numbers' room is kept.
constexpr std::size_t kMostSpareBytes = 256 * 1024;

template <typename Word>
void append_word(std::string& bytes, Word word) {
  char raw[sizeof(Word)];
  std::memcpy(raw, &word, sizeof(Word));
  bytes.append(raw, sizeof(Word));
}

// Values follow texts of any length, so a word may start at any address; memcpy reads it where a
// pointer cast would need alignment. Word must have the size that hold wrote, or every later value
// is read from the wrong place.
template <typename Word>
Word read_word(const std::string& bytes, std::size_t& at) {
  Word word;
  std::memcpy(&word, bytes.data() + at, sizeof(Word));
  at += sizeof(Word);
  return word;
}

}  // namespace

detail::HeldBuffers MyHeldSpares::take() {
  std::lock_guard lock(mutex_);
  if (spares_.empty()) return {};
  detail::HeldBuffers buffers = std::move(spares_.back());
  spares_.pop_back();
  return buffers;
}

void MyHeldSpares::give_back(detail::HeldBuffers&& buffers) {
  // The allowance grows by 8 bytes per form: with room for 1000 forms, up to 262144 + 8000 =
  // 270144 bytes are kept. Larger buffers stay with the caller and are freed there. This has to
  // precede the clearing, which empties the buffers but is meant to keep their room.
  if (buffers.bytes.capacity() > kMostSpareBytes + buffers.forms.capacity() * sizeof(std::uint64_t)) return;
  buffers.forms.clear();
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
  buffers_.forms.reserve(kRowBatchSize * columns_->size());
}

MyHeldRows::~MyHeldRows() { spares_->give_back(std::move(buffers_)); }

// A row of 7, NULL and "ab" adds three forms, a width of 3 and 8 + 0 + 1 + 2 = 11 bytes, the 1
// being the length before the text. NULL leaves no bytes, so only its form tells it from an empty
// text, which still writes a length of 0.
void MyHeldRows::hold(const std::vector<MyCell>& cells) {
  std::string& bytes = buffers_.bytes;
  for (const MyCell& cell : cells) {
    buffers_.forms.push_back(cell.form);
    switch (cell.form) {
      case MyCell::Form::null: break;
      case MyCell::Form::signed_int: append_word(bytes, cell.signed_value); break;
      case MyCell::Form::unsigned_int: append_word(bytes, cell.unsigned_value); break;
      case MyCell::Form::real: append_word(bytes, cell.real_value); break;
      case MyCell::Form::time: append_word(bytes, cell.time); break;
      case MyCell::Form::text:
      case MyCell::Form::bytes:
        append_varint(bytes, cell.bytes.size());
        bytes.append(cell.bytes);
        break;
    }
  }
  buffers_.row_widths.push_back(static_cast<std::uint32_t>(cells.size()));
}

void MyHeldRows::hold_counted() { buffers_.row_widths.push_back(0); }

void MyHeldRows::read_cell(MyCell::Form form, std::size_t& at, MyCell& cell) const {
  const std::string& bytes = buffers_.bytes;
  cell.form = form;
  switch (form) {
    case MyCell::Form::null: break;
    case MyCell::Form::signed_int: cell.signed_value = read_word<std::int64_t>(bytes, at); break;
    case MyCell::Form::unsigned_int: cell.unsigned_value = read_word<std::uint64_t>(bytes, at); break;
    case MyCell::Form::real: cell.real_value = read_word<double>(bytes, at); break;
    case MyCell::Form::time: cell.time = read_word<MYSQL_TIME>(bytes, at); break;
    case MyCell::Form::text:
    case MyCell::Form::bytes: {
      const auto length = static_cast<std::size_t>(
          read_varint(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), at).value);
      // A view into the batch's own bytes, not a copy: it holds only while the buffers stay
      // unchanged.
      cell.bytes = std::string_view(bytes).substr(at, length);
      at += length;
      break;
    }
  }
}

void MyHeldRows::decode(std::vector<ResultRow>& rows) {
  const std::vector<std::uint32_t>& row_widths = buffers_.row_widths;
  rows.resize(row_widths.size());
  std::vector<MyCell> row_cells;
  std::size_t next_cell = 0;
  std::size_t at = 0;
  for (std::size_t row = 0; row < row_widths.size(); ++row) {
    const std::size_t width = row_widths[row];
    // The cells are reused from row to row, so members of an earlier value may linger; the form
    // says which member counts.
    row_cells.resize(width);
    for (std::size_t index = 0; index < width; ++index)
      read_cell(buffers_.forms[next_cell + index], at, row_cells[index]);
    // Widths of 3, 0 and 3 put the rows' first forms at 0, 3 and 3: a counted row takes up neither
    // forms nor bytes.
    next_cell += width;
    mysql_read_row(*columns_, row_cells, rows[row]);
    if (json_text_) keep_json_cells(*columns_, row_cells, rows[row]);
  }
}

}  // namespace pelmar
