// Opening a TCP connection to a host name within a time limit. The name is
// resolved by the system and the addresses are tried in order; resolution
// and every attempt share one deadline, so a slow name server or a silent
// address never holds the caller past it. Used by the SSH tunnel and by the
// reachability probe before an engine connects.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "errors/expected.hpp"
#include "helpers/unique_fd.hpp"

namespace pelmar {

// The text of a resolution that yielded no address at all.
inline constexpr std::string_view kNoAddressText = "could not resolve to any address";

struct TcpConnectFailure {
  bool timed_out = false;  // the deadline passed before any address answered
  std::string text;        // the system's error text (the last attempt's)
};

// A connected, blocking socket, or why none could be had.
Expected<UniqueFd, TcpConnectFailure> tcp_connect(const std::string& host, std::uint16_t port,
                                                  std::chrono::steady_clock::time_point deadline);

// "Connection refused (os error 111)": the system's text with its number.
std::string os_error_text(int error_number);

}  // namespace pelmar
