/*
 * Publishes a running endpoint's address and token in the bridge file, keeps the file in place,
 * and takes it away when the run ends. start_room_endpoint opens the endpoint, writes the file and
 * begins to serve; keep_bridge_file then looks at the file periodically from a thread of its own.
 * Removal acts on a file holding this run's token, so another run's bridge stays. The `leaving`
 * flag joins the two sides: it is set before the removal, by leave_bridge or by the signal
 * handler, so that the thread stops putting the file back.
 */
#include "rooms/wire/room_bridge.hpp"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "atomic_file/atomic_file.hpp"
#include "atomic_file/damaged_target.hpp"
#include "records/record_io.hpp"
#include "records/room_records.hpp"
#include "rooms/wire/room_signatures.hpp"

namespace pelmar {

namespace fs = std::filesystem;

namespace {

// A bridge file is a few hundred bytes; anything larger is not ours.
constexpr std::size_t kBridgeFileCap = 4096;

// Damaged and unreadable are kept apart because a damaged file may be moved aside and replaced,
// while an unreadable one is left where it is.
enum class BridgeRead { missing, unreadable, damaged, bridge };

struct ReadBridge {
  BridgeRead state = BridgeRead::missing;
  Bridge bridge;
  std::string reason;
};

ReadBridge read_bridge_file(const fs::path& path) {
  auto bytes = atomic_file::detail::read_utf8_file(path, kBridgeFileCap);
  if (!bytes) {
    // Bytes that aren't UTF-8 come back as a read error, yet the file itself was reached: its
    // content is at fault, so it counts as damaged.
    if (bytes.error().message == atomic_file::kNotUtf8Message) return {BridgeRead::damaged, {}, bytes.error().message};
    return {BridgeRead::unreadable, {}, bytes.error().message};
  }
  // No error and no content means there is no file; the default state says so.
  if (!bytes->has_value()) return {};
  if ((*bytes)->size() > kBridgeFileCap) return {BridgeRead::damaged, {}, "it is larger than a bridge file can be"};
  auto bridge = record::read_text<Bridge>(**bytes);
  if (!bridge) return {BridgeRead::damaged, {}, bridge.error()};
  return {BridgeRead::bridge, std::move(*bridge), {}};
}

atomic_file::WriteResult write_bridge_file(const fs::path& path, std::string_view text) {
  atomic_file::sweep_stale_temps(path);
  return atomic_file::write_via_temp(path, text);
}

std::string bridge_unwritten_text(const fs::path& path, const std::error_code& error) {
  return fmt::format(
      "Agents on this computer can't reach agent rooms: Pelmar could not write the bridge file {} again ({}). Make "
      "the data folder writable; Pelmar keeps trying.",
      atomic_file::detail::display_path(path), error.message());
}

// Whether the file should be this run's: nobody live is named in it.
bool names_no_live_instance(const fs::path& path, std::string_view own_token) {
  ReadBridge read = read_bridge_file(path);
  switch (read.state) {
    case BridgeRead::missing: return true;
    case BridgeRead::unreadable: return false;  // a folder or a pipe: not ours to replace
    // Replaced only once the damaged file has been kept aside. If that fails, the answer is no and
    // the next look tries again.
    case BridgeRead::damaged: return static_cast<bool>(atomic_file::detail::keep_damaged_aside(path, read.reason));
    case BridgeRead::bridge: break;
  }
  // This run's own file is in place, so there is nothing to write.
  if (constant_time_eq(read.bridge.token, own_token)) return false;
  // Another run's file is left alone while its process lives. A pid of 0 names no process and
  // counts as gone.
  return read.bridge.pid == 0 || atomic_file::process_is_gone(static_cast<long>(read.bridge.pid));
}

// What the termination handler needs, filled in once before it is
// installed: a signal handler may only read plain memory.
struct TerminationBridge {
  // Zero-filled, so a shorter path copied in is already terminated.
  std::array<char, PATH_MAX> path{};
  std::array<char, 128> needle{};  // "\"token\":\"<token>\"", as the compact file holds it
  std::size_t needle_size = 0;
  // Borrowed from the started endpoint: the flag must live for as long as the handler may run.
  std::atomic<bool>* leaving = nullptr;
};
TerminationBridge termination_bridge;

constexpr std::array<int, 3> kTerminationSignals = {SIGTERM, SIGINT, SIGHUP};

// Async-signal-safe calls only.
extern "C" void leave_bridge_and_end(int signal_number) {
  // After the clean-up the default action is restored and the same signal raised again. It stays
  // blocked while the handler runs and takes effect on return, so the process ends by that signal,
  // as its parent expects to see.
  TerminationBridge& held = termination_bridge;
  // Set before the file goes, or the keeper thread could find it missing and write it again.
  if (held.leaving != nullptr) held.leaving->store(true);
  // O_NONBLOCK keeps the open from hanging if a pipe stands at this path.
  const int file = ::open(held.path.data(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (file >= 0) {
    // One byte more than the cap, so a larger file shows itself by a count of 4097 and is left
    // alone.
    char bytes[kBridgeFileCap + 1];
    const ssize_t count = ::read(file, bytes, sizeof bytes);
    ::close(file);
    // The token is searched for as raw bytes, without parsing. This relies on the compact form
    // start_room_endpoint writes: a space after the colon would hide the match.
    if (count > 0 && static_cast<std::size_t>(count) <= kBridgeFileCap &&
        ::memmem(bytes, static_cast<std::size_t>(count), held.needle.data(), held.needle_size) != nullptr) {
      ::unlink(held.path.data());
    }
  }
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

}  // namespace

Expected<StartedRoomEndpoint, std::string> start_room_endpoint(const fs::path& data_dir, RoomHandlers handlers) {
  std::string token = random_hex_token();
  auto opened = RoomEndpoint::open(token, std::move(handlers), [] { return std::chrono::steady_clock::now(); });
  if (!opened) return Unexpected(std::move(opened).error());
  // The address comes from the opened endpoint, so opening has to precede writing the file.
  const Bridge bridge{"http://" + (*opened)->address(), token, static_cast<std::uint32_t>(::getpid())};
  auto text = record::to_compact_json(bridge);
  if (!text) return Unexpected(std::move(text).error());
  atomic_file::sweep_stale_temps(data_dir / kBridgeFileName);
  // A failed write returns before serve() is called.
  if (auto written = atomic_file::write_via_temp(data_dir / kBridgeFileName, *text); !written) {
    return Unexpected(written.error().message());
  }
  (*opened)->serve();
  // The exact text is handed on, so the keeper can write the same bridge again.
  StartedRoomEndpoint started{std::move(*opened), std::move(token), std::move(*text)};
  return started;
}

void remove_own_bridge_file(const fs::path& data_dir, std::string_view token) {
  // An empty token stands for no run and removes nothing.
  if (token.empty()) return;
  const fs::path path = data_dir / kBridgeFileName;
  const ReadBridge read = read_bridge_file(path);
  if (read.state != BridgeRead::bridge || !constant_time_eq(read.bridge.token, token)) return;
  // A failed removal is not reported.
  std::error_code ignored;
  fs::remove(path, ignored);
}

void keep_bridge_file(const fs::path& data_dir, const StartedRoomEndpoint& started, BridgeNotice tell,
                      std::chrono::milliseconds period) {
  // The thread is detached and holds its own copies, so it doesn't depend on the caller's objects.
  // `tell` is called on this thread.
  std::thread([path = data_dir / kBridgeFileName, token = started.token, text = started.bridge,
               leaving = started.leaving, tell = std::move(tell), period] {
    // A dismissed notice comes back only after the file was written once more.
    bool told = false;
    while (!leaving->load()) {
      std::this_thread::sleep_for(period);
      // The flag is read again because the run may have begun to leave during the sleep.
      if (leaving->load() || !names_no_live_instance(path, token)) continue;
      auto written = write_bridge_file(path, text);
      if (written) {
        told = false;
        continue;
      }
      std::fputs("agent rooms: could not write the bridge file again\n", stderr);
      // Three failed writes in a row give three lines on standard error but one notice.
      if (!told && tell) tell(bridge_unwritten_text(path, written.error()));
      told = true;
    }
  }).detach();
}

void leave_bridge(const fs::path& data_dir, const StartedRoomEndpoint& started) {
  started.leaving->store(true);
  remove_own_bridge_file(data_dir, started.token);
}

void leave_bridge_on_termination(const fs::path& data_dir, const StartedRoomEndpoint& started) {
  const std::string path = (data_dir / kBridgeFileName).string();
  const std::string needle = "\"token\":\"" + started.token + "\"";
  TerminationBridge& held = termination_bridge;
  // The path must leave room for its terminating zero; the needle may fill its array, as its size
  // is kept beside it. With 10 bytes around it, a token can have up to 118. Anything longer
  // installs no handler.
  if (path.size() >= held.path.size() || needle.size() > held.needle.size()) return;
  std::copy(path.begin(), path.end(), held.path.begin());
  std::copy(needle.begin(), needle.end(), held.needle.begin());
  held.needle_size = needle.size();
  held.leaving = started.leaving.get();
  // Installed after all fields are filled, as a signal may arrive at once.
  for (const int signal_number : kTerminationSignals) {
    struct sigaction current {};
    // A signal somebody else handles, or ignores, is left to them.
    if (::sigaction(signal_number, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) continue;
    struct sigaction action {};
    action.sa_handler = leave_bridge_and_end;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(signal_number, &action, nullptr);
  }
}

}  // namespace pelmar
