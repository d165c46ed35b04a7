// What the loader writes through: one BulkTarget per engine, built from the
// session's own connection, with the statement texts of the load's
// transaction and the statements each engine's target runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/mod/driver.hpp"
#include "errors/app_error.hpp"
#include "impexp/bulk/import_values.hpp"
#include "records/request_options.hpp"

namespace pelmar {

struct LoadPlan;
struct TableInfo;

struct TransactionTexts {
  std::string_view begin;
  std::string_view commit;
  std::string_view rollback;
  std::string_view savepoint;
  std::string_view rollback_to_savepoint;
  std::optional<std::string_view> release;  // none on SQL Server
};

TransactionTexts transaction_texts(SqlEngine engine);
QuoteIdent engine_quote(SqlEngine engine);
// The names through the engine's quoting, joined with ", ".
std::string quoted_column_list(SqlEngine engine, const std::vector<TargetColumn>& columns);
// TRUNCATE TABLE on PostgreSQL and SQL Server, DELETE FROM on MySQL and
// SQLite, so that the emptying stays inside the load's transaction.
std::string empty_table_statement(SqlEngine engine, const TableInfo& table);

// max_allowed_packet × 0.8, kept within 64 KiB and 16 MiB.
std::uint64_t mysql_packet_limit(std::int64_t packet_size);
// Packs `count` tuples into statements of at most `limit` bytes (a tuple
// larger than that goes out alone) and sends each as soon as it is full;
// the first failing send ends it.
Result<void> send_mysql_statements(std::string_view prefix, std::string_view suffix, std::uint64_t limit,
                                   std::size_t count, const std::function<std::string(std::size_t)>& tuple,
                                   const std::function<Result<void>(const std::string&)>& send);

// The line a PostgreSQL COPY's error names in its context ("COPY t, line
// 12, column id: ..."), counted from 1; none when it names none.
std::optional<std::uint64_t> copy_error_line(const AppError& error);

// The rows of a refused batch as the loader names them ("Rows 3–3"), and the
// column a PostgreSQL COPY's context names where it is one of `columns`: a
// refusal such as an empty text into bigint says which value it was.
std::string refused_rows_label(std::uint64_t first, std::uint64_t last, const AppError& error,
                               const std::vector<TargetColumn>& columns);

struct PgUpsertPlan {
  std::string staging;  // unquoted
  std::string merge;
};
std::string pg_staging_name();
std::optional<PgUpsertPlan> plan_pg_upsert(bool upserting, const std::vector<std::string>& keys, QuoteIdent quote,
                                           const LoadPlan& plan, std::string_view qualified,
                                           std::string_view column_list);
std::string sqlite_insert_statement(const LoadPlan& plan, std::string_view qualified, std::string_view column_list,
                                    bool upserting, const std::vector<std::string>& keys);
std::string mysql_upsert_suffix(const LoadPlan& plan, const std::vector<std::string>& keys);

class BulkTarget {
 public:
  virtual ~BulkTarget() = default;
  virtual Result<void> exec(std::string_view sql) = 0;
  virtual Result<void> write_rows(const std::vector<std::vector<ImportValue>>& rows) = 0;
  // write_rows for a target that keeps the rows past the call: it may take
  // them, leaving fewer or none in their place.
  virtual Result<void> take_rows(std::vector<std::vector<ImportValue>>& rows) { return write_rows(rows); }
  virtual Result<void> prepare() { return {}; }
  // A target may keep one statement open across write_rows (PostgreSQL's
  // COPY): its refusal of a row then shows at a later write_rows or here,
  // where the open statement ends, and refused_row() says which row it was,
  // counted from 0 over every row given to write_rows.
  virtual Result<void> end_rows() { return {}; }
  virtual std::optional<std::uint64_t> refused_row() const { return std::nullopt; }
  virtual Result<std::vector<std::string>> fix_sequences() { return std::vector<std::string>{}; }
  virtual std::string method() const = 0;
  virtual std::vector<std::string> load_warnings() const { return {}; }
  // Stops what the connection runs now; from any thread. Default: nothing,
  // the loader then sees a cancellation between statements.
  virtual void interrupt() {}
};

struct BulkTargetInputs {
  SqlEngine engine{};
  const LoadPlan* plan = nullptr;
  std::vector<ColumnKind> kinds;
  ImportMode mode = ImportMode::insert;
  std::vector<std::string> keys;
  bool reject = false;
  bool load_data = false;  // MySQL: LOAD DATA LOCAL INFILE where it lands as INSERTs would
};

std::unique_ptr<BulkTarget> make_mssql_target(MssqlConnection& connection, const BulkTargetInputs& inputs);
Result<std::unique_ptr<BulkTarget>> make_bulk_target(const WriteConnection& connection, const BulkTargetInputs& inputs);

}  // namespace pelmar
