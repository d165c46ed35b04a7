#include "desktop/permissions.hpp"

#include <gtest/gtest.h>

#include <map>

#include "desktop/bridge_message.hpp"

namespace pelmar {
namespace {

TEST(LabelPatterns, GlobMatching) {
  const std::tuple<std::string_view, std::string_view, bool> cases[] = {
      {"main", "main", true},           {"main", "mainx", false},
      {"main", "Main", false},          {"win-*", "win-", true},
      {"win-*", "win-abc", true},       {"win-*", "xwin-abc", false},
      {"tab__*", "tab__main__1", true}, {"*", "", true},
      {"a*b*c", "aXbYbZc", true},       {"a*b*c", "aXbYc", true},
      {"a*b*c", "aXcYb", false},        {"", "", true},
  };
  for (const auto& [pattern, label, expected] : cases) {
    EXPECT_EQ(label_matches(pattern, label), expected) << pattern << " ~ " << label;
  }
}

TEST(ShellCallGate, ChildWindowsAloneMayRetitleAndDestroyThemselves) {
  for (std::string_view call : {"plugin:window|destroy", "plugin:window|set_title"}) {
    for (std::string_view label : {"main", "win-2"}) EXPECT_FALSE(shell_call_allowed(call, label)) << call << label;
    for (std::string_view label : {"tab__main__1", "doc__1", "smap__1", "assistant-main"}) {
      EXPECT_TRUE(shell_call_allowed(call, label)) << call << label;
    }
  }
}

TEST(ShellCallGate, SharedGrantsPassForEveryWindowPattern) {
  for (std::string_view call : {"plugin:window|set_theme", "plugin:window|start_dragging", "plugin:event|emit",
                                "plugin:event|emit_to", "plugin:window|internal_toggle_maximize"}) {
    for (std::string_view label : {"main", "win-", "tab__main__1", "doc__1", "smap__1", "assistant-main"}) {
      EXPECT_TRUE(shell_call_allowed(call, label)) << call << " " << label;
    }
  }
}

TEST(ShellCallGate, UngrantedCallsAndUnknownWindowsAreRefused) {
  // Focusing, showing, closing and minimising are granted to no window; no
  // file-system call is granted at all.
  for (std::string_view call : {"plugin:window|set_focus", "plugin:window|show", "plugin:window|close",
                                "plugin:window|minimize", "plugin:window|create", "plugin:fs|read_file"}) {
    EXPECT_FALSE(shell_call_allowed(call, "main")) << call;
    EXPECT_FALSE(shell_call_allowed(call, "tab__main__1")) << call;
  }
  // A label that matches no pattern may call no plugin command, not even listen.
  for (std::string_view label : {"mainx", "other", ""}) {
    EXPECT_FALSE(shell_call_allowed("plugin:event|listen", label)) << label;
  }
}

TEST(ShellCallGate, ApplicationCommandsAreNeverGated) {
  for (std::string_view label : {"main", "mainx", "", "tab__main__1"}) {
    EXPECT_TRUE(shell_call_allowed("run_query", label));
    EXPECT_TRUE(shell_call_allowed("open_tab_window", label));
  }
}

TEST(ShellCallGate, TableHoldsTheGrantedCommandsPerPlugin) {
  std::map<std::string, int> per_plugin;
  for (auto call : allowed_shell_calls()) {
    const auto bar = call.find('|');
    ASSERT_NE(bar, std::string_view::npos) << call;
    ++per_plugin[std::string(call.substr(7, bar - 7))];
  }
  const std::map<std::string, int> expected{{"app", 8},   {"dialog", 3},  {"event", 4},  {"image", 5},
                                            {"menu", 22}, {"opener", 2},  {"path", 8},   {"resources", 1},
                                            {"tray", 12}, {"webview", 4}, {"window", 32}};
  EXPECT_EQ(per_plugin, expected);
}

TEST(ShellCallGate, WindowOperationsMapToTheirGrants) {
  EXPECT_EQ(shell_call_for(WindowOp::label), "");
  EXPECT_TRUE(shell_call_allowed(shell_call_for(WindowOp::close), "tab__main__1"));
  EXPECT_FALSE(shell_call_allowed(shell_call_for(WindowOp::close), "main"));
  EXPECT_FALSE(shell_call_allowed(shell_call_for(WindowOp::set_title), "win-1"));
  EXPECT_TRUE(shell_call_allowed(shell_call_for(WindowOp::set_theme), "win-1"));
  EXPECT_TRUE(shell_call_allowed(shell_call_for(WindowOp::start_dragging), "main"));
  EXPECT_FALSE(shell_call_allowed(shell_call_for(WindowOp::focus), "assistant-main"));
  EXPECT_EQ(shell_call_refusal("plugin:window|set_title", "main"),
            "plugin:window|set_title not allowed for the window main");
}

}  // namespace
}  // namespace pelmar
