#include "records/redis_values.hpp"

#include "records/record_codec.hpp"

// Entry points for the callers that see only records/record_io.hpp.
namespace pelmar {

PELMAR_RECORD_CODEC(RedisCommandReply);
PELMAR_RECORD_CODEC(RedisStreamPage);
PELMAR_RECORD_CODEC(ScanPage);
PELMAR_RECORD_CODEC(RedisValueDto);
PELMAR_RECORD_CODEC(RedisKeyValue);
PELMAR_RECORD_CODEC(RedisKeyMeta);
PELMAR_RECORD_CODEC(RedisEdit);
PELMAR_RECORD_CODEC(std::vector<KeyTreeNode>);

}  // namespace pelmar
