// The connections export file: settings only. Passwords and SSH secrets are
// not part of a saved profile and so never reach it, and the one local file
// of the assistant settings (contextFile) is cleared. Everything else is
// exported as saved; the importer treats all of it as untrusted.
#pragma once

#include <chrono>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "errors/app_error.hpp"
#include "records/connection_config.hpp"

namespace pelmar {

inline constexpr std::string_view kConnectionsFileFormat = "pelmar-connections";
inline constexpr std::uint32_t kConnectionsFileVersion = 1;

// Copies of the saved profiles whose id is listed, in the saved order, each
// once, with the assistant's contextFile cleared.
std::vector<ConnectionConfig> select_connections_for_export(const std::vector<ConnectionConfig>& saved,
                                                            const std::vector<std::string>& ids);

// The file's text (indented; each entry's keys in ascending order), or
// "Choose at least one connection to export." when nothing was selected.
// `count` receives the number of exported profiles.
Result<std::string> build_connections_export(const std::vector<ConnectionConfig>& saved,
                                             const std::vector<std::string>& ids,
                                             std::chrono::system_clock::time_point now, std::size_t& count);

// RFC 3339 in UTC with "+00:00"; the fraction of the second with 3, 6 or 9
// digits (the fewest that hold it), left out when zero.
std::string rfc3339_utc(std::chrono::system_clock::time_point moment);

// A JSON value as plain text: null is empty, a string is itself, containers
// are their compact JSON.
std::string json_to_text(const nlohmann::json& value);

}  // namespace pelmar
