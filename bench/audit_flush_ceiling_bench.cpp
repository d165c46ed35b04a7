// Agents in parallel against the disk's own ceiling: N processes on one audit folder, each repeating a "call" for a
// fixed time, the call being a wait as long as one not-audited MCP call followed by
//   plain   nothing;
//   raw     a 300-byte line appended under an exclusive lock of the folder's ".lock" and flushed (`fsync`), the
//           least any audit does that has every record on disk before its answer;
//   shared  the same line, flushed once for all that wait: the process that finds its line not yet on disk
//           flushes for everyone where no flush is under way (a second lock, taken without waiting), the others
//           poll how far the file is flushed (memory the processes share);
//   audit   the program's own: the check before the run, then the agent read's record appended and flushed.
// Rounds alternate the four, the order turning each round. What raw and shared reach against plain is what an
// audit that flushes a record before each answer can reach with these processes on this disk; audit against raw
// is what the program's own writing costs beyond it.
//
// The call's time: `mcp_parallel_bench.mjs` prints the not-audited calls a second of N processes; one call takes N
// divided by that. Built by scripts/build_release.sh audit_flush_ceiling_bench; run on the cores of that bench:
//   taskset -c 8-13 build-release/bench/audit_flush_ceiling_bench [--processes 10] [--seconds 5] [--rounds 3]
//     [--call-us 1330]
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "audit/audit_event.hpp"
#include "audit/audit_log.hpp"
#include "bench_options.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pelmar;
using Clock = std::chrono::steady_clock;

enum class Mode { plain, raw, shared, audit };
constexpr std::array kModes = {Mode::plain, Mode::raw, Mode::shared, Mode::audit};
constexpr std::array<const char*, 4> kModeNames = {"plain", "raw", "shared", "audit"};

struct Options {
  int processes = 10;
  int seconds = 5;
  int rounds = 3;
  std::chrono::microseconds call{1330};
};

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  int call_us = static_cast<int>(options.call.count());
  const bool understood = pelmar::bench::BenchOptions("[--processes N] [--seconds N] [--rounds N] [--call-us N]")
                              .number("--processes", options.processes)
                              .number("--seconds", options.seconds)
                              .number("--rounds", options.rounds)
                              .number("--call-us", call_us, 0)
                              .read(argc, argv);
  if (!understood) return std::nullopt;
  options.call = std::chrono::microseconds(call_us);
  return options;
}

// A bench's key: the keyring is not what is measured.
audit::AuditLogOptions keyed_options() {
  audit::AuditLogOptions options;
  options.key = [] {
    audit::AuditKey key{};
    for (std::size_t index = 0; index < key.size(); ++index) key[index] = static_cast<std::uint8_t>(index * 7 + 1);
    return Result<audit::AuditKey>(key);
  };
  return options;
}

// An agent's read as the MCP server records it.
AuditEvent agent_read() {
  AuditEvent event = new_audit_event(AuditActor::mcp("bench"), "query", AuditClass::read);
  event.connection_id = "bench-connection";
  event.connection_name = "bench";
  event.engine = Engine::postgres;
  event.sql = "SELECT 1 AS n";
  return event;
}

// The raw lines' files, kept open as the log keeps its own, and how far the lines are flushed (shared).
struct RawFiles {
  int lock = -1;
  int lines = -1;
  int flush_lock = -1;
  std::int64_t* flushed = nullptr;
};

RawFiles open_raw(const fs::path& folder, std::int64_t* flushed) {
  return {::open((folder / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644),
          ::open((folder / "raw.jsonl").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644),
          ::open((folder / ".flush").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644), flushed};
}

// Where the line written ends; -1 on a failure.
std::int64_t append_raw_line(const RawFiles& files) {
  static const std::string line = std::string(299, 'x') + "\n";
  if (::flock(files.lock, LOCK_EX) != 0) return -1;
  const bool written = ::write(files.lines, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  const off_t end = ::lseek(files.lines, 0, SEEK_CUR);
  ::flock(files.lock, LOCK_UN);
  return written ? end : -1;
}

// Flushes the lines for every process waiting, or waits for the flush under way to cover `end`.
bool flush_shared(const RawFiles& files, std::int64_t end) {
  std::atomic_ref<std::int64_t> flushed(*files.flushed);
  while (flushed.load() < end) {
    if (::flock(files.flush_lock, LOCK_EX | LOCK_NB) != 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(20));
      continue;
    }
    struct stat status {};
    const bool synced = flushed.load() >= end || (::fstat(files.lines, &status) == 0 && ::fsync(files.lines) == 0);
    std::int64_t seen = flushed.load();
    while (synced && status.st_size > seen && !flushed.compare_exchange_weak(seen, status.st_size)) {
    }
    ::flock(files.flush_lock, LOCK_UN);
    if (!synced) return false;
  }
  return true;
}

bool audit_one_call(audit::ChainedAuditLog& log, std::chrono::microseconds call) {
  Result<std::unique_ptr<PendingAudit>> pending = log.audit_before_run(agent_read());
  if (!pending || !*pending) return false;
  std::this_thread::sleep_for(call);
  (*pending)->complete(AuditOutcome::ok, 1, std::nullopt);
  return true;
}

// One process's calls until `end`; -1 where one failed.
long calls_until(Mode mode, const fs::path& data_dir, Clock::time_point start, Clock::time_point end,
                 std::chrono::microseconds call, std::int64_t* flushed) {
  // The default 50 µs of slack would lengthen every wait.
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  const RawFiles raw = mode == Mode::raw || mode == Mode::shared ? open_raw(data_dir / "audit", flushed) : RawFiles{};
  std::shared_ptr<audit::ChainedAuditLog> log =
      mode == Mode::audit ? audit::open_audit_log(data_dir, keyed_options()) : nullptr;
  std::this_thread::sleep_until(start);
  long calls = 0;
  while (Clock::now() < end) {
    bool done = true;
    switch (mode) {
      case Mode::plain: std::this_thread::sleep_for(call); break;
      case Mode::raw:
        std::this_thread::sleep_for(call);
        done = append_raw_line(raw) >= 0 && ::fsync(raw.lines) == 0;
        break;
      case Mode::shared: {
        std::this_thread::sleep_for(call);
        const std::int64_t written = append_raw_line(raw);
        done = written >= 0 && flush_shared(raw, written);
        break;
      }
      case Mode::audit: done = audit_one_call(*log, call); break;
    }
    if (!done) return -1;
    ++calls;
  }
  return calls;
}

// Calls a second of all processes together; each reports its count on a pipe of its own.
double measure(Mode mode, const Options& options) {
  const fs::path data_dir = fs::temp_directory_path() / ("pelmar-audit-ceiling-" + std::to_string(::getpid()));
  fs::remove_all(data_dir);
  fs::create_directories(data_dir / "audit");
  const auto start = Clock::now() + std::chrono::milliseconds(300);
  const auto end = start + std::chrono::seconds(options.seconds);
  // Anonymous shared memory, inherited by every process forked below.
  void* shared = ::mmap(nullptr, sizeof(std::int64_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) std::exit(1);
  auto* flushed = new (shared) std::int64_t(0);
  std::vector<int> answers;
  for (int index = 0; index < options.processes; ++index) {
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) std::exit(1);
    if (::fork() == 0) {
      ::close(pipe_ends[0]);
      const long calls = calls_until(mode, data_dir, start, end, options.call, flushed);
      const bool sent = ::write(pipe_ends[1], &calls, sizeof calls) == static_cast<ssize_t>(sizeof calls);
      std::_Exit(sent ? 0 : 1);
    }
    ::close(pipe_ends[1]);
    answers.push_back(pipe_ends[0]);
  }
  long total = 0;
  for (const int answer : answers) {
    long calls = -1;
    if (::read(answer, &calls, sizeof calls) != static_cast<ssize_t>(sizeof calls) || calls < 0) {
      std::fprintf(stderr, "a %s process failed\n", kModeNames[static_cast<int>(mode)]);
      std::exit(1);
    }
    total += calls;
    ::close(answer);
  }
  while (::wait(nullptr) > 0) {
  }
  ::munmap(shared, sizeof(std::int64_t));
  fs::remove_all(data_dir);
  return static_cast<double>(total) / options.seconds;
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values[(values.size() - 1) / 2];
}

// The median of a measure's rounds with their range.
std::string figures(const std::vector<double>& values, int decimals) {
  const auto [low, high] = std::ranges::minmax(values);
  return fmt::format("{:.{}f} [{:.{}f}–{:.{}f}]", median(values), decimals, low, decimals, high, decimals);
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> parsed = parse_options(argc, argv);
  if (!parsed) return 2;
  const Options& options = *parsed;
  std::array<std::vector<double>, kModes.size()> rates;
  for (int round = 0; round < options.rounds; ++round) {
    for (std::size_t step = 0; step < kModes.size(); ++step) {
      const Mode mode = kModes[(step + static_cast<std::size_t>(round)) % kModes.size()];
      rates[static_cast<int>(mode)].push_back(measure(mode, options));
    }
  }
  fmt::print("{} processes on one audit folder, a call of {} µs, {} s a round, {} rounds\n", options.processes,
             options.call.count(), options.seconds, options.rounds);
  for (const Mode mode : kModes) {
    fmt::print("{}: {} calls/s\n", kModeNames[static_cast<int>(mode)], figures(rates[static_cast<int>(mode)], 0));
  }
  auto ratios = [&](Mode of, Mode to) {
    std::vector<double> values;
    for (int round = 0; round < options.rounds; ++round) {
      values.push_back(rates[static_cast<int>(of)][round] / rates[static_cast<int>(to)][round]);
    }
    return figures(values, 2);
  };
  fmt::print("raw / plain: {}×; shared / plain: {}×; audit / plain: {}×; audit / raw: {}×\n",
             ratios(Mode::raw, Mode::plain), ratios(Mode::shared, Mode::plain), ratios(Mode::audit, Mode::plain),
             ratios(Mode::audit, Mode::raw));
  return 0;
}
