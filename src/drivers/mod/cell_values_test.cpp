/*
 * Checks the cell conversions by running tables of inputs against expected values. Numbers and
 * JSON documents are tested mainly at the edges where a value stops being exact and turns into
 * text. The tests for refilled cells start from cells that already hold something, because the
 * in-place writers take a different branch for each kind of old content. Where two JSON values
 * could compare equal although their kinds differ, the kinds are compared as well.
 */
#include "drivers/mod/cell_values.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <string>

#include "records/catalog_details.hpp"

namespace pelmar {
namespace {

// 2^53 itself is the last integer kept as a number on either side of zero, and the next one
// becomes its digits. The int64 minimum is included because it has no positive counterpart: a
// range check that negated the value first would overflow on it.
TEST(JsonFromNumbers, KeepsOnlyExactNumbersAsNumbers) {
  EXPECT_EQ(json_from_i64(9007199254740992), nlohmann::json(9007199254740992));
  EXPECT_EQ(json_from_i64(-9007199254740992), nlohmann::json(-9007199254740992));
  EXPECT_EQ(json_from_i64(9007199254740993), nlohmann::json("9007199254740993"));
  EXPECT_EQ(json_from_i64(-9007199254740993), nlohmann::json("-9007199254740993"));
  EXPECT_EQ(json_from_i64(std::numeric_limits<std::int64_t>::min()), nlohmann::json("-9223372036854775808"));
  EXPECT_EQ(json_from_f64(0.5), nlohmann::json(0.5));
  EXPECT_EQ(json_from_f64(std::nan("")), nlohmann::json("NaN"));
  EXPECT_EQ(json_from_f64(HUGE_VAL), nlohmann::json("inf"));
  EXPECT_EQ(json_from_f64(-HUGE_VAL), nlohmann::json("-inf"));
}

TEST(JsonFromNumbers, FindsIntegersThePageWouldRound) {
  // The search goes through nested arrays and objects. 12345678901234567890 is above the int64
  // maximum but fits in 64 unsigned bits, so it takes the unsigned branch. Floats and digits
  // inside a string do not count, however large they are.
  const std::pair<std::string_view, bool> cases[] = {
      {R"({"id": 9007199254740992})", false},
      {R"({"id": 9007199254740993})", true},
      {R"([1, [2, {"x": -9007199254740993}]])", true},
      {R"({"big": 12345678901234567890})", true},
      {R"({"f": 1.5e300, "s": "12345678901234567890"})", false},
  };
  for (const auto& [text, inexact] : cases) {
    EXPECT_EQ(json_holds_inexact_integer(nlohmann::json::parse(text)), inexact) << text;
  }
}

TEST(JsonFromNumbers, JsonCellsKeepEveryDigitOfTheirIntegers) {
  using nlohmann::json;
  // One inexact integer turns the whole document into its text, not just that member. A number
  // written with a fraction or an exponent is no integer here, so 12345678901234567890.5 and 2E+30
  // leave their document a value.
  const std::pair<std::string_view, std::optional<json>> cases[] = {
      {R"({"id": 42, "f": 1.5})", json::parse(R"({"id": 42, "f": 1.5})")},
      {R"({"id": 12345678901234567890})", json(R"({"id": 12345678901234567890})")},
      // Past 64 bits the parser holds a double: still an integer as written.
      {"[123456789012345678901234567890, 1.5]", json("[123456789012345678901234567890, 1.5]")},
      {"-123456789012345678901234567890", json("-123456789012345678901234567890")},
      {"[1e300, 12345678901234567890.5, 2E+30]", json::parse("[1e300, 12345678901234567890.5, 2E+30]")},
      {R"(["123456789012345678901234567890"])", json::array({"123456789012345678901234567890"})},
      {"[1, ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(json_cell_from_text(text), expected) << text;
}

// The kind of every number in a value as well as its text: 1 read as unsigned and as signed compare equal.
std::string kinds_and_text(const nlohmann::json& value) {
  std::string kinds;
  // The lambda receives itself as `self` because it cannot name itself, and the written return
  // type is needed for it to call itself before a type could be deduced.
  const auto walk = [&kinds](const auto& self, const nlohmann::json& node) -> void {
    kinds += std::to_string(static_cast<int>(node.type()));
    if (node.is_structured()) {
      for (const auto& item : node) self(self, item);
    }
  };
  walk(walk, value);
  // The array [1] gives "26 [1]" when its element is unsigned and "25 [1]" when it is signed, so a
  // difference the dump hides still fails the comparison.
  return kinds + " " + value.dump();
}

// Cells of the common form are read without the library's parser; what that reader takes must come out as the
// parser builds it, and what it declines (escapes, long integers, a byte order mark, bad text) still goes through
// the parser's rules.
TEST(JsonFromNumbers, JsonCellsReadAsTheParserReadsThem) {
  const std::string_view texts[] = {
      R"({"id": 1, "name": "item 1", "even": false})",
      " \t\r\n[ ] ",
      "{}",
      R"({"b": 1, "a": [true, null, {"c": -0}], "b": 2})",
      "[\"caf\xC3\xA9\", \"\x7F\", \"\"]",
      "[0, -0, 9007199254740992, -9007199254740992, 9007199254740993, 12345678901234567]",
      "[0.5, -0.0, 1e300, 1E-300, 2.5e+3, 1e-320, 1e400, 1e-400, 0.1]",
      R"(["a\"b", "\u00e9", "\ud83d\ude00", "tab\tend"])",
      "\xEF\xBB\xBF{\"bom\": 1}",
      "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]"
      "]]]]]]]]]]]]]]]]]]]]]]]]]]]",
      // Not JSON: each is refused as the parser refuses it.
      "[01]",
      "[1.]",
      "[.5]",
      "[-]",
      "[1e]",
      "[1,]",
      R"({"a" 1})",
      R"({"a": 1,})",
      "tru",
      "[true false]",
      "1 2",
      "[\"a\x01\"]",
      "[\"\xC3\"]",
      "[\"\xED\xA0\x80\"]",
      "[\"open",
      "nul",
      "{\"a\": 1",
      "\"\\x\"",
  };
  for (const std::string_view text : texts) {
    const auto read = json_cell_from_text(text);
    // The last argument turns exceptions off: malformed text gives a discarded value, which the
    // next lines take to mean that the cell must be empty too.
    nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded()) {
      EXPECT_FALSE(read.has_value()) << text;
      continue;
    }
    // This mirrors the rule for integers beyond 2^53: the row with 9007199254740993 is expected
    // back as one string. The check cannot see integers past 64 bits, which the parser holds as
    // doubles, so a text with one would need its own expectation here.
    if (json_holds_inexact_integer(parsed)) parsed = std::string(text);
    // ASSERT leaves the test at once, since the next line dereferences `read`, which must not be
    // empty.
    ASSERT_TRUE(read.has_value()) << text;
    EXPECT_EQ(kinds_and_text(*read), kinds_and_text(parsed)) << text;
  }
}

// A refilled row's cell is read over what the row before left in it: nothing of that may stay behind.
TEST(JsonFromNumbers, JsonCellsReadOverTheCellTheyRefill) {
  // Forty members exceed the 32 that the reader can match against an object already there. Read
  // over the small object before it, this text runs out of room at the 33rd key and is read again
  // into an empty object. The two-member text after it finds 40 members in the cell and starts
  // afresh straight away.
  std::string many_members = "{";
  for (int member = 0; member < 40; ++member) {
    many_members += (member > 0 ? ", \"k" : "\"k") + std::to_string(member) + "\": " + std::to_string(member);
  }
  many_members += "}";
  const std::string texts[] = {
      R"({"id": 1, "name": "item 1", "even": false})",
      R"({"id": 2, "name": "item 2", "even": true})",
      R"({"id": 3, "extra": [1, 2, 3]})",
      R"({"extra": [4], "id": "now text", "id": {"nested": []}})",
      R"({"extra": {"a": 1}, "more": [[1, 2], "x"]})",
      R"({"more": [[3], null, {"b": 2}]})",
      many_members,
      R"({"k0": "a", "k39": "b"})",
      R"([{"a": 1}, {"b": 2}])",
      R"([{"c": 3}])",
      "\"just a string\"",
      "{}",
      R"({"id": 1})",
  };
  // One cell lives through the whole loop, and the order of the texts matters: each is read over
  // what its predecessor left. The third text must drop "name" and "even", the fourth must shrink
  // "extra" from three items to one, and later ones change objects to arrays, strings and back.
  nlohmann::json cell;
  for (const std::string& text : texts) {
    ASSERT_TRUE(read_plain_json_cell(text, cell)) << text;
    // The expected side is read into a new value on each pass, so anything left over from an
    // earlier text shows up as a difference.
    EXPECT_EQ(kinds_and_text(cell), kinds_and_text(*json_cell_from_text(text))) << text;
  }
  // Text it leaves to the library's parser says so.
  for (const std::string_view text : {R"({"a": "\u00e9"})", "[9007199254740993]", "[1,]"}) {
    EXPECT_FALSE(read_plain_json_cell(text, cell)) << text;
  }
  // A null document is not a NULL cell, on either road.
  for (const std::string_view text : {"null", " null "}) {
    EXPECT_EQ(json_cell_from_text(text), std::optional<nlohmann::json>("null")) << text;
    // The refusals above leave the cell unspecified, so it gets a known content first, and one
    // that is not a string.
    cell = nlohmann::json::array();
    // Declining the text is accepted as well, because the caller would then use
    // json_cell_from_text, whose answer was checked just above.
    if (read_plain_json_cell(text, cell)) {
      EXPECT_EQ(cell, "null") << text;
    }
  }
}

TEST(FloatText, WritesShortestPositionalDigits) {
  // Large values are written out in full, so 1e21 becomes a 1 followed by 21 zeros. The infinities
  // read "Infinity" and "-Infinity" here, unlike the "inf" and "-inf" of json_from_f64.
  const std::vector<std::pair<double, std::string>> cases = {
      {2.5, "2.5"},
      {100.0, "100"},
      {1.0, "1"},
      {0.1, "0.1"},
      {1e21, "1000000000000000000000"},
      {-HUGE_VAL, "-Infinity"},
      {HUGE_VAL, "Infinity"},
      {std::nan(""), "NaN"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(float_text(value), text);
}

// Serial numbers of the workbook calendar: days since 1899-12-30.
constexpr double kFirstOfMarch2024 = 45352.0;
// A time of day in milliseconds divided by this gives the fraction part of a serial: 43200000 is
// noon, 0.5.
constexpr double kMillisPerDay = 86400000.0;

TEST(SpreadsheetCellValue, TurnsCellsIntoImportValues) {
  using DateTime = SpreadsheetCell::DateTime;
  // 10:20:30 as milliseconds since midnight: 37230 seconds, so 37230000.
  const double ten_twenty_thirty = (10 * 3600 + 20 * 60 + 30) * 1000.0;
  // 9e15 stays a float because only whole values strictly below it become integers. Serials under
  // 60 are moved on by one day: 1.0 counts two days from 1899-12-30 and gives 1900-01-01, while
  // 61.0 is taken as it is and gives 1900-03-01. The extra 0.4 ms is cut off, so no fraction is
  // written.
  const std::vector<std::pair<SpreadsheetCell, CellValue>> cases = {
      {{std::int64_t{7}}, std::int64_t{7}},
      {{42.0}, std::int64_t{42}},
      {{-42.0}, std::int64_t{-42}},
      {{42.5}, 42.5},
      {{9000000000000000.0}, 9000000000000000.0},
      {{std::string("2024-03-01T10:00:00")}, std::string("2024-03-01T10:00:00")},
      {{true}, true},
      {{DateTime{0.5, true}}, 0.5},
      {{DateTime{-1.0, false}}, -1.0},
      {{DateTime{kFirstOfMarch2024, false}}, std::string("2024-03-01")},
      {{DateTime{kFirstOfMarch2024 + (ten_twenty_thirty + 250) / kMillisPerDay, false}},
       std::string("2024-03-01 10:20:30.250")},
      {{DateTime{kFirstOfMarch2024 + (ten_twenty_thirty + 0.4) / kMillisPerDay, false}},
       std::string("2024-03-01 10:20:30")},
      {{DateTime{1.0, false}}, std::string("1900-01-01")},
      {{DateTime{61.0, false}}, std::string("1900-03-01")},
      {{SpreadsheetCell::Error{}}, std::monostate{}},
      {{std::monostate{}}, std::monostate{}},
  };
  // The number printed on failure is the position of the held alternative in the variant: 2 is a
  // double, 5 a DateTime.
  for (const auto& [cell, value] : cases) EXPECT_EQ(spreadsheet_cell_value(cell), value) << cell.value.index();
}

TEST(CoerceCellValue, AdjustsBooleansToTheTargetColumn) {
  struct Case {
    nlohmann::json value;
    ColumnValueKind kind;
    SqlEngine engine;
    nlohmann::json coerced;
  };
  // Texts are trimmed and lowered before they are matched, so " TRUE " reads as true, while "yes"
  // is no known reading and passes through unchanged, as null does. For number columns only real
  // booleans change: the text "1" stays text.
  const std::vector<Case> cases = {
      {" TRUE ", ColumnValueKind::boolean, SqlEngine::mssql, 1},
      {"1", ColumnValueKind::boolean, SqlEngine::mssql, 1},
      {"f", ColumnValueKind::boolean, SqlEngine::mssql, 0},
      {" TRUE ", ColumnValueKind::boolean, SqlEngine::postgres, true},
      {"0", ColumnValueKind::boolean, SqlEngine::postgres, false},
      {"yes", ColumnValueKind::boolean, SqlEngine::postgres, "yes"},
      {2, ColumnValueKind::boolean, SqlEngine::sqlite, true},
      {0.0, ColumnValueKind::boolean, SqlEngine::mysql, false},
      {false, ColumnValueKind::boolean, SqlEngine::mssql, 0},
      {nullptr, ColumnValueKind::boolean, SqlEngine::mssql, nullptr},
      {true, ColumnValueKind::integer, SqlEngine::postgres, 1},
      {false, ColumnValueKind::floating, SqlEngine::mysql, 0},
      {true, ColumnValueKind::other, SqlEngine::mssql, true},
      {true, ColumnValueKind::binary, SqlEngine::mssql, true},
      {"1", ColumnValueKind::integer, SqlEngine::mssql, "1"},
  };
  for (const Case& test : cases) {
    // JSON true and 1 do not compare equal, so this also tells the SQL Server form from the
    // boolean one.
    EXPECT_EQ(coerce_cell_value(test.value, test.kind, test.engine), test.coerced) << test.value.dump();
  }
}

// Refilled cells are written in place: whatever kind a cell held, it comes
// back an empty string to write into.
TEST(StringCells, StartEmptyWhateverTheCellHeld) {
  const std::vector<nlohmann::json> held = {
      "a longer text than the next one", 42, nullptr, 1.5, true, nlohmann::json::array({1, 2}),
      nlohmann::json{{"k", "v"}}};
  // The loop variable is a copy, so each pass starts from the listed content.
  for (nlohmann::json cell : held) {
    std::string& text = emptied_string_cell(cell);
    EXPECT_TRUE(text.empty()) << cell.dump();
    // Writing through the reference must change the cell itself, which the next line confirms; a
    // returned copy would leave the cell empty.
    text += "new";
    EXPECT_EQ(cell, "new");
    assign_string_cell(cell, "x");
    EXPECT_EQ(cell, "x");
  }
}

// Numbers are written in place too: whatever a refilled cell held, it must
// end as the fresh value would be, of the same JSON kind (the window's JSON
// writes an unsigned and a signed integer alike, but the rows are compared).
TEST(NumberCells, EndAsTheFreshValueWhateverTheCellHeld) {
  // The signed and the unsigned 3s matter most. The library's is_number_integer is true for
  // unsigned values too, so writing -7 in place over an unsigned 3 without a further check would
  // keep the unsigned kind and read as 18446744073709551609.
  const std::vector<nlohmann::json> held = {"text", std::int64_t{-3},        std::uint64_t{3}, 2.5, nullptr,
                                            true,   nlohmann::json{{"k", 1}}};
  const std::int64_t integers[] = {
      0, -7, 9007199254740992, -9007199254740992, 9007199254740993, std::numeric_limits<std::int64_t>::min()};
  const std::uint64_t unsigneds[] = {0, 9007199254740992ULL, 9007199254740993ULL,
                                     std::numeric_limits<std::uint64_t>::max()};
  const double floats[] = {0.1,
                           -0.0,
                           1e300,
                           std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity()};
  // The dump tells -0.0 from 0.0, which a plain comparison treats as equal.
  const auto same = [](const nlohmann::json& got, const nlohmann::json& want) {
    EXPECT_EQ(got.type(), want.type()) << got.dump() << " " << want.dump();
    EXPECT_EQ(got.dump(), want.dump());
  };
  for (const nlohmann::json& before : held) {
    SCOPED_TRACE(before.dump());
    for (const std::int64_t value : integers) {
      // Each value gets a new copy of the held content; with a shared cell only the first
      // assignment would meet the old kind.
      nlohmann::json cell = before;
      assign_integer_cell(cell, value);
      same(cell, json_from_i64(value));
    }
    for (const std::uint64_t value : unsigneds) {
      nlohmann::json cell = before;
      assign_unsigned_cell(cell, value);
      // json_from_i64 takes signed values only, so the expected result is built here: a number up
      // to 2^53, digits above it.
      same(cell, value <= 9007199254740992ULL ? nlohmann::json(value) : nlohmann::json(std::to_string(value)));
    }
    for (const double value : floats) {
      nlohmann::json cell = before;
      assign_float_cell(cell, value);
      same(cell, json_from_f64(value));
    }
  }
}

}  // namespace
}  // namespace pelmar
