/*
 * Finds database client tools on disk, asks them for their version and runs one to its end under a
 * cancellable job. The search turns PATH and the PostgreSQL install folders into a candidate list
 * and takes the first executable file. Both places that start a child give it the same filtered
 * environment, a process group and the OwnedChild setup, then alternate between reading its pipe
 * and checking whether it still runs. A run takes charge of the command's private folder and
 * removes it on every way out. After a non-zero exit, the tail of standard error is masked and
 * shortened into the failure's detail.
 */
#include "backup/tool_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/process/args.hpp>
#include <boost/process/child.hpp>
#include <boost/process/env.hpp>
#include <boost/process/environment.hpp>
#include <boost/process/exe.hpp>
#include <boost/process/extend.hpp>
#include <boost/process/group.hpp>
#include <boost/process/io.hpp>
#include <boost/process/pipe.hpp>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "ai/secrets/secret_masking.hpp"
#include "helpers/child_death.hpp"
#include "helpers/fd_reads.hpp"
#include "jobs/job_context.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

namespace bp = boost::process;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kSizeInterval{500};
// Upper bound for one wait in the run loop, and so roughly how late a cancel is noticed. The
// watched file's size is read less often, about every fifth pass.
constexpr std::chrono::milliseconds kPollStep{100};
constexpr std::chrono::milliseconds kStderrGrace{2000};
constexpr std::size_t kVersionBytes = 4096;

bool is_executable_file(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  // The regular file check is needed because folders usually carry the execute bit too. fs::status
  // follows symbolic links, so a link to a program counts.
  return !error && fs::is_regular_file(status) && ::access(path.c_str(), X_OK) == 0;
}

// Major version of a folder name such as "15" or "9.6"; none for others.
std::optional<std::pair<int, int>> version_of(const std::string& name) {
  int major = 0;
  int minor = 0;
  const char* end = name.data() + name.size();
  // from_chars stops at the first character that isn't a digit: "15" is used up and gives {15, 0},
  // "9.6" stops at the dot, and "15beta" stops at a letter and is refused.
  auto [next, error] = std::from_chars(name.data(), end, major);
  if (error != std::errc() || next == name.data()) return std::nullopt;
  if (next != end) {
    if (*next != '.') return std::nullopt;
    auto [last, minor_error] = std::from_chars(next + 1, end, minor);
    // Refuses "9." for its missing digits and "9.6.1" for what is left after the minor number.
    if (minor_error != std::errc() || last != end) return std::nullopt;
  }
  return std::pair{major, minor};
}

// The inherited environment without password variables, plus the entries.
bp::environment tool_environment(const std::vector<std::pair<std::string, std::string>>& entries) {
  // This is a copy, so the changes below reach the child but not this process.
  bp::environment environment = boost::this_process::environment();
  for (std::string_view name : kPasswordVariables) environment.erase(std::string(name));
  // Must come after the erasing: PGPASSFILE is on the removal list, and the command's own value
  // has to survive.
  for (const auto& [name, value] : entries) environment[name] = value;
  return environment;
}

// Set in the child before it runs the tool: whatever file the tool creates
// (the backup itself) is owner-only from its creation.
// The tool's files are the user's alone, and the tool ends with the thread that waits for it (a killed window
// would otherwise leave pg_dump writing the whole dump).
struct OwnedChild : bp::extend::handler {
  // Read when the object is built, before the fork. Inside the child getpid would return the
  // child's own id.
  pid_t parent = ::getpid();
  template <class Executor>
  void on_exec_setup(Executor&) const {
    ::umask(077);
    die_with_parent(parent);
  }
};

std::string replace_all(std::string text, std::string_view what, std::string_view with) {
  // An empty text is found at every position, so the loop would insert replacements without end.
  if (what.empty()) return text;
  // The search resumes behind the inserted text, so a replacement that contains the searched text
  // is not replaced again.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
  return text;
}

}  // namespace

std::vector<fs::path> postgres_install_folders(const fs::path& root) {
  std::vector<std::pair<std::pair<int, int>, fs::path>> found;
  std::error_code error;
  // A missing or unreadable root sets the error and gives an empty list. An error midway ends the
  // walk and keeps the folders found so far.
  for (fs::directory_iterator entry(root, error), end; !error && entry != end; entry.increment(error)) {
    if (auto version = version_of(entry->path().filename().string()))
      found.emplace_back(*version, entry->path() / "bin");
  }
  // Versions compare as numbers, major before minor, so 16 comes before 9.6; sorted as text, 9.6
  // would win.
  std::ranges::sort(found, [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<fs::path> folders;
  for (auto& [version, folder] : found) folders.push_back(std::move(folder));
  return folders;
}

std::vector<fs::path> tool_candidates(std::string_view name, const std::optional<std::string>& path_var,
                                      const std::vector<fs::path>& extra) {
  std::vector<fs::path> folders;
  if (path_var) {
    std::string_view rest = *path_var;
    while (true) {
      const std::size_t colon = rest.find(':');
      const std::string_view piece = rest.substr(0, colon);
      // A relative entry would find a program in whatever folder is current.
      if (piece.starts_with('/')) folders.emplace_back(std::string(piece));
      // Has to leave before the next line: npos + 1 wraps to 0, nothing would be removed and the
      // loop would never end.
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  folders.insert(folders.end(), extra.begin(), extra.end());
  std::vector<fs::path> candidates;
  for (const fs::path& folder : folders) {
    // Normalising makes "/usr/bin" and "/usr//bin" the same candidate. It works on the text alone,
    // so links are not resolved.
    fs::path candidate = (folder / std::string(name)).lexically_normal();
    if (std::ranges::find(candidates, candidate) == candidates.end()) candidates.push_back(std::move(candidate));
  }
  return candidates;
}

std::optional<fs::path> find_tool(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::optional<std::string> path_var;
  // A PATH that isn't valid UTF-8 is ignored as a whole, which leaves only the PostgreSQL install
  // folders.
  if (path != nullptr && is_valid_utf8(path)) path_var = path;
  for (const fs::path& candidate : tool_candidates(name, path_var, postgres_install_folders("/usr/lib/postgresql"))) {
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> tool_version(const fs::path& program, std::chrono::milliseconds limit) {
  bp::pipe out;
  bp::group group;
  std::error_code error;
  bp::child child(bp::exe = program.string(), bp::args = std::vector<std::string>{"--version"}, tool_environment({}),
                  bp::std_in<bp::null, bp::std_out> out, bp::std_err > bp::null, group, OwnedChild{}, error);
  if (error) return std::nullopt;
  const int fd = out.native_source();
  set_nonblocking(fd);
  std::string text;
  const auto deadline = Clock::now() + limit;
  bool open = true;
  bool ended = false;
  while (Clock::now() < deadline) {
    // Once the pipe is closed there is nothing left to wait for in pump, so the short sleep keeps
    // the loop from spinning until the child ends.
    if (open)
      open = pump(fd, text, kVersionBytes, false, kPollStep);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::error_code running_error;
    if (!child.running(running_error)) {
      ended = true;
      break;
    }
  }
  if (!ended) {
    // Stops the whole group, so helpers started by the program go too. The wait then collects the
    // child, which would otherwise stay as a zombie.
    group.terminate(error);
    child.wait(error);
    return std::nullopt;
  }
  // The child may have written its line between the last read and its end, so what is left in the
  // pipe is read now. The time limit matters if a descendant still holds the pipe open.
  if (open) drain(fd, text, kVersionBytes, false, std::chrono::milliseconds(200));
  const std::string decoded = lossy_utf8(text);
  std::string_view line = decoded;
  line = line.substr(0, line.find('\n'));
  line = trim_unicode_white_space(line);
  if (line.empty()) return std::nullopt;
  return std::string(line);
}

std::optional<BackupTool> probe_backup_tool(std::string_view name) {
  auto path = find_tool(name);
  if (!path) return std::nullopt;
  // A tool that was found is reported even when its version could not be read; the version is then
  // empty.
  return BackupTool{std::string(name), lossy_utf8(path->string()), tool_version(*path)};
}

std::string exit_status_text(std::uint32_t code) {
  // Example: 1 gives "exit code: 1", while -1 cast to unsigned gives "exit code: 0xffffffff".
  if ((code & 0x80000000u) == 0) return "exit code: " + std::to_string(code);
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08x", code);
  return "exit code: 0x" + std::string(hex);
}

std::string tool_error_detail(std::string_view output, const std::vector<std::string>& secrets) {
  std::string text(trim_unicode_white_space(lossy_utf8(output)));
  // Known secrets are replaced in the whole text before it is split, so one that spans two lines
  // is still found.
  for (const std::string& secret : secrets) text = replace_all(std::move(text), secret, kSecretHidden);
  text = mask_secrets(text);
  std::vector<std::string> lines;
  std::size_t start = 0;
  // The "<=" gives an empty text one empty line. For "a\nb" start goes 0, 2, 4 and the loop ends
  // after two lines, as 4 is past the size of 3.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  const std::size_t first = lines.size() > kStderrDetailLines ? lines.size() - kStderrDetailLines : 0;
  std::vector<std::string> kept(lines.begin() + static_cast<std::ptrdiff_t>(first), lines.end());
  return join_texts(kept, "\n");
}

Result<void> run_tool_process(ToolCommand command, const std::shared_ptr<JobContext>& job,
                              const std::optional<fs::path>& watched, const std::vector<std::string>& secrets) {
  // Set up before anything can fail, so the folder with the password file also goes when the input
  // can't be opened or the tool doesn't start.
  struct FolderGuard {
    std::optional<fs::path> folder;
    ~FolderGuard() { remove_tool_temp_dir(folder); }
  } folder_guard{command.temp_dir};

  std::FILE* input = nullptr;
  if (command.stdin_file) {
    input = std::fopen(command.stdin_file->c_str(), "rb");
    if (input == nullptr) return fail(AppError::internal(std::generic_category().message(errno)));
  }
  struct InputGuard {
    std::FILE* file;
    ~InputGuard() {
      if (file != nullptr) std::fclose(file);
    }
  } input_guard{input};

  bp::pipe err;
  bp::group group;
  std::error_code error;
  const bp::environment environment = tool_environment(command.environment);
  const std::string program = command.program.string();
  // A generic lambda, because the input file and bp::null are different types while the rest of
  // the launch must stay the same.
  auto start = [&](auto&& stdin_source) {
    return bp::child(bp::exe = program, bp::args = command.arguments, environment,
                     bp::std_in<stdin_source, bp::std_out> bp::null, bp::std_err > err, group, OwnedChild{}, error);
  };
  bp::child child = input != nullptr ? start(input) : start(bp::null);
  if (error) return fail(AppError::query("couldn't start " + lossy_utf8(program) + ": " + error.message()));
  const int fd = err.native_source();
  set_nonblocking(fd);

  std::string output;
  bool open = true;
  auto next_size = Clock::now() + kSizeInterval;
  while (true) {
    // Checked before the child's state, so a cancel wins even if the tool has just finished.
    if (job->cancel_token().triggered()) {
      std::error_code ignored;
      group.terminate(ignored);
      // Waits only if the group was really stopped; otherwise this could block until the tool ends
      // by itself.
      if (!ignored) child.wait(ignored);
      return fail(AppError::query(std::string(kToolCancelled)));
    }
    std::error_code running_error;
    const bool running = child.running(running_error);
    if (running_error) return fail(AppError::internal(running_error.message()));
    if (!running) break;
    if (open)
      open = pump(fd, output, kStderrTailBytes, true, kPollStep);
    else
      job->cancel_token().wait_for(kPollStep);
    if (watched && Clock::now() >= next_size) {
      next_size = Clock::now() + kSizeInterval;
      std::error_code size_error;
      const auto size = fs::file_size(*watched, size_error);
      // The size can't be read until the tool has created the file. Such a failure is skipped and
      // the job keeps its last count.
      if (!size_error) job->set_bytes(size);
    }
  }
  // Removed here and not left to the guard, so the password file doesn't outlive the tool by the
  // up to two seconds of the drain below. The reset keeps the guard from removing it again.
  remove_tool_temp_dir(folder_guard.folder);
  folder_guard.folder.reset();
  const int code = child.exit_code();
  if (code == 0) return {};
  // A grandchild may hold the pipe open after the tool has gone.
  if (open) drain(fd, output, kStderrTailBytes, true, kStderrGrace);
  const std::string name = command.program.filename().string();
  AppError failure =
      AppError::query(lossy_utf8(name) + " failed (" + exit_status_text(static_cast<std::uint32_t>(code)) + ")");
  failure.detail = tool_error_detail(output, secrets);
  return fail(std::move(failure));
}

}  // namespace pelmar
