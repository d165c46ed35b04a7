#include "records/redis_values.hpp"

#include "records/record_codec.hpp"

// Entry points for the callers that see only records/record_io.hpp.
namespace pelmar {

PELMAR_RECORD_CODEC(RedisCommandReply);
PELMAR_RECORD_CODEC(RedisStreamPage);
PELMAR_RECORD_CODEC(ScanPage);

}  // namespace pelmar
