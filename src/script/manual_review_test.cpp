/*
 * Compares whole outputs, so the header, the markers and the absent final line feed are checked
 * together.
 */
#include "script/manual_review.hpp"

#include <gtest/gtest.h>

namespace pelmar {
namespace {

TEST(ManualReviewText, CommentsOutEveryLine) {
  struct Case {
    std::string_view why;
    std::string_view text;
    std::string expected;
  };
  // A final line feed leaves an empty last line, and the carriage return before a line feed turns
  // into a space. A line feed in the reason is blanked too, or the header would spill into an
  // uncommented line.
  const Case cases[] = {
      {"two statements", "CREATE VIEW v AS\nSELECT 1;\n",
       "-- manual: view v definition needs review (unsafe text: two statements)\n-- CREATE VIEW v AS\n-- SELECT "
       "1;\n-- "},
      {"empty", "", "-- manual: view v definition needs review (unsafe text: empty)\n-- "},
      {"tab", "a\tb\r\n\xC3\xA9 \xE2\x80\x94",
       "-- manual: view v definition needs review (unsafe text: tab)\n-- a b \n-- \xC3\xA9 \xE2\x80\x94"},
      {"a\nb", "x", "-- manual: view v definition needs review (unsafe text: a b)\n-- x"},
  };
  for (const Case& test : cases) EXPECT_EQ(manual_review_text("view v", test.why, test.text), test.expected);
}

}  // namespace
}  // namespace pelmar
