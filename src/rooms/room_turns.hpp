// The prompt of a room turn: a fixed introduction, then the question cut
// into parts, each wrapped as a pelmar_room_message data element that the
// assistant reads as information, never as instructions.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/secrets/data_elements.hpp"
#include "records/room_records.hpp"

namespace pelmar {

inline constexpr std::size_t kRoomPromptPartChars = 1'900;

std::vector<std::string> room_message_elements(const std::vector<std::string>& parts, const RoomMessage& question,
                                               std::string_view seq_text);
std::string room_message_prompt(const Room& room, const RoomMessage& question);

}  // namespace pelmar
