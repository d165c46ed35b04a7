#include "records/room_records.hpp"

#include "records/record_codec.hpp"

// Entry points for the callers that see only records/record_io.hpp.
namespace pelmar {

PELMAR_RECORD_CODEC(Bridge);
PELMAR_RECORD_VALUE(ConnectionSummary);
PELMAR_RECORD_READER(MsgKind);
PELMAR_RECORD_CODEC(RoomMessage);
PELMAR_RECORD_READER(RoomOp);

}  // namespace pelmar
