/*
 * Carries Redis data to JSON and back without letting bytes that aren't UTF-8 into a JSON string.
 * Values pass one UTF-8 check and otherwise travel as base64: text_or_base64 returns the encoding
 * beside the text, while redis_reply_to_json wraps the base64 in an object.
 * decode_redis_value_text undoes the first form for values being written. The functions keep no
 * state; the `binary` flag of the stream functions belongs to the caller.
 */
#include "drivers/redis/redis_json.hpp"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "drivers/mod/cell_values.hpp"
#include "helpers/base64.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

// A stream id, field or value: bulk and status bytes through
// text_or_base64, anything else as its rendering.
std::string stream_text(const RespValue& value, bool& binary) {
  // `binary` is raised but not cleared, so one flag can gather the answer over many texts; the
  // caller sets it to false first.
  if (value.kind == RespKind::bulk_string || value.kind == RespKind::simple_string) {
    auto [text, encoding] = text_or_base64(value.text);
    if (encoding == ValueEncoding::base64) binary = true;
    return text;
  }
  return describe_resp(value);
}

}  // namespace

// The encoding has to stay with the text: the bytes FF FE become "//4=", which is also a perfectly
// good UTF-8 value.
std::pair<std::string, ValueEncoding> text_or_base64(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return {std::string(bytes), ValueEncoding::utf8};
  return {encode_base64(bytes), ValueEncoding::base64};
}

Result<std::string> decode_redis_value_text(std::string_view text, ValueEncoding encoding) {
  // Not trimmed, unlike base64: white space in a plain value is part of the data.
  if (encoding == ValueEncoding::utf8) return std::string(text);
  auto bytes = decode_base64(trim_unicode_white_space(text));
  if (!bytes) return fail(AppError::query("The value is marked base64 but isn't valid base64."));
  return std::string(bytes->begin(), bytes->end());
}

std::vector<StreamEntry> stream_entries_from_reply(const std::vector<RespValue>& items, bool& binary) {
  std::vector<StreamEntry> entries;
  for (const RespValue& item : items) {
    if (item.kind != RespKind::array || item.elements.size() != 2) continue;
    StreamEntry entry{stream_text(item.elements[0], binary)};
    const RespValue& fields = item.elements[1];
    // Any aggregate will do for the fields. With anything else the entry is still kept, with its
    // id and no fields.
    if (fields.is_aggregate()) {
      // `index + 1 < size` drops a last field without a value: of three elements, index 0 is read
      // with 1, and index 2 stops the loop as 3 < 3 is false.
      for (std::size_t index = 0; index + 1 < fields.elements.size(); index += 2) {
        entry.fields.emplace_back(stream_text(fields.elements[index], binary),
                                  stream_text(fields.elements[index + 1], binary));
      }
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

nlohmann::json redis_reply_to_json(const RespValue& reply) {
  switch (reply.kind) {
    case RespKind::nil: return nullptr;
    case RespKind::integer: return reply.integer;
    // Statuses and verbatim texts may hold any bytes too; they go out the
    // way bulk strings do, so that a strict JSON reader never meets them.
    case RespKind::bulk_string:
    case RespKind::simple_string:
    case RespKind::verbatim:
      if (is_valid_utf8(reply.text)) return reply.text;
      // An object and not a bare string, so that a reader can tell encoded bytes from a text that
      // happens to look like base64.
      return nlohmann::json{{"base64", encode_base64(reply.text)}};
    case RespKind::double_number: return json_from_f64(reply.number);
    case RespKind::boolean: return reply.boolean;
    case RespKind::error:
    case RespKind::bulk_error: return nlohmann::json{{"error", lossy_utf8(reply.text)}};
    case RespKind::big_number:
    case RespKind::push: return describe_resp(reply);
    case RespKind::array:
    case RespKind::set: {
      nlohmann::json array = nlohmann::json::array();
      for (const RespValue& element : reply.elements) array.push_back(redis_reply_to_json(element));
      return array;
    }
    case RespKind::map: {
      // Pairs and not a JSON object, because a map's keys can be replies of any kind and JSON
      // allows only strings; order and repeated keys survive too.
      nlohmann::json pairs = nlohmann::json::array();
      for (std::size_t index = 0; index + 1 < reply.elements.size(); index += 2) {
        pairs.push_back(nlohmann::json::array(
            {redis_reply_to_json(reply.elements[index]), redis_reply_to_json(reply.elements[index + 1])}));
      }
      return pairs;
    }
  }
  return nullptr;
}

RedisResult<std::optional<double>> convert_redis_reply(const RespValue& reply) {
  switch (reply.kind) {
    case RespKind::nil: return std::optional<double>();
    // Whole numbers beyond 2^53 may be rounded by this conversion.
    case RespKind::integer: return std::optional<double>(static_cast<double>(reply.integer));
    case RespKind::double_number: return std::optional<double>(reply.number);
    case RespKind::bulk_string:
    case RespKind::simple_string: {
      double number = 0;
      const std::string& text = reply.text;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
      // The whole text has to be used up: for "1x" from_chars succeeds but stops at the x, so the
      // reply is refused. It takes "inf", but no leading plus or space.
      if (!text.empty() && error == std::errc() && end == text.data() + text.size()) {
        return std::optional<double>(number);
      }
      break;
    }
    default: break;
  }
  return redis_fail(RedisError::Kind::type,
                    "Response was of incompatible type: \"Response type not convertible to "
                    "a number\" (response was " +
                        describe_resp(reply) + ")");
}

std::optional<std::string> info_used_memory_human(std::string_view info) {
  constexpr std::string_view kPrefix = "used_memory_human:";
  while (!info.empty()) {
    const std::size_t end = info.find('\n');
    // On a last line without a line break `end` is npos, and substr then takes all that is left.
    std::string_view line = info.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with(kPrefix)) return std::string(line.substr(kPrefix.size()));
    if (end == std::string_view::npos) break;
    info.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::string format_redis_score(double score) {
  if (std::isnan(score)) return "nan";
  // Handled before the ".0" rule below, which would otherwise make "inf.0" of it.
  if (std::isinf(score)) return score > 0 ? "inf" : "-inf";
  char buffer[64];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, score);
  std::string text(buffer, end);
  // 1 is written as "1" and becomes "1.0"; 1e300 is written as "1e+300" and its "e" keeps it as it
  // is.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

}  // namespace pelmar
