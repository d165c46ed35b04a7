/*
 * Answers the chat's questions about a server's catalog: costly statements, table statistics,
 * routines, text found in definitions, and dependencies. Each tool parses its arguments, reads
 * through read_server, and builds two forms of the answer: a text for the model, shortened where
 * it can grow long, and a table for the panel. Where values are masked, that happens on the shared
 * data before either form is built, so both show the same. A failure in parsing, resolving or
 * reading returns at once, without a partial answer.
 */
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "ai/secrets/agent_text.hpp"
#include "ai/secrets/secret_masking.hpp"
#include "ai/tools/agent_schema_reads.hpp"
#include "ai/tools/chat_map.hpp"
#include "ai/tools/server_tool_args.hpp"
#include "ai/tools/server_tool_frame.hpp"
#include "ai/tools/server_tools.hpp"
#include "drivers/catalog/table_resolution.hpp"
#include "drivers/mod/driver.hpp"
#include "drivers/mod/object_labels.hpp"
#include "gate/redact/error_masking.hpp"
#include "gate/redact/hidden_columns.hpp"
#include "gate/redact/schema_text_mask.hpp"
#include "records/definition_match.hpp"
#include "records/server_info.hpp"
#include "records/server_records.hpp"
#include "records/table_structure.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

using Json = nlohmann::json;

// The character limits cut what the model reads, and kTitleTermChars the title of a panel table;
// the cells of the panel's rows are not cut.
constexpr std::size_t kListTextChars = 40000;
constexpr std::size_t kDependencyTextChars = 30000;
constexpr std::size_t kStatementChars = 400;
// This number and kListedRoutines are also written out in the answers as "the first 60" and "the
// first 500", so a change here needs one there.
constexpr std::size_t kStatsTablesShown = 60;
constexpr std::size_t kListedRoutines = 500;
constexpr std::size_t kReferenceLineChars = 200;
constexpr std::size_t kTitleTermChars = 60;

// All keys of top_query_entry except "query", spelled as they are there; a key added or renamed in
// one place has to follow in the other.
const std::vector<std::string_view> kTopQueryKeptKeys = {"calls", "totalMs", "meanMs", "rows", "database", "user"};

// The fallback is returned as it is, without the clamp. With a most of 50, 0 and -3 become 1 and
// 80 becomes 50; as the result is then at least 1, the callers' casts to unsigned can't wrap.
std::int64_t bounded(std::optional<std::int64_t> value, std::int64_t fallback, std::int64_t most) {
  return value ? std::clamp<std::int64_t>(*value, 1, most) : fallback;
}

// Half away from zero, at `places` decimals; none for an unknown or non-finite value.
Json rounded(std::optional<double> value, int places) {
  // JSON has no NaN or infinity, so those become null like an unknown value.
  if (!value || !std::isfinite(*value)) return nullptr;
  // 12.345 at one decimal is scaled to 123.45, rounded to 123 and divided back to 12.3; 0.25 gives
  // 0.3 and -0.25 gives -0.3.
  const double scale = std::pow(10.0, places);
  return std::round(*value * scale) / scale;
}

Json optional_json(const auto& value) { return value ? Json(*value) : Json(nullptr); }

// Unknown values stay as null here: the panel's cells and the masking work on the full set of
// keys, and top_query_line drops the nulls for the model.
Json top_query_entry(const TopQuery& query) {
  return Json{{"query", query.query},
              {"calls", optional_json(query.calls)},
              {"totalMs", rounded(query.total_ms, 1)},
              {"meanMs", rounded(query.mean_ms, 2)},
              {"rows", optional_json(query.rows)},
              {"database", optional_json(query.database)},
              {"user", optional_json(query.user)}};
}

// Takes the row by value, so clipping the statement and erasing keys leaves the caller's row whole
// for the panel.
std::string top_query_line(Json row) {
  if (const auto query = row.find("query"); query != row.end() && query->is_string()) {
    *query = clip_chars(query->get_ref<const std::string&>(), kStatementChars);
  }
  // erase returns the iterator after the removed member, which must be taken over because the old
  // one is no longer valid.
  for (auto it = row.begin(); it != row.end();) it = it->is_null() ? row.erase(it) : std::next(it);
  return compact_json(row);
}

// A missing or empty schema gives the bare name: "orders" rather than ".orders".
std::string table_label(const TableStats& table) {
  return table.schema && !table.schema->empty() ? fmt::format("{}.{}", *table.schema, table.name) : table.name;
}

// Unknown scans or definitions stay as null here, unlike the unknown figures of a table, which are
// dropped.
Json index_entry(const IndexUsage& index) {
  return Json{
      {"name", index.name},     {"size", format_bytes(index.bytes)}, {"scans", optional_json(index.scans)},
      {"unique", index.unique}, {"primary", index.primary},          {"definition", optional_json(index.definition)}};
}

Json table_stats_entry(const TableStats& table, bool one_table) {
  Json entry{{"table", table_label(table)},
             {"rows", optional_json(table.rows)},
             {"rowsAtLastAnalyze", optional_json(table.analyzed_rows)},
             {"total", format_bytes(table.total_bytes)},
             {"tableSize", format_bytes(table.table_bytes)},
             {"indexSize", format_bytes(table.index_bytes)},
             {"deadRows", optional_json(table.dead_rows)},
             {"lastVacuum", optional_json(table.last_vacuum)},
             {"lastAutovacuum", optional_json(table.last_autovacuum)},
             {"lastAnalyze", optional_json(table.last_analyze)},
             {"lastAutoanalyze", optional_json(table.last_autoanalyze)},
             {"seqScans", optional_json(table.seq_scans)},
             {"indexScans", optional_json(table.index_scans)}};
  // Nulls and "?" are removed, so the model reads only figures that are known. The indexes are
  // added after this pass and keep their own nulls.
  for (auto it = entry.begin(); it != entry.end();) it = it->is_null() || *it == "?" ? entry.erase(it) : std::next(it);
  // Only the answer about one table lists indexes; a table without any then shows an empty list
  // instead of no key.
  if (one_table) {
    Json indexes = Json::array();
    for (const IndexUsage& index : table.indexes) indexes.push_back(index_entry(index));
    entry["indexes"] = std::move(indexes);
  }
  return entry;
}

// The ten values stand in the order of the columns that table_stats_tool declares, so a value
// added or moved here needs the same there.
Json table_stats_row(const TableStats& table) {
  // A manual run's time goes before an automatic one, whichever is later, as the panel has one
  // column for both; the model's entry keeps them apart.
  const auto first_known = [](const std::optional<std::string>& manual, const std::optional<std::string>& automatic) {
    return manual ? Json(*manual) : optional_json(automatic);
  };
  return Json::array({table_label(table), optional_json(table.rows), format_bytes(table.total_bytes),
                      format_bytes(table.table_bytes), format_bytes(table.index_bytes), optional_json(table.dead_rows),
                      first_known(table.last_vacuum, table.last_autovacuum),
                      first_known(table.last_analyze, table.last_autoanalyze), optional_json(table.seq_scans),
                      optional_json(table.index_scans)});
}

std::string index_line(const IndexUsage& index) {
  // The primary key is tested first, so an index that is both primary and unique carries one
  // marker.
  const std::string_view marker = index.primary ? " (primary key)" : index.unique ? " (unique)" : "";
  return fmt::format("index {}: {}, {} scans{}", index.name, format_bytes(index.bytes),
                     index.scans ? std::to_string(*index.scans) : std::string("?"), marker);
}

std::string joined(const std::vector<std::string>& lines, std::string_view separator) {
  std::string text;
  for (const std::string& line : lines) text += (text.empty() ? "" : std::string(separator)) + line;
  return text;
}

bool is_code_kind(ObjectKind kind) {
  return kind == ObjectKind::function || kind == ObjectKind::procedure || kind == ObjectKind::trigger ||
         kind == ObjectKind::event;
}

// An empty list gets a line of its own, so that neither heading of the answer stands without
// content below it.
std::string dependency_lines(const std::vector<DependencyRef>& refs) {
  if (refs.empty()) return "  (none recorded)";
  std::vector<std::string> lines;
  for (const DependencyRef& ref : refs) {
    lines.push_back(
        fmt::format("  - {} {} — {}", object_kind_word(ref.object.kind), object_label(ref.object), ref.via));
  }
  return joined(lines, "\n");
}

}  // namespace

// The model's lines carry the user of each statement as well; the panel's table leaves it out.
Result<ToolCallResult> top_queries_tool(const ToolContext& context, const Json& arguments) {
  auto args = parse_tool_args<LimitArgs>(arguments);
  if (!args) return fail(std::move(args).error());
  const auto limit = static_cast<std::uint64_t>(bounded(args->limit, 10, 50));
  // The limit is at most 50 and at least 1 here, with 10 when none was given.
  auto reply = read_server(context, [limit](SqlSession& session) { return session.statement_statistics(limit); });
  if (!reply) return fail(std::move(reply).error());
  const Json columns =
      Json::array({report_column("query", "text"), report_column("calls", "int"), report_column("total ms", "float"),
                   report_column("mean ms", "float"), report_column("rows", "int"), report_column("database", "text")});
  ToolCallResult result;
  // A server that doesn't collect statistics is an answer, not an error: the reason goes to both
  // the model and the panel, whose table stays empty.
  if (!reply->available) {
    std::string reason = reply->note.value_or("Statement statistics aren't collected on this server.");
    result.text = fmt::format("No statement statistics ({}): {}", reply->source, reason);
    result.ui = report_result("Top queries", std::move(reason), Json::array(), Json::array());
    return result;
  }
  std::vector<Json> rows;
  for (const TopQuery& query : reply->queries) rows.push_back(top_query_entry(query));
  // Masks the rows in place and must run before the loop below, which builds both forms from them.
  const bool masked = redact_session_rows(context, rows, "query", kTopQueryKeptKeys);
  std::vector<std::string> lines;
  Json panel_rows = Json::array();
  // rows[at] and reply->queries[at] are the same statement, so masking must keep the number and
  // order of the rows.
  for (std::size_t at = 0; at < rows.size(); ++at) {
    lines.push_back(top_query_line(rows[at]));
    const TopQuery& query = reply->queries[at];
    // The statement comes from the masked row, never from `query`, which still holds the real
    // text; the figures can be taken from either.
    panel_rows.push_back(
        Json::array({member_or_null(rows[at], "query"), optional_json(query.calls), rounded(query.total_ms, 1),
                     rounded(query.mean_ms, 2), optional_json(query.rows), optional_json(query.database)}));
  }
  std::string text = fmt::format("Top {} statements by total time, from {}{}:\n{}", rows.size(), reply->source,
                                 reply->note ? fmt::format(" ({})", *reply->note) : std::string(), joined(lines, "\n"));
  if (masked) text += fmt::format("\n{}", kMaskedStatementsNote);
  result.text = clip_chars(text, kListTextChars);
  result.ui = report_result("Top queries", reply->source, columns, std::move(panel_rows));
  return result;
}

// A table name that isn't blank asks for one table with its indexes; without one the answer is a
// list of tables, and no index is shown.
Result<ToolCallResult> table_stats_tool(const ToolContext& context, const Json& arguments) {
  auto args = parse_tool_args<TableArg>(arguments);
  if (!args) return fail(std::move(args).error());
  std::optional<std::string> wanted;
  std::optional<TableInfo> resolved;
  if (args->table && !trim_unicode_white_space(*args->table).empty()) {
    auto table = resolve_table_arg(*context.sql, arguments);
    if (!table) return fail(std::move(table).error());
    // The name sent to the server carries the resolved schema, so a table of the same name in
    // another schema isn't meant.
    wanted = table->schema && !table->schema->empty() ? fmt::format("{}.{}", *table->schema, table->name) : table->name;
    // Moved only after the name above was built from it; the masking below needs the resolved
    // table.
    resolved = std::move(*table);
  }
  // Loaded before the statistics are read, so a policy that can't be loaded ends the call without
  // them.
  auto hidden = chat_column_gate(context);
  if (!hidden) return fail(std::move(hidden).error());
  auto stats = read_server(context, [&wanted](SqlSession& session) { return session.table_stats(wanted); });
  if (!stats) return fail(std::move(stats).error());
  const bool one_table = wanted.has_value();
  // The order of the tests matters: `resolved` has a value only when one table was asked for, and
  // front() needs a non-empty list. The index definitions are changed in place, so the model's
  // entry built below already holds the masked ones.
  const bool masked =
      one_table && !stats->empty() &&
      mask_agent_index_usage(*context.sql, *resolved, *hidden, context.connection.engine, stats->front().indexes);
  std::string text;
  std::optional<std::string> panel_text;
  if (one_table) {
    // A table can resolve and still have no statistics, so this is told in words rather than
    // returned as an error.
    if (stats->empty()) {
      text = "That table has no statistics (it may be a view).";
    } else {
      text = "Table statistics (row counts are the engine's estimate unless it counts):\n" +
             compact_json(table_stats_entry(stats->front(), true));
      std::vector<std::string> indexes;
      if (masked) text += "\n" + std::string(kSchemaMaskNote);
      for (const IndexUsage& index : stats->front().indexes) indexes.push_back(index_line(index));
      if (!indexes.empty()) panel_text = joined(indexes, "\n");
    }
  } else {
    std::vector<std::string> lines;
    // Nothing is sorted here: "largest first" rests on the order the session returns. With 75
    // tables the model gets the first 60 lines and the count 75, the panel all 75 rows.
    for (std::size_t at = 0; at < stats->size() && at < kStatsTablesShown; ++at) {
      lines.push_back(compact_json(table_stats_entry((*stats)[at], false)));
    }
    text = fmt::format("{} tables, largest first{} (row counts are the engine's estimates):\n{}", stats->size(),
                       stats->size() > kStatsTablesShown ? " — the first 60" : "", joined(lines, "\n"));
  }
  Json rows = Json::array();
  for (const TableStats& table : *stats) rows.push_back(table_stats_row(table));
  Json columns = Json::array();
  // The names and types match table_stats_row position by position; sizes are text because they
  // are already formatted.
  for (const auto& [name, type] :
       std::initializer_list<std::pair<std::string_view, std::string_view>>{{"table", "text"},
                                                                            {"rows", "int"},
                                                                            {"total", "text"},
                                                                            {"table size", "text"},
                                                                            {"index size", "text"},
                                                                            {"dead rows", "int"},
                                                                            {"last vacuum", "text"},
                                                                            {"last analyze", "text"},
                                                                            {"seq scans", "int"},
                                                                            {"index scans", "int"}}) {
    columns.push_back(report_column(name, type));
  }
  ToolCallResult result;
  result.text = clip_chars(text, kListTextChars);
  result.ui = report_result(one_table ? "Table statistics" : "Tables by size", std::move(panel_text),
                            std::move(columns), std::move(rows));
  return result;
}

// The model's list stops at 500 objects while its heading gives the full number of matches; the
// panel gets a row for each match.
Result<ToolCallResult> list_routines_tool(const ToolContext& context, const Json& arguments) {
  auto args = parse_tool_args<QueryArg>(arguments);
  if (!args) return fail(std::move(args).error());
  // A missing or blank query leaves the filter empty, which lets every routine through. " Tax "
  // becomes "tax" and finds "calc_TAX"; only the object's name is searched, not its schema.
  const std::string filter = unicode_lower(trim_unicode_white_space(args->query.value_or("")));
  auto objects = read_server(context, [](SqlSession& session) { return session.list_objects(); });
  if (!objects) return fail(std::move(objects).error());
  // Pointers into `objects`, which must therefore stay unchanged until the rows are built.
  std::vector<const DbObject*> matches;
  for (const DbObject& object : *objects) {
    if (!is_code_kind(object.kind)) continue;
    if (!filter.empty() && unicode_lower(object.name).find(filter) == std::string::npos) continue;
    matches.push_back(&object);
  }
  std::string text;
  if (matches.empty()) {
    text = fmt::format("No functions, procedures, triggers or events{} in this database.",
                       filter.empty() ? std::string() : fmt::format(" matching “{}”", filter));
  } else {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < matches.size() && at < kListedRoutines; ++at) {
      lines.push_back(fmt::format("{} — {}", object_label(*matches[at]), object_kind_word(matches[at]->kind)));
    }
    text = fmt::format("{} code objects{}:\n{}\nRead one with get_ddl.", matches.size(),
                       matches.size() > kListedRoutines ? " (the first 500)" : "", joined(lines, "\n"));
  }
  Json rows = Json::array();
  for (const DbObject* object : matches) {
    rows.push_back(Json::array({object_label(*object), object_kind_word(object->kind)}));
  }
  ToolCallResult result;
  result.text = clip_chars(text, kListTextChars);
  result.ui = report_result("Routines", std::nullopt, text_columns({"object", "kind"}), std::move(rows));
  return result;
}

// Looks for a piece of text in the stored definitions and shows the matching lines under each
// object. The checks on the term come before the policy and the server are asked.
Result<ToolCallResult> find_references_tool(const ToolContext& context, const Json& arguments) {
  auto args = parse_tool_args<RefArgs>(arguments);
  if (!args) return fail(std::move(args).error());
  const std::string term(trim_unicode_white_space(args->term));
  // Counts characters, not bytes: a single "é" is two bytes long and still refused.
  if (count_chars(term) < 2) return fail(AppError::query("give at least two characters to look for"));
  if (count_chars(term) > 200) return fail(AppError::query("the text to look for is longer than 200 characters"));
  // The term was trimmed first, so a line break at either end does no harm; only one inside the
  // text is refused, since matches are shown line by line.
  if (term.find_first_of("\r\n") != std::string::npos) {
    return fail(AppError::query("look for text within one line (no line breaks)"));
  }
  const auto limit = static_cast<std::uint64_t>(bounded(args->limit, 50, 200));
  auto hidden = chat_column_gate(context);
  if (!hidden) return fail(std::move(hidden).error());
  bool masked = false;
  // The masking happens inside the read, so the matches come back already masked and both forms
  // below can use them directly. `masked` is set through the captured reference and may be tested
  // only after the read.
  auto found = read_server(context, [&](SqlSession& session) {
    return agent_definition_matches(session, term, limit, *hidden, context.connection.engine, masked);
  });
  if (!found) return fail(std::move(found).error());
  const std::vector<DefinitionMatch>& matches = *found;
  std::string text;
  if (matches.empty()) {
    text = fmt::format("No view, routine or trigger definition contains “{}”.", term);
  } else {
    std::vector<std::string> blocks;
    for (const DefinitionMatch& match : matches) {
      std::string block = fmt::format("- {} {}", object_kind_word(match.object.kind), object_label(match.object));
      // Each line is cut to 200 characters for the model; the panel's row gets the lines whole.
      for (const std::string& line : match.lines) block += "\n    " + clip_chars(line, kReferenceLineChars);
      blocks.push_back(std::move(block));
    }
    // A full list can't tell whether more would follow, so the hint also appears when exactly the
    // limit was found: 50 matches at the default of 50.
    text =
        fmt::format("{} object{} whose definition contains “{}”{}:\n{}", matches.size(), matches.size() == 1 ? "" : "s",
                    term, matches.size() >= limit ? " (limit reached — narrow the term)" : "", joined(blocks, "\n"));
  }
  if (masked) text += "\n" + std::string(kSchemaMaskNote);
  Json rows = Json::array();
  for (const DefinitionMatch& match : matches) {
    rows.push_back(
        Json::array({object_label(match.object), object_kind_word(match.object.kind), joined(match.lines, "\n")}));
  }
  ToolCallResult result;
  result.text = clip_chars(text, kListTextChars);
  result.ui = report_result(fmt::format("References to “{}”", clip_chars(term, kTitleTermChars)), std::nullopt,
                            text_columns({"object", "kind", "lines"}), std::move(rows));
  return result;
}

// Both directions are read in one call and shown as two sections for the model, but as one table
// for the panel, where the first column tells them apart.
Result<ToolCallResult> get_dependencies_tool(const ToolContext& context, const Json& arguments) {
  auto args = parse_tool_args<ObjArgs>(arguments);
  if (!args) return fail(std::move(args).error());
  auto objects = resolve_object_arg(context, *args);
  if (!objects) return fail(std::move(objects).error());
  // Several matches are refused instead of picking one, so the read below concerns a single
  // object. The lambda holds a reference into `objects`, which outlives the call.
  if (objects->size() > 1) return fail(ambiguous_name_error(*objects));
  const DbObject& object = objects->front();
  auto links = read_server(context, [&object](SqlSession& session) { return session.object_dependencies(object); });
  if (!links) return fail(std::move(links).error());
  const std::string label = object_label(object);
  std::string text = fmt::format("{} {}\nDepends on:\n{}\nReferenced by:\n{}", object_kind_word(object.kind), label,
                                 dependency_lines(links->depends_on), dependency_lines(links->referenced_by));
  // The note is part of the model's text and is also given to the panel beside the table.
  if (links->note) text += "\nNote: " + *links->note;
  Json rows = Json::array();
  // The lists are taken by pointer, so they aren't copied; the type written out on the first pair
  // lets the second be given in short form.
  for (const auto& [direction, refs] :
       {std::pair<std::string_view, const std::vector<DependencyRef>*>{"depends on", &links->depends_on},
        {"referenced by", &links->referenced_by}}) {
    for (const DependencyRef& ref : *refs) {
      rows.push_back(Json::array({direction, object_label(ref.object), object_kind_word(ref.object.kind), ref.via}));
    }
  }
  ToolCallResult result;
  result.text = clip_chars(text, kDependencyTextChars);
  result.ui = report_result(fmt::format("Dependencies of {}", label), links->note,
                            text_columns({"direction", "object", "kind", "how"}), std::move(rows));
  return result;
}

}  // namespace pelmar
