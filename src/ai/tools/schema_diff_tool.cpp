#include "ai/tools/schema_diff_tool.hpp"

#include <fmt/format.h>

#include "ai/policy/policy_loading.hpp"
#include "ai/redact/hidden_columns.hpp"
#include "ai/redact/schema_text_mask.hpp"
#include "ai/secrets/agent_text.hpp"
#include "ai/secrets/secret_masking.hpp"
#include "ai/tools/agent_schema_reads.hpp"
#include "ai/tools/chat_map.hpp"
#include "ai/tools/tool_args.hpp"
#include "ai/tools/tool_catalogue.hpp"
#include "diff/schema_diff.hpp"
#include "drivers/mod/driver.hpp"
#include "records/server_info.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

using Json = nlohmann::json;

constexpr std::size_t kMigrationChars = 30000;
constexpr std::size_t kDownChars = 15000;

struct DiffSide {
  std::vector<TableSnap> tables;
  std::vector<ObjectSnap> objects;
};

std::string masked_lines(const std::vector<std::string>& lines) {
  std::string joined;
  for (const std::string& line : lines) {
    if (!joined.empty()) joined += '\n';
    joined += mask_secrets(line);
  }
  return joined;
}

// The hidden columns of the side's own connection, read through its own
// catalog cache and time limit.
Result<HiddenColumns> side_column_gate(const ToolContext& context, const ChatConnection& side) {
  if (side.connection == &context.connection) return chat_column_gate(context);
  ToolContext own = context;
  own.connection = *side.connection;
  own.sql = side.sql;
  own.policy_cache = side.policy_cache ? side.policy_cache : std::make_shared<PolicyCache>();
  own.read_limit = assistant_policy_limit(side.connection->assistant.timeout_secs);
  own.map_services = nullptr;
  return chat_column_gate(own);
}

}  // namespace

Result<ChatConnection> resolve_chat_connection(const ToolContext& context, const std::optional<std::string>& name) {
  const std::string_view wanted = name ? trim_unicode_white_space(*name) : std::string_view();
  const auto matches = [wanted](const ConnectionConfig& connection) {
    return connection.id == wanted || equals_ignoring_ascii_case(connection.name, wanted);
  };
  if (wanted.empty() || matches(context.connection)) return ChatConnection{&context.connection, context.sql};
  for (const AddedConnection& added : context.added) {
    if (!matches(added.config)) continue;
    // The driver is shared with its live connection, which stays open while the call holds it.
    return ChatConnection{&added.config,
                          added.live ? std::shared_ptr<SqlDriver>(added.live, added.live->sql()) : nullptr,
                          added.cache ? added.cache : std::make_shared<PolicyCache>()};
  }
  return fail(AppError::query("connection must be this chat's connection or one the user added to this chat."));
}

Result<SchemaRead> agent_schema_snapshot(const ToolContext& context, const ChatConnection& side, bool& masked) {
  auto gate = side_column_gate(context, side);
  if (!gate) return fail(std::move(gate).error());
  return masked_schema_snapshot(*context.runtime, *side.sql, *gate, side.connection->engine, masked);
}

Result<ToolCallResult> run_schema_diff(const ToolContext& context, const Json& arguments) {
  auto args = parse_tool_args<DiffArgs>(arguments);
  if (!args) return fail(std::move(args).error());
  auto source = resolve_chat_connection(context, args->source);
  if (!source) return fail(std::move(source).error());
  auto target = resolve_chat_connection(context, args->target);
  if (!target) return fail(std::move(target).error());
  if (source->connection->id == target->connection->id) {
    return fail(
        AppError::query("source and target are the same connection: add another one to the chat to compare with"));
  }
  if (!source->sql || !target->sql) return fail(AppError::query("schema_diff needs two SQL connections"));

  DiffSide sides[2];
  SqlDriver* drivers[2] = {source->sql.get(), target->sql.get()};
  const ChatConnection* chat_sides[2] = {&*source, &*target};
  bool masked = false;
  for (int side = 0; side < 2; ++side) {
    auto schema = agent_schema_snapshot(context, *chat_sides[side], masked);
    if (!schema) return fail(std::move(schema).error());
    sides[side].tables = std::move(schema->tables);
    sides[side].objects = std::move(schema->objects);
  }

  DiffOptions options;
  options.source_objects = std::move(sides[0].objects);
  options.target_objects = std::move(sides[1].objects);
  options.source_engine = drivers[0]->engine();
  options.target_engine = drivers[1]->engine();
  options.include_drops = args->include_drops;
  if (options.target_engine == SqlEngine::mssql) {
    auto version = drivers[1]->server_version();
    options.create_or_alter = version && accepts_create_or_alter(*version);
  }
  const SchemaDiff diff = diff_schemas(sides[0].tables, sides[1].tables, options);
  const std::string& source_name = source->connection->name;
  const std::string& target_name = target->connection->name;
  std::string migration = mask_secrets(diff.script);
  const std::string down = mask_secrets(diff.down_script);
  ToolCallResult result;
  result.text = fmt::format(
      "{} → {}: {} change(s){}\n\nSUMMARY\n{}\n\nWARNINGS\n{}\n\nMIGRATION\n{}\n\nDOWN SCRIPT\n{}", source_name,
      target_name, diff.items.size(), diff.items.empty() ? " — the schemas match" : "", masked_lines(diff.summary),
      masked_lines(diff.warnings), clip_chars(migration, kMigrationChars), clip_chars(down, kDownChars));
  // A change of a masked text alone is not seen: both sides show the mask.
  if (masked) result.text += "\n\n" + std::string(kSchemaMaskNote);
  result.ui = Json{{"kind", "code"},
                   {"title", fmt::format("Schema diff: {} → {}", source_name, target_name)},
                   {"language", "sql"},
                   {"text", std::move(migration)}};
  return result;
}

Json schema_diff_tool() {
  return tool_spec(
      "schema_diff",
      "Compare the schemas of two connections — this chat's and one the user added to the chat — and get the "
      "migration that makes the target match the source (tables, columns with defaults and identity, constraints, "
      "indexes, foreign keys, views, routines, triggers), its down script (which marks steps that can't bring data "
      "back) and a summary. Read from the catalogs; nothing is run or applied: hand the script over with propose_sql, "
      "or point the user to the Schema diff view (Preview risks, Apply, Save as migration — the user's own actions).",
      Json{{"source", tool_argument("string",
                                    "The connection with the shape you want: this chat's connection or an added one "
                                    "(name). Default: this chat's connection.")},
           {"target", tool_argument("string", "The connection to change: this chat's or an added one (name).")},
           {"include_drops", tool_argument("boolean", "Also drop what exists only in the target (default false)")}},
      {"target"});
}

}  // namespace pelmar
