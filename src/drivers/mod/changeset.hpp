// The statements of a grid edit (Changeset) for one engine, the literals
// they carry, and the one-transaction apply that every SQL engine's
// SqlDriver::changeset_sql and apply_changeset share.
//
// Every row change is matched by the row's key values and, for an edited
// cell, by the value the grid showed, so a row somebody else changed or
// deleted makes its statement hit no row and the whole changeset is refused
// as a conflict. Values are written as literals into the text; no statement
// of a changeset binds parameters.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/app_error.hpp"
#include "sql_text/quoting.hpp"

namespace pelmar {

struct Changeset;
struct ChangeCounts;
struct TableInfo;

enum class ChangeKind { update, insert, delete_ };

struct ChangeStatement {
  std::string sql;
  std::string key_text;  // names the row in the conflict message; empty for inserts
  bool expect_one_row = false;
  ChangeKind kind = ChangeKind::update;
  bool operator==(const ChangeStatement&) const = default;
};

// The engine's literal of one JSON value: NULL, TRUE/FALSE, a number's JSON
// text, a string in the engine's string form, and an array or object as its
// compact JSON text in that string form.
using ValueLiteral = std::function<std::string(const nlohmann::json& value)>;
std::string value_literal(SqlEngine engine, const nlohmann::json& value);

// The bytes of a binary value typed as "0x"/"0X"/"\x" hexadecimal (an even
// length) or as padded standard base64; white space around is ignored and
// an empty text is zero bytes. Nothing for anything else.
std::optional<std::vector<std::uint8_t>> decode_binary_text(std::string_view text);

// The engine's hexadecimal literal of a binary value; NULL for null; the
// digits ZZ, which every server refuses, for a value that does not decode.
std::string binary_literal(SqlEngine engine, const nlohmann::json& value);

// Refuses a changeset holding a binary-column value that is neither null nor
// decodable text, naming the column of the last such value.
Result<void> check_binary_values(const Changeset& changeset);

// Updates, then deletes, then inserts, each in the order sent; key and
// new-row members in ascending column order. Pure; never fails.
std::vector<ChangeStatement> changeset_statements(const TableInfo& table, const Changeset& changeset,
                                                  QuoteIdent quote_ident, ValueLiteral literal, SqlEngine engine);
// changeset_statements with the engine's own quoting and literal.
std::vector<ChangeStatement> engine_changeset_statements(SqlEngine engine, const TableInfo& table,
                                                         const Changeset& changeset);
// The texts of engine_changeset_statements, in order: SqlDriver::changeset_sql.
std::vector<std::string> engine_changeset_sql(SqlEngine engine, const TableInfo& table, const Changeset& changeset);

// "row changed externally ({key text})", kind conflictOnCommit, the
// statement as detail.
AppError row_changed_error(const ChangeStatement& statement);

// One pooled connection in the hands of apply_change_statements. The engine
// has already refused a read-only connection and switched writes back on.
class ChangeTransaction {
 public:
  virtual ~ChangeTransaction() = default;
  virtual Result<void> begin() = 0;
  // Runs one statement; answers the rows it affected.
  virtual Result<std::uint64_t> execute(std::string_view sql) = 0;
  virtual Result<void> commit() = 0;
  // Best effort: a failed rollback leaves the connection to its pool's
  // checks.
  virtual void rollback() = 0;
};

// Begins, runs the statements in order, and commits. A statement expected
// to hit one row that hits any other number stops everything with
// row_changed_error; any failure rolls the whole transaction back.
Result<ChangeCounts> apply_change_statements(ChangeTransaction& transaction,
                                             const std::vector<ChangeStatement>& statements);

// SQL Server runs a changeset as one batch: SET XACT_ABORT ON, BEGIN TRAN,
// each statement followed, when it must hit one row, by a @@ROWCOUNT check
// that rolls back and throws the conflict text, then COMMIT TRAN.
std::string mssql_changeset_batch(const std::vector<ChangeStatement>& statements);
// One per statement, by kind: what a successful batch changed.
ChangeCounts counts_of_statements(const std::vector<ChangeStatement>& statements);
// A failed batch: the conflict (kind conflictOnCommit, the client's full
// text) when the text says a row changed externally, else the error as the
// SQL Server conversion made it.
AppError mssql_changeset_failure(AppError converted);

}  // namespace pelmar
