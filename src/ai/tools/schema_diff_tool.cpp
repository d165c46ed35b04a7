/*
 * Compares two SQL connections of the chat and answers with a summary, warnings, a migration and a
 * down script. run_schema_diff resolves both sides, reads each schema behind that side's own
 * hidden-column gate, and diffs the real texts. Each plan item is then rewritten in place with its
 * masked text, and only after that are the scripts printed, so they and the summary take their
 * masking from the items. One `masked` flag gathers whether a schema mask changed something and
 * adds the note at the end.
 */
#include "ai/tools/schema_diff_tool.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "ai/secrets/agent_text.hpp"
#include "ai/secrets/secret_masking.hpp"
#include "ai/tools/agent_schema_reads.hpp"
#include "ai/tools/chat_map.hpp"
#include "ai/tools/tool_args.hpp"
#include "ai/tools/tool_catalogue.hpp"
#include "diff/plan.hpp"
#include "diff/schema_diff.hpp"
#include "drivers/mod/driver.hpp"
#include "gate/policy/policy_loading.hpp"
#include "gate/redact/hidden_columns.hpp"
#include "gate/redact/schema_text_mask.hpp"
#include "records/server_info.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

using Json = nlohmann::json;

// Both limits cut the model's text only; the panel gets the migration at full length.
constexpr std::size_t kMigrationChars = 30000;
constexpr std::size_t kDownChars = 15000;

// A diff is made from both sides' real texts, and what it shows passes the
// masks: a migration statement holds the source's texts, a down statement the
// target's, a summary or warning both; the masked names of either side go
// from every text.
using DiffSides = std::array<const AgentSchemaForDiff*, 2>;

// The masked names of both sides are replaced first, then the schema texts by the rules of each
// owner, and secrets last. Every step works on the result of the one before, so with two owners
// the second sees what the first left.
std::string shown_text(const DiffSides& sides, const std::vector<const AgentSchemaForDiff*>& owners, Engine engine,
                       std::string_view text, bool& masked) {
  std::string shown(text);
  for (const AgentSchemaForDiff* side : sides) shown = mask_names(shown, side->masked_names, masked);
  for (const AgentSchemaForDiff* owner : owners) shown = shown_schema_text(*owner, engine, shown, masked);
  return mask_secrets(shown);
}

// A summary or warning: prose around SQL, whose apostrophes inside words
// ("aren't") are no quotes for the literal mask.
std::string shown_prose(const DiffSides& sides, Engine engine, std::string_view text, bool& masked) {
  std::string prose(text);
  // Starts at the second character and stops before the last, so both neighbours exist; an empty
  // text never enters the loop. In "aren't" the mark stands between n and t and is replaced, while
  // the quotes of DEFAULT 'abc' have a letter on one side only and stay for the literal mask.
  for (std::size_t at = 1; at + 1 < prose.size(); ++at) {
    if (prose[at] == '\'' && is_ascii_letter(prose[at - 1]) && is_ascii_letter(prose[at + 1])) {
      // The new mark is three bytes in UTF-8, so the text grows; the size is read again on each
      // round, and the added bytes are not apostrophes.
      prose.replace(at, 1, "\u2019");
    }
  }
  return shown_text(sides, {sides[0], sides[1]}, engine, prose, masked);
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string joined;
  for (const std::string& line : lines) {
    if (!joined.empty()) joined += '\n';
    joined += line;
  }
  return joined;
}

// A statement whose text the mask changed can't be run as shown: it stands as
// a manual step, commented out, in both scripts of its change, so the down
// script undoes only what the migration runs.
std::string masked_manual_step(std::string_view summary, std::string_view shown) {
  // Control characters are blanked because a line break inside the summary would end the comment
  // and leave the rest standing as SQL. The summary goes in as given, so the caller must have
  // masked it already.
  std::string out = "-- manual: " + blank_control_chars(summary) +
                    " \u2014 its text holds values the redaction policy masks, so it isn't offered to run; write it "
                    "from the source's own definition";
  std::size_t start = 0;
  // `<=` lets the last line through even when it is empty. "a\nb" has size 3: the rounds start at
  // 0 and 2, and the next start, 4, ends the loop. An empty text still gives one comment line.
  while (start <= shown.size()) {
    const std::size_t line_end = std::min(shown.find('\n', start), shown.size());
    out += "\n-- " + blank_control_chars(shown.substr(start, line_end - start));
    start = line_end + 1;
  }
  return out;
}

// Works in two passes, because a mask in any runnable statement of either script turns all
// runnable ones of the change into manual steps. The first pass masks and finds out whether that
// happened; only then can the second write the statements back.
void show_plan_item(PlanItem& item, const DiffSides& sides, Engine engine, bool& masked) {
  // Comes first because the manual steps below repeat the summary and must get its masked form.
  item.summary = shown_prose(sides, engine, item.summary, masked);
  for (std::string& warning : item.warnings) warning = shown_prose(sides, engine, warning, masked);
  bool runnable_masked = false;
  std::vector<std::string> shown_up;
  std::vector<std::string> shown_down;
  for (auto* list : {&item.up, &item.down}) {
    auto& shown = list == &item.up ? shown_up : shown_down;
    const AgentSchemaForDiff* owner = list == &item.up ? sides[0] : sides[1];
    for (const PlanStatement& statement : *list) {
      // A flag of its own for each statement: `masked` may already be true from an earlier text
      // and would make this one look changed.
      bool changed = false;
      shown.push_back(shown_text(sides, {owner}, engine, statement.sql, changed));
      // A text without statement lines has nothing to run, so a mask in it doesn't make the change
      // manual.
      if (changed && has_statement_lines(statement.sql)) runnable_masked = true;
      masked = masked || changed;
    }
  }
  for (auto* list : {&item.up, &item.down}) {
    const auto& shown = list == &item.up ? shown_up : shown_down;
    for (std::size_t at = 0; at < list->size(); ++at) {
      PlanStatement& statement = (*list)[at];
      const bool runs = has_statement_lines(statement.sql);
      // With two runnable up statements and one masked down statement, all three are commented
      // out; a text without statement lines keeps its shown form.
      statement.sql = runnable_masked && runs ? masked_manual_step(item.summary, shown[at]) : shown[at];
    }
  }
  // Set but never cleared here, so a change that the diff itself marked manual stays so.
  if (runnable_masked) item.manual = true;
}

// The hidden columns of the side's own connection, read through its own
// catalog cache and time limit.
Result<HiddenColumns> side_column_gate(const ToolContext& context, const ChatConnection& side) {
  // Compares addresses, not ids: resolve_chat_connection returns the address of the context's own
  // record for the chat's connection, and its gate then uses the context as it is, cache included.
  if (side.connection == &context.connection) return chat_column_gate(context);
  ToolContext own = context;
  own.connection = *side.connection;
  own.sql = side.sql;
  // Without a cache of its own the side gets a new one; keeping the copied pointer would mix its
  // policy with that of the chat's connection.
  own.policy_cache = side.policy_cache ? side.policy_cache : std::make_shared<PolicyCache>();
  own.read_limit = assistant_policy_limit(side.connection->assistant.timeout_secs);
  // The copied map services came with the chat's context, so they are left out for another
  // connection.
  own.map_services = nullptr;
  return chat_column_gate(own);
}

}  // namespace

Result<ChatConnection> resolve_chat_connection(const ToolContext& context, const std::optional<std::string>& name) {
  const std::string_view wanted = name ? trim_unicode_white_space(*name) : std::string_view();
  const auto matches = [wanted](const ConnectionConfig& connection) {
    return connection.id == wanted || equals_ignoring_ascii_case(connection.name, wanted);
  };
  // The cache stays null, since side_column_gate uses the context's own for this side. The record
  // is returned as a pointer into the context, which must outlive the result.
  if (wanted.empty() || matches(context.connection)) return ChatConnection{&context.connection, context.sql};
  for (const AddedConnection& added : context.added) {
    // An added connection that isn't live, or is live without a SQL driver, still resolves; its
    // `sql` then tests false and run_schema_diff refuses it.
    if (!matches(added.config)) continue;
    // The driver is shared with its live connection, which stays open while the call holds it.
    return ChatConnection{&added.config,
                          added.live ? std::shared_ptr<SqlDriver>(added.live, added.live->sql()) : nullptr,
                          added.cache ? added.cache : std::make_shared<PolicyCache>()};
  }
  return fail(AppError::query("connection must be this chat's connection or one the user added to this chat."));
}

Result<ToolCallResult> run_schema_diff(const ToolContext& context, const Json& arguments) {
  auto args = parse_tool_args<DiffArgs>(arguments);
  if (!args) return fail(std::move(args).error());
  auto source = resolve_chat_connection(context, args->source);
  if (!source) return fail(std::move(source).error());
  auto target = resolve_chat_connection(context, args->target);
  if (!target) return fail(std::move(target).error());
  // Compared by id after both are resolved, so naming one connection by its id and once by its
  // name is caught, as is a blank target beside a missing source.
  if (source->connection->id == target->connection->id) {
    return fail(
        AppError::query("source and target are the same connection: add another one to the chat to compare with"));
  }
  if (!source->sql || !target->sql) return fail(AppError::query("schema_diff needs two SQL connections"));

  const ChatConnection* chat_sides[2] = {&*source, &*target};
  HiddenColumns gates[2];
  AgentSchemaForDiff schemas[2];
  for (int side = 0; side < 2; ++side) {
    auto gate = side_column_gate(context, *chat_sides[side]);
    if (!gate) return fail(std::move(gate).error());
    gates[side] = std::move(*gate);
    auto schema = agent_schema_for_diff(*context.runtime, *chat_sides[side]->sql, gates[side],
                                        chat_sides[side]->connection->engine);
    if (!schema) return fail(std::move(schema).error());
    schemas[side] = std::move(*schema);
    // Set after the move, which would overwrite it. It points into `gates`, so that array must
    // stay in place until the last text is masked.
    schemas[side].hidden = &gates[side];
  }

  SqlDriver& target_driver = *target->sql;
  DiffOptions options;
  options.source_objects = std::move(schemas[0].actual.objects);
  options.target_objects = std::move(schemas[1].actual.objects);
  options.source_engine = source->sql->engine();
  options.target_engine = target_driver.engine();
  options.include_drops = args->include_drops;
  // Only this engine is asked for its version; one that can't be read counts as not accepting
  // CREATE OR ALTER.
  if (options.target_engine == SqlEngine::mssql) {
    auto version = target_driver.server_version();
    options.create_or_alter = version && accepts_create_or_alter(*version);
  }
  SchemaDiff diff = diff_schemas(schemas[0].actual.tables, schemas[1].actual.tables, options);
  const DiffSides sides{&schemas[0], &schemas[1]};
  // The target's engine serves the masks of both sides, as the scripts are written for the target.
  const Engine engine = target->connection->engine;
  bool masked = false;
  // The warnings of the items stand at the end of diff.warnings, so their count tells where the
  // notes stop: 5 warnings with 3 from items leave the first 2 as notes.
  std::size_t item_warnings = 0;
  for (PlanItem& item : diff.items) {
    item_warnings += item.warnings.size();
    show_plan_item(item, sides, engine, masked);
  }
  // The diff's own notes head its warnings, before those of the items.
  std::vector<std::string> notes(
      diff.warnings.begin(), diff.warnings.begin() + static_cast<std::ptrdiff_t>(diff.warnings.size() - item_warnings));
  for (std::string& note : notes) note = shown_prose(sides, engine, note, masked);
  // Built again from the masked notes and items, because diff.warnings still holds the unmasked
  // texts.
  std::vector<std::string> warnings = notes;
  std::vector<std::string> summary;
  for (const PlanItem& item : diff.items) {
    warnings.insert(warnings.end(), item.warnings.begin(), item.warnings.end());
    summary.push_back(item.action == "drop" && !item.selected ? item.summary + " (drop excluded)" : item.summary);
  }
  // Must follow show_plan_item, since the scripts print the statements as the items now hold them.
  // The notes go into the migration only.
  std::string migration =
      migration_script_text(diff.items, std::nullopt, options.target_engine, PlanDirection::up, notes);
  const std::string down =
      migration_script_text(diff.items, std::nullopt, options.target_engine, PlanDirection::down, {});
  const std::string& source_name = source->connection->name;
  const std::string& target_name = target->connection->name;
  ToolCallResult result;
  // The count includes drops that were left out, which the summary marks; "the schemas match"
  // appears only without a single item.
  result.text = fmt::format(
      "{} → {}: {} change(s){}\n\nSUMMARY\n{}\n\nWARNINGS\n{}\n\nMIGRATION\n{}\n\nDOWN SCRIPT\n{}", source_name,
      target_name, diff.items.size(), diff.items.empty() ? " — the schemas match" : "", join_lines(summary),
      join_lines(warnings), clip_chars(migration, kMigrationChars), clip_chars(down, kDownChars));
  if (masked) result.text += "\n\n" + std::string(kSchemaMaskNote);
  // Moves the migration away, so it comes after the model's clipped copy was made.
  result.ui = Json{{"kind", "code"},
                   {"title", fmt::format("Schema diff: {} → {}", source_name, target_name)},
                   {"language", "sql"},
                   {"text", std::move(migration)}};
  return result;
}

// Only the target is required: a missing source resolves to the chat's connection.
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
