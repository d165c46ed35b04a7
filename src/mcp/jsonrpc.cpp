/*
 * Turns MCP requests into JSON-RPC replies. handle_mcp_request dispatches on the method and
 * returns a reply object, or nothing where no reply is due, while tool_call_reply_line serves a
 * tool call as a finished line. Both run the tool through tool_call_outcome, which first refuses
 * if the executable has changed since its stamp was taken. A failing tool is reported inside a
 * normal result; a JSON-RPC error is used for an unknown method.
 */
#include "mcp/jsonrpc.hpp"

#include <time.h>

#include <array>
#include <chrono>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audit/audit_event.hpp"
#include "mcp/mcp_context.hpp"
#include "mcp/mcp_tools.hpp"

namespace pelmar {

namespace {

using Json = nlohmann::json;

// The order counts: negotiate_protocol_version falls back to the first entry.
constexpr std::array<std::string_view, 3> kProtocolVersions = {"2024-11-05", "2025-03-26", "2025-06-18"};

constexpr std::string_view kInstructions =
    "Pelmar exposes the database connections saved in the Pelmar desktop app. Start with list_connections, then "
    "list_tables / describe_table before writing SQL. Each connection has an access level set by the user (read / "
    "write / delete / full); statements above it are refused. Anything that changes data also needs allow_writes: "
    "true. When the user gives you a Pelmar room code (PLM-…), join it with pelmar_join to talk with Pelmar's "
    "assistant.";

constexpr std::string_view kRestartRefusal =
    "Pelmar was updated since this MCP server started, so its permission rules may be out of date. Refusing to run "
    "tools until the server is restarted: in Claude Code run /mcp and reconnect pelmar (or restart the client). Tell "
    "the user this.";

// The local time zone's offset, "+hh:mm" or "-hh:mm".
std::string offset_text(long offset_seconds) {
  // The sign is split off before dividing, so hours and minutes are both positive: -12600 seconds
  // gives "-03:30".
  const char sign = offset_seconds < 0 ? '-' : '+';
  const long magnitude = offset_seconds < 0 ? -offset_seconds : offset_seconds;
  return fmt::format("{}{:02}:{:02}", sign, magnitude / 3600, (magnitude % 3600) / 60);
}

// Gives local time with its offset, or null when the stamp has no time or it can't be converted.
Json binary_modified(const ExecutableStamp& stamp) {
  if (!stamp.modified) return nullptr;
  const auto system_time = std::chrono::file_clock::to_sys(*stamp.modified);
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(system_time.time_since_epoch());
  auto seconds = nanoseconds.count() / 1'000'000'000;
  auto fraction = nanoseconds.count() % 1'000'000'000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. For -1.5 s,
  // seconds is -1 and the fraction -500000000; borrowing one second makes them -2 and 500000000.
  if (fraction < 0) {
    fraction += 1'000'000'000;
    --seconds;
  }
  const time_t whole = static_cast<time_t>(seconds);
  struct tm local {};
  if (localtime_r(&whole, &local) == nullptr) return nullptr;
  std::string fraction_text;
  // Uses the shortest of three, six or nine digits that loses nothing: 120000000 ns gives ".120",
  // 1500 ns gives ".000001500", and a whole second gives no fraction.
  if (fraction % 1'000'000'000 != 0) {
    if (fraction % 1'000'000 == 0) {
      fraction_text = fmt::format(".{:03}", fraction / 1'000'000);
    } else if (fraction % 1'000 == 0) {
      fraction_text = fmt::format(".{:06}", fraction / 1'000);
    } else {
      fraction_text = fmt::format(".{:09}", fraction);
    }
  }
  // tm_year counts from 1900 and tm_mon from 0, hence the two corrections.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                     local.tm_hour, local.tm_min, local.tm_sec, fraction_text, offset_text(local.tm_gmtoff));
}

Json initialize_result(const McpContext& context, const Json& params) {
  return Json{
      {"protocolVersion", negotiate_protocol_version(params)},
      {"capabilities", Json{{"tools", Json::object()}}},
      {"serverInfo", Json{{"name", kMcpServerName},
                          {"version", kMcpServerVersion},
                          {"binaryModified", binary_modified(context.stamp())}}},
      {"instructions", kInstructions},
  };
}

}  // namespace

Result<std::string> tool_call_outcome(McpContext& context, const Json& params, const std::stop_token& stop) {
  // Checked on every call, before the parameters are read, so a server that outlived an update
  // stops running tools at once.
  if (executable_changed(context.stamp())) return fail(AppError::query(std::string(kRestartRefusal)));
  std::string name;
  Json arguments = Json::object();
  if (params.is_object()) {
    // A missing or non-text name stays empty and still goes to run_audited_tool, as does an
    // arguments value of any JSON type.
    if (const auto found = params.find("name"); found != params.end() && found->is_string()) name = *found;
    if (const auto found = params.find("arguments"); found != params.end()) arguments = *found;
  }
  return run_audited_tool(context, name, arguments, stop);
}

// The request must be an object with an id, since at() throws without one.
std::string tool_call_reply_line(McpContext& context, const Json& request, const std::optional<std::string>& id_text,
                                 const std::stop_token& stop) {
  // Stands in for absent params; null isn't an object, so the call goes on with an empty name and
  // empty arguments.
  const Json none;
  const auto params = request.find("params");
  const Result<std::string> outcome = tool_call_outcome(context, params == request.end() ? none : *params, stop);
  if (outcome) return tool_reply_line(request.at("id"), id_text, outcome.value(), false);
  return tool_reply_line(request.at("id"), id_text, tool_error_text(outcome.error()), true);
}

// A supported version is echoed and anything else gets the first entry: "2025-03-26" comes back as
// it is, "2030-01-01" becomes "2024-11-05".
std::string negotiate_protocol_version(const Json& params) {
  if (params.is_object()) {
    if (const auto found = params.find("protocolVersion"); found != params.end() && found->is_string()) {
      for (const std::string_view version : kProtocolVersions) {
        if (found->get_ref<const std::string&>() == version) return std::string(version);
      }
    }
  }
  return std::string(kProtocolVersions.front());
}

std::string tool_error_text(const AppError& error) { return audit_error_text_of(error); }

Json mcp_tool_result(const Result<std::string>& outcome) {
  // The conditional yields a temporary string, which the const reference keeps alive to the end of
  // the function.
  const std::string& text = outcome ? outcome.value() : tool_error_text(outcome.error());
  Json result{{"content", Json::array({Json{{"type", "text"}, {"text", text}}})}};
  // The failure stays in the result, so the client can pass its text to the model; the key is left
  // out on success.
  if (!outcome) result["isError"] = true;
  return result;
}

// Returns nothing for a value that isn't an object, for a request without an id and for
// notifications, none of which get a reply. An id that is present but null is still answered.
std::optional<Json> handle_mcp_request(McpContext& context, const Json& request, const std::stop_token& stop) {
  if (!request.is_object()) return std::nullopt;
  const auto id = request.find("id");
  if (id == request.end()) return std::nullopt;
  std::string method;
  if (const auto found = request.find("method"); found != request.end() && found->is_string()) method = *found;
  // Such a method gets no reply even when it carries an id.
  if (method.starts_with("notifications/")) return std::nullopt;
  Json params = nullptr;
  if (const auto found = request.find("params"); found != request.end()) params = *found;

  Json result;
  if (method == "initialize") {
    if (params.is_object()) {
      const Json::json_pointer client_name("/clientInfo/name");
      // contains() with a pointer checks both levels without throwing, so a missing or misshapen
      // clientInfo just leaves the name unset.
      if (params.contains(client_name) && params.at(client_name).is_string()) {
        context.set_client_name(params.at(client_name).get<std::string>());
      }
    }
    result = initialize_result(context, params);
  } else if (method == "ping") {
    result = Json::object();
  } else if (method == "tools/list") {
    result = Json{{"tools", mcp_tool_list()}};
  } else if (method == "tools/call") {
    result = mcp_tool_result(tool_call_outcome(context, params, stop));
  } else if (method == "prompts/list") {
    // An empty list, here and for resources, spares clients that ask anyway a method-not-found
    // error; only tools are announced as a capability.
    result = Json{{"prompts", Json::array()}};
  } else if (method == "resources/list") {
    result = Json{{"resources", Json::array()}};
  } else {
    return jsonrpc_error(*id, kJsonRpcMethodNotFound, "method not found: " + method);
  }
  // The id is returned with the type it came in, so the client can match the reply to its request.
  return Json{{"jsonrpc", "2.0"}, {"id", *id}, {"result", std::move(result)}};
}

}  // namespace pelmar
