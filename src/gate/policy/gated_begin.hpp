// What a gated read asks in the round trip that begins its transaction, so
// that its gates judge inside that transaction instead of sessions of their
// own: the catalog's snapshot, where the policy hides by pattern, and the
// statement's plan, where planning it runs nothing of the database's own,
// behind a guard that fails unless the catalog the gates judge by is the
// server's. Where the plan can't go along, the gates judge before the read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "drivers/mod/driver.hpp"
#include "errors/app_error.hpp"
#include "gate/read_tx/read_only_tx.hpp"

namespace pelmar {

class KeptPolicyCaches;
class TaskRuntime;
struct ConnectionConfig;
struct PolicyCache;
struct RedactionPolicy;
struct StatementAnalysis;

// Whose guard a plan goes behind where it compares the snapshot alone,
// which any commit on the server since fails.
enum class SnapshotAloneGuard : std::uint8_t { none, planning_model, catalog };

class GatedBegin {
 public:
  GatedBegin(Engine engine, std::string sql, std::string_view also, std::optional<OwnStatementWithValues> guard,
             bool plan_along, bool type_code, bool guard_sums = false,
             SnapshotAloneGuard by_snapshot_alone = SnapshotAloneGuard::none);
  GatedBegin(const GatedBegin&) = delete;
  GatedBegin& operator=(const GatedBegin&) = delete;
  GatedBegin(GatedBegin&&) = default;
  GatedBegin& operator=(GatedBegin&&) = default;

  // Views into this object: it outlives the read that asks them.
  BeginAsks asks() const;
  // Whether the begin plans the statement, so the gates judge by that plan.
  bool plans_along() const { return plan_along_; }
  // Whether the gates judge inside the read's transaction, on its session:
  // where the begin plans the statement, and on MariaDB, whose gates plan
  // nothing and read the catalog on the session they are given.
  bool judges_inside() const;
  // The guard the plan goes behind where it compares the snapshot alone.
  SnapshotAloneGuard guards_by_snapshot_alone() const {
    return plan_along_ ? by_snapshot_alone_ : SnapshotAloneGuard::none;
  }

 private:
  Engine engine_;
  std::string sql_;
  std::string_view also_;
  std::optional<OwnStatementWithValues> guard_;
  bool plan_along_ = false;
  bool type_code_ = false;
  // The guard sums the catalog: the transaction plans it without JIT.
  bool guard_sums_ = false;
  SnapshotAloneGuard by_snapshot_alone_ = SnapshotAloneGuard::none;
};

// The begin of a read of `sql` judged by `cache`, as `kept` keeps it for the
// connection and its policy. With patterns, the plan goes along only where
// the cache's catalog shows the text names no routine or view and a guard of
// that catalog exists; without, behind the planning model's guard, whose
// refusal (a text too wide to judge) is the answer. `may_plan_along` false:
// only the snapshot, for a read judged afresh.
Result<GatedBegin> gated_begin(TaskRuntime& runtime, SqlDriver& driver, KeptPolicyCaches* kept,
                               const ConnectionConfig& config, const RedactionPolicy& policy,
                               const std::shared_ptr<PolicyCache>& cache, std::string_view sql, TimeLimit limit,
                               bool may_plan_along, const StatementAnalysis* analysis = nullptr);

// Whether a read whose begin failed with `error` is begun once more, behind
// a guard that sums the catalog: only where that begin's guard compared the
// snapshot alone (`by_snapshot_alone`, the planning model's kept with
// `driver` or the catalog's `kept` for `config`), which any commit since
// fails.
bool begin_again_summing(SqlDriver& driver, KeptPolicyCaches* kept, const ConnectionConfig& config,
                         SnapshotAloneGuard by_snapshot_alone, const AppError& error);

}  // namespace pelmar
