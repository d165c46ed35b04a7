#include "mcp/line_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelmar {
namespace {

// Each event as a text: the line in quotes, or OVERLONG / INVALID.
std::vector<std::string> drain(McpLineReader& reader) {
  std::vector<std::string> events;
  while (auto event = reader.next()) {
    if (const auto* line = std::get_if<std::string>(&*event)) {
      events.push_back('"' + *line + '"');
    } else if (std::holds_alternative<McpOverlongLine>(*event)) {
      events.push_back("OVERLONG");
    } else {
      events.push_back("INVALID");
    }
  }
  return events;
}

// Feeds the chunks one at a time, draining after each, then ends the input.
std::vector<std::string> read_all(const std::vector<std::string>& chunks, std::size_t cap = 10) {
  McpLineReader reader(cap);
  std::vector<std::string> events;
  for (const auto& chunk : chunks) {
    reader.feed(chunk);
    for (auto& event : drain(reader)) events.push_back(std::move(event));
  }
  reader.finish();
  for (auto& event : drain(reader)) events.push_back(std::move(event));
  return events;
}

TEST(McpLineReader, CutsLinesAsTheyArrive) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {{"a\nb\n"}, {"\"a\"", "\"b\""}},
      {{"a\r\n"}, {"\"a\""}},
      {{"a\rb\n"}, {"\"a\rb\""}},
      {{"a\r\r\n"}, {"\"a\r\""}},
      {{"la", "st"}, {"\"last\""}},
      {{"\n\n"}, {"\"\"", "\"\""}},
      {{""}, {}},
      // At the cap a line is kept; one byte more is overlong, and what follows it is read again.
      {{"0123456789\n"}, {"\"0123456789\""}},
      {{"0123456789X\nok\n"}, {"OVERLONG", "\"ok\""}},
      {{"01234", "56789", "XYZ", "more", "\nok\n"}, {"OVERLONG", "\"ok\""}},
      {{"0123456789XYZ"}, {"OVERLONG"}},
      // Bytes that are not UTF-8 end the input there; later lines are never read.
      {{"ok\n\xff\nlater\n"}, {"\"ok\"", "INVALID"}},
      {{"\xc3\xa9\n"}, {"\"\xc3\xa9\""}},
      {{"\xc3", "\xa9\n"}, {"\"\xc3\xa9\""}},
      {{"tail\xc3"}, {"INVALID"}},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(read_all(test.chunks), test.events) << ::testing::PrintToString(test.chunks);
  }
}

TEST(McpLineReader, OverlongLineKeepsNoMoreThanTheCap) {
  McpLineReader reader(1024);
  const std::string chunk(4096, 'x');
  for (int round = 0; round < 1000; ++round) {
    reader.feed(chunk);
    EXPECT_FALSE(reader.next().has_value());
  }
  reader.feed("\n{}\n");
  EXPECT_EQ(drain(reader), (std::vector<std::string>{"OVERLONG", "\"{}\""}));
}

}  // namespace
}  // namespace pelmar
