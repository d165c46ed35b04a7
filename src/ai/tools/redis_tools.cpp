/*
 * Answers the Redis tools from the context's key-value driver and passes message drafts on to an
 * agent room. run_redis_tool picks a handler by name; the handler reads its arguments, asks the
 * driver, stops at the first error and returns a text for the model with a ui payload for the
 * user. For a key's value the text is masked and clipped, while the payload keeps the entry as
 * read. The tool specs at the end must use the names that run_redis_tool compares.
 */
#include "ai/tools/redis_tools.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "ai/secrets/agent_text.hpp"
#include "ai/tools/tool_args.hpp"
#include "ai/tools/tool_catalogue.hpp"
#include "drivers/mod/driver.hpp"
#include "gate/redact/redaction_policy.hpp"
#include "gate/redact/result_masking.hpp"
#include "records/record_io.hpp"
#include "records/redis_values.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

using Json = nlohmann::json;

constexpr std::uint32_t kDefaultScanCount = 200;
constexpr std::uint32_t kMaxScanCount = 1000;
constexpr std::size_t kValueChars = 20000;
constexpr std::size_t kInfoChars = 8000;
// Redis answers TTL with -2 for a key that doesn't exist and -1 for one that never expires, so
// only -2 may be taken as missing.
constexpr std::int64_t kMissingKeyTtl = -2;
constexpr std::string_view kMaskNote = "‹redacted›: this key's value is masked by the user's redaction policy.";
constexpr std::string_view kNoRoom = "No agent room is open in this session";
// Counted in Unicode scalars, not bytes. The message below repeats the number in words for the
// model, so both have to change together.
constexpr std::size_t kDraftMaxChars = 20'000;
constexpr std::string_view kDraftTooLong = "The draft is too long: at most 20,000 characters.";

// Splits at "\n" and drops a "\r" before it, as INFO ends its lines with both: "a\r\nb" gives "a"
// and "b". The views point into text, which has to outlive them. A line break at the very end adds
// no empty last line.
std::vector<std::string_view> info_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // Must leave before remove_prefix: npos + 1 wraps to 0, nothing would be removed and the loop
    // would never end.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// A reply that isn't a string becomes "" where get would throw; redis_info then reports "?" for
// the memory and an empty keyspace.
std::string reply_text(const Json& reply) { return reply.is_string() ? reply.get<std::string>() : std::string(); }

ToolCallResult answer(std::string text, Json ui) {
  ToolCallResult result;
  result.text = std::move(text);
  result.ui = std::move(ui);
  return result;
}

// Clips only the model's text; the ui gets the full one.
ToolCallResult summary_answer(const Json& object) {
  const std::string text = compact_tool_json(object);
  return answer(clip_chars(text, kInfoChars), Json{{"kind", "summary"}, {"text", text}});
}

Result<ToolCallResult> redis_scan(KvDriver& driver, const Json& arguments) {
  auto args = parse_tool_args<ScanArgs>(arguments);
  if (!args) return fail(std::move(args).error());
  const std::string pattern = args->pattern && !args->pattern->empty() ? *args->pattern : "*";
  // Keeps the page size within 1 to 1000: 0 becomes 1, 5000 becomes 1000, and a missing count
  // becomes 200.
  const std::uint32_t count = std::clamp(args->count.value_or(kDefaultScanCount), 1U, kMaxScanCount);
  auto page = driver.scan_keys(pattern, args->cursor.value_or(0), count);
  if (!page) return fail(std::move(page).error());
  const Json keys(page->keys);
  return answer(compact_tool_json(Json{{"keys", keys}, {"nextCursor", page->cursor}}),
                Json{{"cursor", page->cursor}, {"keys", keys}, {"kind", "keys"}, {"pattern", pattern}});
}

Result<ToolCallResult> redis_get(const ToolContext& context, KvDriver& driver, const Json& arguments) {
  auto args = parse_tool_args<KeyArgs>(arguments);
  if (!args) return fail(std::move(args).error());
  auto value = driver.get_value(args->key);
  if (!value) return fail(std::move(value).error());
  // The driver answers a missing key as an empty string with TTL -2; the model must not read it as one.
  if (value->ttl_secs == kMissingKeyTtl) {
    const std::string text = fmt::format("The key {} does not exist.", compact_tool_json(Json(args->key)));
    return answer(text, Json{{"kind", "summary"}, {"text", text}});
  }
  const Json entry = record::to_json_value(*value);
  // The mask is applied to this copy in place, and entry stays untouched for the ui. The note is
  // added only when something was masked, so the model doesn't take the mask for the stored value.
  Json model = entry;
  if (redact_cell(redaction_policy_from_profile(context.connection.assistant), args->key, model["value"])) {
    model["note"] = kMaskNote;
  }
  // Clipping comes after masking because it works on the finished text, where the value is no
  // longer a separate field.
  return answer(clip_chars(compact_tool_json(model), kValueChars), Json{{"entry", entry}, {"kind", "value"}});
}

Result<ToolCallResult> redis_info(KvDriver& driver, const Json& arguments) {
  // Points into arguments, so nothing is copied. A key that is missing, empty or not a string
  // leads to the server-wide facts below instead of an error.
  const Json* key = nullptr;
  if (arguments.is_object()) {
    if (const auto found = arguments.find("key"); found != arguments.end() && found->is_string()) key = &*found;
  }
  if (key != nullptr && !key->get_ref<const std::string&>().empty()) {
    auto meta = driver.key_info(key->get_ref<const std::string&>());
    if (!meta) return fail(std::move(meta).error());
    Json info = record::to_json_value(*meta);
    // A stream's first and last entries are values, not facts.
    if (const auto stream = info.find("stream"); stream != info.end() && stream->is_object()) {
      stream->erase("first-entry");
      stream->erase("last-entry");
    }
    return summary_answer(Json{{"info", std::move(info)}, {"key", *key}});
  }
  // The three commands run one after the other, and a failure of any of them drops the whole
  // answer, so the model gets no partial facts.
  auto keyspace = driver.run_command({"INFO", "keyspace"}, false);
  if (!keyspace) return fail(std::move(keyspace).error());
  auto memory = driver.run_command({"INFO", "memory"}, false);
  if (!memory) return fail(std::move(memory).error());
  auto size = driver.run_command({"DBSIZE"}, false);
  if (!size) return fail(std::move(size).error());
  const std::optional<std::string> used = used_memory_human(reply_text(*memory));
  return summary_answer(Json{{"currentDb", driver.current_db()},
                             {"keysInCurrentDb", *size},
                             {"keyspace", keyspace_lines(reply_text(*keyspace))},
                             {"usedMemory", used ? std::string(trim_unicode_white_space(*used)) : "?"}});
}

}  // namespace

// Returns the rest of the first matching line as a string of its own, since redis_info passes in a
// temporary. "used_memory_human:1.50M" gives "1.50M"; without such a line the result is nullopt.
std::optional<std::string> used_memory_human(std::string_view text) {
  constexpr std::string_view kPrefix = "used_memory_human:";
  for (const std::string_view line : info_lines(text)) {
    if (line.starts_with(kPrefix)) return std::string(line.substr(kPrefix.size()));
  }
  return std::nullopt;
}

// Keeps lines such as "db0:keys=3,expires=0" and drops the "# Keyspace" heading. A server without
// keys has no such lines, which gives an empty list.
std::vector<std::string> keyspace_lines(std::string_view text) {
  std::vector<std::string> lines;
  for (const std::string_view line : info_lines(text)) {
    if (line.starts_with("db")) lines.emplace_back(line);
  }
  return lines;
}

// nullopt means that the name is none of these tools, which differs from a tool that ran and
// failed. context.kv is dereferenced for the three names, so it must be set before one of them is
// passed in.
std::optional<Result<ToolCallResult>> run_redis_tool(const ToolContext& context, std::string_view name,
                                                     const Json& arguments) {
  if (name == "redis_scan") return redis_scan(*context.kv, arguments);
  if (name == "redis_get") return redis_get(context, *context.kv, arguments);
  if (name == "redis_info") return redis_info(*context.kv, arguments);
  return std::nullopt;
}

Result<ToolCallResult> run_room_draft(const ToolContext& context, const Json& arguments) {
  // Without a room the text is not looked at (nothing is kept or sent).
  if (!context.room_draft) return fail(AppError::query(std::string(kNoRoom)));
  // A text that is missing or not a string is treated as empty and refused below. The view points
  // into arguments, which outlives the call to room_draft.
  const auto text = arguments.find("text");
  const std::string_view given =
      text != arguments.end() && text->is_string() ? text->get_ref<const std::string&>() : std::string_view();
  const std::string_view draft = trim_unicode_white_space(given);
  if (draft.empty()) return fail(AppError::query("The draft is empty."));
  // Measured after trimming, so outer blanks don't count towards the limit; "é" counts as one
  // although it takes two bytes.
  if (utf8_scalars(draft).size() > kDraftMaxChars) {
    return fail(AppError::query(std::string(kDraftTooLong)));
  }
  auto code = context.room_draft(draft);
  if (!code) return fail(std::move(code).error());
  ToolCallResult result;
  result.text = fmt::format(
      "Drafted for agent room {}. The user sees it as a card and decides whether to send it; nothing was sent.", *code);
  result.ui =
      Json{{"kind", "summary"}, {"text", "Drafted a message for the agent room — Send or Discard it on the card."}};
  return result;
}

// The last argument of tool_spec names the required keys: none for the scan, "key" for the read.
// The descriptions repeat the default of 200 and the range 1-1000, so they have to follow
// kDefaultScanCount and kMaxScanCount.
Json redis_tool_list() {
  Json list = Json::array();
  list.push_back(tool_spec("redis_scan",
                           "List keys matching a glob pattern (SCAN, read-only). Use it to see what keys exist before "
                           "reading any. Returns one page of keys and the cursor for the next page (0 = done).",
                           Json{{"pattern", tool_argument("string", "Glob pattern, e.g. user:* (default *)")},
                                {"cursor", tool_argument("integer", "Cursor from the previous page (default 0)")},
                                {"count", tool_argument("integer", "Page size hint, 1-1000 (default 200)")}},
                           {}));
  list.push_back(tool_spec("redis_get", "Read one key's value (any type) and its TTL.",
                           Json{{"key", tool_argument("string", "The exact key")}}, {"key"}));
  list.push_back(tool_spec(
      "redis_info",
      "Facts without reading values. With a key: its type, TTL, length, memory usage (bytes), internal encoding and, "
      "for a stream, its length, groups and IDs. Without a key: the server's keyspace (keys per database), memory use "
      "and the current database's key count.",
      Json{{"key", tool_argument("string", "A key (optional)")}}, {}));
  return list;
}

// Kept apart from the Redis list because a draft needs an open room, not a key-value driver.
Json room_draft_tool() {
  return tool_spec("room_draft",
                   "Draft a message for the agents in this session's agent room (only when a room is open). The user "
                   "sees it as a card and decides whether to send it; nothing is sent by you.",
                   Json{{"text", Json{{"type", "string"}}}}, {"text"});
}

}  // namespace pelmar
