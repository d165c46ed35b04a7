/*
 * Runs cli_status against a fake agent program whose answers each scenario sets, and compares
 * members of the reply. The cases range from a signed-in program to a file that cannot be run and
 * one that prints noise, and each must still give a reply. A new AiState for each scenario keeps
 * probe results of an earlier one from being reused for the same program path.
 */
#include "ai/mod/cli_status.hpp"

#include <gtest/gtest.h>

#include "ai/mod/ai_state.hpp"
#include "support/fake_agent.hpp"

namespace pelmar {
namespace {

using nlohmann::json;
using CliStatusTest = FakeAgentTest;

TEST_F(CliStatusTest, EachFakeVariant) {
  const json signed_in = {
      {"loggedIn", true}, {"authMethod", "claude.ai"}, {"subscriptionType", "max"}, {"email", "a@example.com"}};
  struct Case {
    const char* name;
    json scenario;
    json expected;  // the members compared
  };
  // In the second row "true" is a text and not a boolean, so loggedIn is false, while the email 42
  // passes through unchecked. In the last row the version is empty, so the message leaves out the
  // number in brackets.
  const Case cases[] = {
      {"signed in, restricted",
       {{"version", "  2.1.0 (Claude Code)\n"}, {"auth", signed_in}, {"restricted", true}},
       {{"found", true},
        {"version", "2.1.0 (Claude Code)"},
        {"unsupported", nullptr},
        {"note", nullptr},
        {"loggedIn", true},
        {"authMethod", "claude.ai"},
        {"subscriptionType", "max"},
        {"email", "a@example.com"}}},
      {"not signed in, login fields copied as given",
       {{"version", "2.1.0"}, {"auth", {{"loggedIn", "true"}, {"email", 42}}}},
       {{"loggedIn", false}, {"authMethod", nullptr}, {"email", 42}, {"unsupported", nullptr}}},
      {"login reply that is not JSON",
       {{"version", "2.1.0"}, {"authText", "Not logged in\n"}},
       {{"loggedIn", false}, {"authMethod", nullptr}, {"subscriptionType", nullptr}}},
      {"too old",
       {{"version", "1.0.3"}, {"help", "missing"}, {"auth", signed_in}},
       {{"unsupported",
         "This Claude Code (1.0.3) is too old for Pelmar's assistant (it has no --strict-mcp-config, --session-id). "
         "Update it — run `claude update` in a terminal — and try again."}}},
      {"no version, no help: every option missing",
       {{"help", "empty"}},
       {{"version", ""},
        {"unsupported",
         "This Claude Code is too old for Pelmar's assistant (it has no --print, --output-format, --verbose, "
         "--include-partial-messages, --tools, --strict-mcp-config, --mcp-config, --allowedTools, --system-prompt, "
         "--model, --session-id, --resume). Update it — run `claude update` in a terminal — and try again."}}},
  };
  for (const Case& c : cases) {
    scenario(c.scenario);
    AiState ai;
    const json status = cli_status(ai, program_.string());
    EXPECT_EQ(status["path"], program_.string()) << c.name;
    // status is const, where operator[] needs the key to exist, so a row may name only members
    // that cli_status writes.
    for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(status[key], value) << c.name << ": " << key;
    // Four of the five rows leave "restricted" out, and these must carry a note.
    if (!c.scenario.value("restricted", false)) {
      EXPECT_TRUE(status["note"].is_string()) << c.name;
    }
  }
}

TEST_F(CliStatusTest, NotFoundAnswersOnlyFound) {
  std::filesystem::create_directories(folder_ / "folder");
  const std::filesystem::path plain = folder_ / "plain.txt";
  // The temporary stream closes at the end of this statement, so the file is complete before it is
  // tried.
  std::ofstream(plain) << "not a program";
  AiState ai;
  // A folder counts as not found, just like a missing path, and comparing the whole reply shows
  // that no other member is added.
  for (const std::string& path : {(folder_ / "folder").string(), (folder_ / "missing").string()}) {
    EXPECT_EQ(cli_status(ai, path), json({{"found", false}})) << path;
  }
  // A file that cannot be run is found, and is reported as unusable.
  const json status = cli_status(ai, plain.string());
  EXPECT_EQ(status["found"], true);
  EXPECT_EQ(status["version"], "");
  EXPECT_TRUE(status["unsupported"].is_string());
  EXPECT_EQ(status["loggedIn"], false);
}

TEST_F(CliStatusTest, BinaryNoiseIsNeitherVersionNorLogin) {
  scenario({{"noiseOnly", 4096}});
  AiState ai;
  const json status = cli_status(ai, program_.string());
  EXPECT_EQ(status["loggedIn"], false);
  EXPECT_TRUE(status["unsupported"].is_string());  // its --help run printed no option
}

}  // namespace
}  // namespace pelmar
