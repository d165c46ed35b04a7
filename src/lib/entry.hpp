// Program entry: picks one of the three modes from the argument list alone,
// before anything else happens (no file read, no runtime built).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmar {

// Reverse-domain identifier under which the data directory and the
// credential-store entries live.
inline constexpr std::string_view kApplicationIdentifier = "dev.pelmar.app";

enum class Mode { desktop, command_line, mcp };

// "export"/"import" as the first argument wins; else "--mcp" anywhere after
// the program path; else the desktop. Whole, case-sensitive matches only.
Mode choose_mode(const std::vector<std::string>& arguments);

// The user's roaming application-data folder: $XDG_DATA_HOME, or
// ~/.local/share when it is unset; nothing when neither is known.
std::optional<std::filesystem::path> application_data_folder();

// The user's application-data folder joined with the identifier; "." joined
// with it when the system reports no such folder. Nothing is created.
std::filesystem::path default_data_dir();

// The explicit path when given, else $PELMAR_DATA_DIR when set and not
// empty, else the default. Nothing is created or checked.
std::filesystem::path data_dir_from_env(const std::optional<std::filesystem::path>& explicit_dir = std::nullopt);

// Runs the chosen mode and returns the process exit status. The desktop mode
// replaces the process with the window's program beside this one, and
// returns only when that program could not be started.
int main_entry(const std::vector<std::string>& arguments);

}  // namespace pelmar
