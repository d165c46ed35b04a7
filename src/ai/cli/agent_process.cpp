#include "ai/cli/agent_process.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/process/args.hpp>
#include <boost/process/child.hpp>
#include <boost/process/env.hpp>
#include <boost/process/environment.hpp>
#include <boost/process/exe.hpp>
#include <boost/process/group.hpp>
#include <boost/process/io.hpp>
#include <boost/process/pipe.hpp>
#include <boost/process/start_dir.hpp>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>

#include "ai/cli/cli_process.hpp"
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

  void kill_group() {
    const std::lock_guard lock(mutex);
    if (!reaped) ::kill(-child.id(), SIGKILL);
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

}  // namespace

AgentProcess::AgentProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Expected<std::unique_ptr<AgentProcess>, std::string> AgentProcess::start(const std::filesystem::path& program,
                                                                         const std::vector<std::string>& args,
                                                                         const std::filesystem::path& work_dir,
                                                                         std::string input) {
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
  impl->child =
      bp::child(bp::exe = program.string(), bp::args = args, bp::env = environment, bp::start_dir = work_dir.string(),
                bp::std_in<in, bp::std_out> out, bp::std_err > err, impl->group, error);
  if (error) return Unexpected<std::string>(error.message());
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

std::optional<int> AgentProcess::wait() {
  Impl& impl = *impl_;
  if (impl.out_fd >= 0) {
    ::close(impl.out_fd);
    impl.out_fd = -1;
  }
  std::error_code error;
  impl.child.wait(error);
  const std::lock_guard lock(impl.mutex);
  if (!impl.reaped) {
    // What the program started and left behind goes with it.
    ::kill(-impl.child.id(), SIGKILL);
    impl.reaped = true;
    const int native = impl.child.native_exit_code();
    if (!error && WIFEXITED(native)) impl.exit_code = WEXITSTATUS(native);
  }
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
