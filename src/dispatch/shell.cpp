/*
 * Parses a text payload for emit_all; malformed text throws before anything is sent.
 */
#include "dispatch/shell.hpp"

#include <nlohmann/json.hpp>

namespace pelmar {

void Shell::emit_all_text(std::string_view event, std::string payload_json) {
  emit_all(event, nlohmann::json::parse(payload_json));
}

}  // namespace pelmar
