// The line-level half of the JSON-RPC layer: parsing one request line and
// writing one reply line. Kept apart from the request handling so that the
// line fuzz target compiles it in without the server behind it.
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "mcp/jsonrpc.hpp"
#include "mcp/line_reader.hpp"

namespace pelmar {

namespace {

using Json = nlohmann::json;

// Requests are a few levels deep; anything far deeper is no request, and
// refusing it keeps every later walk of the value shallow.
constexpr int kMaxNesting = 64;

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

}  // namespace

Json jsonrpc_error(const Json& id, int code, std::string_view message) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", Json{{"code", code}, {"message", message}}}};
}

std::string reply_line(const Json& reply) {
  std::string line = reply.dump(-1, ' ', false, Json::error_handler_t::replace);
  line.push_back('\n');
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
    return fail(AppError::query("parse error: " + std::string(error.what())));
  }
}

Json overlong_line_error() {
  return jsonrpc_error(nullptr, kJsonRpcParseError,
                       fmt::format("parse error: the line is longer than {} MiB, the most this server reads; send "
                                   "smaller requests",
                                   kMaxMcpLineBytes >> 20));
}

}  // namespace pelmar
