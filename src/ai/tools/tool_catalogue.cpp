/*
 * Builds the list of tools offered to the model for an engine, each as a JSON object with a name,
 * a description and an input schema. For Redis it returns a short list early. For SQL engines it
 * starts from the tools described here, adds the optional `connection` argument to those that may
 * reach another connection, and then appends the tools defined in other modules. The order of
 * appending is the order the model sees, and tests pin it. The list only advertises: refusals and
 * limits are enforced when a tool is called, so the descriptions must agree with that code.
 */
#include "ai/tools/tool_catalogue.hpp"

#include <array>

#include "ai/tools/document_tool.hpp"
#include "ai/tools/grants_tool.hpp"
#include "ai/tools/map_tools.hpp"
#include "ai/tools/propose_sql.hpp"
#include "ai/tools/redis_tools.hpp"
#include "ai/tools/schema_diff_tool.hpp"
#include "ai/tools/server_tools.hpp"
#include "ai/tools/spreadsheet_tool.hpp"
#include "ai/tools/table_map_tool.hpp"
#include "records/connection_config.hpp"

namespace pelmar {

namespace {

using Json = nlohmann::json;

// The tools that may address a connection the user added to the chat.
constexpr std::array<std::string_view, 4> kAddressable = {"run_query", "search_schema", "describe_table",
                                                          "list_tables"};

// Shared by all addressable tools. It states the default, so the model can leave the argument out,
// and says that other connections are out of reach.
constexpr std::string_view kConnectionDescription =
    "Optional. The name of a connection the user added to this chat for comparison; default: this chat's "
    "connection. Other connections can't be reached.";

// The seven tools common to the SQL engines. The same texts go to each engine, so they name engine
// differences in words. Position counts: a test finds run_query at 4 and create_chart at 6.
Json sql_tools() {
  Json list = Json::array();
  list.push_back(tool_spec("list_tables",
                           "List the tables and views in the current database, schema-qualified where the engine has "
                           "schemas. Call this first when you don't yet know what the database contains.",
                           Json::object(), {}));
  // The words are matched against names and comments, not data. A query needs at least one word of
  // two or more letters, or the call comes back as an error.
  list.push_back(tool_spec(
      "search_schema",
      "Find tables and columns whose names or comments contain any of the given words (case-insensitive). Use it to "
      "locate where something is stored in a large schema, e.g. \"email\", \"invoice total\".",
      Json{{"query", tool_argument("string", "One or more words to look for in table and column names")}}, {"query"}));
  list.push_back(tool_spec(
      "describe_table",
      "Columns (type, nullability, default, primary key, foreign-key target, comment), indexes, triggers and the "
      "foreign keys of other tables that reference it (incomingForeignKeys) of one table or view. Call it before "
      "querying a table you have not described yet.",
      Json{{"table", tool_argument("string", "Table name, optionally schema-qualified (schema.table)")},
           {"schema", tool_argument("string", "Schema, when not part of `table`")}},
      {"table"}));
  list.push_back(tool_spec("list_databases",
                           "List the databases or schemas on this server. Queries always run against the current "
                           "database.",
                           Json::object(), {}));
  // The text prepares the model for what a call does: changes are refused with a pointer to
  // propose_sql, and only the first rows come back. `purpose` is optional, so only `sql` is
  // required.
  list.push_back(tool_spec(
      "run_query",
      "Run one read-only SQL statement (SELECT, WITH … SELECT, SHOW, …) and get its rows. Statements that change data "
      "or schema are refused — use propose_sql for those. The user sees the result as a table in the panel; you "
      "receive only the first rows (the result says how many there are), so aggregate or LIMIT instead of fetching "
      "raw rows. The result includes elapsedMs, the statement's run time. Queries are cancelled when they pass the "
      "user's time limit.",
      Json{{"sql", tool_argument("string", "A single statement in this engine's dialect")},
           {"purpose", tool_argument("string", "A few words on what this query checks, shown to the user")}},
      {"sql"}));
  // `analyze` is offered for SQLite too, since the schema is the same for all SQL engines; there
  // the call answers with an error that suggests run_query and its elapsedMs.
  list.push_back(tool_spec(
      "explain_query",
      "Show the engine's query plan for a statement. By default the statement is NOT run (estimated plan). Use it "
      "when the user asks why a query is slow, whether an index is used, or how to speed something up. With "
      "analyze=true the statement IS run to measure the real plan (actual rows, timings, buffers): PostgreSQL EXPLAIN "
      "(ANALYZE, BUFFERS) or MySQL 8.0.18+ EXPLAIN ANALYZE, inside a read-only transaction that is rolled back, "
      "within the time limit. Only read statements can be analyzed, and on production connections only if the user "
      "allowed it.",
      Json{{"sql", tool_argument("string", "The statement to explain (without EXPLAIN)")},
           {"analyze", tool_argument("boolean", "Run it and report actual rows and timings (default false)")}},
      {"sql"}));
  // The 5000 in this text has to match the limit applied when the chart runs: a query with 5001
  // rows is drawn from 5000 and its answer carries a warning. The spec must arrive as a JSON
  // object; the same spec sent as a string is refused.
  list.push_back(tool_spec(
      "create_chart",
      "Draw a chart for the user from the rows of a read-only SQL query. Use it whenever the user asks to plot, "
      "chart, graph or visualise data, and when a picture answers the question better than a table: trends over "
      "time, distributions, comparisons, correlations, composition. Shape the data in SQL first (GROUP BY, date "
      "truncation, bucketing, window functions) — the chart is drawn from at most 5000 rows. `spec` is a Vega-Lite "
      "chart (v5 or v6) WITHOUT a `data` property: the query's rows are bound as the data, one object per "
      "row keyed by column name, so refer to columns exactly as the query names them (alias them to readable names "
      "in SQL; avoid dots in names). All of Vega-Lite works: marks bar, line, area, point, circle, square, tick, "
      "rect (heatmaps), arc (pie / donut), boxplot, errorbar, errorband, rule, text, trail; transforms bin "
      "(histograms), aggregate, joinaggregate, timeUnit, window (running totals, ranks, moving averages), regression "
      "and loess (trend lines), density (KDE, violin), quantile (Q-Q), fold, pivot, calculate, filter; layer, facet, "
      "concat and repeat for overlays, small multiples and dashboards; params for interactive selection and zoom. "
      "Use the right field types (quantitative, temporal, nominal, ordinal), add tooltips, and give axes readable "
      "titles. Do not set width, height, autosize, background or config — the app sizes and themes the chart. The "
      "result says whether the chart rendered; if it reports an error, correct `spec` and call again.",
      Json{{"title", tool_argument("string", "Chart title shown above it")},
           {"sql", tool_argument("string", "Read-only query producing the chart's rows")},
           {"spec", tool_argument("object", "Vega-Lite spec without `data`")},
           {"description", tool_argument("string", "One sentence on what the chart shows (optional)")}},
      {"title", "sql", "spec"}));
  return list;
}

}  // namespace

// Makes one entry for the `properties` of a tool's schema. Whether the argument is required isn't
// said here but in the list passed to tool_spec.
Json tool_argument(std::string_view type, std::string_view description) {
  return Json{{"description", description}, {"type", type}};
}

// Wraps the arguments in an object schema. `properties` is taken by value and moved in; the names
// in `required` are copied into JSON strings, so the views needn't outlive the call. Nothing
// checks that a required name also exists in `properties`.
Json tool_spec(std::string_view name, std::string_view description, Json properties,
               const std::vector<std::string_view>& required) {
  // Starts as an explicit array, so a tool without required arguments gets `[]`; a
  // default-constructed Json would be written as null.
  Json required_names = Json::array();
  for (const std::string_view key : required) required_names.push_back(key);
  return Json{
      {"description", description},
      {"inputSchema",
       Json{{"properties", std::move(properties)}, {"required", std::move(required_names)}, {"type", "object"}}},
      {"name", name}};
}

// Returns a fresh list on each call, so the caller may change or move it.
Json assistant_tool_list(Engine engine) {
  // The Redis tools and the tools of later batches join the list when they exist.
  if (engine == Engine::redis) {
    // Redis leaves before the loop below, so none of its tools gets a `connection` argument.
    Json list = redis_tool_list();
    list.push_back(room_draft_tool());
    list.push_back(create_document_tool());
    list.push_back(create_spreadsheet_tool(false));
    return list;
  }
  Json list = sql_tools();
  // Runs while the list holds only the tools from sql_tools. A tool appended further down isn't
  // visited, so adding its name to kAddressable alone would have no effect.
  for (Json& spec : list) {
    // A reference into the spec, not a copy. It stays valid because the loop body changes only
    // `inputSchema`.
    const std::string& name = spec["name"].get_ref<const std::string&>();
    if (std::ranges::find(kAddressable, name) == kAddressable.end()) continue;
    // Added to `properties` but not to `required`, so it stays optional. For list_tables, which
    // starts with no arguments, it becomes the only one.
    spec["inputSchema"]["properties"]["connection"] = tool_argument("string", kConnectionDescription);
  }
  list.push_back(propose_sql_tool());
  // SQLite has no users or privileges inside the database, so there are no grants to list.
  if (engine != Engine::sqlite) list.push_back(list_grants_tool());
  // The engine is passed on because the set of server tools may depend on it. Each definition is
  // moved out of the returned list, which isn't used again.
  for (Json& definition : server_tool_list(engine)) list.push_back(std::move(definition));
  list.push_back(schema_diff_tool());
  for (Json& definition : map_tool_definitions()) list.push_back(std::move(definition));
  // Takes the place between the map tools and room_draft, where the catalogue test expects
  // create_table_map.
  list.push_back(story_tool_schema());
  list.push_back(room_draft_tool());
  list.push_back(create_document_tool());
  // SQL engines pass true where the Redis branch passes false, so the two lists can carry
  // different versions of this tool under the same name.
  list.push_back(create_spreadsheet_tool(true));
  return list;
}

}  // namespace pelmar
