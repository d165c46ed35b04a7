/*
 * Chooses what a gated read sends along with its transaction's begin, and whether a failed begin
 * is tried again. gated_begin settles the choice once and stores it in a GatedBegin, whose asks()
 * later turns it into the request. With hiding patterns the plan needs both a kept catalog guard
 * and a text that names no routine or view; without patterns it may go even unguarded. When a
 * guard fails, begin_again_summing tells the caller whether one more begin is worthwhile.
 */
#include "gate/policy/gated_begin.hpp"

#include <mutex>
#include <span>
#include <utility>

#include "gate/policy/policy_catalog_read.hpp"
#include "gate/policy/policy_loading.hpp"
#include "gate/read_tx/outside_effects_gate.hpp"
#include "gate/read_tx/planning_model.hpp"
#include "gate/redact/redaction_policy.hpp"
#include "records/connection_config.hpp"

namespace pelmar {
namespace {

// True without a catalog: nothing shows what planning the text could run.
bool may_reach_own_code(PolicyCache& cache, std::string_view sql, const StatementAnalysis* analysis) {
  // Held until the return, so the catalog can't be replaced between the null test and the lookup
  // that reads it.
  const std::scoped_lock lock(cache.catalog_mutex);
  return !cache.catalog || names_routine_or_view(*cache.catalog, sql, analysis);
}

}  // namespace

GatedBegin::GatedBegin(Engine engine, std::string sql, std::string_view also,
                       std::optional<OwnStatementWithValues> guard, bool plan_along, bool type_code, bool guard_sums,
                       SnapshotAloneGuard by_snapshot_alone)
    : engine_(engine),
      sql_(std::move(sql)),
      also_(also),
      guard_(std::move(guard)),
      plan_along_(plan_along),
      type_code_(type_code),
      guard_sums_(guard_sums),
      by_snapshot_alone_(by_snapshot_alone) {}

bool GatedBegin::judges_inside() const { return plan_along_ || engine_ == Engine::mysql; }

BeginAsks GatedBegin::asks() const {
  BeginAsks asks;
  asks.also = also_;
  // Without a planned statement a stored guard is left out too, so only the snapshot query
  // remains, which may be empty.
  if (plan_along_) {
    // Without patterns no catalog says whether the database has type code: the begin asks, unless the
    // planning model's guard goes along, which vouches for the model that says.
    asks.plan =
        PlanAlong{sql_, type_code_ && !guard_, guard_ ? std::string_view(guard_->sql) : std::string_view(), guard_sums_,
                  guard_ ? std::span<const std::string>(guard_->params) : std::span<const std::string>()};
  }
  return asks;
}

Result<GatedBegin> gated_begin(TaskRuntime& runtime, SqlDriver& driver, KeptPolicyCaches* kept,
                               const ConnectionConfig& config, const RedactionPolicy& policy,
                               const std::shared_ptr<PolicyCache>& cache, std::string_view sql, TimeLimit limit,
                               bool may_plan_along, const StatementAnalysis* analysis) {
  const bool patterns = !policy.redact.empty();
  const std::string_view also = patterns ? policy_snapshot_sql(config.engine) : std::string_view();
  // If this is false, both branches below are skipped and the guard stays empty; on MariaDB the
  // gates still judge inside the transaction.
  bool plan_along = may_plan_along && config.engine == Engine::postgres && planned_as_sent(sql);
  std::optional<OwnStatementWithValues> guard;
  bool guard_sums = false;
  SnapshotAloneGuard by_snapshot_alone = SnapshotAloneGuard::none;
  if (plan_along && !patterns) {
    Result<std::optional<KeptModelGuard>> walk = planning_begin_guard(runtime, driver, limit, sql);
    if (!walk) return fail(std::move(walk).error());
    // No guard here is not a refusal: the plan still goes along, and asks() then sets the type
    // code question, since type_code is true without patterns.
    if (*walk) {
      guard = std::move((*walk)->statement);
      guard_sums = (*walk)->sums;
      if ((*walk)->by_snapshot_alone) by_snapshot_alone = SnapshotAloneGuard::planning_model;
    }
  } else if (plan_along) {
    if (std::optional<KeptCatalogGuard> kept_guard =
            kept != nullptr && cache ? kept->kept_guard(config, policy, cache) : std::nullopt) {
      guard = std::move(kept_guard->statement);
      if (kept_guard->by_snapshot_alone) by_snapshot_alone = SnapshotAloneGuard::catalog;
    }
    // The guard is tested first because it exists only when `cache` is not null, which makes the
    // dereference valid.
    plan_along = guard && !may_reach_own_code(*cache, sql, analysis);
  }
  return GatedBegin(config.engine, std::string(sql), also, std::move(guard), plan_along, !patterns, guard_sums,
                    by_snapshot_alone);
}

bool begin_again_summing(SqlDriver& driver, KeptPolicyCaches* kept, const ConnectionConfig& config,
                         SnapshotAloneGuard by_snapshot_alone, const AppError& error) {
  // Any other error would come back the same way, so it is left to the caller.
  if (!is_plan_guard_failed(error)) return false;
  switch (by_snapshot_alone) {
    case SnapshotAloneGuard::none: return false;
    // The kept model is told before the retry, so that the next guard isn't built on the same
    // stale snapshot.
    case SnapshotAloneGuard::planning_model: kept_model_snapshot_moved(driver); return true;
    case SnapshotAloneGuard::catalog:
      if (kept == nullptr) return false;
      kept->snapshot_moved(config);
      return true;
  }
  return false;
}

}  // namespace pelmar
