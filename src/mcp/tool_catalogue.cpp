/*
 * Builds the JSON catalogue that tells an agent which tools exist and which arguments they take.
 * build_tool_list pushes the definitions in turn, each put together by tool() from property()
 * schemas, and adds the datamap tool and the room tools at the end. mcp_tool_list keeps the
 * finished array for the life of the program. The descriptions are what an agent reads to choose a
 * tool, but they enforce nothing: a limit named here has to agree with the code that handles the
 * call.
 */
#include <string_view>

#include <nlohmann/json.hpp>

#include "mcp/datamap_tool.hpp"
#include "mcp/mcp_tools.hpp"

namespace pelmar {

namespace {

using Json = nlohmann::json;

// The schema of one argument. An empty description is left out instead of being sent as "", as
// with `sql` of explain.
Json property(std::string_view type, std::string_view description = {}) {
  Json object{{"type", type}};
  if (!description.empty()) object["description"] = description;
  return object;
}

// One entry of the catalogue. `properties` must be an object even when the tool takes no
// arguments, so list_connections passes Json::object(); a default Json would be written as null.
// The keys of a Json object are sorted, so the order in which properties are written here does not
// show in the output.
Json tool(std::string_view name, std::string_view description, Json properties, Json required) {
  Json schema{{"type", "object"}, {"properties", std::move(properties)}};
  // An empty list leaves the key out: list_connections gets {"type":"object","properties":{}}
  // without "required".
  if (!required.empty()) schema["required"] = std::move(required);
  return Json{{"name", name}, {"description", description}, {"inputSchema", std::move(schema)}};
}

// The tools that work on a room code instead of a connection. They are appended in the order an
// agent uses them: join, say or wait, leave.
void append_room_tools(Json& tools) {
  // Shared by say, wait and leave. Join describes the code itself because it adds an example of
  // one.
  const Json code = property("string", "The room code");
  tools.push_back(tool("pelmar_join",
                       "Join a Pelmar room by its code (e.g. PLM-K7Q-4MX), which the user creates in Pelmar's "
                       "assistant panel. `name` is how you appear in the room (default: your client name). Returns "
                       "the room's database, recent messages, and how to talk.",
                       Json{{"code", property("string", "The room code, e.g. PLM-K7Q-4MX")},
                            {"name", property("string",
                                              "How you appear in the room, e.g. \"Claude Code \u00b7 "
                                              "api-worker\"")}},
                       Json::array({"code"})));
  // A single tool with two behaviours, chosen by whether `reply_to` is given: without it the call
  // waits for an answer, with it the call posts and returns. That is why `reply_to` must stay out
  // of the required list.
  tools.push_back(
      tool("pelmar_say",
           "Post to the room. Without `reply_to` it's a question for Pelmar's assistant: this call waits "
           "up to 45 seconds and returns its answer (one still coming arrives with pelmar_wait). With `reply_to` (a "
           "message number) it's a reply, "
           "shown to everyone, with no answer expected.",
           Json{{"code", code},
                {"text", property("string", "The message (at most 20,000 characters)")},
                {"reply_to", property("integer", "The number of the message you reply to (optional)")}},
           Json::array({"code", "text"})));
  // `timeout_s` is optional and a larger value is no error: 500 is treated as 45, which keeps the
  // wait below the 60 s a client usually allows a call.
  tools.push_back(
      tool("pelmar_wait",
           "Wait up to `timeout_s` seconds (max 45) for new messages in the room, including messages "
           "Pelmar's assistant sends you. Returns them, or 'no new messages'.",
           Json{{"code", code}, {"timeout_s", property("integer", "Seconds to wait, at most 45 (default 45)")}},
           Json::array({"code"})));
  tools.push_back(tool("pelmar_leave", "Leave the room.", Json{{"code", code}}, Json::array({"code"})));
}

// Shared by query and redis_command, so both ask for the user's consent in the same words.
constexpr std::string_view kAllowWrites = "Set true only after the user confirmed a data change";

// The array keeps the order of the pushes, which is the order clients see. A braced list of pairs
// such as {{"connection", connection}} becomes an object because each element is a pair that
// starts with a string; Json::array is written out where a list is meant.
Json build_tool_list() {
  // Copied into each schema below that takes a connection, which keeps the argument's name and
  // wording the same across the tools.
  const Json connection = property("string", "Connection name or id (see list_connections)");
  Json tools = Json::array();
  tools.push_back(tool("list_connections",
                       "List the database connections saved in Pelmar (no secrets). Call this first.", Json::object(),
                       Json::array()));
  tools.push_back(tool("list_databases", "List databases/schemas on the server behind a connection.",
                       Json{{"connection", connection}}, Json::array({"connection"})));
  tools.push_back(tool("list_tables", "List tables and views in the connection's current database.",
                       Json{{"connection", connection}}, Json::array({"connection"})));
  // `schema` is optional because the table name may carry it, as in schema.table.
  tools.push_back(tool("describe_table",
                       "Columns, primary key, indexes, triggers and a CREATE TABLE script for one table.",
                       Json{{"connection", connection},
                            {"table", property("string", "Table name, optionally schema-qualified (schema.table)")},
                            {"schema", property("string", "Schema (optional; Postgres/MSSQL)")}},
                       Json::array({"connection", "table"})));
  // The description states the conditions together because a change must meet them all: a
  // sufficient access level, allow_writes=true, and on production the user's permission. An agent
  // that knows only one of them would retry refused calls. The limit counts per result set, so a
  // text with two SELECTs may return up to twice that many rows.
  tools.push_back(tool(
      "query",
      "Run SQL on a connection. What is allowed depends on the connection's MCP access level (see list_connections): "
      "read = SELECT only; write = + INSERT/UPDATE; delete = + DELETE; full = + DDL. Any change also needs "
      "allow_writes=true, and production connections refuse changes unless the user allowed agent writes on them "
      "(see writesAllowed in list_connections). Reads run in a read-only transaction that is rolled back (no "
      "BEGIN/COMMIT); queries are cancelled after 60 s. Rows are capped by `limit` (default 200, max 2000).",
      Json{{"connection", connection},
           {"sql", property("string", "SQL to run (engine-native dialect)")},
           {"limit", property("integer", "Max rows to return per result set (default 200, max 2000)")},
           {"allow_writes", property("boolean", kAllowWrites)}},
      Json::array({"connection", "sql"})));
  tools.push_back(tool("explain", "Engine-native EXPLAIN / query plan for a SELECT.",
                       Json{{"connection", connection}, {"sql", property("string")}},
                       Json::array({"connection", "sql"})));
  tools.push_back(tool("schema_dump",
                       "DDL dump of the connection's database: CREATE TABLE (with primary keys, indexes, comments) "
                       "for every table, then foreign keys and views.",
                       Json{{"connection", connection}}, Json::array({"connection"})));
  // Paging is left to the agent: it passes the cursor of one page to get the next, starting from
  // 0. `count` is only a hint to SCAN, so a page may hold more or fewer keys.
  tools.push_back(tool("redis_scan", "SCAN keys on a Redis connection (read-only).",
                       Json{{"connection", connection},
                            {"pattern", property("string", "Glob pattern, default *")},
                            {"cursor", property("integer", "Cursor from a previous page (default 0)")},
                            {"count", property("integer", "Page size hint (default 100, max 1000)")}},
                       Json::array({"connection"})));
  tools.push_back(tool("redis_get", "Read one Redis key (any type) with its TTL.",
                       Json{{"connection", connection}, {"key", property("string")}},
                       Json::array({"connection", "key"})));
  // Unlike query, this tool refuses writes on production connections whatever the user allowed
  // there.
  tools.push_back(tool(
      "redis_command",
      "Run one Redis command on a Redis connection, e.g. `HGETALL user:7` or `TTL session:abc` (quote arguments with "
      "spaces). Only data commands are allowed: reads at access level read; writes (SET, HSET, XADD, …) at write and "
      "above, commands that remove data (DEL, HDEL, EXPIRE, RENAME, …) at delete and above, never on production or "
      "read-only connections, and only with allow_writes=true. Server, scripting, blocking and transaction commands "
      "(CONFIG, FLUSH*, EVAL, KEYS, SELECT, MULTI, BLPOP, …) are refused.",
      Json{{"connection", connection},
           {"command", property("string", "The command line, redis-cli style")},
           {"allow_writes", property("boolean", kAllowWrites)}},
      Json::array({"connection", "command"})));
  // This schema is made elsewhere but takes the same connection property, so its wording can't
  // drift from the others.
  tools.push_back(datamap_tool_schema(connection));
  append_room_tools(tools);
  return tools;
}

}  // namespace

// The first call builds the list, and C++ makes that safe when several threads arrive together.
// The reference stays valid until the program ends, so callers need no copy.
const nlohmann::json& mcp_tool_list() {
  // Built once: the catalogue reads no state, so every call answers the same bytes.
  static const Json kTools = build_tool_list();
  return kTools;
}

}  // namespace pelmar
