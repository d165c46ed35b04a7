/*
 * Checks the batch step against a fixed list of items in place of the streaming reader. Each test
 * builds a FakeSource from JSON texts, calls `next_json_batch` once or more, and compares the
 * cells, the error or the counters left in the source. No test marks a column in `documents`, so
 * `to_document` can stay unset.
 */
#include "impexp/read/json_rows.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace pelmar {
namespace {

// An item as the streaming reader would give it for this JSON text.
JsonItem item_of(std::string_view text) {
  auto node = json::parse_text(text);
  EXPECT_TRUE(node) << text;
  JsonItem item;
  item.value = node ? std::move(*node) : json::Node{};
  switch (item.value.kind) {
    case json::NodeKind::object: item.kind = JsonItem::Kind::object; break;
    case json::NodeKind::array: item.kind = JsonItem::Kind::array; break;
    case json::NodeKind::string: item.words = "a string"; break;
    // Of the kinds that land here, only a number is used below as a row of the wrong form, so this
    // wording is enough.
    default: item.words = "a number"; break;
  }
  return item;
}

CellValue simple_cell(const json::Node& node) {
  switch (node.kind) {
    case json::NodeKind::null: return std::monostate{};
    case json::NodeKind::boolean: return node.boolean;
    case json::NodeKind::unsigned_integer: return static_cast<std::int64_t>(node.unsigned_value);
    case json::NodeKind::signed_integer: return node.signed_value;
    case json::NodeKind::floating: return node.floating_value;
    case json::NodeKind::string: return node.text;
    default: return std::string("<nested>");
  }
}

// A source over a fixed list of items; `failure_at` makes the stream fail
// when that many items have been read from it.
struct FakeSource {
  JsonRowSource source;
  std::vector<JsonItem> stream;
  std::size_t next = 0;
  std::optional<std::size_t> failure_at;

  FakeSource(JsonRowForm form, std::vector<std::string> columns, std::vector<std::string_view> texts) {
    source.form = form;
    source.column_count = columns.size();
    for (std::size_t index = 0; index < columns.size(); ++index) source.column_index[columns[index]] = index;
    source.column_limit = columns.size();
    for (const auto text : texts) stream.push_back(item_of(text));
    source.to_cell = simple_cell;
    // The callback captures `this`, so a FakeSource must stay where it was built: a copy would
    // still read through the old object.
    source.next_item = [this]() -> Result<std::optional<JsonItem>> {
      // Tested before the end of the list and without moving `next`, so every further read fails
      // in the same way.
      if (failure_at && next == *failure_at) return fail(AppError::query("invalid JSON at line 9, column 1: boom"));
      if (next == stream.size()) return std::optional<JsonItem>();
      return std::optional<JsonItem>(stream[next++]);
    };
  }
};

CellRow cells(std::initializer_list<CellValue> values) { return CellRow(values); }

TEST(JsonBatch, ObjectRowsFollowTheColumnIndex) {
  FakeSource fake(JsonRowForm::objects, {"id", "name"},
                  {R"({"name":"a","id":1})", R"({"id":2,"extra":true,"id":3})", R"({})"});
  auto batch = next_json_batch(fake.source, 10);
  ASSERT_TRUE(batch) << batch.error().message;
  ASSERT_EQ(batch->size(), 3u);
  EXPECT_EQ((*batch)[0], cells({std::int64_t{1}, std::string("a")}));
  EXPECT_EQ((*batch)[1], cells({std::int64_t{3}, std::monostate{}}));  // the later value wins
  EXPECT_EQ((*batch)[2], cells({std::monostate{}, std::monostate{}}));
  EXPECT_EQ(fake.source.skipped_keys, (std::set<std::string>{"extra"}));
  EXPECT_EQ(fake.source.rows_taken, 3u);

  auto end = next_json_batch(fake.source, 10);
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->empty());
}

TEST(JsonBatch, SkippedKeysKeepTheFirstFiftyDistinctNamesMet) {
  std::vector<std::string> texts;
  // The keys arrive from k59 down to k00, and each row names k59 again. The set is full at the
  // fiftieth distinct name, k10, so k09 to k00 are left out although they sort first. A set that
  // kept the smallest names would fail here.
  for (int key = 59; key >= 0; --key) texts.push_back(fmt::format(R"({{"id":1,"k{:02}":0,"k59":0}})", key));
  FakeSource fake(JsonRowForm::objects, {"id"}, std::vector<std::string_view>(texts.begin(), texts.end()));
  ASSERT_TRUE(next_json_batch(fake.source, 100));
  std::set<std::string> expected;
  for (int key = 10; key <= 59; ++key) expected.insert(fmt::format("k{:02}", key));
  EXPECT_EQ(fake.source.skipped_keys, expected);
}

TEST(JsonBatch, ArrayRowsUpToTheColumnLimit) {
  FakeSource fake(JsonRowForm::arrays, {"a", "b", "c"}, {R"([1,"x",null])", R"([true])", R"([1,2,3,4])"});
  // Only two rows are asked for, so the row of four cells stays in the stream and fails in the
  // next call, where it passes the limit of 3.
  auto batch = next_json_batch(fake.source, 2);
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->size(), 2u);
  EXPECT_EQ((*batch)[0], cells({std::int64_t{1}, std::string("x"), std::monostate{}}));
  EXPECT_EQ((*batch)[1], cells({true}));  // a short array gives a short row

  auto too_wide = next_json_batch(fake.source, 2);
  ASSERT_FALSE(too_wide);
  EXPECT_EQ(too_wide.error().kind, ErrorKind::queryError);
  EXPECT_EQ(too_wide.error().message, "the file has more than 3 columns (the limit)");
}

TEST(JsonBatch, RowsOfTheWrongFormFailAndNameTheRow) {
  struct Case {
    JsonRowForm form;
    std::string_view bad_row;
    std::string_view message;
  };
  const Case cases[] = {
      {JsonRowForm::objects, "[1]", "row 2 is an array — every row must be an object"},
      {JsonRowForm::arrays, R"({"a":1})", "row 2 is an object — every row must be an array"},
      {JsonRowForm::objects, R"("text")", "row 2 is a string — every row must be an object"},
      {JsonRowForm::arrays, "12.5", "row 2 is a number — every row must be an array"},
  };
  for (const auto& [form, bad_row, message] : cases) {
    const std::string_view good = form == JsonRowForm::objects ? R"({"a":1})" : "[1]";
    FakeSource fake(form, {"a"}, {good, bad_row, good});
    auto batch = next_json_batch(fake.source, 10);
    ASSERT_FALSE(batch) << message;
    EXPECT_EQ(batch.error().kind, ErrorKind::queryError);
    EXPECT_EQ(batch.error().message, message);
    // The good row and the failing one are both counted, while the third item is not taken.
    EXPECT_EQ(fake.source.rows_taken, 2u);
  }
}

TEST(JsonBatch, LookAheadComesFirstAndReadFailuresEndTheCall) {
  FakeSource fake(JsonRowForm::arrays, {"a"}, {"[2]", "[3]", "[4]"});
  fake.source.look_ahead.push_back(item_of("[1]"));
  // The look-ahead row is not a read from the stream. The first call takes [1] from the look-ahead
  // and [2] and [3] from the stream; the failure comes only when the second call asks for a third
  // stream item.
  fake.failure_at = 2;
  auto first = next_json_batch(fake.source, 3);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first,
            (std::vector<CellRow>{cells({std::int64_t{1}}), cells({std::int64_t{2}}), cells({std::int64_t{3}})}));
  auto failed = next_json_batch(fake.source, 3);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "invalid JSON at line 9, column 1: boom");
}

TEST(JsonBatch, LargeBatchesReturnEveryRowAsked) {
  // 20000 rows are more than kBatchReserveCap (16384), so the batch has to grow past its first
  // reservation without losing rows.
  std::vector<std::string_view> texts(20000, "[1]");
  FakeSource fake(JsonRowForm::arrays, {"a"}, texts);
  auto batch = next_json_batch(fake.source, 20000);
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->size(), 20000u);
  EXPECT_EQ(fake.source.rows_taken, 20000u);
}

}  // namespace
}  // namespace pelmar
