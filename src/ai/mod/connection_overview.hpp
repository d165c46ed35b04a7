// What a new agent session's system prompt says about the chat's
// connection: its version and schema, asked of the live server under short
// time limits, and the user's definitions. Never fails: a fact that cannot
// be had in time is left out.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "records/server_info.hpp"

namespace pelmar {

class LiveConnection;
class TaskRuntime;
struct ConnectionConfig;

struct ConnectionOverview {
  std::string system;
  std::optional<ServerVersion> version;
};

// Each of the server's answers (version; tables with their columns) gets
// this long, both started together.
inline constexpr std::chrono::seconds kOverviewFactsLimit{3};
inline constexpr std::size_t kSchemaSummaryBytes = 6000;

// The driver calls run on the blocking pool; one past its limit is left to
// finish on its own (`live` is shared for that). Waits without a limit for
// the context file.
ConnectionOverview connection_overview(TaskRuntime& runtime, const std::string& today_line,
                                       const std::optional<std::string>& chat_database, const ConnectionConfig& config,
                                       const std::shared_ptr<LiveConnection>& live);

}  // namespace pelmar
