// The line-level half of the JSON-RPC layer: parsing one request line and
// writing one reply line. Kept apart from the request handling so that the
// line fuzz target compiles it in without the server behind it.
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "mcp/jsonrpc.hpp"
#include "mcp/line_reader.hpp"
#include "records/json_node.hpp"

namespace pelmar {

namespace {

using Json = nlohmann::json;

// Requests are a few levels deep; anything far deeper is no request, and
// refusing it keeps every later walk of the value shallow.
constexpr int kMaxNesting = 64;

// Counts open brackets outside strings and gives up at the first one past the limit: with 64, the
// 65th open level ends the scan. It doesn't match bracket kinds or check the syntax; the parser
// that runs next does.
bool nesting_within(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t index = 0; index < text.size(); ++index) {
    const char byte = text[index];
    if (in_string) {
      if (byte == '\\') {
        ++index;
      } else if (byte == '"') {
        in_string = false;
      }
    } else if (byte == '"') {
      in_string = true;
    } else if (byte == '[' || byte == '{') {
      if (++depth > limit) return false;
    } else if (byte == ']' || byte == '}') {
      --depth;
    }
  }
  return true;
}

std::size_t skip_blanks(std::string_view text, std::size_t at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
  return at;
}

// The end of the string that opens at `at`.
std::size_t skip_string(std::string_view text, std::size_t at) {
  // Starts past the opening quote and returns the position just after the closing one. An
  // unterminated string ends at the end of the text.
  for (++at; at < text.size(); ++at) {
    if (text[at] == '\\') {
      ++at;
    } else if (text[at] == '"') {
      return at + 1;
    }
  }
  return text.size();
}

// The end of the value that starts at `at`.
std::size_t skip_value(std::string_view text, std::size_t at) {
  if (at >= text.size()) return at;
  if (text[at] == '"') return skip_string(text, at);
  // One counter serves both bracket kinds, which is enough because parsed text has them matched.
  // Strings are skipped whole, so a bracket inside one doesn't count.
  if (text[at] == '{' || text[at] == '[') {
    int depth = 0;
    while (at < text.size()) {
      const char byte = text[at];
      if (byte == '"') {
        at = skip_string(text, at);
        continue;
      }
      if (byte == '{' || byte == '[') ++depth;
      if ((byte == '}' || byte == ']') && --depth == 0) return at + 1;
      ++at;
    }
    return at;
  }
  // A number, true, false or null has no closing mark; it ends at a comma, a closing bracket or a
  // blank.
  while (at < text.size() && text[at] != ',' && text[at] != '}' && text[at] != ']' && text[at] != ' ' &&
         text[at] != '\t' && text[at] != '\n' && text[at] != '\r') {
    ++at;
  }
  return at;
}

}  // namespace

std::optional<std::string_view> raw_member_text(std::string_view text, std::string_view key) {
  std::size_t at = skip_blanks(text, 0);
  if (at >= text.size() || text[at] != '{') return std::nullopt;
  std::optional<std::string_view> found;
  at = skip_blanks(text, at + 1);
  while (at < text.size() && text[at] == '"') {
    const std::size_t key_end = skip_string(text, at);
    // key_end lies past the closing quote, hence the two bytes less: in {"id":1} the key opens at
    // 1 and key_end is 5, which gives the two bytes at 2.
    const std::string_view name = text.substr(at + 1, key_end - at - 2);
    // Keys are compared as raw bytes, so an escaped spelling of `key` would go unnoticed; giving
    // none is better than giving the wrong member.
    if (name.find('\\') != std::string_view::npos) return std::nullopt;
    at = skip_blanks(text, key_end);
    if (at >= text.size() || text[at] != ':') return std::nullopt;
    at = skip_blanks(text, at + 1);
    const std::size_t value_end = skip_value(text, at);
    // A later match overwrites an earlier one: {"id":1,"id":2} gives 2. The view points into
    // `text` and lasts as long as its buffer.
    if (name == key) found = text.substr(at, value_end - at);
    at = skip_blanks(text, value_end);
    if (at < text.size() && text[at] == ',') at = skip_blanks(text, at + 1);
  }
  return found;
}

Json jsonrpc_error(const Json& id, int code, std::string_view message) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", Json{{"code", code}, {"message", message}}}};
}

std::string reply_line(const Json& reply) {
  // Compact form on one line, non-ASCII text kept as UTF-8. Without the replace handler, dump
  // throws on text that isn't UTF-8.
  std::string line = reply.dump(-1, ' ', false, Json::error_handler_t::replace);
  line.push_back('\n');
  return line;
}

std::string reply_line(const Json& reply, const std::optional<std::string>& id_text) {
  if (!id_text || !reply.is_object() || !reply.contains("id")) return reply_line(reply);
  // Members in the order the compact form writes them: by key.
  std::string line = "{";
  for (const auto& [key, value] : reply.items()) {
    if (line.size() > 1) line.push_back(',');
    line += Json(key).dump();
    line.push_back(':');
    // The id's text goes in unchecked, so it must be one valid JSON value without a line feed.
    line += key == "id" ? *id_text : value.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  line += "}\n";
  return line;
}

std::string tool_reply_line(const Json& id, const std::optional<std::string>& id_text, std::string_view text,
                            bool is_error) {
  // Members by key, as the compact form of the tree writes them.
  std::string line;
  // The fixed parts and the text's quotes take 88 bytes with isError, which leaves 8 for the id; a
  // longer id or escapes in the text just make the string grow.
  line.reserve(text.size() + 96);
  line += "{\"id\":";
  if (id_text) {
    line += *id_text;
  } else {
    json::append_dumped(line, id);
  }
  line += R"(,"jsonrpc":"2.0","result":{"content":[{"text":)";
  json::append_dumped_string(line, text);
  line += R"(,"type":"text"}])";
  // A successful call has no isError member at all, rather than a false one.
  if (is_error) line += R"(,"isError":true)";
  line += "}}\n";
  return line;
}

Result<Json> parse_mcp_line(std::string_view line) {
  if (!nesting_within(line, kMaxNesting)) {
    return fail(AppError::query(fmt::format("parse error: nested deeper than {} levels", kMaxNesting)));
  }
  try {
    return Json::parse(line);
  } catch (const Json::parse_error& error) {
    std::string_view what = error.what();
    if (const auto end_of_tag = what.find("] "); what.starts_with("[json.exception") && end_of_tag != what.npos) {
      what.remove_prefix(end_of_tag + 2);
    }
    if (what.starts_with("parse error ")) what.remove_prefix(12);
    return fail(AppError::query("parse error: " + std::string(what)));
  } catch (const Json::exception& error) {
    // Not each failure is a parse_error: a number too large for a double, such as 1e999, throws
    // out_of_range.
    return fail(AppError::query("parse error: " + std::string(error.what())));
  }
}

Json overlong_line_error() {
  // The line was dropped unread, so its id is unknown and the reply carries null.
  return jsonrpc_error(nullptr, kJsonRpcParseError,
                       fmt::format("parse error: the line is longer than {} MiB, the most this server reads; send "
                                   "smaller requests",
                                   kMaxMcpLineBytes >> 20));
}

}  // namespace pelmar
