/*
 * Answers one tool call that starts at a single row and walks to related rows, then writes what it
 * found as text. The run checks its arguments, loads the chat's map and column gate, and reads the
 * rows once. It returns that map and gate together with a deferred answer. When the answer is
 * asked for, it compares the settings used for reading with those in force by then, and filters
 * and masks the rows again if they differ. Only then is the text built, masked for secrets,
 * clipped and passed through the agent view.
 */
#include "ai/tools/map_follow_tool.hpp"

#include <fmt/format.h>

#include "ai/secrets/agent_text.hpp"
#include "ai/secrets/secret_masking.hpp"
#include "ai/tools/chat_map.hpp"
#include "ai/tools/map_tools.hpp"
#include "ai/tools/tool_catalogue.hpp"
#include "datamap/build/build_map.hpp"
#include "datamap_cmd/follow.hpp"
#include "datamap_cmd/map_frame.hpp"
#include "datamap_cmd/row_reads.hpp"
#include "gate/redact/redaction_policy.hpp"
#include "gate/redact/result_masking.hpp"
#include "storymap/map_parts.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

using Json = nlohmann::json;

// The order is a contract: FollowArgs::from reads the values by position, so a field added or
// moved here must be added or moved there too.
constexpr ArgField kFollowFields[] = {{"table", ArgKind::string, ArgPresence::required},
                                      {"key", ArgKind::object, ArgPresence::required},
                                      {"depth", ArgKind::u8, ArgPresence::optional},
                                      {"include_observed", ArgKind::boolean, ArgPresence::optional}};

std::string name_of_node(const DataMap& map, const std::string& id) {
  const MapNode* node = find_node(map, id);
  return node == nullptr ? id : node->name;
}

// Strings go out without JSON quotes; other cells use their JSON form, so a null cell reads as
// null.
std::string cell_text(const Json& cell) { return cell.is_string() ? cell.get<std::string>() : cell.dump(); }

// No total means the count stopped at its cap. With 20 rows listed of 57 and more set, this gives
// "20 of 57"; without more it gives just the total. A negative total counts as 0, since the cast
// to unsigned would turn it into a huge number.
std::string row_count_text(const FollowedTable& entry) {
  const std::size_t listed = entry.rows.size();
  if (!entry.total) return fmt::format("{} of 100,000+", listed);
  const std::string total = format_thousands(static_cast<std::uint64_t>(std::max<std::int64_t>(*entry.total, 0)));
  return entry.more ? fmt::format("{} of {}", listed, total) : total;
}

std::string hop_text(const FollowedTable& entry) {
  if (entry.hop == 0) return "start";
  return fmt::format("hop {} ({} via {})", entry.hop, entry.direction, entry.via);
}

// The gate's own failure says "nothing was read"; the follow says what it didn't do.
AppError follow_failure(AppError error) {
  // The match is on the message text, so any other error passes through unchanged.
  if (error.message == kGateUnreadable) return AppError::query(std::string(kFollowGateUnreadable));
  return error;
}

}  // namespace

const ArgShape& FollowArgs::shape() {
  static constexpr ArgShape kShape{"FollowArgs", kFollowFields};
  return kShape;
}

// A value that is absent or of another kind leaves the member at its default.
FollowArgs FollowArgs::from(ArgValues values) {
  FollowArgs args;
  if (values[0] && values[0]->is_string()) args.table = values[0]->get<std::string>();
  if (values[1] && values[1]->is_object()) {
    // The JSON object iterates its keys in sorted order, so key columns arrive by name, not in the
    // order they were sent.
    for (const auto& [column, value] : values[1]->items()) args.key.emplace_back(column, value);
  }
  if (values[2] && values[2]->is_number_integer()) args.depth = values[2]->get<std::uint8_t>();
  if (values[3] && values[3]->is_boolean()) args.include_observed = values[3]->get<bool>();
  return args;
}

std::string followed_rows_text(const DataMap& map, const FollowResult& result) {
  // The start table is in the list but was not reached by a hop, so four tables read as "Followed
  // 3". The empty check keeps the unsigned subtraction from wrapping.
  const std::size_t reached = result.tables.empty() ? 0 : result.tables.size() - 1;
  std::string text = fmt::format("Followed {} from one row of {}.", reached, name_of_node(map, result.start));
  for (const FollowedTable& entry : result.tables) {
    text +=
        fmt::format("\n\n## {} — {} row(s), {}", name_of_node(map, entry.node), row_count_text(entry), hop_text(entry));
    text += "\n\ncolumns: " + join_texts(entry.columns, ", ");
    for (const auto& row : entry.rows) {
      std::vector<std::string> cells;
      cells.reserve(row.size());
      for (const Json& cell : row) cells.push_back(cell_text(cell));
      text += "\n- " + join_texts(cells, " | ");
    }
    if (!entry.masked.empty()) text += "\n(masked by the user's policy: " + join_texts(entry.masked, ", ") + ")";
  }
  if (!result.stopped.empty()) text += "\n\nStopped: " + join_texts(result.stopped, "; ");
  return text;
}

// Applies a newer gate and map to rows already read, without reading again. It can only take away:
// tables go first, then columns, then values are masked. The result is taken by value because its
// cells are moved out.
FollowResult followed_under(FollowResult result, const HiddenColumns& gate, const DataMap& view) {
  const std::size_t tables = result.tables.size();
  std::erase_if(result.tables, [&](const FollowedTable& entry) {
    const MapNode* node = find_node(view, entry.node);
    return node == nullptr || !is_readable_object(gate, node->name);
  });
  // The note gives no table names, so it doesn't reveal what was withheld.
  if (result.tables.size() != tables) result.stopped.emplace_back("tables the settings now withhold were left out");
  const RedactionPolicy policy{gate.redact, gate.allow, gate.data_mode};
  const auto hidden = [&](const std::string& column) { return is_hidden_column(gate, column); };
  for (FollowedTable& entry : result.tables) {
    std::vector<std::string> columns;
    std::vector<std::vector<Json>> rows(entry.rows.size());
    // Going column by column keeps names and cells aligned. With id, email, city and email hidden,
    // the names become id, city and each row keeps cells 0 and 2. The size check skips cells a
    // short row lacks.
    for (std::size_t at = 0; at < entry.columns.size(); ++at) {
      if (hidden(entry.columns[at])) continue;
      columns.push_back(entry.columns[at]);
      for (std::size_t row = 0; row < entry.rows.size(); ++row) {
        if (at < entry.rows[row].size()) rows[row].push_back(std::move(entry.rows[row][at]));
      }
    }
    if (columns.size() != entry.columns.size()) entry.query.reset();
    // Copied after hidden columns are gone and before masking, so the comparison below sees the
    // same shape and finds just what masking changed.
    const std::vector<std::vector<Json>> before = rows;
    (void)redact_result(policy, std::nullopt, columns, rows);
    // A column hidden by now must also leave this list, or the answer would still print its name.
    // Other names stay, as nothing here restores a masked value.
    std::erase_if(entry.masked, hidden);
    for (std::string& column : changed_columns(columns, before, rows)) {
      if (std::ranges::find(entry.masked, column) == entry.masked.end()) entry.masked.push_back(std::move(column));
    }
    entry.columns = std::move(columns);
    entry.rows = std::move(rows);
  }
  return result;
}

Result<MapToolWork> run_map_follow(const ToolContext& context, const Json& arguments) {
  auto args = parse_tool_args<FollowArgs>(arguments);
  if (!args) return fail(std::move(args).error());
  auto view = chat_map(context);
  if (!view) return fail(follow_failure(std::move(view).error()));
  auto start = resolve_table_name(**view, args->table);
  if (!start) return fail(std::move(start).error());
  // Only success matters here: unreadable settings end the call before any row is read.
  auto settings = chat_connection_settings(context);
  if (!settings) return fail(std::move(settings).error());
  auto gate = chat_column_gate(context);
  if (!gate) return fail(follow_failure(std::move(gate).error()));

  FollowLimits limits;
  limits.options.depth = args->depth;
  limits.options.include_observed = args->include_observed;
  (void)limits.options.after_read();
  limits.enter_hidden_tables = true;
  auto result = follow_row(chat_map_reads(context), *gate, **view, FollowStart{*start, std::move(args->key)}, limits);
  if (!result) return fail(std::move(result).error());

  // The map and gate are moved only now because the follow above still reads them through
  // references.
  ChatMapView used{std::move(*view), std::move(*gate)};
  // The answer owns copies of the view and the rows but holds the context by reference, so the
  // context must outlive it.
  MapAnswer answer = [&context, used, result = std::move(*result)](const ChatMapView& under) -> Result<ToolCallResult> {
    const FollowResult shown = same_settings(used, under) ? result : followed_under(result, under.gate, *under.view);
    ToolCallResult followed;
    // Secrets are masked before clipping, since a cut through the middle of one could leave a
    // piece the masking no longer recognises.
    followed.text = clip_chars(mask_secrets(followed_rows_text(*under.view, shown)), kFollowTextChars);
    const MapNode* first = find_node(*under.view, shown.start);
    const std::size_t reached = shown.tables.empty() ? 0 : shown.tables.size() - 1;
    followed.ui = Json{{"kind", "summary"},
                       {"text", fmt::format("followed one row of {} through {} table(s)",
                                            first == nullptr ? std::string() : first->name, reached)}};
    return through_agent_view(std::move(followed), context, under);
  };
  return MapToolWork{std::move(used), std::move(answer)};
}

// The argument names must match kFollowFields. The limits and defaults in the descriptions are
// plain text, so a change to the real ones has to be repeated here.
Json map_follow_definition() {
  return tool_spec(
      "map_follow",
      "Follow one real row through the tables it touches: from the row with this key (every column of its primary or "
      "a unique key), the rows of its parents and children over declared foreign keys, declared links and verified "
      "links (never naming guesses). Returns each table with its row count (capped) and up to 20 rows, values "
      "masked by the user's policy, hidden columns left out. Read-only.",
      Json{{"table", tool_argument("string", "A table id from map_search, or the table's name")},
           {"key", tool_argument("object", "Key column → value, e.g. {\"id\": 4812}")},
           {"depth", tool_argument("integer", "Hops, 1 to 4 (default 2)")},
           {"include_observed",
            tool_argument("boolean", "Also walk links seen only in statistics or history (default false)")}},
      {"table", "key"});
}

}  // namespace pelmar
