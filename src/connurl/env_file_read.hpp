// Reading a .env file the user picked in the Open dialog: the path's open
// grant is consumed, the file read as text of at most 1 MiB (UTF-8, or
// UTF-16 with a byte-order mark) and scanned for connections.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "errors/app_error.hpp"
#include "records/connection_scans.hpp"
#include "shell_commands/grants.hpp"

namespace pelmar::connurl {

inline constexpr std::size_t kEnvFileLimit = 1048576;

Result<EnvScan> read_env_file(OpenGrants& grants, std::string_view path);

// The file's text; refusals name `shown` ("Can't read …", "… is not a file.",
// "… is larger than … KB — not a file Pelmar imports.", decoding failures).
Result<std::string> read_text_file_limited(const std::filesystem::path& file, std::string_view shown,
                                           std::size_t limit);

// Strict decoding: UTF-8 (a byte-order mark dropped), or UTF-16 in the byte
// order its mark names.
Result<std::string> decode_text_file(std::string_view bytes, std::string_view shown);

}  // namespace pelmar::connurl
