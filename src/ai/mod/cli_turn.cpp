/*
 * Runs one assistant turn in the outside agent program. run_cli_turn writes the tool config and
 * the system prompt to private files, makes an attempt, and repeats it once in a fresh session
 * when the program no longer knows the one to resume. run_attempt starts the process, turns its
 * output lines into events and judges the final result. The session's fields are read and changed
 * under its mutex, which is not held while the program runs, and TurnStop ties the process to a
 * stop request that may come from another thread.
 */
#include "ai/mod/cli_turn.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "ai/cli/agent_groups.hpp"
#include "ai/cli/agent_process.hpp"
#include "ai/cli/cli_options.hpp"
#include "ai/cli/cli_output.hpp"
#include "ai/cli/cli_probe.hpp"
#include "helpers/uuid.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kErrorTailChars = 600;
// Output that can no longer be read: the program may still end by itself and tell its exit code.
constexpr std::chrono::milliseconds kExitGraceAfterBadOutput{2000};

// A new private file: only the user may read what it holds (the tool
// server's token, the system prompt).
Result<fs::path> write_unique_file(const fs::path& folder, std::string_view bytes) {
  auto id = new_uuid_v4();
  if (!id) return fail(std::move(id).error());
  const fs::path path = folder / (".pelmar-" + *id + ".tmp");
  // O_EXCL makes the call fail if the path already exists, and the mode applies from creation, so
  // there is no moment when others may read the file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(AppError::internal(std::strerror(errno)));
  std::size_t done = 0;
  // write may take just part of the bytes, so the loop goes on from done. An interrupted call is
  // repeated, and empty input skips the loop and leaves an empty file.
  while (done < bytes.size()) {
    const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      // Taken before close, which may change errno.
      const std::string reason = std::strerror(errno);
      ::close(fd);
      fs::remove(path);
      return fail(AppError::internal(reason));
    }
    done += static_cast<std::size_t>(wrote);
  }
  // A write error may show up as late as close, so a failed close also means the file cannot be
  // used.
  if (::close(fd) != 0) {
    const std::string reason = std::strerror(errno);
    fs::remove(path);
    return fail(AppError::internal(reason));
  }
  return path;
}

// The working folder is the user's alone.
Result<void> make_private_folder(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  // create_directories leaves the permissions of an existing folder as they are, so they are set
  // each time.
  if (!error) fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, error);
  if (error) return fail(AppError::internal(error.message()));
  return {};
}

CliRunResult failure_result(std::string message) {
  CliRunResult result;
  result.message = std::move(message);
  return result;
}

struct Attempt {
  bool ok = false;
  bool init_seen = false;
  CliRunResult result;
};

Attempt failed(std::string message, bool init_seen = false) {
  Attempt attempt;
  attempt.result.message = std::move(message);
  attempt.init_seen = init_seen;
  return attempt;
}

// Removes the files on every way out of run_cli_turn. A second attempt reads the same files, so
// they belong to the turn and not to the attempt. The error_code overload keeps a failed removal
// from throwing out of the destructor.
struct TurnFiles {
  fs::path config;
  std::optional<fs::path> prompt;
  ~TurnFiles() {
    std::error_code ignored;
    if (!config.empty()) fs::remove(config, ignored);
    if (prompt) fs::remove(*prompt, ignored);
  }
};

void emit(const CliTurnInput& input, nlohmann::json event) {
  // After a stop request events are dropped, though reading goes on until the output ends. Without
  // a stop object they are all sent.
  if (!input.stop || !input.stop->requested()) emit_turn_event(input.emitter, std::move(event));
}

Attempt run_attempt(const CliTurnInput& input, const TurnFiles& files, bool seed) {
  CliRun run;
  {
    // Copied in one step, so the arguments come from one consistent state of the session.
    const std::lock_guard lock(input.session->mutex);
    run.session_id = input.session->session_id;
    run.model = input.session->model;
    run.system = input.session->system;
    run.resume = input.session->started;
  }
  // The history goes in front only when the session is new to the program. With history "H" and
  // message "M" a seeded new session gets "H", an empty line and "M"; a resumed one gets "M".
  const std::string message =
      input.history && seed && !run.resume ? *input.history + "\n\n" + input.message : input.message;
  run.effort = input.effort;
  run.blocks = input.blocks;
  run.mcp_config_path = lossy_utf8(files.config.string());
  if (files.prompt) run.system_prompt_path = lossy_utf8(files.prompt->string());
  Attempt attempt;
  if (auto made = make_private_folder(input.work_dir); !made) {
    return failed(fmt::format("Could not create the assistant's working folder: {}", made.error().message));
  }
  // Stands in when the caller gives no cache; its findings are lost when this attempt ends.
  CliProbeCache local_probe;
  const CliCapabilities capabilities = (input.probe != nullptr ? *input.probe : local_probe).probe(input.cli_path);
  if (auto unsupported = check_required_options(capabilities, std::nullopt)) return failed(*unsupported);
  // Blocks travel as a JSON line on standard input, which needs this option; without blocks the
  // message goes in as plain text.
  if (!input.blocks.empty() && !capabilities.options.contains("--input-format")) {
    return failed("This Claude Code can't read attached images or PDFs — update it (claude update).");
  }
  std::string stdin_bytes = input.blocks.empty() ? message : stream_json_user_message(input.blocks, message);
  auto started = AgentProcess::start(input.cli_path, cli_args(run, capabilities), input.work_dir,
                                     std::move(stdin_bytes), input.work_dir / kAgentGroupsFileName);
  if (!started) {
    return failed(
        fmt::format("Could not start Claude Code ({}): {}", lossy_utf8(input.cli_path.string()), started.error()));
  }
  AgentProcess& process = **started;
  // attach returns false when the stop came before the process was known, and then it is stopped
  // here. The loop below still runs, to read what is left and collect the exit.
  if (input.stop && !input.stop->attach(&process)) process.stop();
  CliOutputState state;
  std::string line;
  std::optional<std::string> read_failure;
  std::optional<std::chrono::milliseconds> exit_grace;
  while (true) {
    const AgentLine got = process.next_line(line);
    if (got == AgentLine::line) {
      nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
      // A line that is not JSON is skipped and does not fail the turn.
      if (parsed.is_discarded()) continue;
      for (nlohmann::json& event : translate_cli_line(state, parsed)) emit(input, std::move(event));
      continue;
    }
    if (got == AgentLine::overlong) {
      read_failure =
          fmt::format("Claude Code printed a line longer than {} MiB; the turn was stopped.", kMaxAgentLineBytes >> 20);
    }
    // Output that is no longer read must not keep the program waiting on a full pipe.
    if (got == AgentLine::overlong) process.stop();
    // read_failure stays empty here, so a result read before the bad bytes still counts.
    if (got == AgentLine::not_utf8) exit_grace = kExitGraceAfterBadOutput;
    break;
  }
  const std::optional<int> exit_code = process.wait(exit_grace);
  const std::string error_bytes = process.stderr_tail();
  // TurnStop holds a bare pointer, so it must be cleared before `started` destroys the process. No
  // return may be added between attach and this line.
  if (input.stop) input.stop->detach();
  attempt.init_seen = state.init_seen;
  if (read_failure) return failed(*read_failure, state.init_seen);
  if (!state.result) {
    // The kept tail may begin inside a character: start at the next one.
    std::string_view tail = error_bytes;
    while (!tail.empty() && (static_cast<unsigned char>(tail.front()) & 0xC0) == 0x80) tail.remove_prefix(1);
    const std::string error_text =
        is_valid_utf8(tail) ? tail_chars(trim_unicode_white_space(tail), kErrorTailChars) : std::string();
    if (!error_text.empty()) return failed(error_text, state.init_seen);
    return failed(fmt::format("Claude Code stopped without an answer{}.",
                              exit_code ? fmt::format(" (exit {})", *exit_code) : std::string()),
                  state.init_seen);
  }
  const nlohmann::json& result = *state.result;
  // Sent before the outcome is judged, so a turn that ended in an error still reports its usage.
  if (auto usage = cli_usage(result)) emit(input, std::move(*usage));
  // Missing members read as null: a result without "is_error" can pass, one without "subtype"
  // cannot.
  if (result.value("subtype", nlohmann::json()) == "success" && result.value("is_error", nlohmann::json()) != true) {
    attempt.ok = true;
    attempt.result.ok = true;
    const nlohmann::json& reason = result.value("stop_reason", nlohmann::json());
    attempt.result.stop_reason = reason.is_string() ? reason.get<std::string>() : "end_turn";
    const nlohmann::json& text = result.value("result", nlohmann::json());
    if (text.is_string()) attempt.result.result_text = text.get<std::string>();
    return attempt;
  }
  return failed(cli_error_message(result), state.init_seen);
}

}  // namespace

void TurnStop::request() {
  // Set before the mutex is taken. If attach came first, the process is found below; if it comes
  // later, it sees the flag and returns false. In both orders the process is told to stop.
  requested_.store(true);
  source_.request_stop();
  const std::lock_guard lock(mutex_);
  if (process_ != nullptr) process_->stop();
}

bool TurnStop::attach(AgentProcess* process) {
  const std::lock_guard lock(mutex_);
  process_ = process;
  return !requested_.load();
}

void TurnStop::detach() {
  const std::lock_guard lock(mutex_);
  process_ = nullptr;
}

std::string stream_json_user_message(const std::vector<nlohmann::json>& blocks, const std::string& text) {
  nlohmann::json content = nlohmann::json::array();
  for (const nlohmann::json& block : blocks) content.push_back(block);
  content.push_back({{"text", text}, {"type", "text"}});
  const nlohmann::json line = {{"message", {{"content", content}, {"role", "user"}}}, {"type", "user"}};
  // Line breaks inside the text are escaped, so the message stays one line, ended by the added
  // line feed. Invalid UTF-8 is replaced, where the default handler would throw.
  return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string tool_config_json(const std::string& url, const std::string& token) {
  nlohmann::json server = nlohmann::json::object();
  server["headers"]["Authorization"] = "Bearer " + token;
  server["type"] = "http";
  server["url"] = url;
  nlohmann::json config = nlohmann::json::object();
  config["mcpServers"]["pelmar"] = std::move(server);
  return config.dump();
}

CliRunResult run_cli_turn(const CliTurnInput& input) {
  TurnFiles files;
  if (auto made = make_private_folder(input.work_dir); !made) {
    return failure_result(fmt::format("Could not prepare the assistant's tool config: {}", made.error().message));
  }
  auto config = write_unique_file(input.work_dir, tool_config_json(input.tool_server_url, input.token));
  if (!config) {
    return failure_result(fmt::format("Could not prepare the assistant's tool config: {}", config.error().message));
  }
  files.config = *config;
  std::string system;
  bool seed = false;
  {
    const std::lock_guard lock(input.session->mutex);
    system = input.session->system;
    seed = input.session->seed_history && !input.session->started;
  }
  // Without the file the prompt goes on the command line.
  if (auto prompt = write_unique_file(input.work_dir, system)) files.prompt = *prompt;
  bool fell_back = false;
  while (true) {
    bool resumed = false;
    {
      const std::lock_guard lock(input.session->mutex);
      // Read before the attempt, because only a session that was to be resumed can turn out to be
      // lost.
      resumed = input.session->started;
    }
    Attempt attempt = run_attempt(input, files, seed);
    if (attempt.ok) {
      const std::lock_guard lock(input.session->mutex);
      input.session->started = true;
      input.session->seed_history = false;
      return attempt.result;
    }
    // If a started session fails with "No conversation found", it gets a new id, started becomes
    // false and the loop runs again. That second attempt has fell_back set, so its outcome is
    // returned whatever it is.
    const bool lost = resumed && !fell_back &&
                      ascii_lowered(attempt.result.message).find("no conversation found") != std::string::npos;
    if (!lost || (input.stop && input.stop->requested())) {
      // The turn failed, but the session had begun: marking it started makes the next turn resume
      // it and not send the history again.
      if (attempt.init_seen) {
        const std::lock_guard lock(input.session->mutex);
        input.session->started = true;
      }
      return attempt.result;
    }
    fell_back = true;
    auto fresh = new_uuid_v4();
    if (!fresh) return failure_result(fresh.error().message);
    {
      const std::lock_guard lock(input.session->mutex);
      input.session->session_id = *fresh;
      input.session->started = false;
    }
    // The fresh session knows nothing of the chat, so any history goes along, whatever
    // seed_history said.
    seed = input.history.has_value();
    emit(input, {{"type", "status"},
                 {"text", input.history ? "The earlier session was unavailable — continuing in a fresh one with this "
                                          "chat's saved history."
                                        : "Earlier context was unavailable — continuing in a fresh session."}});
  }
}

}  // namespace pelmar
