// create_table_map in a chat: the drawing of the story-map folder, its row
// probes run on the chat's connection through the assistant's read path.
#include <utility>

#include "ai/policy/policy_loading.hpp"
#include "ai/tools/assistant_read.hpp"
#include "ai/tools/tool_handlers.hpp"
#include "storymap/table_map_drawing.hpp"

namespace pelmar {

namespace {

// None when the policy or the read fails: the table's status then stays.
std::optional<bool> probe_has_rows(const ToolContext& context, std::string_view sql) {
  auto guarded =
      policy_guard(*context.runtime, context.read_limit, *context.policy_cache, context.connection, context.sql, sql);
  if (!guarded) return std::nullopt;
  auto read = run_assistant_read(context, *context.sql, sql, 1);
  if (!read) return std::nullopt;
  return !first_result_set(read->raw).rows.empty();
}

}  // namespace

Result<ToolCallResult> run_table_map_tool(const ToolContext& context, const nlohmann::json& arguments) {
  TableMapChat chat;
  chat.connection_id = context.connection.id;
  chat.engine = context.connection.engine;
  chat.chat_id = context.chat_id;
  chat.store = context.stories;
  chat.chat_map = context.chat_map;
  if (context.sql && context.runtime && context.policy_cache) {
    chat.probe_has_rows = [&context](std::string_view sql) { return probe_has_rows(context, sql); };
  }
  auto drawn = run_create_table_map(chat, arguments);
  if (!drawn) return fail(std::move(drawn).error());
  ToolCallResult result;
  result.text = std::move(drawn->text);
  result.ui = std::move(drawn->card);
  return result;
}

}  // namespace pelmar
