// The bulk loader: the rows of the row feed into one table of a live SQL
// connection, in one transaction on a session of the load's own, through
// the engine's BulkTarget. Bad rows end the load or, under the reject
// policy, go to the reject file while the rest is loaded; either every
// accepted row is committed or nothing is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/app_error.hpp"
#include "impexp/bulk/row_feed.hpp"
#include "records/operation_results.hpp"
#include "records/request_options.hpp"

namespace pelmar {

class BulkTarget;
class JobContext;
class SqlSession;
enum class SqlEngine;
struct TransactionTexts;

inline constexpr std::string_view kNothingImported = "Nothing was imported (the transaction was rolled back).";
inline constexpr std::string_view kRejectHint =
    "Set “Bad rows” to “Skip and save to a reject file” to load the rest and see which rows the database refused.";
inline constexpr std::uint64_t kLoadBatchRows = 20000;

// A load the database refused, nothing kept: "<rows>: <message> — Nothing
// was imported…", with the hint to skip bad rows.
AppError refused_rows_error(std::string_view rows, std::string_view message);

inline constexpr std::uint64_t kRefusedRowLimit = 100000;

struct ImportLoadOptions {
  std::vector<std::string> keys;                     // of an upsert, in the user's order
  std::optional<std::filesystem::path> reject_file;  // used under the reject policy only
  std::uint64_t batch_rows = kLoadBatchRows;
  std::uint64_t refused_row_limit = kRefusedRowLimit;
  ImportErrorPolicy on_error = ImportErrorPolicy::abort;
  ImportMode mode = ImportMode::insert;
  // MySQL: load through LOAD DATA LOCAL INFILE fed from memory where the
  // table and the mode allow it (imports and copies alike).
  bool load_data = false;
  // A CREATE TABLE run first inside the load's transaction (engines whose DDL is transactional), so that nothing
  // of a failed load stays.
  std::optional<std::string> create_table{};
};

Result<BulkImportResult> bulk_load(SqlSession& session, const LoadPlan& plan, const ImportLoadOptions& options,
                                   FeedReceiver feed, JobContext& tracker, SqlEngine engine);

// Opens the transaction of a load that sends the source's rows as they are,
// the table emptied first in truncate mode; the phase is then "loading".
Result<void> begin_passed_load(BulkTarget& target, SqlEngine engine, const TableInfo& table, ImportMode mode,
                               JobContext& tracker);

// Ends a load's transaction: rolled back when `loaded` failed (the session
// flagged when even the rollback fails), committed otherwise. Answers the
// error the user sees.
Result<void> end_load_transaction(BulkTarget& target, SqlSession& session, const TransactionTexts& texts,
                                  Result<void> loaded, JobContext& tracker);

}  // namespace pelmar
