/*
 * Finds the agent program, asks it for its version and sign-in state, takes its abilities from the
 * shared probe cache and puts the answers into one JSON reply. An answer that cannot be used
 * becomes null, false or an empty text, so a program that fails to run is still described.
 */
#include "ai/mod/cli_status.hpp"

#include "ai/cli/cli_locate.hpp"
#include "ai/cli/cli_process.hpp"
#include "ai/mod/ai_state.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

nlohmann::json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

nlohmann::json member_or_null(const nlohmann::json& object, const char* key) {
  // The login output may be any JSON, such as an array or a number; such a value counts as having
  // no members.
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nlohmann::json(nullptr) : *found;
}

}  // namespace

nlohmann::json cli_status(AiState& ai, const std::optional<std::string>& cli_path) {
  const auto program = locate_cli(cli_path);
  if (!program) return {{"found", false}};
  const CliCapture version_run = run_cli_capture(*program, {"--version"});
  // The choice yields a string_view, so the text is copied within the same statement, before a
  // temporary it may point into is gone.
  const std::string version(version_run.timed_out ? std::string_view()
                                                  : trim_unicode_white_space(lossy_utf8(version_run.out)));
  const CliCapture auth_run = run_cli_capture(*program, {"auth", "status", "--json"});
  nlohmann::json auth = nullptr;
  if (auth_run.started && !auth_run.timed_out) auth = nlohmann::json::parse(auth_run.out, nullptr, false);
  // With exceptions off, a failed parse gives a discarded value; as null it makes the lookups
  // below answer null.
  if (auth.is_discarded()) auth = nullptr;
  const CliCapabilities capabilities = ai.cli_probe.probe(*program);
  const auto logged_in = member_or_null(auth, "loggedIn");
  return {
      {"found", true},
      {"path", lossy_utf8(program->string())},
      {"version", version},
      {"unsupported", optional_text(check_required_options(
                          capabilities, version.empty() ? std::nullopt : std::optional<std::string>(version)))},
      {"note", optional_text(restricted_mode_note(capabilities))},
      {"loggedIn", logged_in.is_boolean() && logged_in.get<bool>()},
      {"authMethod", member_or_null(auth, "authMethod")},
      {"subscriptionType", member_or_null(auth, "subscriptionType")},
      {"email", member_or_null(auth, "email")},
  };
}

CommandSpec ai_cli_status_command() {
  return command::task(
      "ai_cli_status",
      [](std::optional<std::string> cli_path, AiState& ai) -> Result<nlohmann::json> {
        return cli_status(ai, cli_path);
      },
      command::opt<std::string>("cliPath"), command::state<AiState>("ai"));
}

}  // namespace pelmar
