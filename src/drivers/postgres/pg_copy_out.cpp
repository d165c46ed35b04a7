#include "drivers/postgres/pg_copy_out.hpp"

#include <chrono>
#include <utility>
#include <vector>

#include "records/table_identity.hpp"
#include "sql_text/quoting.hpp"

namespace pelmar {

namespace {

// What a text COPY of any type writes depends on these; the read-only check
// and the encoding come back in the same round trip.
const std::vector<std::string>& pinning_statements() {
  static const std::vector<std::string> statements{
      "SET LOCAL DateStyle = 'ISO, MDY'", "SET LOCAL IntervalStyle = 'postgres'",
      "SET LOCAL extra_float_digits = 1", "SET LOCAL bytea_output = 'hex'",
      "SET LOCAL TimeZone = 'UTC'",       "SET LOCAL client_encoding = 'UTF8'",
      "SHOW transaction_read_only",       "SHOW server_encoding",
  };
  return statements;
}

std::string single_text(const PgResult& result) {
  if (!result || result.row_count() != 1 || result.column_count() != 1) return {};
  return std::string(result.value(0, 0));
}

std::string select_text(const CopyOutRequest& request) {
  std::string sql = "SELECT ";
  for (std::size_t index = 0; index < request.columns.size(); ++index) {
    if (index > 0) sql += ", ";
    sql += quote_ident_double(request.columns[index]);
  }
  if (request.columns.empty()) sql += "*";
  sql += " FROM " + qualify_name(TableInfo{request.schema, request.table}, &quote_ident_double);
  for (std::size_t index = 0; index < request.order_by.size(); ++index) {
    sql += index == 0 ? " ORDER BY " : ", ";
    sql += quote_ident_double(request.order_by[index]);
  }
  return sql;
}

AppError not_read_only_error() {
  return AppError::internal("pelmar: a COPY read runs only inside the session's read-only transaction");
}

Result<CopyOutDescription> describe(PostgresConnection& connection, const CopyOutRequest& request,
                                    std::string server_encoding) {
  Result<PgResult> described = connection.prepare(select_text(request), {});
  if (!described) return fail(std::move(described).error());
  CopyOutDescription description;
  description.server_encoding = std::move(server_encoding);
  for (int column = 0; column < described->column_count(); ++column) {
    const Oid type = described->column_type(column);
    description.columns.push_back({std::string(described->column_name(column)), type, type < kFirstNonBuiltinOid});
  }
  return description;
}

// COPY of the table itself skips the plan of a SELECT. It reads what
// SELECT * reads only from a plain table without children (a parent's
// SELECT reads its children too) and without generated columns (which
// COPY refuses), in no particular order.
Result<bool> reads_table_itself(PostgresConnection& connection, const CopyOutRequest& request) {
  if (!request.order_by.empty()) return false;
  // Generated columns came with PostgreSQL 12, and with them the catalog's column for them.
  const std::string_view generated =
      connection.server_version() >= 120000
          ? " AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_attribute a WHERE a.attrelid = c.oid AND a.attnum > 0 AND "
            "NOT a.attisdropped AND a.attgenerated <> '')"
          : "";
  Result<PgResult> found = connection.exec_params(
      "SELECT c.relkind = 'r' AND NOT c.relhassubclass" + std::string(generated) +
          " FROM pg_catalog.pg_class c WHERE c.oid = pg_catalog.to_regclass($1)",
      {pg_text_param(qualify_name(TableInfo{request.schema, request.table}, &quote_ident_double))}, PgFormat::text);
  if (!found) return fail(std::move(found).error());
  return single_text(*found) == "t";
}

std::string table_copy_statement(const CopyOutRequest& request, const CopyOutDescription& description) {
  std::string sql = "COPY " + qualify_name(TableInfo{request.schema, request.table}, &quote_ident_double) + " (";
  for (std::size_t index = 0; index < description.columns.size(); ++index) {
    if (index > 0) sql += ", ";
    sql += quote_ident_double(description.columns[index].name);
  }
  sql += ") TO STDOUT";
  if (request.format == CopyOutFormat::binary) sql += " (FORMAT binary)";
  return sql;
}

// Stops the statement after the sink gave up, then absorbs a cancel that
// came too late for it, as an abandoned run does.
void stop_copy(PostgresConnection& connection) {
  connection.cancel();
  connection.drain();
  connection.absorb_late_cancel();
}

// Rows gather into chunks of about kCopyOutChunkBytes; a row larger than
// that goes alone. A chunk is handed over before the row that would
// overfill it, so the binary trailer always ends the last chunk.
Result<std::uint64_t> stream_copy(PostgresConnection& connection, CopyOutSink& sink, CopyOutFormat format) {
  std::string chunk;
  chunk.reserve(kCopyOutChunkBytes);
  std::uint64_t rows = 0;
  std::uint64_t chunk_rows = 0;
  auto hand_over = [&]() -> Result<void> {
    auto written = sink.write_chunk(chunk, chunk_rows);
    chunk.clear();
    chunk.reserve(kCopyOutChunkBytes);
    chunk_rows = 0;
    return written;
  };
  while (true) {
    std::string_view row;
    Result<bool> got = connection.copy_row(row);
    if (!got) return fail(std::move(got).error());
    if (!*got) break;
    if (!chunk.empty() && chunk.size() + row.size() > kCopyOutChunkBytes) {
      if (auto written = hand_over(); !written) {
        stop_copy(connection);
        return fail(std::move(written).error());
      }
    }
    chunk.append(row);
    ++chunk_rows;
    ++rows;
  }
  // The outcome: the row count, or an error after some rows.
  PgResult outcome = connection.next_result();
  std::optional<AppError> error;
  if (!outcome || outcome.status() != PGRES_COMMAND_OK) error = connection.error_of(outcome.get());
  connection.drain();
  if (error) return fail(std::move(*error));
  if (format == CopyOutFormat::binary && chunk_rows > 0) {
    --chunk_rows;  // the trailer
    --rows;
  }
  if (chunk.empty()) return rows;
  if (auto written = hand_over(); !written) return fail(std::move(written).error());
  return rows;
}

}  // namespace

std::string pg_copy_out_statement(const CopyOutRequest& request) {
  const std::string_view format = request.format == CopyOutFormat::binary ? " (FORMAT binary)" : "";
  return "COPY (" + select_text(request) + ") TO STDOUT" + std::string(format);
}

Result<CopyOutRead> pg_copy_out(PostgresConnection& connection, const CopyOutRequest& request, CopyOutSink& sink) {
  if (!connection.in_transaction_block()) return fail(not_read_only_error());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  Result<std::vector<PgResult>> pinned = connection.pipeline(pinning_statements(), deadline);
  if (!pinned) return fail(std::move(pinned).error());
  const std::size_t shows = pinning_statements().size() - 2;
  if (single_text((*pinned)[shows]) != "on") return fail(not_read_only_error());

  Result<CopyOutDescription> description = describe(connection, request, single_text((*pinned)[shows + 1]));
  if (!description) return fail(std::move(description).error());
  if (!sink.accept(*description)) return CopyOutRead{true, 0};
  Result<bool> itself = reads_table_itself(connection, request);
  if (!itself) return fail(std::move(itself).error());
  const std::string statement = *itself ? table_copy_statement(request, *description) : pg_copy_out_statement(request);
  if (auto sent = connection.send_copy_out(statement); !sent) return fail(std::move(sent).error());
  Result<std::uint64_t> rows = stream_copy(connection, sink, request.format);
  if (!rows) return fail(std::move(rows).error());
  return CopyOutRead{false, *rows};
}

}  // namespace pelmar
