// Reading a connection's PolicyCatalog from its driver: the driver's
// listings, then on PostgreSQL the system catalog (columns, inheritance,
// view dependencies, materialized views) and on MySQL, SQLite and SQL
// Server the generated columns, each read inside a verified read-only
// transaction under the time limit. Blocks the calling thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "errors/app_error.hpp"
#include "gate/read_tx/read_only_tx.hpp"
#include "gate/redact/policy_catalog.hpp"

namespace pelmar {

class SqlDriver;
class SqlSession;
class TaskRuntime;
struct ConnectionConfig;
struct RedactionPolicy;
struct HiddenColumns;
enum class Engine;

inline constexpr std::string_view kLockedTable = "a table is locked by another session";

// A catalog read given up at its lock_timeout says that a table is locked;
// any other error stays as it is.
AppError named_lock(AppError error);

// The whole catalog or the first error; never a partial catalog.
Result<PolicyCatalog> read_policy_catalog(TaskRuntime& runtime, SqlDriver& driver, const ConnectionConfig& config,
                                          const RedactionPolicy& policy, TimeLimit limit);

// A part of a PostgreSQL catalog read that a later read of the same
// connection takes over while the catalog rows its statement reads haven't
// moved: its rows, and the sums of those rows no later than they were read.
struct CatalogPart {
  std::string sums;
  std::vector<CatalogRow> rows;
  std::vector<std::string> listed_routines;  // the driver's listing, read after the rows
  bool kept = true;                          // false: read without sums, for no later read
};
// What one read leaves a later one: the routines, types, casts and
// operators, which a change of tables and columns leaves as they were.
struct CatalogParts {
  std::shared_ptr<const CatalogPart> routine_code;
};
// The same, taking over what `parts` holds where its sums still hold and
// leaving there what this read read; untouched when nothing was read.
Result<PolicyCatalog> read_policy_catalog(TaskRuntime& runtime, SqlDriver& driver, const ConnectionConfig& config,
                                          const RedactionPolicy& policy, TimeLimit limit, CatalogParts& parts);

// A text that changes whenever the relations, columns, views or routines the
// catalog is read from change: one statement, set-wise. On PostgreSQL it
// comes with the transaction snapshot it was read in; given the snapshot of
// an earlier read (`unchanged_since`), the server reads the catalog only
// when the snapshot differs, for nothing can have changed while no
// transaction took an id or ended. Nothing on an engine without one (SQL
// Server), whose catalog is then read for every owner.
struct PolicyFingerprint {
  std::optional<std::string> text;  // none: unchanged since the snapshot given
  std::string snapshot;             // empty where the engine has none
};
Result<std::optional<PolicyFingerprint>> read_policy_fingerprint(TaskRuntime& runtime, SqlDriver& driver, Engine engine,
                                                                 TimeLimit limit,
                                                                 std::string_view unchanged_since = {});
// Whether the engine has a fingerprint (every engine but SQL Server).
bool has_policy_fingerprint(Engine engine);
// The same on a session already inside its read-only transaction, so that a
// read can check its catalog without a transaction of its own.
Result<std::optional<PolicyFingerprint>> read_policy_fingerprint_on(SqlSession& session, Engine engine,
                                                                    std::string_view unchanged_since = {});
// The snapshot's statement, for a read to ask along with its begin
// (SqlSession::along_with_begin), where read_policy_fingerprint_on finds
// it; empty where the engine has no snapshot.
std::string_view policy_snapshot_sql(Engine engine);
// PostgreSQL: a statement that fails unless the server's snapshot is still
// `snapshot` or, with `sums_too`, the catalog still sums to `fingerprint`
// (as read_policy_fingerprint gave them), for a plan asked along with a
// begin to go only where the catalog it was judged by is current; its row
// (SqlSession::guard_with_begin) as catalog_guard's, the two its values. None for a
// snapshot or fingerprint not of that form.
std::optional<OwnStatementWithValues> pg_catalog_guard_sql(std::string_view snapshot, std::string_view fingerprint,
                                                           bool sums_too = true);

// The statement that samples up to 200 values of a column for the personal
// data scan, or the policy's refusal.
Result<std::string> pii_sample_sql(Engine engine, const HiddenColumns& hc, const TableInfo& table,
                                   std::string_view column);

}  // namespace pelmar
