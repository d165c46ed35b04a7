// What the conversation commands need of the rooms: the rooms tied to a
// conversation, closing one by the user's hand, and removing its file. The
// rooms themselves are managed elsewhere; until they are, NoRooms holds none.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "errors/app_error.hpp"

namespace pelmar {

class RoomHub {
 public:
  virtual ~RoomHub() = default;
  // The codes of every room held, open or closed, attached to the conversation.
  virtual std::vector<std::string> room_codes_of_conversation(std::string_view conversation_id) = 0;
  // Closes the open room with `reason` as its closing notice.
  virtual Result<void> close_room_by_user(std::string_view code, std::string_view reason) = 0;
  virtual Result<void> delete_room_file(std::string_view code) = 0;
  virtual void remove_room(std::string_view code) = 0;
};

class NoRooms final : public RoomHub {
 public:
  std::vector<std::string> room_codes_of_conversation(std::string_view) override { return {}; }
  Result<void> close_room_by_user(std::string_view, std::string_view) override {
    return fail(AppError::query("No open room with that code."));
  }
  Result<void> delete_room_file(std::string_view) override { return {}; }
  void remove_room(std::string_view) override {}
};

}  // namespace pelmar
