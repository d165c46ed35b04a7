// A SQL text's results as the JSON a program receives (an outside agent's
// query, the catalog reads), with at most `row_limit` rows kept per result
// set. One result set: {affectedRows?, columns, hint?, messages, rowCount,
// rows, truncated}; none or several: {affectedRows?, messages, resultSets:
// [{columns, rows, truncated}]}. Columns are {name, type}. Once a set passes
// the limit nothing more is collected and the run is told to stop, so the
// memory stays bounded by the limit.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "errors/app_error.hpp"
#include "gate/read_tx/read_only_tx.hpp"

namespace pelmar {

class SqlDriver;
class SqlSession;
struct ColumnBrief;
struct RowsPage;
struct StatementAnalysis;

// What happens past the limit: `stop` refuses further events (the run stops
// fetching); `drain` keeps reading and dropping the rows, for a statement that
// changes data, which stopping would cancel halfway.
enum class PastLimit : std::uint8_t { stop, drain };

// `on_truncated` is called once, on the sending thread, when a set passes the
// limit under `stop`: a caller whose session is inside a transaction (where
// the engine only drains the rest) can have the server stop the statement.
Result<nlohmann::json> result_sets_to_json(SqlSession& session, std::string_view sql, std::uint64_t row_limit,
                                           const std::function<void()>& on_truncated = {},
                                           PastLimit past_limit = PastLimit::stop);

// Whether a read is the last thing its read-only transaction does: its last
// statement may then take the transaction's ROLLBACK along in its write
// (SqlSession::roll_back_with_next_run).
enum class LastInTransaction : std::uint8_t { no, yes };

// The same for a text of several statements, cut as a script is cut and run
// one after another on the session (a prepared statement holds only one),
// their results collected into one answer. One statement runs as it is, by
// `analysis` where it is given (of `sql` as it is, on `engine`).
Result<nlohmann::json> statements_to_json(SqlSession& session, Engine engine, std::string_view sql,
                                          std::uint64_t row_limit, const std::function<void()>& on_truncated = {},
                                          const StatementAnalysis* analysis = nullptr,
                                          LastInTransaction last = LastInTransaction::no);

// An agent's statement read through run_read_only (a fresh session, the
// verified read-only transaction, the time limit, the detached rollback) into
// result_sets_to_json. Inside the transaction an engine would read the rest
// of a long result to its end, so past the limit the server is asked to stop
// the statement. Blocks the calling thread; the runtime runs the rollback.
// A stop request ends the read on the server (run_read_only_with).
// `analysis`: as statements_to_json's.
Result<nlohmann::json> read_only_result_json(TaskRuntime& runtime, SqlDriver& driver, Engine engine,
                                             TimeLimit time_limit, std::string_view sql, std::uint64_t row_limit,
                                             std::stop_token stop = {}, const StatementAnalysis* analysis = nullptr);
// Its read, on a session already inside the read-only transaction.
Result<nlohmann::json> read_result_json_on(SqlSession& session, SqlDriver& driver, Engine engine, std::string_view sql,
                                           std::uint64_t row_limit, const StatementAnalysis* analysis = nullptr,
                                           LastInTransaction last = LastInTransaction::no);

// The driver's estimated plan of `text`, waited for at most `time_limit` or
// until the stop; the plan of a wait that ends then finishes on its own task
// (the driver is shared with it). Answers the plan, its error, none at the
// limit, or the cancel.
Result<std::optional<RowsPage>> estimated_plan_within(TaskRuntime& runtime, const std::shared_ptr<SqlDriver>& driver,
                                                      std::string text, TimeLimit time_limit,
                                                      const std::stop_token& stop = {});

// {name, type} per column, in order.
nlohmann::json column_type_json(const std::vector<ColumnBrief>& columns);

}  // namespace pelmar
