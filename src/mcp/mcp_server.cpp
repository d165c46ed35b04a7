#include "mcp/mcp_server.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "dispatch/task_runtime.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/line_reader.hpp"
#include "mcp/mcp_context.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

using Json = nlohmann::json;

// Whole reply lines under one lock, so lines never interleave. Errors are
// dropped: a client that closed its end only loses replies.
class ReplyWriter {
 public:
  explicit ReplyWriter(int output) : output_(output) {}

  void write(const Json& reply) {
    const std::string line = reply_line(reply);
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

// The count of unanswered requests, bounded.
class InFlight {
 public:
  void enter() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return running_ < kMaxMcpRequestsInFlight; });
    ++running_;
  }
  void leave() {
    {
      std::lock_guard lock(mutex_);
      --running_;
    }
    changed_.notify_all();
  }
  void wait_idle() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return running_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t running_ = 0;  // guarded by mutex_
};

// 0 at the end of input, -1 on a read error.
ssize_t read_some(int input, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t count = ::read(input, buffer, size);
    if (count >= 0 || errno != EINTR) return count;
  }
}

}  // namespace

void run_mcp_server(McpContext& context, int input, int output) {
  ReplyWriter writer(output);
  InFlight in_flight;
  // Request tasks may block on a server for up to a minute: one thread each,
  // up to the bound, so a slow call never holds up a quick one.
  TaskRuntime requests(kMaxMcpRequestsInFlight);
  McpLineReader reader;
  std::string buffer(std::size_t{64} << 10, '\0');
  bool input_open = true;
  for (;;) {
    std::optional<McpLineEvent> event = reader.next();
    if (!event) {
      if (!input_open) break;
      const ssize_t count = read_some(input, buffer.data(), buffer.size());
      if (count <= 0) {
        input_open = false;
        reader.finish();
      } else {
        reader.feed(std::string_view(buffer.data(), static_cast<std::size_t>(count)));
      }
      continue;
    }
    if (std::holds_alternative<McpInvalidInput>(*event)) break;
    if (std::holds_alternative<McpOverlongLine>(*event)) {
      writer.write(overlong_line_error());
      continue;
    }
    const std::string& line = std::get<std::string>(*event);
    if (trim_unicode_white_space(line).empty()) continue;
    Result<Json> request = parse_mcp_line(line);
    if (!request) {
      writer.write(jsonrpc_error(nullptr, kJsonRpcParseError, request.error().message));
      continue;
    }
    in_flight.enter();
    requests.post([&context, &writer, &in_flight, request = std::move(request).value()] {
      try {
        if (auto reply = handle_mcp_request(context, request)) writer.write(*reply);
      } catch (...) {
        // An unexpected fault loses this request's reply only.
      }
      in_flight.leave();
    });
  }
  in_flight.wait_idle();
  requests.shutdown();
}

int run_mcp_mode(const std::filesystem::path& data_dir, McpServices services) {
  // A client that closes its end must not end the process mid-request.
  ::signal(SIGPIPE, SIG_IGN);
  TaskRuntime runtime;
  {
    McpContext context(data_dir, stamp_running_executable(), runtime, std::move(services));
    run_mcp_server(context, STDIN_FILENO, STDOUT_FILENO);
  }
  runtime.shutdown();
  return 0;
}

}  // namespace pelmar
