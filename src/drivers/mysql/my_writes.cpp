// The MySQL driver's writes (execute, grid changesets) and its plan read
// (EXPLAIN inside a read-only transaction that is always rolled back).
#include <utility>

#include <nlohmann/json.hpp>

#include "drivers/mod/changeset.hpp"
#include "drivers/mod/explain_options.hpp"
#include "drivers/mysql/my_driver.hpp"
#include "drivers/mysql/my_rows.hpp"
#include "records/catalog_details.hpp"
#include "records/grid_edits.hpp"
#include "records/query_records.hpp"

namespace pelmar {

namespace {

Result<void> run_prepared(MysqlConnection& connection, std::string_view sql, std::uint64_t& affected) {
  auto reply = MyReply::start_prepared(connection, sql, {});
  if (!reply) return fail(std::move(reply).error());
  affected = 0;
  for (;;) {
    std::uint64_t step_affected = 0;
    auto step = (*reply)->next(step_affected);
    if (!step) return fail(std::move(step).error());
    affected += step_affected;
    if (*step == MyReply::Step::end) return {};
  }
}

std::string changed_value_refusal(const std::string& warning) {
  return "The server would store a value other than the one given" +
         (warning.empty() ? std::string() : " (" + warning + ")") +
         "; nothing was saved. Enter a value the column holds as it is.";
}

// The grid's statements on one borrowed connection, in one transaction.
class MyChangeTransaction final : public ChangeTransaction {
 public:
  explicit MyChangeTransaction(MysqlConnection& connection) : connection_(connection) {}

  Result<void> begin() override { return connection_.exec("START TRANSACTION"); }
  // A lax sql_mode stores what it made of a value and only warns: the edit
  // is refused rather than saved changed.
  Result<std::uint64_t> execute(std::string_view sql) override {
    std::uint64_t affected = 0;
    if (auto ran = run_prepared(connection_, sql, affected); !ran) return fail(std::move(ran).error());
    if (connection_.warning_count() > 0) {
      const std::vector<std::string> warnings = read_mysql_warnings(connection_, 1);
      return fail(AppError::query(changed_value_refusal(warnings.empty() ? std::string() : warnings.front())));
    }
    return affected;
  }
  Result<void> commit() override { return connection_.exec("COMMIT"); }
  void rollback() override { static_cast<void>(connection_.exec("ROLLBACK")); }

 private:
  MysqlConnection& connection_;
};

}  // namespace

Result<void> MysqlDriver::execute(std::string_view sql) {
  auto connection = mysql_guard_read_only();
  if (!connection) return fail(std::move(connection).error());
  Result<void> ran;
  if (is_routine_definition(sql)) {
    ran = (*connection)->exec(sql);
  } else {
    std::uint64_t affected = 0;
    ran = run_prepared(**connection, sql, affected);
    if (!ran && mysql_error_number(ran.error()) == my_error::kNotPreparable) ran = (*connection)->exec(sql);
  }
  if ((*connection)->is_broken()) connection->close_on_release();
  return ran;
}

namespace {

// MariaDB keeps a JSON document as the text it was given and has no JSON
// type to cast to: a document's old value is matched as that text.
Changeset for_server(const Changeset& changeset, bool maria_db) {
  Changeset own = changeset;
  if (maria_db) own.json_columns.clear();
  return own;
}

}  // namespace

std::vector<std::string> MysqlDriver::changeset_sql(const TableInfo& table, const Changeset& changeset) const {
  return engine_changeset_sql(SqlEngine::mysql, table, for_server(changeset, shared_.maria_db));
}

Result<ChangeCounts> MysqlDriver::apply_changeset(const TableInfo& table, const Changeset& changeset) {
  const std::vector<ChangeStatement> statements =
      engine_changeset_statements(SqlEngine::mysql, table, for_server(changeset, shared_.maria_db));
  auto connection = mysql_guard_read_only();
  if (!connection) return fail(std::move(connection).error());
  MyChangeTransaction transaction(**connection);
  Result<ChangeCounts> counts = apply_change_statements(transaction, statements);
  if ((*connection)->is_broken()) connection->close_on_release();
  return counts;
}

Result<RowsPage> MysqlDriver::explain(std::string_view sql) {
  const std::string text = "EXPLAIN " + strip_explain_keyword(sql);
  auto borrowed = shared_.pool->acquire();
  if (!borrowed) return fail(std::move(borrowed).error());
  MysqlConnection& connection = **borrowed;
  if (auto begun = connection.exec("START TRANSACTION READ ONLY"); !begun) {
    if (connection.is_broken()) borrowed->close_on_release();
    return fail(std::move(begun).error());
  }
  auto plan = mysql_query_rows(connection, text, {}, true);
  // A connection that could not roll back is not trusted again.
  if (!connection.exec("ROLLBACK") || connection.is_broken()) borrowed->close_on_release();
  if (!plan) return fail(std::move(plan).error());
  RowsPage page;
  page.columns = std::move(plan->columns);
  page.rows = std::move(plan->rows);
  page.query = text;
  return page;
}

}  // namespace pelmar
