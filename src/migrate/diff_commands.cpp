/*
 * Compares two schemas, each read from a live connection or a baseline snapshot, and turns the
 * differences into a migration script and a down script. diff_schema brings both sides into one
 * shape, builds the plan, adds warnings and keeps the plan's items in DiffResults under the
 * calling window's owner. diff_script later finds them by the returned id, checks the selected
 * statements in both directions and issues the tokens that diff_apply spends. The scripts thus
 * come from the kept plan, not from SQL sent back by the caller.
 */
#include "migrate/diff_commands.hpp"

#include <algorithm>
#include <utility>

#include "code_objects/object_script.hpp"
#include "commands/command_guards.hpp"
#include "datamap/map_store.hpp"
#include "datamap_cmd/contract_warnings.hpp"
#include "datamap_cmd/map_frame.hpp"
#include "diff/schema_diff.hpp"
#include "dispatch/app_handle.hpp"
#include "dispatch/window_labels.hpp"
#include "migrate/diff_apply.hpp"
#include "migrate/risk_preview.hpp"
#include "migrate/snapshot_commands.hpp"
#include "records/copy_sources.hpp"
#include "records/server_info.hpp"
#include "script/manual_review.hpp"
#include "script/object_scripts.hpp"
#include "sql_text/quoting.hpp"
#include "typemap/typemap_file.hpp"

namespace pelmar {

namespace {

constexpr std::string_view kBaselineWhy =
    "the definition comes from a baseline file: it isn't applied — run it from a query tab";
// Added once per plan, while kBaselineWhy goes into the text of each statement that is replaced.
constexpr std::string_view kBaselineNote =
    "Views, routines and triggers from a baseline file aren't applied: their text comes from the file. Run them "
    "from a query tab if you want them.";

// One side of the comparison in the same form whatever its origin. An empty connection marks a
// baseline side, and diff_schema branches on that. create_or_alter stays true unless a SQL Server
// connection says otherwise.
struct DiffSideSchema {
  std::vector<TableSnap> tables;
  std::vector<ObjectSnap> objects;
  std::optional<std::string> connection;
  bool create_or_alter = true;
  SqlEngine engine = SqlEngine::postgres;
};

// The id is looked up within the calling window's scope. A connection without a SQL driver is
// refused before anything is read from it.
Result<DiffSideSchema> read_connection_side(const CallingWindow& window, AppHandle& app,
                                            const ConnectionRegistry& registry, const std::string& id) {
  auto connection = get_connection(registry, scoped_key(window, id));
  if (!connection) return fail(std::move(connection).error());
  SqlDriver* driver = (*connection)->sql();
  if (driver == nullptr) return fail(AppError::query("schema diff needs SQL connections"));
  DiffSideSchema side;
  side.engine = driver->engine();
  // Only SQL Server needs its version asked. If the version can't be read the diff still goes on,
  // with create_or_alter false, as for a server that doesn't accept the form.
  if (side.engine == SqlEngine::mssql) {
    auto version = driver->server_version();
    side.create_or_alter = version && accepts_create_or_alter(*version);
  }
  auto schema = snapshot_schema(app.runtime(), *driver);
  if (!schema) return fail(std::move(schema).error());
  side.tables = std::move(schema->tables);
  side.objects = std::move(schema->objects);
  side.connection = id;
  return side;
}

// No database is touched; the file's drop statements are never used.
DiffSideSchema read_baseline_side(const SchemaSnapshot& snapshot) {
  DiffSideSchema side;
  side.tables = snapshot.tables;
  side.engine = snapshot.engine;
  const Engine engine = dialect_for(snapshot.engine).engine;
  for (const ObjectSnap& object : snapshot.objects) {
    // Rebuilt from the object's identity and the snapshot's engine. If no drop can be built, the
    // object is kept without one and the side doesn't fail.
    auto drop = object_drop_statement(object.object, engine, std::nullopt);
    side.objects.push_back(ObjectSnap{object.object, object.definition,
                                      drop ? std::optional<std::string>(*drop) : std::nullopt, object.sql_mode});
  }
  return side;
}

// Anything that isn't a snapshot must be a connection, since std::get throws on another
// alternative.
Result<DiffSideSchema> read_diff_side(const CallingWindow& window, AppHandle& app, const ConnectionRegistry& registry,
                                      const DiffSide& side) {
  if (const auto* snapshot = std::get_if<DiffSide::Snapshot>(&side.value))
    return read_baseline_side(snapshot->snapshot);
  return read_connection_side(window, app, registry, std::get<DiffSide::Connection>(side.value).id);
}

// The target's domain contracts the plan would drop or alter; its map is read only with two domains or more.
void add_contract_warnings(const CallingWindow& window, AppHandle& app, const std::string& target,
                           SchemaDiffReply& plan) {
  // Looked up here instead of being declared as command state, so the diff also works without a
  // map store. Missing or unreadable domains end the step silently, while a map that can't be read
  // leaves a warning. None of these fails the diff.
  auto store = managed<MapStore>(app);
  if (!store) return;
  auto domains = load_domains(store->get(), target);
  if (!domains || domains->size() < 2) return;
  auto frame = map_for_command(window, app, target, false);
  if (!frame) {
    plan.warnings.emplace_back(kContractsUnchecked);
    return;
  }
  for (std::string& warning : domain_contract_warnings(*domains, *frame->map, plan.items)) {
    plan.warnings.push_back(std::move(warning));
  }
}

// A side given in full wins over a bare connection id.
std::optional<DiffSide> chosen_side(std::optional<DiffSide> side, const std::optional<std::string>& id) {
  if (side) return side;
  if (id) return DiffSide{DiffSide::Connection{*id}};
  return std::nullopt;
}

Result<SchemaDiffReply> diff_schema(std::optional<DiffSide> given_source, std::optional<DiffSide> given_target,
                                    std::optional<std::string> source_id, std::optional<std::string> target_id,
                                    bool include_drops, CallingWindow window, AppHandle& app,
                                    ConnectionRegistry& registry, DiffResults& results, TypemapStore& typemap) {
  // Both choices are checked before either side is read, so a missing target is reported without
  // first snapshotting the source.
  const std::optional<DiffSide> source = chosen_side(std::move(given_source), source_id);
  if (!source) return fail(AppError::query("choose a source"));
  const std::optional<DiffSide> target = chosen_side(std::move(given_target), target_id);
  if (!target) return fail(AppError::query("choose a target"));
  auto from = read_diff_side(window, app, registry, *source);
  if (!from) return fail(std::move(from).error());
  auto to = read_diff_side(window, app, registry, *target);
  if (!to) return fail(std::move(to).error());

  std::vector<std::string> warnings;
  DiffOptions options;
  // Load warnings are collected separately because the plan doesn't exist yet, and they are
  // appended once it does.
  if (auto path = typemap_path(typemap)) options.type_overrides = load_typemap_or_warn(*path, warnings);
  options.source_objects = std::move(from->objects);
  options.target_objects = std::move(to->objects);
  options.source_engine = from->engine;
  options.target_engine = to->engine;
  options.include_drops = include_drops;
  // Taken from the target alone, because that is where the migration would run.
  options.create_or_alter = to->create_or_alter;
  SchemaDiffReply plan = diff_schemas(from->tables, to->tables, options);
  plan.warnings.insert(plan.warnings.end(), warnings.begin(), warnings.end());
  if (to->connection) add_contract_warnings(window, app, *to->connection, plan);
  // Depends on the source only, since the definitions to create come from there. It runs after the
  // other warnings are added, because it rebuilds the reply and carries them over.
  if (!from->connection) plan = baseline_object_notes(std::move(plan), to->engine);

  // Kept last, so that diff_script works on the items as rewritten for a baseline. Keeping them
  // earlier would let the file's definitions into the script as runnable statements. The id is
  // also set on the final reply, after any rebuild.
  plan.diff_id = keep_schema_diff(results, std::string(owner_label(window.label)),
                                  KeptDiff{plan.items, to->connection, to->engine});
  return plan;
}

// The owner is derived from the label just as in diff_schema, so windows that share an owner can
// use each other's diff ids.
Result<DiffScriptReply> diff_script(std::string diff_id, std::optional<std::vector<std::string>> selected,
                                    CallingWindow window, DiffResults& results) {
  const std::string owner(owner_label(window.label));
  auto diff = find_kept_diff(results, owner, diff_id);
  if (!diff) return fail(std::move(diff).error());
  return script_reply(results, owner, *diff, selected);
}

}  // namespace

// Turns the created or changed objects of a plan into text for manual review, then assembles the
// reply again from the edited items. Tables and drops pass through unchanged, and so do the down
// statements.
SchemaDiffReply baseline_object_notes(SchemaDiffReply plan, SqlEngine engine) {
  bool replaced = false;
  for (PlanItem& item : plan.items) {
    if (item.kind != "object" || item.action == "drop") continue;
    for (PlanStatement& statement : item.up) {
      // Text without statement lines has nothing to hold back, so it stays as it is and doesn't
      // trigger the note.
      if (!has_statement_lines(statement.sql)) continue;
      statement.sql = manual_review_text(item.summary, kBaselineWhy, statement.sql);
      replaced = true;
    }
    // Set even when no statement was replaced. The risks go because they described statements that
    // will no longer be applied.
    item.manual = true;
    item.risks.clear();
  }
  // Taken out first because assembly starts a new reply and gets the old warnings as input.
  std::vector<std::string> warnings = std::move(plan.warnings);
  if (replaced) warnings.emplace_back(kBaselineNote);
  SchemaDiffReply finished = assemble_schema_diff(std::move(plan.items), engine, warnings);
  std::vector<std::string> unique;
  // Assembly can yield a warning that was already passed in, so repeats are removed. The first
  // occurrence keeps its place: A, B, A becomes A, B.
  for (std::string& warning : finished.warnings) {
    if (std::ranges::find(unique, warning) == unique.end()) unique.push_back(std::move(warning));
  }
  finished.warnings = std::move(unique);
  return finished;
}

// Both directions use the same items and selection. The script texts are produced even when a
// check fails, so they can still be read. statements and refused describe the up direction only: a
// failed up check gives 0 and its error.
DiffScriptReply script_reply(DiffResults& results, const std::string& owner, const KeptDiff& diff,
                             const std::optional<std::vector<std::string>>& selected) {
  const CheckedScript up = check_plan_statements(diff.items, selected, diff.engine, PlanDirection::up);
  const CheckedScript down = check_plan_statements(diff.items, selected, diff.engine, PlanDirection::down);
  DiffScriptReply reply;
  reply.script = migration_script_text(diff.items, selected, diff.engine, PlanDirection::up, {});
  reply.down_script = migration_script_text(diff.items, selected, diff.engine, PlanDirection::down, {});
  reply.apply_token = issue_apply_token(results, owner, diff, up, ApplyDirection::migration);
  reply.down_token = issue_apply_token(results, owner, diff, down, ApplyDirection::down);
  reply.statements = up ? up->size() : 0;
  if (!up) reply.refused = up.error();
  return reply;
}

// The descriptors after each handler follow the order of its parameters, so a change to a
// handler's signature needs the same change here. The quoted names are the keys that callers send.
std::vector<CommandSpec> migrate_commands() {
  using namespace command;
  std::vector<CommandSpec> table = {
      task("diff_schema", &diff_schema, opt<DiffSide>("source"), opt<DiffSide>("target"), opt<std::string>("sourceId"),
           opt<std::string>("targetId"), arg<bool>("includeDrops"), window(), app(),
           state<ConnectionRegistry>("registry"), state<DiffResults>("results"), state<TypemapStore>("typemap")),
      task("diff_script", &diff_script, arg<std::string>("diffId"), opt<std::vector<std::string>>("selected"), window(),
           state<DiffResults>("results")),
      diff_preview_risks_command(),
      diff_apply_command(),
  };
  for (CommandSpec& spec : snapshot_commands()) table.push_back(std::move(spec));
  return table;
}

}  // namespace pelmar
