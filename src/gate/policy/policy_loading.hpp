// Loading a connection's policy for one owner (an assistant turn's
// connection, one MCP tool call, one data-map operation) and the gate a
// statement passes before it runs for the assistant or an outside agent.
// Nothing is read from the database when the policy has no redact pattern.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "errors/app_error.hpp"
#include "gate/policy/policy_catalog_read.hpp"
#include "gate/read_tx/read_only_tx.hpp"
#include "gate/read_tx/statement_plans.hpp"
#include "gate/redact/policy_catalog.hpp"
#include "gate/redact/redaction_policy.hpp"
#include "gate/redact/statement_check.hpp"

namespace pelmar {

class AppHandle;
class SqlDriver;
class SqlSession;
class TaskRuntime;
struct ConnectionConfig;
struct RedactionPolicy;
class StatementPlans;
struct StatementAnalysis;

// The memory the checks of one owner share; shared by reference count and
// never invalidated (a new owner starts a new cache).
struct PolicyCache {
  // Held across the whole catalog read, so concurrent loads read once.
  std::mutex catalog_mutex;
  std::shared_ptr<const PolicyCatalog> catalog;  // guarded by catalog_mutex
  ViewVerdicts view_verdicts;
  // What the read of the cache this one replaced left (the same connection,
  // login and policy), for its read to take over what didn't move; then what
  // its own read left, for the next.
  std::mutex parts_mutex;
  CatalogParts parts;  // guarded by parts_mutex
  ParsedPlans parsed_plans;
  KeptAnalyses analyses;
};

// The policy caches of a process's connections, kept for its life (the MCP
// server's calls): one connection's is handed out again while the policy's
// patterns and the catalog's fingerprint stay as they were, and replaced by
// a new one when either changed.
// A guard of a kept cache's catalog; `by_snapshot_alone`: any commit on the
// server since fails it.
struct KeptCatalogGuard {
  OwnStatementWithValues statement;
  bool by_snapshot_alone = false;
};

class KeptPolicyCaches {
 public:
  // Reads the fingerprint (one statement) when the policy hides anything;
  // refuses, as a catalog read does, when it can't be read. On PostgreSQL
  // the catalog is summed only when the server's snapshot moved since.
  Result<std::shared_ptr<PolicyCache>> current(TaskRuntime& runtime, TimeLimit limit, const ConnectionConfig& config,
                                               const std::shared_ptr<SqlDriver>& driver);
  // The same four with the policy of the config's profile as the caller
  // already made it, so that one call makes it once.
  Result<std::shared_ptr<PolicyCache>> current(TaskRuntime& runtime, TimeLimit limit, const ConnectionConfig& config,
                                               const RedactionPolicy& policy, const std::shared_ptr<SqlDriver>& driver);
  // current, with the fingerprint read on the caller's session, which is
  // inside its read-only transaction: a read checks its catalog on its own
  // session instead of one more. `planning`: the driver whose kept planning
  // model takes the catalog's sums read here, the same sums, as its version.
  Result<std::shared_ptr<PolicyCache>> current_on(SqlSession& session, const ConnectionConfig& config,
                                                  const RedactionPolicy& policy, SqlDriver* planning = nullptr);
  // The cache kept for the connection and its policy as they are, unchecked; none when there is none.
  std::shared_ptr<PolicyCache> kept(const ConnectionConfig& config, const RedactionPolicy& policy);
  // PostgreSQL: the statement that fails unless the catalog of the cache
  // `kept` handed out is still current (pg_catalog_guard_sql); none when no
  // such cache or no fingerprint and snapshot are kept with it. It sums the
  // catalog only once the server's snapshot was last found moved: while it
  // stays, the snapshot alone shows the catalog unchanged.
  std::optional<KeptCatalogGuard> kept_guard(const ConnectionConfig& config, const RedactionPolicy& policy,
                                             const std::shared_ptr<PolicyCache>& cache);
  // Another session's commit beat the snapshot alone of the connection's
  // kept guard: its next guard sums the catalog, so a read begun again is
  // judged by the cache it still is, not afresh.
  void snapshot_moved(const ConnectionConfig& config);

 private:
  struct Kept {
    std::string policy_key;
    std::string fingerprint;
    std::string snapshot;  // the server's, when the fingerprint was last read; empty for none
    std::shared_ptr<PolicyCache> cache;
    bool snapshot_moved = false;  // at the last read after the first, the catalog was summed again
  };
  // The snapshot of the cache kept for this connection and policy; empty for none.
  std::string kept_snapshot(const std::string& id, const std::string& key);
  std::shared_ptr<PolicyCache> settle(const std::string& id, std::string key, const std::string& since,
                                      PolicyFingerprint& fingerprint);

  std::mutex mutex_;
  std::map<std::string, Kept> kept_;  // by connection id; guarded by mutex_
};

// The model the app keeps for the connection as its catalog is now, shared
// by the window's data map, rereads, the assistant and rooms; a cache of its
// own where the app keeps none or the fingerprint can't be read, whose first
// catalog read then refuses as any does.
std::shared_ptr<PolicyCache> kept_policy_cache(AppHandle& app, const ConnectionConfig& config,
                                               const std::shared_ptr<SqlDriver>& driver, TimeLimit limit);

// The refusal of a read whose catalog or fingerprint couldn't be read, for
// the read's error (a time-out or another).
AppError catalog_unreadable(const AppError& error);

// The assistant's time limit: the profile's timeoutSecs kept within 15 to 600 s.
TimeLimit assistant_policy_limit(std::uint64_t timeout_secs);

// The cached catalog, or one read under the limit. `driver` is shared so
// that a read abandoned at the deadline can finish on its own.
Result<std::shared_ptr<const PolicyCatalog>> load_policy_catalog(TaskRuntime& runtime, TimeLimit limit,
                                                                 PolicyCache& cache, const ConnectionConfig& config,
                                                                 const std::shared_ptr<SqlDriver>& driver,
                                                                 const RedactionPolicy& policy);

// Sets `plain_names` from the catalog's names.
void mark_plain_names(PolicyCatalog& catalog);

// Whether a word of the text names a routine or a view of the catalog, a
// symbol one of its operators, or the database has casts or comparison
// operators of its own whose planning runs code that is no listed extension
// routine: where none does, planning the text runs no code of the
// database's own that may act outside the read. `analysis`, where given, is
// of `sql`.
bool names_routine_or_view(const PolicyCatalog& catalog, std::string_view sql,
                           const StatementAnalysis* analysis = nullptr);

// Success with true when the statement names a table with hidden columns.
// `plans`: the statement's plans, shared with the call's other gates;
// `analysis`: the analysis of `sql` on the connection's engine, where one was made;
// `policy`: the policy of the config's profile, where the caller made it.
Result<bool> policy_guard(TaskRuntime& runtime, TimeLimit limit, PolicyCache& cache, const ConnectionConfig& config,
                          const std::shared_ptr<SqlDriver>& driver, std::string_view sql,
                          StatementPlans* plans = nullptr, const StatementAnalysis* analysis = nullptr,
                          const RedactionPolicy* policy = nullptr);

// The rows of one statement read for the assistant or an outside agent,
// masked as the connection's policy says.
struct GuardedRows {
  std::vector<std::string> columns;
  std::vector<std::vector<nlohmann::json>> rows;  // at most the row limit
  bool truncated = false;
  MaskingSummary masking;
  bool names_hidden_table = false;
};

// The one way a statement runs for an agent: policy_guard, then the
// statement in a read-only transaction with at most `row_limit` rows kept,
// then redact_result over what it returned. A failure of the statement on
// a connection that hides anything comes back without the database's
// message (it could quote hidden values).
Result<GuardedRows> guarded_read(TaskRuntime& runtime, TimeLimit limit, PolicyCache& cache,
                                 const ConnectionConfig& config, const std::shared_ptr<SqlDriver>& driver,
                                 std::string_view sql, std::uint64_t row_limit);

// 0: passed, names no table with hidden columns; 1: passed, names one;
// 2: refused or not checkable.
enum class StatementVerdict : std::uint8_t { passes = 0, passes_hidden_table = 1, refused = 2 };

std::map<std::string, StatementVerdict> statement_verdicts(TaskRuntime& runtime,
                                                           const std::vector<std::string>& statements, TimeLimit limit,
                                                           PolicyCache& cache, const ConnectionConfig& config,
                                                           const std::shared_ptr<SqlDriver>& driver);

}  // namespace pelmar
