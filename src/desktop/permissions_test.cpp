/*
 * Checks the permission rules from two sides: calls, labels and addresses given straight to the
 * gate's functions, and JSON window messages that are parsed and then put to window_op_refusal.
 * The labels cover the main group and the four kinds of child window, while "mainx" stands for a
 * window that no pattern matches. Checks inside the loops print their inputs, so a failure names
 * the call, label or message concerned.
 */
#include "desktop/permissions.hpp"

#include <gtest/gtest.h>

#include <map>

#include "desktop/bridge_message.hpp"

namespace pelmar {
namespace {

TEST(LabelPatterns, GlobMatching) {
  // Besides plain matches these cover a star that takes nothing ("win-"), letter case, and
  // anchoring at both ends. In "aXcYb" the c comes before the b, so the pattern's last c finds
  // nothing.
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

// Both keys stand in kAllowed and in kChildOnly: the first lets the child windows pass, the second
// stops the main group.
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
    // "win-" is the shortest label its pattern takes, with nothing left for the star.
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
    // A key absent from kAllowed is refused before the label is looked at, so one label per group
    // is enough.
    EXPECT_FALSE(shell_call_allowed(call, "main")) << call;
    EXPECT_FALSE(shell_call_allowed(call, "tab__main__1")) << call;
  }
  // A label that matches no pattern may call no plugin command, not even listen.
  for (std::string_view label : {"mainx", "other", ""}) {
    // Both window groups may call listen, so only the label can cause this refusal.
    EXPECT_FALSE(shell_call_allowed("plugin:event|listen", label)) << label;
  }
}

// Without the "plugin:" prefix the gate returns before it looks at the label, so even an unmatched
// one passes.
TEST(ShellCallGate, ApplicationCommandsAreNeverGated) {
  for (std::string_view label : {"main", "mainx", "", "tab__main__1"}) {
    EXPECT_TRUE(shell_call_allowed("run_query", label));
    EXPECT_TRUE(shell_call_allowed("open_tab_window", label));
  }
}

// A key added to or taken from kAllowed changes its plugin's count, so the expected numbers must
// change with the table. They add up to 101, the table's size.
TEST(ShellCallGate, TableHoldsTheGrantedCommandsPerPlugin) {
  std::map<std::string, int> per_plugin;
  for (auto call : allowed_shell_calls()) {
    const auto bar = call.find('|');
    ASSERT_NE(bar, std::string_view::npos) << call;
    // 7 is the length of "plugin:". In "plugin:menu|new" the bar is at 11, so substr(7, 4) gives
    // "menu".
    ++per_plugin[std::string(call.substr(7, bar - 7))];
  }
  const std::map<std::string, int> expected{{"app", 8},   {"dialog", 3},  {"event", 4},  {"image", 5},
                                            {"menu", 22}, {"opener", 2},  {"path", 8},   {"resources", 1},
                                            {"tray", 12}, {"webview", 4}, {"window", 32}};
  EXPECT_EQ(per_plugin, expected);
}

TEST(ShellCallGate, WindowOperationsMapToTheirGrants) {
  EXPECT_EQ(shell_call_for(WindowOp::label), "");
  // Passing for a child and failing for "main" is possible only for a key in kChildOnly. So close
  // has to map to one of those, not to "plugin:window|close", which no window may call.
  EXPECT_TRUE(shell_call_allowed(shell_call_for(WindowOp::close), "tab__main__1"));
  EXPECT_FALSE(shell_call_allowed(shell_call_for(WindowOp::close), "main"));
  EXPECT_FALSE(shell_call_allowed(shell_call_for(WindowOp::set_title), "win-1"));
  EXPECT_TRUE(shell_call_allowed(shell_call_for(WindowOp::set_theme), "win-1"));
  EXPECT_TRUE(shell_call_allowed(shell_call_for(WindowOp::start_dragging), "main"));
  // Child windows may make each call in kAllowed, so this refusal shows that focus maps to a key
  // outside the table.
  EXPECT_FALSE(shell_call_allowed(shell_call_for(WindowOp::focus), "assistant-main"));
  EXPECT_EQ(shell_call_refusal("plugin:window|set_title", "main"),
            "plugin:window|set_title not allowed for the window main");
}

}  // namespace
}  // namespace pelmar

namespace pelmar {
namespace {

// Parses a message that has to be a window operation. ASSERT can't be used in a function that
// returns a value, so a wrong kind is recorded as a failure and a default WindowMessage lets the
// test go on.
WindowMessage window_op(std::string_view json) {
  auto message = parse_bridge_message(json);
  EXPECT_TRUE(std::holds_alternative<WindowMessage>(message)) << json;
  return std::holds_alternative<WindowMessage>(message) ? std::get<WindowMessage>(message) : WindowMessage{};
}

// The page-side shell functions, per kind of window: answered (true) or refused by the gate.
TEST(WindowOpGate, EachWindowKindAgainstEachShellCall) {
  // The order fixes the columns of the rows below: two main windows, four child windows, then the
  // unmatched label.
  const std::string_view kLabels[] = {"main", "win-2", "tab__main__1", "doc__1", "smap__1", "assistant-main", "mainx"};
  struct Case {
    std::string_view message;
    // A row with fewer than seven values still compiles and reads as false for the rest.
    std::array<bool, 7> allowed;  // in the order of kLabels
  };
  // clang-format off
  const Case kCases[] = {
      {R"({"kind":"window","op":"openDialog","args":{"title":"CA certificate"}})", {true, true, true, true, true, true, false}},
      {R"({"kind":"window","op":"openUrl","args":{"url":"https://example.org/docs"}})", {true, true, true, true, true, true, false}},
      {R"({"kind":"window","op":"openUrl","args":{"url":"file:///etc/passwd"}})", {false, false, false, false, false, false, false}},
      {R"({"kind":"window","op":"setTheme","args":{"theme":"light"}})", {true, true, true, true, true, true, false}},
      {R"({"kind":"window","op":"outerPosition"})", {true, true, true, true, true, true, false}},
      {R"({"kind":"window","op":"innerSize"})", {true, true, true, true, true, true, false}},
      {R"({"kind":"window","op":"scaleFactor"})", {true, true, true, true, true, true, false}},
      {R"({"kind":"window","op":"watchCloseRequest"})", {true, true, true, true, true, true, false}},
      {R"({"kind":"window","op":"close"})", {false, false, true, true, true, true, false}},
      {R"({"kind":"window","op":"setTitle","args":{"title":"x"}})", {false, false, true, true, true, true, false}},
      {R"({"kind":"window","op":"focus"})", {false, false, false, false, false, false, false}},
      {R"({"kind":"window","op":"label"})", {true, true, true, true, true, true, true}},
  };
  // clang-format on
  for (const auto& test_case : kCases) {
    const WindowMessage message = window_op(test_case.message);
    for (std::size_t index = 0; index < std::size(kLabels); ++index) {
      // An empty result means the message is answered. The openUrl rows show two separate
      // conditions: the https address is decided by the label, while the file address is refused
      // in each window.
      const bool answered = !window_op_refusal(message, kLabels[index]).has_value();
      EXPECT_EQ(answered, test_case.allowed[index]) << test_case.message << " in " << kLabels[index];
    }
  }
}

TEST(WindowOpGate, OpenerScopeHoldsForEveryCall) {
  const std::pair<std::string_view, bool> kUrls[] = {
      {"https://example.org", true},    {"http://localhost:8080/x", true},
      {"mailto:dev@example.org", true}, {"tel:+3312345", true},
      {"file:///etc/passwd", false},    {"ftp://example.org", false},
      {"/etc/passwd", false},           {"HTTPS://example.org", false},
      {"javascript:alert(1)", false},   {"", false},
  };
  for (const auto& [url, allowed] : kUrls) EXPECT_EQ(opener_url_allowed(url), allowed) << url;
  // The main window may use the opener, as the https row above shows, so this refusal comes from
  // the address, which its text has to name.
  const auto refusal =
      window_op_refusal(window_op(R"({"kind":"window","op":"openUrl","args":{"url":"file:///x"}})"), "main");
  ASSERT_TRUE(refusal.has_value());
  EXPECT_NE(refusal->find("file:///x"), std::string::npos);
}

}  // namespace
}  // namespace pelmar
