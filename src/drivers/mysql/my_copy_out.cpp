/*
 * Reads a table as tab-separated LOAD DATA lines and passes them to a sink in chunks.
 * mysql_copy_out first has describe check the transaction and list the columns, then lets the sink
 * accept or decline that description, and only then reads the rows with character set conversion
 * switched off. The session's results character set is changed for the read and must be set back
 * afterwards, or the connection is discarded. The connection must already be inside the session's
 * transaction.
 */
#include "drivers/mysql/my_copy_out.hpp"

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "drivers/mysql/my_session.hpp"
#include "records/table_identity.hpp"
#include "sql_text/quoting.hpp"

namespace pelmar {

namespace {

// The escape letter of each byte that needs one, else 0.
// The rows' encoding: each text in its column's own character set.
constexpr std::string_view kUnconverted = "binary";

// Built at compile time and indexed by the byte's value, so the copy loop needs one lookup per
// byte. The zero byte maps to the character '0', which isn't 0, so it still counts as needing an
// escape.
constexpr std::array<char, 256> kEscapes = [] {
  std::array<char, 256> escapes{};
  escapes['\\'] = '\\';
  escapes['\t'] = 't';
  escapes['\n'] = 'n';
  escapes['\r'] = 'r';
  escapes[0] = '0';
  return escapes;
}();

AppError not_in_transaction_error() {
  return AppError::internal("pelmar: a LOAD DATA read runs only inside the session's read-only transaction");
}

// Yields an SQL expression, not necessarily a literal: without a schema the server fills in the
// connection's current database.
std::string schema_literal(const CopyOutRequest& request) {
  return request.schema && !request.schema->empty() ? mysql_string_literal(*request.schema) : "DATABASE()";
}

struct Described {
  // Empty when the session's setting was NULL, in which case NULL is what has to be set back.
  CopyOutDescription description;
  std::optional<std::string> results_charset;  // the session's, to set back after the read
};

// The columns a SELECT * reads, in order, with their full types; none on a
// server that can't tell whether a transaction is open (MySQL).
Result<std::optional<Described>> describe(MysqlConnection& connection, const CopyOutRequest& request) {
  auto state = connection.query_texts("SELECT @@in_transaction, @@character_set_results");
  // An unknown variable is an ordinary outcome here: the empty success tells the caller that this
  // way of reading isn't available, while other errors are passed on.
  if (!state && mysql_error_number(state.error()) == my_error::kUnknownSystemVariable) return std::nullopt;
  if (!state) return fail(std::move(state).error());
  // Anything but "1" means that no transaction is open, so the read is refused before a row is
  // touched.
  if (state->size() != 1 || (*state)[0].size() != 2 || (*state)[0][0] != "1") return fail(not_in_transaction_error());
  auto columns = connection.query_texts(
      "SELECT COLUMN_NAME, COLUMN_TYPE, CHARACTER_SET_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = " +
      schema_literal(request) + " AND TABLE_NAME = " + mysql_string_literal(request.table) +
      " AND EXTRA NOT LIKE '%INVISIBLE%' ORDER BY ORDINAL_POSITION");
  if (!columns) return fail(std::move(columns).error());
  CopyOutDescription description;
  description.server_encoding = std::string(kUnconverted);
  for (auto& row : *columns) {
    if (row.size() != 3 || !row[0] || !row[1]) continue;
    std::string type = std::move(*row[1]);
    // The character set is null for columns that hold no text, and their type is left as it is.
    if (row[2]) type += " CHARACTER SET " + *row[2];
    description.columns.push_back({std::move(*row[0]), 0, false, std::move(type)});
  }
  // The chosen columns follow the order of the request, not of the table. A name that isn't in the
  // table's list adds nothing, so the result may end up empty.
  if (!request.columns.empty()) {
    std::vector<CopyOutColumn> chosen;
    for (const std::string& name : request.columns) {
      for (const CopyOutColumn& column : description.columns) {
        if (column.name == name) chosen.push_back(column);
      }
    }
    description.columns = std::move(chosen);
  }
  return std::optional(Described{std::move(description), std::move((*state)[0][1])});
}

// Names each column instead of using *, so the fields of a row come in the same order as the
// description the sink accepted.
std::string select_text(const CopyOutRequest& request, const CopyOutDescription& description) {
  std::string sql = "SELECT ";
  for (std::size_t index = 0; index < description.columns.size(); ++index) {
    if (index > 0) sql += ", ";
    sql += quote_ident_backtick(description.columns[index].name);
  }
  sql += " FROM " + qualify_name(TableInfo{request.schema, request.table}, &quote_ident_backtick);
  for (std::size_t index = 0; index < request.order_by.size(); ++index) {
    sql += index == 0 ? " ORDER BY " : ", ";
    sql += quote_ident_backtick(request.order_by[index]);
  }
  return sql;
}

// The rows as LOAD DATA lines, handed over in chunks.
Result<CopyOutRead> read_rows(MysqlConnection& connection, std::string_view select, CopyOutSink& sink,
                              const std::function<void()>& stop) {
  auto reply = MyReply::start_text(connection, select);
  if (!reply) return fail(std::move(reply).error());
  std::string chunk;
  // The size is checked only after a whole row, so a chunk can pass the limit; the extra quarter
  // leaves room for that without a new allocation.
  chunk.reserve(kCopyOutChunkBytes + kCopyOutChunkBytes / 4);
  std::uint64_t rows = 0;
  std::uint64_t chunk_rows = 0;
  // Empties the chunk whether or not the write succeeded, and keeps its memory for the next one.
  auto hand_over = [&]() -> Result<void> {
    auto written = sink.write(chunk, chunk_rows);
    chunk.clear();
    chunk_rows = 0;
    return written;
  };
  std::uint64_t affected = 0;
  for (;;) {
    auto step = (*reply)->next(affected);
    if (!step) return fail(std::move(step).error());
    if (*step == MyReply::Step::end) break;
    if (*step == MyReply::Step::statementDone) continue;
    const std::vector<MyCell>& cells = (*reply)->cells();
    for (std::size_t index = 0; index < cells.size(); ++index) {
      if (index > 0) chunk += '\t';
      const MyCell& cell = cells[index];
      append_load_data_field(cell.form == MyCell::Form::null ? nullptr : cell.bytes.data(), cell.bytes.size(), chunk);
    }
    chunk += '\n';
    ++chunk_rows;
    ++rows;
    if (chunk.size() >= kCopyOutChunkBytes) {
      if (auto written = hand_over(); !written) {
        // Reading the rest away would take as long as the read.
        stop();
        // The reply has to be given up before the connection can carry another statement. The
        // interrupt may arrive after the read has ended, so it is absorbed here and can't hit the
        // statement that restores the character set.
        reply->reset();
        absorb_late_interrupt(connection);
        return fail(std::move(written).error());
      }
    }
  }
  // Sends the rows left over after the last full chunk. An empty table, or one that ended exactly
  // on a full chunk, causes no empty write.
  if (chunk_rows > 0) {
    if (auto written = hand_over(); !written) return fail(std::move(written).error());
  }
  return CopyOutRead{false, rows};
}

}  // namespace

// A null pointer writes \N, the LOAD DATA mark for NULL, while a length of zero with a valid
// pointer adds nothing, so NULL and empty text stay apart.
void append_load_data_field(const char* value, std::size_t length, std::string& out) {
  if (value == nullptr) {
    out += "\\N";
    return;
  }
  // Start of the run not yet copied. For a, tab, b the loop appends "a" and the two characters \t,
  // then sets this to 2, and the final append adds "b".
  std::size_t plain = 0;
  for (std::size_t at = 0; at < length; ++at) {
    const char escape = kEscapes[static_cast<unsigned char>(value[at])];
    if (escape == 0) continue;
    out.append(value + plain, at - plain);
    out += '\\';
    out += escape;
    plain = at + 1;
  }
  out.append(value + plain, length - plain);
}

Result<CopyOutRead> mysql_copy_out(MysqlConnection& connection, const CopyOutRequest& request, CopyOutSink& sink,
                                   const std::function<void()>& stop) {
  if (request.format != CopyOutFormat::text) return fail(AppError::internal("pelmar: MySQL reads text rows only"));
  Result<std::optional<Described>> described = describe(connection, request);
  if (!described) return fail(std::move(described).error());
  // All three cases report that nothing was read, not an error. They come before the session is
  // changed, so there is nothing to set back.
  if (!*described || (*described)->description.columns.empty() || !sink.accept((*described)->description)) {
    return CopyOutRead{true, 0};
  }
  // Unconverted, the server sends each text as it stores it and the load
  // stores the same bytes, with no character set work on either side.
  if (auto raw = connection.exec("SET character_set_results = NULL"); !raw) return fail(std::move(raw).error());
  Result<CopyOutRead> read = read_rows(connection, select_text(request, (*described)->description), sink, stop);
  const std::optional<std::string>& before = (*described)->results_charset;
  // Runs after a failed read as well, which is why the read's result is kept and not returned at
  // once.
  if (auto restored = connection.exec("SET character_set_results = " +
                                      (before ? mysql_string_literal(*before) : std::string("NULL")));
      !restored) {
    // Whoever used the connection next would read bytes in any character set.
    connection.discard();
    // A failed read keeps its own error, as the earlier cause. After a good read the failed
    // restore is reported, though the sink already has all the rows.
    if (read) return fail(std::move(restored).error());
  }
  return read;
}

}  // namespace pelmar
