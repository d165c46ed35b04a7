/*
 * Runs backups and restores as audited jobs and tells what a connection's engine can offer. Both
 * starters follow one path: refusals first, then the tool and its target, then the audit log's
 * leave, then the job, and last the finished audit record. A backup goes into a ".part" file
 * beside the target and is renamed over it only on success, so an older backup survives a failed
 * run. A restore converts, checks and filters its script inside the job, as engine and version
 * require, before the client gets it. A dump's ToolCommand comes with a temporary folder, which
 * backup_start must remove itself if the job never took the command over.
 */
#include "commands/backup_commands.hpp"

#include "atomic_file/target_notes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "audit/audit_event.hpp"
#include "backup/psql_script_check.hpp"
#include "backup/tool_command.hpp"
#include "backup/tool_process.hpp"
#include "commands/command_guards.hpp"
#include "conn_io/connection_store.hpp"
#include "credentials/credential_store.hpp"
#include "dispatch/app_handle.hpp"
#include "dispatch/window_labels.hpp"
#include "drivers/mod/driver.hpp"
#include "drivers/mod/server_products.hpp"
#include "jobs/job_registry.hpp"
#include "jobs/run_job.hpp"
#include "records/import_export_records.hpp"
#include "records/server_info.hpp"
#include "registry/connection_registry.hpp"
#include "shell_commands/grants.hpp"
#include "text/text.hpp"
#include "tunnel/tunnel_map.hpp"

namespace pelmar {

namespace {

namespace fs = std::filesystem;

// One answer for SQLite, Redis and SQL Server profiles alike, which is why it names what to do
// instead for two of them.
constexpr std::string_view kRestoreEngines =
    "Restore runs pg_restore / psql or mysql: it isn't available for this engine (SQLite: open the copy as a "
    "connection; SQL Server: RESTORE DATABASE on the server).";

// What a backup or restore command reaches besides its arguments.
struct ToolStates {
  // References only: backup_start and restore_start build this from their own parameters, so it
  // must not outlive the call.
  const CallingWindow& window;
  AppHandle& app;
  ConnectionStore& store;
  ConnectionRegistry& registry;
  TunnelMap& tunnels;
  CredentialStore& credentials;
  JobRegistry& jobs;
};

// The last component alone, for labels, audit details and the result: "/home/a/shop.sql" gives
// "shop.sql", and a path ending in a slash gives an empty string.
std::string file_name_of(std::string_view path) {
  const fs::path file(path);
  return file.has_filename() ? lossy_utf8(file.filename().string()) : std::string();
}

// Created owner-only before SQLite writes into it, so the copy is never
// readable by others, not even while it is written.
Result<void> create_private_file(const fs::path& path) {
  // O_EXCL makes the call fail when anything, even a link, already stands at the path, so
  // backup_start clears a leftover part file first. SQLite accepts the result as a VACUUM INTO
  // target because the file is still empty.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(AppError::internal(std::generic_category().message(errno)));
  ::close(fd);
  return {};
}

// For cleanup where a failure must not hide the real outcome: the error_code overload doesn't
// throw on a file system error, and a file that isn't there counts as done.
void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// Turns a tool that isn't installed into a message for the user. It runs before the password is
// read, so a missing tool costs no credential lookup.
Result<fs::path> require_tool(std::string_view name) {
  auto found = find_tool(name);
  if (!found) return fail(AppError::query(std::string(name) + " wasn't found on this computer."));
  return *found;
}

// Where the tool has to connect and with which password. The tunnel is looked up under the key
// scoped to the calling window, so a tunnel of another window isn't picked up by its connection id
// alone.
Result<ToolTarget> backup_tunnel_endpoint(const ToolStates& states, const ConnectionConfig& config) {
  const std::optional<std::uint16_t> port = states.tunnels.local_port(scoped_key(states.window, config.id));
  // A profile that wants SSH but has no open tunnel stops here; otherwise the missing port would
  // look like a plain connection and the tool would be pointed at the host directly. Without SSH a
  // missing port is normal.
  if (config.ssh && !port) return fail(AppError::query(std::string(kNeedsTunnelMessage)));
  auto password = states.credentials.read_secret(config.id);
  if (!password) return fail(std::move(password).error());
  return build_tool_target(config, std::move(*password), port);
}

// Tells MariaDB's client from MySQL's by the tool's own version text, which means running the tool
// once more. For PostgreSQL nothing is run and the returned value has no meaning: restore_start
// looks at it only on the MySQL side.
MysqlFlavour flavour_of_tool(Engine engine, const fs::path& tool) {
  if (engine != Engine::mysql) return MysqlFlavour::mysql;
  return mysql_flavour_of(tool_version(tool).value_or(std::string()));
}

// The texts run_tool_process has to mask in what the tool prints. An empty password is left out,
// since an empty string would match at any position.
std::vector<std::string> secrets_of(const ToolTarget& target) {
  std::vector<std::string> secrets;
  if (target.password && !target.password->empty()) secrets.push_back(*target.password);
  return secrets;
}

// What the tool left at the part path is kept only as an owner-only file of
// its own: a link is refused, a mode wider than the umask gave is narrowed.
Result<void> check_tool_file(const fs::path& path) {
  std::error_code error;
  // symlink_status looks at the entry itself. With status() a link to a regular file would pass,
  // and the rename would then put the link in the target's place.
  const fs::file_status status = fs::symlink_status(path, error);
  if (error || !fs::is_regular_file(status))
    return fail(AppError::query("The tool didn't leave a backup file at " + lossy_utf8(path.string()) + "."));
  // Mode 0600 returns here untouched, while 0644 shares bits with the group and others masks and
  // goes on to be set to exactly 0600.
  if ((status.permissions() & (fs::perms::group_all | fs::perms::others_all)) == fs::perms::none) return {};
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, error);
  if (error) return fail(AppError::internal(error.message()));
  return {};
}

// The tool's run, or VACUUM INTO for SQLite, into the owner-only part file.
// The tool creates the file itself (owner-only through its umask): opening a
// file made here beforehand would truncate it, and ext4 then writes the whole
// backup out to disk when the tool closes it, seconds per gigabyte.
Result<void> write_part_file(std::optional<ToolCommand>& command, const LiveConnection& connection,
                             const fs::path& part_path, const std::shared_ptr<JobContext>& job,
                             const std::vector<std::string>& secrets) {
  if (command) {
    // Moved out and reset before the run, because an optional that was merely moved from still
    // holds a value. backup_start reads an empty command as "the job took it" and leaves the
    // temporary folder alone.
    ToolCommand owned = std::move(*command);
    command.reset();
    if (auto ran = run_tool_process(std::move(owned), job, part_path, secrets); !ran) return ran;
    return check_tool_file(part_path);
  }
  // From here on it is SQLite: no command was built, and the copy is made by the open connection's
  // own driver, not by a second process.
  if (auto made = create_private_file(part_path); !made) return made;
  auto driver = sql_driver_of(connection);
  if (!driver) return fail(std::move(driver).error());
  std::string quoted;
  // The path stands inside a quoted SQL literal, so each apostrophe is doubled: /out/it's
  // here/copy.db.part becomes '/out/it''s here/copy.db.part'. Left single, it would end the
  // literal early.
  for (char byte : lossy_utf8(part_path.string())) {
    if (byte == '\'') quoted += '\'';
    quoted += byte;
  }
  return (*driver)->execute("VACUUM INTO '" + quoted + "'");
}

// Fills one of three shapes: builtin for engines that need no client tool, unavailable with the
// reason, or the dump and restore tools found. Only a profile that can't be loaded is an error; a
// missing tool is part of a normal answer.
Result<BackupTools> backup_tools(std::string id, ConnectionStore& store) {
  auto profile = load_connection_profile(store, id);
  if (!profile) return fail(std::move(profile).error());
  BackupTools tools;
  // The enum's value is the index into the name table, so the names must stand in the order of the
  // enumerators.
  tools.engine = std::string(enum_names(Engine{})[static_cast<std::size_t>(profile->engine)]);
  switch (profile->engine) {
    case Engine::sqlite:
      tools.builtin = "A consistent copy of the database file (VACUUM INTO); no tool needed.";
      return tools;
    case Engine::redis:
      tools.unavailable = "Redis backups are made by the server (BGSAVE / AOF), not by a client.";
      return tools;
    case Engine::mssql:
      tools.builtin =
          "SQL Server writes backups on the server: Pelmar scripts BACKUP DATABASE into a query tab for you to "
          "review and run.";
      return tools;
    case Engine::postgres:
    case Engine::mysql: break;
  }
  // Checked before probing, so under a sandbox no client tool is looked for or started and the
  // refusal is the whole answer.
  if (auto refusal = sandbox_refusal()) {
    tools.unavailable = std::move(*refusal);
    return tools;
  }
  const bool postgres = profile->engine == Engine::postgres;
  const std::string_view dump = postgres ? "pg_dump" : "mysqldump";
  tools.dump = probe_backup_tool(dump);
  const std::vector<std::string_view> restore =
      postgres ? std::vector<std::string_view>{"pg_restore", "psql"} : std::vector<std::string_view>{"mysql"};
  // Probed in the order the answer lists them, pg_restore before psql; a tool that isn't found is
  // left out rather than reported.
  for (std::string_view name : restore)
    if (auto found = probe_backup_tool(name)) tools.restore.push_back(std::move(*found));
  // A missing dump tool makes only the backup unavailable. The restore list stays filled, so a
  // computer with mysql but no mysqldump still gets mysql in the answer.
  if (!tools.dump) {
    tools.unavailable = std::string(dump) +
                        " wasn't found on this computer (looked in PATH and the usual install folders). Install the " +
                        (postgres ? "PostgreSQL" : "MySQL") + " client tools.";
  }
  return tools;
}

Result<void> check_job_id(const std::string& job_id) {
  if (!is_valid_job_id(job_id)) return fail(AppError::internal(std::string(kInvalidJobIdMessage)));
  return {};
}

Result<BackupResult> backup_start(std::string id, std::string path, std::optional<BackupOptions> options,
                                  std::string job_id, CallingWindow window, AppHandle& app, ConnectionStore& store,
                                  ConnectionRegistry& registry, TunnelMap& tunnels, CredentialStore& credentials,
                                  SaveGrants& grants, JobRegistry& jobs) {
  // The order of the steps below matters: whatever can refuse without side effects comes early,
  // the grant is used up before any file is touched, and the audit log is asked only when the run
  // is fully prepared.
  const ToolStates states{window, app, store, registry, tunnels, credentials, jobs};
  if (auto valid = check_job_id(job_id); !valid) return fail(valid.error());
  auto profile = load_connection_profile(store, id);
  if (!profile) return fail(std::move(profile).error());
  const std::string format = options ? options->format : std::string();
  // This uses up the pick from the Save dialog. A refusal further down therefore needs a new pick,
  // while a bad job id or an unknown connection above leaves it usable.
  auto picked = check_write_grant(grants, path);
  if (!picked) return fail(std::move(picked).error());
  const fs::path target_path = *picked;
  // Same folder as the target, so the later rename stays on one file system and replaces the
  // target in one step.
  const fs::path part_path = fs::path(target_path.native() + ".part");
  // A part file left by an earlier run would make create_private_file fail on O_EXCL, and could
  // pass for this run's output if the tool wrote nothing.
  remove_quietly(part_path);
  // Without its note the backup still runs; only a kill's ".part" waits longer.
  atomic_file::TargetNote note;
  if (auto noted = atomic_file::note_target(atomic_file::target_notes_folder(store.connections_file().parent_path()),
                                            target_path, true)) {
    note = std::move(*noted);
  }
  auto connection = get_connection(registry, scoped_key(window, id));
  if (!connection) return fail(std::move(connection).error());

  // Stays empty for SQLite, which is what sends write_part_file to VACUUM INTO. For the two tool
  // engines it is set together with the secrets to mask.
  std::optional<ToolCommand> command;
  std::vector<std::string> secrets;
  std::string tool_label;
  switch (profile->engine) {
    case Engine::postgres:
    case Engine::mysql: {
      if (auto refusal = sandbox_refusal()) return fail(AppError::query(std::move(*refusal)));
      const std::string_view name = profile->engine == Engine::postgres ? "pg_dump" : "mysqldump";
      auto tool = require_tool(name);
      if (!tool) return fail(std::move(tool).error());
      auto target = backup_tunnel_endpoint(states, *profile);
      if (!target) return fail(std::move(target).error());
      // The command is told to write to the part path, never to the target. From a successful
      // build on, its temporary folder has to be removed on exits that don't reach the job.
      auto built = build_dump_command(*tool, *target, flavour_of_tool(profile->engine, *tool), part_path, format);
      if (!built) return fail(std::move(built).error());
      command = std::move(*built);
      secrets = secrets_of(*target);
      tool_label = name;
      break;
    }
    case Engine::sqlite: tool_label = "VACUUM INTO"; break;
    case Engine::redis: return fail(AppError::query("Redis backups are made by the server (BGSAVE)."));
    case Engine::mssql:
      return fail(AppError::query("SQL Server backups run on the server: use \u201cScript BACKUP DATABASE\u201d."));
  }
  // Exactly "custom" counts as custom; anything else, "Custom" or an absent format included, is
  // recorded as plain. MySQL and SQLite get no suffix.
  const std::string suffix =
      profile->engine == Engine::postgres ? (format == "custom" ? " (custom)" : " (plain)") : std::string();
  const std::string file = file_name_of(path);
  // Asked before anything is written, so a refusing audit log stops the backup. The detail carries
  // the file's name but not its folder.
  auto audit = audit_action(*profile, app.states(), "backup", AuditClass::export_, std::nullopt,
                            tool_label + suffix + " \u2192 file " + file, AuditActor::gui());
  if (!audit) {
    if (command) remove_tool_temp_dir(command->temp_dir);
    return fail(std::move(audit).error());
  }
  const std::string label = "Back up " + profile->name + " \u2192 " + file;
  Result<BackupResult> outcome =
      run_window_job(app.shell(), jobs, window, job_id, "backup", label,
                     [&](const std::shared_ptr<JobContext>& job) -> Result<BackupResult> {
                       job->set_phase("backing up");
                       if (auto copied = write_part_file(command, **connection, part_path, job, secrets); !copied) {
                         remove_quietly(part_path);
                         return fail(copied.error());
                       }
                       std::error_code error;
                       // The older backup is replaced only here, after the tool succeeded and its
                       // file passed the check. Until then a failure leaves the target as it was.
                       fs::rename(part_path, target_path, error);
                       if (error) return fail(AppError::internal(error.message()));
                       const auto size = fs::file_size(target_path, error);
                       if (error) return fail(AppError::internal(error.message()));
                       job->set_bytes(size);
                       return BackupResult{size, file, tool_label};
                     });
  // A job that never started still owns the prepared folder.
  if (command) remove_tool_temp_dir(command->temp_dir);
  // Also covers a rename that failed, which leaves the finished part file behind, and a job that
  // ended without running the lambda.
  if (!outcome) remove_quietly(part_path);
  finish_audit_record(std::move(*audit), outcome, std::nullopt);
  return outcome;
}

}  // namespace

Result<void> check_restore_confirmation(const ConnectionConfig& config, std::string_view confirm_name,
                                        bool confirm_production) {
  // Both sides are trimmed, so " Live shop " matches "Live shop", but case counts: "shop" doesn't
  // match "Shop". The name is checked before the production flag, so a wrong name is reported
  // first even when both are wrong.
  if (trim_unicode_white_space(confirm_name) != trim_unicode_white_space(config.name)) {
    return fail(AppError::query("Type the connection's name (\u201c" + config.name +
                                "\u201d) to restore into it. Nothing was changed."));
  }
  if (config.is_production && !confirm_production) {
    AppError refusal =
        AppError::query("\u201c" + config.name + "\u201d is a production connection: confirm the restore first.");
    // A fixed word next to the message, by which a caller can tell this refusal, which a
    // confirmation resolves, from a mistyped name.
    refusal.detail = "confirm-production";
    return fail(std::move(refusal));
  }
  return {};
}

// Builds text only and runs nothing. The name appears twice under different rules: as a bracketed
// identifier, where "sales]2024 q1" becomes [sales]]2024 q1], and as a file name, where it becomes
// sales_2024_q1.bak.
std::string mssql_backup_script(std::string_view database) {
  std::string bracketed = "[";
  for (char byte : database) {
    bracketed += byte;
    if (byte == ']') bracketed += ']';
  }
  bracketed += ']';
  std::string stem;
  for (std::size_t at = 0; at < database.size();) {
    const auto decoded = decode_utf8_at(database, at);
    // A length of zero from the decoder still advances by one byte, or the loop would never end on
    // such input.
    const std::size_t length = decoded.length == 0 ? 1 : decoded.length;
    // Letters and digits of any script and the hyphen stay; the rest turns into an underscore.
    // That takes in the apostrophe, which would end the N'...' literal, and path separators.
    if (decoded.scalar == U'-' || is_unicode_alphanumeric(decoded.scalar))
      stem.append(database.substr(at, length));
    else
      stem += '_';
    at += length;
  }
  return "-- SQL Server writes this file on the SERVER, in its default backup folder (or the path you give).\n"
         "-- COPY_ONLY keeps the server's own backup chain intact. Review, then run.\n"
         "BACKUP DATABASE " +
         bracketed + "\n  TO DISK = N'" + stem + ".bak'\n  WITH COPY_ONLY, INIT, CHECKSUM, STATS = 10;\n";
}

namespace {

Result<std::string> backup_script(std::string id, ConnectionStore& store) {
  auto profile = load_connection_profile(store, id);
  if (!profile) return fail(std::move(profile).error());
  if (profile->engine != Engine::mssql) return fail(AppError::query("only SQL Server backups are scripted"));
  // A profile without a database, or with an empty one, is scripted for master, so this caller
  // never passes on an empty name.
  const std::string database =
      profile->database && !profile->database->empty() ? *profile->database : std::string("master");
  return mssql_backup_script(database);
}

// Lines the MySQL client would hand to the shell; MariaDB's client refuses
// them itself under --sandbox.
Result<void> check_mysql_script(const fs::path& script) {
  std::ifstream in(script, std::ios::binary);
  if (!in) return fail(AppError::query("The restore file couldn't be read."));
  std::string line;
  std::uint64_t number = 0;
  while (std::getline(in, line)) {
    ++number;
    const std::string_view trimmed = trim_ascii_space(line);
    // The backslash form is refused wherever it stands in the line, quoted data included. The word
    // form counts only at the start after trimming, in any case and with its space: "  SYSTEM ls"
    // matches, "system_user" doesn't.
    if (line.find("\\!") != std::string::npos || starts_with_ignoring_ascii_case(trimmed, "system ")) {
      return fail(AppError::query("Line " + std::to_string(number) +
                                  " of the restore file runs system, which starts a shell or another program: "
                                  "remove it and restore again."));
    }
  }
  return {};
}

// Unknown rather than an error when the connection has no SQL driver, the version can't be read or
// it is empty; restore_start then leaves the script unfiltered.
std::optional<std::uint32_t> server_major(const LiveConnection& connection) {
  SqlDriver* driver = connection.sql();
  if (driver == nullptr) return std::nullopt;
  auto version = driver->server_version();
  if (!version || version->version.empty()) return std::nullopt;
  return parse_version(*version).major;
}

Result<std::string> restore_start(std::string id, std::string path, std::string confirm_name,
                                  std::optional<bool> confirm_production, std::string job_id, CallingWindow window,
                                  AppHandle& app, ConnectionStore& store, ConnectionRegistry& registry,
                                  TunnelMap& tunnels, CredentialStore& credentials, OpenGrants& grants,
                                  JobRegistry& jobs) {
  const ToolStates states{window, app, store, registry, tunnels, credentials, jobs};
  if (auto valid = check_job_id(job_id); !valid) return fail(valid.error());
  auto profile = load_connection_profile(store, id);
  if (!profile) return fail(std::move(profile).error());
  // The guards run from the profile to the file: read-only, typed name, production, engine,
  // sandbox, and only then the grant. The grant is used up when checked, so a mistyped name
  // doesn't cost the user the picked file.
  if (auto writable = ensure_writable(*profile, std::nullopt); !writable) return fail(writable.error());
  if (auto confirmed = check_restore_confirmation(*profile, confirm_name, confirm_production.value_or(false));
      !confirmed)
    return fail(confirmed.error());
  if (profile->engine != Engine::postgres && profile->engine != Engine::mysql)
    return fail(AppError::query(std::string(kRestoreEngines)));
  if (auto refusal = sandbox_refusal()) return fail(AppError::query(std::move(*refusal)));
  auto picked = check_read_grant(grants, path);
  if (!picked) return fail(std::move(picked).error());
  const fs::path input = *picked;
  const bool postgres = profile->engine == Engine::postgres;
  const std::string tool_name = postgres ? "psql" : "mysql";
  auto tool = require_tool(tool_name);
  if (!tool) return fail(std::move(tool).error());
  auto target = backup_tunnel_endpoint(states, *profile);
  if (!target) return fail(std::move(target).error());
  auto connection = get_connection(registry, scoped_key(window, id));
  if (!connection) return fail(std::move(connection).error());
  const std::optional<std::uint32_t> major = server_major(**connection);
  std::optional<fs::path> converter;
  // Looked up before the audit and the job, so a custom-format dump without pg_restore is refused
  // with nothing recorded and nothing started.
  if (postgres && is_custom_dump(input)) {
    converter = find_tool("pg_restore");
    if (!converter)
      return fail(AppError::query("pg_restore wasn't found on this computer (it reads custom-format dumps)."));
  }
  const MysqlFlavour flavour = flavour_of_tool(profile->engine, *tool);
  const std::string file = file_name_of(path);
  auto audit = audit_action(*profile, app.states(), "restore", AuditClass::admin, std::nullopt,
                            std::string(converter ? "pg_restore + " : "") + tool_name + " \u2190 file " + file,
                            AuditActor::gui());
  if (!audit) return fail(std::move(audit).error());
  const std::string label = "Restore " + profile->name + " \u2190 " + file;
  Result<std::string> outcome = run_window_job(
      app.shell(), jobs, window, job_id, "restore", label,
      [&](const std::shared_ptr<JobContext>& job) -> Result<std::string> {
        job->set_phase("restoring");
        auto folder = make_tool_temp_dir();
        if (!folder) return fail(std::move(folder).error());
        // Declared right after the folder is made, so each return below, success or failure,
        // removes the folder with the converted and filtered scripts in it.
        struct FolderGuard {
          fs::path folder;
          ~FolderGuard() { remove_tool_temp_dir(folder); }
        } guard{*folder};
        fs::path script = input;
        if (postgres) {
          if (converter) {
            const fs::path converted = *folder / "restore.sql";
            // Without a database argument pg_restore connects nowhere and only writes SQL to the
            // file, so this step needs neither target nor password, and there is no secret to
            // mask.
            ToolCommand convert;
            convert.program = *converter;
            // As a plain backup's script does: each object dropped where it exists, then made, so the archive
            // restores over the database it came from.
            convert.arguments = {"--file=" + converted.string(), "--no-owner", "--clean", "--if-exists",
                                 input.string()};
            if (auto ran = run_tool_process(std::move(convert), job, converted); !ran) return fail(ran.error());
            script = converted;
          }
          // Runs on the converted script as well as on a plain one, and before psql has seen a
          // line of it.
          if (auto checked = check_psql_script(script); !checked) return fail(checked.error());
          // Servers of major version 1 to 16 get a filtered copy: 15 is filtered, 17 is not. An
          // unknown version or a major of 0 also leaves the script as it is. The picked file
          // itself is never changed.
          if (major && *major >= 1 && *major <= 16) {
            const fs::path compatible = *folder / "restore-compat.sql";
            auto filtered = filter_plain_script(script, compatible, static_cast<int>(*major));
            if (!filtered) return fail(std::move(filtered).error());
            script = compatible;
          }
        } else if (flavour == MysqlFlavour::mysql) {
          if (auto checked = check_mysql_script(script); !checked) return fail(checked.error());
        }
        auto command = build_restore_command(*tool, *target, flavour, script);
        if (!command) return fail(std::move(command).error());
        // The tool writes no file here, hence no part path; the password is passed along only to
        // be masked.
        if (auto ran = run_tool_process(std::move(*command), job, std::nullopt, secrets_of(*target)); !ran)
          return fail(ran.error());
        return tool_name;
      });
  // Reached on success, failure and cancel alike, so a restore the audit log gave leave for also
  // gets its outcome recorded.
  finish_audit_record(std::move(*audit), outcome, std::nullopt);
  return outcome;
}

}  // namespace

// The entries of each task line up with its handler's parameters one by one, so adding or moving a
// parameter means changing both places. The quoted argument names are the JSON keys callers send,
// such as jobId; those made with opt may be null.
std::vector<CommandSpec> backup_commands() {
  using namespace command;
  return {
      task("backup_tools", &backup_tools, arg<std::string>("id"), state<ConnectionStore>("store")),
      task("backup_start", &backup_start, arg<std::string>("id"), arg<std::string>("path"),
           opt<BackupOptions>("options"), arg<std::string>("jobId"), window(), app(), state<ConnectionStore>("store"),
           state<ConnectionRegistry>("registry"), state<TunnelMap>("tunnels"), state<CredentialStore>("credentials"),
           state<SaveGrants>("grants"), state<JobRegistry>("jobs")),
      task("restore_start", &restore_start, arg<std::string>("id"), arg<std::string>("path"),
           arg<std::string>("confirmName"), opt<bool>("confirmProduction"), arg<std::string>("jobId"), window(), app(),
           state<ConnectionStore>("store"), state<ConnectionRegistry>("registry"), state<TunnelMap>("tunnels"),
           state<CredentialStore>("credentials"), state<OpenGrants>("grants"), state<JobRegistry>("jobs")),
      task("backup_script", &backup_script, arg<std::string>("id"), state<ConnectionStore>("store")),
  };
}

}  // namespace pelmar
