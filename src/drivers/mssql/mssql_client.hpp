// The SQL Server client on FreeTDS's DB-Library: one connection (a
// DBPROCESS, owned here and closed on destruction), SQL batches and
// sp_executesql calls with @P1, @P2, ... values, and the reply read as
// result-set announcements, rows, counts and messages. The FreeTDS headers
// stay in the source file.
//
// Thread safety: one thread uses a connection at a time; cancel() may be
// called from any thread and is acted on by the thread reading the reply
// (between rows, or within a second while it waits for the server).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "drivers/mssql/mssql_config.hpp"
#include "drivers/mssql/mssql_errors.hpp"
#include "drivers/mssql/mssql_values.hpp"
#include "errors/expected.hpp"
#include "params/param_value.hpp"

struct tds_dblib_dbprocess;

namespace pelmar {

template <class T>
using MssqlResult = Expected<T, MssqlClientError>;

// What a reply hands its reader, in order. A handler answers false to stop
// reading; the rest of the reply is then discarded before the next request.
struct MssqlReplyReader {
  std::function<bool(std::size_t result_index, const std::vector<MssqlColumn>& columns)> on_columns;
  std::function<bool(std::size_t result_index, const std::vector<MssqlColumn>& columns,
                     std::vector<MssqlValue>&& values)>
      on_row;
  // The count at the end of a statement that reported one.
  std::function<void(std::uint64_t count)> on_count;
};

// One value of a bulk-load row, of the column's type; monostate is NULL.
using MssqlBulkValue = std::variant<std::monostate, MssqlBit, std::uint8_t, std::int16_t, std::int32_t, std::int64_t,
                                    float, double, MssqlDecimal, std::string, MssqlGuid, MssqlDate, MssqlDateTime,
                                    MssqlDatetimeTicks, std::vector<std::uint8_t>>;

// A column of a bulk load: its number in the table (from 1, identity and
// computed columns counted) and whether it holds Unicode text (nchar,
// nvarchar), whose texts go out as UTF-16.
struct MssqlBulkColumn {
  int ordinal = 0;
  bool unicode = false;
};

class MssqlConnection {
 public:
  // PRELOGIN, TLS as configured and LOGIN7 within `limit`; then the
  // session-start statement, when given.
  static MssqlResult<std::unique_ptr<MssqlConnection>> open(const MssqlClientConfig& config,
                                                            const std::optional<std::string>& start_statement,
                                                            std::chrono::seconds limit);
  ~MssqlConnection();
  MssqlConnection(const MssqlConnection&) = delete;
  MssqlConnection& operator=(const MssqlConnection&) = delete;

  // One SQL batch with the text as it stands.
  MssqlResult<void> run_batch(std::string_view sql, const MssqlReplyReader& reader);
  // sp_executesql with the text, the declarations of `params` and their
  // values bound as @P1, @P2, ...
  MssqlResult<void> run_executesql(std::string_view sql, const std::vector<ParamValue>& params,
                                   const MssqlReplyReader& reader);
  // The TDS bulk load (INSERT BULK) of the rows into the table: one value
  // per updateable column of the table, in the table's order, the n-th
  // value for columns[n]. Answers the rows the server took.
  MssqlResult<std::uint64_t> bulk_insert(std::string_view table, const std::vector<MssqlBulkColumn>& columns,
                                         const std::vector<std::vector<MssqlBulkValue>>& rows);
  // Asks the server to stop the request in flight (a TDS ATTENTION).
  void cancel();
  // Forgets a cancel that came after the last request; call before
  // registering a new run's cancel.
  void reset_cancel();

  // The server's informational messages and the client's notes collected
  // since the last call, at most 500 per request.
  std::vector<std::string> take_messages();
  bool is_dead() const;

  // The FreeTDS handlers' way back to their connection.
  struct Diagnostics;

 private:
  MssqlConnection(tds_dblib_dbprocess* process, std::unique_ptr<Diagnostics> diagnostics);
  MssqlResult<void> read_reply(const MssqlReplyReader& reader);
  MssqlResult<void> cancelled();

  tds_dblib_dbprocess* process_;
  std::unique_ptr<Diagnostics> diagnostics_;
};

// "nvarchar(4000)"-style declarations of sp_executesql, "@P1 nvarchar(4000), @P2 bigint".
std::string mssql_param_declarations(const std::vector<ParamValue>& params);

// The statement sp_executesql runs. DB-Library sends a zero-length value as
// NULL, so an empty text parameter goes out as NULL and the statement first
// sets it to N'' ("SET @P2 = N''; SELECT ..."), on the statement's own line
// so that the server's line numbers still match the text.
std::string mssql_statement_text(std::string_view sql, const std::vector<ParamValue>& params);

}  // namespace pelmar
