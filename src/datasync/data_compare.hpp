// The chunked compare of two tables on two live SQL connections, possibly
// of two engines: each side is read once, in key order, inside its own read
// transaction on a session of its own; the two reads and the matching run
// together, coupled by bounded channels. Rows are matched by the comparable
// text of their keys; a row whose partner has not come yet waits in its
// side's pending table. Chunks whose rows carry the same keys in the same
// places are compared row beside row, without key texts or tables. When differences were found and none was cut, the
// target's driver renders them as a sync script from a grid changeset.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/app_error.hpp"
#include "records/compare_records.hpp"
#include "records/grid_edits.hpp"
#include "records/operation_results.hpp"
#include "sql_text/comparable_text.hpp"

namespace pelmar {

class JobContext;
class SqlDriver;
class TaskRuntime;
enum class SqlEngine;

inline constexpr std::size_t kMaxPendingRows = 2000000;

// One side's rows as they arrive: a batch, none once the side has ended, or
// the error that ended it.
class RowBatchSource {
 public:
  virtual ~RowBatchSource() = default;
  virtual Result<std::optional<std::vector<CompareRow>>> next_batch() = 0;
  // A batch of this source's whose rows are no longer needed, for its reader
  // to refill; a source that makes its rows anew drops it.
  virtual void give_back(std::vector<CompareRow> /*rows*/) {}
};

// Matches the two streams by their first `key_count` values into the
// counts, keeping at most `max_diffs` examples of each kind.
Result<CompareCounts> match_chunks(RowBatchSource& source, RowBatchSource& target, JobContext& job,
                                   std::size_t key_count, std::size_t chunk_rows, std::size_t max_diffs);

// "SELECT cols FROM table ORDER BY keys" in the engine's quoting.
std::string compare_select_sql(SqlEngine engine, const TableInfo& table, const std::vector<std::string>& columns,
                               std::size_t key_count);

struct SyncScript {
  std::string text;
  std::size_t statements = 0;
  Changeset changeset;
};

// The differences as a changeset of the target table, with each value
// converted for its target column, and the script its driver renders.
Result<SyncScript> build_sync_script(SqlDriver& target, const TableInfo& target_table, std::string_view source_name,
                                     const std::vector<std::string>& target_columns, std::size_t key_count,
                                     const CompareCounts& counts, std::vector<std::string> json_columns,
                                     std::vector<std::string> binary_columns);

struct CompareOutcome {
  DataCompareResult result;
  std::optional<Changeset> changeset;  // present exactly when the result has a script
};

// Which sides are read-only connections: planning a table's read runs what
// its indexes, constraints and policies hold, so there each side's read goes
// through the read gate before anything of it is counted or read.
struct CompareReadOnly {
  bool source = false;
  bool target = false;
};

Result<CompareOutcome> compare_tables_chunked(TaskRuntime& runtime, SqlDriver& source, SqlDriver& target,
                                              const TableInfo& source_table, const TableInfo& target_table,
                                              const CompareOptions& options, JobContext& job,
                                              CompareReadOnly read_only = {});

}  // namespace pelmar
