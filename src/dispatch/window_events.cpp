/*
 * Picks an event's targets by its name alone: the assistant's event makes one broadcast that
 * ignores the label, while any other makes two sends, the caller's first.
 */
#include "dispatch/window_events.hpp"

#include <nlohmann/json.hpp>
#include <string>

#include "dispatch/shell.hpp"

namespace pelmar {

void emit_to_window_pair(Shell& shell, std::string_view window_label, std::string_view event,
                         const nlohmann::json& payload) {
  if (event == kAssistantEvent) {
    shell.emit_all(event, payload);
    return;
  }
  shell.emit_to(window_label, event, payload);
  shell.emit_to(std::string(kAssistantWindowPrefix) + std::string(window_label), event, payload);
}

}  // namespace pelmar
