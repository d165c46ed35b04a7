// The first words of a server, read on a connection of their own before an
// engine's client library logs in: what the library would only report late
// (garbage that leaves it waiting for bytes that never come) or not at all
// (a server that offers no TLS, where the library sends the login in the
// clear) is found out here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pelmar {

struct ServerGreeting {
  std::string bytes;      // what arrived, at most the cap
  bool complete = false;  // `enough` said so before the deadline, the cap or the end
};

// Connects, sends `request` (none when empty) and reads until `enough`
// answers true for the bytes so far, `cap` bytes arrived, the server closed
// or the deadline passed. None when no connection could be made: the
// library's own connect then reports why.
std::optional<ServerGreeting> read_server_greeting(const std::string& host, std::uint16_t port,
                                                   std::string_view request,
                                                   const std::function<bool(std::string_view)>& enough, std::size_t cap,
                                                   std::chrono::steady_clock::time_point deadline);

}  // namespace pelmar
