#include "records/room_records.hpp"

#include "records/record_codec.hpp"

// Entry points for the callers that see only records/record_io.hpp.
namespace pelmar {

PELMAR_RECORD_CODEC(Bridge);
PELMAR_RECORD_VALUE(ConnectionSummary);
PELMAR_RECORD_READER(MsgKind);
PELMAR_RECORD_CODEC(RoomMessage);
PELMAR_RECORD_READER(RoomOp);
PELMAR_RECORD_CODEC(MemberKind);
PELMAR_RECORD_CODEC(Member);
PELMAR_RECORD_CODEC(Room);
PELMAR_RECORD_WRITER(RoomView);
PELMAR_RECORD_VALUE(RoomView);
PELMAR_RECORD_WRITER(std::optional<RoomView>);
PELMAR_RECORD_CODEC(RoomSettings);

}  // namespace pelmar
