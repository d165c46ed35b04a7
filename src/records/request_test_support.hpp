// Test helpers shared by the tests of the command request and result records.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "records/record_io.hpp"

namespace pelmar::request_test {

// The reader's message for a JSON value, or "<read>" when it was accepted.
template <class T>
std::string value_error(std::string_view json_text) {
  auto value = record::read_value<T>(nlohmann::json::parse(json_text));
  return value ? std::string("<read>") : value.error();
}

// The same for JSON text (messages carry their position).
template <class T>
std::string text_error(std::string_view json_text) {
  auto value = record::read_text<T>(json_text);
  return value ? std::string("<read>") : value.error();
}

// Reads a value that must be accepted; a refusal fails the test.
template <class T>
T read_ok(std::string_view json_text) {
  auto value = record::read_value<T>(nlohmann::json::parse(json_text));
  if (!value) {
    ADD_FAILURE() << json_text << ": " << value.error();
    return T{};
  }
  return std::move(*value);
}

template <class T>
std::string compact(const T& value) {
  auto text = record::to_compact_json(value);
  if (!text) {
    ADD_FAILURE() << text.error();
    return {};
  }
  return *text;
}

// The compact, indented and in-memory forms each read back to a record that
// writes the same compact text.
template <class T>
void expect_round_trip(const T& value) {
  const std::string expected = compact(value);
  const auto file_text = record::to_file_json(value);
  ASSERT_TRUE(file_text) << file_text.error();
  for (const std::string& text : {expected, *file_text}) {
    auto back = record::read_text<T>(text);
    ASSERT_TRUE(back) << back.error() << " reading " << text;
    EXPECT_EQ(compact(*back), expected);
  }
  auto from_value = record::read_value<T>(record::to_json_value(value));
  ASSERT_TRUE(from_value) << from_value.error();
  EXPECT_EQ(compact(*from_value), expected);
}

struct Refusal {
  std::string_view json_text;
  std::string_view message;
};

template <class T>
void expect_refusals(std::initializer_list<Refusal> cases) {
  for (const auto& [json_text, message] : cases) EXPECT_EQ(value_error<T>(json_text), message) << json_text;
}

}  // namespace pelmar::request_test
