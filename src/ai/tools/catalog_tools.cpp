/*
 * Answers the assistant's questions about the catalogue: lists of tables and databases, a word
 * search over the schema, and the structure of one table. Each handler returns `text` for the
 * model and a JSON `ui` value beside it. The search and the description obtain the hidden-column
 * gate first, stop if it fails, and pass it on to the schema reads; the two lists go straight to
 * the driver and use no gate. Where a list is cut to a limit, the total reported still counts
 * everything found.
 */
#include <fmt/format.h>

#include <map>

#include "ai/secrets/secret_masking.hpp"
#include "ai/tools/agent_schema_reads.hpp"
#include "ai/tools/assistant_read.hpp"
#include "ai/tools/chat_map.hpp"
#include "ai/tools/map_data_tools.hpp"
#include "ai/tools/tool_args.hpp"
#include "ai/tools/tool_handlers.hpp"
#include "drivers/catalog/table_resolution.hpp"
#include "drivers/mod/driver.hpp"
#include "gate/redact/error_masking.hpp"
#include "gate/redact/hidden_columns.hpp"
#include "gate/redact/name_patterns.hpp"
#include "gate/redact/redaction_policy.hpp"
#include "gate/redact/schema_text_mask.hpp"
#include "records/catalog_details.hpp"
#include "records/record_io.hpp"
#include "records/server_info.hpp"
#include "records/table_identity.hpp"
#include "records/table_structure.hpp"
#include "script/table_scripts.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

using Json = nlohmann::json;

constexpr std::size_t kListedTables = 1500;
// The number is also written out as "(first 80)" in search_schema_tool, so the two must change
// together.
constexpr std::size_t kSearchLines = 80;
// Applies to tables found by their name or comment. The list of matching columns is not cut.
constexpr std::size_t kLineColumns = 25;
constexpr std::size_t kTableCommentChars = 160;
constexpr std::size_t kColumnCommentChars = 120;
// Counted in characters, not bytes. The error in search_schema_tool tells the model the same
// minimum in words.
constexpr std::size_t kShortestWord = 2;

// Words come out in lower case because any_word_in lowers only the text it searches. Shorter
// pieces are dropped, so "a order" searches for "order" alone, and a query of single letters gives
// an empty list.
std::vector<std::string> search_words(std::string_view query) {
  std::vector<std::string> words;
  for (const std::string_view piece : alphanumeric_runs(query, "_")) {
    if (count_chars(piece) >= kShortestWord) words.push_back(unicode_lower(piece));
  }
  return words;
}

// One word is enough, and it may sit inside a longer one: "ord" matches "Orders". The words must
// already be in lower case. An empty list matches nothing.
bool any_word_in(const std::vector<std::string>& words, std::string_view text) {
  const std::string lowered = unicode_lower(text);
  return std::ranges::any_of(words,
                             [&lowered](const std::string& word) { return lowered.find(word) != std::string::npos; });
}

// The line of one table (its comments as the agent may read them), or none
// when nothing of it matches.
std::optional<std::string> search_line(const TableComments& table, const std::vector<std::string>& words) {
  const std::string display = table.schema ? fmt::format("{}.{}", *table.schema, table.table) : table.table;
  const std::string comment = table.table_comment.value_or("");
  const std::map<std::string, std::string>& column_comments = table.column_comments;
  // Only the bare table name is tested, so a word that occurs just in the schema's name finds
  // nothing by itself.
  const bool name_matches = any_word_in(words, table.table);
  // A match on the table itself ends the search of that table: the line lists its first columns
  // whether or not they match. If both name and comment match, the name is given as the reason.
  if (name_matches || (!comment.empty() && any_word_in(words, comment))) {
    std::string columns;
    for (std::size_t index = 0; index < table.columns.size() && index < kLineColumns; ++index) {
      columns += (index == 0 ? "" : ", ") + table.columns[index];
    }
    const std::string reason = name_matches
                                   ? std::string("table name matches")
                                   : fmt::format("table comment matches: {}", clip_chars(comment, kTableCommentChars));
    // A table of 30 columns shows 25 and then ", …", so the model can tell that the list is cut.
    return fmt::format("{} ({}) — columns: {}{}", display, reason, columns,
                       table.columns.size() > kLineColumns ? ", …" : "");
  }
  // Reached only when neither the table's name nor its comment matched; from here the columns
  // decide.
  std::string matching;
  for (const std::string& column : table.columns) {
    std::string item;
    // The name is tried first, so a column's comment is quoted only when the comment alone made
    // the match.
    if (any_word_in(words, column)) {
      item = column;
    } else if (const auto found = column_comments.find(column);
               found != column_comments.end() && any_word_in(words, found->second)) {
      item = fmt::format("{} (comment: {})", column, clip_chars(found->second, kColumnCommentChars));
    } else {
      continue;
    }
    matching += (matching.empty() ? "" : ", ") + item;
  }
  if (matching.empty()) return std::nullopt;
  return fmt::format("{} — matching columns: {}", display, matching);
}

}  // namespace

std::string table_list_line(const TableInfo& info) {
  std::string base = info.schema ? fmt::format("{}.{}", *info.schema, info.name) : info.name;
  // A plain table carries no suffix; other kinds add their word in brackets, so the model can tell
  // them apart.
  if (info.kind == TableKind::table) return base;
  return fmt::format("{} ({})", base, table_kind_word(info.kind));
}

Result<ToolCallResult> list_tables_tool(const ToolContext& context) {
  auto tables = context.sql->list_tables();
  if (!tables) return fail(std::move(tables).error());
  std::string lines;
  for (std::size_t index = 0; index < tables->size() && index < kListedTables; ++index) {
    if (index > 0) lines += "\n";
    lines += table_list_line((*tables)[index]);
  }
  ToolCallResult result;
  result.text = fmt::format("{} tables and views:\n{}", tables->size(), lines);
  // With 1700 tables the heading says 1700, 1500 are listed and this line reports 200 more. It
  // names the search tool because the rest can't be reached by listing again.
  if (tables->size() > kListedTables) {
    result.text += fmt::format("\n… {} more — use search_schema to find specific ones", tables->size() - kListedTables);
  }
  result.ui = Json{{"kind", "summary"}, {"text", fmt::format("{} tables and views", tables->size())}};
  return result;
}

Result<ToolCallResult> list_databases_tool(const ToolContext& context) {
  auto databases = context.sql->list_databases();
  if (!databases) return fail(std::move(databases).error());
  std::string names;
  for (const DatabaseSize& database : *databases) names += (names.empty() ? "" : "\n") + database.name;
  ToolCallResult result;
  // An empty list is not a failure here: the model gets a sentence instead of blank text, while
  // the summary below still says 0 databases.
  result.text = databases->empty() ? std::string("this engine has a single database") : names;
  // server_info counts them, so a list without them would look short of databases.
  if (context.connection.engine == Engine::mysql && !databases->empty()) {
    result.text += "\n(not listed: the system databases information_schema, mysql, performance_schema and sys)";
  }
  result.ui = Json{{"kind", "summary"}, {"text", fmt::format("{} databases", databases->size())}};
  return result;
}

Result<ToolCallResult> search_schema_tool(const ToolContext& context, const Json& arguments) {
  auto args = parse_tool_args<SearchArgs>(arguments);
  if (!args) return fail(std::move(args).error());
  const std::vector<std::string> words = search_words(args->query);
  // Stops before the gate and the schema are read, since a search without words could match
  // nothing.
  if (words.empty()) return fail(AppError::query("give at least one word of two or more letters"));
  // Needed before the read, which takes the gate as an argument. If it can't be had, the search
  // fails rather than run without it.
  auto hidden = chat_column_gate(context);
  if (!hidden) return fail(std::move(hidden).error());
  auto tables = agent_schema_comments(*context.sql, *hidden);
  if (!tables) return fail(std::move(tables).error());
  std::vector<std::string> lines;
  // Every matching line is collected and the cut comes later, so the total is the real one: 120
  // matches read "120 matching tables (first 80)".
  for (const TableComments& table : *tables) {
    if (auto line = search_line(table, words)) lines.push_back(std::move(*line));
  }
  ToolCallResult result;
  if (lines.empty()) {
    result.text = "nothing matches " + args->query;
  } else {
    std::string kept;
    for (std::size_t index = 0; index < lines.size() && index < kSearchLines; ++index) {
      kept += (index == 0 ? "" : "\n") + lines[index];
    }
    result.text =
        fmt::format("{} matching tables{}:\n{}", lines.size(), lines.size() > kSearchLines ? " (first 80)" : "", kept);
  }
  result.ui =
      Json{{"kind", "summary"}, {"text", fmt::format("{} matching tables for “{}”", lines.size(), args->query)}};
  return result;
}

Result<ToolCallResult> describe_table_tool(const ToolContext& context, const Json& arguments) {
  SqlDriver& driver = *context.sql;
  auto table = resolve_table_arg(driver, arguments);
  if (!table) return fail(std::move(table).error());
  auto hidden = chat_column_gate(context);
  if (!hidden) return fail(std::move(hidden).error());
  // Shared by the structure read and the incoming-keys read, either of which may set it. The note
  // that depends on it can therefore be added only after both.
  bool masked = false;
  auto structure = agent_table_structure(driver, *table, *hidden, context.connection.engine, masked);
  if (!structure) return fail(std::move(structure).error());
  // The secondary reads only add to the picture; their failures leave it out.
  auto keys = agent_primary_key(driver, *table);
  auto incoming = agent_incoming_keys(driver, *table, *hidden, masked);
  const Json shape = record::to_json_value(structure->shown);
  Json incoming_keys = Json::array();
  if (incoming) {
    for (const IncomingForeignKey& key : *incoming) {
      incoming_keys.push_back(record::to_json_value(key));
    }
  }
  // Gives an empty array for a missing member, so the answer has the same keys for every table.
  const auto member = [&shape](std::string_view key) {
    const auto found = shape.find(key);
    return found == shape.end() ? Json::array() : *found;
  };
  Json info{{"table", table->name},
            {"schema", table->schema ? Json(*table->schema) : Json(nullptr)},
            {"kind", table_kind_word(table->kind)},
            {"primaryKey", keys ? Json(*keys) : Json::array()},
            {"columns", member("columns")},
            {"indexes", member("indexes")},
            {"constraints", member("constraints")},
            {"triggers", member("triggers")},
            {"comment", shape.contains("comment") ? shape["comment"] : Json(nullptr)},
            {"incomingForeignKeys", std::move(incoming_keys)}};
  // Present only when there are links, unlike the members above, which appear even when empty.
  if (Json declared = table_declared_links(context, *table); !declared.empty()) {
    info["declaredLinks"] = std::move(declared);
  }
  if (masked) info["masked"] = kSchemaMaskNote;
  ToolCallResult result;
  // Must come before `info` is moved into the ui value below. Both carry the same content, so the
  // model and the panel see one description.
  result.text = info.dump(-1, ' ', false, Json::error_handler_t::replace);
  result.ui = Json{{"kind", "structure"}, {"info", std::move(info)}};
  return result;
}

}  // namespace pelmar
