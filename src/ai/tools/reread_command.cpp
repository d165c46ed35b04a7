/*
 * Runs a statement again for the panel and returns its first result set with the elapsed time.
 * ai_reread checks the saved connection and the assistant's access to it, finds the live
 * connection of the calling window, and builds the ToolContext that the assistant's read path
 * expects. It then opens the audit record, reads, and closes the record with the outcome; refusals
 * before that point return without opening one.
 */
#include "ai/tools/reread_command.hpp"

#include <algorithm>
#include <memory>

#include <nlohmann/json.hpp>

#include "ai/mod/conversation_commands.hpp"
#include "ai/tools/assistant_read.hpp"
#include "ai/tools/tool_call.hpp"
#include "ai/turns/added_connections.hpp"
#include "audit/audit_event.hpp"
#include "commands/command_guards.hpp"
#include "conn_io/connection_store.hpp"
#include "dispatch/window_labels.hpp"
#include "drivers/mod/driver.hpp"
#include "gate/policy/policy_loading.hpp"
#include "records/reread_records.hpp"
#include "registry/connection_registry.hpp"
#include "sql_text/statement_analysis.hpp"

namespace pelmar {

namespace {

constexpr std::uint64_t kDefaultRows = 1000;
constexpr std::uint64_t kMostRows = 5000;

// A live connection without a SQL driver is refused here, after the audit record was opened, so
// that refusal is recorded too. The analysis is made once and handed to the read.
Result<RereadReply> reread(const ToolContext& context, std::string_view sql, std::uint64_t cap) {
  if (!context.sql) return fail(AppError::query("not a SQL connection"));
  const StatementAnalysis analysis = assistant_read_analysis(context, sql);
  auto read = run_assistant_read(context, sql, cap, &analysis);
  if (!read) return fail(std::move(read).error());
  ResultSet set = first_result_set(read->raw);
  return RereadReply{std::move(set.columns), std::move(set.rows), set.truncated, read->elapsed_ms};
}

Result<RereadReply> ai_reread(std::string connection_id, std::string sql, std::optional<std::uint64_t> limit,
                              CallingWindow window, AppHandle& app, ConnectionStore& store,
                              ConnectionRegistry& registry) {
  auto saved = load_connections_locked(store);
  if (!saved) return fail(std::move(saved).error());
  auto connection = connection_or_gone(find_connection(*saved, connection_id));
  if (!connection) return fail(std::move(connection).error());
  if (auto allowed = check_assistant_access(*connection); !allowed) return fail(std::move(allowed).error());
  // The key is made from the calling window and the id, so the id alone doesn't find a live
  // connection.
  const ConnectionRegistry::Handle live = registry.get_live_connection(scoped_key(window, connection_id));
  if (!live) return fail(AppError::connection_failed("Not connected — reconnect and try again."));
  ToolContext context;
  context.connection = *connection;
  // The handle keeps the connection open while the driver is in use.
  if (live->sql() != nullptr) context.sql = std::shared_ptr<SqlDriver>(live, live->sql());
  context.runtime = &app.runtime();
  context.read_limit = assistant_policy_limit(connection->assistant.timeout_secs);
  // Needs the driver and the time limit set above, so it comes after both.
  context.policy_cache = kept_policy_cache(app, *connection, context.sql, context.read_limit);
  // Opened before the statement runs: if the record can't be opened, nothing is read.
  auto pending = audit_action(*connection, app.states(), "ai_reread", AuditClass::read, sql, std::nullopt,
                              AuditActor::assistant());
  if (!pending) return fail(std::move(pending).error());
  // Held in a variable so that the record is finished with the success or the error before the
  // panel gets it.
  Result<RereadReply> answer = reread(context, sql, reread_row_cap(limit));
  finish_audit_record(std::move(*pending), answer);
  return answer;
}

}  // namespace

std::uint64_t reread_row_cap(std::optional<std::uint64_t> limit) {
  // The default is put in before the clamp; a limit of 0 reads one row, not none.
  return std::clamp<std::uint64_t>(limit.value_or(kDefaultRows), 1, kMostRows);
}

CommandSpec ai_reread_command() {
  using command::arg;
  using command::state;
  // The arguments stand in the order of ai_reread's parameters, so a change to one list needs the
  // same change in the other.
  return command::task("ai_reread", &ai_reread, arg<std::string>("connectionId"), arg<std::string>("sql"),
                       arg<std::optional<std::uint64_t>>("limit"), command::window(), command::app(),
                       state<ConnectionStore>("state"), state<ConnectionRegistry>("registry"));
}

}  // namespace pelmar
