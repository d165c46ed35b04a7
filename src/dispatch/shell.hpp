// The desktop shell as the back end sees it: windows by label and events to
// one window or to all. The desktop host implements it with the native
// windows; tests use RecordingShell. Every member may be called from any
// thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace pelmar {

class Shell {
 public:
  virtual ~Shell() = default;

  // Sends one event to every listener of the window with this label; a label
  // without a window drops the event.
  virtual void emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) = 0;
  // Sends one event to every window.
  virtual void emit_all(std::string_view event, const nlohmann::json& payload) = 0;
  // Labels of the windows that exist now.
  virtual std::vector<std::string> window_labels() const = 0;
};

}  // namespace pelmar
