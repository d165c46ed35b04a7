/*
 * Turns the grid's requests into driver calls, with guards around what writes or counts. The plain
 * lookups find the live connection and hand back the driver's answer. A commit passes the
 * read-only, binary and connection checks, opens an audit record, runs, and closes that record
 * with the outcome. Counting has two halves: build_referencing_queries makes one job per foreign
 * key, and count_referencing_rows runs the jobs on one session, with list positions tying keys,
 * jobs and counts together. A step that refuses ends its command with that error.
 */
#include "commands/grid_edit_commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <map>
#include <utility>

#include "commands/audit_hook.hpp"
#include "commands/command_guards.hpp"
#include "conn_io/connection_store.hpp"
#include "dispatch/window_labels.hpp"
#include "drivers/mod/changeset.hpp"
#include "drivers/mod/grid_page.hpp"
#include "drivers/mod/result_stream.hpp"
#include "gate/read_tx/read_only_runner.hpp"
#include "helpers/paths.hpp"
#include "records/grid_edits.hpp"
#include "records/table_identity.hpp"
#include "registry/connection_registry.hpp"

namespace pelmar {
namespace {

// All counts of one row share one read-only transaction and this limit.
constexpr std::chrono::seconds kReferencingCountsTimeLimit{60};

// A JSON whole number of zero or more, or a text of decimal digits with an
// optional "+"; anything else counts as no row.
std::uint64_t counted_rows(const nlohmann::json& cell) {
  // Unsigned comes first because is_number_integer is true for it as well, and reading a value
  // above the signed maximum as int64 would make it look negative.
  if (cell.is_number_unsigned()) return cell.get<std::uint64_t>();
  // A signed cell can still hold a positive number, so only negative ones become 0: -3 gives 0,
  // 1000 stays 1000.
  if (cell.is_number_integer()) return cell.get<std::int64_t>() < 0 ? 0 : cell.get<std::uint64_t>();
  if (!cell.is_string()) return 0;
  std::string_view digits = cell.get_ref<const std::string&>();
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // Checks the whole text up front, so "4x", "-1", a lone "+" and "++5" all give 0 instead of a
  // partly read number.
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char byte) { return byte >= '0' && byte <= '9'; })) {
    return 0;
  }
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // All digits can still be too large: 18446744073709551616 is one past the 64-bit maximum,
  // from_chars reports it as out of range, and the result is 0.
  return error == std::errc() && end == digits.data() + digits.size() ? value : 0;
}

Result<std::vector<std::string>> table_primary_key(std::string id, TableInfo table, CallingWindow window,
                                                   ConnectionRegistry& registry) {
  auto connection = sql_connection(registry, window, id);
  if (!connection) return fail(std::move(connection).error());
  return connection->driver->primary_key(table);
}

// Reads no saved profile and writes no audit record, so a read-only connection can preview too.
Result<std::vector<std::string>> preview_changeset(std::string id, TableInfo table, Changeset changeset,
                                                   CallingWindow window, ConnectionRegistry& registry) {
  // Runs before the connection lookup, so a malformed binary value is reported even when the
  // window isn't connected.
  if (auto binary = check_binary_values(changeset); !binary) return fail(std::move(binary).error());
  auto connection = sql_connection(registry, window, id);
  if (!connection) return fail(std::move(connection).error());
  return connection->driver->changeset_sql(table, changeset);
}

// The order of the checks decides which error the user sees: read-only first, then binary values,
// then the live connection, then the missing profile. Nothing reaches the database until all of
// them and the audit have passed.
Result<ChangeCounts> apply_changeset(std::string id, TableInfo table, Changeset changeset, CallingWindow window,
                                     ConnectionStore& store, ConnectionRegistry& registry, AppHandle& app) {
  auto saved = read_saved_profile(store, id);
  if (!saved) return fail(std::move(saved).error());
  // A connection without a saved profile gets past this check; known_profile below turns it away
  // before anything runs.
  if (auto writable = ensure_writable(*saved, std::nullopt); !writable) return fail(std::move(writable).error());
  if (auto binary = check_binary_values(changeset); !binary) return fail(std::move(binary).error());
  auto connection = sql_connection(registry, window, id, /*for_write=*/true);
  if (!connection) return fail(std::move(connection).error());

  // This text is for the audit record; the driver gets the changeset itself, not these statements.
  const std::vector<std::string> statements = connection->driver->changeset_sql(table, changeset);
  // One delete is enough to class the whole changeset as a delete. An empty changeset counts as a
  // write.
  const AuditClass audit_class = changeset.deletes.empty() ? AuditClass::write : AuditClass::delete_;
  auto profile = known_profile(*saved);
  if (!profile) return fail(std::move(profile).error());
  // Must come before the driver call: when the record can't be opened, the command ends here and
  // no edit is made.
  auto pending = audit_action(**profile, app.states(), "apply_changeset", audit_class,
                              fmt::format("{}", fmt::join(statements, ";\n")), changeset_summary(table, changeset),
                              AuditActor::gui());
  if (!pending) return fail(std::move(pending).error());

  Result<ChangeCounts> counts = connection->driver->apply_changeset(table, changeset);
  // Stays empty when the commit fails, so the record tells a failure from a commit that changed 0
  // rows. With 1 updated, 1 inserted and 1 deleted it is 3.
  std::optional<std::uint64_t> rows;
  if (counts) rows = counts->updated + counts->inserted + counts->deleted;
  // Reached on success and failure alike, so a record opened above also gets the outcome of a
  // failed commit.
  finish_audit_record(std::move(*pending), counts, rows);
  return counts;
}

Result<std::vector<IncomingForeignKey>> incoming_foreign_keys(std::string id, TableInfo table, CallingWindow window,
                                                              ConnectionRegistry& registry) {
  auto connection = sql_connection(registry, window, id);
  if (!connection) return fail(std::move(connection).error());
  return connection->driver->incoming_foreign_keys(table);
}

Result<std::map<std::string, EnumValues>> column_enums(std::string id, TableInfo table, CallingWindow window,
                                                       ConnectionRegistry& registry) {
  auto connection = sql_connection(registry, window, id);
  if (!connection) return fail(std::move(connection).error());
  return connection->driver->column_enums(table);
}

Result<std::vector<ReferencingCount>> referencing_counts(std::string id, TableInfo table, RowValues row,
                                                         std::optional<std::vector<std::string>> binary_columns,
                                                         CallingWindow window, ConnectionStore& store,
                                                         ConnectionRegistry& registry, AppHandle& app) {
  // The profile is needed for its engine, which shapes the SQL, and for the read gate. It is read
  // before the connection lookup, so an unsaved id is reported as unknown first.
  auto profile = load_connection_profile(store, id);
  if (!profile) return fail(std::move(profile).error());
  auto connection = sql_connection(registry, window, id);
  if (!connection) return fail(std::move(connection).error());
  auto foreign_keys = connection->driver->incoming_foreign_keys(table);
  if (!foreign_keys) return fail(std::move(foreign_keys).error());
  // Returns before any transaction is opened, as there is nothing to count.
  if (foreign_keys->empty()) return std::vector<ReferencingCount>();

  const std::vector<ReferencingCountJob> jobs = build_referencing_queries(
      *foreign_keys, row, binary_columns.value_or(std::vector<std::string>()), profile->engine);
  // Planning a count runs what the referencing table's indexes, constraints
  // and policies hold: on a read-only connection each goes through the read
  // gate first, as every read there does.
  for (const ReferencingCountJob& job : jobs) {
    // A job without a query sends nothing to the database, so there is nothing to check.
    if (!job.query) continue;
    if (auto inside = ensure_read_stays_inside(app.runtime(), *profile, *connection->driver, *job.query, {}); !inside) {
      return fail(std::move(inside).error());
    }
  }
  // All checks are done by now, so a refusal of the last query means none of the counts has run.
  // The lambda borrows jobs, which must outlive this call.
  return run_read_only(app.runtime(), *connection->driver, profile->engine, kReferencingCountsTimeLimit,
                       [&jobs](SqlSession& session) { return count_referencing_rows(session, jobs); });
}

}  // namespace

// Gives exactly one job per foreign key, in the same order, even for a key that can't match.
// Values are looked up by referenced column and compared with the column at the same position in
// the referencing table.
std::vector<ReferencingCountJob> build_referencing_queries(const std::vector<IncomingForeignKey>& foreign_keys,
                                                           const RowValues& row,
                                                           const std::vector<std::string>& binary_columns,
                                                           Engine engine) {
  std::vector<ReferencingCountJob> jobs;
  jobs.reserve(foreign_keys.size());
  for (const IncomingForeignKey& fk : foreign_keys) {
    std::vector<ColumnValue> pairs;
    std::vector<std::string> child_binary_columns;
    bool complete = true;
    // Pairs run to the shorter list: columns c1, c2, c3 against p1, p2 give two pairs.
    for (std::size_t index = 0; index < std::min(fk.columns.size(), fk.ref_columns.size()); ++index) {
      const auto value = row.find(fk.ref_columns[index]);
      // A single missing value drops the whole key, since comparing the remaining columns would
      // count rows that point elsewhere. A null value is kept as a pair here; count_rows_query
      // then gives no statement for it.
      if (value == row.end()) {
        complete = false;
        break;
      }
      pairs.emplace_back(fk.columns[index], value->second);
      // The caller names binary columns of the referenced table, while the statement needs the
      // referencing table's names: with blob pointing at picture, a binary picture marks blob.
      if (std::find(binary_columns.begin(), binary_columns.end(), fk.ref_columns[index]) != binary_columns.end()) {
        child_binary_columns.push_back(fk.columns[index]);
      }
    }
    const TableInfo child{fk.schema, fk.table, TableKind::table};
    std::optional<std::string> query;
    if (complete) query = count_rows_query(engine, child, pairs, child_binary_columns, kReferencingCountCap);
    // Pushed without a query too, so that the key still shows up in the answer with a count of 0.
    jobs.push_back(ReferencingCountJob{fk, std::move(query)});
  }
  return jobs;
}

Result<std::vector<ReferencingCount>> count_referencing_rows(SqlSession& session,
                                                             const std::vector<ReferencingCountJob>& jobs) {
  std::vector<ReferencingCount> counts;
  counts.reserve(jobs.size());
  for (const ReferencingCountJob& job : jobs) {
    // Keeps the key's place in the list without touching the session.
    if (!job.query) {
      counts.push_back(referencing_count(job.fk, 0));
      continue;
    }
    auto page = collect_results(session, *job.query);
    if (!page) return fail(std::move(page).error());
    const bool has_cell = !page->rows.empty() && !page->rows.front().empty();
    // A result without a row or cell counts as 0. The cap is applied in referencing_count: 1001
    // becomes 1000 marked as capped, while 1000 is exact.
    counts.push_back(referencing_count(job.fk, has_cell ? counted_rows(page->rows.front().front()) : 0));
  }
  return counts;
}

// Counts the edits asked for, not the rows changed, because it is written before the commit runs.
std::string changeset_summary(const TableInfo& table, const Changeset& changeset) {
  return fmt::format("{}: {} update(s), {} insert(s), {} delete(s)", qualified_table_name(table),
                     changeset.updates.size(), changeset.inserts.size(), changeset.deletes.size());
}

// Each entry lists its bindings in the order of the function's parameters, and the quoted names
// are the keys of the call's JSON arguments. Both stores are bound as "state" and told apart by
// their type.
std::vector<CommandSpec> grid_edit_commands() {
  using command::arg;
  using command::opt;
  using command::state;
  using command::window;
  return {
      command::task("table_primary_key", &table_primary_key, arg<std::string>("id"), arg<TableInfo>("table"), window(),
                    state<ConnectionRegistry>("state")),
      command::task("preview_changeset", &preview_changeset, arg<std::string>("id"), arg<TableInfo>("table"),
                    arg<Changeset>("changeset"), window(), state<ConnectionRegistry>("state")),
      command::task("apply_changeset", &apply_changeset, arg<std::string>("id"), arg<TableInfo>("table"),
                    arg<Changeset>("changeset"), window(), state<ConnectionStore>("state"),
                    state<ConnectionRegistry>("state"), command::app()),
      command::task("incoming_foreign_keys", &incoming_foreign_keys, arg<std::string>("id"), arg<TableInfo>("table"),
                    window(), state<ConnectionRegistry>("state")),
      command::task("referencing_counts", &referencing_counts, arg<std::string>("id"), arg<TableInfo>("table"),
                    arg<RowValues>("row"), opt<std::vector<std::string>>("binaryColumns"), window(),
                    state<ConnectionStore>("state"), state<ConnectionRegistry>("state"), command::app()),
      command::task("column_enums", &column_enums, arg<std::string>("id"), arg<TableInfo>("table"), window(),
                    state<ConnectionRegistry>("state")),
  };
}

}  // namespace pelmar
