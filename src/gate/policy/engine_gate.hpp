// The second gate of an agent's statement on a connection with hidden
// columns: after the textual check allows it, the engine itself says what
// the statement reads, and nothing runs. PostgreSQL explains it (one
// statement through the extended protocol, EXPLAIN (VERBOSE, FORMAT JSON));
// SQLite prepares it under an authorizer that records every column read
// and function called. MariaDB's catalog says what tables its words reach
// (through views): their engines, and their triggers for a change. SQL
// Server has the textual check alone.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "errors/app_error.hpp"
#include "gate/read_tx/read_only_tx.hpp"

namespace pelmar {

class SqlDriver;
class TaskRuntime;
struct RoutineAttribution;
enum class Engine;
struct PolicyCatalog;
struct PreparedAccess;
struct RedactionPolicy;
class StatementPlans;
struct StatementAnalysis;

// Success when the engine confirms the statement reads only visible
// columns through built-in functions; else a refusal, with the engine's own
// error masked (it could quote values). On PostgreSQL the routines a plan
// reaches without showing them (casts, domain checks, type input
// functions, also of types the text names but a folded constant hides) must
// all be the server's own; a catalog that can't be read refuses. `plans`:
// shared with the call's other gates; `analysis`: that of `sql`, where the
// caller made one (only one made for `engine` serves).
Result<void> confirm_statement_reads(TaskRuntime& runtime, SqlDriver& driver, Engine engine, TimeLimit limit,
                                     const RedactionPolicy& policy, const PolicyCatalog& catalog, std::string_view sql,
                                     StatementPlans* plans = nullptr, const StatementAnalysis* analysis = nullptr);

// The refusal for what the catalog says of the routines a plan reaches on a
// connection with hidden columns: an undescribed call, or any routine not
// made by the server itself but a plain SQL function of the catalog's,
// called directly.
std::optional<AppError> hidden_routine_refusal(const RoutineAttribution& attribution, const PolicyCatalog& catalog);

// The refusal for what SQLite's authorizer reported, or nothing.
std::optional<AppError> sqlite_access_refusal(const std::vector<PreparedAccess>& accesses,
                                              const RedactionPolicy& policy, const PolicyCatalog& catalog);

}  // namespace pelmar
