#include "rooms/wire/room_bridge.hpp"

#include <unistd.h>

#include <fstream>
#include <iterator>

#include "atomic_file/atomic_file.hpp"
#include "records/record_io.hpp"
#include "records/room_records.hpp"
#include "rooms/wire/room_signatures.hpp"

namespace pelmar {

namespace fs = std::filesystem;

namespace {

// A bridge file is a few hundred bytes; anything larger is not ours.
constexpr std::size_t kBridgeFileCap = 4096;

std::optional<std::string> read_small_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::string bytes(kBridgeFileCap + 1, '\0');
  file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (file.bad() || static_cast<std::size_t>(file.gcount()) > kBridgeFileCap) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(file.gcount()));
  return bytes;
}

}  // namespace

Expected<StartedRoomEndpoint, std::string> start_room_endpoint(const fs::path& data_dir, RoomHandlers handlers) {
  std::string token = random_hex_token();
  auto opened = RoomEndpoint::open(token, std::move(handlers), [] { return std::chrono::steady_clock::now(); });
  if (!opened) return Unexpected(std::move(opened).error());
  const Bridge bridge{"http://" + (*opened)->address(), token, static_cast<std::uint32_t>(::getpid())};
  auto text = record::to_compact_json(bridge);
  if (!text) return Unexpected(std::move(text).error());
  atomic_file::sweep_stale_temps(data_dir / kBridgeFileName);
  if (auto written = atomic_file::write_via_temp(data_dir / kBridgeFileName, *text); !written) {
    return Unexpected(written.error().message());
  }
  (*opened)->serve();
  return StartedRoomEndpoint{std::move(*opened), std::move(token)};
}

void remove_own_bridge_file(const fs::path& data_dir, std::string_view token) {
  if (token.empty()) return;
  const fs::path path = data_dir / kBridgeFileName;
  const std::optional<std::string> bytes = read_small_file(path);
  if (!bytes) return;
  auto bridge = record::read_text<Bridge>(*bytes);
  if (!bridge || !constant_time_eq(bridge->token, token)) return;
  std::error_code ignored;
  fs::remove(path, ignored);
}

}  // namespace pelmar
