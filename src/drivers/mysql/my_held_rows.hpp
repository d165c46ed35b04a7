// Rows of one result set kept as the wire gave them, for the receiving end
// of a stream to make into cells: the reading thread only copies a row's
// values out of the reply's buffers, and the cells are the ones
// mysql_read_row (with keep_json_cells on a session keeping JSON as text)
// makes of them.
//
// Thread safety: filled by one thread, then decoded by one thread, never
// both at once.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "drivers/mod/result_stream.hpp"
#include "drivers/mysql/my_client.hpp"

namespace pelmar {

namespace detail {

// A batch's rows packed for the crossing to the decoding thread, every byte of which costs there: no value
// takes more room than its own bytes.
struct HeldBuffers {
  std::vector<MyCell::Form> forms;        // every row's cells', in order
  std::vector<std::uint32_t> row_widths;  // the cells of each row; 0 for a counted one
  // The values that aren't NULL, in order: a number's 8 bytes, a time, or a text's or bytes' length (base 128)
  // and its bytes.
  std::string bytes;
};

}  // namespace detail

// The buffers of decoded batches, handed back for the reading thread to fill
// again: a batch's storage is made once, and neither thread frees what the
// other made. Shared by a run's client and the batches it sent; any thread.
class MyHeldSpares {
 public:
  detail::HeldBuffers take();
  void give_back(detail::HeldBuffers&& buffers);

 private:
  std::mutex mutex_;
  std::vector<detail::HeldBuffers> spares_;  // guarded by mutex_
};

class MyHeldRows final : public UndecodedRows {
 public:
  MyHeldRows(std::shared_ptr<const std::vector<MyColumn>> columns, bool json_text,
             std::shared_ptr<MyHeldSpares> spares);
  ~MyHeldRows() override;
  MyHeldRows(const MyHeldRows&) = delete;
  MyHeldRows& operator=(const MyHeldRows&) = delete;

  // Copies the row's values; the reply may move on after.
  void hold(const std::vector<MyCell>& cells);
  // A row the consumer only counts: it decodes as an empty row.
  void hold_counted();

  void decode(std::vector<ResultRow>& rows) override;

 private:
  // Reads the value at `at` in the batch's bytes, and steps past it.
  void read_cell(MyCell::Form form, std::size_t& at, MyCell& cell) const;

  const std::shared_ptr<const std::vector<MyColumn>> columns_;
  const bool json_text_;
  const std::shared_ptr<MyHeldSpares> spares_;
  detail::HeldBuffers buffers_;
};

}  // namespace pelmar
