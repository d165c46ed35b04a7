// The desktop application's set-up: the data directory and the managed
// states the commands receive. Runs once on the main thread, after the main
// window exists and before any command call is handled.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "dispatch/app_handle.hpp"
#include "errors/app_error.hpp"

namespace pelmar {

class EngineSetups;
class MssqlConfFile;
struct McpServices;
struct QueryOptionsState;

// The desktop's data directory: the user's application-data folder
// ($XDG_DATA_HOME, else ~/.local/share) joined with the application
// identifier. An error when the system names no such folder. The desktop
// never reads PELMAR_DATA_DIR.
Result<std::filesystem::path> desktop_data_dir();

// The engines this build can open, as every mode hands them to
// open_connection; the others answer that they are not available.
std::shared_ptr<EngineSetups> engine_setups(const std::shared_ptr<QueryOptionsState>& query_options,
                                            const std::shared_ptr<MssqlConfFile>& mssql_conf);

// What the MCP server mode opens its connections, audits and scripts with:
// the same engines, keyring, host keys, audit log and scripting as the
// desktop, on the given data directory.
Result<McpServices> mcp_services(const std::filesystem::path& data_dir);

// The ids of the window notices the set-up gives, and their texts.
inline constexpr std::string_view kDataFolderNotice = "data-folder";
inline constexpr std::string_view kRoomEndpointNotice = "room-endpoint";
std::string data_folder_unwritable_text(const std::filesystem::path& data_dir, const std::error_code& error);
std::string room_endpoint_failed_text(std::string_view error);

// Creates the data directory and registers every managed state that exists
// so far; what the window must say of a data folder that can't be written,
// or of a room endpoint that could not start, goes to WindowNotices.
// Answers the data directory.
Result<std::filesystem::path> setup_app(AppHandle& app);

// As the window's program ends normally: the audit log closes (its head
// kept, the room reserved in its month file cut), as the other modes' logs
// do when their process ends.
void close_app(AppHandle& app);

}  // namespace pelmar
