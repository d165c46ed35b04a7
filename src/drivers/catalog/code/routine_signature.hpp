// The catalog reads that tell how a stored routine is called: its
// parameters in declaration order (name, type, mode, default), its result
// type and whether a call yields rows. Each read takes a session already
// inside the caller's read-only transaction and runs only bound catalog
// statements on it; it blocks until they end.
#pragma once

#include <cstddef>
#include <vector>

#include "drivers/mod/result_stream.hpp"
#include "errors/app_error.hpp"
#include "records/routine_records.hpp"

namespace pelmar {

class SqlSession;
struct DbObject;

// PostgreSQL: resolved by the object's regprocedure id, else by its
// qualified name and signature; "<kind> <label> wasn't found." otherwise.
Result<RoutineSignature> read_pg_routine_signature(SqlSession& session, const DbObject& object);
// SQL Server: resolved by the decimal object id, else by OBJECT_ID of the name.
Result<RoutineSignature> read_mssql_routine_signature(SqlSession& session, const DbObject& object);
// MySQL: the routine of that name in the current database; none found
// answers an empty signature, not an error.
Result<RoutineSignature> read_mysql_routine_signature(SqlSession& session, const DbObject& object);

// One row of (ordinal, type, name, mode letter) of the PostgreSQL argument read.
RoutineParam read_pg_routine_param(const ResultRow& row);

// Positions (from 0, ascending) of the parameters a call passes: modes
// exactly IN, INOUT or VARIADIC.
std::vector<std::size_t> input_param_positions(const std::vector<RoutineParam>& params);

}  // namespace pelmar
