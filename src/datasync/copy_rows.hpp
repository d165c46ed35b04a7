// Copying between connections: the one read statement of a copy source, its
// result columns and row count, and the reading side of a copy, which
// streams the statement's first result, mapped to the target's columns, to
// the bulk loader in batches of 5000.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "errors/app_error.hpp"
#include "impexp/bulk/row_feed.hpp"
#include "params/param_value.hpp"
#include "records/catalog_details.hpp"
#include "records/copy_sources.hpp"

namespace pelmar {

class SqlDriver;
class SqlSession;
class TaskRuntime;

inline constexpr std::size_t kCopyBatchRows = 5000;

struct CopyStatement {
  std::string sql;
  std::vector<ParamValue> values;
};

// "SELECT * FROM table", or the query trimmed of its final semicolons with
// its parameters bound, held to plain reads before and after binding.
Result<CopyStatement> copy_source_statement(SqlDriver& source, const CopySource& copy_source);
// The columns of the statement's first result, learned without reading its rows.
Result<std::vector<ColumnBrief>> read_statement_columns(TaskRuntime& runtime, SqlDriver& source,
                                                        const CopyStatement& statement);
// None when the count fails or is no whole non-negative number.
std::optional<std::uint64_t> count_source_rows(SqlDriver& source, const TableInfo& table);

// What a source value needs for its target column: a binary column takes
// the bytes of the base64 text sessions hand bytes over as; a MySQL DATETIME
// or TIMESTAMP takes a zoned timestamp as its plain UTC text (its session's
// zone), which it would refuse with the zone. A SQLite column (as_is) keeps
// a blob whatever its type; every other one refuses the blob a SQLite column
// holds beside its declared type, which only its base64 text would stand for.
enum class CopyCellForm : std::uint8_t { as_is, bytes, mysql_temporal, no_bytes };

// One source value as the loader takes it.
ImportValue copy_cell(nlohmann::json value, CopyCellForm form);

// Runs the statement on the read session, whose read transaction is open,
// on the blocking pool and feeds the loader through the channel of 4
// batches; then ends the read transaction there (rolled back again when
// that fails) and lets the session go.
FeedReceiver read_copy_source(TaskRuntime& runtime, std::unique_ptr<SqlSession> session, CopyStatement statement,
                              std::string ending, std::vector<std::size_t> positions, std::vector<CopyCellForm> forms,
                              CancelToken cancel);

}  // namespace pelmar
