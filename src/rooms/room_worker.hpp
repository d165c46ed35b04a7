// The worker of one room: takes the queued questions one at a time, waits
// for the owner's conversation to be free and for its connection to be open
// (30 minutes at most each), has the owner's assistant answer each as a
// turn, and posts the outcome in reply.
#pragma once

#include <chrono>
#include <string>

namespace pelmar {

class AgentRoomHub;

inline constexpr std::chrono::seconds kFreeConversationLimit{1'800};

// Runs until the room needs it no more (Stop) or the hub stops its workers.
void run_room_turn(const std::string& code, AgentRoomHub& hub);

}  // namespace pelmar
