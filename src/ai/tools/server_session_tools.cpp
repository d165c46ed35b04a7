#include <map>
#include <unordered_set>

#include <fmt/format.h>

#include "ai/secrets/agent_text.hpp"
#include "ai/secrets/secret_masking.hpp"
#include "ai/tools/server_tool_args.hpp"
#include "ai/tools/server_tool_frame.hpp"
#include "ai/tools/server_tools.hpp"
#include "drivers/mod/driver.hpp"
#include "gate/policy/policy_loading.hpp"
#include "gate/read_tx/read_only_runner.hpp"
#include "gate/redact/error_masking.hpp"
#include "gate/redact/redaction_policy.hpp"
#include "gate/redact/result_masking.hpp"
#include "records/record_io.hpp"
#include "records/server_info.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

using Json = nlohmann::json;

constexpr std::size_t kInfoTextChars = 30000;
constexpr std::size_t kInfoDatabases = 30;
constexpr std::size_t kInfoSettings = 150;
constexpr std::size_t kSettingChars = 200;
constexpr std::size_t kSessionsTextChars = 40000;
constexpr std::size_t kShownSessions = 200;
constexpr std::size_t kSessionQueryChars = 400;

const std::vector<std::string_view> kSessionKeptKeys = {"id",          "user",         "host",  "database",
                                                        "state",       "durationSecs", "wait",  "blockedBy",
                                                        "xactAgeSecs", "application",  "client"};

std::string_view kill_hint(Engine engine) {
  switch (engine) {
    case Engine::mysql:
      return "KILL QUERY <id> to stop its statement, KILL <id> to end the connection (its transaction rolls back)";
    case Engine::postgres:
      return "SELECT pg_cancel_backend(<pid>) to stop its statement, SELECT pg_terminate_backend(<pid>) to end the "
             "session (its transaction rolls back)";
    case Engine::mssql: return "KILL <session id> (its transaction rolls back — a long one takes as long to roll back)";
    default: return "";
  }
}

bool idle_like(const SessionActivity& session) {
  const std::string state = unicode_lower(session.state.value_or(""));
  return state == "idle" || state.starts_with("sleep");
}

Json session_entry(const SessionActivity& session) {
  Json entry = record::to_json_value(session);
  for (auto it = entry.begin(); it != entry.end();) {
    const bool empty = it->is_null() || (it->is_array() && it->empty());
    it = empty || it.key() == "host" || it.key() == "client" ? entry.erase(it) : std::next(it);
  }
  return entry;
}

std::string session_line(Json row) {
  if (const auto query = row.find("query"); query != row.end() && query->is_string()) {
    *query = clip_chars(query->get_ref<const std::string&>(), kSessionQueryChars);
  }
  return compact_json(row);
}

Json optional_cell(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

Json session_row(const SessionActivity& session, const Json& row) {
  std::string blocked_by;
  for (const std::string& id : session.blocked_by) blocked_by += (blocked_by.empty() ? "" : ", ") + id;
  return Json::array({session.id, optional_cell(session.user), optional_cell(session.state),
                      format_duration(session.duration_secs),
                      session.xact_age_secs ? Json(format_duration(session.xact_age_secs)) : Json(nullptr),
                      optional_cell(session.wait), blocked_by.empty() ? Json(nullptr) : Json(blocked_by),
                      member_or_null(row, "application"), member_or_null(row, "query")});
}

Result<ToolCallResult> sessions_and_locks_tool(const ToolContext& context, const Json& arguments) {
  auto args = parse_tool_args<SessionsArgs>(arguments);
  if (!args) return fail(std::move(args).error());
  auto sessions = read_server(context, [](SqlSession& session) { return session.server_sessions(); });
  if (!sessions) return fail(std::move(sessions).error());
  return sessions_answer(context, *sessions, args->include_idle);
}

// A hidden setting keeps its name; its value and default never leave.
ServerSetting masked_setting(ServerSetting setting, bool& hidden) {
  hidden = is_secret_setting(setting.name, setting.value) ||
           (setting.default_value && is_secret_setting(setting.name, *setting.default_value));
  if (hidden) {
    setting.value = std::string(kSecretHidden);
    setting.default_value.reset();
  } else {
    setting.value = mask_secrets(setting.value);
    if (setting.default_value) setting.default_value = mask_secrets(*setting.default_value);
  }
  if (setting.source) setting.source = mask_secrets(*setting.source);
  return setting;
}

Result<ToolCallResult> server_info_tool(const ToolContext& context) {
  auto info = read_server(context, [](SqlSession& session) { return session.server_info(); });
  if (!info) return fail(std::move(info).error());
  std::size_t hidden_count = 0;
  for (ServerSetting& setting : info->settings) {
    bool hidden = false;
    setting = masked_setting(std::move(setting), hidden);
    hidden_count += hidden ? 1 : 0;
  }
  if (hidden_count > 0) {
    info->notes.push_back(fmt::format(
        "{} settings that can hold secrets (connection strings, key files, commands, credentials) are listed without "
        "their values.",
        hidden_count));
  }
  const std::string version = mask_secrets(info->version);
  Json notes = Json::array();
  for (const std::string& note : info->notes) notes.push_back(mask_secrets(note));
  std::int64_t total = 0;
  for (const DatabaseSize& database : info->databases) total += database.size_bytes.value_or(0);
  const std::optional<std::string> uptime =
      info->uptime_secs ? std::optional(format_duration(info->uptime_secs)) : std::nullopt;
  const std::size_t count = info->databases.size();
  std::string header = fmt::format("{} · {}{} database{} ({})", version, uptime ? "up " + *uptime + " · " : "", count,
                                   count == 1 ? "" : "s", format_bytes(total));
  Json databases = Json::array();
  for (std::size_t at = 0; at < count && at < kInfoDatabases; ++at) {
    databases.push_back(
        Json{{"name", info->databases[at].name}, {"size", format_bytes(info->databases[at].size_bytes)}});
  }
  Json settings = Json::array();
  Json rows = Json::array();
  for (std::size_t at = 0; at < info->settings.size(); ++at) {
    const ServerSetting& setting = info->settings[at];
    if (at < kInfoSettings) {
      settings.push_back(Json{
          {"name", setting.name},
          {"value", clip_chars(setting.value, kSettingChars)},
          {"default", setting.default_value ? Json(clip_chars(*setting.default_value, kSettingChars)) : Json(nullptr)},
          {"source", optional_cell(setting.source)}});
    }
    rows.push_back(Json::array(
        {setting.name, setting.value, optional_cell(setting.default_value), optional_cell(setting.source)}));
  }
  const Json answer{{"version", version},
                    {"uptime", uptime ? Json(*uptime) : Json(nullptr)},
                    {"startedAt", optional_cell(info->started_at)},
                    {"databases", std::move(databases)},
                    {"settingsChangedFromDefaults", std::move(settings)},
                    {"notes", std::move(notes)}};
  ToolCallResult result;
  result.text = clip_chars(compact_json(answer), kInfoTextChars);
  result.ui = report_result("Server", std::move(header), text_columns({"setting", "value", "default", "source"}),
                            std::move(rows));
  return result;
}

}  // namespace

std::string compact_json(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

Json member_or_null(const Json& row, std::string_view key) {
  const auto found = row.find(key);
  return found == row.end() ? Json(nullptr) : *found;
}

Json text_columns(std::initializer_list<std::string_view> names) {
  Json columns = Json::array();
  for (const std::string_view name : names) columns.push_back(report_column(name, "text"));
  return columns;
}

bool redact_session_rows(const ToolContext& context, std::vector<Json>& rows, std::string_view statement_key,
                         const std::vector<std::string_view>& keep) {
  const RedactionPolicy policy = redaction_policy_from_profile(context.connection.assistant);
  const bool hides = !policy.redact.empty();
  std::vector<std::string> statements;
  for (const Json& row : rows) {
    if (!row.is_object()) continue;
    if (const auto found = row.find(statement_key); found != row.end() && found->is_string()) {
      statements.push_back(found->get<std::string>());
    }
  }
  std::map<std::string, StatementVerdict> verdicts;
  if (hides && !statements.empty() && context.sql && context.policy_cache && context.runtime) {
    verdicts = statement_verdicts(*context.runtime, statements, context.read_limit, *context.policy_cache,
                                  context.connection, context.sql);
  }
  bool masked = false;
  for (Json& row : rows) {
    if (!row.is_object()) continue;
    const auto statement = row.find(statement_key);
    bool hide = false;
    if (hides && statement != row.end() && statement->is_string()) {
      const auto verdict = verdicts.find(statement->get_ref<const std::string&>());
      hide = verdict == verdicts.end() || verdict->second == StatementVerdict::refused;
    }
    if (hides || policy.data_mode == DataMode::schema_and_numbers) masked |= redact_row_values(policy, row, keep);
    if (hide) {
      row[statement_key] = std::string(kRedacted);
      masked = true;
    }
    for (auto it = row.begin(); it != row.end(); ++it) {
      if (!it->is_string() || it->get_ref<const std::string&>() == kRedacted) continue;
      const std::string& text = it->get_ref<const std::string&>();
      *it = it.key() == statement_key ? mask_sql_secrets(text) : mask_secrets(text);
    }
  }
  return masked;
}

ToolCallResult sessions_answer(const ToolContext& context, const std::vector<SessionActivity>& sessions,
                               bool include_idle) {
  std::unordered_set<std::string_view> blockers;
  for (const SessionActivity& session : sessions) {
    for (const std::string& id : session.blocked_by) blockers.insert(id);
  }
  std::vector<const SessionActivity*> shown;
  for (const SessionActivity& session : sessions) {
    if (shown.size() >= kShownSessions) break;
    const bool passes = include_idle || !idle_like(session) || session.xact_age_secs || !session.blocked_by.empty() ||
                        blockers.contains(session.id) || session.wait;
    if (passes) shown.push_back(&session);
  }
  std::string tree = blocking_tree_text(sessions);
  std::vector<Json> rows;
  rows.reserve(shown.size());
  for (const SessionActivity* session : shown) rows.push_back(session_entry(*session));
  const bool masked = redact_session_rows(context, rows, "query", kSessionKeptKeys);
  std::string lines;
  for (const Json& row : rows) lines += (lines.empty() ? "" : "\n") + session_line(row);
  if (lines.empty()) lines = "(none)";
  const std::string idle_note =
      shown.size() == sessions.size()
          ? std::string()
          : fmt::format(" ({} shown — running, in a transaction, waiting or blocking; {} idle ones left out)",
                        shown.size(), sessions.size() - shown.size());
  std::string text = fmt::format(
      "{} sessions on the server{}.\n\nBlocking:\n{}\n\nSessions (one JSON object per line; blockedBy lists the ids "
      "blocking it):\n{}",
      sessions.size(), idle_note, tree, lines);
  if (masked) text += fmt::format("\n{}", kMaskedStatementsNote);
  text += fmt::format(
      "\n\nYou can't end sessions. If one should go, hand the user the statement with propose_sql — {} — and say they "
      "can also cancel or terminate it from the Activity tab. Never claim it was done.",
      kill_hint(context.connection.engine));
  Json panel_rows = Json::array();
  for (std::size_t at = 0; at < shown.size(); ++at) panel_rows.push_back(session_row(*shown[at], rows[at]));
  ToolCallResult result;
  result.text = clip_chars(text, kSessionsTextChars);
  result.ui = report_result(
      "Sessions and locks", std::move(tree),
      text_columns({"id", "user", "state", "for", "transaction", "waiting on", "blocked by", "application", "query"}),
      std::move(panel_rows));
  return result;
}

std::optional<Result<ToolCallResult>> dispatch_server_tool(const ToolContext& context, std::string_view name,
                                                           const Json& arguments) {
  if (name == "server_info") return server_info_tool(context);
  if (name == "sessions_and_locks") return sessions_and_locks_tool(context, arguments);
  if (name == "top_queries") return top_queries_tool(context, arguments);
  if (name == "table_stats") return table_stats_tool(context, arguments);
  if (name == "list_routines") return list_routines_tool(context, arguments);
  if (name == "get_ddl") return get_ddl_tool(context, arguments);
  if (name == "profile_column") return profile_column_tool(context, arguments);
  if (name == "hypothetical_index") return hypothetical_index_tool(context, arguments);
  if (name == "find_references") return find_references_tool(context, arguments);
  if (name == "get_dependencies") return get_dependencies_tool(context, arguments);
  return std::nullopt;
}

}  // namespace pelmar
