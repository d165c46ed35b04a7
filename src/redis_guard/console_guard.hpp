// The Redis console's guard: the one allow-list for commands a user (or an
// agent) types as a line. Splits the line into arguments, accepts or refuses
// the command before anything reaches the server, and tells which writes
// delete, overwrite or expire data. Pure functions over constant lists;
// safe on any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/expected.hpp"

namespace pelmar {

inline constexpr std::size_t kConsoleMaxArguments = 1000;
inline constexpr std::size_t kConsoleMaxBytes = 1024 * 1024;

// The arguments of a typed line (quotes and escapes as redis-cli reads
// them); the only refusal is "A quote isn't closed.".
Expected<std::vector<std::string>, std::string> tokenize_redis_line(std::string_view line);

// Whether the accepted command writes, or the refusal text. `allow_writes`
// false refuses every write.
Expected<bool, std::string> check_redis_console_command(const std::vector<std::string>& arguments, bool allow_writes);

// For an accepted write: whether it deletes, overwrites or sets an expiry.
// True for any name on no write list.
bool is_destructive_redis_command(const std::vector<std::string>& arguments);

// "{NAME} is allowed in the console only as {NAME} {SUBCOMMANDS}."
std::string subcommand_refusal(std::string_view name, std::span<const std::string_view> allowed);
// "{NAME} is not allowed in the console. {REASON}"
std::string blocked_command_refusal(std::string_view name);

}  // namespace pelmar
