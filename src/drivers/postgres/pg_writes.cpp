// The PostgreSQL driver's writes (execute, grid changesets) and its plan
// read (explain inside a verified read-only transaction).
#include <algorithm>
#include <charconv>
#include <utility>

#include <nlohmann/json.hpp>

#include "drivers/mod/changeset.hpp"
#include "drivers/mod/explain_options.hpp"
#include "drivers/postgres/pg_driver.hpp"
#include "drivers/postgres/pg_session.hpp"
#include "drivers/postgres/pg_types.hpp"
#include "drivers/postgres/pg_values.hpp"
#include "records/catalog_details.hpp"
#include "records/connection_config.hpp"
#include "records/grid_edits.hpp"
#include "records/query_records.hpp"
#include "sql_text/pg_money_columns.hpp"
#include "sql_text/quoting.hpp"
#include "sql_text/statement_scan.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

// Caps the NULLs that explain binds: pg_placeholder_count clamps to it, so a number typed in the
// SQL can't size the parameter vector without limit.
constexpr std::size_t kMaxExplainParameters = 100;

// The grid's statements on one borrowed connection, in one transaction.
class PgChangeTransaction final : public ChangeTransaction {
 public:
  // Holds only a reference, so the borrowed connection must outlive this object; apply_changeset
  // declares the connection first for that reason.
  explicit PgChangeTransaction(PostgresConnection& connection) : connection_(connection) {}

  Result<void> begin() override { return run("BEGIN"); }
  // The parameter list is empty, so the statement text must already carry its values.
  Result<std::uint64_t> execute(std::string_view sql) override {
    Result<PgResult> result = connection_.exec_params(sql, {});
    if (!result) return fail(std::move(result).error());
    return result->affected_rows();
  }
  Result<void> commit() override { return run("COMMIT"); }
  // A failed ROLLBACK isn't reported from here; apply_changeset looks at is_broken afterwards and
  // gives up a connection that was lost.
  void rollback() override { static_cast<void>(run("ROLLBACK")); }

 private:
  Result<void> run(std::string_view sql) {
    Result<PgResult> result = connection_.exec(sql);
    if (!result) return fail(std::move(result).error());
    return {};
  }

  PostgresConnection& connection_;
};

}  // namespace

// Gives the highest placeholder number, not how often placeholders occur, because parameters are
// bound by position: "$1 + $3" gives 3, "$2, $2" gives 2, and text without placeholders gives 0.
std::size_t pg_placeholder_count(std::string_view sql) {
  const std::vector<CodeMask> masks = code_masks(sql, Engine::postgres);
  auto is_code = [&masks](std::size_t position) {
    // A byte counts as code only where every mask marks it so; a '$' that a single mask excludes
    // is passed over.
    return std::all_of(masks.begin(), masks.end(), [position](const CodeMask& mask) { return mask[position] != 0; });
  };
  std::uint64_t largest = 0;
  for (std::size_t position = 0; position < sql.size(); ++position) {
    if (sql[position] != '$' || !is_code(position)) continue;
    // In PostgreSQL a '$' may continue an identifier, so the "$1" in "a$1" is part of a name.
    // Bytes from 0x80 up belong to non-ASCII letters, and the cast keeps the comparison right
    // where char is signed.
    if (position > 0) {
      const char before = sql[position - 1];
      if (static_cast<unsigned char>(before) >= 0x80 || is_ascii_word_byte(before)) continue;
    }
    std::size_t end = position + 1;
    while (end < sql.size() && sql[end] >= '0' && sql[end] <= '9') ++end;
    // No digit follows, as in the "$$" or "$tag$" that opens a dollar-quoted string.
    if (end == position + 1) continue;
    // Digits that run straight into a letter, '_' or another '$' are not taken as a placeholder:
    // "$1a" is skipped, "$12+1" counts as 12.
    if (end < sql.size()) {
      const char after = sql[end];
      if (static_cast<unsigned char>(after) >= 0x80 || is_ascii_letter(after) || after == '_' || after == '$') continue;
    }
    std::uint64_t number = 0;
    const auto [stop, error] = std::from_chars(sql.data() + position + 1, sql.data() + end, number);
    // A number too large for 64 bits ends in a range error and is left out altogether, while one
    // that fits, such as $5000, counts and is clamped to 100 below.
    if (error != std::errc() || stop != sql.data() + end) continue;
    largest = std::max(largest, number);
  }
  return static_cast<std::size_t>(std::min<std::uint64_t>(largest, kMaxExplainParameters));
}

Result<PgPooledConnection> PostgresDriver::acquire_writable_connection() {
  // The refusal comes before the pool is touched, so a refused write doesn't take up a connection.
  if (auto refused = flag_->refusal()) return fail(std::move(*refused));
  Result<PgPooledConnection> connection = pool_->acquire();
  if (!connection) return fail(std::move(connection).error());
  // Pooled connections are not remembered: any of them may still carry the
  // read-only default of an earlier read-only spell.
  if (flag_->ever_read_only.load()) {
    // The setting governs transactions that start after it, so it has to run before execute's
    // statement or the changeset's BEGIN. If it fails, the connection isn't handed out for
    // writing.
    Result<PgResult> set = (*connection)->exec("SET SESSION default_transaction_read_only = off");
    if (!set) return fail(std::move(set).error());
  }
  return connection;
}

Result<void> PostgresDriver::execute(std::string_view sql) {
  Result<PgPooledConnection> connection = acquire_writable_connection();
  if (!connection) return fail(std::move(connection).error());
  Result<PgResult> result = (*connection)->exec_params(sql, {});
  // Checked before the result, so that the early return for a failed statement can't put a broken
  // connection back into the pool.
  if ((*connection)->is_broken()) connection->close_on_release();
  if (!result) return fail(std::move(result).error());
  return {};
}

namespace {

// The table's money columns (domains over money and arrays of either among them), which the statements write as
// numeric, its document arrays, whose elements they write as the documents' texts, and its hstore columns.
Result<void> add_typed_columns(PostgresConnection& connection, const TableInfo& table, Changeset& changeset) {
  // One row for each column that needs special writing. COALESCE lets the money kind win, then 'j'
  // and 'h' are tried. The hstore type is found through its extension's dependency entry, since
  // its oid differs between databases and its schema is a choice made at installation. Positive
  // attnum leaves out the system columns.
  const std::string sql =
      "SELECT name, kind FROM (SELECT a.attname AS name, COALESCE(" + std::string(kPgMoneyKindOfColumn) +
      ", CASE WHEN a.atttypid IN ('json[]'::regtype, 'jsonb[]'::regtype) THEN 'j' WHEN EXISTS (SELECT FROM "
      "pg_catalog.pg_depend d JOIN pg_catalog.pg_extension e ON e.oid = d.refobjid WHERE d.classid = "
      "'pg_catalog.pg_type'::regclass AND d.objid = a.atttypid AND d.deptype = 'e' AND e.extname = 'hstore') THEN "
      "'h' END) AS kind FROM "
      "pg_catalog.pg_attribute a WHERE a.attrelid = $1::regclass AND a.attnum > 0 AND NOT a.attisdropped) c WHERE "
      "kind IS NOT NULL";
  // The quoted name travels as a parameter and is cast to regclass, which keeps its case and makes
  // a missing table an error rather than an empty list.
  Result<PgResult> found =
      connection.exec_params(sql, {pg_text_param(qualify_name(table, &quote_ident_double))}, PgFormat::text);
  if (!found) return fail(std::move(found).error());
  for (int row = 0; row < found->row_count(); ++row) {
    const std::string_view kind = found->value(row, 1);
    // Whatever isn't 'm', 'a' or 'h' lands in the JSON array list, so a new kind in the query
    // needs a branch of its own here.
    std::vector<std::string>& list = kind == "m"   ? changeset.money_columns
                                     : kind == "a" ? changeset.money_array_columns
                                     : kind == "h" ? changeset.hstore_columns
                                                   : changeset.json_array_columns;
    list.emplace_back(found->value(row, 0));
  }
  return {};
}

}  // namespace

// The preview is what apply_changeset runs: money written as numeric, which
// reads the same under any lc_monetary. A catalog read that fails leaves the
// statements as the changeset alone gives them.
std::vector<std::string> PostgresDriver::changeset_sql(const TableInfo& table, const Changeset& given) const {
  Changeset changeset = given;
  // Borrows from the pool directly instead of through acquire_writable_connection: the preview
  // only reads, so it also works while writes are refused.
  if (Result<PgPooledConnection> connection = pool_->acquire()) {
    if (!add_typed_columns(**connection, table, changeset)) changeset = given;
    if ((*connection)->is_broken()) connection->close_on_release();
  }
  return engine_changeset_sql(SqlEngine::postgres, table, changeset);
}

Result<ChangeCounts> PostgresDriver::apply_changeset(const TableInfo& table, const Changeset& given) {
  Result<PgPooledConnection> connection = acquire_writable_connection();
  if (!connection) return fail(std::move(connection).error());
  Changeset changeset = given;
  // Unlike the preview, a failed catalog read ends the call. It runs ahead of BEGIN, so there is
  // nothing to roll back yet.
  if (auto money = add_typed_columns(**connection, table, changeset); !money) {
    if ((*connection)->is_broken()) connection->close_on_release();
    return fail(std::move(money).error());
  }
  const std::vector<ChangeStatement> statements = engine_changeset_statements(SqlEngine::postgres, table, changeset);
  PgChangeTransaction transaction(**connection);
  Result<ChangeCounts> counts = apply_change_statements(transaction, statements);
  if ((*connection)->is_broken()) connection->close_on_release();
  return counts;
}

Result<RowsPage> PostgresDriver::explain(std::string_view sql) {
  // Built before a connection is borrowed, so text that build_explain refuses costs no trip to the
  // pool.
  Result<std::string> text = build_explain(sql);
  if (!text) return fail(std::move(text).error());
  Result<PgPooledConnection> borrowed = pool_->acquire();
  if (!borrowed) return fail(std::move(borrowed).error());
  PostgresConnection& connection = **borrowed;
  if (Result<PgResult> begun = connection.exec("BEGIN READ ONLY"); !begun) {
    if (connection.is_broken()) borrowed->close_on_release();
    return fail(std::move(begun).error());
  }

  // Wrapped in a lambda so that each early return inside still reaches the single ROLLBACK below.
  auto plan = [&]() -> Result<RowsPage> {
    // Asks the server what the transaction really is instead of relying on BEGIN's success; a NULL
    // answer counts as not read-only.
    Result<std::optional<std::string>> shown = connection.query_text("SHOW transaction_read_only");
    if (!shown) return fail(std::move(shown).error());
    if (shown->value_or("") != "on") return fail(AppError::query(std::string(kNotReadOnlyNow)));
    // Untyped NULLs: the server infers each placeholder's type itself.
    const std::vector<PgParam> params(pg_placeholder_count(*text), pg_null_param());
    Result<PgResult> description = connection.prepare(*text, params);
    if (!description) return fail(std::move(description).error());
    // Types are resolved from the prepared description before the statement runs, because the
    // catalog is then used to read the result's columns.
    if (auto resolved = resolve_column_types(connection, *description); !resolved) {
      return fail(std::move(resolved).error());
    }
    PgTypeCatalog& types = *connection.type_catalog();
    Result<PgResult> rows = connection.exec_params(*text, params);
    if (!rows) return fail(std::move(rows).error());
    const std::vector<PgColumn> columns = pg_result_columns(*rows, types);
    RowsPage page;
    page.columns = pg_column_briefs(columns);
    page.rows = pg_rows_values(columns, *rows);
    page.query = *text;
    return page;
  };
  Result<RowsPage> answer = plan();
  // A connection that could not roll back is not trusted again.
  if (!connection.exec("ROLLBACK") || connection.is_broken()) borrowed->close_on_release();
  // The rollback's outcome doesn't change the answer: a plan already read is returned even when
  // the connection is given up.
  return answer;
}

}  // namespace pelmar
