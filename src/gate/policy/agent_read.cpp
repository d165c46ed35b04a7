#include "gate/policy/agent_read.hpp"

#include <utility>

#include "drivers/mod/driver.hpp"
#include "drivers/mod/statement_runner.hpp"
#include "gate/policy/gated_begin.hpp"
#include "gate/policy/policy_catalog_read.hpp"
#include "gate/policy/policy_loading.hpp"
#include "gate/policy/result_json.hpp"
#include "gate/read_tx/outside_effects_gate.hpp"
#include "gate/read_tx/read_only_runner.hpp"
#include "gate/read_tx/statement_plans.hpp"
#include "gate/redact/error_masking.hpp"
#include "gate/redact/redaction_policy.hpp"
#include "records/connection_config.hpp"

namespace pelmar {
namespace {

using Json = nlohmann::json;

// Where a read stands: the cache its gates judged by, whether its answer
// is masked, and how far it got.
struct AgentRead {
  enum class Stage : std::uint8_t { begin, confirm, gates, read };
  std::shared_ptr<PolicyCache> cache;
  bool hides = false;
  // Judged before the session was taken: their plans and catalog reads
  // then hold no second link beside the read's.
  bool gated = false;
  Stage stage = Stage::begin;
};

// Whether a failure is masked whole though the gates found no hidden column.
bool masks_without_hidden(const AgentReadOn& on) {
  return on.numbers_mode_masks && on.policy.data_mode == DataMode::schema_and_numbers;
}

// The gates of a read, with the policy's cache: the policy's, the caller's
// own, then whether it stays inside the transaction, the first and last
// from one plan of the statement. Success with whether its answer and
// errors are masked.
Result<bool> gate_read(const AgentReadOn& on, PolicyCache& cache, const std::string& sql, StatementPlans& plans) {
  auto guarded = policy_guard(on.runtime, on.limit, cache, on.config, on.driver, sql, &plans, on.analysis, &on.policy);
  if (!guarded) return fail(std::move(guarded).error());
  if (on.own_checks) {
    if (std::optional<AppError> refused = on.own_checks()) return fail(std::move(*refused));
  }
  const bool masked = *guarded || masks_without_hidden(on);
  if (auto inside =
          confirm_read_stays_inside(on.runtime, *on.driver, on.config.engine, on.limit, sql, {}, &plans, on.analysis);
      !inside) {
    // The refusal's own sentence names no value; a server error might.
    return fail(masked && inside.error().db ? hide_db_message(inside.error()) : std::move(inside).error());
  }
  return masked;
}

// Whether the catalog the gates judge by is the read's own: confirmed by the
// snapshot asked with the begin, or read again inside the transaction.
Result<void> confirm_catalog(const AgentReadOn& on, SqlSession& session, AgentRead& read) {
  if (on.policy.redact.empty() || !has_policy_fingerprint(on.config.engine)) return {};
  read.stage = AgentRead::Stage::confirm;
  auto now = on.kept.current_on(session, on.config, on.policy, on.driver.get());
  if (!now) return fail(std::move(now).error());
  read.cache = std::move(*now);
  return {};
}

// Inside the read's transaction: the catalog confirmed, both gates on the
// plan the begin asked, then the read. A plan the server refused aborted
// the transaction: the gates judge by it before anything else is asked.
Result<Json> gate_then_read(const AgentReadOn& on, const std::string& sql, std::uint64_t max_rows, SqlSession& session,
                            AgentRead& read) {
  StatementPlans plans;
  plans.read_on(session);
  if (read.cache) plans.parse_into(read.cache->parsed_plans);
  std::optional<Result<VerbosePlan>> planned = session.planned_with_begin();
  // The catalog moved since it was kept: judged afresh, gates first.
  if (planned && !*planned && is_plan_guard_failed(planned->error())) return fail(plan_guard_failed());
  const bool refused_plan = planned && !*planned;
  if (planned) plans.know_planned(sql, std::move(*planned));
  const std::shared_ptr<PolicyCache> judged = read.cache;
  if (!refused_plan) {
    if (Result<void> confirmed = confirm_catalog(on, session, read); !confirmed) {
      return fail(std::move(confirmed).error());
    }
  }
  if (!read.gated || read.cache != judged) {
    read.stage = AgentRead::Stage::gates;
    Result<bool> masked = gate_read(on, *read.cache, sql, plans);
    if (!masked) return fail(std::move(masked).error());
    // Fails closed: the gates can't have judged a statement left unplanned.
    if (refused_plan) return fail(hide_db_message(session.planned_with_begin()->error()));
    read.hides = *masked;
  }
  read.stage = AgentRead::Stage::read;
  Result<Json> answer =
      read_result_json_on(session, *on.driver, on.config.engine, sql, max_rows, on.analysis, LastInTransaction::yes);
  // A server's message can quote the values of hidden columns.
  if (!answer && read.hides) return fail(hidden_read_failure(answer.error()));
  return answer;
}

}  // namespace

// The cache kept from the last call is the one the gates judge by while the
// snapshot says it is current. A statement not planned with the begin is
// judged before the session is taken, and again inside it when the catalog
// changed meanwhile; on MariaDB, whose gates plan nothing and read the
// catalog on the read's session, inside it.
Result<AgentReadDone> read_for_agent(const AgentReadOn& on, const std::string& sql, std::uint64_t max_rows) {
  AgentRead read;
  const bool versioned = !on.policy.redact.empty() && has_policy_fingerprint(on.config.engine);
  read.cache = versioned ? on.kept.kept(on.config, on.policy) : on.unversioned;
  // Whether the cache is the catalog as the server has it now, not only as kept.
  const bool confirmed = !versioned || !read.cache;
  const auto current = [&]() { return on.kept.current(on.runtime, on.limit, on.config, on.policy, on.driver); };
  if (!read.cache) {
    auto now = current();
    if (!now) return fail(std::move(now).error());
    read.cache = std::move(*now);
  }
  // The begin's plan goes before any gate, so it is asked only where
  // planning runs no code of the database's own: a kept catalog shows the
  // text names no routine or view, and a guard just before the plan that
  // the catalog is still the one kept (a routine made since is named by no
  // kept word); or, without patterns, a kept model of the catalog by which
  // planning reaches nothing of the database's own and a guard just before
  // the plan that the catalog is still that model's. Otherwise the gates
  // judge first, the policy's before the plan, as for a text not planned as
  // sent, and so they do when the guard failed (a guard of the snapshot
  // alone, which any commit elsewhere beats, first begun once more behind
  // one that sums).
  // A refusal before the session was taken is answered as it is, but for
  // one the gates gave by the catalog as kept, judged again below.
  bool refused_before = false;
  bool refused_by_gates = false;
  SnapshotAloneGuard by_snapshot_alone = SnapshotAloneGuard::none;
  const auto attempt = [&](bool may_plan_along) -> Result<Json> {
    Result<GatedBegin> begin = gated_begin(on.runtime, *on.driver, &on.kept, on.config, on.policy, read.cache, sql,
                                           on.limit, may_plan_along, on.analysis);
    if (!begin) {
      refused_before = true;
      return fail(std::move(begin).error());
    }
    by_snapshot_alone = begin->guards_by_snapshot_alone();
    // A plan asked with the begin, and MariaDB's catalog, are judged by the gates inside the session.
    if (!begin->judges_inside() && !read.gated) {
      StatementPlans plans;
      plans.parse_into(read.cache->parsed_plans);
      Result<bool> masked = gate_read(on, *read.cache, sql, plans);
      if (!masked) {
        refused_before = true;
        refused_by_gates = true;
        return fail(std::move(masked).error());
      }
      read.hides = *masked;
      read.gated = true;
    }
    read.stage = AgentRead::Stage::begin;
    return run_read_only(
        on.runtime, *on.driver, on.config.engine, on.limit, on.stop,
        [&](SqlSession& session) { return gate_then_read(on, sql, max_rows, session, read); }, RollbackOn::detached,
        begin->asks());
  };
  Result<Json> answer = attempt(true);
  if (!answer && begin_again_summing(*on.driver, &on.kept, on.config, by_snapshot_alone, answer.error())) {
    answer = attempt(true);
  }
  if (!answer && refused_before && refused_by_gates && !confirmed) {
    // A refusal by the catalog as kept: the one changed since may answer
    // (a view no longer reading a hidden column).
    auto now = current();
    if (!now) return fail(std::move(now).error());
    if (*now != read.cache) {
      read.cache = std::move(*now);
      refused_before = false;
      refused_by_gates = false;
      answer = attempt(false);
    }
  }
  if (!answer && is_plan_guard_failed(answer.error())) {
    // The walk's skip and the gates go by the catalog as it is now.
    auto now = current();
    if (!now) return fail(std::move(now).error());
    read.cache = std::move(*now);
    answer = attempt(false);
  }
  if (!answer && refused_before) return fail(std::move(answer).error());
  if (!answer) {
    const AppError& error = answer.error();
    // Nothing is read before the catalog is confirmed.
    if (read.stage == AgentRead::Stage::confirm && error.kind == ErrorKind::timeout) {
      return fail(catalog_unreadable(error));
    }
    if (read.stage == AgentRead::Stage::begin &&
        (read.gated ? read.hides : !on.policy.redact.empty() || masks_without_hidden(on))) {
      return fail(hidden_read_failure(error));
    }
    return fail(std::move(answer).error());
  }
  return AgentReadDone{std::move(*answer), std::move(read.cache)};
}

AppError hidden_read_failure(const AppError& error) {
  if (is_read_only_protocol_refusal(error)) return error;
  if (!is_cancellation(error)) return hide_db_message(error);
  AppError own = error;
  own.db.reset();
  return own;
}

}  // namespace pelmar
