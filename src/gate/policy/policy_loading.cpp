/*
 * Decides whether a statement may run against a connection whose profile hides columns, and masks
 * the rows of those that do. A caller first gets a PolicyCache from KeptPolicyCaches, which
 * compares a fingerprint of the database's catalog with the one it kept and hands out the same
 * cache or a new one. policy_guard then loads the catalog into that cache once and judges the
 * statement by its shape, its text and finally the engine's own confirmation. guarded_read puts
 * the guard, the read-only run and the masking in that order. A catalog or fingerprint that can't
 * be read becomes an error, or an empty cache whose first load has to read again.
 */
#include "gate/policy/policy_loading.hpp"

#include <algorithm>
#include <future>
#include <optional>

#include <nlohmann/json.hpp>

#include "dispatch/app_handle.hpp"
#include "dispatch/task_runtime.hpp"
#include "drivers/mod/driver.hpp"
#include "gate/policy/engine_gate.hpp"
#include "gate/policy/policy_catalog_read.hpp"
#include "gate/policy/result_json.hpp"
#include "gate/read_tx/outside_effects_gate.hpp"
#include "gate/read_tx/planning_model.hpp"
#include "gate/read_tx/read_only_runner.hpp"
#include "gate/read_tx/statement_plans.hpp"
#include "gate/redact/error_masking.hpp"
#include "gate/redact/policy_catalog.hpp"
#include "gate/redact/redaction_policy.hpp"
#include "gate/redact/request_shape.hpp"
#include "gate/redact/result_masking.hpp"
#include "records/connection_config.hpp"
#include "records/table_identity.hpp"
#include "sql_text/statement_analysis.hpp"

namespace pelmar {
namespace {

constexpr std::uint64_t kMinAssistantSecs = 15;
constexpr std::uint64_t kMaxAssistantSecs = 600;

// Kept apart from read_failed because a time-out has no database error to quote: the wait ended
// before any answer came.
AppError read_timed_out() {
  return AppError::query(
      "The connection's tables and columns couldn't be read in time, so the redaction policy can't be checked and "
      "nothing runs. Try again.");
}

AppError read_failed(const AppError& error) {
  return AppError::query("The connection's tables and columns couldn't be read (" + error.message +
                         "), so the redaction policy can't be checked and nothing runs.");
}

// Runs `work` on the blocking pool and waits for it until the limit; none
// when it did not finish in time. An abandoned work keeps what it captured
// alive and its answer is dropped.
template <class T, class Work>
std::optional<T> finish_within(TaskRuntime& runtime, TimeLimit limit, Work work) {
  // Shared between the waiter and the work: after a time-out this function has returned, and the
  // late set_value still needs a promise to write to.
  auto answer = std::make_shared<std::promise<T>>();
  // A future taken from a promise doesn't block when destroyed, unlike one from std::async, so
  // returning at the limit really returns.
  std::future<T> pending = answer->get_future();
  (void)runtime.spawn_blocking([answer, work = std::move(work)]() mutable { answer->set_value(work()); });
  // The works passed in below hold the runtime by reference and the driver by shared pointer, so
  // the runtime must outlive abandoned work while the driver is kept alive by it.
  if (pending.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return pending.get();
}

// Where the connection leads: a profile edited to another server, database
// or file under the same id is another catalog, whatever its fingerprint.
std::string server_key(const ConnectionConfig& config) {
  // The zero bytes keep neighbouring fields apart: user "ab" with database "c" and user "a" with
  // database "bc" would otherwise give the same key. An unset field and an empty one do give the
  // same key, as do an unset port and port 0.
  std::string key = config.host.value_or("") + '\0' + std::to_string(config.port.value_or(0)) + '\0' +
                    config.username.value_or("") + '\0' + config.database.value_or("");
  // The same host and port reached through another tunnel can be another server, so the tunnel's
  // fields belong to the key too.
  if (config.ssh) {
    key += '\0' + config.ssh->host + '\0' + std::to_string(config.ssh->port) + '\0' + config.ssh->username + '\0' +
           config.ssh->host_alias.value_or("") + '\0' + config.ssh->proxy_jump.value_or("");
  }
  return key;
}

// What the catalog's indexes depend on besides the database's schema.
std::string policy_key(const ConnectionConfig& config, const RedactionPolicy& policy) {
  // The data mode is part of the key although it is no pattern, so changing it alone also starts a
  // new cache.
  std::string key = std::to_string(static_cast<int>(config.engine)) + '/' +
                    std::to_string(static_cast<int>(policy.data_mode)) + '\n' + server_key(config);
  // Each list opens with a line break and each pattern ends with a zero byte, so moving "name"
  // from redact to allow changes the key. The order counts as well: the same patterns rearranged
  // make a new key.
  for (const auto* patterns : {&policy.redact, &policy.allow}) {
    key += '\n';
    for (const std::string& pattern : *patterns) key += pattern + '\0';
  }
  return key;
}

// Copies under the parts' own mutex, which is held only for a copy or a move. settle calls this
// while holding mutex_; if the parts were guarded by catalog_mutex, it could wait there for a
// whole catalog read and hold up the calls of every other connection.
CatalogParts parts_of(PolicyCache& cache) {
  const std::scoped_lock lock(cache.parts_mutex);
  return cache.parts;
}

}  // namespace

Result<std::shared_ptr<PolicyCache>> KeptPolicyCaches::current(TaskRuntime& runtime, TimeLimit limit,
                                                               const ConnectionConfig& config,
                                                               const std::shared_ptr<SqlDriver>& driver) {
  return current(runtime, limit, config, redaction_policy_from_profile(config.assistant), driver);
}

// mutex_ is taken by kept_snapshot and again by settle, but not during the database read between
// them. Another call may therefore replace the entry meanwhile, which is why settle is told the
// snapshot this read asked about.
Result<std::shared_ptr<PolicyCache>> KeptPolicyCaches::current(TaskRuntime& runtime, TimeLimit limit,
                                                               const ConnectionConfig& config,
                                                               const RedactionPolicy& policy,
                                                               const std::shared_ptr<SqlDriver>& driver) {
  // Nothing is read for a policy that hides nothing.
  if (policy.redact.empty()) return std::make_shared<PolicyCache>();
  std::string key = policy_key(config, policy);
  const std::string since = kept_snapshot(config.id, key);
  std::optional<Result<std::optional<PolicyFingerprint>>> read =
      finish_within<Result<std::optional<PolicyFingerprint>>>(
          runtime, limit, [&runtime, limit, engine = config.engine, driver, since] {
            return read_policy_fingerprint(runtime, *driver, engine, limit, since);
          });
  // Three outcomes are told apart: no answer within the limit, an answer that is an error, and a
  // success without a fingerprint. The last gives a cache that isn't kept, since there is nothing
  // to compare it with next time.
  if (!read) return fail(read_timed_out());
  if (!*read) return fail(read_failed(read->error()));
  if (!read->value()) return std::make_shared<PolicyCache>();
  return settle(config.id, std::move(key), since, *read->value());
}

// Same steps as current, but the read runs directly on the caller's session, with no wait on the
// blocking pool and no limit applied here.
Result<std::shared_ptr<PolicyCache>> KeptPolicyCaches::current_on(SqlSession& session, const ConnectionConfig& config,
                                                                  const RedactionPolicy& policy, SqlDriver* planning) {
  if (policy.redact.empty()) return std::make_shared<PolicyCache>();
  std::string key = policy_key(config, policy);
  const std::string since = kept_snapshot(config.id, key);
  Result<std::optional<PolicyFingerprint>> read = read_policy_fingerprint_on(session, config.engine, since);
  if (!read) return fail(read_failed(read.error()));
  if (!*read) return std::make_shared<PolicyCache>();
  if (planning != nullptr && config.engine == Engine::postgres && (*read)->text) {
    // Parsing is told not to throw; text that isn't JSON gives a discarded value, which is no
    // string, and the planning model is then simply not told. This has to come before settle,
    // which moves the text and the snapshot out of the fingerprint.
    const nlohmann::json sums = nlohmann::json::parse(*(*read)->text, nullptr, false);
    if (sums.is_string()) kept_model_saw_sums(*planning, (*read)->snapshot, sums.get_ref<const std::string&>());
  }
  return settle(config.id, std::move(key), since, **read);
}

// Doesn't ask the database anything, so the catalog may have changed since; kept_guard gives the
// statement that checks it.
std::shared_ptr<PolicyCache> KeptPolicyCaches::kept(const ConnectionConfig& config, const RedactionPolicy& policy) {
  const std::string key = policy_key(config, policy);
  const std::scoped_lock lock(mutex_);
  const auto found = kept_.find(config.id);
  if (found == kept_.end() || found->second.policy_key != key) return nullptr;
  return found->second.cache;
}

std::optional<KeptCatalogGuard> KeptPolicyCaches::kept_guard(const ConnectionConfig& config,
                                                             const RedactionPolicy& policy,
                                                             const std::shared_ptr<PolicyCache>& cache) {
  if (config.engine != Engine::postgres || !cache) return std::nullopt;
  const std::string key = policy_key(config, policy);
  const std::scoped_lock lock(mutex_);
  const auto found = kept_.find(config.id);
  // The cache must be the very object still kept. If another call replaced it after the caller got
  // it, the stored fingerprint describes the new cache and would vouch for the wrong one.
  if (found == kept_.end() || found->second.cache != cache || found->second.policy_key != key) return std::nullopt;
  std::optional<OwnStatementWithValues> guard =
      pg_catalog_guard_sql(found->second.snapshot, found->second.fingerprint, found->second.snapshot_moved);
  if (!guard) return std::nullopt;
  return KeptCatalogGuard{std::move(*guard), !found->second.snapshot_moved};
}

// Only the flag changes; the stored snapshot, fingerprint and cache stay. The next settle sets the
// flag anew from what its read found.
void KeptPolicyCaches::snapshot_moved(const ConnectionConfig& config) {
  const std::scoped_lock lock(mutex_);
  if (const auto found = kept_.find(config.id); found != kept_.end()) found->second.snapshot_moved = true;
}

std::string KeptPolicyCaches::kept_snapshot(const std::string& id, const std::string& key) {
  const std::scoped_lock lock(mutex_);
  const auto found = kept_.find(id);
  // A snapshot kept under another key isn't offered: the answer "unchanged" would come without a
  // fingerprint text, and there would be no cache for this key to go with it.
  if (found == kept_.end() || !found->second.cache || found->second.policy_key != key) return {};
  return found->second.snapshot;
}

// Traced for one connection: the first read asks with no snapshot and gets text F1, so a new cache
// is kept with moved false. A second read that gets no text returns the same cache. A third that
// gets F1 again with a new snapshot keeps the cache, stores the snapshot and sets moved, so the
// next guard sums the catalog. A fourth that gets F2 replaces the cache.
std::shared_ptr<PolicyCache> KeptPolicyCaches::settle(const std::string& id, std::string key, const std::string& since,
                                                      PolicyFingerprint& fingerprint) {
  const std::scoped_lock lock(mutex_);
  // Creates an empty entry for a connection not seen before; its null cache makes same_owner
  // false.
  Kept& kept = kept_[id];
  const bool same_owner = kept.cache && kept.policy_key == key;
  if (!fingerprint.text) {
    // Unchanged since the snapshot asked about, unless another call replaced it meanwhile.
    if (same_owner && !since.empty() && kept.snapshot == since) {
      kept.snapshot_moved = false;
      return kept.cache;
    }
    // There is no text to store, so the entry gets an empty cache without fingerprint or snapshot.
    // The next call then has no snapshot to offer, and any non-empty text it gets differs from the
    // empty one kept.
    kept = Kept{std::move(key), std::string(), std::string(), std::make_shared<PolicyCache>()};
    return kept.cache;
  }
  // Text that came back although a snapshot was offered means that snapshot no longer held,
  // whether or not the catalog itself changed.
  const bool moved = same_owner && !since.empty();
  if (!same_owner || kept.fingerprint != *fingerprint.text) {
    auto fresh = std::make_shared<PolicyCache>();
    // The old parts are copied before the assignment below drops the old cache, and only for the
    // same key, because parts read for another server or other patterns don't fit. Callers still
    // holding the old cache go on using it undisturbed.
    if (same_owner) fresh->parts = parts_of(*kept.cache);
    kept = Kept{std::move(key), std::move(*fingerprint.text), std::string(), std::move(fresh)};
  }
  kept.snapshot = std::move(fingerprint.snapshot);
  kept.snapshot_moved = moved;
  return kept.cache;
}

std::shared_ptr<PolicyCache> kept_policy_cache(AppHandle& app, const ConnectionConfig& config,
                                               const std::shared_ptr<SqlDriver>& driver, TimeLimit limit) {
  KeptPolicyCaches* kept = app.states().find<KeptPolicyCaches>();
  if (kept == nullptr || !driver) return std::make_shared<PolicyCache>();
  Result<std::shared_ptr<PolicyCache>> current = kept->current(app.runtime(), limit, config, driver);
  // The error is dropped here; the empty cache makes the first catalog load meet the database
  // itself and report its own failure.
  return current ? std::move(*current) : std::make_shared<PolicyCache>();
}

AppError catalog_unreadable(const AppError& error) {
  return error.kind == ErrorKind::timeout ? read_timed_out() : read_failed(error);
}

TimeLimit assistant_policy_limit(std::uint64_t timeout_secs) {
  // Clamped while still an unsigned number, so a huge setting can't overflow the conversion to
  // seconds: 0 gives 15, 90 stays 90 and 3600 gives 600.
  return std::chrono::seconds(std::clamp(timeout_secs, kMinAssistantSecs, kMaxAssistantSecs));
}

// Nothing here compares the cache with the config or the policy, so the cache must have been
// obtained for the same two; a catalog already in it is returned whatever they say. A failed read
// leaves the catalog empty, and the next caller tries again.
Result<std::shared_ptr<const PolicyCatalog>> load_policy_catalog(TaskRuntime& runtime, TimeLimit limit,
                                                                 PolicyCache& cache, const ConnectionConfig& config,
                                                                 const std::shared_ptr<SqlDriver>& driver,
                                                                 const RedactionPolicy& policy) {
  const std::scoped_lock lock(cache.catalog_mutex);
  if (cache.catalog) return cache.catalog;
  // The parts go with the read: one abandoned at the deadline leaves them to no one.
  auto parts = std::make_shared<CatalogParts>(parts_of(cache));
  std::optional<Result<PolicyCatalog>> read =
      finish_within<Result<PolicyCatalog>>(runtime, limit, [&runtime, limit, config, driver, policy, parts] {
        return read_policy_catalog(runtime, *driver, config, policy, limit, *parts);
      });
  if (!read) return fail(read_timed_out());
  if (!*read) return fail(read_failed(read->error()));
  {
    const std::scoped_lock parts_lock(cache.parts_mutex);
    // Stored only after a successful read, so a failure leaves the earlier parts for the next
    // attempt.
    cache.parts = std::move(*parts);
  }
  // Must come before the catalog is wrapped as const and shared, after which it can't be changed.
  mark_plain_names(**read);
  cache.catalog = std::make_shared<const PolicyCatalog>(std::move(**read));
  return cache.catalog;
}

void mark_plain_names(PolicyCatalog& catalog) {
  // An empty set counts as plain. A single name that isn't makes names_routine_or_view answer true
  // for every text.
  catalog.plain_names = std::ranges::all_of(catalog.routines, is_plain_name) &&
                        std::ranges::all_of(catalog.uncheckable_relations, is_plain_name) &&
                        std::ranges::all_of(catalog.coded_relations, is_plain_name) &&
                        std::ranges::all_of(catalog.views, [](const auto& view) { return is_plain_name(view.first); });
}

// True is the cautious answer: policy_guard then doesn't tell the plans that the text names no
// routine. Each test that can't rule something out therefore returns true.
bool names_routine_or_view(const PolicyCatalog& catalog, std::string_view sql, const StatementAnalysis* analysis) {
  // Planning folds the database's own casts and operators as it folds calls;
  // comparisons reach operators no symbol shows. What only listed extension
  // routines do there acts inside the read, and the gates judge the plan.
  if (catalog.type_code) return true;
  if (!catalog.planning_operators.empty()) {
    // Tested against the catalog alone, without looking at the text: a database with a planning
    // operator "=" gets true for every statement.
    for (const std::string_view implied : {"=", "<>", "<", ">", "<=", ">=", "~~", "~~*", "!~~", "!~~*"}) {
      if (catalog.planning_operators.contains(std::string(implied))) return true;
    }
    if (std::ranges::any_of(operator_symbols(sql),
                            [&](const std::string& symbol) { return catalog.planning_operators.contains(symbol); })) {
      return true;
    }
  }
  // Names no word holds whole are the planning walk's to find.
  if (!catalog.plain_names || names_escaped_name(sql)) return true;
  // A relation whose rows come from elsewhere: the walk refuses it before
  // anything is planned (planning may ask the other server).
  return std::ranges::any_of(
      routine_name_words(sql, analysis != nullptr ? &analysis->text : nullptr), [&](const std::string& word) {
        return catalog.routines.contains(word) || catalog.views.contains(word) ||
               catalog.uncheckable_relations.contains(word) || catalog.coded_relations.contains(word);
      });
}

Result<bool> policy_guard(TaskRuntime& runtime, TimeLimit limit, PolicyCache& cache, const ConnectionConfig& config,
                          const std::shared_ptr<SqlDriver>& driver, std::string_view sql, StatementPlans* plans,
                          const StatementAnalysis* analysis, const RedactionPolicy* given) {
  // Holds the policy made here, so that the reference below stays valid to the end of the
  // function; a policy given by the caller is used without a copy.
  std::optional<RedactionPolicy> made;
  const RedactionPolicy& policy =
      given != nullptr ? *given : made.emplace(redaction_policy_from_profile(config.assistant));
  // With no redact pattern the statement passes without a shape check and without touching the
  // database.
  if (policy.redact.empty()) return false;
  const auto request_shape = [&](bool several_allowed) {
    // An analysis made for another engine is ignored and the text is checked afresh, since engines
    // differ in how they read the same text.
    return analysis != nullptr && analysis->engine == config.engine
               ? check_request_shape(sql, *analysis, several_allowed)
               : check_request_shape(sql, config.engine, several_allowed);
  };
  // Runs before the catalog is loaded, so a refused shape costs no database read. Several
  // statements are still allowed, because only the catalog tells whether this database hides
  // anything; the stricter check follows below.
  if (std::optional<AppError> refusal = request_shape(true)) return fail(std::move(*refusal));
  Result<std::shared_ptr<const PolicyCatalog>> catalog =
      load_policy_catalog(runtime, limit, cache, config, driver, policy);
  if (!catalog) return fail(std::move(catalog).error());
  if (plans != nullptr) {
    plans->know_type_code((*catalog)->type_code);
    // Only a plan still to be asked needs to know what its planning could run.
    if (!plans->holds(sql) && !names_routine_or_view(**catalog, sql, analysis)) plans->know_names_no_routine(sql);
  }
  const bool hides_here = !(*catalog)->hidden_columns.empty() || !(*catalog)->tables_with_hidden.empty();
  // A second statement would run unexamined: only where nothing is hidden.
  if (hides_here) {
    if (std::optional<AppError> refusal = request_shape(false)) return fail(std::move(*refusal));
  }
  const ViewDefinitionReader read_definition = [&](const ViewEntry& view) -> std::optional<std::string> {
    // A time-out, a driver error and a view without a definition all come back as none. The limit
    // applies to each definition separately, and the view is captured by value because abandoned
    // work may outlive the check.
    std::optional<Result<std::optional<std::string>>> text =
        finish_within<Result<std::optional<std::string>>>(runtime, limit, [driver, view] {
          return driver->view_definition(TableInfo{view.schema, view.name, view.kind});
        });
    if (!text || !*text) return std::nullopt;
    return **text;
  };
  const StatementCheckContext context{
      policy,        **catalog, cache.view_verdicts, read_definition, argument_builders_of(config.engine),
      config.engine, analysis};
  // This result is also the final answer; the engine's confirmation after it can turn a pass into
  // a refusal but doesn't change true to false or back.
  Result<bool> checked = check_hidden_columns_sql(context, sql);
  if (!checked) return checked;
  // Nothing is hidden in this database: there is nothing for the engine to confirm.
  if (!hides_here) return checked;
  if (Result<void> confirmed =
          confirm_statement_reads(runtime, *driver, config.engine, limit, policy, **catalog, sql, plans, analysis);
      !confirmed) {
    return fail(std::move(confirmed).error());
  }
  return checked;
}

Result<GuardedRows> guarded_read(TaskRuntime& runtime, TimeLimit limit, PolicyCache& cache,
                                 const ConnectionConfig& config, const std::shared_ptr<SqlDriver>& driver,
                                 std::string_view sql, std::uint64_t row_limit) {
  Result<bool> guarded = policy_guard(runtime, limit, cache, config, driver, sql);
  if (!guarded) return fail(std::move(guarded).error());
  const RedactionPolicy policy = redaction_policy_from_profile(config.assistant);
  Result<nlohmann::json> result = run_read_only(runtime, *driver, config.engine, limit, [&](SqlSession& session) {
    return statements_to_json(session, config.engine, sql, row_limit);
  });
  if (!result) {
    // The data mode counts too: with no redact pattern at all, schema_and_numbers still keeps the
    // database's message back.
    const bool hides = !policy.redact.empty() || policy.data_mode == DataMode::schema_and_numbers;
    return fail(hides ? hide_db_message(result.error()) : std::move(result).error());
  }
  // One statement gives one set; of anything else only the first is kept.
  const nlohmann::json& set =
      result->contains("resultSets") && !(*result)["resultSets"].empty() ? (*result)["resultSets"][0] : *result;
  GuardedRows read;
  read.names_hidden_table = *guarded;
  for (const nlohmann::json& column : set.value("columns", nlohmann::json::array())) {
    // A column without a readable name still adds an empty one, so names and row values stay
    // matched by position.
    read.columns.push_back(column.is_object() ? column.value("name", std::string()) : std::string());
  }
  read.rows = result_rows_of(set);
  read.truncated = set.value("truncated", false);
  // Needs both the names and the rows filled in. It runs even when the guard passed at once for
  // want of patterns, since the policy's data mode is handed on here as well.
  read.masking = redact_result(policy, sql, read.columns, read.rows);
  return read;
}

std::map<std::string, StatementVerdict> statement_verdicts(TaskRuntime& runtime,
                                                           const std::vector<std::string>& statements, TimeLimit limit,
                                                           PolicyCache& cache, const ConnectionConfig& config,
                                                           const std::shared_ptr<SqlDriver>& driver) {
  std::map<std::string, StatementVerdict> verdicts;
  for (const std::string& statement : statements) {
    // A repeated text is judged once, so {"a", "b", "a"} gives two entries.
    if (verdicts.contains(statement)) continue;
    const Result<bool> guarded = policy_guard(runtime, limit, cache, config, driver, statement);
    // Any error of the guard counts as refused, a time-out included, and its message is dropped.
    // The limit applies anew to each statement, while a catalog once loaded into the cache serves
    // the rest.
    verdicts[statement] = !guarded   ? StatementVerdict::refused
                          : *guarded ? StatementVerdict::passes_hidden_table
                                     : StatementVerdict::passes;
  }
  return verdicts;
}

}  // namespace pelmar
