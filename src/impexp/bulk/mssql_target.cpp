// The SQL Server target: batched INSERT or MERGE statements, the identity
// path, and the check whether the server still holds the transaction after
// a failed write.
#include <fmt/format.h>

#include <utility>

#include "drivers/mssql/mssql_client.hpp"
#include "drivers/mssql/mssql_errors.hpp"
#include "impexp/bulk/bulk_target.hpp"
#include "impexp/bulk/mssql_load.hpp"
#include "impexp/bulk/row_feed.hpp"
#include "records/catalog_details.hpp"

namespace pelmar {
namespace {

// The constructor settles the route once: MERGE when keys_ is set, bulk load when bulk_plan_ is
// set, INSERT otherwise. With an identity column, prepare has to run before the first write_rows
// and fix_sequences after the last, since they switch IDENTITY_INSERT on and off around the
// writes.
class MssqlBulkTarget final : public BulkTarget {
 public:
  MssqlBulkTarget(MssqlConnection& connection, const BulkTargetInputs& inputs)
      : connection_(connection),
        mapped_(inputs.plan->mapped),
        kinds_(inputs.kinds),
        checks_(mssql_column_kinds(inputs.plan->mapped)),
        check_values_(inputs.reject) {
    const LoadPlan& plan = *inputs.plan;
    qualified_ = mssql_qualified_name(plan.table.schema, plan.table.name);
    const bool upsert = inputs.mode == ImportMode::upsert;
    if (upsert) keys_ = inputs.keys;
    identity_insert_ =
        std::any_of(mapped_.begin(), mapped_.end(), [](const TargetColumn& column) { return column.auto_generated; });
    // An upsert meets neither branch: no bulk plan is tried for it, so there is no lost bulk load
    // to warn about.
    if (identity_insert_ && !upsert) {
      warning_ =
          "Identity values are imported as given, so the rows went through INSERT with IDENTITY_INSERT instead "
          "of bulk load.";
    } else if (!identity_insert_ && !upsert) {
      // All the table's columns go in next to the mapped ones, because a column that isn't
      // imported can rule bulk load out. The refusal becomes a warning, not a failure.
      auto bulk = build_mssql_bulk_plan(plan.all, mapped_);
      if (bulk) {
        bulk_plan_ = std::move(*bulk);
      } else {
        warning_ = "Bulk load wasn't used (" + bulk.error() + "); the rows went through batched INSERTs.";
      }
    }
  }

  Result<void> exec(std::string_view sql) override {
    auto ran = connection_.run_batch(sql, {});
    if (!ran) return fail(app_error_from_mssql(ran.error()));
    return {};
  }

  Result<void> write_rows(const std::vector<std::vector<ImportValue>>& rows) override {
    // The converted values are thrown away; this pass only refuses a bad cell before a statement
    // carries it to the server. Nothing was sent yet, so the error skips transaction_check.
    if (check_values_) {
      for (const auto& row : rows) {
        // The shortest of the three bounds the index, so a short row is checked only as far as it
        // goes.
        const std::size_t count = std::min({row.size(), kinds_.size(), checks_.size()});
        for (std::size_t at = 0; at < count; ++at) {
          if (!checks_[at].kind) continue;
          auto checked = to_mssql_value(coerce_import_value(row[at], kinds_[at]), *checks_[at].kind, checks_[at].scale);
          if (!checked) return fail(std::move(checked).error());
        }
      }
    }
    if (bulk_plan_ && rows.size() >= 2) return bulk_rows(rows);
    // When a later chunk fails, the earlier ones have already run. Nothing here undoes them; that
    // is left to the transaction around the load.
    for (const std::string& chunk : mssql_tuple_chunks(mssql_row_tuples(rows, kinds_))) {
      const std::string statement = keys_ ? mssql_merge_statement(qualified_, mapped_, *keys_, chunk)
                                          : mssql_insert_statement(qualified_, mapped_, chunk);
      if (auto ran = exec(statement); !ran) return fail(transaction_check(std::move(ran).error()));
    }
    // Set after a MERGE too, but method() reads it only next to bulk_used_, which an upsert never
    // sets.
    insert_used_ = true;
    return {};
  }

  Result<void> prepare() override {
    if (!identity_insert_) return {};
    return exec("SET IDENTITY_INSERT " + qualified_ + " ON");
  }

  Result<std::vector<std::string>> fix_sequences() override {
    if (!identity_insert_) return std::vector<std::string>{};
    if (auto off = exec("SET IDENTITY_INSERT " + qualified_ + " OFF"); !off) return fail(std::move(off).error());
    // RESEED without a value raises the table's identity to the column's highest value if it lags
    // behind. After importing 5 and 6, the next generated value then doesn't repeat one of them.
    if (auto reseeded = exec("DBCC CHECKIDENT (" + mssql_string_literal(qualified_) + ", RESEED) WITH NO_INFOMSGS");
        !reseeded) {
      return fail(std::move(reseeded).error());
    }
    return std::vector<std::string>{qualified_ + " identity"};
  }

  std::string method() const override {
    if (bulk_used_) return insert_used_ ? "TDS bulk load (single-row retries as INSERT)" : "TDS bulk load";
    return keys_ ? "batched MERGE" : "batched INSERT";
  }

  std::vector<std::string> load_warnings() const override {
    if (!warning_) return {};
    return {*warning_};
  }

  void interrupt() override { connection_.cancel(); }

 private:
  // The whole batch is converted before anything is sent.
  Result<void> bulk_rows(const std::vector<std::vector<ImportValue>>& rows) {
    std::vector<std::vector<MssqlBulkValue>> converted;
    converted.reserve(rows.size());
    for (const auto& row : rows) {
      std::vector<MssqlBulkValue> values;
      values.reserve(bulk_plan_->size());
      for (const BulkPlanColumn& column : *bulk_plan_) {
        ImportValue cell;
        // A plan column without a source, or with one past the row's end, keeps the default cell,
        // a null.
        if (column.source && *column.source < row.size())
          cell = coerce_import_value(row[*column.source], kinds_[*column.source]);
        auto typed = to_mssql_value(cell, column.kind, column.scale);
        if (!typed) return fail(transaction_check(std::move(typed).error()));
        values.push_back(std::move(*typed));
      }
      converted.push_back(std::move(values));
    }
    std::vector<MssqlBulkColumn> columns;
    // Same order as the values of each converted row, which carry no column names of their own.
    for (const BulkPlanColumn& column : *bulk_plan_) columns.push_back({column.ordinal, column.unicode});
    auto loaded = connection_.bulk_insert(qualified_, columns, converted);
    if (!loaded) return fail(transaction_check(app_error_from_mssql(loaded.error())));
    bulk_used_ = true;
    return {};
  }

  // SQL Server ends the transaction on some errors; the import can't go on
  // without it.
  AppError transaction_check(AppError error) {
    // Stays empty when the server sends no row, which is told apart from a count of 0 but treated
    // alike below.
    std::optional<bool> ended;
    auto asked = connection_.run_batch(
        "SELECT @@TRANCOUNT",
        MssqlReplyReader{{},
                         [&](std::size_t, const std::vector<MssqlColumn>&, std::vector<MssqlValue>&& values) {
                           if (!ended && !values.empty()) {
                             const auto* count = std::get_if<std::int32_t>(&values[0]);
                             ended = count != nullptr && *count == 0;
                           }
                           return true;
                         },
                         {}});
    // Without an answer there is no proof that the transaction is still open, and further writes
    // could then land outside it. So silence counts as ended.
    if (!asked || !ended || *ended) {
      return AppError::query("SQL Server ended the transaction after this error, so the import stopped: " +
                             error.message);
    }
    return error;
  }

  // Held by reference: the connection has to outlive the target.
  MssqlConnection& connection_;
  std::vector<TargetColumn> mapped_;
  std::vector<ColumnKind> kinds_;
  // kinds_ and checks_ run parallel to mapped_: one index means the same column in all three.
  std::vector<MssqlKindScale> checks_;
  bool check_values_;
  std::string qualified_;
  std::optional<std::vector<std::string>> keys_;
  bool identity_insert_ = false;
  std::optional<std::string> warning_;
  std::optional<std::vector<BulkPlanColumn>> bulk_plan_;
  bool bulk_used_ = false;
  bool insert_used_ = false;
};

}  // namespace

// The inputs and the plan they point to are read only during this call; the connection is used for
// as long as the target lives.
std::unique_ptr<BulkTarget> make_mssql_target(MssqlConnection& connection, const BulkTargetInputs& inputs) {
  return std::make_unique<MssqlBulkTarget>(connection, inputs);
}

}  // namespace pelmar
