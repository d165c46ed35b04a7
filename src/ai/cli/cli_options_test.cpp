/*
 * Pins down how the agent program's help text becomes a CliCapabilities value, and how that value
 * decides what goes on the command line. Help texts go through parse_cli_help, and the later tests
 * start from one full set of options and add or erase entries to reach their case. The check for
 * missing options, the restricted-mode note and the argument list all read those capabilities.
 * Messages and arguments are compared with their order, since both are ordered output.
 */
#include "ai/cli/cli_options.hpp"

#include <gtest/gtest.h>

namespace pelmar {
namespace {

using Options = std::set<std::string, std::less<>>;

TEST(ParseCliHelp, OptionColumnsAndPermissionChoices) {
  struct Case {
    const char* name;
    const char* help;
    Options options;
    // A vector, not a set: the choices must come out in the order the help text prints them.
    std::vector<std::string> modes;
  };
  const Case cases[] = {
      {"short and long print once", "  -p, --print  Print and exit\n", {"--print"}, {}},
      {"one-letter option ignored", "  -h, --help  Help\n", {"--help"}, {}},
      {"lone -p counts as --print", "  -p  Print\n", {"--print"}, {}},
      {"no two-blank gap: the whole line counts", "  --model <m> see --effort too\n", {"--model", "--effort"}, {}},
      {"choices wrapped over lines",
       "  --permission-mode <mode>  Mode (choices:\r\n      \"default\",\n      \"dontAsk\")\n  --verbose  Loud\n",
       {"--permission-mode", "--verbose"},
       {"default", "dontAsk"}},
      {"another option's choices are not taken",
       "  --permission-mode <m>  Mode (choices: \"plan\")\n  --output-format <f>  Format (choices: \"json\")\n"
       "   more \"text\"\n",
       {"--permission-mode", "--output-format"},
       {"plan"}},
      {"no options at all", "Usage: claude\n\nsome words\n", {}, {}},
  };
  for (const Case& c : cases) {
    const CliCapabilities parsed = parse_cli_help(c.help);
    EXPECT_EQ(parsed.options, c.options) << c.name;
    EXPECT_EQ(parsed.permission_modes, c.modes) << c.name;
    // Help text alone never sets prompt_file, not even in these rows; it is settled by a separate
    // trial run of the program.
    EXPECT_FALSE(parsed.prompt_file) << c.name;
  }
}

// The trial names a file that does not exist, so a complaint about the file shows that the option
// itself was understood. The "unknown option" row also contains "no such file" and must still be
// refused, so the refusal has to win over the file message.
TEST(PromptFileTrial, MissingFileMeansAccepted) {
  const std::pair<const char*, bool> cases[] = {
      {"Error: System prompt file not found: /tmp/x", true},
      {"ENOENT: no such file or directory", true},
      {"spawn enoent", true},
      {"error: unknown option '--system-prompt-file' (no such file)", false},
      {"all fine", false},
  };
  for (const auto& [output, accepted] : cases) EXPECT_EQ(prompt_file_option_accepted(output), accepted) << output;
}

// Holds exactly the twelve required options. --restricted, --effort and --permission-mode are left
// out on purpose of the tests below, which add them where they matter.
CliCapabilities full_capabilities() {
  return parse_cli_help(
      "  -p, --print\n  --output-format <f>\n  --verbose\n  --include-partial-messages\n  --tools <t>\n"
      "  --strict-mcp-config\n  --mcp-config <c>\n  --allowedTools <t>\n  --system-prompt <p>\n  --model <m>\n"
      "  --session-id <id>\n  --resume [id]\n");
}

TEST(RequiredOptions, MessageNamesWhatIsMissingInOrder) {
  EXPECT_EQ(check_required_options(full_capabilities(), std::string("2.0.1")), std::nullopt);
  CliCapabilities partial = full_capabilities();
  // The message names --tools before --resume, which is neither the order of erasing nor the
  // sorted order of the set, so a check that walked the set would fail here.
  partial.options.erase("--resume");
  partial.options.erase("--tools");
  EXPECT_EQ(check_required_options(partial, std::nullopt),
            "This Claude Code is too old for Pelmar's assistant (it has no --tools, --resume). Update it — run "
            "`claude update` in a terminal — and try again.");
  // The first 38 characters end just after the bracket that closes the version, which is put in
  // whole with its own brackets.
  EXPECT_EQ(check_required_options(partial, std::string("1.0.3 (Claude Code)")).value().substr(0, 38),
            "This Claude Code (1.0.3 (Claude Code))");
  EXPECT_EQ(missing_cli_options(CliCapabilities{}).size(), 12U);
}

TEST(RestrictedNote, OnlyWithoutTheOption) {
  CliCapabilities capabilities = full_capabilities();
  EXPECT_TRUE(restricted_mode_note(capabilities).has_value());
  capabilities.options.emplace("--restricted");
  EXPECT_EQ(restricted_mode_note(capabilities), std::nullopt);
}

TEST(CliArgs, OptionalArgumentsFollowTheProbe) {
  // effort and system_prompt_path are filled in from the start, yet the first expected list holds
  // neither, because the plain capabilities do not offer them.
  CliRun run{.session_id = "s-1",
             .resume = false,
             .model = "sonnet",
             .effort = "high",
             .system = "SYS",
             .system_prompt_path = "/w/prompt",
             .mcp_config_path = "/w/config",
             .blocks = {}};
  const std::vector<std::string> base = {"-p", "--output-format", "stream-json", "--verbose",
                                         "--include-partial-messages"};
  const std::vector<std::string> tools = {
      "--tools", "", "--strict-mcp-config", "--mcp-config", "/w/config", "--allowedTools", "mcp__pelmar"};
  auto joined = [](std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  CliCapabilities plain = full_capabilities();
  EXPECT_EQ(cli_args(run, plain),
            joined({base, tools, {"--system-prompt", "SYS", "--model", "sonnet", "--session-id", "s-1"}}));

  CliCapabilities rich = full_capabilities();
  rich.options.insert({"--restricted", "--effort"});
  rich.permission_modes = {"default", "dontAsk"};
  rich.prompt_file = true;
  // The same session id now has to follow --resume instead of --session-id.
  run.resume = true;
  run.blocks.push_back(nlohmann::json::object());
  EXPECT_EQ(cli_args(run, rich),
            joined({base,
                    {"--restricted"},
                    tools,
                    {"--permission-mode", "dontAsk", "--system-prompt-file", "/w/prompt", "--model", "sonnet",
                     "--effort", "high", "--input-format", "stream-json", "--resume", "s-1"}}));
  // A prompt file the program cannot take: the text goes inline.
  rich.prompt_file = false;
  const auto inline_args = cli_args(run, rich);
  EXPECT_NE(std::find(inline_args.begin(), inline_args.end(), "--system-prompt"), inline_args.end());
}

}  // namespace
}  // namespace pelmar
