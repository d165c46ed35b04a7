/*
 * Runs today_line under three fixed time zones and checks the line's form and its UTC offset, then
 * restores the process's own zone.
 */
#include "ai/turns/turn_message.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>
#include <utility>

namespace pelmar {
namespace {

TEST(TodayLine, WeekdayDateAndOffset) {
  const char* saved_zone = std::getenv("TZ");
  // Copied at once, because the setenv calls below may invalidate the pointer getenv gave.
  const std::string previous = saved_zone == nullptr ? "" : saved_zone;
  // POSIX zones count hours west of UTC, so the signs are reversed: "<+0530>-5:30" must end in
  // UTC+05:30.
  for (const auto& [zone, offset] : {std::pair{"UTC0", "UTC+00:00"}, std::pair{"<+0530>-5:30", "UTC+05:30"},
                                     std::pair{"<-0330>3:30", "UTC-03:30"}}) {
    ::setenv("TZ", zone, 1);
    ::tzset();
    const std::string line = today_line();
    EXPECT_TRUE(std::regex_match(
        line, std::regex(R"((Sun|Mon|Tues|Wednes|Thurs|Fri|Satur)day \d{4}-\d{2}-\d{2}, UTC[-+]\d{2}:\d{2})")))
        << line;
    EXPECT_TRUE(line.ends_with(offset)) << line;
  }
  if (saved_zone == nullptr) {
    ::unsetenv("TZ");
  } else {
    ::setenv("TZ", previous.c_str(), 1);
  }
  ::tzset();
}

}  // namespace
}  // namespace pelmar
