// The one gate of every read-only path (the window on a read-only
// connection, the MCP read level, the assistant's reads, the export): before
// a statement runs as a read, the engine says what it calls, and a routine
// that may act outside the read-only transaction stops it
// (readonly/outside_effects.hpp holds the rules). PostgreSQL plans each
// statement and the catalog describes every function, operator, cast and
// domain check the plans reach; MariaDB's catalog describes the stored
// routines the text names; SQLite has only the program's own functions.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/app_error.hpp"
#include "gate/read_tx/read_only_tx.hpp"
#include "gate/readonly/outside_effects.hpp"
#include "gate/readonly/plan_expression.hpp"
#include "params/param_value.hpp"
#include "sql_text/statement_analysis.hpp"

namespace pelmar {

// The time limit of each engine read of the check, for callers without a
// limit of their own: a plan and a catalog read take milliseconds.
inline constexpr std::chrono::seconds kReadCheckLimit{30};

class SqlDriver;
class SqlSession;
struct NameResolution;
class TaskRuntime;
class StatementPlans;
struct KeptModelGuard;
enum class Engine;

// What PostgreSQL's catalog says of the calls of a plan: every routine they
// reach (by call, operator, aggregate, cast or domain check), and the calls
// it has no routine for.
struct RoutineAttribution {
  std::vector<RoutineFacts> routines;
  std::vector<std::string> undescribed;  // "f()" or "the operator ==="
};

// One catalog read on the session, inside its read-only transaction. A name is matched against every routine
// of that name (in its schema when the plan qualifies it), so a session whose
// search path differs from the planner's is judged no more leniently.
Result<RoutineAttribution> pg_routine_attribution(SqlSession& session, const PlanCalls& calls);
// pg_routine_attribution on the read's session `plans` knows, or on a
// read-only session of its own under `limit`.
Result<RoutineAttribution> pg_routine_attribution_for(TaskRuntime& runtime, SqlDriver& driver, TimeLimit limit,
                                                      const PlanCalls& calls, const StatementPlans& plans);

// The refusal of the first call of `calls` the catalog can't describe, or
// of the first routine they reach that may act outside the transaction,
// else nothing; each routine's verdict is judged once where the catalog's
// rows are kept.
Result<std::optional<std::string>> pg_calls_refusal_for(TaskRuntime& runtime, SqlDriver& driver, TimeLimit limit,
                                                        const PlanCalls& calls, const StatementPlans& plans);

// The lower-case words of `sql` that may name a routine or a view: every
// word, strings and comments included, as in the text check, so that a name
// the engine might read as a call is not left out; and each run holding a
// "$" whole, which both engines allow inside a name. `facts`, where given,
// are the text's own (text_facts_of), read already.
std::vector<std::string> routine_name_words(std::string_view sql, const TextFacts* facts = nullptr);
// Whether `name` is a plain lower-case word ([a-z_][a-z0-9_$]*), which the
// words above cut out whole. Any other name (quoted: upper-case or
// non-ASCII letters, punctuation, spaces) only the planning walk finds,
// wherever it stands in the text, as does a name spelt with Unicode escapes
// (names_escaped_name).
bool is_plain_name(std::string_view name);
bool names_escaped_name(std::string_view sql);
// The distinct runs of operator characters of `sql`, strings and comments
// included: each may name an operator of the database's own.
std::vector<std::string> operator_symbols(std::string_view sql);

// Success when planning `sql` runs nothing that may act outside the
// read-only transaction: the planner folds IMMUTABLE calls, estimates with
// STABLE ones and inlines SQL functions before any gate sees its plan, so
// what the text names (and views it reads, and the bodies of those
// routines, followed) is judged from the catalog first. Every path asks this
// before its first EXPLAIN of the text; StatementPlans::plan does. One
// catalog read, on `session` when given (inside its transaction), else on a
// read-only session of its own under `limit`.
Result<void> confirm_planning_stays_inside(TaskRuntime& runtime, SqlDriver& driver, TimeLimit limit,
                                           std::string_view sql, SqlSession* session = nullptr);

// A statement to go just before the plan in the round trip that plans
// `sql` (PlanAlong's guard): it passes only where, by the model of the
// catalog kept with `driver` (read under `limit` where none is kept),
// planning `sql` reaches nothing of the database's own and the catalog is
// still that model's; a text it fails for is for
// confirm_planning_stays_inside to judge. None when the text can name no
// routine; the refusal when it names too many words to judge or a name
// spelt with escapes.
Result<std::optional<std::string>> planning_guard_sql(TaskRuntime& runtime, SqlDriver& driver, TimeLimit limit,
                                                      std::string_view sql);
// The same for the round trip that begins the read (PlanAlong's guard and
// its values): while the server's snapshot stays, the snapshot alone is
// compared and nothing is summed.
Result<std::optional<KeptModelGuard>> planning_begin_guard(TaskRuntime& runtime, SqlDriver& driver, TimeLimit limit,
                                                           std::string_view sql);

// Success when `sql`, run as a read with `values` bound, calls nothing that
// may act outside the read-only transaction; else the refusal (queryError)
// with its sentence, or the server's own error for a statement it cannot
// plan. The values are those the read runs with (none where the path binds
// none): on PostgreSQL a bound value's type may lead a call to another
// routine of its name, so such a text is planned with their types. Blocks
// the calling thread; each engine read is bounded by `limit`. `plans`: the
// plans the call's other gates asked for, shared; where it knows the read's
// session, MariaDB's catalog reads ask there, inside the read's transaction.
// `analysis`: the text's, when the caller made one; it serves only if made
// for `engine`.
Result<void> confirm_read_stays_inside(TaskRuntime& runtime, SqlDriver& driver, Engine engine, TimeLimit limit,
                                       std::string_view sql, std::span<const ParamValue> values,
                                       StatementPlans* plans = nullptr, const StatementAnalysis* analysis = nullptr);

// What a MariaDB statement's words reach, through the views they name, as
// the catalog says before anything of it runs.
struct MariaRelations {
  // The refusal of a table whose reads may leave the session (an engine off
  // mariadb_reads_stay_local's list, or a kind no check knows), or of a view
  // whose definition this login can't read.
  std::optional<std::string> refusal;
  std::vector<std::string> triggered;  // tables with triggers, which run code no check reads
};
// On `read_session` inside its transaction when given (the read's own),
// else in one read-only transaction of its own under `limit`. The words are
// read from `analysis` where it is one made for MariaDB.
Result<MariaRelations> mariadb_relations_reached(TaskRuntime& runtime, SqlDriver& driver, TimeLimit limit,
                                                 std::string_view sql, SqlSession* read_session = nullptr,
                                                 const StatementAnalysis* analysis = nullptr);

// Whether the gates plan a PostgreSQL `sql` as it is sent, so that the read
// may plan it with its begin: one query the planner takes, no parameters.
bool planned_as_sent(std::string_view sql);

// The time limit of each engine read of is_confirmed_plain_read: the stream
// waits on it.
inline constexpr std::chrono::seconds kPlainReadCheckLimit{5};

// What the text alone says of a read that may be stopped early: one SELECT
// with no locking clause, INTO, assignment, sequence call or construct the
// read-only check refuses. The words count inside strings and comments too.
bool plain_read_text(const StatementAnalysis& analysis, std::string_view sql);

// Whether stopping `sql` part-way leaves nothing undone: its text passes
// plain_read_text and the engine confirms it calls nothing with an effect,
// run with `values` bound. PostgreSQL: planned resolving names as `names` (the running session's
// SqlSession::name_resolution) says, its plan holds no data-modifying or
// locking step and every routine it reaches is STABLE or IMMUTABLE and not
// one with effects outside a read. MariaDB: its words name no stored
// routine (the server does not hold one to its declared data access),
// loadable function or view. SQLite: true, as its client stops only a
// statement SQLite itself calls read-only (sqlite3_stmt_readonly).
// False whenever it cannot tell, and for the other engines. Blocks the
// calling thread; each read is bounded by `limit`.
bool is_confirmed_plain_read(TaskRuntime& runtime, SqlDriver& driver, const StatementAnalysis& analysis,
                             std::string_view sql, std::span<const ParamValue> values,
                             const std::optional<NameResolution>& names, TimeLimit limit);

}  // namespace pelmar
