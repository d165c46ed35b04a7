/*
 * Serves the front end's audit commands. Each one finds the open ChainedAuditLog among the app's
 * managed states and fails with an internal error when there is none. Reading, filtering and chain
 * verification run on the blocking pool over a copy of the log's folder path. Changing the
 * settings goes through save_audit_settings, which keeps settings.json and the log in step: the
 * file is written first, the ok record appended second, and the old bytes put back if that append
 * fails.
 */
#include "audit_cmd/audit_commands.hpp"

#include <fmt/format.h>

#include "atomic_file/atomic_file.hpp"
#include "audit/audit_chain.hpp"
#include "audit/audit_key.hpp"
#include "audit/audit_log.hpp"
#include "audit/audit_reader.hpp"
#include "audit/audit_settings.hpp"
#include "audit/audit_verify.hpp"
#include "audit_cmd/audit_query.hpp"
#include "credentials/credential_store.hpp"
#include "dispatch/background_call.hpp"
#include "shell_commands/grants.hpp"

namespace pelmar::audit {

namespace fs = std::filesystem;

namespace {

std::string change_of(bool before, bool after) {
  return fmt::format("{}\u2192{}", before ? "true" : "false", after ? "true" : "false");
}

// Lists all four settings, changed or not, so a record shows the whole state on both sides.
// Turning off a log with default settings gives "enabled true→false, includeReads false→false,
// includeAgentReads true→true, retentionDays 365→365".
std::string settings_change_detail(const AuditSettings& old, const AuditSettings& wanted) {
  return fmt::format("enabled {}, includeReads {}, includeAgentReads {}, retentionDays {}\u2192{}",
                     change_of(old.enabled, wanted.enabled), change_of(old.include_reads, wanted.include_reads),
                     change_of(old.include_agent_reads, wanted.include_agent_reads), old.retention_days,
                     wanted.retention_days);
}

// A settings file is four short keys; more is not one.
constexpr std::size_t kMaxSettingsBytes = 65536;

AppError settings_not_saved(const fs::path& file, std::string_view reason) {
  return AppError::internal(fmt::format("couldn't save the audit settings to {}: {}", file.string(), reason));
}

Result<void> write_settings_file(const fs::path& folder, std::string_view bytes) {
  const fs::path file = folder / kSettingsFileName;
  std::error_code error;
  // The first settings change may come before any record has made the folder. create_directories
  // reports no error for a folder that already exists.
  fs::create_directories(folder, error);
  if (error) return fail(settings_not_saved(file, error.message()));
  auto written = atomic_file::write_atomic(file, bytes, check_audit_settings, kMaxSettingsBytes);
  if (!written) return fail(settings_not_saved(file, written.error().message()));
  return {};
}

// Puts back the bytes read before the change, or no file when there was none.
Result<void> restore_settings_file(const fs::path& folder, const std::optional<std::string>& before) {
  if (before) return write_settings_file(folder, *before);
  std::error_code error;
  // remove with an error_code counts a file that is already gone as success, so only a real
  // failure to delete is reported.
  fs::remove(folder / kSettingsFileName, error);
  if (error) return fail(settings_not_saved(folder / kSettingsFileName, error.message()));
  return {};
}

Result<fs::path> open_log_folder(AppHandle& app) {
  auto* log = app.states().find<ChainedAuditLog>();
  if (log == nullptr) return fail(AppError::internal("the audit log isn't open"));
  return log->folder();
}

Result<std::vector<Record>> filtered_records(AppHandle& app, const std::optional<Filter>& filter) {
  auto folder = open_log_folder(app);
  if (!folder) return fail(std::move(folder).error());
  // The closure owns copies of the folder and the filter, since it runs on the pool; the inner
  // predicate can then borrow the filter by reference for the length of the read.
  return on_blocking_pool<std::vector<Record>>(app, [folder = *folder, filter] {
    const std::optional<std::string> from = filter ? filter->from : std::nullopt;
    return read_audit_records(folder, from,
                              [&filter](const Record& record) { return !filter || filter_matches(*filter, record); });
  });
}

Result<AuditPage> audit_query(std::optional<Filter> filter, std::optional<std::uint64_t> offset,
                              std::optional<std::uint64_t> limit, AppHandle& app) {
  auto records = filtered_records(app, filter);
  if (!records) return fail(std::move(records).error());
  // The page is cut only after filtering, so its total counts every match: with 3 matches, offset
  // 3 gives no records and a total of 3.
  return audit_page(std::move(*records), offset, limit);
}

Result<record::usize> audit_export_csv(std::string path, std::optional<Filter> filter, AppHandle& app,
                                       SaveGrants& grants) {
  // The log is read and the CSV built before the grant is taken. A grant is good for one export,
  // so a log that can't be read doesn't use it up.
  auto records = filtered_records(app, filter);
  if (!records) return fail(std::move(records).error());
  const std::string csv = export_audit_csv(*records);
  if (!take_path_grant(grants, path)) {
    return fail(AppError::query("Refusing to write " + path +
                                ": files can only be saved to a location chosen in the Save dialog."));
  }
  if (auto written = atomic_file::write_atomic(path, csv); !written)
    return fail(atomic_file::state_file_unwritable(path, written.error()));
  return static_cast<record::usize>(records->size());
}

Result<VerifyReport> audit_verify(AppHandle& app) {
  auto folder = open_log_folder(app);
  if (!folder) return fail(std::move(folder).error());
  CredentialStore* credentials = app.states().find<CredentialStore>();
  return on_blocking_pool<VerifyReport>(app, [folder = *folder, credentials] {
    // A keyring that can't be read leaves head.json as the only head, and
    // the sealed records unchecked, which the report says.
    std::optional<KeptHead> kept;
    VerifyKey key;
    if (credentials == nullptr) {
      key.no_key = "no keyring is open";
    } else {
      if (auto read = read_kept_audit_head(*credentials, folder)) kept = *read;
      auto stored = read_audit_key(*credentials, folder);
      if (!stored) {
        // The reason goes into the report's problems, as the explanation for seals that weren't
        // checked.
        key.no_key = stored.error().message;
      } else {
        key.key = *stored;
      }
    }
    return verify_audit_chain(folder, kept, key);
  });
}

Result<AuditSettings> audit_settings(AppHandle& app) {
  auto folder = open_log_folder(app);
  if (!folder) return fail(std::move(folder).error());
  return read_audit_settings(*folder);
}

Result<AuditSettings> set_audit_settings(AuditSettings settings, AppHandle& app) {
  auto* log = app.states().find<ChainedAuditLog>();
  if (log == nullptr) return fail(AppError::internal("the audit log isn't open"));
  return save_audit_settings(*log, AuditActor::gui(), settings);
}

}  // namespace

Result<AuditSettings> save_audit_settings(ChainedAuditLog& log, const AuditActor& actor, const AuditSettings& wanted) {
  // Both bounds are allowed: 30 and 3650 pass, 29 and 3651 are refused before anything is read or
  // written.
  if (wanted.retention_days < kMinRetentionDays || wanted.retention_days > kMaxRetentionDays)
    return fail(AppError::query("Keep the audit log for 30 to 3650 days."));
  const AuditSettings old = read_audit_settings(log.folder());
  if (old == wanted) return wanted;

  AuditEvent event = new_audit_event(actor, "audit_settings", AuditClass::audit);
  event.detail = settings_change_detail(old, wanted);
  const fs::path file = log.folder() / kSettingsFileName;
  // Three outcomes: a read failure stops the change, since there would be nothing to go back to;
  // an empty optional means no file existed, and setting back then deletes the new one; otherwise
  // the exact bytes are kept.
  auto before = atomic_file::detail::read_file_bytes(file, kMaxSettingsBytes);
  if (!before) return fail(settings_not_saved(file, before.error().message));
  // The record says ok only once the change is kept; a change the log can't
  // take is set back, so the log never misses one that took effect.
  if (auto written = write_settings_file(log.folder(), serialize_audit_settings(wanted)); !written) {
    (void)log.append_audit_record(
        log.build_record(event, 0, AuditOutcome::error, std::nullopt, written.error().message));
    // The caller gets the write error even when the error record couldn't be appended either.
    return fail(std::move(written).error());
  }
  // Appended directly, without looking at `enabled`, so switching the log off is itself on record.
  auto appended = log.append_audit_record(log.build_record(event, 0, AuditOutcome::ok, std::nullopt, std::nullopt));
  if (!appended) {
    std::string message = "couldn't write the audit log: " + appended.error().message;
    if (auto restored = restore_settings_file(log.folder(), *before); !restored) {
      message += "; the settings couldn't be set back either: " + restored.error().message;
    } else {
      message += "; the settings stay as they were";
    }
    return fail(AppError::internal(std::move(message)));
  }
  // Only a shorter period can make files due that were kept until now. This comes after the
  // append, so the sweep happens at the next record, not at this one.
  if (wanted.retention_days < old.retention_days) log.clear_retention_done();
  return wanted;
}

}  // namespace pelmar::audit

namespace pelmar {

std::vector<CommandSpec> audit_commands() {
  using namespace command;
  using audit::Filter;
  // The bindings follow each function's parameter order. An opt argument that is left out arrives
  // as nullopt.
  return {
      task("audit_query", &audit::audit_query, opt<Filter>("filter"), opt<std::uint64_t>("offset"),
           opt<std::uint64_t>("limit"), app()),
      task("audit_export_csv", &audit::audit_export_csv, arg<std::string>("path"), opt<Filter>("filter"), app(),
           state<SaveGrants>("grants")),
      task("audit_verify", &audit::audit_verify, app()),
      task("audit_settings", &audit::audit_settings, app()),
      task("set_audit_settings", &audit::set_audit_settings, arg<audit::AuditSettings>("settings"), app()),
  };
}

}  // namespace pelmar
