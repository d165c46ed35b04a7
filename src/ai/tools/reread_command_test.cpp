/*
 * Checks the two rules of a re-read that can be tested without a live connection: the range of the
 * row cap, and the access check that ai_reread makes before it looks for the live connection.
 */
#include "ai/tools/reread_command.hpp"

#include <gtest/gtest.h>

#include "ai/turns/added_connections.hpp"
#include "records/connection_config.hpp"

namespace pelmar {
namespace {

TEST(Reread, TheRowCapStaysWithinOneAndFiveThousand) {
  const std::pair<std::optional<std::uint64_t>, std::uint64_t> cases[] = {
      {std::nullopt, 1000}, {0, 1}, {1, 1}, {1000, 1000}, {5000, 5000}, {20000, 5000}};
  for (const auto& [limit, cap] : cases) EXPECT_EQ(reread_row_cap(limit), cap) << limit.value_or(999999);
}

// One record is changed step by step, so each answer follows from the last change. Switching AI
// access off refuses even after the assistant was allowed on production.
TEST(Reread, TheAssistantMustBeAllowedOnTheConnection) {
  ConnectionConfig connection;
  connection.name = "Ledger";
  EXPECT_TRUE(check_assistant_access(connection));
  connection.is_production = true;
  EXPECT_EQ(check_assistant_access(connection).error().message,
            "“Ledger” is a production connection. Allow the assistant on it first (edit the connection → Assistant).");
  connection.assistant.allow_on_production = true;
  EXPECT_TRUE(check_assistant_access(connection));
  connection.mcp_access = McpAccess::off;
  EXPECT_EQ(check_assistant_access(connection).error().message,
            "AI access is off for “Ledger” (Settings → AI agents). Turn it on to use the assistant here.");
}

}  // namespace
}  // namespace pelmar
