// The PostgreSQL, MySQL and SQLite targets and the texts they are built from.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "drivers/mysql/my_client.hpp"
#include "drivers/mysql/my_session.hpp"
#include "drivers/postgres/pg_client.hpp"
#include "drivers/sqlite/sqlite_connection.hpp"
#include "impexp/bulk/bulk_target.hpp"
#include "impexp/bulk/mysql_load.hpp"
#include "impexp/bulk/row_feed.hpp"
#include "records/catalog_details.hpp"
#include "records/table_identity.hpp"
#include "sql_text/pg_money_columns.hpp"
#include "sql_text/value_forms.hpp"
#include "text/text.hpp"

namespace pelmar {

TransactionTexts transaction_texts(SqlEngine engine) {
  switch (engine) {
    case SqlEngine::mysql:
      return {"START TRANSACTION",
              "COMMIT",
              "ROLLBACK",
              "SAVEPOINT pelmar_bulk",
              "ROLLBACK TO SAVEPOINT pelmar_bulk",
              "RELEASE SAVEPOINT pelmar_bulk"};
    case SqlEngine::mssql:
      return {"BEGIN TRANSACTION",
              "COMMIT TRANSACTION",
              "IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION",
              "SAVE TRANSACTION pelmar_bulk",
              "ROLLBACK TRANSACTION pelmar_bulk",
              std::nullopt};
    case SqlEngine::postgres:
    case SqlEngine::sqlite: break;
  }
  return {"BEGIN",
          "COMMIT",
          "ROLLBACK",
          "SAVEPOINT pelmar_bulk",
          "ROLLBACK TO SAVEPOINT pelmar_bulk",
          "RELEASE SAVEPOINT pelmar_bulk"};
}

QuoteIdent engine_quote(SqlEngine engine) {
  switch (engine) {
    case SqlEngine::mysql: return &quote_ident_backtick;
    case SqlEngine::mssql: return &quote_ident_brackets;
    case SqlEngine::postgres:
    case SqlEngine::sqlite: break;
  }
  return &quote_ident_double;
}

std::string quoted_column_list(SqlEngine engine, const std::vector<TargetColumn>& columns) {
  const QuoteIdent quote = engine_quote(engine);
  std::vector<std::string> names;
  names.reserve(columns.size());
  for (const TargetColumn& column : columns) names.push_back(quote(column.name));
  return join_texts(names, ", ");
}

std::string empty_table_statement(SqlEngine engine, const TableInfo& table) {
  const std::string name = qualify_name(table, engine_quote(engine));
  if (engine == SqlEngine::postgres || engine == SqlEngine::mssql) return "TRUNCATE TABLE " + name;
  return "DELETE FROM " + name;
}

std::uint64_t mysql_packet_limit(std::int64_t packet_size) {
  const double scaled = std::trunc(static_cast<double>(packet_size) * 0.8);
  std::uint64_t limit = 0;
  if (scaled >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
    limit = std::numeric_limits<std::uint64_t>::max();
  } else if (scaled > 0) {
    limit = static_cast<std::uint64_t>(scaled);
  }
  return std::clamp<std::uint64_t>(limit, 65536, 16777216);
}

Result<void> send_mysql_statements(std::string_view prefix, std::string_view suffix, std::uint64_t limit,
                                   std::size_t count, const std::function<std::string(std::size_t)>& tuple,
                                   const std::function<Result<void>(const std::string&)>& send) {
  std::string statement;
  statement.reserve(std::min<std::uint64_t>(limit, 4194304));
  std::size_t pending = 0;
  const auto flush = [&]() -> Result<void> {
    statement += suffix;
    pending = 0;
    return send(statement);
  };
  for (std::size_t at = 0; at < count; ++at) {
    const std::string next = tuple(at);
    if (pending >= 1) {
      // statement holds the prefix and the body
      if (statement.size() + next.size() + suffix.size() + 1 > limit) {
        if (auto sent = flush(); !sent) return sent;
      } else {
        statement.push_back(',');
      }
    }
    if (pending == 0) statement.assign(prefix);
    statement += next;
    ++pending;
  }
  if (pending >= 1) return flush();
  return {};
}

namespace {

// The context's "COPY t, line n, column c…" lines.
std::vector<std::string_view> copy_context_lines(const AppError& error) {
  std::vector<std::string_view> lines;
  if (!error.db || !error.db->context) return lines;
  std::string_view context = *error.db->context;
  while (!context.empty()) {
    const std::size_t end = std::min(context.find('\n'), context.size());
    const std::string_view line = context.substr(0, end);
    context.remove_prefix(std::min(end + 1, context.size()));
    if (line.starts_with("COPY ")) lines.push_back(line);
  }
  return lines;
}

}  // namespace

std::string refused_rows_label(std::uint64_t first, std::uint64_t last, const AppError& error,
                               const std::vector<TargetColumn>& columns) {
  const std::string label = fmt::format("Rows {}–{}", first, last);
  // Only a name of the load's own columns, followed as the server writes it, is taken for the column.
  for (const std::string_view line : copy_context_lines(error)) {
    for (const TargetColumn& column : columns) {
      const std::string named = ", column " + column.name;
      const std::size_t at = line.find(named);
      if (at == std::string_view::npos) continue;
      const std::string_view after = line.substr(at + named.size());
      if (after.empty() || after.starts_with(':')) return label + fmt::format(", column “{}”", column.name);
    }
  }
  return label;
}

std::optional<std::uint64_t> copy_error_line(const AppError& error) {
  for (const std::string_view line : copy_context_lines(error)) {
    constexpr std::string_view kLine = ", line ";
    for (std::size_t at = line.find(kLine); at != std::string_view::npos; at = line.find(kLine, at + 1)) {
      const std::string_view rest = line.substr(at + kLine.size());
      std::uint64_t number = 0;
      const auto [stop, code] = std::from_chars(rest.data(), rest.data() + rest.size(), number);
      const bool ends = stop == rest.data() + rest.size() || *stop == ',' || *stop == ':';
      if (code == std::errc() && ends) return number;
    }
  }
  return std::nullopt;
}

std::string pg_staging_name() { return fmt::format("pelmar_bulk_{}", ::getpid()); }

std::optional<PgUpsertPlan> plan_pg_upsert(bool upserting, const std::vector<std::string>& keys, QuoteIdent quote,
                                           const LoadPlan& plan, std::string_view qualified,
                                           std::string_view column_list) {
  if (!upserting) return std::nullopt;
  std::vector<std::string> quoted_keys;
  for (const std::string& key : keys) quoted_keys.push_back(quote(key));
  const auto assignments = pg_upsert_assignments(non_key_columns(plan.mapped, keys), quote);
  const std::string action = assignments.empty() ? "DO NOTHING" : "DO UPDATE SET " + join_texts(assignments, ", ");
  PgUpsertPlan upsert;
  upsert.staging = pg_staging_name();
  upsert.merge = fmt::format("INSERT INTO {} ({}) SELECT {} FROM {} ON CONFLICT ({}) {}", qualified, column_list,
                             column_list, upsert.staging, join_texts(quoted_keys, ", "), action);
  return upsert;
}

std::string sqlite_insert_statement(const LoadPlan& plan, std::string_view qualified, std::string_view column_list,
                                    bool upserting, const std::vector<std::string>& keys) {
  std::vector<std::string> marks(plan.mapped.size(), "?");
  std::string statement =
      fmt::format("INSERT INTO {} ({}) VALUES ({})", qualified, column_list, join_texts(marks, ", "));
  if (upserting) {
    std::vector<std::string> quoted_keys;
    for (const std::string& key : keys) quoted_keys.push_back(quote_ident_double(key));
    const auto assignments = sqlite_upsert_assignments(non_key_columns(plan.mapped, keys), &quote_ident_double);
    statement += fmt::format(" ON CONFLICT ({}) {}", join_texts(quoted_keys, ", "),
                             assignments.empty() ? "DO NOTHING" : "DO UPDATE SET " + join_texts(assignments, ", "));
  }
  return statement;
}

std::string mysql_upsert_suffix(const LoadPlan& plan, const std::vector<std::string>& keys) {
  const auto assignments = mysql_upsert_assignments(non_key_columns(plan.mapped, keys), keys, &quote_ident_backtick);
  return " ON DUPLICATE KEY UPDATE " + join_texts(assignments, ", ");
}

namespace {

// DOUBLE, FLOAT and REAL: MariaDB's decimals have no -0 to lose.
bool is_binary_float_type(std::string_view type) {
  const std::string lowered = ascii_lowered(type);
  const std::string_view base = std::string_view(lowered).substr(0, lowered.find_first_of(" ("));
  return base == "double" || base == "float" || base == "real";
}

// A cell of a double's -0, as a number or a number text.
bool holds_negative_zero(const ImportValue& value) {
  if (const auto* number = std::get_if<double>(&value)) return *number == 0 && std::signbit(*number);
  if (const auto* text = std::get_if<std::string>(&value)) return is_negative_zero_text(*text);
  if (const auto* typed = std::get_if<TypedValue>(&value)) return is_negative_zero_text(typed_text(*typed));
  return false;
}

// ------------------------------------------------------------ PostgreSQL --

// The server reads a money text by its lc_monetary: under de_DE 1234.56 is
// 123456,00 € and under fr_FR an error. Money columns load through a staging
// table where they are numeric, whose amounts the insert casts exactly
// whatever the session's locale. The staging columns, or empty when the load
// has no money column.
bool is_pg_zoneless_timestamp(std::string_view type) {
  const std::string lowered = ascii_lowered(trim_unicode_white_space(type));
  return (lowered == "timestamp" || lowered.starts_with("timestamp(") || lowered.starts_with("timestamp ")) &&
         lowered.find("with time zone") == std::string::npos;
}

std::string pg_offsets_moved_warning(std::string_view column) {
  return fmt::format(
      "column {}: timestamp without time zone holds no UTC offset; texts that had one were stored as their UTC time",
      column);
}

// Per mapped column, as the catalog has it: 'm' money, 'a' an array of money, 0 neither.
Result<std::vector<char>> pg_money_kinds(PostgresConnection& connection, const LoadPlan& plan) {
  Result<PgResult> found = connection.exec_params(
      "SELECT name, kind FROM (SELECT a.attname AS name, " + std::string(kPgMoneyKindOfColumn) +
          " AS kind FROM pg_catalog.pg_attribute a WHERE a.attrelid = to_regclass($1) AND a.attnum > 0 AND NOT "
          "a.attisdropped) c WHERE kind IS NOT NULL",
      {pg_text_param(qualify_name(plan.table, &quote_ident_double))}, PgFormat::text);
  if (!found) return fail(std::move(found).error());
  std::vector<char> kinds(plan.mapped.size(), 0);
  for (int row = 0; row < found->row_count(); ++row) {
    for (std::size_t at = 0; at < plan.mapped.size(); ++at) {
      if (plan.mapped[at].name == found->value(row, 0)) kinds[at] = found->value(row, 1).front();
    }
  }
  return kinds;
}

std::string pg_money_staging_select(const std::vector<TargetColumn>& mapped, const std::vector<char>& money_kinds) {
  std::string select;
  bool money = false;
  for (std::size_t at = 0; at < mapped.size(); ++at) {
    if (!select.empty()) select += ", ";
    const std::string quoted = quote_ident_double(mapped[at].name);
    const char kind = at < money_kinds.size() ? money_kinds[at] : 0;
    if (kind != 0) {
      money = true;
      select += fmt::format("{}::numeric{} AS {}", quoted, kind == 'm' ? "" : "[]", quoted);
    } else {
      select += quoted;
    }
  }
  return money ? select : std::string();
}

class PgBulkTarget final : public BulkTarget {
 public:
  PgBulkTarget(PostgresConnection& connection, const BulkTargetInputs& inputs, const std::vector<char>& money_kinds)
      : connection_(connection), plan_(*inputs.plan), kinds_(inputs.kinds) {
    for (std::size_t at = 0; at < plan_.mapped.size(); ++at) {
      const TargetColumn& column = plan_.mapped[at];
      // A domain over money[] names no brackets; its cells are arrays all the same.
      forms_.push_back(money_kinds[at] == 'a' ? ValueForm::pg_array : value_form_of(column.type));
      zoneless_.push_back(is_pg_zoneless_timestamp(column.type));
    }
    offsets_moved_.assign(zoneless_.size(), false);
    qualified_ = qualify_name(plan_.table, &quote_ident_double);
    column_list_ = quoted_column_list(SqlEngine::postgres, plan_.mapped);
    upsert_ = plan_pg_upsert(inputs.mode == ImportMode::upsert, inputs.keys, &quote_ident_double, plan_, qualified_,
                             column_list_);
    staging_select_ = pg_money_staging_select(plan_.mapped, money_kinds);
    if (!staging_select_.empty() && !upsert_) {
      upsert_ = PgUpsertPlan{pg_staging_name(), {}};
      upsert_->merge = fmt::format("INSERT INTO {} ({}) SELECT {} FROM {}", qualified_, column_list_, column_list_,
                                   upsert_->staging);
    }
    copy_ = fmt::format("COPY {} ({}) FROM STDIN", upsert_ ? upsert_->staging : qualified_, column_list_);
    // A rejecting load sends each batch under a savepoint of its own.
    streams_ = !upsert_ && !inputs.reject;
  }

  Result<void> exec(std::string_view sql) override {
    // Only a failed load runs a statement with the copy still open.
    if (streaming_) (void)connection_.copy_finish(kSendFailed);
    streaming_ = false;
    auto ran = connection_.exec(sql);
    if (!ran) return fail(std::move(ran).error());
    return {};
  }

  Result<void> write_rows(const std::vector<std::vector<ImportValue>>& rows) override {
    data_.clear();
    ImportValue scratch;
    for (const auto& row : rows) {
      const std::size_t count = std::min(row.size(), kinds_.size());
      for (std::size_t at = 0; at < count; ++at) {
        if (at > 0) data_.push_back('\t');
        // Most cells go as they are: no copy on the way.
        const ImportValue& value = coerced_view(row[at], kinds_[at], scratch);
        write_copy_text_value(zoneless_[at] ? utc_view(value, at, scratch) : array_view(value, at, scratch), data_);
      }
      data_.push_back('\n');
    }
    if (streams_) return stream(rows.size());
    if (upsert_) {
      if (auto emptied = exec("TRUNCATE " + upsert_->staging); !emptied) return emptied;
    }
    auto copied = connection_.copy_in(copy_, data_, kSendFailed);
    if (!copied) return fail(std::move(copied).error());
    if (upsert_) return exec(upsert_->merge);
    return {};
  }

  Result<void> end_rows() override {
    if (!streaming_) return {};
    streaming_ = false;
    auto finished = connection_.copy_finish(std::nullopt);
    if (!finished) return refused(std::move(finished).error());
    return {};
  }

  std::optional<std::uint64_t> refused_row() const override { return refused_row_; }

  std::vector<std::string> load_warnings() const override {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < offsets_moved_.size(); ++at) {
      if (offsets_moved_[at]) out.push_back(pg_offsets_moved_warning(plan_.mapped[at].name));
    }
    return out;
  }

  Result<void> prepare() override {
    if (!upsert_) return {};
    return exec(fmt::format("CREATE TEMP TABLE {} ON COMMIT DROP AS SELECT {} FROM {} WITH NO DATA", upsert_->staging,
                            staging_select_.empty() ? column_list_ : staging_select_, qualified_));
  }

  Result<std::vector<std::string>> fix_sequences() override {
    std::vector<std::string> fixed;
    for (const TargetColumn& column : plan_.mapped) {
      if (!column.auto_generated) continue;
      auto sequence = connection_.exec_params("SELECT pg_get_serial_sequence($1, $2)",
                                              {pg_text_param(qualified_), pg_text_param(column.name)}, PgFormat::text);
      if (!sequence) return fail(std::move(sequence).error());
      if (sequence->row_count() == 0 || sequence->is_null(0, 0)) continue;
      const std::string name(sequence->value(0, 0));
      const std::string col = quote_ident_double(column.name);
      const std::string sql = fmt::format(
          "SELECT setval($1::regclass, COALESCE((SELECT MAX({0}) FROM {1}), 1), (SELECT MAX({0}) FROM {1}) IS NOT "
          "NULL)",
          col, qualified_);
      auto set = connection_.exec_params(sql, {pg_text_param(name)}, PgFormat::text);
      if (!set) return fail(std::move(set).error());
      fixed.push_back(name);
    }
    return fixed;
  }

  std::string method() const override { return "COPY FROM STDIN"; }
  void interrupt() override { connection_.cancel(); }

 private:
  static constexpr std::string_view kSendFailed = "pelmar: sending the rows failed";

  // One COPY for the whole load: a COPY per batch waits for the server at
  // every batch, twice. The server only answers a copy when it fails, so
  // its answer waiting before a batch ends the copy there.
  Result<void> stream(std::size_t rows) {
    if (streaming_ && connection_.input_waiting()) {
      if (auto ended = end_rows(); !ended) return ended;
    }
    if (!streaming_) {
      if (auto started = connection_.copy_start(copy_); !started) return started;
      streaming_ = true;
      stream_first_ = rows_given_;
    }
    rows_given_ += rows;
    if (auto sent = connection_.copy_send(data_); !sent) {
      streaming_ = false;
      (void)connection_.copy_finish(kSendFailed);
      return sent;
    }
    return {};
  }

  // The server names the refused row by its line in the copy.
  Unexpected<AppError> refused(AppError error) {
    if (auto line = copy_error_line(error); line && *line >= 1 && stream_first_ + *line <= rows_given_) {
      refused_row_ = stream_first_ + *line - 1;
    }
    return fail(std::move(error));
  }

  PostgresConnection& connection_;
  const LoadPlan& plan_;
  std::string staging_select_;  // the staging table's columns where money loads as numeric; empty otherwise
  // A text with a UTC offset (a SQLite timestamp, an ISO text) into a
  // timestamp without time zone: the server would keep its wall time and
  // drop the offset, so it goes as its UTC time, and the load says so.
  const ImportValue& utc_view(const ImportValue& value, std::size_t at, ImportValue& scratch) const {
    const auto* text = std::get_if<std::string>(&value);
    if (text == nullptr) return value;
    std::optional<std::string> utc = utc_timestamp_text(*text);
    if (!utc) return value;
    offsets_moved_[at] = true;
    scratch = std::move(*utc);
    return scratch;
  }

  // An array column's JSON array, as Pelmar's exports write it, becomes the
  // server's array input.
  const ImportValue& array_view(const ImportValue& value, std::size_t at, ImportValue& scratch) const {
    if (at >= forms_.size() || !is_pg_array_form(forms_[at])) return value;
    const auto* text = std::get_if<std::string>(&value);
    if (text == nullptr) return value;
    auto array = pg_array_from_json_text(*text, forms_[at]);
    if (!array) return value;
    scratch = std::move(*array);
    return scratch;
  }

  std::vector<ColumnKind> kinds_;
  std::vector<ValueForm> forms_;
  std::vector<bool> zoneless_;               // timestamp without time zone, which drops an offset unsaid
  mutable std::vector<bool> offsets_moved_;  // a text with an offset was written as its UTC time
  std::string qualified_;
  std::string column_list_;
  std::optional<PgUpsertPlan> upsert_;
  std::string copy_;
  bool streams_ = false;
  bool streaming_ = false;
  std::uint64_t rows_given_ = 0;
  std::uint64_t stream_first_ = 0;
  std::optional<std::uint64_t> refused_row_;
  std::string data_;  // one batch's bytes; kept for its capacity
};

// ----------------------------------------------------------------- MySQL --

// One LOAD DATA over several batches, run on a thread of its own so that the
// server doesn't wait between batches. Its batches are kept until its warnings
// are read, since a warned load is undone and its rows go again as INSERTs.
class LoadSpan {
 public:
  using Rows = std::vector<std::vector<ImportValue>>;

  LoadSpan(MysqlConnection& connection, const std::vector<ColumnKind>& kinds)
      : connection_(connection), kinds_(kinds) {}
  ~LoadSpan() { (void)finish(); }
  LoadSpan(const LoadSpan&) = delete;
  LoadSpan& operator=(const LoadSpan&) = delete;

  bool open() const { return worker_.joinable(); }
  const std::string* statement() const { return statement_; }
  std::size_t batch_count() const { return batches_.size(); }
  std::uint64_t bytes() const { return bytes_; }
  // Whether the statement ended before its file did (it failed).
  bool ended_early() {
    std::lock_guard lock(mutex_);
    return ended_;
  }

  void start(const std::string& statement) {
    statement_ = &statement;
    closed_ = false;
    ended_ = false;
    next_ = 0;
    bytes_ = 0;
    worker_ = std::thread([this] {
      std::optional<LoadText> text;
      auto loaded = connection_.load_local_infile(
          *statement_, [this, &text](char* buffer, std::size_t size) { return read(text, buffer, size); });
      std::lock_guard lock(mutex_);
      answer_ = std::move(loaded);
      ended_ = true;
    });
  }

  // The batch is kept, taken out of `rows`.
  void add(Rows& rows) {
    for (const auto& row : rows) {
      bytes_ += sizeof row + row.size() * sizeof(ImportValue);
      for (const ImportValue& cell : row) bytes_ += payload_size(cell);
    }
    {
      std::lock_guard lock(mutex_);
      batches_.push_back(std::move(rows));
    }
    rows.clear();
    ready_.notify_one();
    // While the server reads this batch.
    retired_.clear();
  }

  // Ends the file and answers the statement's warning count.
  Result<unsigned> finish() {
    if (!worker_.joinable()) return 0U;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_one();
    worker_.join();
    return std::move(answer_);
  }

  // The batches of the last load, in order, until forget().
  const std::deque<Rows>& batches() const { return batches_; }
  void forget() { batches_.clear(); }
  // Forgets the batches of a load the server took whole; they are freed once the next load has its first batch,
  // since freeing them before it started kept the server waiting.
  void retire() {
    retired_ = std::move(batches_);
    batches_.clear();
  }

 private:
  static std::size_t payload_size(const ImportValue& cell) {
    if (const auto* text = std::get_if<std::string>(&cell)) return text->size();
    if (const auto* bytes = std::get_if<Bytes>(&cell)) return bytes->size();
    return 0;
  }

  // On the worker: the kept batches' text in order, 0 once the file is closed
  // and every batch given.
  std::size_t read(std::optional<LoadText>& text, char* buffer, std::size_t size) {
    for (;;) {
      if (text) {
        if (const std::size_t count = text->read(buffer, size); count > 0) return count;
        text.reset();
      }
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return next_ < batches_.size() || closed_; });
      if (next_ >= batches_.size()) return 0;
      // A deque's elements stay where they are as more are added.
      text.emplace(batches_[next_++], kinds_);
    }
  }

  MysqlConnection& connection_;
  const std::vector<ColumnKind>& kinds_;
  const std::string* statement_ = nullptr;
  std::thread worker_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Rows> batches_;  // guarded by mutex_ while the worker runs
  std::deque<Rows> retired_;  // the last load's, taken whole
  std::size_t next_ = 0;      // guarded by mutex_
  bool closed_ = false;       // guarded by mutex_
  bool ended_ = false;        // guarded by mutex_
  Result<unsigned> answer_ = 0U;
  std::uint64_t bytes_ = 0;
};

class MySqlBulkTarget final : public BulkTarget {
 public:
  MySqlBulkTarget(MysqlConnection& connection, std::function<void()> kill, const BulkTargetInputs& inputs,
                  std::uint64_t packet_limit, bool backslash_escapes, bool rolls_back)
      : connection_(connection),
        kill_(std::move(kill)),
        kinds_(inputs.kinds),
        limit_(packet_limit),
        backslash_escapes_(backslash_escapes),
        overlaps_(!inputs.reject),
        // REPLACE would delete and insert where an upsert updates; a batch
        // the server warned about is undone before it goes again as INSERTs.
        loads_(inputs.load_data && !inputs.reject && inputs.mode != ImportMode::upsert && rolls_back) {
    const std::string qualified = qualify_name(inputs.plan->table, &quote_ident_backtick);
    const std::string column_list = quoted_column_list(SqlEngine::mysql, inputs.plan->mapped);
    prefix_ = fmt::format("INSERT INTO {} ({}) VALUES ", qualified, column_list);
    if (inputs.mode == ImportMode::upsert) suffix_ = mysql_upsert_suffix(*inputs.plan, inputs.keys);
    if (loads_) {
      load_statement_ = mysql_load_statement(qualified, column_list, "utf8mb4");
      ascii_load_statement_ = mysql_load_statement(qualified, column_list, "latin1");
      for (const TargetColumn& column : inputs.plan->mapped) load_columns_.push_back(load_column_of(column.type));
    }
    for (const TargetColumn& column : inputs.plan->mapped) {
      fixes_.push_back(mysql_cell_fix_of(column.type));
      names_.push_back(column.name);
      any_fix_ = any_fix_ || fixes_.back() != MysqlCellFix::none;
    }
    offsets_dropped_.assign(fixes_.size(), false);
    for (const TargetColumn& column : inputs.plan->mapped) doubles_.push_back(is_binary_float_type(column.type));
    negative_zeros_.assign(doubles_.size(), false);
  }

  ~MySqlBulkTarget() override {
    if (!keeps_zero_keys_) return;
    (void)span_.finish();
    if (running_) (void)answer();
    settle_interrupt();
    // The connection goes back to the pool: one whose mode can't be put back isn't reused.
    if (!connection_.exec(kRestoreMode)) connection_.discard();
  }
  MySqlBulkTarget(const MySqlBulkTarget&) = delete;
  MySqlBulkTarget& operator=(const MySqlBulkTarget&) = delete;

  // A key 0 of an AUTO_INCREMENT column is a row's own (a dump's legacy
  // anonymous row): loaded as 0, as the server's own dumps do, not given a
  // new key; the session's mode is put back once the load is done.
  Result<void> keep_zero_keys() {
    if (auto kept = connection_.exec(kKeepZeroKeys); !kept) return kept;
    keeps_zero_keys_ = true;
    return {};
  }

  Result<void> exec(std::string_view sql) override {
    // Only a failed load runs a statement with a load or an INSERT unanswered.
    (void)span_.finish();
    span_.forget();
    if (running_) (void)answer();
    settle_interrupt();
    return connection_.exec(sql);
  }

  // The kill runs on a thread of its own: it waits for a connection and
  // the server, which the cancelling thread mustn't.
  void interrupt() override {
    std::lock_guard lock(kill_mutex_);
    if (!kill_ || killed_) return;
    killed_ = true;
    killing_ = std::async(std::launch::async, kill_);
  }

  Result<void> write_rows(const std::vector<std::vector<ImportValue>>& rows) override {
    note_negative_zeros(rows);
    if (any_fix_) {
      std::vector<std::vector<ImportValue>> fixed = rows;
      fix_cells(fixed);
      return write_fixed_rows(fixed);
    }
    return write_fixed_rows(rows);
  }

  // A load keeps its batches until the server has answered it: taken, not copied.
  Result<void> take_rows(std::vector<std::vector<ImportValue>>& rows) override {
    note_negative_zeros(rows);
    if (any_fix_) fix_cells(rows);
    if (const std::string* statement = load_statement_for(rows)) return load(rows, *statement);
    return write_fixed_rows(rows);
  }

  std::vector<std::string> load_warnings() const override {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < offsets_dropped_.size(); ++at) {
      if (offsets_dropped_[at]) out.push_back(mysql_offsets_dropped_warning(names_[at]));
    }
    for (std::size_t at = 0; at < negative_zeros_.size(); ++at) {
      if (negative_zeros_[at]) out.push_back(negative_zero_note(names_[at], SqlEngine::mysql));
    }
    for (const std::string& warning : server_warnings_)
      out.push_back("the server changed a value it stored: " + warning);
    if (changed_values_ > server_warnings_.size()) {
      out.push_back(fmt::format("the server reported {} such warnings in all; the first {} are listed", changed_values_,
                                server_warnings_.size()));
    }
    return out;
  }

 private:
  void note_negative_zeros(const std::vector<std::vector<ImportValue>>& rows) {
    for (const auto& row : rows) {
      const std::size_t count = std::min(row.size(), doubles_.size());
      for (std::size_t at = 0; at < count; ++at) {
        if (doubles_[at] && !negative_zeros_[at] && holds_negative_zero(row[at])) negative_zeros_[at] = true;
      }
    }
  }

  void fix_cells(std::vector<std::vector<ImportValue>>& rows) {
    for (auto& row : rows) {
      const std::size_t count = std::min(row.size(), fixes_.size());
      for (std::size_t at = 0; at < count; ++at) {
        auto fixed = mysql_fixed_cell(row[at], fixes_[at]);
        if (!fixed) continue;
        if (fixes_[at] == MysqlCellFix::datetime) offsets_dropped_[at] = true;
        row[at] = std::move(*fixed);
      }
    }
  }

  Result<void> write_fixed_rows(const std::vector<std::vector<ImportValue>>& rows) {
    if (const std::string* statement = load_statement_for(rows)) {
      std::vector<std::vector<ImportValue>> kept = rows;
      return load(kept, *statement);
    }
    if (auto ended = end_span(); !ended) return ended;
    return insert(rows);
  }

 public:
  Result<void> end_rows() override {
    if (auto ended = end_span(); !ended) return ended;
    return answer();
  }

  std::optional<std::uint64_t> refused_row() const override { return refused_row_; }

  std::string method() const override {
    const std::string inserts = fmt::format("multi-row INSERT (≤ {} KB per statement)", limit_ / 1024);
    if (loaded_batches_ == 0) return inserts;
    if (inserted_batches_ == 0) return std::string(kLoadMethod);
    return fmt::format("{}, and {} for {} of {} batches", kLoadMethod, inserts, inserted_batches_,
                       loaded_batches_ + inserted_batches_);
  }

 private:
  static constexpr std::string_view kLoadMethod = "LOAD DATA LOCAL INFILE from memory";
  static constexpr std::string_view kKeepZeroKeys =
      "SET @pelmar_load_mode = @@SESSION.sql_mode, SESSION sql_mode = CONCAT(@@SESSION.sql_mode, "
      "',NO_AUTO_VALUE_ON_ZERO')";
  static constexpr std::string_view kRestoreMode = "SET SESSION sql_mode = @pelmar_load_mode";

  Result<void> insert(const std::vector<std::vector<ImportValue>>& rows) {
    ++inserted_batches_;
    const auto tuple = [&](std::size_t at) { return mysql_row_tuple(rows[at], kinds_, backslash_escapes_); };
    // A rejecting load has each batch answered before its savepoint is released.
    if (!overlaps_) {
      return send_mysql_statements(prefix_, suffix_, limit_, rows.size(), tuple,
                                   [&](const std::string& statement) -> Result<void> {
                                     if (auto ran = connection_.exec(statement); !ran) return ran;
                                     note_server_warnings();
                                     return {};
                                   });
    }
    const std::uint64_t first = rows_given_;
    rows_given_ += rows.size();
    return send_mysql_statements(prefix_, suffix_, limit_, rows.size(), tuple,
                                 [&](const std::string& statement) -> Result<void> {
                                   if (auto answered = answer(); !answered) return answered;
                                   if (auto sent = connection_.send_text(statement); !sent) return sent;
                                   running_ = first;
                                   return {};
                                 });
  }

  // None when a cell doesn't fit. A batch all in ASCII reads as the same
  // characters in latin1, which a latin1 column then takes unconverted.
  const std::string* load_statement_for(const std::vector<std::vector<ImportValue>>& rows) const {
    if (!loads_) return nullptr;
    ImportValue scratch;
    bool ascii = true;
    for (const auto& row : rows) {
      if (row.size() != kinds_.size()) return nullptr;
      for (std::size_t at = 0; at < row.size(); ++at) {
        const ImportValue& cell = coerced_view(row[at], kinds_[at], scratch);
        if (!load_field_fits(cell, load_columns_[at])) return nullptr;
        ascii = ascii && load_field_is_ascii(cell);
      }
    }
    return ascii ? &ascii_load_statement_ : &load_statement_;
  }

  // A load spans batches up to these bounds: its rows are kept until the
  // server has read them all and answered. Each load costs the server time
  // of its own and a wide batch alone is several MiB, so a load keeps several
  // batches; the bound keeps a wide copy's peak under 100 MiB.
  static constexpr std::size_t kSpanBatches = 16;
  static constexpr std::uint64_t kSpanBytes = 32U << 20U;

  // A batch that isn't all ASCII ends a latin1 load before it, and so does
  // a load that already failed.
  Result<void> load(std::vector<std::vector<ImportValue>>& rows, const std::string& statement) {
    const bool needs_utf8 = span_.statement() == &ascii_load_statement_ && &statement != &ascii_load_statement_;
    if (span_.open() && (needs_utf8 || span_.ended_early())) {
      if (auto ended = end_span(); !ended) return ended;
      if (!loads_) return insert(rows);
    }
    if (!span_.open()) {
      if (auto answered = answer(); !answered) return answered;
      if (auto saved = connection_.exec(transaction_texts(SqlEngine::mysql).savepoint); !saved) {
        refused_row_ = rows_given_;
        return saved;
      }
      span_first_ = rows_given_;
      span_.start(statement);
    }
    rows_given_ += rows.size();
    span_.add(rows);
    if (span_.batch_count() >= kSpanBatches || span_.bytes() >= kSpanBytes) return end_span();
    return {};
  }

  // Under LOCAL the server turns a bad value into a warning and stores what
  // it made of it, so a load that draws any warning, or fails, is undone and
  // its batches sent again as INSERTs, which accept or refuse them as
  // before; so is the rest of the load.
  Result<void> end_span() {
    if (!span_.open()) return {};
    auto loaded = span_.finish();
    if (loaded && *loaded == 0) {
      loaded_batches_ += span_.batch_count();
      span_.retire();
      return {};
    }
    if (!loaded && was_killed()) {
      span_.forget();
      return fail(std::move(loaded).error());
    }
    if (auto back = connection_.exec(transaction_texts(SqlEngine::mysql).rollback_to_savepoint); !back) {
      refused_row_ = span_first_;
      span_.forget();
      return loaded ? back : fail(std::move(loaded).error());
    }
    loads_ = false;
    rows_given_ = span_first_;
    for (const auto& batch : span_.batches()) {
      if (auto inserted = insert(batch); !inserted) {
        span_.forget();
        return inserted;
      }
    }
    span_.forget();
    return {};
  }

  bool was_killed() {
    std::lock_guard lock(kill_mutex_);
    return killed_;
  }

  // The kill lands before the rollback runs, so that the rollback can't be
  // the statement it interrupts.
  void settle_interrupt() {
    std::future<void> killing;
    {
      std::lock_guard lock(kill_mutex_);
      killing = std::move(killing_);
    }
    if (!killing.valid()) return;
    killing.wait();
    absorb_late_interrupt(connection_);
  }

  // The server runs one INSERT while the next is built; a refusal names the
  // first row of the batch it came from.
  Result<void> answer() {
    if (!running_) return {};
    const std::uint64_t row = *running_;
    running_.reset();
    if (auto answered = connection_.read_answer(); !answered) {
      refused_row_ = row;
      return answered;
    }
    note_server_warnings();
    return {};
  }

  // Values a lax sql_mode (or a note of a strict one, such as a decimal
  // rounded) stored other than given: kept to be said with the import.
  void note_server_warnings() {
    const unsigned count = connection_.warning_count();
    if (count == 0) return;
    changed_values_ += count;
    if (server_warnings_.size() >= kKeptServerWarnings) return;
    for (std::string& text : read_mysql_warnings(connection_, kKeptServerWarnings - server_warnings_.size()))
      server_warnings_.push_back(std::move(text));
  }

  MysqlConnection& connection_;
  const std::function<void()> kill_;
  std::mutex kill_mutex_;
  bool killed_ = false;        // guarded by kill_mutex_
  std::future<void> killing_;  // guarded by kill_mutex_
  std::vector<ColumnKind> kinds_;
  std::uint64_t limit_;
  bool backslash_escapes_;
  bool overlaps_;
  bool loads_;
  std::string prefix_;
  std::string suffix_;
  std::string load_statement_;
  std::string ascii_load_statement_;
  std::vector<LoadColumn> load_columns_;
  std::vector<MysqlCellFix> fixes_;
  std::vector<std::string> names_;
  bool any_fix_ = false;
  std::vector<bool> offsets_dropped_;
  std::vector<bool> doubles_;             // DOUBLE, FLOAT and REAL columns
  std::vector<bool> negative_zeros_;      // of those, the ones a -0 went into: MariaDB keeps 0
  std::optional<std::uint64_t> running_;  // the first row of the batch whose INSERT is unanswered
  std::optional<std::uint64_t> refused_row_;
  std::uint64_t rows_given_ = 0;
  std::uint64_t loaded_batches_ = 0;
  std::uint64_t inserted_batches_ = 0;
  std::uint64_t span_first_ = 0;  // the first row of the open load
  static constexpr std::size_t kKeptServerWarnings = 10;
  std::vector<std::string> server_warnings_;  // the first ones, as the server words them
  std::uint64_t changed_values_ = 0;
  bool keeps_zero_keys_ = false;
  LoadSpan span_{connection_, kinds_};
};

// ---------------------------------------------------------------- SQLite --

class SqliteBulkTarget final : public BulkTarget {
 public:
  SqliteBulkTarget(SqliteConnection& connection, const BulkTargetInputs& inputs)
      : connection_(connection),
        kinds_(inputs.kinds),
        nan_columns_(inputs.kinds.size(), false),
        negative_zeros_(inputs.kinds.size(), false),
        rounded_(inputs.kinds.size()) {
    for (const TargetColumn& column : inputs.plan->mapped) {
      names_.push_back(column.name);
      numeric_affinity_.push_back(numeric_affinity(column.type));
      text_affinity_.push_back(text_affinity(column.type));
    }
    // A declared type holding INT gives the column integer affinity, under
    // which SQLite stores a plain integer text as that integer anyway.
    for (std::size_t at = 0; at < kinds_.size(); ++at) {
      integer_affinity_.push_back(kinds_[at] == ColumnKind::Int &&
                                  ascii_uppered(inputs.plan->mapped[at].type).find("INT") != std::string::npos);
    }
    statement_text_ = sqlite_insert_statement(*inputs.plan, qualify_name(inputs.plan->table, &quote_ident_double),
                                              quoted_column_list(SqlEngine::sqlite, inputs.plan->mapped),
                                              inputs.mode == ImportMode::upsert, inputs.keys);
  }

  Result<void> exec(std::string_view sql) override { return connection_.execute(sql); }

  Result<void> write_rows(const std::vector<std::vector<ImportValue>>& rows) override {
    if (!statement_) {
      auto prepared = connection_.prepare(statement_text_);
      if (!prepared) return fail(std::move(prepared).error());
      statement_ = std::move(*prepared);
    }
    sqlite3_stmt* statement = statement_.get();
    ImportValue scratch;
    for (const auto& row : rows) {
      sqlite3_reset(statement);
      const std::size_t count = std::min(row.size(), kinds_.size());
      // A short row leaves the last parameters bound to the previous row's cells.
      if (count < kinds_.size()) sqlite3_clear_bindings(statement);
      for (std::size_t at = 0; at < count; ++at) {
        if (integer_affinity_[at]) {
          if (const auto number = plain_integer(row[at])) {
            const int rc = sqlite3_bind_int64(statement, static_cast<int>(at + 1), *number);
            if (rc != SQLITE_OK) return fail(connection_.error_from(rc));
            continue;
          }
        }
        // A cell the conversion keeps outlives the step, so SQLite need not
        // copy it; a converted one lives in the scratch value the next cell reuses.
        const ImportValue& coerced = infinite_double(coerced_view(row[at], kinds_[at], scratch), kinds_[at], scratch);
        // SQLite writes a double into a column of text with 15 digits: it gets the shortest exact text instead.
        const ImportValue& value = text_affinity_[at] ? exact_double_text(coerced, scratch) : coerced;
        if (const auto* number = std::get_if<double>(&value); number && std::isnan(*number)) nan_columns_[at] = true;
        if (numeric_affinity_[at]) {
          note_rounding(at, value);
          if (!negative_zeros_[at] && holds_negative_zero(value)) negative_zeros_[at] = true;
        }
        const int rc =
            bind(statement, static_cast<int>(at + 1), value, &value == &row[at] ? SQLITE_STATIC : SQLITE_TRANSIENT);
        if (rc != SQLITE_OK) return fail(connection_.error_from(rc));
      }
      const int rc = sqlite3_step(statement);
      if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
        AppError error = connection_.error_from(rc);
        sqlite3_reset(statement);
        return fail(std::move(error));
      }
    }
    sqlite3_reset(statement);
    return {};
  }

  std::string method() const override { return "prepared INSERT in one transaction"; }
  void interrupt() override { connection_.interrupt(); }

  // SQLite has no NaN: it stores NULL for one.
  std::vector<std::string> load_warnings() const override {
    std::vector<std::string> warnings;
    for (std::size_t at = 0; at < nan_columns_.size(); ++at) {
      if (nan_columns_[at]) warnings.push_back("column " + names_[at] + ": SQLite has no NaN; stored as NULL");
      if (negative_zeros_[at]) warnings.push_back(negative_zero_note(names_[at], SqlEngine::sqlite));
      if (const auto& rounded = rounded_[at]) {
        warnings.push_back(
            fmt::format("column {}: its type keeps a number SQLite can't hold as a 64-bit integer as "
                        "a double; {} became {} (declare it TEXT to keep every digit)",
                        names_[at], rounded->first, rounded->second));
      }
    }
    return warnings;
  }

 private:
  // SQLite's affinity by the declared type: INTEGER, REAL and NUMERIC turn a
  // number text into a number, TEXT and BLOB keep it.
  static bool numeric_affinity(std::string_view declared) {
    const std::string type = ascii_uppered(declared);
    const auto has = [&](std::string_view part) { return type.find(part) != std::string::npos; };
    if (has("INT")) return true;
    if (has("CHAR") || has("CLOB") || has("TEXT") || has("BLOB") || type.empty()) return false;
    return true;
  }

  static bool text_affinity(std::string_view declared) {
    const std::string type = ascii_uppered(declared);
    const auto has = [&](std::string_view part) { return type.find(part) != std::string::npos; };
    return !has("INT") && (has("CHAR") || has("CLOB") || has("TEXT"));
  }

  // The drivers hand an infinite double over as "inf" or "-inf", which a REAL
  // column would keep as text: SQLite holds the infinity itself.
  static const ImportValue& infinite_double(const ImportValue& value, ColumnKind kind, ImportValue& scratch) {
    const auto* text = std::get_if<std::string>(&value);
    if (kind != ColumnKind::Float || text == nullptr) return value;
    const std::string word = ascii_lowered(*text);
    const bool negative = word.starts_with('-');
    const std::string_view bare = std::string_view(word).substr(negative || word.starts_with('+') ? 1 : 0);
    if (bare != "inf" && bare != "infinity") return value;
    scratch = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return scratch;
  }

  // A finite double as the shortest text that reads back as it, in `scratch`; any other value as it is.
  static const ImportValue& exact_double_text(const ImportValue& value, ImportValue& scratch) {
    const auto* number = std::get_if<double>(&value);
    if (number == nullptr || !std::isfinite(*number)) return value;
    std::array<char, 32> digits{};
    const auto [end, error] = std::to_chars(digits.data(), digits.data() + digits.size(), *number);
    if (error != std::errc{}) return value;
    scratch = std::string(digits.data(), end);
    return scratch;
  }

  // The first number text of the column that SQLite stores as a double
  // other than the text's number.
  void note_rounding(std::size_t at, const ImportValue& value) {
    if (rounded_[at]) return;
    std::string text;
    if (const auto* plain = std::get_if<std::string>(&value)) {
      text = *plain;
    } else if (const auto* typed = std::get_if<TypedValue>(&value)) {
      text = typed_text(*typed);
    } else {
      return;
    }
    if (auto stored = sqlite_double_of_number_text(text))
      rounded_[at] = std::make_pair(std::move(text), std::move(*stored));
  }

  // "0" or up to 18 digits without a leading zero, after an optional minus:
  // what SQLite's conversion reads back as the same text, the rest is left to it.
  static std::optional<std::int64_t> plain_integer(const ImportValue& value) {
    const auto* text = std::get_if<std::string>(&value);
    if (text == nullptr || text->empty()) return std::nullopt;
    const std::size_t sign = (*text)[0] == '-' ? 1 : 0;
    const std::size_t digits = text->size() - sign;
    if (digits == 0 || digits > 18) return std::nullopt;
    const char first = (*text)[sign];
    if (first < '0' || first > '9' || (first == '0' && (digits > 1 || sign == 1))) return std::nullopt;
    std::int64_t number = 0;
    const char* end = text->data() + text->size();
    const auto [stop, error] = std::from_chars(text->data() + sign, end, number);
    if (error != std::errc() || stop != end) return std::nullopt;
    return sign == 1 ? -number : number;
  }

  static int bind(sqlite3_stmt* statement, int position, const ImportValue& value, sqlite3_destructor_type lifetime) {
    struct Visitor {
      sqlite3_stmt* statement;
      int position;
      sqlite3_destructor_type lifetime;
      int operator()(std::monostate) const { return sqlite3_bind_null(statement, position); }
      int operator()(const std::string& text) const {
        return sqlite3_bind_text64(statement, position, text.data(), text.size(), lifetime, SQLITE_UTF8);
      }
      int operator()(std::int64_t number) const { return sqlite3_bind_int64(statement, position, number); }
      int operator()(double number) const { return sqlite3_bind_double(statement, position, number); }
      int operator()(bool flag) const { return sqlite3_bind_int64(statement, position, flag ? 1 : 0); }
      int operator()(const Bytes& bytes) const {
        // An empty vector's data() may be null, which SQLite binds as NULL.
        if (bytes.empty()) return sqlite3_bind_zeroblob(statement, position, 0);
        return sqlite3_bind_blob64(statement, position, bytes.data(), bytes.size(), lifetime);
      }
      int operator()(const TypedValue& typed) const {
        const std::string text = typed_text(typed);
        return sqlite3_bind_text64(statement, position, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      }
    };
    return std::visit(Visitor{statement, position, lifetime}, value);
  }

  SqliteConnection& connection_;
  std::vector<ColumnKind> kinds_;
  std::vector<bool> nan_columns_;     // a NaN went in as NULL
  std::vector<bool> negative_zeros_;  // a -0 went into a numeric column, which keeps 0
  std::vector<std::string> names_;
  std::vector<bool> integer_affinity_;
  std::vector<bool> numeric_affinity_;
  std::vector<bool> text_affinity_;
  // per column, the first number text stored as another double, and it
  std::vector<std::optional<std::pair<std::string, std::string>>> rounded_;
  std::string statement_text_;
  SqliteStatement statement_;
};

// Whether the table's engine has transactions (InnoDB, not MyISAM); no for
// a view or when it can't be told.
bool table_rolls_back(MysqlConnection& connection, const TableInfo& table, bool backslash_escapes) {
  const std::string schema = table.schema && !table.schema->empty()
                                 ? mysql_value_literal(ImportValue(*table.schema), backslash_escapes)
                                 : std::string("DATABASE()");
  auto answer = connection.query_text(fmt::format(
      "SELECT e.TRANSACTIONS FROM information_schema.TABLES t JOIN information_schema.ENGINES e ON e.ENGINE = "
      "t.ENGINE WHERE t.TABLE_SCHEMA = {} AND t.TABLE_NAME = {}",
      schema, mysql_value_literal(ImportValue(table.name), backslash_escapes)));
  return answer && *answer && **answer == "YES";
}

Result<std::unique_ptr<BulkTarget>> make_mysql_target(MysqlConnection& connection, std::function<void()> kill,
                                                      const BulkTargetInputs& inputs) {
  std::int64_t packet = 4194304;
  if (auto asked = connection.query_text("SELECT @@max_allowed_packet"); asked && *asked) {
    packet = std::strtoll(asked->value().c_str(), nullptr, 10);
  }
  // Read once per load: under NO_BACKSLASH_ESCAPES a doubled backslash would
  // stay doubled in the data.
  bool backslash_escapes = true;
  if (auto mode = connection.query_text("SELECT @@SESSION.sql_mode"); mode && *mode) {
    backslash_escapes = ascii_uppered(**mode).find("NO_BACKSLASH_ESCAPES") == std::string::npos;
  }
  const bool rolls_back = inputs.load_data && table_rolls_back(connection, inputs.plan->table, backslash_escapes);
  auto target = std::make_unique<MySqlBulkTarget>(connection, std::move(kill), inputs, mysql_packet_limit(packet),
                                                  backslash_escapes, rolls_back);
  if (std::ranges::any_of(inputs.plan->mapped, [](const TargetColumn& column) { return column.auto_generated; })) {
    if (auto kept = target->keep_zero_keys(); !kept) return fail(std::move(kept).error());
  }
  return std::unique_ptr<BulkTarget>(std::move(target));
}

}  // namespace

Result<std::unique_ptr<BulkTarget>> make_bulk_target(const WriteConnection& connection,
                                                     const BulkTargetInputs& inputs) {
  if (auto* pg = std::get_if<PostgresConnection*>(&connection.connection)) {
    auto money_kinds = pg_money_kinds(**pg, *inputs.plan);
    if (!money_kinds) return fail(std::move(money_kinds).error());
    return std::unique_ptr<BulkTarget>(std::make_unique<PgBulkTarget>(**pg, inputs, *money_kinds));
  }
  if (auto* my = std::get_if<MysqlConnection*>(&connection.connection)) {
    return make_mysql_target(**my, connection.interrupt, inputs);
  }
  if (auto* lite = std::get_if<SqliteConnection*>(&connection.connection)) {
    return std::unique_ptr<BulkTarget>(std::make_unique<SqliteBulkTarget>(**lite, inputs));
  }
  return make_mssql_target(*std::get<MssqlConnection*>(connection.connection), inputs);
}

}  // namespace pelmar
