// create_table_map in a chat: the drawing of the story-map folder, its row
// probes run on the chat's connection through the assistant's read path.
#include <utility>

#include "ai/tools/table_map_tool.hpp"

#include "ai/tools/assistant_read.hpp"
#include "ai/tools/tool_catalogue.hpp"
#include "ai/tools/tool_handlers.hpp"
#include "storymap/table_map_drawing.hpp"

namespace pelmar {

namespace {

using Json = nlohmann::json;

// The limits on lanes, steps, tables and links are told to the model here; the schema built below
// sets no minimum or maximum for its lists. The names in backticks have to match the properties of
// that schema. The test pins the length of this text and its last sentence, so an edit here needs
// one there.
constexpr std::string_view kDescription =
    "Show the user a visual, playable map of the tables you analysed. Use it whenever the user asks to analyze, "
    "explain, map, visualize or walk through some tables, a feature or a process (\"how does login work?\", "
    "\"analyze the RBAC tables\"). Explore first (map_search, map_neighbors, describe_table, map_touches, "
    "run_query), then call this once with the whole story. `lanes` are 2–6 columns, left to right in the order "
    "things happen (e.g. Who → Belongs to → Role → Can do); routines are drawn in a code lane above them, empty or "
    "legacy tables in a faded row below. Every table needs a lane, an icon (one of: user, users, shield, key, lock, "
    "building, store, money, card, invoice, cart, box, truck, tag, ticket, chat, mail, phone, bell, calendar, clock, "
    "chart, settings, file, folder, link, globe, database, layers, flag) and a one- or two-sentence note on what it "
    "is for. `links` are the pairs to draw; the app looks up the real evidence (foreign keys, code, statistics, the "
    "user's declared links) and draws a pair it has no evidence for as a dashed guess — so draw only links you "
    "believe in. `steps` (3–12) tell the story the user plays: each lights up its tables, links ([from, to] pairs "
    "from `links`) and routines with your caption; set warn on steps about a problem. Row counts and empty tables "
    "are checked by the app. At most 50 tables and 70 links: narrow the question if there are more. To change a map "
    "you made in this chat, call again with `map` (a new version replaces it). In your reply, say in a sentence or "
    "two what the map shows — don't repeat it.";

Json plain(std::string_view type) { return Json{{"type", type}}; }
Json texts() { return Json{{"type", "array"}, {"items", plain("string")}}; }
// Allows a string to be just one of the names: choice({"info", "warn"}) gives the type "string"
// with an enum of those two. The names are pushed into an explicit array, so a single name still
// gives a list.
Json choice(std::initializer_list<std::string_view> names) {
  Json values = Json::array();
  for (const std::string_view name : names) values.push_back(name);
  return Json{{"type", "string"}, {"enum", std::move(values)}};
}
// An object schema. `required` is not compared with `properties`, so a name misspelled there would
// demand a field that the schema doesn't describe.
Json element(Json properties, std::initializer_list<std::string_view> required) {
  Json names = Json::array();
  for (const std::string_view name : required) names.push_back(name);
  return Json{{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(names)}};
}
Json list_of(Json item) { return Json{{"type", "array"}, {"items", std::move(item)}}; }

// None when the policy or the read fails: the table's status then stays.
std::optional<bool> probe_has_rows(const ToolContext& context, std::string_view sql) {
  auto read = run_hidden_gated_read(context, sql, 1);
  // No value is different from false: false says that the table was read and came back empty,
  // while no value says that nothing was learned.
  if (!read) return std::nullopt;
  return !first_result_set(read->raw).rows.empty();
}

}  // namespace

// Builds the schema from the inside out: first the shape of one lane, table, routine, link,
// finding and step, then the tool's arguments as lists of them. Fields made with tool_argument
// carry a description for the model, those made with plain have just their type.
Json story_tool_schema() {
  const Json lane =
      element({{"id", plain("string")}, {"label", plain("string")}, {"icon", plain("string")}}, {"id", "label"});
  // Only the name and the lane are required here, although the tool's description also asks for an
  // icon and a note; a table without those two still fits the schema.
  const Json table =
      element({{"name", tool_argument("string", "Table or view, schema-qualified where the engine has schemas")},
               {"lane", plain("string")},
               {"icon", plain("string")},
               {"note", plain("string")},
               {"status", choice({"in_use", "empty", "legacy", "issue"})}},
              {"name", "lane"});
  const Json routine = element(
      {{"name", plain("string")}, {"note", plain("string")}, {"reads", texts()}, {"writes", texts()}}, {"name"});
  const Json link =
      element({{"from", plain("string")}, {"to", plain("string")}, {"label", plain("string")}}, {"from", "to"});
  const Json finding =
      element({{"severity", choice({"info", "warn"})}, {"text", plain("string")}, {"tables", texts()}}, {"text"});
  // A pair is a list of strings, and that it holds two of them is said only in the description.
  // The variable is not const because the description is added afterwards and the value is then
  // moved into the step.
  Json pairs = list_of(texts());
  pairs["description"] = "[from, to] pairs from `links`";
  const Json step = element({{"title", plain("string")},
                             {"text", plain("string")},
                             {"tables", texts()},
                             {"links", std::move(pairs)},
                             {"routines", texts()},
                             {"warn", plain("boolean")}},
                            {"title", "text"});
  // The test checks the tool's name, its eleven properties and the four required ones, so adding
  // or renaming an argument means changing it as well.
  return tool_spec(
      "create_table_map", kDescription,
      Json{{"title", plain("string")},
           {"question", tool_argument("string", "What the user asked")},
           {"summary", tool_argument("string", "2–4 sentences: what these tables do and what stands out")},
           {"lanes", list_of(lane)},
           {"tables", list_of(table)},
           {"routines", list_of(routine)},
           {"links", list_of(link)},
           {"findings", list_of(finding)},
           {"steps", list_of(step)},
           {"follow", tool_argument("string", "Optional: the table where \"Follow a real record\" starts")},
           {"map", tool_argument("string",
                                 "Optional: the id of a map from this chat to replace with a new "
                                 "version")}},
      {"title", "lanes", "tables", "steps"});
}

// Copies what the drawing needs from the context into a TableMapChat, so the story-map code
// doesn't have to know ToolContext. The only way it gets to the database from here is the probe
// below.
Result<ToolCallResult> run_table_map_tool(const ToolContext& context, const nlohmann::json& arguments) {
  TableMapChat chat;
  chat.connection_id = context.connection.id;
  chat.engine = context.connection.engine;
  chat.chat_id = context.chat_id;
  chat.store = context.stories;
  chat.chat_map = context.chat_map;
  // The probe needs all three to run a query under the connection's policy. Without one of them it
  // is left unset and no row check is offered to the drawing.
  if (context.sql && context.runtime && context.policy_cache) {
    // The lambda holds the context by reference, so it may be called only while this function
    // runs; the drawing must not store it for later.
    chat.probe_has_rows = [&context](std::string_view sql) { return probe_has_rows(context, sql); };
  }
  auto drawn = run_create_table_map(chat, arguments);
  // A refusal from the drawing is passed on with its own error, and no half-filled result is
  // returned.
  if (!drawn) return fail(std::move(drawn).error());
  ToolCallResult result;
  result.text = std::move(drawn->text);
  result.ui = std::move(drawn->card);
  return result;
}

}  // namespace pelmar
