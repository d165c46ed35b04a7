#include "mcp/mcp_server.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "dispatch/task_runtime.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/line_reader.hpp"
#include "mcp/mcp_context.hpp"
#include "mcp/mcp_tools.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

using Json = nlohmann::json;

constexpr std::chrono::seconds kEndOfInputCleanup{1};

// Whole reply lines under one lock, so lines never interleave. Errors are
// dropped: a client that closed its end only loses replies.
class ReplyWriter {
 public:
  explicit ReplyWriter(int output) : output_(output) {}

  void write(const std::string& line) {
    std::lock_guard lock(mutex_);
    std::size_t written = 0;
    while (written < line.size()) {
      const ssize_t count = ::write(output_, line.data() + written, line.size() - written);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) return;
      written += static_cast<std::size_t>(count);
    }
  }

 private:
  const int output_;
  std::mutex mutex_;  // guards writes to output_
};

// One tools/call in flight, found by its id's text when the client cancels it.
struct RunningCall {
  std::string id_key;
  std::stop_source stop;
  bool cancelled = false;  // guarded by RunningCalls::mutex_
};

// The tool calls in flight, at most kMaxMcpRequestsInFlight.
class RunningCalls {
 public:
  // Null when the cap is reached.
  std::shared_ptr<RunningCall> start(std::string id_key) {
    std::lock_guard lock(mutex_);
    if (calls_.size() >= kMaxMcpRequestsInFlight) return nullptr;
    auto call = std::make_shared<RunningCall>();
    call->id_key = std::move(id_key);
    calls_.push_back(call);
    return call;
  }
  // Unknown ids, and calls already cancelled or answered, are ignored.
  void cancel(std::string_view id_key) {
    std::lock_guard lock(mutex_);
    for (const auto& call : calls_) {
      if (call->id_key != id_key || call->cancelled) continue;
      call->cancelled = true;
      call->stop.request_stop();
    }
  }
  // Whether its reply is still wanted.
  bool finish(const std::shared_ptr<RunningCall>& call) {
    bool wanted = false;
    {
      std::lock_guard lock(mutex_);
      wanted = !call->cancelled;
      std::erase(calls_, call);
    }
    changed_.notify_all();
    return wanted;
  }
  // The end of the input: every call is told to stop; their replies still go out.
  bool stop_all_and_wait(std::chrono::milliseconds grace) {
    std::unique_lock lock(mutex_);
    for (const auto& call : calls_) call->stop.request_stop();
    return changed_.wait_for(lock, grace, [this] { return calls_.empty(); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<RunningCall>> calls_;  // guarded by mutex_
};

AppError too_many_calls_error() {
  return AppError::query(fmt::format(
      "Pelmar's MCP server is already running {} tool calls, the most it runs at once, so this one was not run; "
      "wait for some to answer and send it again.",
      kMaxMcpRequestsInFlight));
}

// The id's text as the client wrote it, for numbers and strings: copied into
// the reply byte for byte and matched against a cancel's requestId.
std::optional<std::string> id_text_of(std::string_view line, const Json& request) {
  const auto id = request.find("id");
  if (id == request.end() || !(id->is_number() || id->is_string())) return std::nullopt;
  const std::optional<std::string_view> raw = raw_member_text(line, "id");
  if (!raw) return std::nullopt;
  return std::string(*raw);
}

std::string id_key_of(const std::optional<std::string>& id_text, const Json& id) {
  return id_text ? *id_text : id.dump();
}

// The requestId of a notifications/cancelled line, as its text.
std::optional<std::string> cancelled_request_key(std::string_view line, const Json& request) {
  const auto params = request.find("params");
  if (params == request.end() || !params->is_object()) return std::nullopt;
  const auto id = params->find("requestId");
  if (id == params->end()) return std::nullopt;
  if (id->is_number() || id->is_string()) {
    if (const auto params_text = raw_member_text(line, "params")) {
      if (const auto raw = raw_member_text(*params_text, "requestId")) return std::string(*raw);
    }
  }
  return id->dump();
}

std::string_view method_of(const Json& request) {
  const auto found = request.find("method");
  if (found == request.end() || !found->is_string()) return {};
  return found->get_ref<const std::string&>();
}

// 0 at the end of input or once `stop_fd` is readable, -1 on a read error.
ssize_t read_some(int input, int stop_fd, char* buffer, std::size_t size) {
  for (;;) {
    if (stop_fd >= 0) {
      pollfd watched[2] = {{input, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      if (::poll(watched, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      if (watched[1].revents != 0) return 0;
    }
    const ssize_t count = ::read(input, buffer, size);
    if (count >= 0 || errno != EINTR) return count;
  }
}

// A descriptor that becomes readable on SIGTERM, SIGINT or SIGHUP, -1 when
// none could be made (the signals then end the process as before). SIGINT
// too: Ctrl-C in an agent's terminal reaches its MCP servers, whose running
// calls must still end and be recorded. The signals are
// blocked in the calling thread, so only threads started after it inherit that.
int termination_fd() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  if (::pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) return -1;
  const int fd = ::signalfd(-1, &signals, SFD_CLOEXEC);
  if (fd < 0) ::pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
  return fd;
}

// The reading of the input, taken in turns by the request threads: the one
// that reads a tool call hands the reading to another thread and runs the
// call itself. The call then starts without waking a thread, and the next
// line is read while it runs, so a slow call never holds up the input.
class InputTurns : public std::enable_shared_from_this<InputTurns> {
 public:
  InputTurns(McpContext& context, int input, int stop_fd, std::shared_ptr<ReplyWriter> writer,
             std::shared_ptr<RunningCalls> calls, TaskRuntime& requests)
      : context_(context),
        input_(input),
        stop_fd_(stop_fd),
        writer_(std::move(writer)),
        calls_(std::move(calls)),
        requests_(requests),
        buffer_(std::size_t{64} << 10, '\0') {}

  void start() {
    requests_.post([turns = shared_from_this()] { turns->take_turn(); });
  }

  // Until the input ended, or stopped being UTF-8.
  void wait_for_end() {
    std::unique_lock lock(mutex_);
    ended_changed_.wait(lock, [this] { return ended_; });
  }

 private:
  struct Call {
    std::shared_ptr<RunningCall> call;
    Json request;
    std::optional<std::string> id_text;
  };

  void take_turn() {
    for (;;) {
      std::optional<Call> call;
      try {
        call = read_until_call();
      } catch (...) {
        // An unexpected fault ends the reading as the end of the input does.
        call.reset();
      }
      if (!call) {
        end_input();
        return;
      }
      // Posted before the call runs: the next line is read meanwhile. When
      // no thread could be had for it, this one reads on after the call.
      bool handed_over = true;
      try {
        start();
      } catch (...) {
        handed_over = false;
      }
      run(*call);
      if (handed_over) return;
    }
  }

  void run(Call& call) {
    std::optional<std::string> reply;
    try {
      reply = tool_call_reply_line(context_, call.request, call.id_text, call.call->stop.get_token());
    } catch (...) {
      // An unexpected fault loses this request's reply only.
    }
    // A cancelled call is never answered.
    if (calls_->finish(call.call) && reply) writer_->write(*reply);
  }

  // Reads, answering what answers from memory, until a tool call that may
  // run; none at the end of the input.
  std::optional<Call> read_until_call() {
    for (;;) {
      std::optional<McpLineEvent> event = reader_.next();
      if (!event) {
        if (!input_open_) return std::nullopt;
        const ssize_t count = read_some(input_, stop_fd_, buffer_.data(), buffer_.size());
        if (count <= 0) {
          input_open_ = false;
          reader_.finish();
        } else {
          reader_.feed(std::string_view(buffer_.data(), static_cast<std::size_t>(count)));
        }
        continue;
      }
      if (std::holds_alternative<McpInvalidInput>(*event)) return std::nullopt;
      if (std::holds_alternative<McpOverlongLine>(*event)) {
        writer_->write(reply_line(overlong_line_error()));
        continue;
      }
      if (std::optional<Call> call = answer_line(std::get<std::string>(*event))) return call;
    }
  }

  // Answers the line unless it is a tool call that may run.
  std::optional<Call> answer_line(const std::string& line) {
    if (trim_unicode_white_space(line).empty()) return std::nullopt;
    Result<Json> parsed = parse_mcp_line(line);
    if (!parsed) {
      writer_->write(reply_line(jsonrpc_error(nullptr, kJsonRpcParseError, parsed.error().message)));
      return std::nullopt;
    }
    Json& request = *parsed;
    const bool has_id = request.is_object() && request.contains("id");
    if (!has_id || method_of(request) != "tools/call") {
      // Everything but a tool call answers from memory, so it never waits.
      if (request.is_object() && method_of(request) == "notifications/cancelled") {
        if (const auto key = cancelled_request_key(line, request)) calls_->cancel(*key);
      }
      if (auto reply = handle_mcp_request(context_, request))
        writer_->write(reply_line(*reply, id_text_of(line, request)));
      return std::nullopt;
    }
    std::optional<std::string> id_text = id_text_of(line, request);
    std::shared_ptr<RunningCall> call = calls_->start(id_key_of(id_text, request.at("id")));
    if (!call) {
      writer_->write(tool_reply_line(request.at("id"), id_text, tool_error_text(too_many_calls_error()), true));
      return std::nullopt;
    }
    return Call{std::move(call), std::move(request), std::move(id_text)};
  }

  void end_input() {
    {
      const std::scoped_lock lock(mutex_);
      ended_ = true;
    }
    ended_changed_.notify_all();
  }

  McpContext& context_;
  const int input_;
  const int stop_fd_;
  const std::shared_ptr<ReplyWriter> writer_;
  const std::shared_ptr<RunningCalls> calls_;
  TaskRuntime& requests_;
  // Touched only by the thread whose turn it is; the post that hands the
  // turn over orders the accesses.
  McpLineReader reader_;
  std::string buffer_;
  bool input_open_ = true;
  std::mutex mutex_;
  std::condition_variable ended_changed_;
  bool ended_ = false;  // guarded by mutex_
};

}  // namespace

bool run_mcp_server(McpContext& context, int input, int output, std::chrono::milliseconds grace, int stop_fd) {
  // Shared with the calls, which may outlive this function when stuck.
  auto writer = std::make_shared<ReplyWriter>(output);
  auto calls = std::make_shared<RunningCalls>();
  // Tool calls may block on a server for up to a minute: one thread each,
  // up to the cap, so a slow call never holds up a quick one, and one more
  // for the reading.
  auto requests = std::make_unique<TaskRuntime>(kMaxMcpRequestsInFlight + 1);
  auto turns = std::make_shared<InputTurns>(context, input, stop_fd, writer, calls, *requests);
  turns->start();
  turns->wait_for_end();
  const bool all_ended = calls->stop_all_and_wait(grace);
  if (all_ended) {
    requests->shutdown();
  } else {
    // Its threads are stuck on a server: joining them would never end.
    (void)requests.release();
  }
  return all_ended;
}

int run_mcp_mode(const std::filesystem::path& data_dir, McpServices services) {
  // A client that closes its end must not end the process mid-request.
  ::signal(SIGPIPE, SIG_IGN);
  // Before any thread starts, so that every thread leaves the signals to the descriptor.
  const int terminate = termination_fd();
  TaskRuntime runtime;
  {
    McpContext context(data_dir, stamp_running_executable(), runtime, std::move(services));
    const bool all_ended = run_mcp_server(context, STDIN_FILENO, STDOUT_FILENO, kMcpEndOfInputGrace, terminate);
    // A call stuck on a frozen server, or the rollback of one, would hold the
    // process for ever: the clean-up gets a second, then the process ends.
    std::thread([] {
      std::this_thread::sleep_for(kEndOfInputCleanup);
      std::_Exit(0);
    }).detach();
    if (!all_ended) std::_Exit(0);
  }
  runtime.shutdown();
  return 0;
}

}  // namespace pelmar
