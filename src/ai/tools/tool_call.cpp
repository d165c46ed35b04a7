/*
 * Runs one assistant tool call from audit to answer. The call is first described as an audit
 * event, which the log, if there is one, must admit before the dispatcher runs; the outcome then
 * closes the pending record, as a success or with the error text. A refusal, a stopped turn and a
 * failed dispatch all become ordinary results with is_error set, so the caller handles a single
 * shape.
 */
#include "ai/tools/tool_call.hpp"

#include <array>
#include <utility>

#include "ai/tools/assistant_read.hpp"
#include "ai/tools/tool_catalogue.hpp"
#include "audit/audit_event.hpp"
#include "gate/redact/error_masking.hpp"
#include "gate/redact/redaction_policy.hpp"

namespace pelmar {

namespace {

using Json = nlohmann::json;

// The order here is the order in the detail, whatever the order of the arguments. sql is not
// listed because the event has its own field for it.
constexpr std::array<std::string_view, 12> kAuditedKeys = {
    "table", "schema", "name", "kind", "object", "column", "pattern", "key", "principal", "analyze", "map", "id"};
constexpr std::size_t kDetailValueChars = 120;

bool is_offered(Engine engine, std::string_view name) {
  for (const Json& spec : assistant_tool_list(engine)) {
    const auto found = spec.find("name");
    if (found != spec.end() && found->is_string() && found->get_ref<const std::string&>() == name) return true;
  }
  return false;
}

// An object is reduced to its member names, so {"b": 1, "a": 2} gives "a,b" and its values stay
// out of the detail; the names come sorted, as nlohmann's default object keeps them.
std::string detail_value(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_object()) {
    std::string names;
    for (const auto& [key, member] : value.items()) names += (names.empty() ? "" : ",") + key;
    return names;
  }
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

AuditEvent tool_call_event(const ToolContext& context, std::string_view name, const Json& arguments) {
  // A name outside the engine's tool list is recorded as "unknown_tool", so the action is never
  // free text from the call.
  const std::string action = is_offered(context.connection.engine, name) ? std::string(name) : "unknown_tool";
  AuditEvent event = new_audit_event(AuditActor::assistant(), context.connection, action, AuditClass::read);
  if (arguments.is_object()) {
    if (const auto sql = arguments.find("sql"); sql != arguments.end() && sql->is_string()) {
      event.sql = sql->get<std::string>();
    }
  }
  event.detail = tool_call_detail(arguments);
  return event;
}

}  // namespace

std::string compact_tool_json(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

ToolCallResult tool_error_result(std::string text) {
  ToolCallResult result;
  result.ui = Json{{"kind", "error"}, {"message", text}};
  // The move must stay after the line that builds ui, which copies the text.
  result.text = std::move(text);
  result.is_error = true;
  return result;
}

std::optional<std::string> tool_call_detail(const Json& arguments) {
  if (!arguments.is_object()) return std::nullopt;
  std::string detail;
  for (const std::string_view key : kAuditedKeys) {
    const auto found = arguments.find(key);
    if (found == arguments.end() || found->is_null()) continue;
    if (!detail.empty()) detail += ", ";
    detail += std::string(key) + "=" + clip_chars(detail_value(*found), kDetailValueChars);
  }
  if (detail.empty()) return std::nullopt;
  return detail;
}

ToolCallResult call_assistant_tool(const ToolContext& context, std::string_view name, const Json& arguments) {
  AuditEvent event = tool_call_event(context, name, arguments);
  std::unique_ptr<PendingAudit> pending;
  if (context.audit_log) {
    auto allowed = context.audit_log->audit_before_run(std::move(event));
    // A refusal by the log ends the call before any tool has run.
    if (!allowed) return tool_error_result(allowed.error().message);
    pending = std::move(*allowed);
  }
  Result<ToolCallResult> dispatched = dispatch_assistant_tool(context, name, arguments);
  // The turn was stopped under the call: nobody reads its answer, and its
  // record, dropped unfinished, says abandoned.
  if (context.stop.stop_requested()) return tool_error_result(cancelled_error().message);
  ToolCallResult result;
  if (dispatched) {
    result = std::move(*dispatched);
  } else {
    // The panel keeps the whole text; the model reads it without the values
    // of hidden columns a database may quote.
    result = tool_error_result(audit_error_text_of(dispatched.error()));
    result.text = redact_error_text(redaction_policy_from_profile(context.connection.assistant), result.text);
  }
  if (result.is_error) {
    // Built after the redaction above, so the record gets the same text as the model. A dispatched
    // result that itself carries is_error comes this way too.
    const AppError recorded = AppError::query(result.text);
    finish_audit_record(std::move(pending), &recorded);
  } else {
    finish_audit_record(std::move(pending), nullptr);
  }
  return result;
}

}  // namespace pelmar
