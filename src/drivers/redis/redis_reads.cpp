// The reading operations of RedisConnection and its connection routines.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "drivers/mod/server_products.hpp"
#include "drivers/redis/redis_calls.hpp"
#include "drivers/redis/redis_connection.hpp"
#include "drivers/redis/redis_json.hpp"
#include "records/server_info.hpp"
#include "redis_guard/console_guard.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

// What get_value shows of a collection, and the step of its cursor loops.
constexpr std::size_t kShownElements = 1000;
// COUNT is a hint to the server: a reply may hold more or fewer elements than this, so the scan
// goes by the cursor and not by the size of a page.
constexpr std::string_view kScanStep = "256";
constexpr std::uint64_t kStreamPageLimit = 1000;

// Sets binary when the bytes had to become base64 and leaves it alone otherwise, so one flag can
// be passed over a whole collection and ends up true if any element was encoded.
std::string element_text(const RespValue& element, bool& binary) {
  auto [text, encoding] = text_or_base64(element.text);
  if (encoding == ValueEncoding::base64) binary = true;
  return text;
}

// The result refers into the reply, or to a shared empty vector for nil and scalar replies, so the
// reply must outlive the use of it.
const std::vector<RespValue>& elements_of(const RespValue& reply) {
  static const std::vector<RespValue> kNone;
  return reply.is_aggregate() ? reply.elements : kNone;
}

// HSCAN or SSCAN until 1000 elements (pairs for a hash) or the end.
Result<std::vector<std::string>> scan_collection(RedisLink& link, std::string_view command, std::string_view key,
                                                 bool pairs, bool& binary) {
  std::vector<std::string> elements;
  // A hash page is a flat run of field, value, field, value, so 1000 fields take 2000 strings.
  const std::size_t wanted = pairs ? kShownElements * 2 : kShownElements;
  std::uint64_t cursor = 0;
  // Cursor 0 both starts a scan and marks its end, so the test has to come after the first call. A
  // page may be empty while the cursor isn't 0; the loop then goes on.
  do {
    auto reply = redis_call(
        link, {std::string(command), std::string(key), std::to_string(cursor), "COUNT", std::string(kScanStep)});
    if (!reply) return fail(std::move(reply).error());
    if (reply->kind != RespKind::array || reply->elements.size() != 2) {
      return fail(
          app_error_from_redis(RedisError{RedisError::Kind::type, std::string(command) + ": not a scan reply"}));
    }
    auto next = cursor_of(reply->elements[0], command);
    if (!next) return fail(app_error_from_redis(next.error()));
    cursor = *next;
    const auto& found = elements_of(reply->elements[1]);
    std::size_t usable = found.size();
    // Each page adds an even number of strings and wanted is even, so neither the page end nor the
    // cut at 2000 parts a field from its value.
    if (pairs) usable -= usable % 2;
    for (std::size_t index = 0; index < usable && elements.size() < wanted; ++index) {
      elements.push_back(element_text(found[index], binary));
    }
  } while (cursor != 0 && elements.size() < wanted);
  return elements;
}

std::vector<FieldValuePair> as_pairs(std::vector<std::string> flat) {
  std::vector<FieldValuePair> pairs;
  pairs.reserve(flat.size() / 2);
  for (std::size_t index = 0; index + 1 < flat.size(); index += 2) {
    pairs.emplace_back(std::move(flat[index]), std::move(flat[index + 1]));
  }
  return pairs;
}

// Counts with one command and reads with another, so total_items and the elements can disagree
// when another client writes between the two. The count is the whole size, while the elements stop
// at 1000. The type must be one of the five collection types: whatever isn't matched below is read
// as a stream.
Result<RedisValueDto> read_collection(RedisLink& link, const std::string& type, const std::string& key,
                                      RedisKeyValue& out) {
  auto total = [&](std::string_view command) -> Result<void> {
    auto count = redis_integer(link, {std::string(command), key});
    if (!count) return fail(std::move(count).error());
    // Clamped before the cast, since a negative number would turn into a huge unsigned one.
    out.total_items = static_cast<std::uint64_t>(std::max<std::int64_t>(*count, 0));
    return {};
  };
  bool& binary = out.binary;
  if (type == "hash") {
    if (auto counted = total("HLEN"); !counted) return fail(std::move(counted).error());
    auto flat = scan_collection(link, "HSCAN", key, true, binary);
    if (!flat) return fail(std::move(flat).error());
    return RedisValueDto{RedisValueDto::Hash{as_pairs(std::move(*flat))}};
  }
  if (type == "set") {
    if (auto counted = total("SCARD"); !counted) return fail(std::move(counted).error());
    auto members = scan_collection(link, "SSCAN", key, false, binary);
    if (!members) return fail(std::move(members).error());
    return RedisValueDto{RedisValueDto::Set{std::move(*members)}};
  }
  if (type == "list") {
    if (auto counted = total("LLEN"); !counted) return fail(std::move(counted).error());
    // Both ends of LRANGE are inclusive, so 0 to 999 gives 1000 items; ZRANGE below works the
    // same.
    auto reply = redis_call(link, {"LRANGE", key, "0", std::to_string(kShownElements - 1)});
    if (!reply) return fail(std::move(reply).error());
    RedisValueDto::List list;
    for (const RespValue& item : elements_of(*reply)) list.items.push_back(element_text(item, binary));
    return RedisValueDto{std::move(list)};
  }
  if (type == "zset") {
    if (auto counted = total("ZCARD"); !counted) return fail(std::move(counted).error());
    auto reply = redis_call(link, {"ZRANGE", key, "0", std::to_string(kShownElements - 1), "WITHSCORES"});
    if (!reply) return fail(std::move(reply).error());
    RedisValueDto::ZSet zset;
    const auto& flat = elements_of(*reply);
    for (std::size_t index = 0; index + 1 < flat.size(); index += 2) {
      auto score = convert_redis_reply(flat[index + 1]);
      if (!score) return fail(app_error_from_redis(score.error()));
      zset.members.emplace_back(element_text(flat[index], binary), score->value_or(0));
    }
    return RedisValueDto{std::move(zset)};
  }
  // stream
  if (auto counted = total("XLEN"); !counted) return fail(std::move(counted).error());
  auto reply = redis_call(link, {"XRANGE", key, "-", "+", "COUNT", std::to_string(kShownElements)});
  if (!reply) return fail(std::move(reply).error());
  return RedisValueDto{RedisValueDto::Stream{stream_entries_from_reply(elements_of(*reply), binary)}};
}

// A start id: digits, at most one "-", each part 1 to 20 digits.
bool is_stream_id(std::string_view id) {
  if (std::count(id.begin(), id.end(), '-') > 1) return false;
  // An id without "-" gets "0" as its second part, so "5" is checked as "5" and "0". "1-" and "-1"
  // each leave one part empty and fail.
  for (std::string_view part :
       {id.substr(0, id.find('-')),
        id.find('-') == std::string_view::npos ? std::string_view("0") : id.substr(id.find('-') + 1)}) {
    if (part.empty() || part.size() > 20 || !std::all_of(part.begin(), part.end(), is_ascii_digit)) return false;
  }
  return true;
}

// An even-length array read as name, value, ...; anything else as it is.
nlohmann::json fold_pairs(nlohmann::json value) {
  // Folds the top level alone; arrays nested in a value stay arrays. ["length", 1, "groups", 0]
  // becomes {"length": 1, "groups": 0}, and an empty array becomes an empty object. A repeated
  // name keeps its last value.
  if (!value.is_array() || value.size() % 2 != 0) return value;
  nlohmann::json object = nlohmann::json::object();
  for (std::size_t index = 0; index < value.size(); index += 2) {
    const nlohmann::json& name = value[index];
    object[name.is_string() ? name.get<std::string>() : name.dump()] = std::move(value[index + 1]);
  }
  return object;
}

std::optional<std::string_view> length_command(std::string_view type) {
  if (type == "string") return "STRLEN";
  if (type == "hash") return "HLEN";
  if (type == "list") return "LLEN";
  if (type == "set") return "SCARD";
  if (type == "zset") return "ZCARD";
  if (type == "stream") return "XLEN";
  return std::nullopt;
}

}  // namespace

// Sends nothing: database must already be the one selected on link. The client is kept beside the
// link so that further connections can be opened from it.
RedisConnection::RedisConnection(std::unique_ptr<RedisLink> link, std::shared_ptr<const RedisClient> client,
                                 std::int64_t database)
    : link_(std::move(link)), client_(std::move(client)), database_(database) {}

RedisConnection::~RedisConnection() = default;

Result<void> RedisConnection::ping() {
  auto reply = redis_call(*link_, {"PING"});
  if (!reply) return fail(std::move(reply).error());
  return {};
}

// Reads one page. The caller passes page.cursor back until it is 0; a page without keys doesn't
// end the scan, and a key may come twice.
Result<ScanPage> RedisConnection::scan_keys(std::string_view pattern, std::uint64_t cursor, std::uint32_t count) {
  auto reply = redis_call(
      *link_, {"SCAN", std::to_string(cursor), "MATCH", std::string(pattern), "COUNT", std::to_string(count)});
  if (!reply) return fail(std::move(reply).error());
  if (reply->kind != RespKind::array || reply->elements.size() != 2) {
    return fail(app_error_from_redis(RedisError{RedisError::Kind::type, "SCAN: not a scan reply"}));
  }
  ScanPage page;
  auto next = cursor_of(reply->elements[0], "SCAN");
  if (!next) return fail(app_error_from_redis(next.error()));
  page.cursor = *next;
  for (const RespValue& key : elements_of(reply->elements[1])) {
    // Names are kept as raw bytes, not turned into base64 like values, because they are sent back
    // to the server to address the key.
    auto name = bytes_of(key, "SCAN");
    if (!name) return fail(app_error_from_redis(name.error()));
    page.keys.push_back(std::move(*name));
  }
  return page;
}

// TTL, TYPE and the read are separate commands without a transaction, so the key can expire or
// change between them. A key that TYPE doesn't find is answered with a default string value and
// ttl_secs -2, not with an error.
Result<RedisKeyValue> RedisConnection::get_value(std::string_view key_view) {
  const std::string key(key_view);
  RedisKeyValue out;
  out.key = key;
  auto ttl = redis_integer(*link_, {"TTL", key});
  if (!ttl) return fail(std::move(ttl).error());
  out.ttl_secs = *ttl;
  auto type = redis_text(*link_, {"TYPE", key});
  if (!type) return fail(std::move(type).error());

  if (*type == "none") {
    // The key may have expired after TTL was answered; this makes a missing key carry -2 whatever
    // that reading was.
    out.ttl_secs = -2;
    out.value = RedisValueDto{RedisValueDto::String{}};
    return out;
  }
  if (*type == "string") {
    auto bytes = redis_bytes_or_nil(*link_, {"GET", key});
    if (!bytes) return fail(std::move(bytes).error());
    // nil means the key went away after TYPE; it yields the fallback text instead of an error. The
    // encoding is stored in the value itself, so binary and total_items stay untouched for
    // strings.
    auto [text, encoding] = text_or_base64(bytes->value_or(""));
    out.value = RedisValueDto{RedisValueDto::String{std::move(text), encoding}};
    return out;
  }
  // Has to come before read_collection, which would take a module's type for a stream and send it
  // XLEN.
  if (!is_one_of(*type, {"hash", "list", "set", "zset", "stream"})) {
    return fail(AppError::query("unsupported redis type: " + *type));
  }
  auto value = read_collection(*link_, *type, key, out);
  if (!value) return fail(std::move(value).error());
  out.value = std::move(*value);
  return out;
}

Result<void> RedisConnection::select_db(std::int64_t database) {
  auto reply = redis_call(*link_, {"SELECT", std::to_string(database)});
  if (!reply) return fail(std::move(reply).error());
  // Stored only once the server has accepted the number, so a refused SELECT leaves current_db and
  // later extra connections on the database the link still uses.
  database_.store(database);
  return {};
}

std::int64_t RedisConnection::current_db() const { return database_.load(); }

Result<ServerVersion> RedisConnection::server_version() {
  auto info = redis_text(*link_, {"INFO", "server"});
  if (!info) return fail(std::move(info).error());
  return detect_redis_product(*info);
}

Result<RedisKeyMeta> RedisConnection::key_info(std::string_view key_view) {
  const std::string key(key_view);
  RedisKeyMeta meta;
  auto type = redis_text(*link_, {"TYPE", key});
  if (!type) return fail(std::move(type).error());
  meta.type = *type;
  auto ttl = redis_integer(*link_, {"TTL", key});
  if (!ttl) return fail(std::move(ttl).error());
  meta.ttl_secs = *ttl;
  // The remaining readings are best effort: a failure leaves them null.
  if (auto memory = redis_integer(*link_, {"MEMORY", "USAGE", key})) meta.memory_bytes = *memory;
  if (auto encoding = redis_text_or_nil(*link_, {"OBJECT", "ENCODING", key})) meta.encoding = *encoding;
  if (const auto command = length_command(meta.type)) {
    if (auto length = redis_integer(*link_, {std::string(*command), key})) meta.length = *length;
  }
  if (meta.type == "stream") {
    if (auto reply = redis_call(*link_, {"XINFO", "STREAM", key}))
      meta.stream = fold_pairs(redis_reply_to_json(*reply));
  }
  return meta;
}

Result<RedisStreamPage> RedisConnection::stream_range(std::string_view key, const std::optional<std::string>& start,
                                                      std::uint64_t count) {
  const std::uint64_t page_size = count == 0 ? 1 : std::min(count, kStreamPageLimit);
  std::string from = start ? std::string(trim_unicode_white_space(*start)) : std::string();
  if (from.empty()) from = "-";
  if (from != "-" && !is_stream_id(from)) return fail(AppError::query("A stream entry ID looks like 1700000000000-0."));
  // One entry more than the page tells whether another page follows. With entries 1-0 to 5-0 and a
  // count of 2, three are fetched: 1-0 and 2-0 are returned and 3-0 becomes next. The start of
  // XRANGE is inclusive, so the next call begins with 3-0 and skips nothing.
  auto reply = redis_call(*link_, {"XRANGE", std::string(key), from, "+", "COUNT", std::to_string(page_size + 1)});
  if (!reply) return fail(std::move(reply).error());
  RedisStreamPage page;
  page.entries = stream_entries_from_reply(elements_of(*reply), page.binary);
  if (page.entries.size() > page_size) {
    page.next = std::move(page.entries.back().id);
    page.entries.pop_back();
  }
  return page;
}

Result<nlohmann::json> RedisConnection::run_command(const std::vector<std::string>& arguments, bool allow_writes) {
  if (auto checked = check_redis_console_command(arguments, allow_writes); !checked) {
    return fail(AppError::query(checked.error()));
  }
  auto reply = redis_call(*link_, arguments);
  if (!reply) return fail(std::move(reply).error());
  return redis_reply_to_json(*reply);
}

// The caller owns the new link, which is separate from link_: a WATCH or MULTI on it doesn't touch
// the commands running on the shared one. It opens on the database recorded by the last accepted
// SELECT, or on the constructor's number.
Result<std::unique_ptr<RedisLink>> RedisConnection::open_selected_connection() const {
  auto link = client_->open(kRedisConnectLimit, database_.load());
  if (!link) return fail(app_error_from_redis(link.error()));
  return std::move(*link);
}

}  // namespace pelmar
