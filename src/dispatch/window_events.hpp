// The routing of back-end events to the front end: the assistant's stream
// goes to every window; any other event goes to the calling window and to
// its assistant window ("assistant-" and the label).
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string_view>

namespace pelmar {

class Shell;

inline constexpr std::string_view kAssistantEvent = "ai:event";
inline constexpr std::string_view kAssistantWindowPrefix = "assistant-";

void emit_to_window_pair(Shell& shell, std::string_view window_label, std::string_view event,
                         const nlohmann::json& payload);

}  // namespace pelmar
