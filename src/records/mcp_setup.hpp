// The texts that register the MCP server with outside agent programs, as the
// settings' setup panel shows them.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "records/record_fields.hpp"

namespace pelmar {

struct McpSetupInfo {
  std::string binary;
  std::string claude_code;
  std::string claude_desktop;
  std::string codex;
  std::string cursor;

  static constexpr std::string_view kRecordName = "McpSetupInfo";
  static constexpr auto record_fields() {
    return std::tuple{
        record::required("binary", &McpSetupInfo::binary), record::required("claudeCode", &McpSetupInfo::claude_code),
        record::required("claudeDesktop", &McpSetupInfo::claude_desktop),
        record::required("codex", &McpSetupInfo::codex), record::required("cursor", &McpSetupInfo::cursor)};
  }
  bool operator==(const McpSetupInfo&) const = default;
};

}  // namespace pelmar
