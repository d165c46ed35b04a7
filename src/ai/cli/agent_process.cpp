#include "ai/cli/agent_process.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/process/args.hpp>
#include <boost/process/child.hpp>
#include <boost/process/env.hpp>
#include <boost/process/environment.hpp>
#include <boost/process/exe.hpp>
#include <boost/process/extend.hpp>
#include <boost/process/group.hpp>
#include <boost/process/io.hpp>
#include <boost/process/pipe.hpp>
#include <boost/process/start_dir.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "ai/cli/agent_groups.hpp"
#include "ai/cli/cli_process.hpp"
#include "helpers/child_death.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace bp = boost::process;

struct AgentProcess::Impl {
  bp::group group;
  bp::child child;
  int out_fd = -1;
  std::string pending;  // standard output read but not yet cut into lines
  std::size_t scanned = 0;
  bool out_ended = false;
  std::thread writer;
  std::thread error_reader;
  std::string error_tail;  // written by error_reader until it ends
  std::mutex mutex;
  bool reaped = false;  // guarded by mutex
  std::optional<int> exit_code;
  pid_t guard = -1;
  int guard_fd = -1;  // the guard's end of input: closed only by this process's end
  std::optional<std::filesystem::path> groups_file;

  void kill_group() {
    const std::lock_guard lock(mutex);
    if (!reaped) ::kill(-child.id(), SIGKILL);
  }
  // After the group has been killed: the guard went with it.
  void release_guard() {
    if (guard > 0) {
      while (::waitpid(guard, nullptr, 0) < 0 && errno == EINTR) {
      }
      guard = -1;
    }
    if (guard_fd >= 0) ::close(std::exchange(guard_fd, -1));
    if (groups_file) forget_agent_group(*groups_file, child.id());
    groups_file.reset();
    // Its id may be anyone's now: the group's own destructor must not signal it.
    group.detach();
  }
};

namespace {

void write_all(int fd, std::string input) {
  // A program that has gone makes the write fail here, not stop this process.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  std::size_t done = 0;
  while (done < input.size()) {
    const ssize_t wrote = ::write(fd, input.data() + done, input.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) break;
    done += static_cast<std::size_t>(wrote);
  }
  ::close(fd);
}

void read_tail(int fd, std::string& tail) {
  char buffer[8192];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    tail.append(buffer, static_cast<std::size_t>(got));
    if (tail.size() > kAgentStderrTailBytes) tail.erase(0, tail.size() - kAgentStderrTailBytes);
  }
  ::close(fd);
}

// The forked guard may only make async-signal-safe calls. It joins the
// agent's group, which keeps the group's id from being reused while it
// waits, and waits for the end of a pipe whose only writer is this process:
// however this process ends (SIGKILL included), the group is killed.
[[noreturn]] void guard_group(int watch_fd, pid_t group) {
  if (::setpgid(0, group) != 0 || ::dup2(watch_fd, 0) < 0) ::_exit(0);
  ::syscall(SYS_close_range, 1U, ~0U, 0U);
  char byte = 0;
  while (true) {
    const ssize_t got = ::read(0, &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
  }
  ::kill(-group, SIGKILL);
  ::_exit(0);
}

// The guard of a started group; -1 when it could not be started.
pid_t start_guard(pid_t group, int& guard_fd) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
  const pid_t guard = ::fork();
  if (guard == 0) guard_group(ends[0], group);
  ::close(ends[0]);
  if (guard < 0) {
    ::close(ends[1]);
    return -1;
  }
  guard_fd = ends[1];
  return guard;
}

}  // namespace

AgentProcess::AgentProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Expected<std::unique_ptr<AgentProcess>, std::string> AgentProcess::start(
    const std::filesystem::path& program, const std::vector<std::string>& args, const std::filesystem::path& work_dir,
    std::string input, std::optional<std::filesystem::path> groups_file) {
  auto impl = std::make_unique<Impl>();
  bp::pipe in;
  bp::pipe out;
  bp::pipe err;
  bp::environment environment;
  for (const std::string& entry : cli_environment(program)) {
    const std::size_t equals = entry.find('=');
    environment[entry.substr(0, equals)] = entry.substr(equals + 1);
  }
  std::error_code error;
  // The death signal follows the thread that forks: the one running the turn, which waits for the program.
  const pid_t parent = ::getpid();
  auto death_signal = [parent](auto&) { die_with_parent(parent); };
  impl->child = bp::child(bp::exe = program.string(), bp::args = args, bp::env = environment,
                          bp::start_dir = work_dir.string(), bp::std_in<in, bp::std_out> out, bp::std_err > err,
                          impl->group, bp::extend::on_exec_setup = death_signal, error);
  if (error) return Unexpected<std::string>(error.message());
  impl->guard = start_guard(impl->child.id(), impl->guard_fd);
  if (impl->guard < 0) {
    const std::string reason = std::strerror(errno);
    impl->kill_group();
    std::error_code ignored;
    impl->child.wait(ignored);
    impl->reaped = true;
    impl->group.detach();
    return Unexpected<std::string>(reason);
  }
  if (groups_file) {
    if (auto record = agent_group_record(impl->child.id())) {
      if (remember_agent_group(*groups_file, *record)) impl->groups_file = std::move(groups_file);
    }
  }
  // The child holds its own ends; each stream ends when the child's copy closes.
  ::close(in.native_source());
  in.assign_source(-1);
  ::close(out.native_sink());
  out.assign_sink(-1);
  ::close(err.native_sink());
  err.assign_sink(-1);
  const int in_fd = ::dup(in.native_sink());
  const int err_fd = ::dup(err.native_source());
  impl->out_fd = ::dup(out.native_source());
  for (int fd : {in_fd, err_fd, impl->out_fd}) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  impl->writer = std::thread(write_all, in_fd, std::move(input));
  impl->error_reader = std::thread(read_tail, err_fd, std::ref(impl->error_tail));
  return std::unique_ptr<AgentProcess>(new AgentProcess(std::move(impl)));
}

AgentProcess::~AgentProcess() {
  stop();
  if (impl_->out_fd >= 0) ::close(impl_->out_fd);
  {
    std::error_code error;
    const std::lock_guard lock(impl_->mutex);
    if (!impl_->reaped) impl_->child.wait(error);
    impl_->reaped = true;
  }
  impl_->release_guard();
  if (impl_->writer.joinable()) impl_->writer.join();
  if (impl_->error_reader.joinable()) impl_->error_reader.join();
}

AgentLine AgentProcess::next_line(std::string& line, std::size_t cap) {
  Impl& impl = *impl_;
  char buffer[8192];
  while (true) {
    const std::size_t newline = impl.pending.find('\n', impl.scanned);
    if (newline != std::string::npos) {
      std::string_view found(impl.pending.data(), newline);
      if (found.ends_with('\r')) found.remove_suffix(1);
      if (found.size() > cap) return AgentLine::overlong;
      if (!is_valid_utf8(found)) return AgentLine::not_utf8;
      line.assign(found);
      impl.pending.erase(0, newline + 1);
      impl.scanned = 0;
      return AgentLine::line;
    }
    impl.scanned = impl.pending.size();
    if (impl.pending.size() > cap + 1) return AgentLine::overlong;
    if (impl.out_ended) {
      if (impl.pending.empty()) return AgentLine::ended;
      impl.pending.push_back('\n');  // a last line without its line feed
      continue;
    }
    const ssize_t got = ::read(impl.out_fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      impl.out_ended = true;
      if (got < 0) return AgentLine::ended;
      continue;
    }
    impl.pending.append(buffer, static_cast<std::size_t>(got));
  }
}

void AgentProcess::stop() { impl_->kill_group(); }

std::optional<int> AgentProcess::wait(std::optional<std::chrono::milliseconds> grace) {
  Impl& impl = *impl_;
  if (impl.out_fd >= 0) {
    ::close(impl.out_fd);
    impl.out_fd = -1;
  }
  std::error_code error;
  if (grace) {
    const auto deadline = std::chrono::steady_clock::now() + *grace;
    while (impl.child.running(error) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (impl.child.running(error)) impl.kill_group();
  }
  impl.child.wait(error);
  const std::lock_guard lock(impl.mutex);
  if (!impl.reaped) {
    // What the program started and left behind goes with it.
    ::kill(-impl.child.id(), SIGKILL);
    impl.reaped = true;
    const int native = impl.child.native_exit_code();
    if (!error && WIFEXITED(native)) impl.exit_code = WEXITSTATUS(native);
  }
  impl.release_guard();
  return impl.exit_code;
}

std::string AgentProcess::stderr_tail() {
  if (impl_->error_reader.joinable()) impl_->error_reader.join();
  return impl_->error_tail;
}

std::string tail_chars(std::string_view text, std::size_t count) {
  std::size_t at = text.size();
  for (std::size_t kept = 0; at > 0 && kept < count; ++kept) {
    --at;
    while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  }
  return std::string(text.substr(at));
}

}  // namespace pelmar
