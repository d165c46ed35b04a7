/*
 * Turns the agent program's help text into a set of options and permission modes, and builds
 * messages and the command line from them. Nothing here starts the program: the caller passes in
 * its output. parse_cli_help leaves prompt_file false, so the caller has to set it from
 * prompt_file_option_accepted. cli_args does not check the required options itself;
 * check_required_options tells whether its result can be used.
 */
#include "ai/cli/cli_options.hpp"

#include <array>

#include <fmt/format.h>

#include "text/text.hpp"

namespace pelmar {

namespace {

// cli_args passes these without looking them up in the capabilities first. Their order here is the
// order in which the message names the missing ones.
constexpr std::array<std::string_view, 12> kRequiredOptions = {"--print",         "--output-format",
                                                               "--verbose",       "--include-partial-messages",
                                                               "--tools",         "--strict-mcp-config",
                                                               "--mcp-config",    "--allowedTools",
                                                               "--system-prompt", "--model",
                                                               "--session-id",    "--resume"};

// The even-numbered pieces between double quotes: the quoted words.
void add_quoted_words(std::string_view text, std::vector<std::string>& into) {
  // Counted from zero, so the odd pieces are the quoted ones: choices: "a", "b" has a as piece 1
  // and b as piece 3. A quote left open yields the text up to the end.
  std::size_t piece = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t quote = text.find('"', start);
    if (piece % 2 == 1) into.emplace_back(text.substr(start, quote == std::string_view::npos ? quote : quote - start));
    if (quote == std::string_view::npos) break;
    start = quote + 1;
    ++piece;
  }
}

void add_choices(std::string_view line, std::vector<std::string>& modes) {
  // Quoted words before "choices:" on the same line belong to the description and are skipped.
  // Lines without it are read whole, which picks up a list that runs over several lines.
  if (const std::size_t at = line.find("choices:"); at != std::string_view::npos) {
    add_quoted_words(line.substr(at), modes);
  } else if (!modes.empty() || line.find('"') != std::string_view::npos) {
    add_quoted_words(line, modes);
  }
}

std::string_view without_leading_white_space(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\v\f");
  // Calling substr with npos would throw, so a blank line needs its own case.
  return first == std::string_view::npos ? std::string_view() : text.substr(first);
}

}  // namespace

CliCapabilities parse_cli_help(std::string_view help) {
  CliCapabilities capabilities;
  bool in_permission_mode = false;
  std::size_t start = 0;
  // With <=, an empty text or one that ends in a line feed still gives a last, empty line; the
  // break below ends the loop.
  while (start <= help.size()) {
    const std::size_t end = help.find('\n', start);
    std::string_view line = help.substr(start, end == std::string_view::npos ? end : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::string_view trimmed = without_leading_white_space(line);
    if (trimmed.starts_with('-')) {
      // Two spaces end the option column, so options mentioned in a description do not count as
      // accepted. "-p, --print  Print it" leaves "-p, --print", which gives the words "-p" and
      // "--print" once the comma is blanked.
      const std::string_view column = trimmed.substr(0, trimmed.find("  "));
      std::string spaced(column);
      for (char& byte : spaced) {
        if (byte == ',') byte = ' ';
      }
      for (std::string_view word : white_space_words(spaced)) {
        if (word == "-p") {
          capabilities.options.emplace("--print");
        } else if (word.size() >= 3 && word.starts_with("--")) {
          capabilities.options.emplace(word);
        }
      }
      // Decided anew on each option line and kept for the lines between, so a wrapped description
      // still belongs to its option.
      in_permission_mode = column.find("--permission-mode") != std::string_view::npos;
    }
    if (in_permission_mode) add_choices(line, capabilities.permission_modes);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return capabilities;
}

bool prompt_file_option_accepted(std::string_view output) {
  const std::string lowered = ascii_lowered(output);
  // Tested first, since a message that rejects the option could also contain "not found". A
  // complaint about the file alone shows that the option was understood; output with neither
  // counts as not accepted.
  if (lowered.find("unknown option") != std::string::npos) return false;
  return lowered.find("not found") != std::string::npos || lowered.find("no such file") != std::string::npos ||
         lowered.find("enoent") != std::string::npos;
}

std::vector<std::string_view> missing_cli_options(const CliCapabilities& capabilities) {
  std::vector<std::string_view> missing;
  for (std::string_view option : kRequiredOptions) {
    // The views point at string literals, so the result stays valid after the capabilities are
    // gone.
    if (!capabilities.options.contains(option)) missing.push_back(option);
  }
  return missing;
}

std::optional<std::string> check_required_options(const CliCapabilities& capabilities,
                                                  const std::optional<std::string>& version) {
  const std::vector<std::string_view> missing = missing_cli_options(capabilities);
  if (missing.empty()) return std::nullopt;
  // Carries its own leading space, so the sentence reads well with and without a version.
  const std::string named = version ? fmt::format(" ({})", *version) : std::string();
  return fmt::format(
      "This Claude Code{} is too old for Pelmar's assistant (it has no {}). Update it — run `claude update` in {} — "
      "and try again.",
      named, fmt::join(missing, ", "), kAgentTerminalText);
}

std::optional<std::string> restricted_mode_note(const CliCapabilities& capabilities) {
  // The same test as in cli_args, so the note appears exactly when a run goes without the option.
  if (capabilities.options.contains("--restricted")) return std::nullopt;
  return fmt::format(
      "This Claude Code has no restricted mode, so your Claude Code settings files and hooks also apply to the "
      "assistant (its built-in tools stay off). Running `claude update` in {} adds it.",
      kAgentTerminalText);
}

std::vector<std::string> cli_args(const CliRun& run, const CliCapabilities& capabilities) {
  std::vector<std::string> args = {"-p", "--output-format", "stream-json", "--verbose", "--include-partial-messages"};
  if (capabilities.options.contains("--restricted")) args.emplace_back("--restricted");
  args.insert(args.end(), {"--tools", "", "--strict-mcp-config", "--mcp-config", run.mcp_config_path, "--allowedTools",
                           "mcp__pelmar"});
  for (const std::string& mode : capabilities.permission_modes) {
    // Passed only if the help lists this mode; the break keeps a repeated entry from adding the
    // option twice.
    if (mode == "dontAsk") {
      args.insert(args.end(), {"--permission-mode", "dontAsk"});
      break;
    }
  }
  // The file is used only when there is a path and the trial run accepted the option; otherwise
  // the prompt text itself goes on the command line.
  if (run.system_prompt_path && capabilities.prompt_file) {
    args.insert(args.end(), {"--system-prompt-file", *run.system_prompt_path});
  } else {
    args.insert(args.end(), {"--system-prompt", run.system});
  }
  args.insert(args.end(), {"--model", run.model});
  if (capabilities.options.contains("--effort")) args.insert(args.end(), {"--effort", run.effort});
  // Only the input format changes here; the blocks themselves are not put on the command line.
  if (!run.blocks.empty()) args.insert(args.end(), {"--input-format", "stream-json"});
  args.insert(args.end(), {run.resume ? "--resume" : "--session-id", run.session_id});
  return args;
}

}  // namespace pelmar
