// The prompt of a room turn: a fixed introduction, then the question cut
// into parts, each wrapped as a pelmar_room_message data element that the
// assistant reads as information, never as instructions.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/room_records.hpp"

namespace pelmar {

inline constexpr std::size_t kRoomPromptPartChars = 1'900;

using DataAttributes = std::vector<std::pair<std::string, std::string>>;

// "<pelmar_data id=… kind=… name=value …>JSON string</pelmar_data id=…>":
// a fresh id, attribute values reduced to a safe set, the text masked, cut
// to 2,000 characters and with its angle brackets replaced.
std::string wrap_agent_data(std::string_view kind, const DataAttributes& attributes, std::string_view text);

std::vector<std::string> room_message_elements(const std::vector<std::string>& parts, const RoomMessage& question,
                                               std::string_view seq_text);
std::string room_message_prompt(const Room& room, const RoomMessage& question);

}  // namespace pelmar
