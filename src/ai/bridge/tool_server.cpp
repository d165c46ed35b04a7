/*
 * Answers one JSON-RPC message at a time: the token picks a link, the method picks the answer, and
 * a tool call runs with the context and emitter held in that link. A call's outcome goes to the
 * panel as an event and to the caller as text. A pending outcome first blocks on a promise in
 * `ai.chart_acks` until an answer, the time limit or a stop. The mutexes guard lookups and map
 * changes and are not held while a tool runs or a render is awaited.
 */
#include "ai/bridge/tool_server.hpp"

#include <array>
#include <chrono>
#include <future>
#include <stop_token>

#include <fmt/format.h>

#include "ai/mod/ai_state.hpp"
#include "ai/tools/tool_call.hpp"
#include "ai/tools/tool_catalogue.hpp"
#include "ai/tools/tool_target.hpp"
#include "mcp/jsonrpc.hpp"

namespace pelmar {

namespace {

using Json = nlohmann::json;

// The first entry is also the answer to a client that asks for a version not listed.
constexpr std::array<std::string_view, 4> kToolServerVersions = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                                 "2024-11-05"};
constexpr std::chrono::seconds kRenderWait{15};

// A failed tool call is an ordinary result with `isError` set, not a JSON-RPC error.
Json tool_text_result(const std::string& text, bool is_error) {
  return Json{{"content", Json::array({Json{{"type", "text"}, {"text", text}}})}, {"isError", is_error}};
}

// "2025-06-18" comes back as asked; a number, an unknown string or no version at all gives
// "2025-11-25".
std::string protocol_version(const Json& params) {
  if (params.is_object()) {
    const auto asked = params.find("protocolVersion");
    if (asked != params.end() && asked->is_string()) {
      for (std::string_view version : kToolServerVersions) {
        if (*asked == version) return std::string(version);
      }
    }
  }
  return std::string(kToolServerVersions[0]);
}

// Waits for the panel to draw a chart or document, and says how it went.
void await_render(AiState& ai, const TurnEmitter& emitter, const std::stop_token& stop, ToolCallResult& outcome,
                  const std::string& name, const std::string& use_id, const Json& input) {
  const std::string id = *outcome.pending;
  std::promise<std::optional<std::string>> rendered;
  std::future<std::optional<std::string>> answer = rendered.get_future();
  {
    // Registered before the event goes out, so that a quick answer finds its promise. A repeated
    // id destroys the earlier promise, which wakes that call's wait.
    const std::lock_guard lock(ai.chart_acks.mutex);
    ai.chart_acks.map.insert_or_assign(id, std::move(rendered));
  }
  emit_turn_event(emitter, {{"type", "tool_result"},
                            {"toolUseId", use_id},
                            {"name", name},
                            {"input", input},
                            {"isError", false},
                            {"ui", outcome.ui},
                            {"pending", true}});
  // Three outcomes: empty means no answer came, an inner nullopt means it rendered, and an inner
  // string is the render error.
  std::optional<std::optional<std::string>> got;
  {
    // A stopped turn waits no more: dropping the promise ends the wait.
    const std::stop_callback on_stop(stop, [&ai, &id] {
      // Runs on the thread that asks for the stop, or right here if the stop came first. The
      // callback's destructor waits for a running callback, so the mutex must not be held when
      // this block ends.
      const std::lock_guard lock(ai.chart_acks.mutex);
      ai.chart_acks.map.erase(id);
    });
    (void)answer.wait_for(kRenderWait);
  }
  // After a timeout `get` would block, so readiness is asked first.
  if (answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    try {
      got = answer.get();
    } catch (const std::future_error&) {
      // Replaced by a later call with the same id: no answer.
    }
  }
  {
    // Clears the promise a timed-out wait leaves behind; if the entry is already gone, this does
    // nothing.
    const std::lock_guard lock(ai.chart_acks.mutex);
    ai.chart_acks.map.erase(id);
  }
  const bool document = outcome.ui.is_object() && outcome.ui.value("kind", Json()) == "document";
  if (!got) {
    outcome.text = document ? "The document was sent to the panel (diagram check unknown). Document: " + outcome.text
                            : "The chart was sent to the panel (render status unknown). Query result: " + outcome.text;
  } else if (!*got) {
    outcome.text = document ? "The document is shown to the user and every diagram rendered. Document: " + outcome.text
                            : "The chart rendered and is shown to the user. Query result: " + outcome.text;
  } else {
    const std::string& error = **got;
    outcome.text = document ? fmt::format(
                                  "A diagram in the document failed to render: {}\nFix it and call "
                                  "create_document again with the whole document. Document: {}",
                                  error, outcome.text)
                            : fmt::format("The chart failed to render: {}\nQuery result: {}", error, outcome.text);
    outcome.is_error = true;
    // The caller's closing event carries `ui`, so the panel gets the error too.
    if (outcome.ui.is_object()) outcome.ui["renderError"] = error;
  }
}

Json tool_server_call(AiState& ai, ToolLink& link, const Json& params) {
  std::shared_ptr<const ToolContext> context;
  std::optional<TurnEmitter> emitter;
  {
    // The copies keep this call on one context and emitter, alive to its end, even if the link
    // changes meanwhile.
    const std::lock_guard lock(link.mutex);
    context = link.context;
    emitter = link.emitter;
  }
  if (!context || !emitter || context->stop.stop_requested()) {
    return tool_text_result("No assistant turn is running.", true);
  }
  const Json& name_value = params.is_object() ? params.value("name", Json()) : Json();
  // A missing or non-string name goes on as an empty one for the target lookup to judge.
  const std::string name = name_value.is_string() ? name_value.get<std::string>() : std::string();
  const Json input = params.is_object() && params.contains("arguments") ? params["arguments"] : Json::object();
  std::string use_id;
  if (params.is_object() && params.contains("_meta") && params["_meta"].is_object()) {
    const Json& meta_id = params["_meta"].value("claudecode/toolUseId", Json());
    if (meta_id.is_string()) use_id = meta_id.get<std::string>();
  }
  ToolCallResult outcome;
  ToolTarget target = resolve_tool_target(*context, name, input);
  if (std::holds_alternative<ChatTarget>(target)) {
    outcome = call_assistant_tool(*context, name, input);
    tag_tool_connection(outcome, *context);
  } else if (auto* added = std::get_if<AddedTarget>(&target)) {
    // An added connection brings its own context and arguments; the events still show the input as
    // it was sent.
    outcome = call_assistant_tool(added->context, name, added->arguments);
    tag_tool_connection(outcome, added->context);
    // Added before the render wait, whose messages then enclose the prefixed text.
    outcome.text = fmt::format("[connection: {}]\n{}", added->context.connection.name, outcome.text);
  } else {
    outcome = tool_error_result(std::get<TargetRefusal>(target).message);
  }
  if (outcome.pending && !context->stop.stop_requested()) {
    await_render(ai, *emitter, context->stop, outcome, name, use_id, input);
  }
  // The panel has heard "cancelled": a stopped turn sends nothing more.
  if (context->stop.stop_requested()) return tool_text_result(outcome.text, true);
  // For a pending call this is the second event with the same `toolUseId`, now without `pending`;
  // other calls send just this one.
  emit_turn_event(*emitter, {{"type", "tool_result"},
                             {"toolUseId", use_id},
                             {"name", name},
                             {"input", input},
                             {"isError", outcome.is_error},
                             {"ui", outcome.ui}});
  return tool_text_result(outcome.text, outcome.is_error);
}

}  // namespace

ToolServerReply tool_server_request(AiState& ai, const std::string& token, const Json& body) {
  std::shared_ptr<ToolLink> link;
  // The token is settled before the body is looked at, so even a notification with an unknown
  // token is unauthorized. The shared pointer keeps the link alive once the lock is released.
  if (!token.empty()) {
    const std::lock_guard lock(ai.tool_links.mutex);
    if (const auto found = ai.tool_links.map.find(token); found != ai.tool_links.map.end()) link = found->second;
  }
  if (!link) return {ToolServerReply::Kind::unauthorized, nullptr};
  if (body.is_array()) {
    return {ToolServerReply::Kind::reply,
            jsonrpc_error(nullptr, kJsonRpcInvalidRequest,
                          "batch requests are not supported: send each JSON-RPC message in a request of its own")};
  }
  // A null id still counts as present and is answered; a missing one marks a notification.
  if (!body.is_object() || !body.contains("id")) return {ToolServerReply::Kind::no_reply, nullptr};
  const Json& id = body["id"];
  const std::string method = body.value("method", Json()).is_string() ? body["method"].get<std::string>() : "";
  // `[]` on a const object needs the key to exist, hence the `contains` test.
  const Json params = body.contains("params") ? body["params"] : Json();
  Json result;
  if (method == "initialize") {
    result = {{"protocolVersion", protocol_version(params)},
              {"capabilities", {{"tools", Json::object()}}},
              {"serverInfo", {{"name", kMcpServerName}, {"version", kMcpServerVersion}}}};
  } else if (method == "ping") {
    result = Json::object();
  } else if (method == "tools/list") {
    result = {{"tools", assistant_tool_list(link->engine)}};
  } else if (method == "tools/call") {
    result = tool_server_call(ai, *link, params);
  } else {
    return {ToolServerReply::Kind::reply, jsonrpc_error(id, kJsonRpcMethodNotFound, "method not found: " + method)};
  }
  return {ToolServerReply::Kind::reply, Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}};
}

}  // namespace pelmar
