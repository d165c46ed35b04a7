/*
 * Registers two commands that work as a pair: compare_data compares two tables as a job, and
 * compare_apply writes the differences found into the target table. They share CompareResults,
 * where compare_data leaves the changeset under the window's owner and the job id, and
 * compare_apply takes it out again. An apply therefore needs an earlier successful compare by the
 * same owner that produced a changeset. The sync checks the profile again and opens an audit
 * record before it changes data.
 */
#include "datasync/compare_commands.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "commands/command_guards.hpp"
#include "conn_io/connection_store.hpp"
#include "datasync/data_compare.hpp"
#include "dispatch/app_handle.hpp"
#include "dispatch/window_labels.hpp"
#include "helpers/paths.hpp"
#include "impexp/wizard/import_job.hpp"
#include "jobs/job_registry.hpp"
#include "jobs/run_job.hpp"
#include "records/query_records.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

// The driver pointer is borrowed from the connection, so the caller has to hold on to the
// connection while using it.
Result<SqlDriver*> compare_sql_driver(const LiveConnection& connection) {
  if (connection.sql() == nullptr) return fail(AppError::query(std::string(kCompareNeedsSql)));
  return connection.sql();
}

std::string compare_label(const CompareRequest& request) {
  return "Compare " + request.source_table.name + " \u2194 " + request.target_table.name;
}

// A connection without a saved profile counts as writable here; only a failure to read the store
// is an error.
Result<bool> saved_read_only(ConnectionStore& store, const std::string& id) {
  auto saved = read_saved_profile(store, id);
  if (!saved) return fail(std::move(saved).error());
  return *saved && (*saved)->read_only;
}

Result<DataCompareResult> compare_data(std::string job_id, CompareRequest request, CallingWindow window, AppHandle& app,
                                       ConnectionStore& store, ConnectionRegistry& registry, JobRegistry& jobs,
                                       CompareResults& results) {
  // Checked before anything else, since the id later serves as the key of the stored changeset as
  // well.
  if (!is_valid_job_id(job_id)) return fail(AppError::internal(std::string(kInvalidJobIdMessage)));
  auto source_read_only = saved_read_only(store, request.source_id);
  if (!source_read_only) return fail(std::move(source_read_only).error());
  auto target_read_only = saved_read_only(store, request.target_id);
  if (!target_read_only) return fail(std::move(target_read_only).error());
  const std::string owner = window_owner(window);
  auto source = get_connection(registry, scoped_key(window, request.source_id));
  if (!source) return fail(std::move(source).error());
  auto target = get_connection(registry, scoped_key(window, request.target_id));
  if (!target) return fail(std::move(target).error());
  auto source_driver = compare_sql_driver(**source);
  if (!source_driver) return fail(std::move(source_driver).error());
  auto target_driver = compare_sql_driver(**target);
  if (!target_driver) return fail(std::move(target_driver).error());

  // Filled inside the job and kept outside its result, so the changeset goes to the store and not
  // into the reply.
  std::optional<Changeset> changeset;
  Result<DataCompareResult> outcome =
      run_window_job(app.shell(), jobs, window, job_id, "compare", compare_label(request),
                     [&](const std::shared_ptr<JobContext>& context) -> Result<DataCompareResult> {
                       auto compared = compare_tables_chunked(
                           app.runtime(), **source_driver, **target_driver, request.source_table, request.target_table,
                           request.options, *context, CompareReadOnly{*source_read_only, *target_read_only});
                       if (!compared) return fail(std::move(compared).error());
                       changeset = std::move(compared->changeset);
                       return std::move(compared->result);
                     });
  // A failed compare leaves the store alone, including an entry from an earlier run with the same
  // job id.
  if (!outcome) return outcome;
  if (changeset) {
    // Only the target's id and table are stored, because the sync writes to that side alone.
    results.insert_for_owner(job_id, owner,
                             StoredCompare{request.target_id, request.target_table, std::move(*changeset)},
                             kComparesPerOwner);
  } else {
    // Without a changeset, an older entry under this job id has to go, or compare_apply would run
    // differences that no longer belong to it.
    results.erase_owned(owner, job_id);
  }
  return outcome;
}

// Two updates, one insert and no deletes read "2 update(s), 1 insert(s), 0 delete(s)" after the
// table name.
std::string sync_audit_text(const StoredCompare& stored) {
  const Changeset& changes = stored.changeset;
  return "sync " + qualified_table_name(stored.target_table) + ": " + std::to_string(changes.updates.size()) +
         " update(s), " + std::to_string(changes.inserts.size()) + " insert(s), " +
         std::to_string(changes.deletes.size()) + " delete(s)";
}

Result<ChangeCounts> run_sync(const StoredCompare& stored, bool confirm_production, const CallingWindow& window,
                              AppHandle& app, ConnectionStore& store, ConnectionRegistry& registry) {
  // Read again at apply time, since the profile may have changed after the compare.
  auto saved = read_saved_profile(store, stored.target_id);
  if (!saved) return fail(std::move(saved).error());
  if (auto writable = ensure_writable(*saved, std::nullopt); !writable) return fail(std::move(writable).error());
  auto profile = known_profile(*saved);
  if (!profile) return fail(std::move(profile).error());
  // One call covers both refusals. The read-only message is passed on as it is, while a missing
  // production confirmation gets the sync's own text.
  if (auto refused = import_write_refusal((*profile)->read_only, (*profile)->is_production, confirm_production)) {
    if ((*profile)->read_only) return fail(std::move(*refused));
    return fail(AppError::query(std::string(kSyncProductionRefusal)));
  }
  auto connection = get_connection_for_write(registry, scoped_key(window, stored.target_id));
  if (!connection) return fail(std::move(connection).error());
  auto driver = compare_sql_driver(**connection);
  if (!driver) return fail(std::move(driver).error());
  // The driver can be read-only even when the saved profile isn't, so it is asked separately.
  if (auto read_only = (*driver)->read_only_error()) return fail(std::move(*read_only));

  // These statements are only the text for the audit record; apply_changeset gets the changeset
  // itself.
  const std::vector<std::string> statements = (*driver)->changeset_sql(stored.target_table, stored.changeset);
  // A single delete puts the whole sync in the delete class, however many inserts and updates go
  // with it.
  const AuditClass audit_class = stored.changeset.deletes.empty() ? AuditClass::write : AuditClass::delete_;
  auto pending = audit_action(**profile, app.states(), "compare_apply", audit_class, join_texts(statements, ";\n"),
                              sync_audit_text(stored), AuditActor::gui());
  // If the audit record can't be opened, nothing is applied.
  if (!pending) return fail(std::move(pending).error());
  Result<ChangeCounts> applied = (*driver)->apply_changeset(stored.target_table, stored.changeset);
  // Runs for a failed apply too, so the record doesn't stay open. The row count is given only on
  // success: 2 updated, 1 inserted and 0 deleted make 3.
  finish_audit_record(
      std::move(*pending), applied,
      applied ? std::optional<std::uint64_t>(applied->updated + applied->inserted + applied->deleted) : std::nullopt);
  return applied;
}

// The entry is out of the store while its sync runs, so a second apply of
// the same compare finds nothing; it goes back, as old as it was, when the
// sync fails.
Result<ChangeCounts> compare_apply(std::string job_id, std::optional<bool> confirm_production, CallingWindow window,
                                   AppHandle& app, ConnectionStore& store, ConnectionRegistry& registry,
                                   CompareResults& results) {
  // The lookup includes the window's owner, so a job id from another owner finds nothing.
  auto entry = results.take_entry(window_owner(window), job_id);
  if (!entry) return fail(AppError::query(std::string(kNoSyncScript)));
  // A missing confirmation counts as not confirmed.
  Result<ChangeCounts> applied =
      run_sync(entry->payload, confirm_production.value_or(false), window, app, store, registry);
  if (!applied) results.put_back(job_id, std::move(*entry));
  return applied;
}

}  // namespace

std::vector<CommandSpec> compare_commands() {
  using namespace command;
  // The argument descriptors stand in the order of each function's parameters, so a change to a
  // signature has to be made here as well.
  return {
      task("compare_data", &compare_data, arg<std::string>("jobId"), arg<CompareRequest>("request"), window(), app(),
           state<ConnectionStore>("store"), state<ConnectionRegistry>("registry"), state<JobRegistry>("jobs"),
           state<CompareResults>("results")),
      task("compare_apply", &compare_apply, arg<std::string>("jobId"), opt<bool>("confirmProduction"), window(), app(),
           state<ConnectionStore>("store"), state<ConnectionRegistry>("registry"), state<CompareResults>("results")),
  };
}

}  // namespace pelmar
