// Test helpers: a ParsedConnection's compact JSON, and the JSON expected from
// a partial object (keys left out take the starting state's values).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "errors/app_error.hpp"
#include "records/operation_results.hpp"
#include "records/record_io.hpp"

namespace pelmar::connurl::testing_support {

inline std::string compact(const ParsedConnection& connection) {
  auto text = record::to_compact_json(connection);
  return text ? *text : "writer failed: " + text.error();
}

inline std::string expected_connection(std::string_view partial) {
  nlohmann::json value = record::to_json_value(ParsedConnection{});
  value.update(nlohmann::json::parse(partial));
  auto connection = record::read_value<ParsedConnection>(value);
  if (!connection) return "unreadable expectation: " + connection.error();
  return compact(*connection);
}

// The compact JSON of a parse, or "error: <message>".
inline std::string outcome(const Result<ParsedConnection>& parsed) {
  if (!parsed) return "error: " + parsed.error().message;
  return compact(*parsed);
}

inline std::string refusal(std::string_view reason) {
  return "error: Not a connection URL Pelmar understands: " + std::string(reason) + ".";
}

struct TextCase {
  std::string_view text;
  std::string partial;  // JSON object (owned: some are built by the tests)
};

struct RefusalCase {
  std::string_view text;
  std::string_view reason;
};

}  // namespace pelmar::connurl::testing_support
