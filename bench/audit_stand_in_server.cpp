// The reference of mcp_audit_cpu_bench.mjs: an MCP server on standard input and output (one JSON message a line)
// whose every tools/call costs a given processor time and, with --line, appends one 300-byte line to a file shared
// by every such server under an exclusive lock of its ".lock" and flushes it (`fsync`) before the answer: the
// least an audit that has every record on disk before its answer does, with none of the program's own work.
// With --unflushed the line is appended the same way and not flushed: the difference is the flush's own time. With
// --preallocated the line goes into room of zero bytes reserved ahead (1 MiB at a time, written and fsynced once),
// at the end kept in the lock file, and is flushed with `fdatasync`: a flush of data only.
//   audit_stand_in_server --call-us <processor µs a call> [--line <folder>] [--unflushed 1] [--preallocated 1]
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;

std::chrono::nanoseconds thread_cpu_time() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Processor time, not a wait: the program's call runs, it doesn't sleep.
void spend_processor(std::chrono::microseconds amount) {
  const auto until = thread_cpu_time() + amount;
  while (thread_cpu_time() < until) {
  }
}

struct LineFiles {
  int lock = -1;
  int lines = -1;
  bool flushed = true;
  bool preallocated = false;
};

const std::string& the_line() {
  static const std::string line = std::string(299, 'x') + "\n";
  return line;
}

bool write_preallocated_line(const LineFiles& files) {
  static const std::string room(1 << 20, '\0');
  const std::string& line = the_line();
  if (::flock(files.lock, LOCK_EX) != 0) return false;
  std::uint64_t end = 0;
  if (::pread(files.lock, &end, sizeof end, 0) != static_cast<ssize_t>(sizeof end)) end = 0;
  struct stat info {};
  bool written = ::fstat(files.lines, &info) == 0;
  if (written && end + line.size() > static_cast<std::uint64_t>(info.st_size)) {
    written = ::pwrite(files.lines, room.data(), room.size(), info.st_size) == static_cast<ssize_t>(room.size()) &&
              ::fsync(files.lines) == 0;
  }
  written = written && ::pwrite(files.lines, line.data(), line.size(), static_cast<off_t>(end)) ==
                           static_cast<ssize_t>(line.size());
  end += line.size();
  written = written && ::pwrite(files.lock, &end, sizeof end, 0) == static_cast<ssize_t>(sizeof end);
  ::flock(files.lock, LOCK_UN);
  return written && ::fdatasync(files.lines) == 0;
}

bool append_flushed_line(const LineFiles& files) {
  if (files.preallocated) return write_preallocated_line(files);
  const std::string& line = the_line();
  if (::flock(files.lock, LOCK_EX) != 0) return false;
  const bool written = ::write(files.lines, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::flock(files.lock, LOCK_UN);
  return written && (!files.flushed || ::fsync(files.lines) == 0);
}

Json answer_to(const Json& request, const std::chrono::microseconds call, const LineFiles& files) {
  const std::string method = request.value("method", "");
  if (method == "initialize") {
    return {{"protocolVersion", request["params"].value("protocolVersion", "2025-06-18")},
            {"capabilities", {{"tools", Json::object()}}},
            {"serverInfo", {{"name", "audit-stand-in"}, {"version", "1"}}}};
  }
  if (method == "tools/list") return {{"tools", Json::array()}};
  if (method != "tools/call") return Json::object();
  spend_processor(call);
  const bool recorded = files.lines < 0 || append_flushed_line(files);
  return {{"content", {{{"type", "text"}, {"text", recorded ? "[{\"n\":1}]" : "the line wasn't written"}}}},
          {"isError", !recorded}};
}

}  // namespace

int main(int argc, char** argv) {
  std::chrono::microseconds call{0};
  LineFiles files;
  std::filesystem::path folder;
  for (int index = 1; index + 1 < argc; index += 2) {
    const std::string_view name = argv[index];
    if (name == "--call-us") call = std::chrono::microseconds(std::atol(argv[index + 1]));
    if (name == "--unflushed") files.flushed = std::string_view(argv[index + 1]) != "1";
    if (name == "--preallocated") files.preallocated = std::string_view(argv[index + 1]) == "1";
    if (name == "--line") folder = argv[index + 1];
  }
  if (!folder.empty()) {
    files.lock = ::open((folder / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // Written at an offset where the room is reserved: O_APPEND would write past it.
    const int mode = files.preallocated ? O_RDWR : O_WRONLY | O_APPEND;
    files.lines = ::open((folder / "lines.jsonl").c_str(), mode | O_CREAT | O_CLOEXEC, 0644);
    if (files.lock < 0 || files.lines < 0) return 1;
  }
  std::ios::sync_with_stdio(false);
  std::string text;
  while (std::getline(std::cin, text)) {
    const Json request = Json::parse(text, nullptr, false);
    if (request.is_discarded() || !request.contains("id")) continue;  // notifications need no answer
    const Json reply = {{"jsonrpc", "2.0"}, {"id", request["id"]}, {"result", answer_to(request, call, files)}};
    std::cout << reply.dump() << '\n' << std::flush;
  }
  return 0;
}
