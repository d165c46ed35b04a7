// A PostgreSQL-to-PostgreSQL load that passes the source's COPY rows, as
// they come, into the target's COPY ... FROM STDIN, in one transaction on
// the load's session: nothing is decoded or encoded on the way. Only where
// every column has exactly the same built-in type on both sides (a binary
// value of a user-defined, enum or array-of-user type names its type's OID,
// which differs between databases). Binary, unless every column's text form
// is exact whatever the sessions' settings.
#pragma once

#include <optional>

#include "errors/app_error.hpp"
#include "records/operation_results.hpp"
#include "records/request_options.hpp"

namespace pelmar {

class JobContext;
class SqlSession;
struct CopyOutRequest;
struct LoadPlan;

// Reads the source with `read` (its format chosen here) on `source`, whose
// read-only transaction is open, and loads it into the plan's table on `load` in
// `mode` (insert or truncate), every source column into the plan's mapped
// column of the same position. None when it does not apply: the target is
// not PostgreSQL, the column counts differ or a type is not the same
// built-in on both sides; nothing was then sent to the target, and the
// caller loads the rows its own way.
Result<std::optional<BulkImportResult>> pass_copy_rows(SqlSession& source, const CopyOutRequest& read, SqlSession& load,
                                                       const LoadPlan& plan, ImportMode mode, JobContext& tracker);

}  // namespace pelmar
