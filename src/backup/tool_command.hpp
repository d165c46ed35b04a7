// What a backup or restore tool receives: the connection target, its
// argument list, its environment and the private option files that carry
// the password. A password never reaches a command line or the environment:
// PostgreSQL tools read it from a pgpass file named by PGPASSFILE, MySQL and
// MariaDB tools from an option file given first on their command line. Each
// command owns a 0700 folder of its own that the runner removes after the
// run, whatever its end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/app_error.hpp"
#include "records/connection_config.hpp"

namespace pelmar {

struct ToolTarget {
  std::string host;
  std::string user;
  std::string database;
  std::optional<std::string> password;
  std::optional<TlsConfig> tls;
  std::uint16_t port = 0;
  Engine engine = Engine::postgres;
};

// MariaDB's client tools refuse MySQL's TLS and GTID options, so the
// argument list follows the tool's own "--version" line.
enum class MysqlFlavour { mysql, mariadb };
MysqlFlavour mysql_flavour_of(std::string_view version_line);

struct ToolCommand {
  std::filesystem::path program;
  std::vector<std::string> arguments;
  std::vector<std::pair<std::string, std::string>> environment;
  std::optional<std::filesystem::path> stdin_file;
  std::optional<std::filesystem::path> temp_dir;
};

// Removed from every tool's inherited environment.
inline constexpr std::string_view kPasswordVariables[] = {"PGPASSWORD", "PGPASSFILE", "MYSQL_PWD", "SQLCMDPASSWORD"};

inline constexpr std::string_view kNoDatabaseMessage =
    "This connection has no database set: choose one in the connection settings to back it up.";
inline constexpr std::string_view kNeedsTunnelMessage =
    "Connect first: the backup goes through this connection's SSH tunnel.";

ToolTarget build_tool_target_unchecked(const ConnectionConfig& config, std::optional<std::string> password,
                                       std::optional<std::uint16_t> tunnel_port);
// The target the tools connect to: through the tunnel when it runs, the
// profile's defaults otherwise; refuses values a tool could read as options.
Result<ToolTarget> build_tool_target(const ConnectionConfig& config, std::optional<std::string> password,
                                     std::optional<std::uint16_t> tunnel_port);

std::string pgpass_line(std::string_view host, std::uint16_t port, std::string_view database, std::string_view user,
                        std::string_view password);
std::string my_cnf_content(std::string_view password);
// The database as a quoted conninfo value, so libpq never reads the name
// itself as a connection string.
std::string pg_dbname_value(std::string_view database);

std::vector<std::string> pg_connection_args(const ToolTarget& target);
Result<std::vector<std::pair<std::string, std::string>>> pg_tool_environment(const ToolTarget& target,
                                                                             const std::filesystem::path& folder);
Result<std::vector<std::string>> mysql_connection_args(const ToolTarget& target, MysqlFlavour flavour,
                                                       const std::filesystem::path& folder);

Result<ToolCommand> build_dump_command(const std::filesystem::path& program, const ToolTarget& target,
                                       MysqlFlavour flavour, const std::filesystem::path& output,
                                       std::string_view format);
Result<ToolCommand> build_restore_command(const std::filesystem::path& program, const ToolTarget& target,
                                          MysqlFlavour flavour, const std::filesystem::path& input);

// "pelmar-" and 32 hexadecimal digits in the system's temporary folder, 0700.
Result<std::filesystem::path> make_tool_temp_dir();
// A new 0600 file in the folder, flushed to disk.
Result<std::filesystem::path> write_tool_option_file(const std::filesystem::path& folder, std::string_view name,
                                                     std::string_view content);
void remove_tool_temp_dir(const std::optional<std::filesystem::path>& folder);

std::optional<std::string> sandbox_refusal();
// The first five bytes are "PGDMP".
bool is_custom_dump(const std::filesystem::path& path);
// Copies the script without the settings the server is too old for; the
// number of lines dropped.
Result<std::uint64_t> filter_plain_script(const std::filesystem::path& input, const std::filesystem::path& output,
                                          int server_major);

}  // namespace pelmar
