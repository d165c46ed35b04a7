// SQL Server addresses: the server text users type (NAME\INSTANCE,
// NAME,PORT, tcp:..., ".", "(local)") read into a TCP host and port; the
// refusal of named-pipe, shared-memory and LocalDB forms; and the SQL Server
// Browser's request and reply (MS-SQLR) that give a named instance's port.
// Pure functions: any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/app_error.hpp"

namespace pelmar {

inline constexpr std::uint16_t kMssqlDefaultPort = 1433;
inline constexpr std::uint16_t kSqlBrowserPort = 1434;

struct MssqlAddress {
  std::string host;                     // never empty: "", "." and "(local)" read "localhost"
  std::optional<std::string> instance;  // as written, case kept
  std::optional<std::uint16_t> port;    // only from ",PORT" in the text
  bool operator==(const MssqlAddress&) const = default;
};

// Refusals are kind connectionFailed.
Result<MssqlAddress> parse_mssql_address(std::string_view server_text);

// The port to connect to, or none when the Browser must be asked: a port in
// the text wins, then a profile port other than 1433. Through a tunnel the
// Browser cannot be asked, which is refused.
Result<std::optional<std::uint16_t>> settled_mssql_port(const MssqlAddress& address, std::uint16_t profile_port,
                                                        bool tunnelled);

// 0x04 and the instance name's bytes.
std::vector<std::uint8_t> browser_request(std::string_view instance);

// The instance's TCP port from one Browser datagram.
Result<std::uint16_t> parse_browser_reply(std::span<const std::uint8_t> reply, std::string_view host,
                                          std::string_view instance);

// When no address answered; `detail` is the last attempt's failure.
AppError browser_silent_error(std::string_view host, std::string_view instance, std::string detail);
AppError browser_lookup_error(std::string_view host, std::string detail);

}  // namespace pelmar
