/*
 * Imports data files and SQL scripts into a database, in two ways. In the stepwise way a picked
 * file is exchanged for a token, previewed by that token and then loaded as a job of the window;
 * the token is dropped after success, and a file of rejected rows is remembered for revealing
 * later. The direct way takes a path and does everything in one call. Both check the saved profile
 * first and open an audit record before the driver is used, then complete that record whether the
 * import worked or not.
 */
#include "commands/import_commands.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "commands/command_guards.hpp"
#include "commands/script_import.hpp"
#include "conn_io/connection_store.hpp"
#include "dispatch/app_handle.hpp"
#include "dispatch/background_call.hpp"
#include "dispatch/kept_results.hpp"
#include "dispatch/window_labels.hpp"
#include "helpers/paths.hpp"
#include "impexp/import_rejects.hpp"
#include "impexp/wizard/import_job.hpp"
#include "impexp/wizard/import_preview.hpp"
#include "jobs/run_job.hpp"
#include "records/import_export_records.hpp"
#include "registry/connection_registry.hpp"
#include "shell_commands/grants.hpp"
#include "text/text.hpp"

#include <fmt/format.h>

namespace pelmar {
namespace {

// Trades a path the user was granted for a token. The later steps look the token up together with
// the window's owner, so a token alone does not find the file from another owner's window.
Result<ImportSourceInfo> import_open(std::string path, OpenGrants& grants, ImportSources& sources,
                                     CallingWindow window) {
  auto picked = check_read_grant(grants, path);
  if (!picked) return fail(std::move(picked).error());
  std::error_code error;
  // status() follows symbolic links, so a link to a regular file passes while a folder or a device
  // is refused. The error_code overloads report failures as values instead of throwing.
  const std::filesystem::file_status status = std::filesystem::status(*picked, error);
  if (error) return fail(AppError::internal(error.message()));
  if (!std::filesystem::is_regular_file(status)) return fail(AppError::query("choose a file"));
  const std::uintmax_t bytes = std::filesystem::file_size(*picked, error);
  if (error) return fail(AppError::internal(error.message()));
  ImportSourceInfo info;
  info.token = keep_import_source(sources, window_owner(window), ImportSource{picked->string(), ""});
  // File names need not be valid UTF-8, but the reply has to be, so bytes that do not fit are
  // replaced in the shown name. The kept source has the path itself.
  info.name = lossy_utf8(picked->filename().string());
  info.bytes = bytes;
  return info;
}

Result<ImportPreview> import_preview(std::string token, std::optional<ReadOptions> options, bool detect,
                                     std::optional<std::string> id, ImportSources& sources,
                                     ConnectionRegistry& registry, CallingWindow window, AppHandle& app) {
  auto source = import_file_gone_error(sources, window_owner(window), token);
  if (!source) return fail(std::move(source).error());
  // Stays empty without an id, so a file can be previewed before a connection is chosen. With an
  // id the connection has to be available to this window, or the preview fails.
  std::optional<SqlEngine> engine;
  if (id) {
    auto connection = sql_connection(registry, window, *id);
    if (!connection) return fail(std::move(connection).error());
    engine = connection->driver->engine();
  }
  // Reading the file can take long, so it is handed to the blocking pool. The lambda owns copies
  // of all it needs, including the engine value instead of the connection, and so refers to
  // nothing on this stack.
  return on_blocking_pool<ImportPreview>(
      app, [path = std::filesystem::path(source->path), read = options.value_or(ReadOptions{}), detect, engine] {
        return build_import_preview(path, read, detect, engine);
      });
}

Result<void> reveal_import_rejects(std::string job_id, ImportRejects& rejects, CallingWindow window, AppHandle& app) {
  // Finds a file only after import_start has stored one under the same job id and owner, which
  // happens when a successful import left rejected rows.
  auto path = import_rejects_or_refusal(rejects, job_id, window_owner(window));
  if (!path) return fail(std::move(path).error());
  return app.shell().reveal_in_file_manager(*path);
}

std::string_view mode_word(ImportMode mode) {
  switch (mode) {
    case ImportMode::insert: return "Insert";
    case ImportMode::upsert: return "Upsert";
    case ImportMode::truncate: return "Truncate";
  }
  // Reached only by a value outside the three enumerators. The switch has no default, so compilers
  // can warn when a new mode is not handled.
  return "Insert";
}

// The saved profile's guards of every import, in their order: read-only
// (also when production was confirmed), then production without the
// confirmation. The profile when both pass.
Result<ConnectionConfig> writable_import_profile(ConnectionStore& store, const std::string& id,
                                                 bool confirm_production) {
  auto saved = read_saved_profile(store, id);
  if (!saved) return fail(std::move(saved).error());
  // Checked on the record as it was read, before known_profile has to make sense of it, so a
  // read-only refusal comes ahead of an error about the profile's contents.
  if (auto writable = ensure_writable(*saved, std::nullopt); !writable) return fail(writable.error());
  auto profile = known_profile(*saved);
  if (!profile) return fail(std::move(profile).error());
  // An empty result means that nothing objects. The confirmation is passed along here only, so it
  // cannot lift the read-only refusal above.
  if (auto refused = import_write_refusal((*profile)->read_only, (*profile)->is_production, confirm_production))
    return fail(std::move(*refused));
  // Returns a copy, so the caller keeps working with the settings that were checked even if the
  // saved file changes during the import.
  return **profile;
}

// Every refusal about the profile, token, connection or job id comes before the audit record is
// opened, so such a call leaves no record from here and the token stays usable.
Result<ImportOutcome> import_start(std::string id, std::string job_id, std::string token, ImportRequest request,
                                   bool confirm_production, CallingWindow window, AppHandle& app,
                                   ConnectionStore& store, ConnectionRegistry& registry, ImportSources& sources,
                                   JobRegistry& jobs, ImportRejects& rejects) {
  const std::string owner = window_owner(window);
  auto profile = writable_import_profile(store, id, confirm_production);
  if (!profile) return fail(std::move(profile).error());
  auto source = import_file_gone_error(sources, owner, token);
  if (!source) return fail(std::move(source).error());
  auto connection = sql_connection(registry, window, id, true);
  if (!connection) return fail(std::move(connection).error());
  // Has to come before the next statement, which makes the job id part of a file name.
  if (!is_valid_job_id(job_id)) return fail(AppError::internal(std::string(kInvalidJobIdMessage)));
  const std::filesystem::path reject_file =
      store.connections_file().parent_path() / "imports" / "rejects" / (job_id + "-rejects.csv");

  // Only the last part of the path is used, so neither the audit text nor the job's title shows
  // the folder.
  const std::string file = import_file_name(source->path);
  std::string target;
  std::string label_name;
  // A table to create wins over an existing one if the request has both; with neither, both names
  // stay empty. The audit text gets the qualified name and the job's title the short one.
  if (request.create) {
    target = label_name = request.create->name;
  } else if (request.table) {
    target = qualified_table_name(*request.table);
    label_name = request.table->name;
  }
  // Creation is tested first, so a request that creates a table in truncate mode counts as ddl,
  // not as a delete. Insert and upsert into an existing table are writes.
  const AuditClass audit_class = request.create                         ? AuditClass::ddl
                                 : request.mode == ImportMode::truncate ? AuditClass::delete_
                                                                        : AuditClass::write;
  auto audit = audit_action(*profile, app.states(), "import_start", audit_class,
                            fmt::format("file {} \u2192 {} ({})", file, target, mode_word(request.mode)), std::nullopt,
                            AuditActor::gui());
  // No audit record, no import: the driver has not been used at this point.
  if (!audit) return fail(std::move(audit).error());

  SqlDriver& driver = *connection->driver;
  const std::filesystem::path path(source->path);
  // The lambda captures locals by reference, among them the request, the profile and the driver,
  // so it must not run on after run_window_job has returned. The outcome is kept instead of
  // returned at once because the audit record still has to be completed.
  Result<ImportOutcome> outcome =
      run_window_job(app.shell(), jobs, window, job_id, "import", file + " \u2192 " + label_name,
                     [&](const std::shared_ptr<JobContext>& context) {
                       return run_import_job(app.runtime(), reject_file, driver, path, request, *context,
                                             profile->read_only, profile->is_production, confirm_production,
                                             created_table_notes(store.connections_file().parent_path(), id));
                     });
  // Runs for failures too. The row count is given only on success, since a failed outcome has no
  // load to read it from.
  finish_audit_record(std::move(*audit), outcome,
                      outcome ? std::optional<std::uint64_t>(outcome->load.inserted) : std::nullopt);
  if (outcome) {
    // A failed or cancelled import keeps the file for another try.
    forget_import_source(sources, owner, token);
    // Stored under the job id and owner that reveal_import_rejects looks up. An import without
    // rejected rows stores nothing.
    if (outcome->load.reject_file) store_import_rejects(rejects, job_id, owner, *outcome->load.reject_file);
  }
  return outcome;
}

// CSV and JSON through the data file import, SQL as a script.
Result<ScriptImportResult> import_into_table(AppHandle& app, SqlDriver& driver, const std::string& format,
                                             const TableInfo& table, const std::filesystem::path& path,
                                             const ConnectionConfig& profile, bool confirm_production,
                                             JobContext& tracker) {
  // A script names its own tables, so the chosen table, the tracker and the profile's flags are
  // not passed on. The checks made by import_table before this call are the ones that cover it.
  if (format == "sql") return import_sql_file(app.runtime(), driver, path);
  // The comparison is exact, so "CSV" is refused. The audit record is already open by then, and
  // the refusal is recorded as a failed import.
  if (format != "csv" && format != "json") return fail(AppError::query("unsupported import format"));
  ReadOptions options;
  options.format = format == "csv" ? ImportFormat::csv : ImportFormat::json;
  auto loaded = import_file_into_table(app.runtime(), driver, table, path, options, tracker, profile.read_only,
                                       profile.is_production, confirm_production);
  if (!loaded) return fail(std::move(loaded).error());
  // Only the row count applies to a data file; the other three fields are left empty.
  return ScriptImportResult{loaded->load.inserted, std::nullopt, std::nullopt, std::nullopt};
}

Result<ScriptImportResult> import_table(std::string id, TableInfo table, std::string format, std::string path,
                                        bool confirm_production, std::optional<std::string> job_id,
                                        CallingWindow window, AppHandle& app, ConnectionStore& store,
                                        ConnectionRegistry& registry, OpenGrants& grants, JobRegistry& jobs) {
  auto profile = writable_import_profile(store, id, confirm_production);
  if (!profile) return fail(std::move(profile).error());
  // There is no token here, so the path itself needs a read grant on each call. The grant's
  // result, not the argument, is what gets opened later.
  auto picked = check_read_grant(grants, path);
  if (!picked) return fail(std::move(picked).error());
  auto connection = sql_connection(registry, window, id, true);
  if (!connection) return fail(std::move(connection).error());
  const std::string file = import_file_name(path);
  // A script may hold any statement, including ones that change the schema, so it is recorded as
  // ddl; CSV and JSON only add rows and count as writes.
  auto audit = audit_action(
      *profile, app.states(), "import_table", format == "sql" ? AuditClass::ddl : AuditClass::write, std::nullopt,
      fmt::format("{} file {} \u2192 {}", format, file, qualified_table_name(table)), AuditActor::gui());
  if (!audit) return fail(std::move(audit).error());

  SqlDriver& driver = *connection->driver;
  const auto body = [&](const std::shared_ptr<JobContext>& context) {
    return import_into_table(app, driver, format, table, *picked, *profile, confirm_production, *context);
  };
  // With a job id the body runs as a job of the window. Without one it runs right here with a
  // detached context, and the result has the same form either way.
  Result<ScriptImportResult> outcome =
      job_id ? run_window_job(app.shell(), jobs, window, *job_id, "import", file + " \u2192 " + table.name, body)
             : body(detached_job_context());
  finish_audit_record(std::move(*audit), outcome,
                      outcome ? std::optional<std::uint64_t>(outcome->inserted) : std::nullopt);
  return outcome;
}

}  // namespace

std::string import_file_name(std::string_view path) {
  // For "/data/items.csv" this gives items.csv. A path ending in a separator has an empty last
  // part, and "." and ".." name folders, so these three give an empty string instead of a
  // misleading name.
  const std::filesystem::path name = std::filesystem::path(path).filename();
  if (name.empty() || name == "." || name == "..") return std::string();
  return lossy_utf8(name.string());
}

// Descriptors are matched to parameters by position, which is why window and app stand in the
// middle of some lists and at the end of others. A new parameter has to be added at the same place
// in both. An opt argument may be left out by the caller, an arg may not.
std::vector<CommandSpec> import_commands() {
  using command::arg;
  using command::opt;
  using command::state;
  return {
      command::task("import_open", &import_open, arg<std::string>("path"), state<OpenGrants>("grants"),
                    state<ImportSources>("sources"), command::window()),
      command::task("import_preview", &import_preview, arg<std::string>("token"), opt<ReadOptions>("options"),
                    arg<bool>("detect"), opt<std::string>("id"), state<ImportSources>("sources"),
                    state<ConnectionRegistry>("registry"), command::window(), command::app()),
      command::task("reveal_import_rejects", &reveal_import_rejects, arg<std::string>("jobId"),
                    state<ImportRejects>("rejects"), command::window(), command::app()),
      command::task("import_start", &import_start, arg<std::string>("id"), arg<std::string>("jobId"),
                    arg<std::string>("token"), arg<ImportRequest>("request"), arg<bool>("confirmProduction"),
                    command::window(), command::app(), state<ConnectionStore>("store"),
                    state<ConnectionRegistry>("registry"), state<ImportSources>("sources"), state<JobRegistry>("jobs"),
                    state<ImportRejects>("rejects")),
      command::task("import_table", &import_table, arg<std::string>("id"), arg<TableInfo>("table"),
                    arg<std::string>("format"), arg<std::string>("path"), arg<bool>("confirmProduction"),
                    opt<std::string>("jobId"), command::window(), command::app(), state<ConnectionStore>("store"),
                    state<ConnectionRegistry>("registry"), state<OpenGrants>("grants"), state<JobRegistry>("jobs")),
  };
}

}  // namespace pelmar
