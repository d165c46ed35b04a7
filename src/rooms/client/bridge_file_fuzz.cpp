// libFuzzer target: any bytes as agent-bridge.json, read the way the room
// client reads it before it says hello. A bridge it accepts names a loopback
// address with a port, and a token. A difference aborts.
// Run: bridge_file_fuzz -max_len=8192
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "rooms/client/room_client.hpp"

namespace {

// One folder per process, the file written again for every input.
const std::filesystem::path& data_folder() {
  static const std::filesystem::path folder = [] {
    auto made = std::filesystem::temp_directory_path() / ("bridge_file_fuzz." + std::to_string(::getpid()));
    std::filesystem::create_directories(made);
    return made;
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    std::ofstream file(data_folder() / "agent-bridge.json", std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const auto bridge = pelmar::read_agent_bridge(data_folder());
  if (!bridge) return 0;
  const bool loopback = bridge->host == "::1" || bridge->host.starts_with("127.");
  if (!loopback || bridge->token.empty() || bridge->address.empty()) std::abort();
  return 0;
}
