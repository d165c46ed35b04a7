#include "impexp/bulk/row_feed.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "impexp/bulk/bulk_loader.hpp"
#include "impexp/read/row_source.hpp"

namespace pelmar {
namespace row_feed_test {

// Rows from memory in batches of the size asked; an error after `fail_after` rows.
class MemorySource final : public RowSource {
 public:
  MemorySource(std::vector<std::string> columns, std::vector<ImportRow> rows, std::size_t fail_after = SIZE_MAX)
      : columns_(std::move(columns)), rows_(std::move(rows)), fail_after_(fail_after) {}
  const std::vector<std::string>& columns() const override { return columns_; }
  Result<std::vector<ImportRow>> next_batch(std::size_t max) override {
    if (next_ >= fail_after_) return fail(AppError::query("a CSV field is longer than 16 MB"));
    std::vector<ImportRow> batch;
    while (batch.size() < max && next_ < rows_.size() && next_ < fail_after_) batch.push_back(rows_[next_++]);
    return batch;
  }
  std::uint64_t bytes_done() const override { return next_ * 10; }
  std::optional<std::uint64_t> total_bytes() const override { return std::nullopt; }

 private:
  std::vector<std::string> columns_;
  std::vector<ImportRow> rows_;
  std::size_t fail_after_;
  std::size_t next_ = 0;
};

// Writes each row over the cells of the rows it is given, as the file readers do: a cell the feed gave
// back holds a spent value until then.
class OverwritingSource final : public RowSource {
 public:
  OverwritingSource(std::vector<std::string> columns, std::vector<ImportRow> rows)
      : columns_(std::move(columns)), rows_(std::move(rows)) {}
  const std::vector<std::string>& columns() const override { return columns_; }
  Result<std::vector<ImportRow>> next_batch(std::size_t max) override { return refilled_batch(max); }
  Result<void> refill_batch(std::vector<ImportRow>& rows, std::size_t max) override {
    std::size_t count = 0;
    for (; count < max && next_ < rows_.size(); ++count, ++next_) {
      if (count == rows.size()) rows.emplace_back();
      rows[count].resize(rows_[next_].size());
      for (std::size_t at = 0; at < rows_[next_].size(); ++at) rows[count][at] = rows_[next_][at];
    }
    rows.resize(count);
    return {};
  }
  std::uint64_t bytes_done() const override { return next_; }
  std::optional<std::uint64_t> total_bytes() const override { return std::nullopt; }

 private:
  std::vector<std::string> columns_;
  std::vector<ImportRow> rows_;
  std::size_t next_ = 0;
};

ImportRow row_of(std::initializer_list<const char*> cells) {
  ImportRow row;
  for (const char* cell : cells) row.emplace_back(std::string(cell));
  return row;
}

std::vector<FeedItem> drain(FeedChannel& channel) {
  std::vector<FeedItem> items;
  CancelToken never;
  while (true) {
    auto received = channel.receive(never);
    if (!std::holds_alternative<FeedItem>(received)) break;
    items.push_back(std::move(std::get<FeedItem>(received)));
  }
  return items;
}

TEST(RowFeed, NumbersRowsAndSetsAsideRowsOfTheWrongWidth) {
  MemorySource source({"a", "b"}, {row_of({"1", "x"}), row_of({"2"}), row_of({"3", "y", "z"}), row_of({"4", "w"})});
  FeedChannel channel;
  std::thread reader([&] { row_feed_loop(source, channel, 3, {1, 0}, CancelToken()); });
  const std::vector<FeedItem> items = drain(channel);
  reader.join();
  ASSERT_EQ(items.size(), 2u);
  const auto& first = std::get<RowBatch>(items[0]);
  EXPECT_EQ(first.row_numbers, (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(first.rows[0], row_of({"x", "1"}));
  ASSERT_EQ(first.bad_rows.size(), 2u);
  EXPECT_EQ(first.bad_rows[0].message, "row 2 has 1 field but the file has 2 columns");
  EXPECT_EQ(first.bad_rows[0].values, (std::vector<ImportValue>{ImportValue{}, std::string("2")}));
  EXPECT_EQ(first.bad_rows[1].message, "row 3 has 3 fields but the file has 2 columns");
  EXPECT_EQ(first.bytes_done, 30u);
  EXPECT_EQ(std::get<RowBatch>(items[1]).row_numbers, (std::vector<std::uint64_t>{4}));
}

// A batch given back is refilled: none of its old rows, numbers or bad rows remain.
TEST(RowFeed, RefillsTheBatchesTheLoaderGaveBack) {
  MemorySource source({"a", "b"}, {row_of({"1", "x"}), row_of({"2", "y"}), row_of({"3"}), row_of({"4", "w"})});
  FeedChannel channel;
  // Kept only for a sender that has asked for one.
  channel.give_back(RowBatch{{row_of({"unasked"})}, {1}, {}, 0, {}});
  EXPECT_FALSE(channel.take_spent());
  RowBatch spent;
  spent.rows.assign(5, row_of({"old", "old", "old"}));
  spent.row_numbers.assign(5, 99);
  spent.bad_rows.push_back(BadRow{99, "old", {}});
  channel.give_back(std::move(spent));
  row_feed_loop(source, channel, 3, {1, 0, 1}, CancelToken());
  const std::vector<FeedItem> items = drain(channel);
  ASSERT_EQ(items.size(), 2u);
  const auto& first = std::get<RowBatch>(items[0]);
  EXPECT_EQ(first.rows, (std::vector<ImportRow>{row_of({"x", "1", "x"}), row_of({"y", "2", "y"})}));
  EXPECT_EQ(first.row_numbers, (std::vector<std::uint64_t>{1, 2}));
  ASSERT_EQ(first.bad_rows.size(), 1u);
  EXPECT_EQ(first.bad_rows[0].row_number, 3u);
  const auto& second = std::get<RowBatch>(items[1]);
  EXPECT_EQ(second.rows, (std::vector<ImportRow>{row_of({"w", "4", "w"})}));
  EXPECT_TRUE(second.bad_rows.empty());
}

// Every kind of mapping, with the loader giving each batch back to be refilled: a value moved before its copy was
// taken, or a spent value left where a picked one belongs, shows in the rows.
TEST(RowFeed, MappingsPickTheirColumnsThroughRefills) {
  // Cells longer than a string keeps inside itself, so that a moved-from cell is empty.
  const auto cell = [](char column, std::size_t n) { return std::string(20, column) + std::to_string(n); };
  constexpr std::size_t kRows = 40;
  constexpr std::size_t kShortRow = 4;
  std::vector<ImportRow> file;
  for (std::size_t n = 1; n <= kRows; ++n) {
    ImportRow row{cell('a', n), cell('b', n)};
    if (n != kShortRow) row.emplace_back(cell('c', n));
    file.push_back(std::move(row));
  }
  const struct {
    std::vector<std::size_t> indices;
    const char* picked;  // the file's column letters, in load order
  } cases[] = {
      {{0, 1, 2}, "abc"},      // every column in order
      {{2, 0, 1}, "cab"},      // reordered
      {{0, 2}, "ac"},          // one skipped
      {{1, 1, 0}, "bba"},      // one picked twice
      {{2, 0, 2, 1}, "cacb"},  // twice, apart
      {{1}, "b"},
  };
  for (const auto& c : cases) {
    const std::string picked = c.picked;
    OverwritingSource source({"a", "b", "c"}, file);
    FeedChannel channel;
    channel.take_spent();
    channel.give_back(RowBatch{std::vector<ImportRow>(3, row_of({"spent", "spent"})), {}, {}, 0, {}});
    std::thread reader([&] { row_feed_loop(source, channel, 3, c.indices, CancelToken()); });
    std::vector<ImportRow> rows;
    std::vector<BadRow> bad_rows;
    for (CancelToken never;;) {
      auto received = channel.receive(never);
      if (!std::holds_alternative<FeedItem>(received)) break;
      auto& batch = std::get<RowBatch>(std::get<FeedItem>(received));
      rows.insert(rows.end(), batch.rows.begin(), batch.rows.end());
      bad_rows.insert(bad_rows.end(), batch.bad_rows.begin(), batch.bad_rows.end());
      channel.give_back(std::move(batch));
    }
    reader.join();
    ASSERT_EQ(rows.size(), kRows - 1) << picked;
    for (std::size_t at = 0; at < rows.size(); ++at) {
      const std::size_t n = at + 1 < kShortRow ? at + 1 : at + 2;
      ImportRow expected;
      for (char column : picked) expected.emplace_back(cell(column, n));
      ASSERT_EQ(rows[at], expected) << picked << ", row " << n;
    }
    // The short row's reject line holds its mapped values, a null for the missing column.
    ASSERT_EQ(bad_rows.size(), 1u) << picked;
    ImportRow expected;
    for (char column : picked) expected.push_back(column == 'c' ? ImportValue{} : ImportValue{cell(column, kShortRow)});
    EXPECT_EQ(bad_rows[0].values, expected) << picked;
  }
}

// A mapping past the file's columns is refused rather than read out of bounds.
TEST(RowFeed, RefusesAMappingPastTheFileColumns) {
  MemorySource source({"a", "b"}, {row_of({"1", "x"})});
  FeedChannel channel;
  row_feed_loop(source, channel, 3, {0, 2}, CancelToken());
  const std::vector<FeedItem> items = drain(channel);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(std::get<AppError>(items[0]).message, "the file has 2 columns; the mapping names one past them");
}

TEST(RowFeed, ReadErrorNamesTheRowsReadBeforeIt) {
  std::vector<ImportRow> rows(50000, row_of({"v"}));
  MemorySource source({"a"}, rows, 40000);
  FeedChannel channel;
  std::thread reader([&] { row_feed_loop(source, channel, 20000, {0}, CancelToken()); });
  const std::vector<FeedItem> items = drain(channel);
  reader.join();
  ASSERT_EQ(items.size(), 3u);
  const auto& error = std::get<AppError>(items[2]);
  EXPECT_EQ(error.message, "a CSV field is longer than 16 MB");
  EXPECT_EQ(error.detail, "after row 40000");
}

TEST(RowFeed, ChunksFollowTheSizeOfTheRowsReadSoFar) {
  struct Case {
    std::size_t rows_left;
    std::uint64_t bytes_left, rows_read, bytes_read;
    std::size_t expected;
  };
  const Case cases[] = {
      {20000, kLoadBatchBytes, 0, 0, kFirstBatchRows},                      // nothing known yet
      {3, kLoadBatchBytes, 0, 0, 3},                                        // a small batch holds from the start
      {19984, kLoadBatchBytes, 16, 16 * 100, 19984},                        // narrow rows: the rest of the rows
      {19984, kLoadBatchBytes, 16, 16 * 200000, kLoadBatchBytes / 200000},  // 200 kB rows: bounded by bytes
      {19000, 150000, 1000, 1000 * 200000, 0},                              // not one more row fits
  };
  for (const Case& c : cases) {
    EXPECT_EQ(next_chunk_rows(c.rows_left, c.bytes_left, c.rows_read, c.bytes_read), c.expected)
        << c.rows_left << " rows, " << c.bytes_left << " bytes left, " << c.bytes_read << " bytes in " << c.rows_read
        << " rows";
  }
}

// Narrow rows keep whole batches of the row limit (the refusals name them).
TEST(RowFeed, NarrowRowsKeepBatchesOfTheRowLimit) {
  MemorySource source({"a"}, std::vector<ImportRow>(45000, row_of({"v"})));
  FeedChannel channel;
  std::thread reader([&] { row_feed_loop(source, channel, kLoadBatchRows, {0}, CancelToken()); });
  const std::vector<FeedItem> items = drain(channel);
  reader.join();
  std::vector<std::size_t> sizes;
  for (const FeedItem& item : items) sizes.push_back(std::get<RowBatch>(item).rows.size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{20000, 20000, 5000}));
}

// Wide rows: no batch carries much more than the byte budget, though the row limit is far off; the reads that
// top a batch up keep the rows in file order.
TEST(RowFeed, WideRowsMakeBatchesBoundedByBytes) {
  ImportRow wide;
  for (int i = 0; i < 20; ++i) wide.emplace_back(std::string(10000, 'w'));
  std::vector<std::string> columns(20, "c");
  // Rows of varied sizes, so that the size of the rows read so far misjudges the next ones and batches are topped up.
  std::vector<ImportRow> file(400, wide);
  for (std::size_t n = 0; n < file.size(); ++n) {
    file[n][0] = std::to_string(n + 1);
    file[n][1] = std::string(n % 5 == 0 ? 10000 : 100, 'v');
  }
  OverwritingSource source(columns, file);
  std::vector<std::size_t> indices(20);
  for (std::size_t i = 0; i < indices.size(); ++i) indices[i] = i;
  FeedChannel channel;
  std::thread reader([&] { row_feed_loop(source, channel, kLoadBatchRows, indices, CancelToken()); });
  const std::vector<FeedItem> items = drain(channel);
  reader.join();
  std::vector<ImportRow> rows;
  for (const FeedItem& item : items) {
    const auto& batch = std::get<RowBatch>(item);
    std::size_t bytes = 0;
    for (const auto& row : batch.rows) bytes += row_cell_bytes(row);
    EXPECT_LE(bytes, kLoadBatchBytes + row_cell_bytes(wide)) << "a batch of " << batch.rows.size() << " rows";
    rows.insert(rows.end(), batch.rows.begin(), batch.rows.end());
  }
  EXPECT_EQ(rows, file);
  std::size_t file_bytes = 0;
  for (const auto& row : file) file_bytes += row_cell_bytes(row);
  EXPECT_GE(items.size(), file_bytes / (kLoadBatchBytes + row_cell_bytes(wide)));
}

TEST(RowFeed, StopsOnCancelAndWhenTheLoaderIsGone) {
  MemorySource source({"a"}, std::vector<ImportRow>(100, row_of({"v"})));
  CancelToken cancel;
  cancel.trigger();
  FeedChannel channel;
  row_feed_loop(source, channel, 10, {0}, cancel);
  EXPECT_TRUE(std::holds_alternative<FeedChannel::Cancelled>(channel.receive(cancel)));
  EXPECT_TRUE(drain(channel).empty());  // nothing was read

  // The reader waits on a full channel and stops once the receiver drops.
  MemorySource endless({"a"}, std::vector<ImportRow>(1000, row_of({"v"})));
  FeedChannel full;
  std::thread reader([&] { row_feed_loop(endless, full, 1, {0}, CancelToken()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  full.close_receiver();
  reader.join();
  EXPECT_LT(endless.bytes_done(), 100u);
}

}  // namespace row_feed_test
}  // namespace pelmar
