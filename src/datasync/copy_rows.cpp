/*
 * Turns a copy source into one checked read statement, describes that statement's result, and
 * streams its rows to the bulk loader. The column lookup and the row count each open a session of
 * their own, while the streaming part takes over a session whose read transaction the caller has
 * begun. There a blocking task runs the statement into a Forwarder, which picks the mapped cells,
 * converts them and sends them on in batches. A reading error travels down the same channel as the
 * rows, after the full batches already sent.
 */
#include "datasync/copy_rows.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "commands/export_run.hpp"
#include "dispatch/task_runtime.hpp"
#include "drivers/mod/changeset.hpp"
#include "drivers/mod/driver.hpp"
#include "drivers/mod/result_stream.hpp"
#include "gate/read_tx/read_only_tx.hpp"
#include "gate/readonly/read_only_guard.hpp"
#include "impexp/write/export_writer.hpp"
#include "params/query_params.hpp"
#include "sql_text/comparable_text.hpp"
#include "sql_text/quoting.hpp"
#include "sql_text/statement_class.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

constexpr std::string_view kOnlyReads =
    "Only a read statement (SELECT \u2026) can be copied: the copy runs it again on its own session to stream every "
    "row.";

// Holds a statement to two tests in turn: its class must be a read, and it must use no construct
// from the refused list, since a SELECT can still call something with lasting effects.
Result<void> plain_read(std::string_view sql, Engine engine) {
  if (classify_sql(sql, engine) != StatementClass::read) return fail(AppError::query(std::string(kOnlyReads)));
  if (auto construct = refused_constructs(sql, engine)) {
    return fail(AppError::query("The statement calls " + *construct +
                                ", which has effects a rollback doesn't undo: a copy only runs plain reads."));
  }
  return {};
}

// Trims on both sides of the semicolon loop: "SELECT 1 ;;" loses its semicolons first, then the
// blank they leave at the end. Text of only blanks and semicolons comes back empty.
std::string query_text(std::string_view text) {
  text = trim_unicode_white_space(text);
  while (!text.empty() && text.back() == ';') text.remove_suffix(1);
  return std::string(trim_unicode_white_space(text));
}

AppError refused_blob(const ColumnBrief& column, std::uint64_t row) {
  return AppError::query(
      fmt::format("column {}: row {} holds a blob, which SQLite keeps in a column {} and the target column can't hold; "
                  "map the column to a binary type (bytea, longblob) or leave it out",
                  column.name, row, declared_type_words(column.data_type)));
}

// The forwarder: rows of the first result, projected and batched.
struct Forwarder {
  FeedChannel& channel;
  // Zero-based source columns in target order; forms runs parallel to it, so forms[i] belongs to
  // positions[i]. Both are references and must outlive the run.
  const std::vector<std::size_t>& positions;
  const std::vector<CopyCellForm>& forms;
  const CancelToken& cancel;
  // True when one source column feeds several targets; its cells are then copied instead of moved.
  bool reuse = false;
  RowBatch batch{};
  // Rows finished so far over the whole run, not reset between batches; it also gives each row its
  // 1-based number.
  std::uint64_t rows_seen = 0;
  int result_sets = 0;
  std::optional<AppError> error{};
  // Set when the copy was cancelled or the channel took no more. Unlike error, it means that
  // nothing further is sent.
  bool stopped = false;
  std::vector<ColumnBrief> source_columns{};

  // Serves as the result sink: true asks for the next event, false ends the run, with error or
  // stopped telling why.
  bool take(ResultEvent&& event) {
    if (auto* columns = std::get_if<ResultEvent::Columns>(&event.value)) {
      if (++result_sets > 1) return true;
      const std::size_t width = columns->columns.size();
      // Checking the positions against the width here, before the first row, keeps the indexing
      // into each row below in range. Positions count from 0 and the message from 1: position 3 in
      // a one-column source is reported as column 4.
      for (const std::size_t position : positions) {
        if (position >= width) {
          error = AppError::query("the source has " + std::to_string(width) + " columns; column " +
                                  std::to_string(position + 1) + " doesn't exist");
          return false;
        }
      }
      source_columns = std::move(columns->columns);
      return true;
    }
    auto* rows = std::get_if<ResultEvent::Rows>(&event.value);
    // Passes over other events, and rows of a second or later result, whose column list has
    // already raised result_sets above 1.
    if (rows == nullptr || result_sets != 1) return true;
    for (ResultRow& row : rows->rows) {
      if (batch.rows.empty()) {
        batch.rows.reserve(kCopyBatchRows);
        batch.row_numbers.reserve(kCopyBatchRows);
      }
      std::vector<ImportValue> values;
      values.reserve(positions.size());
      for (std::size_t index = 0; index < positions.size(); ++index) {
        nlohmann::json& cell = row[positions[index]];
        // Refuses a blob for the no_bytes and mysql_temporal forms. The row counter rises only
        // once a row is complete, hence the + 1 for the row in hand.
        if (cell.is_binary() && forms[index] != CopyCellForm::as_is && forms[index] != CopyCellForm::bytes) {
          error = refused_blob(source_columns[positions[index]], rows_seen + 1);
          return false;
        }
        // Moving spares a copy of long texts and blobs but leaves the cell null, so a second
        // target reading the same position would get null.
        values.push_back(copy_cell(reuse ? cell : std::move(cell), forms[index]));
      }
      batch.rows.push_back(std::move(values));
      batch.row_numbers.push_back(++rows_seen);
      if (batch.rows.size() == kCopyBatchRows) {
        // Cancellation is looked at once per full batch, before sending it. The exchange leaves an
        // empty batch behind, which reserves its space again when the next row comes.
        if (cancel.triggered() || !channel.send(std::exchange(batch, RowBatch{}))) {
          stopped = true;
          return false;
        }
      }
    }
    return true;
  }
};

// Compares each position with those before it, so {0, 0} is a repeat and {0, 1} is not. It runs
// once per copy, not per row.
bool repeats_a_position(const std::vector<std::size_t>& positions) {
  for (std::size_t at = 0; at < positions.size(); ++at) {
    for (std::size_t earlier = 0; earlier < at; ++earlier) {
      if (positions[earlier] == positions[at]) return true;
    }
  }
  return false;
}

}  // namespace

Result<CopyStatement> copy_source_statement(SqlDriver& source, const CopySource& copy_source) {
  const SqlDialect dialect = dialect_for(source.engine());
  if (const auto* table = std::get_if<CopySource::Table>(&copy_source.value)) {
    return CopyStatement{"SELECT * FROM " + qualify_name(table->table, dialect.quote_ident), {}};
  }
  const auto& query = std::get<CopySource::Sql>(copy_source.value);
  const std::string text = query_text(query.sql);
  if (text.empty()) return fail(AppError::query("nothing to copy"));
  if (auto read = plain_read(text, dialect.engine); !read) return fail(std::move(read).error());
  auto bound = bind_params(text, dialect.engine, query.params);
  if (!bound) return fail(std::move(bound).error());
  // Binding yields its own SQL text, and that text is what runs, so it has to pass the same tests
  // as the one typed in.
  if (auto read = plain_read(bound->sql, dialect.engine); !read) return fail(std::move(read).error());
  return CopyStatement{std::move(bound->sql), std::move(bound->values)};
}

Result<std::vector<ColumnBrief>> read_statement_columns(TaskRuntime& runtime, SqlDriver& source,
                                                        const CopyStatement& statement) {
  auto opened = source.open_session();
  if (!opened) return fail(std::move(opened).error());
  std::unique_ptr<SqlSession> session = std::move(*opened);
  const TransactionWords words = transaction_words(source.engine());
  if (auto begun = run_for_effect(*session, words.begin); !begun) return fail(std::move(begun).error());
  std::optional<std::vector<ColumnBrief>> columns;
  // The first column list ends the run: no row is read.
  auto ran =
      session->run_with_params(statement.sql, statement.values, make_result_sink([&columns](ResultEvent&& event) {
                                 if (auto* list = std::get_if<ResultEvent::Columns>(&event.value)) {
                                   columns = std::move(list->columns);
                                   return false;
                                 }
                                 return true;
                               }));
  // The transaction is ended whether or not the run succeeded. If ending it fails, the session is
  // handed over for a rollback, and the columns already learned still count.
  if (auto ended = run_for_effect(*session, words.end); !ended)
    spawn_rollback(runtime, std::move(session), std::nullopt);
  // Looked at before the run's own result: once the column list is in hand, an error from the run
  // no longer matters.
  if (columns) return std::move(*columns);
  if (!ran) return fail(std::move(ran).error());
  return fail(AppError::query("this statement returns no rows to copy"));
}

std::optional<std::uint64_t> count_source_rows(SqlDriver& source, const TableInfo& table) {
  auto session = source.open_session();
  if (!session) return std::nullopt;
  auto page = collect_results(**session,
                              "SELECT COUNT(*) FROM " + qualify_name(table, dialect_for(source.engine()).quote_ident));
  if (!page || page->rows.empty() || page->rows.front().empty()) return std::nullopt;
  const nlohmann::json& value = page->rows.front().front();
  // The count may arrive as a JSON number or as text; both are accepted, and a negative number
  // falls through to none.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::uint64_t>();
  if (!value.is_string()) return std::nullopt;
  std::string_view text = value.get_ref<const std::string&>();
  if (text.starts_with('+')) text.remove_prefix(1);
  // Twenty digits are the most a 64-bit unsigned number can have. The digit test matters because
  // stoull alone would accept a minus sign or trailing letters; twenty nines pass it, overflow in
  // stoull and give none.
  if (text.empty() || text.size() > 20 || !std::ranges::all_of(text, is_ascii_digit)) return std::nullopt;
  try {
    return std::stoull(std::string(text));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

ImportValue copy_cell(nlohmann::json value, CopyCellForm form) {
  using Type = nlohmann::json::value_t;
  // Done before the switch, so that the rewritten value is sorted by its own type.
  if (form == CopyCellForm::mysql_temporal) value = mysql_temporal_value(value);
  switch (value.type()) {
    case Type::null: return std::monostate{};
    case Type::boolean: return value.get<bool>();
    case Type::number_integer: return value.get<std::int64_t>();
    case Type::number_unsigned: {
      const auto number = value.get<std::uint64_t>();
      // The loader's integer is signed: 9223372036854775807 still fits, while 18446744073709551615
      // goes on as decimal text rather than wrapping to -1.
      if (number <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(number);
      return std::to_string(number);
    }
    case Type::number_float: return value.get<double>();
    case Type::string: {
      auto& text = value.get_ref<std::string&>();
      if (form == CopyCellForm::bytes) {
        // "AAH/" becomes the bytes 0, 1, 255; text that doesn't decode falls through and is passed
        // on as text.
        if (auto bytes = decode_binary_text(text)) return Bytes(bytes->begin(), bytes->end());
      }
      return std::move(text);
    }
    case Type::binary: {
      const auto& bytes = value.get_binary();
      return Bytes(bytes.begin(), bytes.end());
    }
    // Arrays and objects go on as compact JSON text, such as [1,2].
    default: return value.dump();
  }
}

FeedReceiver read_copy_source(TaskRuntime& runtime, std::unique_ptr<SqlSession> session, CopyStatement statement,
                              std::string ending, std::vector<std::size_t> positions, std::vector<CopyCellForm> forms,
                              CancelToken cancel) {
  auto channel = std::make_shared<FeedChannel>();
  struct SenderEnd {
    std::shared_ptr<FeedChannel> channel;
    // Closes the channel when the last holder goes, so each way out of the task, an early return
    // or an exception included, ends the feed for the receiver.
    ~SenderEnd() { channel->close_sender(); }
  };
  // Built in place: a temporary would close the channel as it goes.
  auto sender = std::shared_ptr<SenderEnd>(new SenderEnd{channel});
  // Shared ownership keeps the closure copyable; a captured unique_ptr would make it move-only.
  std::shared_ptr<SqlSession> read_session(std::move(session));
  runtime.spawn_blocking([sender, read_session, statement = std::move(statement), ending = std::move(ending),
                          positions = std::move(positions), forms = std::move(forms), cancel]() mutable {
    Forwarder forwarder{*sender->channel, positions, forms, cancel, repeats_a_position(positions)};
    auto ran = read_session->run_with_params(
        statement.sql, statement.values,
        make_result_sink([&forwarder](ResultEvent&& event) { return forwarder.take(std::move(event)); }));
    // Runs after failed and stopped reads too, so the transaction doesn't stay open while the last
    // item is sent.
    if (auto ended = run_for_effect(*read_session, ending); !ended) (void)run_for_effect(*read_session, "ROLLBACK");
    read_session.reset();
    // After a stop the closing channel is the only signal: neither the partial batch nor an error
    // follows.
    if (forwarder.stopped) return;
    // The forwarder's own error goes first, since it names the column or row at fault; the run's
    // error is used only without one. Either way, rows of the unfinished batch are dropped.
    std::optional<AppError> error = std::move(forwarder.error);
    if (!error && !ran) error = std::move(ran).error();
    // A result with columns but no rows is no error: it sends nothing and just closes the channel.
    if (!error && forwarder.result_sets == 0) error = AppError::query("the source statement returned no result set");
    if (error) {
      error->detail = "Reading the source failed.";
      (void)sender->channel->send(std::move(*error));
    } else if (!forwarder.batch.rows.empty()) {
      (void)sender->channel->send(std::move(forwarder.batch));
    }
  });
  return FeedReceiver(channel);
}

}  // namespace pelmar
