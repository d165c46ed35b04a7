// ai_reread: the panel fills a table or chart block of the assistant again
// from its statement, outside any turn, through the assistant's read path
// (read-start check, read-only transaction, time limit) and the audit log.
#pragma once

#include <cstdint>
#include <optional>

#include "dispatch/command.hpp"

namespace pelmar {

// The row cap of a re-read: 1000 without a limit, else the limit within 1 to 5000.
std::uint64_t reread_row_cap(std::optional<std::uint64_t> limit);

CommandSpec ai_reread_command();

}  // namespace pelmar
