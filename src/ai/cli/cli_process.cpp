/*
 * Starts the agent program with a prepared environment and collects what it prints until it ends
 * or the limit passes. run_cli_capture is one thread that takes turns reading both pipes and
 * checking for the child's exit, then kills the process group in either case. cli_environment
 * lists the same environment that the child gets.
 */
#include "ai/cli/cli_process.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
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
#include <cstdlib>
#include <system_error>
#include <thread>

#include "helpers/child_death.hpp"
#include "helpers/fd_reads.hpp"

namespace pelmar {

namespace {

namespace bp = boost::process;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The longest one wait lasts, and so about how late an exit or the deadline is noticed.
constexpr std::chrono::milliseconds kPollStep{50};
constexpr std::chrono::milliseconds kAfterExitGrace{200};

bp::environment child_environment(const fs::path& program) {
  bp::environment environment = boost::this_process::environment();
  for (std::string_view name : kProviderVariables) environment.erase(std::string(name));
  std::string path = program.parent_path().string();
  // An unset or empty PATH adds no colon, because an empty PATH entry means the current directory.
  if (const char* inherited = std::getenv("PATH"); inherited != nullptr && *inherited != '\0') {
    path += ":";
    path += inherited;
  }
  environment["PATH"] = path;
  return environment;
}

}  // namespace

std::vector<std::string> cli_environment(const fs::path& program) {
  std::vector<std::string> entries;
  for (const auto& entry : child_environment(program)) entries.push_back(entry.get_name() + "=" + entry.to_string());
  return entries;
}

CliCapture run_cli_capture(const fs::path& program, const std::vector<std::string>& args,
                           std::chrono::milliseconds limit, std::size_t cap) {
  CliCapture capture;
  bp::pipe out;
  bp::pipe err;
  bp::group group;
  std::error_code error;
  // Read before the fork: inside the child, getpid() would give the child's own number.
  const pid_t parent = ::getpid();
  bp::child child(
      bp::exe = program.string(), bp::args = args, child_environment(program), bp::std_in<bp::null, bp::std_out> out,
      bp::std_err > err, group, bp::extend::on_exec_setup = [parent](auto&) { die_with_parent(parent); }, error);
  if (error) {
    capture.start_error = error.message();
    return capture;
  }
  capture.started = true;
  // The child has its own copies: the stream ends when the child's last copy closes.
  for (bp::pipe* pipe : {&out, &err}) {
    ::close(pipe->native_sink());
    // Marks the end as closed, or the pipe's destructor would close the same number again, which
    // may by then belong to another open file.
    pipe->assign_sink(-1);
  }
  const int out_fd = out.native_source();
  const int err_fd = err.native_source();
  set_nonblocking(out_fd);
  set_nonblocking(err_fd);
  bool out_open = true;
  bool err_open = true;
  std::optional<Clock::time_point> exited_at;
  const auto deadline = Clock::now() + limit;
  while (out_open || err_open) {
    const auto now = Clock::now();
    // Once the program has exited, a process it left behind can hold the streams open for 200 ms
    // at most.
    if (now >= deadline || (exited_at && now - *exited_at >= kAfterExitGrace)) break;
    // poll() skips an entry whose descriptor is -1, so a closed stream no longer wakes the loop.
    pollfd watch[2] = {{out_open ? out_fd : -1, POLLIN, 0}, {err_open ? err_fd : -1, POLLIN, 0}};
    ::poll(watch, 2, static_cast<int>(kPollStep.count()));
    if (out_open) out_open = read_available(out_fd, capture.out, cap, false);
    if (err_open) err_open = read_available(err_fd, capture.err, cap, false);
    std::error_code running_error;
    if (!exited_at && !child.running(running_error)) exited_at = Clock::now();
  }
  // A program (or one it started) that keeps its streams open past its end
  // or past the limit is stopped with its whole group.
  while (!exited_at && Clock::now() < deadline) {
    std::error_code running_error;
    if (!child.running(running_error)) {
      exited_at = Clock::now();
      break;
    }
    // Reached when both streams closed while the program was still running; only its exit or the
    // deadline is left to wait for.
    std::this_thread::sleep_for(kPollStep);
  }
  if (!exited_at) capture.timed_out = true;
  // Also done after a normal exit, to end processes the program left in its group.
  group.terminate(error);
  child.wait(error);
  if (!capture.timed_out) {
    const int native = child.native_exit_code();
    // A program ended by a signal has no exit code, so the field stays empty.
    if (WIFEXITED(native)) capture.exit_code = WEXITSTATUS(native);
  }
  return capture;
}

}  // namespace pelmar
