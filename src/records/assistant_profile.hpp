// The two records that configure the built-in assistant: the policy kept
// with each saved connection (AssistantProfile) and the options sent with
// each request to it (AiOptions). They share the key `timeoutSecs` with
// different types; neither holds a secret.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "records/record_fields.hpp"

namespace pelmar {

enum class DataMode { full, schema_and_numbers };
constexpr auto enum_names(DataMode) { return std::array<std::string_view, 2>{"full", "schemaAndNumbers"}; }

inline constexpr std::array<std::string_view, 4> kDefaultRedactPatterns{"*password*", "*token*", "*secret*", "*ssn*"};

// A fresh copy each call, so a caller may change its list freely.
inline std::vector<std::string> default_redact_patterns() {
  return {kDefaultRedactPatterns.begin(), kDefaultRedactPatterns.end()};
}

// Every key may be missing and then takes the default profile's value; an
// explicitly empty `redact` hides nothing, only a missing one brings the
// default patterns.
struct AssistantProfile {
  std::string context_md;
  std::optional<std::string> context_file;
  std::vector<std::string> redact = default_redact_patterns();
  std::vector<std::string> allow;
  DataMode data_mode = DataMode::full;
  bool allow_on_production = false;
  bool allow_analyze = false;
  std::uint64_t timeout_secs = 60;
  std::optional<bool> agent_rooms;  // none: rooms allowed unless the connection is production

  static constexpr std::string_view kRecordName = "AssistantProfile";
  static constexpr auto record_fields() {
    return std::tuple{record::defaulted("contextMd", &AssistantProfile::context_md),
                      record::defaulted("contextFile", &AssistantProfile::context_file),
                      record::defaulted("redact", &AssistantProfile::redact),
                      record::defaulted("allow", &AssistantProfile::allow),
                      record::defaulted("dataMode", &AssistantProfile::data_mode),
                      record::defaulted("allowOnProduction", &AssistantProfile::allow_on_production),
                      record::defaulted("allowAnalyze", &AssistantProfile::allow_analyze),
                      record::defaulted("timeoutSecs", &AssistantProfile::timeout_secs),
                      record::defaulted("agentRooms", &AssistantProfile::agent_rooms)};
  }
  bool operator==(const AssistantProfile&) const = default;
};

inline AssistantProfile default_assistant_profile() { return AssistantProfile{}; }

struct AiOptions {
  std::string model;
  std::string effort;
  std::uint64_t max_rows = 0;
  bool allow_production = false;
  std::optional<std::string> cli_path;  // none: the turn runner finds the agent program itself
  std::optional<std::uint64_t> timeout_secs;
  bool allow_analyze_production = false;

  static constexpr std::string_view kRecordName = "AiOptions";
  static constexpr auto record_fields() {
    return std::tuple{record::required("model", &AiOptions::model),
                      record::required("effort", &AiOptions::effort),
                      record::required("maxRows", &AiOptions::max_rows),
                      record::defaulted("allowProduction", &AiOptions::allow_production),
                      record::defaulted("cliPath", &AiOptions::cli_path),
                      record::defaulted("timeoutSecs", &AiOptions::timeout_secs),
                      record::defaulted("allowAnalyzeProduction", &AiOptions::allow_analyze_production)};
  }
  bool operator==(const AiOptions&) const = default;
};

}  // namespace pelmar
