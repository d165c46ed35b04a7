/*
 * Compares the snippets for three paths, chosen for their characters: backslashes and a space,
 * PowerShell's special characters, and a letter outside ASCII with a tab. The files need not
 * exist, since the path is only text here.
 */
#include "mcp/setup_snippets.hpp"

#include <gtest/gtest.h>

namespace pelmar {
namespace {

TEST(McpSetupSnippets, QuotesThePathForEachProgram) {
  const McpSetupInfo windows = mcp_setup_snippets(R"(C:\Program Files\App\trelvane.exe)");
  EXPECT_EQ(windows.binary, R"(C:\Program Files\App\trelvane.exe)");
  EXPECT_EQ(windows.claude_code, R"(claude mcp add pelmar -- "C:\Program Files\App\trelvane.exe" --mcp)");
  EXPECT_EQ(windows.codex,
            "[mcp_servers.pelmar]\ncommand = \"C:\\\\Program Files\\\\App\\\\trelvane.exe\"\n"
            "args = [\"--mcp\"]");
  EXPECT_EQ(
      windows.claude_desktop,
      "{\n  \"mcpServers\": {\n    \"pelmar\": {\n      \"command\": \"C:\\\\Program Files\\\\App\\\\trelvane.exe\",\n"
      "      \"args\": [\"--mcp\"]\n    }\n  }\n}");
  EXPECT_EQ(windows.cursor,
            "{\n  \"mcpServers\": {\n    \"pelmar\": { \"command\": \"C:\\\\Program Files\\\\App\\\\trelvane.exe\", "
            "\"args\": [\"--mcp\"] }\n  }\n}");

  // The dollar sign, the backtick and both quotes each gain a backtick in the command line. In the
  // TOML text only backslashes and quotes are escaped, so $ and ` stay bare.
  const McpSetupInfo dollar = mcp_setup_snippets(R"(D:\$tools\tr`el "x".exe)");
  EXPECT_EQ(dollar.claude_code, R"(claude mcp add pelmar -- "D:\`$tools\tr``el `"x`".exe" --mcp)");
  EXPECT_NE(dollar.codex.find(R"("D:\\$tools\\tr`el \"x\".exe")"), std::string::npos) << dollar.codex;

  // The é must stay as its two UTF-8 bytes, while the tab has to become \t.
  const McpSetupInfo letters = mcp_setup_snippets("/opt/p\xc3\xa9lmar/bin/p\tx");
  EXPECT_NE(letters.codex.find("p\xc3\xa9lmar"), std::string::npos);
  EXPECT_NE(letters.codex.find("p\\tx"), std::string::npos);
}

}  // namespace
}  // namespace pelmar
