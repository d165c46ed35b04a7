/*
 * Checks the routing through a shell that records what is sent, so that both the number of sends
 * and their order are pinned.
 */
#include "dispatch/window_events.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "dispatch/recording_shell.hpp"

namespace pelmar {
namespace {

TEST(EmitToWindowPair, SendsToTheWindowAndItsAssistantOrToAll) {
  RecordingShell shell;
  const nlohmann::json payload = {{"queryId", "q1"}};
  emit_to_window_pair(shell, "main", "query:done", payload);
  emit_to_window_pair(shell, "tab__main__x", "ai:event", {{"kind", "text"}});
  const auto events = shell.events();
  // The first call makes two sends; the second makes one broadcast, which is recorded without a
  // label.
  ASSERT_EQ(events.size(), 3U);
  EXPECT_EQ(events[0].label, "main");
  EXPECT_EQ(events[1].label, "assistant-main");
  EXPECT_EQ(events[0].name, "query:done");
  EXPECT_EQ(events[1].payload, payload);
  EXPECT_EQ(events[2].label, std::nullopt);
  EXPECT_EQ(events[2].name, "ai:event");
}

}  // namespace
}  // namespace pelmar
