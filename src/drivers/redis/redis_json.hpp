// Redis bytes and replies as JSON for the front end, the assistant and the
// MCP server: text where the bytes are UTF-8 and base64 where not, stream
// entries from XRANGE replies, any reply as a JSON value, and the reverse
// rule for value texts that come back.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "drivers/redis/redis_client.hpp"
#include "errors/app_error.hpp"
#include "records/redis_values.hpp"
#include "resp/resp.hpp"

namespace pelmar {

// The text of UTF-8 bytes, else their standard base64.
std::pair<std::string, ValueEncoding> text_or_base64(std::string_view bytes);
// The bytes a value text stands for; base64 is trimmed and decoded
// strictly: "The value is marked base64 but isn't valid base64.".
Result<std::string> decode_redis_value_text(std::string_view text, ValueEncoding encoding);

// The entries of an XRANGE reply's items; sets `binary` when anything
// needed base64. Malformed items are skipped.
std::vector<StreamEntry> stream_entries_from_reply(const std::vector<RespValue>& items, bool& binary);

// Any reply as JSON; never fails.
nlohmann::json redis_reply_to_json(const RespValue& reply);

// A reply read as a number: none for nil; a conversion error (kind type)
// for a reply that isn't one.
RedisResult<std::optional<double>> convert_redis_reply(const RespValue& reply);

// The value of the first "used_memory_human:" line of an INFO reply.
std::optional<std::string> info_used_memory_human(std::string_view info);

// The shortest decimal text that reads back as the same double; whole
// numbers keep a fraction part ("1.0").
std::string format_redis_score(double score);

}  // namespace pelmar
