// The commands around the editable table grid: its key columns
// (`table_primary_key`), the preview and the commit of its pending edits
// (`preview_changeset`, `apply_changeset`), and what the grid shows around
// a row: the foreign keys that point at the table (`incoming_foreign_keys`),
// how many rows of each point at one row (`referencing_counts`), and the
// allowed values of enumeration columns (`column_enums`).
//
// Managed states they need: ConnectionStore, ConnectionRegistry, and
// optionally an AuditLog (audit_hook.hpp). Every command looks the live
// connection up under the calling window's owner, so a tab or assistant
// window uses its main window's connection.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "dispatch/command.hpp"
#include "drivers/mod/driver.hpp"
#include "records/catalog_details.hpp"
#include "records/connection_config.hpp"
#include "records/grid_edits.hpp"
#include "records/query_records.hpp"

namespace pelmar {

inline constexpr std::uint64_t kReferencingCountCap = ReferencingCount::kCap;

// One foreign key to count and its statement; none when nothing can point
// at the row through that key (a key column missing from the row or null).
struct ReferencingCountJob {
  IncomingForeignKey fk;
  std::optional<std::string> query;
};

// The count statement of each foreign key, in order, against the row's
// values of the referenced columns.
std::vector<ReferencingCountJob> build_referencing_queries(const std::vector<IncomingForeignKey>& foreign_keys,
                                                           const RowValues& row,
                                                           const std::vector<std::string>& binary_columns,
                                                           Engine engine);

// Runs the jobs one after another on the session; the first failing count
// ends everything with its error.
Result<std::vector<ReferencingCount>> count_referencing_rows(SqlSession& session,
                                                             const std::vector<ReferencingCountJob>& jobs);

// "{table}: {n} update(s), {n} insert(s), {n} delete(s)" for the audit log.
std::string changeset_summary(const TableInfo& table, const Changeset& changeset);

std::vector<CommandSpec> grid_edit_commands();

}  // namespace pelmar
