// A MySQL / MariaDB-to-MySQL / MariaDB load that passes the source's text
// rows, written as LOAD DATA lines as they come, into the target's LOAD DATA
// LOCAL INFILE, in one transaction on the load's session: no value is
// decoded or encoded on the way. Only where every column has exactly the
// same type (and character set) on both sides, of a type whose text reads
// back as the same value in any session.
#pragma once

#include <optional>
#include <string_view>

#include "errors/app_error.hpp"
#include "records/operation_results.hpp"
#include "records/request_options.hpp"

namespace pelmar {

class JobContext;
class SqlSession;
struct CopyOutRequest;
struct LoadPlan;

inline constexpr std::string_view kPassedLoadMethod =
    "LOAD DATA LOCAL INFILE from memory, the source's text rows passed as they came";

// Whether a column of this type (COLUMN_TYPE, then " CHARACTER SET <name>"
// where it has one) passes: not a FLOAT (printed with 6 digits), a DOUBLE
// with decimals (printed rounded), BIT, spatial or
// TIMESTAMP (read in the session's time zone), nor text in another
// character set than binary, ascii, latin1 and utf8.
bool mysql_type_passes(std::string_view type);

// Reads the source with `read` (text format) on `source`, whose read-only
// transaction is open, and loads it into the plan's table on `load` in
// `mode` (insert or truncate), every source column into the plan's mapped
// column of the same position. None when it does not apply (the target is
// not MySQL, takes no LOCAL load or can't roll back, or a column's type
// differs or doesn't pass); nothing was then sent to the target. A load the
// server warns about or refuses ends with nothing committed.
Result<std::optional<BulkImportResult>> pass_mysql_rows(SqlSession& source, const CopyOutRequest& read,
                                                        SqlSession& load, const LoadPlan& plan, ImportMode mode,
                                                        JobContext& tracker);

}  // namespace pelmar
