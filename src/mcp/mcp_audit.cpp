/*
 * Puts an audit record around a tool call. The event is built from the call's arguments and
 * offered to the log before the tool runs; the log can refuse, and then the tool is not called.
 * Otherwise the tool runs and its outcome closes the record. Building the event already loads the
 * connection and checks the SQL, so those results travel to the tool in McpCallFacts.
 */
#include "mcp/mcp_audit.hpp"

#include <nlohmann/json.hpp>

#include "audit/audit_text.hpp"
#include "audit/statement_audit_class.hpp"
#include "mcp/mcp_access.hpp"
#include "mcp/mcp_call_facts.hpp"
#include "mcp/mcp_connections.hpp"
#include "mcp/mcp_context.hpp"
#include "mcp/mcp_room_tools.hpp"
#include "mcp/mcp_tools.hpp"
#include "redis_guard/console_guard.hpp"
#include "sql_text/statement_analysis.hpp"
#include "sql_text/statement_class.hpp"

namespace pelmar {

namespace {

using Json = nlohmann::json;

constexpr std::size_t kArgumentClipBytes = 120;

// A missing member, one that is not a text, and arguments that are not an object all give an empty
// string, so odd arguments do not make the audit throw. Callers cannot tell a missing text from an
// empty one.
std::string text_member(const Json& arguments, std::string_view name) {
  if (!arguments.is_object()) return {};
  const auto found = arguments.find(name);
  return found != arguments.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

// The order follows `keys`, not the arguments: with table before schema in `keys`,
// {"schema":"public","table":"t"} gives "table=t, schema=public". Numbers and other values that
// are not texts are skipped.
std::optional<std::string> audit_argument_pairs(const std::vector<std::string_view>& keys, const Json& arguments) {
  std::string pairs;
  for (const std::string_view key : keys) {
    if (!arguments.is_object()) break;
    const auto found = arguments.find(key);
    if (found == arguments.end() || !found->is_string()) continue;
    if (!pairs.empty()) pairs += ", ";
    pairs += std::string(key) + "=" + clip_with_more_bytes(found->get_ref<const std::string&>(), kArgumentClipBytes);
  }
  if (pairs.empty()) return std::nullopt;
  return pairs;
}

std::optional<AuditEvent> audit_mcp_call(McpContext& context, std::string_view tool, const Json& arguments,
                                         McpCallFacts* facts) {
  // Room calls name no connection: they are recorded on their room.
  if (is_room_tool(tool)) {
    // This branch returns before any connection is loaded, so `facts` stays as the caller made it.
    AuditEvent event = new_audit_event(AuditActor::mcp(context.client_name()), std::string(tool), AuditClass::read);
    event.detail = room_audit_detail(arguments);
    event.error_as_prose = true;
    return event;
  }
  const Json* connection_argument = nullptr;
  if (arguments.is_object()) {
    if (const auto found = arguments.find("connection"); found != arguments.end()) connection_argument = &*found;
  }
  // Must come before get_ref, which throws when the value is not a string.
  if (connection_argument == nullptr || !connection_argument->is_string()) return std::nullopt;
  const std::string& name = connection_argument->get_ref<const std::string&>();
  auto config = load_mcp_connection(context, name);
  if (!config) return std::nullopt;
  const AuditActor actor = AuditActor::mcp(context.client_name());
  const std::string sql = text_member(arguments, "sql");
  AuditClass audit_class = AuditClass::read;
  std::optional<std::string> detail;
  if (tool == "query") {
    // A construct with effects outside a read counts as DDL, as the check says.
    McpStatementCheck checked = check_mcp_statement_once(*config, sql);
    audit_class = audit_class_of(checked.analysis->code.class_or_tx());
    // Takes SELECT load_extension('x') on a full-access SQLite connection: the check answers 3, so
    // a statement analysed as a read is recorded as DDL. When the check refuses, there is no
    // number to compare and the analysed class stands.
    if (checked.with_writes && *checked.with_writes == 3 && audit_class == AuditClass::read) {
      audit_class = AuditClass::ddl;
    }
    // The text is stored beside its check so the two can be matched later. `checked` is moved only
    // here, after its analysis and verdict have been read above.
    if (facts != nullptr) {
      facts->checked_sql = sql;
      facts->check = std::move(checked);
    }
  } else if (tool == "redis_command") {
    auto words = tokenize_redis_line(text_member(arguments, "command"));
    const std::vector<std::string> split = words ? std::move(*words) : std::vector<std::string>();
    auto checked = check_redis_console_command(split, true);
    // Only a command that is admitted and reported as changing nothing counts as a read. A refused
    // one is recorded as a write or a delete.
    if (checked && !*checked) {
      audit_class = AuditClass::read;
    } else {
      audit_class = is_destructive_redis_command(split) ? AuditClass::delete_ : AuditClass::write;
    }
    detail = audit_redis_command(split);
  } else {
    detail = audit_argument_pairs({"table", "schema", "key", "pattern"}, arguments);
  }
  AuditEvent event = new_audit_event(actor, *config, std::string(tool), audit_class);
  // Taken from any tool that has a text argument of this name, not only from query.
  if (!sql.empty()) event.sql = sql;
  event.detail = std::move(detail);
  event.error_as_prose = true;
  // Comes after the event is built, because the move empties the config that new_audit_event
  // reads.
  if (facts != nullptr) {
    facts->connection_name = name;
    facts->connection = std::move(*config);
  }
  return event;
}

Result<std::string> run_audited_tool(McpContext& context, std::string_view name, const Json& arguments,
                                     const std::stop_token& stop) {
  std::unique_ptr<PendingAudit> pending;
  McpCallFacts facts;
  if (const std::shared_ptr<AuditLog>& log = context.services().audit_log) {
    // Without a log this is not evaluated, and the tool then gets empty facts. `pending` also
    // stays null when the call gives no event.
    if (auto event = audit_mcp_call(context, name, arguments, &facts)) {
      auto allowed = log->audit_before_run(std::move(*event));
      if (!allowed) return fail(std::move(allowed).error());
      pending = std::move(*allowed);
    }
  }
  // The outcome is kept in a variable so that the record is closed with it, success or failure,
  // before the reply goes back.
  Result<std::string> outcome = call_mcp_tool(context, name, arguments, stop, &facts);
  finish_audit_record(std::move(pending), outcome);
  return outcome;
}

}  // namespace pelmar
