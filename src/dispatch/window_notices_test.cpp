#include "dispatch/window_notices.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "dispatch/recording_shell.hpp"

namespace pelmar {
namespace {

// Every change goes to every window with the whole list and a newer version,
// so a page that asked for the list meanwhile keeps the newest of the two.
TEST(WindowNotices, EachChangeAnnouncesTheWholeListWithANewerVersion) {
  RecordingShell shell;
  WindowNotices notices(shell);
  notices.add("data-folder", "Pelmar can't write to its data folder.");
  notices.add("room-endpoint", "The room endpoint could not start.");
  notices.add("data-folder", "said again");
  notices.dismiss("data-folder");
  notices.dismiss("data-folder");

  const WindowNoticeList left{3, {{"room-endpoint", "The room endpoint could not start."}}};
  EXPECT_EQ(notices.list(), left);
  const auto events = shell.events();
  ASSERT_EQ(events.size(), 3U);
  const std::uint64_t versions[] = {1, 2, 3};
  const std::size_t counts[] = {1, 2, 1};
  for (std::size_t index = 0; index < events.size(); ++index) {
    SCOPED_TRACE(index);
    EXPECT_FALSE(events[index].label);
    EXPECT_EQ(events[index].name, kNoticesChangedEvent);
    EXPECT_EQ(events[index].payload["version"], versions[index]);
    EXPECT_EQ(events[index].payload["notices"].size(), counts[index]);
  }
  EXPECT_EQ(events[1].payload["notices"][0]["text"], "Pelmar can't write to its data folder.");
  EXPECT_EQ(events[2].payload["notices"][0]["id"], "room-endpoint");
}

}  // namespace
}  // namespace pelmar
