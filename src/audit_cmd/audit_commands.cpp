#include "audit_cmd/audit_commands.hpp"

#include <fmt/format.h>

#include "atomic_file/atomic_file.hpp"
#include "audit/audit_chain.hpp"
#include "audit/audit_log.hpp"
#include "audit/audit_reader.hpp"
#include "audit/audit_settings.hpp"
#include "audit/audit_verify.hpp"
#include "audit_cmd/audit_query.hpp"
#include "commands/background_call.hpp"
#include "credentials/credential_store.hpp"
#include "shell_commands/grants.hpp"

namespace pelmar::audit {

namespace fs = std::filesystem;

namespace {

std::string change_of(bool before, bool after) {
  return fmt::format("{}\u2192{}", before ? "true" : "false", after ? "true" : "false");
}

std::string settings_change_detail(const AuditSettings& old, const AuditSettings& wanted) {
  return fmt::format("enabled {}, includeReads {}, includeAgentReads {}, retentionDays {}\u2192{}",
                     change_of(old.enabled, wanted.enabled), change_of(old.include_reads, wanted.include_reads),
                     change_of(old.include_agent_reads, wanted.include_agent_reads), old.retention_days,
                     wanted.retention_days);
}

Result<fs::path> open_log_folder(AppHandle& app) {
  auto* log = app.states().find<ChainedAuditLog>();
  if (log == nullptr) return fail(AppError::internal("the audit log isn't open"));
  return log->folder();
}

Result<std::vector<Record>> filtered_records(AppHandle& app, const std::optional<Filter>& filter) {
  auto folder = open_log_folder(app);
  if (!folder) return fail(std::move(folder).error());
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
  return audit_page(std::move(*records), offset, limit);
}

Result<record::usize> audit_export_csv(std::string path, std::optional<Filter> filter, AppHandle& app,
                                       SaveGrants& grants) {
  auto records = filtered_records(app, filter);
  if (!records) return fail(std::move(records).error());
  const std::string csv = export_audit_csv(*records);
  if (!take_path_grant(grants, path)) {
    return fail(AppError::query("Refusing to write " + path +
                                ": files can only be saved to a location chosen in the Save dialog."));
  }
  if (auto written = atomic_file::write_atomic(path, csv); !written) return fail(app_error_from_io(written.error()));
  return static_cast<record::usize>(records->size());
}

Result<VerifyReport> audit_verify(AppHandle& app) {
  auto folder = open_log_folder(app);
  if (!folder) return fail(std::move(folder).error());
  CredentialStore* credentials = app.states().find<CredentialStore>();
  return on_blocking_pool<VerifyReport>(app, [folder = *folder, credentials] {
    // A keyring that can't be read leaves head.json as the only head.
    std::optional<KeptHead> kept;
    if (credentials != nullptr) {
      auto secret = credentials->read_secret(audit_head_secret_key(folder));
      if (secret && *secret) kept = deserialize_kept_head(**secret);
    }
    return verify_audit_chain(folder, kept);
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
  if (wanted.retention_days < kMinRetentionDays || wanted.retention_days > kMaxRetentionDays)
    return fail(AppError::query("Keep the audit log for 30 to 3650 days."));
  const AuditSettings old = read_audit_settings(log.folder());
  if (old == wanted) return wanted;

  AuditEvent event = new_audit_event(actor, "audit_settings", AuditClass::audit);
  event.detail = settings_change_detail(old, wanted);
  auto appended = log.append_audit_record(log.build_record(event, 0, AuditOutcome::ok, std::nullopt, std::nullopt));
  if (!appended) return fail(AppError::internal("couldn't write the audit log: " + appended.error().message));

  std::error_code error;
  fs::create_directories(log.folder(), error);
  if (error) return fail(app_error_from_io(error));
  auto written = atomic_file::write_atomic(log.folder() / kSettingsFileName, serialize_audit_settings(wanted),
                                           check_audit_settings);
  if (!written) return fail(app_error_from_io(written.error()));
  if (wanted.retention_days < old.retention_days) log.clear_retention_done();
  return wanted;
}

}  // namespace pelmar::audit

namespace pelmar {

std::vector<CommandSpec> audit_commands() {
  using namespace command;
  using audit::Filter;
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
