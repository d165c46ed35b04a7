// libFuzzer target: any bytes as agent-bridge.json, read the way the room
// client reads it before it says hello. A bridge it accepts names a loopback
// address with a port, and a token. A difference aborts.
// Run: bridge_file_fuzz -max_len=8192
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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

// The host told loopback by the C library's own reading of an address, not
// by how it is spelled: "::01" and "0:0::1" are ::1 as much as "::1" is.
bool is_loopback_host(const std::string& host) {
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    std::ofstream file(data_folder() / "agent-bridge.json", std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const auto bridge = pelmar::read_agent_bridge(data_folder());
  if (!bridge) return 0;
  if (!is_loopback_host(bridge->host) || bridge->token.empty() || bridge->address.empty()) std::abort();
  return 0;
}
