// What planning a PostgreSQL statement may run, judged from a model of the
// database's catalog kept with its connection: every routine a name can
// reach (through a body, a view, a relation's indexes, constraints,
// partition key, statistics and row policies, a type's input and output,
// domain checks, default operator classes and range subtypes, an
// operator's code, estimators, negator, commutator and families, a cast)
// is read set-wise once, when the catalog's fingerprint moves, and each
// statement is then walked here without asking the server anything.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/app_error.hpp"
#include "gate/read_tx/catalog_fingerprint.hpp"
#include "gate/read_tx/read_only_tx.hpp"
#include "gate/readonly/outside_effects.hpp"

namespace pelmar {

class SqlDriver;
class SqlSession;
class TaskRuntime;

// What planning a text may reach: the relations whose reads leave the
// session first, then the routines, those reached through a body (or any
// link that isn't the text's own call) first.
struct PlanningReach {
  std::vector<FarRelation> relations;
  std::vector<PlannedRoutine> routines;
};

struct PlanningModel;

// The model of the connection's catalog as it is now: the one kept with the
// driver while the catalog's fingerprint (one statement) is unchanged, else
// read anew and kept. On `session` when given (inside its read-only
// transaction), else on a read-only session of its own under `limit`. An
// error when the catalog can't be read whole (a time-out, a permission, more
// than the model holds).
Result<std::shared_ptr<const PlanningModel>> current_planning_model(TaskRuntime& runtime, SqlDriver& driver,
                                                                    TimeLimit limit, SqlSession* session = nullptr);

// The same on a session inside its read-only transaction, the kept model
// given (none the first time): the kept one when the catalog is unchanged.
Result<std::shared_ptr<const PlanningModel>> planning_model_on(SqlSession& session,
                                                               std::shared_ptr<const PlanningModel> kept);

// What planning `sql` may reach, as `model` says: `words` are the text's
// routine words, `symbols` its runs of operator characters. What compares a
// column's type (its default classes, a range's subtype code) is reached
// only where a text planned with the read names the column or takes a
// whole row holding it; an operator of the database's own only where an
// operand can be of its types. What the texts' tokens can't place counts
// as such a use.
PlanningReach planning_reach(const PlanningModel& model, std::string_view sql, const std::vector<std::string>& words,
                             const std::vector<std::string>& symbols);

// Whether the database has code of its own that a coercion or planning
// runs where no call of a plan shows it: a domain's check, or a cast
// function, a type's input, output or other support function, a range's
// canonical or difference function or an operator family's support
// function that is not a listed extension routine computing from its
// arguments alone (citext's, hstore's and PostGIS's are).
bool planning_type_code(const PlanningModel& model);

// The input under which a judgement of what planning `sql` reaches is kept
// with `model` (keep_judgement): the text with each number written 0,
// where no name of the model is a number or holds a digit, so texts that
// differ only in their numbers reach the same; none where one does.
std::optional<std::string> planning_walk_key(const PlanningModel& model, std::string_view sql);

// The model kept with the driver, as last read (none before the first):
// its catalog may have moved since.
std::shared_ptr<const PlanningModel> kept_planning_model(SqlDriver& driver);

// A statement that fails unless the catalog is still the one `model` was
// read from, to go in another round trip as its guard.
std::string kept_model_guard_sql(const PlanningModel& model);

// The same test for the round trip that begins a read, the model's values
// as its parameters: the snapshot alone while the server's snapshot stays
// where the catalog was last found the model's, the sums too (`sums`, to be
// planned without JIT compiling) once it moved. Its text is one of two
// whatever the values, so a session keeps it parsed.
// `by_snapshot_alone`: any commit on the server since fails it.
struct KeptModelGuard {
  OwnStatementWithValues statement;
  bool sums = false;
  bool by_snapshot_alone = false;
};
KeptModelGuard kept_model_guard(const PlanningModel& model);

// Another session's commit beat the snapshot alone of the model kept with
// the driver: its next guard sums the catalog, so a read begun again is
// judged by the model it still is, not through the gates anew.
void kept_model_snapshot_moved(SqlDriver& driver);

// Whether the round trip that began the session's transaction showed the
// catalog is still the one `model` was read from (its guard, or a snapshot
// unchanged since), so nothing more need be asked. False where it didn't
// tell: the fingerprint then says (planning_model_on).
bool confirmed_with_begin(const SqlSession& session, const PlanningModel& model);

// The catalog's sums another gate read in a statement of a transaction
// (the hidden-column catalog's fingerprint: the same sums), at `snapshot`,
// catalog_snapshot_value's value that statement saw: the model kept with
// `driver` takes them as its version there, so that catalog_version_on,
// where the begin's snapshot is that one, reads them no second time.
void kept_model_saw_sums(SqlDriver& driver, std::string_view snapshot, std::string_view sums);

// The version of the catalog the session's transaction sees, as `model`'s
// fingerprint reads it (the database, the server's start, the login and
// the sums of the catalogs the model is read from): equal versions, equal
// catalogs. Asks nothing where the begin vouched for it, else one
// statement, which sums the catalogs once per snapshot the server moves to.
Result<std::string> catalog_version_on(SqlSession& session, const PlanningModel& model);

// A judgement made on a catalog, kept with the connection's model by the
// text of its input, which is to hold the catalog's version
// (catalog_version_on): none until kept. A model holds at most 128, the
// oldest going first: an agent's calls come in few shapes. What is kept
// must depend on nothing but the input and the catalogs the fingerprint
// covers.
std::shared_ptr<const void> kept_judgement(const PlanningModel& model, std::string_view input);
void keep_judgement(const PlanningModel& model, std::string input, std::shared_ptr<const void> judgement);

// A judgement that depends only on its input and on rows of the catalogs
// the routine code is read from (pg_proc, pg_type, pg_operator, pg_cast and
// those beside them; not the relations and their columns), kept with the
// model's routine code: a model read again after a change it doesn't see
// (a column added) takes that over, and the judgements with it. Found and
// kept only where the routine code is the catalog's at `version`
// (catalog_version_on): the model is that catalog's, or, for a model of a
// catalog changed since, the sums of the rows its routine code was read
// from, read on `session`, are as they were (one statement).
struct CodeJudged {
  std::shared_ptr<const void> judgement;  // null when none is kept
  bool current = false;                   // the routine code is the catalog's: keep_code_judgement keeps there
};
Result<CodeJudged> kept_code_judgement(SqlSession& session, const PlanningModel& model, std::string_view version,
                                       std::string_view input);
void keep_code_judgement(const PlanningModel& model, std::string input, std::shared_ptr<const void> judgement);

// How many times the catalog was read into a model for this connection:
// once per catalog version.
std::uint64_t planning_model_reads(SqlDriver& driver);
// How many times of those the routines, types, casts and operators were
// read too: a change that leaves their catalog rows (a column added) reads
// the relations alone.
std::uint64_t planning_routine_code_reads(SqlDriver& driver);

}  // namespace pelmar
