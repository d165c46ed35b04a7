#include "records/json_node.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "records/json_writer.hpp"
#include "text/text.hpp"

namespace pelmar::json {
namespace {

TEST(JsonText, SyntaxErrorsCarryTheReaderMessageAndPosition) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[1, 2", "EOF while parsing a list at line 1 column 5"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-x", "invalid number at line 1 column 2"},
      {"1e999", "number out of range at line 1 column 5"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"{\n  \"a\": tru", "EOF while parsing a value at line 2 column 10"},
  };
  for (const auto& [text, message] : cases) {
    auto node = parse_text(text);
    ASSERT_FALSE(node) << text;
    EXPECT_EQ(node.error().full(), message) << text;
  }
}

TEST(JsonText, RecursionLimit) {
  const std::string deep(129, '[');
  auto node = parse_text(deep);
  ASSERT_FALSE(node);
  EXPECT_EQ(node.error().message, "recursion limit exceeded");
  const std::string ok = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(parse_text(ok));
}

TEST(JsonText, KeepsMemberOrderDuplicatesAndNumberClasses) {
  auto node = parse_text(R"({"b": 1, "a": -2, "b": 1.5, "s": "\u00e9\ud83d\ude00"})");
  ASSERT_TRUE(node);
  ASSERT_EQ(node->members.size(), 4u);
  EXPECT_EQ(node->members[0].key, "b");
  EXPECT_EQ(node->members[0].value.kind, NodeKind::unsigned_integer);
  EXPECT_EQ(node->members[1].value.kind, NodeKind::signed_integer);
  EXPECT_EQ(node->members[2].value.kind, NodeKind::floating);
  EXPECT_EQ(node->members[3].value.text, "\u00e9\U0001F600");
}

TEST(JsonValues, DescribeFoundNamesValuesAsReaderMessagesDo) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"true", "boolean `true`"},
      {"3", "integer `3`"},
      {"-3", "integer `-3`"},
      {"1.5", "floating point `1.5`"},
      {"2.0", "floating point `2.0`"},
      {"\"a\\\"b\"", "string \"a\\\"b\""},
      {"null", "null"},
      {"[]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& [text, found] : cases) EXPECT_EQ(describe_found(*parse_text(text)), found) << text;
}

TEST(JsonValues, PlainDoubleHasNoExponent) {
  const std::pair<double, std::string_view> cases[] = {
      {1.5, "1.5"}, {1e20, "100000000000000000000"}, {0.001, "0.001"},         {-2, "-2"},
      {NAN, "NaN"}, {INFINITY, "Infinity"},          {-INFINITY, "-Infinity"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(format_plain_double(value), text);
}

TEST(JsonWriter, EscapesAsRepliesRequire) {
  std::string out;
  append_escaped(out, "a\tb\nc\x1f\xc3\xa9/\"\\");
  EXPECT_EQ(out, "\"a\\tb\\nc\\u001f\xc3\xa9/\\\"\\\\\"");
  out.clear();
  append_escaped(out, "bad\xff");
  EXPECT_EQ(out, "\"bad\xEF\xBF\xBD\"");
}

// Plain bytes are skipped eight at a time, and a text shorter than eight is
// tested whole: a byte that needs a look of its own is placed at every offset
// of such a word, among plain ones, in long texts and short, and each string
// must come out as the library's own dump writes it (invalid UTF-8 replaced).
TEST(JsonWriter, StringsDumpAsTheLibraryDoesWhereverTheSpecialByteFalls) {
  const std::string_view specials[] = {"\"",   "\\",   "\x01",        "\x1f",         "\n",
                                       "\x7f", " ",    "\xc3\xa9",    "\xe2\x82\xac", "\xf0\x9f\x98\x80",
                                       "\xff", "\xc3", "\xed\xa0\x80"};
  for (const std::string_view special : specials) {
    for (std::size_t at = 0; at <= 17; ++at) {
      for (const std::size_t tail : {std::size_t{0}, 17 - at}) {
        const std::string text = std::string(at, 'a') + std::string(special) + std::string(tail, 'z');
        SCOPED_TRACE(nlohmann::json(text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace));
        const nlohmann::json value = text;
        std::string out;
        append_dumped(out, value);
        EXPECT_EQ(out, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        if (is_valid_utf8(text)) {
          out.clear();
          append_escaped(out, text);
          EXPECT_EQ(out, value.dump());
        }
      }
    }
  }
}

// A text buffer grows while a value is written into it and is reused once
// cleared: what it holds must stay the dump of each value, whatever room the
// earlier ones left.
TEST(JsonWriter, ValuesDumpTheSameIntoAGrowingReusedBuffer) {
  nlohmann::json rows = nlohmann::json::array();
  for (int row = 0; row < 300; ++row) {
    rows.push_back({row, -row, 18446744073709551615ULL - static_cast<unsigned>(row), row * 0.25, nullptr, row % 2 == 0,
                    std::string(static_cast<std::size_t>(row), 'x') + "\"\\\n\x01\xc3\xa9", "bad \xff",
                    nlohmann::json::object({{"k", row}})});
  }
  const std::string expected = rows.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  TextBuffer buffer;
  for (int round = 0; round < 2; ++round) {
    buffer.clear();
    append_dumped(buffer, rows);
    EXPECT_EQ(buffer.view(), expected);
  }
  std::string out = "prefix ";
  append_dumped(out, rows);
  EXPECT_EQ(out, "prefix " + expected);
}

TEST(Utf8Text, ValidityAndLossyReplacement) {
  struct Utf8Case {
    const char* name;
    std::string_view bytes;
    bool valid;
    std::string_view lossy;
  };
  const Utf8Case cases[] = {
      {"ascii", "plain.json", true, "plain.json"},
      {"two to four byte forms", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"lone continuation byte", "\x80z", false, "\xEF\xBF\xBDz"},
      {"overlong form", "\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate", "\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"truncated at end", "x\xE2\x82", false, "x\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    EXPECT_EQ(is_valid_utf8(test_case.bytes), test_case.valid);
    EXPECT_EQ(lossy_utf8(test_case.bytes), test_case.lossy);
  }
}

TEST(JsonWriter, IndentedLayoutMatchesStateFiles) {
  Writer writer(Layout::indented);
  writer.begin_object();
  writer.key("a");
  writer.begin_array();
  writer.integer(std::int64_t{1});
  writer.begin_object();
  writer.end_object();
  writer.end_array();
  writer.key("b");
  writer.begin_array();
  writer.end_array();
  writer.key("c");
  writer.floating(NAN);
  writer.end_object();
  EXPECT_EQ(writer.take(), "{\n  \"a\": [\n    1,\n    {}\n  ],\n  \"b\": [],\n  \"c\": null\n}");
}

// Deep values take another path for their indentation than shallow ones: both match the library's layout.
TEST(JsonWriter, IndentedLayoutHoldsAtEveryDepth) {
  for (const int depth : {1, 30, 31, 32, 40}) {
    SCOPED_TRACE(depth);
    Writer writer(Layout::indented);
    nlohmann::json expected = 1;
    for (int level = 0; level < depth; ++level) {
      writer.begin_array();
      expected = nlohmann::json::array({expected});
    }
    writer.integer(std::int64_t{1});
    for (int level = 0; level < depth; ++level) writer.end_array();
    EXPECT_EQ(writer.take(), expected.dump(2));
  }
}

// Short plain keys go out in one piece, the others escaped: both as the library writes them, in both layouts.
TEST(JsonWriter, KeysOfEveryKindMatchTheLibrary) {
  const std::vector<std::string> keys = {"",
                                         "a",
                                         "dataType",
                                         std::string(30, 'k'),
                                         std::string(31, 'k'),
                                         "say \"hi\"",
                                         "back\\slash",
                                         "tab\there",
                                         "line\nbreak",
                                         "del\x7f",
                                         "pr\xC3\xA9nom",
                                         std::string("nul\0byte", 8)};
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    for (const Layout layout : {Layout::compact, Layout::indented}) {
      Writer writer(layout);
      writer.begin_object();
      writer.key(key);
      writer.integer(std::int64_t{1});
      writer.end_object();
      EXPECT_EQ(writer.take(), nlohmann::json({{key, 1}}).dump(layout == Layout::indented ? 2 : -1));
    }
  }
}

// A key's break, name and separator go out in one piece where the break is short: the first key of an object and a
// later one, shallow and deep, as the library writes them.
TEST(JsonWriter, KeysHoldAtEveryDepthAndPosition) {
  for (const int depth : {1, 30, 31, 32, 40}) {
    SCOPED_TRACE(depth);
    for (const Layout layout : {Layout::compact, Layout::indented}) {
      Writer writer(layout);
      nlohmann::json expected = nullptr;
      for (int level = 0; level < depth; ++level) {
        writer.begin_object();
        writer.key("first");
        writer.integer(std::int64_t{level});
        writer.key("say \"hi\"");
        writer.boolean(true);
        writer.key("inner");
      }
      writer.null();
      for (int level = depth - 1; level >= 0; --level) {
        writer.key(std::string(31, 'k'));
        writer.string("x");
        writer.end_object();
        // The library orders keys, so its object is built with the same keys in their byte order.
        expected =
            nlohmann::json{{"first", level}, {"inner", expected}, {std::string(31, 'k'), "x"}, {"say \"hi\"", true}};
      }
      const std::string text = writer.take();
      EXPECT_EQ(nlohmann::json::parse(text), expected);
      // Same keys in the same order as written, so the layout is checked through a reparse that keeps order.
      EXPECT_EQ(text, nlohmann::ordered_json::parse(text).dump(layout == Layout::indented ? 2 : -1));
    }
  }
}

TEST(JsonWriter, DoublesKeepAFractionOrExponent) {
  EXPECT_EQ(format_json_double(1.0), "1.0");
  EXPECT_EQ(format_json_double(0.1), "0.1");
  EXPECT_EQ(format_json_double(1e100), "1e100");
}

}  // namespace
}  // namespace pelmar::json
