#include "datamap_cmd/row_reads.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "datamap/build/observed_links.hpp"
#include "datamap/vfk.hpp"
#include "datamap_cmd/link_verify.hpp"
#include "datamap_cmd/map_frame.hpp"
#include "dispatch/app_handle.hpp"
#include "dispatch/task_runtime.hpp"
#include "drivers/catalog/catalog_queries.hpp"
#include "drivers/mod/driver.hpp"
#include "gate/policy/gated_begin.hpp"
#include "gate/policy/policy_catalog_read.hpp"
#include "gate/policy/policy_loading.hpp"
#include "gate/read_tx/outside_effects_gate.hpp"
#include "gate/read_tx/read_only_runner.hpp"
#include "gate/read_tx/statement_plans.hpp"
#include "gate/redact/error_masking.hpp"
#include "gate/redact/redaction_policy.hpp"
#include "gate/redact/result_masking.hpp"
#include "records/connection_config.hpp"
#include "sql_text/quoting.hpp"
#include "sql_text/statement_analysis.hpp"

namespace pelmar {
namespace {

RedactionPolicy policy_of(const HiddenColumns& gate) { return {gate.redact, gate.allow, gate.data_mode}; }

// The time-out names its limit; every other failure may quote a hidden value.
AppError masked_read_error(const HiddenColumns& gate, const AppError& error) {
  return error.kind == ErrorKind::timeout ? error : redact_error(gate, error);
}

std::string quoted_list(const SqlDialect& dialect, const std::vector<std::string>& columns) {
  std::vector<std::string> quoted;
  quoted.reserve(columns.size());
  for (const std::string& column : columns) quoted.push_back(dialect.quote_ident(column));
  return fmt::format("{}", fmt::join(quoted, ", "));
}

// One time limit over a sample's steps: each gets what is left, and a step
// that fails once the limit has passed was cut by it, whatever it reports
// (a check held on a lock ends as the server's cancel or the pool's wait).
class SampleClock {
 public:
  explicit SampleClock(std::chrono::nanoseconds limit)
      : limit_(limit), deadline_(std::chrono::steady_clock::now() + limit) {}
  // In whole milliseconds, rounded up: the server's statement timeout takes
  // milliseconds, and one cut short would end a step before the deadline.
  std::chrono::milliseconds left() const {
    return std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now()),
                    std::chrono::milliseconds(1));
  }
  AppError failed(AppError error) const {
    if (std::chrono::steady_clock::now() < deadline_) return error;
    return read_timeout_error(whole_seconds(limit_));
  }

 private:
  const std::chrono::nanoseconds limit_;
  const std::chrono::steady_clock::time_point deadline_;
};

// Numbers by value; a NaN equals nothing, itself included.
bool same_cell(const nlohmann::json& a, const nlohmann::json& b) {
  const auto is_nan = [](const nlohmann::json& cell) {
    return cell.is_number_float() && std::isnan(cell.get<double>());
  };
  if (is_nan(a) || is_nan(b)) return false;
  return a == b;
}

}  // namespace

std::string sample_select_sql(Engine engine, std::string_view columns, std::string_view table,
                              std::string_view condition, const std::optional<std::string>& order_columns,
                              std::uint64_t row_count) {
  const std::string order = order_columns ? "\n ORDER BY " + *order_columns : std::string();
  if (engine == Engine::mssql)
    return fmt::format("SELECT TOP ({}) {} FROM {} WHERE {}{}", row_count, columns, table, condition, order);
  return fmt::format("SELECT {} FROM {} WHERE {}{} LIMIT {}", columns, table, condition, order, row_count);
}

std::string sample_sql(Engine engine, const TableInfo& table, const std::vector<std::string>& columns) {
  const SqlDialect dialect = dialect_for(engine);
  const std::string target = qualify_name(table, dialect.quote_ident);
  if (engine == Engine::mssql)
    return fmt::format("SELECT TOP ({}) {} FROM {}", kSampleRows, quoted_list(dialect, columns), target);
  return fmt::format("SELECT {} FROM {} LIMIT {}", quoted_list(dialect, columns), target, kSampleRows);
}

std::vector<std::string> changed_columns(const std::vector<std::string>& columns,
                                         const std::vector<std::vector<nlohmann::json>>& before,
                                         const std::vector<std::vector<nlohmann::json>>& after) {
  static const nlohmann::json kAbsent = nlohmann::json::value_t::discarded;
  const auto cell = [](const std::vector<std::vector<nlohmann::json>>& rows, std::size_t row,
                       std::size_t column) -> const nlohmann::json& {
    if (row >= rows.size() || column >= rows[row].size()) return kAbsent;
    return rows[row][column];
  };
  std::vector<std::string> changed;
  const std::size_t row_count = std::max(before.size(), after.size());
  for (std::size_t column = 0; column < columns.size(); ++column) {
    for (std::size_t row = 0; row < row_count; ++row) {
      const nlohmann::json& old_cell = cell(before, row, column);
      const nlohmann::json& new_cell = cell(after, row, column);
      if (old_cell.is_discarded() && new_cell.is_discarded()) continue;
      if (old_cell.is_discarded() != new_cell.is_discarded() || !same_cell(old_cell, new_cell)) {
        changed.push_back(columns[column]);
        break;
      }
    }
  }
  return changed;
}

namespace {

// What a sample of the node reads, as the gate judges it: the statement, or
// the gate's refusal; none where the gate leaves no column to read. A view
// the catalog judged by its dependencies to read visible columns only is
// `judged_view`: its statement is the hidden-column gate's to confirm.
struct SampleStatement {
  TableInfo table;
  bool judged_view = false;
  std::string sql;   // as sample_sql builds it; sent as a map statement
  std::string sent;  // the map statement, analysed once for every check and the read
  std::shared_ptr<const StatementAnalysis> analysis;
};

// `analyses`: the model's, which keeps the statement's analysis for the samples after.
Result<std::optional<SampleStatement>> sample_statement(Engine engine, const HiddenColumns& gate, const DataMap& map,
                                                        std::string_view node_id, KeptAnalyses* analyses) {
  auto table = find_table_node(map, node_id);
  if (!table) return fail(std::move(table).error());
  std::vector<std::string> columns = visible_columns_of(gate, map, std::string(node_id));
  const bool judged_view =
      table->kind != TableKind::table && !is_readable_object(gate, table->name) && is_shown_in_map(gate, table->name);
  if (!judged_view) {
    if (auto refused = hidden_reason(gate, table->name, columns)) return fail(std::move(*refused));
  }
  if (columns.empty()) return std::optional<SampleStatement>();
  std::string sql = sample_sql(engine, *table, columns);
  std::string sent = map_statement(sql);
  std::shared_ptr<const StatementAnalysis> analysis = analysed_once(analyses, sent, engine);
  return std::optional<SampleStatement>(
      SampleStatement{std::move(*table), judged_view, std::move(sql), std::move(sent), std::move(analysis)});
}

// The read's first rows, redacted by the gate's policy, with the columns the redaction changed.
SampleResult sample_result(const HiddenColumns& gate, std::string_view sql, CatalogResult read) {
  std::vector<std::vector<nlohmann::json>> rows(std::make_move_iterator(read.rows.begin()),
                                                std::make_move_iterator(read.rows.end()));
  if (rows.size() > kSampleRows) rows.resize(kSampleRows);
  const std::vector<std::vector<nlohmann::json>> before = rows;
  (void)redact_result(policy_of(gate), sql, read.columns, rows);
  std::vector<std::string> masked = changed_columns(read.columns, before, rows);
  return SampleResult{std::move(read.columns), std::move(rows), std::move(masked)};
}

// Where the sample's one read stands: the model its gates judge by, what
// that model makes of the sample, and how far it got.
struct OneRead {
  enum class Stage : std::uint8_t { begin, confirm, gates, read };
  std::shared_ptr<PolicyCache> cache;
  HiddenColumns gate;
  std::optional<AppError> refusal;
  std::optional<SampleStatement> statement;  // none, nor a refusal: no column to read
  // Judged before the session was taken, by `cache`.
  bool gated = false;
  Stage stage = Stage::begin;
};

// What the sample's gates and read need beside the read's own state.
struct SampleSetting {
  AppHandle& app;
  const MapFrame& frame;
  const RedactionPolicy& policy;
  KeptPolicyCaches* kept;
  std::string_view node;
  const SampleClock& clock;
  const BeforeSampleRead& before_read;
  // The read's begin asks the catalog's snapshot, and the model is confirmed current inside it: until then, what it
  // made of the sample is only the statement a plan may be asked for.
  bool confirmed_inside = false;
};

bool gated_read(const SampleSetting& setting, const HiddenColumns& gate) {
  return setting.frame.connection.config.read_only || may_hide_anything(gate);
}

// The gate and the statement as `read.cache` says; nothing is read when the
// cache's catalog is. Fails only where that catalog can't be read.
Result<void> judge_sample(const SampleSetting& setting, OneRead& read) {
  auto gate = load_column_gate(setting.app, setting.frame, *read.cache);
  if (!gate) return fail(std::move(gate).error());
  read.gate = std::move(*gate);
  auto statement = sample_statement(setting.frame.connection.config.engine, read.gate, *setting.frame.map, setting.node,
                                    read.cache ? &read.cache->analyses : nullptr);
  read.refusal.reset();
  read.statement.reset();
  if (statement) {
    read.statement = std::move(*statement);
  } else {
    read.refusal = std::move(statement).error();
  }
  return {};
}

// Both gates of a gated sample on `plans`: a judged view's statement by the
// hidden-column gate, then whether it stays inside the transaction.
Result<void> gate_sample(const SampleSetting& setting, const OneRead& read, StatementPlans& plans) {
  const ConnectionConfig& config = setting.frame.connection.config;
  const std::string& statement = read.statement->sent;
  const StatementAnalysis* analysis = read.statement->analysis.get();
  TaskRuntime& runtime = setting.app.runtime();
  if (read.statement->judged_view) {
    if (auto confirmed = policy_guard(runtime, setting.clock.left(), *read.cache, config,
                                      setting.frame.connection.driver, statement, &plans, analysis, &setting.policy);
        !confirmed)
      return fail(setting.clock.failed(std::move(confirmed).error()));
  }
  {
    const std::scoped_lock lock(read.cache->catalog_mutex);
    // Known from the model, the plan's round trip doesn't scan the types again.
    if (read.cache->catalog) plans.know_type_code(read.cache->catalog->type_code);
  }
  if (auto inside = confirm_read_stays_inside(runtime, *setting.frame.connection.driver, config.engine,
                                              setting.clock.left(), statement, {}, &plans, analysis);
      !inside)
    return fail(setting.clock.failed(masked_read_error(read.gate, inside.error())));
  return {};
}

// Inside the read's transaction: the plan asked with the begin, the model
// confirmed current by the snapshot asked with it (judged afresh where it
// moved), the model's refusal or the gates, then the read. A plan the server
// refused aborted the transaction: the gates judge by it before anything
// else is asked.
Result<CatalogResult> gate_then_read(const SampleSetting& setting, OneRead& read, SqlSession& session) {
  StatementPlans plans;
  plans.read_on(session);
  if (read.cache) plans.parse_into(read.cache->parsed_plans);
  std::optional<Result<VerbosePlan>> planned = session.planned_with_begin();
  if (planned && !*planned && is_plan_guard_failed(planned->error())) return fail(plan_guard_failed());
  const bool refused_plan = planned && !*planned;
  if (planned && read.statement) plans.know_planned(read.statement->sent, std::move(*planned));
  const std::shared_ptr<PolicyCache> judged = read.cache;
  if (!refused_plan && setting.confirmed_inside) {
    read.stage = OneRead::Stage::confirm;
    auto now = setting.kept->current_on(session, setting.frame.connection.config, setting.policy,
                                        setting.frame.connection.driver.get());
    if (!now) return fail(std::move(now).error());
    read.cache = std::move(*now);
  }
  read.stage = OneRead::Stage::gates;
  if (read.cache != judged) {
    if (auto judged_again = judge_sample(setting, read); !judged_again) return fail(std::move(judged_again).error());
  }
  if (read.refusal) return fail(*read.refusal);
  if (read.statement && gated_read(setting, read.gate) && (!read.gated || read.cache != judged)) {
    if (auto passed = gate_sample(setting, read, plans); !passed) return fail(std::move(passed).error());
    // Fails closed: the gates can't have judged a statement left unplanned.
    if (refused_plan) return fail(masked_read_error(read.gate, session.planned_with_begin()->error()));
  }
  if (setting.before_read) {
    if (auto before = setting.before_read(session); !before) return fail(std::move(before).error());
  }
  if (!read.statement) return CatalogResult{};
  read.stage = OneRead::Stage::read;
  // Nothing runs after the read: its rollback goes in the same write.
  session.roll_back_with_next_run();
  return catalog_query(session, read.statement->sent, *read.statement->analysis);
}

}  // namespace

Result<SampleResult> sample_in_one_read(AppHandle& app, const MapFrame& frame, std::string_view node_id,
                                        std::chrono::nanoseconds limit, const BeforeSampleRead& before_read) {
  const SampleClock clock(limit);
  const ConnectionConfig& config = frame.connection.config;
  const RedactionPolicy policy = redaction_policy_from_profile(config.assistant);
  KeptPolicyCaches* kept = app.states().find<KeptPolicyCaches>();
  const SampleSetting setting{
      app,     frame, policy,      kept,
      node_id, clock, before_read, kept != nullptr && !policy.redact.empty() && has_policy_fingerprint(config.engine)};
  OneRead read;
  read.cache = frame.catalog_slot;
  if (auto judged = judge_sample(setting, read); !judged) return fail(std::move(judged).error());
  // A refusal before the session was taken is answered as it is.
  bool refused_before = false;
  SnapshotAloneGuard by_snapshot_alone = SnapshotAloneGuard::none;
  const auto attempt = [&](bool may_plan_along) -> Result<CatalogResult> {
    read.gated = false;
    if (!setting.confirmed_inside) {
      // The model is the catalog's as it is now: its refusal stands, and no column is nothing to read.
      if (read.refusal) {
        refused_before = true;
        return fail(*read.refusal);
      }
      if (!read.statement) return CatalogResult{};
    }
    const bool gated = read.statement && !read.refusal && gated_read(setting, read.gate);
    const std::string statement = read.statement ? read.statement->sent : std::string();
    Result<GatedBegin> begin =
        gated_begin(app.runtime(), *frame.connection.driver, kept, config, policy, read.cache, statement, clock.left(),
                    gated && may_plan_along, read.statement ? read.statement->analysis.get() : nullptr);
    if (!begin) {
      refused_before = true;
      return fail(clock.failed(std::move(begin).error()));
    }
    by_snapshot_alone = begin->guards_by_snapshot_alone();
    if (gated && !begin->judges_inside() && !setting.confirmed_inside) {
      StatementPlans plans;
      plans.parse_into(read.cache->parsed_plans);
      if (auto passed = gate_sample(setting, read, plans); !passed) {
        refused_before = true;
        return fail(std::move(passed).error());
      }
      read.gated = true;
    }
    read.stage = OneRead::Stage::begin;
    BeginAsks asks = begin->asks();
    // The same read goes in every sample of the node.
    asks.plan.by_kept_name = true;
    return run_read_only(
        app.runtime(), *frame.connection.driver, config.engine, clock.left(), std::stop_token(),
        [&](SqlSession& session) { return gate_then_read(setting, read, session); }, RollbackOn::detached, asks);
  };
  Result<CatalogResult> rows = attempt(true);
  if (!rows && begin_again_summing(*frame.connection.driver, kept, config, by_snapshot_alone, rows.error())) {
    rows = attempt(true);
  }
  if (!rows && is_plan_guard_failed(rows.error()) && setting.confirmed_inside) {
    // The server's snapshot or the catalog moved since the model was kept: the model as the catalog is now, whose
    // guard sums the catalog where the snapshot alone moved.
    auto current = kept->current(app.runtime(), clock.left(), config, policy, frame.connection.driver);
    if (!current) return fail(clock.failed(AppError::query(std::string(kGateUnreadable))));
    read.cache = std::move(*current);
    if (auto judged = judge_sample(setting, read); !judged) return fail(std::move(judged).error());
    rows = attempt(true);
  }
  // Judged afresh, the plan not asked along.
  if (!rows && is_plan_guard_failed(rows.error())) rows = attempt(false);
  if (!rows && refused_before) return fail(std::move(rows).error());
  if (!rows) {
    // The model's own check may quote what it read: it says only that it couldn't.
    if (read.stage == OneRead::Stage::confirm) return fail(clock.failed(AppError::query(std::string(kGateUnreadable))));
    if (read.stage == OneRead::Stage::gates) return fail(std::move(rows).error());
    return fail(clock.failed(masked_read_error(read.gate, rows.error())));
  }
  if (!read.statement) return SampleResult{};
  return sample_result(read.gate, read.statement->sql, std::move(*rows));
}

std::optional<BoundCount> bound_count_query(Engine engine, const TableInfo& table,
                                            const std::vector<std::pair<std::string, nlohmann::json>>& pairs,
                                            std::uint64_t cap) {
  if (pairs.empty()) return std::nullopt;
  const SqlDialect dialect = dialect_for(engine);
  BoundCount count;
  std::vector<std::string> conditions;
  for (const auto& [column, value] : pairs) {
    std::optional<std::string> text = json_as_text(value);
    if (!text) return std::nullopt;
    std::string left = dialect.quote_ident(column);
    // A text parameter meets a typed column only as text there; the other engines convert it themselves.
    if (engine == Engine::postgres) left = dialect.text_cast(left);
    count.params.emplace_back(std::move(*text));
    conditions.push_back(left + " = " + dialect.placeholder(count.params.size()));
  }
  const std::string target = qualify_name(table, dialect.quote_ident);
  const std::uint64_t limit = cap + 1;
  if (engine == Engine::mssql) {
    count.sql = fmt::format("SELECT COUNT(*) AS n FROM (SELECT TOP {} 1 AS one FROM {} WHERE {}) AS refs", limit,
                            target, fmt::join(conditions, " AND "));
  } else {
    count.sql = fmt::format("SELECT COUNT(*) AS n FROM (SELECT 1 AS one FROM {} WHERE {} LIMIT {}) AS refs", target,
                            fmt::join(conditions, " AND "), limit);
  }
  return count;
}

std::vector<ReferencingQuery> referencing_queries(const std::vector<VirtualFk>& links, const DataMap& map,
                                                  const HiddenColumns& gate, Engine engine, const TableInfo& parent,
                                                  const nlohmann::json& row) {
  std::vector<ReferencingQuery> queries;
  for (const VirtualFk& link : links) {
    if (check_virtual_fk(link, map)) continue;
    const MapNode* child_node = find_node(map, link.child);
    if (child_node == nullptr) continue;
    auto child = find_table_node(map, link.child);
    if (!child) continue;
    if (hidden_reason(gate, child_node->name, link.child_columns)) continue;
    if (hidden_reason(gate, parent.name, link.parent_columns)) continue;
    std::vector<std::pair<std::string, nlohmann::json>> pairs;
    bool complete = true;
    const std::size_t paired = std::min(link.child_columns.size(), link.parent_columns.size());
    for (std::size_t i = 0; i < paired && complete; ++i) {
      const auto value = row.find(link.parent_columns[i]);
      if (value == row.end()) {
        complete = false;
        break;
      }
      pairs.emplace_back(link.child_columns[i], *value);
    }
    std::optional<BoundCount> count = complete ? bound_count_query(engine, *child, pairs, kReferenceCap) : std::nullopt;
    queries.push_back(ReferencingQuery{link, std::move(*child), std::move(count)});
  }
  return queries;
}

Result<std::vector<VfkReference>> count_vfk_references(const LinkReads& reads, const HiddenColumns& gate,
                                                       const std::vector<ReferencingQuery>& queries) {
  for (const ReferencingQuery& query : queries) {
    if (!query.count) continue;
    if (auto passed = pass_read_gate(reads, query.count->sql, query.count->params); !passed)
      return fail(masked_read_error(gate, passed.error()));
  }
  auto counted = run_read_only(
      reads.runtime, *reads.driver, reads.engine, kMapReadLimit,
      [&](SqlSession& session) -> Result<std::vector<VfkReference>> {
        std::vector<VfkReference> references;
        for (const ReferencingQuery& query : queries) {
          VfkReference reference{query.link, query.child.schema, query.child.name, 0, false};
          if (query.count) {
            auto rows = catalog_rows(session, map_statement(query.count->sql), query.count->params);
            if (!rows) return fail(std::move(rows).error());
            const std::int64_t found = rows->empty() ? 0 : json_as_i64(cell_at(rows->front(), 0)).value_or(0);
            const std::uint64_t n = found < 1 ? 0 : static_cast<std::uint64_t>(found);
            reference.count = std::min(n, kReferenceCap);
            reference.capped = n > kReferenceCap;
          }
          references.push_back(std::move(reference));
        }
        return references;
      });
  if (!counted) return fail(masked_read_error(gate, counted.error()));
  return counted;
}

}  // namespace pelmar
