// The SQL Server engine reached from outside: settling the server text and
// port (named instances through the SQL Server Browser) before any tunnel,
// and the set-up from the connect parameters to a live MssqlDriver.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/mod/connect_params.hpp"
#include "drivers/mod/driver.hpp"
#include "drivers/mssql/mssql_address.hpp"
#include "errors/app_error.hpp"

struct sockaddr;

namespace pelmar {

class MssqlConfFile;

struct MssqlEndpoint {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const MssqlEndpoint&) const = default;
};

// The host and TCP port to connect to. `browser_port` is 1434 but for
// tests.
Result<MssqlEndpoint> resolve_mssql_address(std::string_view server_text, std::uint16_t profile_port, bool tunnelled,
                                            std::uint16_t browser_port = kSqlBrowserPort);

// One UDP exchange with the Browser at a resolved address: the reply
// datagram, or the I/O error's text; "no reply within 2s" when none came.
Expected<std::vector<std::uint8_t>, std::string> query_sql_browser(const ::sockaddr* target, std::size_t target_length,
                                                                   std::span<const std::uint8_t> request,
                                                                   std::chrono::milliseconds limit);

inline constexpr std::string_view kTlsUnavailable =
    "TLS: this SQL Server client has no settings file to require encryption with — set the profile's TLS mode to "
    "“disable” or “prefer” to connect without encryption.";

// The trial connection within 8 s, then the pool. The connection's section
// in `conf_file` carries its encryption and trust, and goes when the driver
// and its sessions are gone. Without a settings file a TLS mode that
// requires encryption is refused (kTlsUnavailable).
Result<std::unique_ptr<SqlDriver>> connect_mssql(const ConnectParams& params,
                                                 const std::shared_ptr<MssqlConfFile>& conf_file = nullptr);

}  // namespace pelmar
