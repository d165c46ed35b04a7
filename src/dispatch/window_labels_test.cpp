/*
 * Pins how labels reduce to owners and how keys are joined, with the edge cases in a table: empty
 * owners, a missing separator, and prefixes in another case or not at the start.
 */
#include "dispatch/window_labels.hpp"

#include <gtest/gtest.h>

#include "dispatch/command.hpp"

namespace pelmar {
namespace {

TEST(WindowLabels, OwnerLabel) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"main", "main"},
      {"tab__main__0123456789abcdef0123456789abcdef", "main"},
      {"tab__win-aa__bb", "win-aa"},
      {"assistant-win-aa", "win-aa"},
      {"smap__main__bb", "main"},
      {"doc__bb", "doc__bb"},
      {"tab__x", "x"},
      {"tab__a__b__c", "a__b"},
      {"assistant-", ""},
      {"tab__", ""},
      {"Tab__main__bb", "Tab__main__bb"},
      {"xtab__main__bb", "xtab__main__bb"},
      {"win-assistant-main", "win-assistant-main"},
  };
  for (const auto& [label, owner] : cases) EXPECT_EQ(owner_label(label), owner) << label;
}

TEST(WindowLabels, KeysJoinTheOwnerWithColons) {
  // A tab shares its main window's key, while another main window gets a different one for the
  // same connection id.
  EXPECT_EQ(scoped_key(CallingWindow{"tab__main__bb"}, "c1"), scoped_key(CallingWindow{"main"}, "c1"));
  EXPECT_NE(scoped_key(CallingWindow{"win-aa"}, "c1"), scoped_key(CallingWindow{"main"}, "c1"));
  EXPECT_EQ(scoped_key(CallingWindow{"main"}, ""), "main:");
  EXPECT_EQ(scoped_key(CallingWindow{"assistant-"}, "c"), ":c");
  // Colons inside the ids are kept as they are, without escaping.
  EXPECT_EQ(session_key(CallingWindow{"assistant-main"}, "a:b", "t:1"), "main:a:b:t:1");
}

TEST(WindowLabels, FreshIdentifierIsASimpleVersion4Uuid) {
  const auto id = fresh_identifier();
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Digit 12 is the high half of byte 6, which holds the version.
  EXPECT_EQ(id[12], '4');
  EXPECT_NE(fresh_identifier(), id);
}

}  // namespace
}  // namespace pelmar
