/*
 * Runs user statements on the session's one connection and turns the replies into result events.
 * Both run methods meet in do_run_with_params, which connects the reader's callbacks to an
 * EventStream and drains the server's messages once the reply has been read. A batch that
 * is_dml_batch recognises sends no rows, only the sum of its row counts. Explain doesn't stream:
 * it collects the plan into one page between two mode switches on the same connection.
 */
#include "drivers/mssql/mssql_session.hpp"

#include <nlohmann/json.hpp>

#include "drivers/catalog/replication.hpp"
#include "drivers/mod/result_stream.hpp"
#include "records/catalog_details.hpp"
#include "records/definition_match.hpp"
#include "records/query_records.hpp"
#include "records/server_info.hpp"
#include "records/server_records.hpp"
#include "records/table_identity.hpp"
#include "records/table_structure.hpp"
#include "sql_text/mssql_batch.hpp"

namespace pelmar {
namespace {

// One run's stream: Columns when a result set begins, Rows in batches of
// 200, Done at the end.
class EventStream {
 public:
  explicit EventStream(ResultSender& sender) : sender_(sender) {}

  // Repeating the call for the set already announced does nothing, so on_columns and the first row
  // may both make it. The previous set's rows are flushed first; otherwise they would arrive under
  // the new header.
  bool columns(std::size_t result_index, const std::vector<MssqlColumn>& columns) {
    if (announced_ == result_index) return true;
    if (!flush()) return false;
    announced_ = result_index;
    return send(ResultEvent::Columns{mssql_columns(columns)});
  }

  bool row(std::size_t result_index, const std::vector<MssqlColumn>& columns, std::vector<MssqlValue>&& values) {
    if (announced_ != result_index && !this->columns(result_index, columns)) return false;
    nlohmann::json cells = mssql_row_values(values, columns);
    pending_.emplace_back(std::make_move_iterator(cells.begin()), std::make_move_iterator(cells.end()));
    ++total_;
    // The 200th row triggers the flush and rows 1 to 199 only wait. False means that the receiver
    // is gone.
    return pending_.size() < kRowBatchSize || flush();
  }

  bool flush() {
    if (pending_.empty()) return true;
    // The exchange leaves pending_ empty for the next batch, which a plain move would not
    // guarantee.
    return send(ResultEvent::Rows{std::exchange(pending_, {})});
  }

  bool done(std::uint64_t affected) {
    if (!flush()) return false;
    return send(ResultEvent::Done{total_, affected});
  }

  bool gone() const { return gone_; }

 private:
  template <class Event>
  bool send(Event event) {
    if (gone_) return false;
    // One failed send is final: gone_ stays set and later events are not tried.
    gone_ = !send_result_event(sender_, ResultEvent{std::move(event)});
    return !gone_;
  }

  ResultSender& sender_;
  // None until the first announcement, so that result index 0 also counts as new.
  std::optional<std::size_t> announced_;
  std::vector<ResultRow> pending_;
  std::uint64_t total_ = 0;
  bool gone_ = false;
};

void send_messages(MssqlConnection& connection, ResultSender& sender) {
  for (std::string& text : connection.take_messages()) {
    if (!send_result_event(sender, ResultEvent{ResultEvent::Message{std::move(text)}})) return;
  }
}

}  // namespace

MssqlSession::MssqlSession(std::unique_ptr<MssqlConnection> connection, std::optional<std::string> backend_id)
    : connection_(std::move(connection)), backend_id_(std::move(backend_id)) {}

std::optional<std::string> MssqlSession::do_backend_id() const { return backend_id_; }

Result<void> MssqlSession::do_run(std::string_view sql, ResultSender& sender) {
  return do_run_with_params(sql, {}, sender);
}

Result<void> MssqlSession::do_run_with_params(std::string_view sql, const std::vector<ParamValue>& params,
                                              ResultSender& sender) {
  // Messages left by an earlier operation must not show up under this run.
  connection_->take_messages();
  // The reset comes before the interrupt handler is registered; the other way round it could wipe
  // out a cancel meant for this run.
  connection_->reset_cancel();
  auto cancel = sender.on_interrupt([this] { connection_->cancel(); });
  const bool dml = is_dml_batch(sql);
  EventStream stream(sender);
  std::uint64_t affected = 0;
  MssqlReplyReader reader;
  if (dml) {
    // An UPDATE of 2 rows and a DELETE of 5 in one batch are reported as 7.
    reader.on_count = [&](std::uint64_t count) { affected += count; };
  } else {
    reader.on_columns = [&](std::size_t index, const std::vector<MssqlColumn>& columns) {
      return stream.columns(index, columns);
    };
    reader.on_row = [&](std::size_t index, const std::vector<MssqlColumn>& columns, std::vector<MssqlValue>&& row) {
      return stream.row(index, columns, std::move(row));
    };
  }
  // DB-Library reports only the last count of an sp_executesql call, so a
  // data change without values goes as a batch, whose every statement's
  // count it reports.
  auto ran = !params.empty() ? connection_->run_executesql(sql, params, reader) : connection_->run_batch(sql, reader);
  if (!ran) {
    // Messages go out on failure too, since they may explain the error that follows.
    send_messages(*connection_, sender);
    return fail(app_error_from_mssql(ran.error()));
  }
  // A receiver that has gone away does not turn the run into a failure.
  if (!stream.gone()) stream.done(dml ? affected : 0);
  send_messages(*connection_, sender);
  return {};
}

Result<RowsPage> mssql_showplan(MssqlConnection& connection, std::string_view sql) {
  if (auto on = connection.run_batch("SET SHOWPLAN_ALL ON", {}); !on) return fail(app_error_from_mssql(on.error()));
  RowsPage page;
  MssqlReplyReader first_result;
  first_result.on_row = [&](std::size_t index, const std::vector<MssqlColumn>& columns,
                            std::vector<MssqlValue>&& values) {
    // Only the first result set becomes the page.
    if (index != 0) return false;
    if (page.columns.empty()) page.columns = mssql_columns(columns);
    nlohmann::json cells = mssql_row_values(values, columns);
    page.rows.emplace_back(std::make_move_iterator(cells.begin()), std::make_move_iterator(cells.end()));
    return true;
  };
  auto planned = connection.run_batch(sql, first_result);
  // OFF is sent before the plan's own outcome is looked at. If the mode stayed on, later
  // statements on this connection would be planned instead of executed, so a failure here outranks
  // any error in planned.
  if (auto off = connection.run_batch("SET SHOWPLAN_ALL OFF", {}); !off) {
    AppError error = AppError::connection_failed("couldn't switch SHOWPLAN off again — the session was closed");
    error.detail = mssql_error_text(off.error());
    return fail(std::move(error));
  }
  connection.take_messages();
  if (!planned) return fail(app_error_from_mssql(planned.error()));
  page.query = "SET SHOWPLAN_ALL ON;\n" + std::string(sql);
  return page;
}

Result<RowsPage> MssqlSession::do_explain(std::string_view sql) { return mssql_showplan(*connection_, sql); }

Result<ReplicationStatus> MssqlSession::do_replication_status() { return mssql_replication_status(*this); }

// The pointer is borrowed: connection_ keeps the ownership, so the result must not be used after
// the session is gone.
Result<WriteConnection> MssqlSession::do_prepare_write() { return WriteConnection{connection_.get()}; }

}  // namespace pelmar
