// Running an edited object script on a live connection: one dedicated
// session for all its statements, inside one transaction where the engine
// allows DDL in one (PostgreSQL, SQLite, SQL Server). MySQL commits each
// statement, so when the script fails after it dropped the object, the
// object's previous definition is run again. Blocking.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "errors/app_error.hpp"

namespace pelmar {

enum class Engine;
class SqlDriver;
class TaskRuntime;
struct DbObject;

// "<kind word> <label>", or none without an object: the audit detail.
std::optional<std::string> describe_object(const std::optional<DbObject>& object);

// Runs the checked statements in order. A failure names the statement
// ("Statement k of n failed: ...") and what became of the object; the error
// keeps the failing statement's kind, detail and database fields.
Result<void> run_object_script(TaskRuntime& runtime, SqlDriver& driver, Engine engine,
                               const std::optional<DbObject>& object, const std::vector<std::string>& statements);

}  // namespace pelmar
