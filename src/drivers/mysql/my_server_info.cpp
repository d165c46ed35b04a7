// What a MySQL or MariaDB server says about itself: overview, sessions with
// their lock waits, statement digests and table statistics. Views missing
// on some versions are served by fallback statements whose failures are
// swallowed.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "drivers/catalog/catalog_queries.hpp"
#include "drivers/catalog/replication.hpp"
#include "drivers/mysql/my_session.hpp"
#include "records/server_info.hpp"
#include "records/server_records.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

// Used only when the server can't tell which settings were changed. The names must be lower case,
// since the query compares them with LOWER(VARIABLE_NAME). Names that a server doesn't know simply
// match no row, so transaction_isolation and tx_isolation can both be listed.
constexpr std::string_view kKeySettings[] = {"innodb_buffer_pool_size",
                                             "max_connections",
                                             "long_query_time",
                                             "slow_query_log",
                                             "sql_mode",
                                             "transaction_isolation",
                                             "tx_isolation",
                                             "innodb_flush_log_at_trx_commit",
                                             "sync_binlog",
                                             "binlog_format",
                                             "character_set_server",
                                             "collation_server",
                                             "time_zone",
                                             "read_only",
                                             "max_allowed_packet",
                                             "tmp_table_size",
                                             "max_heap_table_size",
                                             "table_open_cache",
                                             "innodb_lock_wait_timeout",
                                             "lock_wait_timeout",
                                             "wait_timeout",
                                             "performance_schema"};

// Tried from first to last by lock_waits(). Each query must return the waiting connection id and
// then the blocking one, both as text, because the rows are read by position. The first also
// covers waits for table metadata locks. The second and third translate thread or transaction ids
// into the connection ids that PROCESSLIST shows.
constexpr std::string_view kLockWaitQueries[] = {
    "SELECT CAST(waiting_pid AS CHAR), CAST(blocking_pid AS CHAR) FROM sys.innodb_lock_waits UNION ALL SELECT "
    "CAST(waiting_pid AS CHAR), CAST(blocking_pid AS CHAR) FROM sys.schema_table_lock_waits",
    "SELECT CAST(r.PROCESSLIST_ID AS CHAR), CAST(b.PROCESSLIST_ID AS CHAR) FROM performance_schema.data_lock_waits w "
    "JOIN performance_schema.threads r ON r.THREAD_ID = w.REQUESTING_THREAD_ID JOIN performance_schema.threads b ON "
    "b.THREAD_ID = w.BLOCKING_THREAD_ID",
    "SELECT CAST(rt.trx_mysql_thread_id AS CHAR), CAST(bt.trx_mysql_thread_id AS CHAR) FROM "
    "information_schema.INNODB_LOCK_WAITS w JOIN information_schema.INNODB_TRX rt ON rt.trx_id = w.requesting_trx_id "
    "JOIN information_schema.INNODB_TRX bt ON bt.trx_id = w.blocking_trx_id"};

// Upper bound on the digests of one report, whatever limit the caller asks for.
constexpr std::uint64_t kMaxStatements = 200;

// White space only decides whether there is a value; text that passes is returned untrimmed.
std::optional<std::string> non_blank(const ResultRow& row, std::size_t index) {
  auto text = json_as_text(cell_at(row, index));
  if (!text || trim_unicode_white_space(*text).empty()) return std::nullopt;
  return text;
}

// The empty row is static so that the reference outlives the call. Otherwise the result points
// into `rows` and is valid only as long as they are.
const ResultRow& first_row(const std::vector<ResultRow>& rows) {
  static const ResultRow kEmpty;
  return rows.empty() ? kEmpty : rows.front();
}

// Takes numbers as well as text, because DECIMAL values arrive as text to keep their digits.
// "1.50" gives 1.5; NULL or text that isn't wholly a number gives nothing.
std::optional<double> float_cell(const nlohmann::json& cell) {
  if (cell.is_number()) return cell.get<double>();
  if (!cell.is_string()) return std::nullopt;
  const std::string_view text = trim_unicode_white_space(cell.get_ref<const std::string&>());
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it can't use and accepts "inf" and "nan", so both the
  // end position and finiteness need a check: "12.5x" is refused instead of read as 12.5.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

// Asks performance_schema first and then information_schema, since which of the two holds the
// status variables depends on the server and its version.
std::optional<std::int64_t> uptime_seconds(SqlSession& session) {
  auto rows = catalog_rows(session,
                           "SELECT CAST(VARIABLE_VALUE AS CHAR) FROM performance_schema.global_status WHERE "
                           "VARIABLE_NAME = 'Uptime'");
  // An answer without rows counts as a miss too, not just a failed statement.
  if (!rows || rows->empty()) {
    rows = catalog_rows(session,
                        "SELECT CAST(VARIABLE_VALUE AS CHAR) FROM information_schema.GLOBAL_STATUS WHERE "
                        "VARIABLE_NAME = 'UPTIME'");
  }
  if (!rows || rows->empty()) return std::nullopt;
  return json_as_i64(cell_at(rows->front(), 0));
}

std::string key_settings_query() {
  std::string names;
  // Builds the list 'innodb_buffer_pool_size', 'max_connections' and so on. The names go in
  // unescaped, so an entry of kKeySettings must not contain a quote.
  for (const auto name : kKeySettings) names += (names.empty() ? "'" : ", '") + std::string(name) + "'";
  return "SELECT CAST(VARIABLE_NAME AS CHAR), CAST(VARIABLE_VALUE AS CHAR) FROM information_schema.GLOBAL_VARIABLES "
         "WHERE LOWER(VARIABLE_NAME) IN (" +
         names + ") ORDER BY 1";
}

// Prefers the settings whose source isn't the compiled-in default, and falls back to the fixed
// list where variables_info can't be read. Neither failure reaches the caller, so the overview
// still succeeds without settings.
void read_settings(SqlSession& session, ServerInfo& info) {
  auto changed = catalog_rows(
      session,
      "SELECT CAST(vi.VARIABLE_NAME AS CHAR), CAST(gv.VARIABLE_VALUE AS CHAR), CAST(vi.VARIABLE_SOURCE AS CHAR) FROM "
      "performance_schema.variables_info vi JOIN performance_schema.global_variables gv ON gv.VARIABLE_NAME = "
      "vi.VARIABLE_NAME WHERE vi.VARIABLE_SOURCE <> 'COMPILED' ORDER BY 1 LIMIT 300");
  // Any successful answer ends the search, even one without rows: it means that nothing was
  // changed.
  if (changed) {
    for (const auto& row : *changed) {
      const auto source = json_as_text(cell_at(row, 2));
      info.settings.push_back(ServerSetting{text_or_empty(row, 0), text_or_empty(row, 1), std::nullopt,
                                            source ? std::optional(unicode_lower(*source)) : std::nullopt});
    }
    return;
  }
  if (auto key = catalog_rows(session, key_settings_query())) {
    for (const auto& row : *key) {
      // information_schema may spell the names in upper case; lowering them matches the other
      // branch. The source is left out because this view doesn't give it.
      info.settings.push_back(ServerSetting{unicode_lower(text_or_empty(row, 0)), text_or_empty(row, 1)});
    }
  }
  info.notes.emplace_back(
      "This server doesn't say which settings differ from their defaults; key settings are listed instead.");
}

using LockPair = std::pair<std::string, std::string>;

// Returns the pairs of the first query that the server accepts. If it accepts none, the list is
// empty, which callers can't tell from "nobody waits".
std::vector<LockPair> lock_waits(SqlSession& session) {
  for (const auto query : kLockWaitQueries) {
    auto rows = catalog_rows(session, query);
    // Only a failure moves on to the next query. An empty result is a valid answer and is returned
    // below.
    if (!rows) continue;
    std::vector<LockPair> pairs;
    for (const auto& row : *rows) {
      auto waiting = json_as_text(cell_at(row, 0));
      auto blocking = json_as_text(cell_at(row, 1));
      if (!waiting || !blocking) continue;
      LockPair pair{std::move(*waiting), std::move(*blocking)};
      // A waiter can meet the same blocker on several locks, which repeats the pair. Only
      // neighbours are merged: (7,3), (7,3), (7,4) becomes (7,3), (7,4).
      if (pairs.empty() || pairs.back() != pair) pairs.push_back(std::move(pair));
    }
    return pairs;
  }
  return {};
}

// Maps connection ids to the program name the client sent when it connected. If the view can't be
// read the map stays empty, and sessions are merely shown without an application.
std::unordered_map<std::string, std::string> program_names(SqlSession& session) {
  std::unordered_map<std::string, std::string> names;
  auto rows = catalog_rows(session,
                           "SELECT CAST(PROCESSLIST_ID AS CHAR), CAST(ATTR_VALUE AS CHAR) FROM "
                           "performance_schema.session_connect_attrs WHERE ATTR_NAME = 'program_name'");
  if (!rows) return names;
  for (const auto& row : *rows) {
    auto id = json_as_text(cell_at(row, 0));
    auto name = json_as_text(cell_at(row, 1));
    if (id && name) names[*id] = std::move(*name);
  }
  return names;
}

// Reads cells by position, so the indexes here have to follow the column order of the SELECT in
// do_server_sessions(). `pairs` and `programs` are matched through the connection id as text.
SessionActivity read_session(const ResultRow& row, const std::vector<LockPair>& pairs,
                             const std::unordered_map<std::string, std::string>& programs) {
  SessionActivity session;
  session.id = text_or_empty(row, 0);
  session.user = json_as_text(cell_at(row, 1));
  session.host = json_as_text(cell_at(row, 2));
  session.database = json_as_text(cell_at(row, 3));
  const auto command = json_as_text(cell_at(row, 4));
  const auto state = non_blank(row, 7);
  // With both parts present the result looks like "Query · Sending data"; with one it is that part
  // alone, and with neither it stays unset.
  if (command && state) {
    session.state = *command + " \u00b7 " + *state;
  } else {
    session.state = command ? command : state;
  }
  session.duration_secs = json_as_i64(cell_at(row, 5));
  session.query = non_blank(row, 6);
  for (const auto& [waiting, blocking] : pairs) {
    // Compares with this session's last blocker, which also catches repeats that other sessions'
    // pairs separate: from (7,3), (8,3), (7,3) session 7 gets blocker 3 once.
    if (waiting == session.id && (session.blocked_by.empty() || session.blocked_by.back() != blocking)) {
      session.blocked_by.push_back(blocking);
    }
  }
  // A known blocker takes precedence over the state text. Without one, a state such as "Waiting
  // for table metadata lock" still counts as a wait, even though nobody can be named as its cause.
  if (!session.blocked_by.empty()) {
    session.wait = state ? "lock wait: " + *state : "lock wait";
  } else if (state && unicode_lower(*state).find("wait") != std::string::npos) {
    session.wait = state;
  }
  // The left join leaves this cell NULL for a session without an open InnoDB transaction.
  session.xact_age_secs = json_as_i64(cell_at(row, 8));
  if (const auto found = programs.find(session.id); found != programs.end()) session.application = found->second;
  if (session.host) {
    // TCP clients appear as host:port, so everything from the last colon is cut: "apphost:51234"
    // gives "apphost". A host without a colon, such as "localhost", is kept whole.
    const auto colon = session.host->rfind(':');
    session.client = colon == std::string::npos ? *session.host : session.host->substr(0, colon);
  }
  return session;
}

// Splits the table's read counts: the row without an index name becomes seq_scans, the others go
// into `scans` by index name. read_table_details() later looks them up there for each index.
void read_index_scans(SqlSession& session, const std::string& table, TableStats& stats,
                      std::map<std::string, std::int64_t>& scans) {
  auto rows = catalog_rows(session,
                           "SELECT CAST(COALESCE(INDEX_NAME, '') AS CHAR), COUNT_READ FROM "
                           "performance_schema.table_io_waits_summary_by_index_usage WHERE OBJECT_SCHEMA = DATABASE() "
                           "AND OBJECT_NAME = ?",
                           {table});
  // Leaves both counters untouched, so unknown isn't reported as zero.
  if (!rows) return;
  for (const auto& row : *rows) {
    const std::string name = text_or_empty(row, 0);
    const std::int64_t count = json_as_i64(cell_at(row, 1)).value_or(0);
    if (name.empty()) {
      stats.seq_scans = count;
    } else {
      scans[name] = count;
    }
  }
  // Sums the named indexes only; reads without an index are already in seq_scans. With no rows at
  // all the total is 0.
  std::int64_t total = 0;
  for (const auto& entry : scans) total += entry.second;
  stats.index_scans = total;
}

// Adds the last analysis time, scan counts and index list to `stats`. The statistics reads are
// optional, since their tables may be missing or closed to this user; only a failure to list the
// indexes fails the call. Sizes and scans are collected first because the loop over the indexes
// looks them up by name.
Result<void> read_table_details(SqlSession& session, const std::string& table, TableStats& stats) {
  const std::vector<ParamValue> params{table};
  if (auto analysed = catalog_rows(session,
                                   "SELECT CAST(last_update AS CHAR) FROM mysql.innodb_table_stats WHERE "
                                   "database_name = DATABASE() AND table_name = ?",
                                   params);
      analysed && !analysed->empty()) {
    stats.last_analyze = json_as_text(cell_at(analysed->front(), 0));
  }
  std::map<std::string, std::int64_t> scans;
  read_index_scans(session, table, stats, scans);
  // The 'size' statistic counts pages, hence the multiplication by the page size: 3 pages of 16384
  // bytes are 49152 bytes.
  std::map<std::string, std::int64_t> sizes;
  if (auto rows = catalog_rows(session,
                               "SELECT CAST(index_name AS CHAR), stat_value * @@innodb_page_size FROM "
                               "mysql.innodb_index_stats WHERE database_name = DATABASE() AND table_name = ? AND "
                               "stat_name = 'size'",
                               params)) {
    collect_name_numbers(sizes, *rows);
  }
  // Gives one row per index with its parts in key order. The placeholder takes the expression that
  // names a part, so both attempts below share the rest of the text.
  constexpr std::string_view kIndexes =
      "SELECT CAST(INDEX_NAME AS CHAR), MIN(NON_UNIQUE), CAST(GROUP_CONCAT({} ORDER BY SEQ_IN_INDEX SEPARATOR ', ') "
      "AS CHAR) FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ? GROUP BY "
      "INDEX_NAME ORDER BY 1";
  // Parts of a functional index have no COLUMN_NAME, only an EXPRESSION. Servers without that
  // column reject the statement, and the second attempt then asks for column names alone.
  auto indexes = catalog_rows(session, fmt::format(kIndexes, "COALESCE(COLUMN_NAME, EXPRESSION)"), params);
  if (!indexes) indexes = catalog_rows(session, fmt::format(kIndexes, "COLUMN_NAME"), params);
  if (!indexes) return fail(std::move(indexes).error());
  for (const auto& row : *indexes) {
    IndexUsage usage;
    usage.name = text_or_empty(row, 0);
    // An index missing from the statistics keeps its size unset; the same goes for its scans on
    // the next line.
    if (const auto size = sizes.find(usage.name); size != sizes.end()) usage.bytes = size->second;
    if (const auto scan = scans.find(usage.name); scan != scans.end()) usage.scans = scan->second;
    // NON_UNIQUE is 0 for a unique index. A missing value doesn't equal 0 either, so it reads as
    // not unique.
    usage.unique = json_as_i64(cell_at(row, 1)) == 0;
    // MySQL reserves this name for the primary key.
    usage.primary = usage.name == "PRIMARY";
    if (auto parts = json_as_text(cell_at(row, 2))) usage.definition = "(" + *parts + ")";
    stats.indexes.push_back(std::move(usage));
  }
  return {};
}

}  // namespace

// Only the first statement and the database sizes are required; if either fails, so does the call.
// Uptime, start time and settings are filled in as far as the server allows.
Result<ServerInfo> MysqlSession::do_server_info() {
  auto overview = catalog_rows(
      *this, "SELECT CAST(VERSION() AS CHAR), CAST(@@version_comment AS CHAR), CAST(DATABASE() AS CHAR), @@read_only");
  if (!overview) return fail(std::move(overview).error());
  // This reference points into `overview`, which has to stay alive and unchanged while the cells
  // are read.
  const ResultRow& row = first_row(*overview);
  ServerInfo info;
  info.version = text_or_empty(row, 0) + " (" + text_or_empty(row, 1) + ")";
  // DATABASE() is NULL when none is selected, and then there is no such note. When present it
  // comes first in the list.
  if (auto database = json_as_text(cell_at(row, 2))) info.notes.push_back("Current database: " + *database);
  if (json_as_bool(cell_at(row, 3))) {
    info.notes.emplace_back("The server is read_only (a replica, or switched to read-only).");
  }
  info.uptime_secs = uptime_seconds(*this);
  if (info.uptime_secs) {
    // The server subtracts the uptime from its own clock, so a client clock that differs can't
    // shift the start time.
    auto started = catalog_rows(*this, "SELECT CAST(NOW() - INTERVAL ? SECOND AS CHAR)", {*info.uptime_secs});
    if (started && !started->empty()) info.started_at = json_as_text(cell_at(started->front(), 0));
  }
  auto sizes = catalog_rows(*this,
                            "SELECT CAST(TABLE_SCHEMA AS CHAR), SUM(DATA_LENGTH + INDEX_LENGTH) FROM "
                            "information_schema.TABLES GROUP BY TABLE_SCHEMA ORDER BY 2 DESC");
  if (!sizes) return fail(std::move(sizes).error());
  for (const auto& size : *sizes) {
    if (auto name = json_as_text(cell_at(size, 0))) {
      info.databases.push_back(DatabaseSize{std::move(*name), json_as_i64(cell_at(size, 1))});
    }
  }
  read_settings(*this, info);
  return info;
}

// The sessions, lock pairs and program names come from separate statements at slightly different
// moments, so a blocker may be named that is no longer, or not yet, in the list.
Result<std::vector<SessionActivity>> MysqlSession::do_server_sessions() {
  // Leaves out this connection, background daemons and replication dump threads. The left join
  // keeps sessions without a transaction, and the longest running come first.
  auto rows = catalog_rows(
      *this,
      "SELECT CAST(p.ID AS CHAR), CAST(p.USER AS CHAR), CAST(p.HOST AS CHAR), CAST(p.DB AS CHAR), CAST(p.COMMAND AS "
      "CHAR), p.TIME, CAST(p.INFO AS CHAR), CAST(p.STATE AS CHAR), TIMESTAMPDIFF(SECOND, t.trx_started, NOW()) FROM "
      "information_schema.PROCESSLIST p LEFT JOIN information_schema.INNODB_TRX t ON t.trx_mysql_thread_id = p.ID "
      "WHERE p.ID <> CONNECTION_ID() AND p.COMMAND NOT IN ('Daemon', 'Binlog Dump', 'Binlog Dump GTID') ORDER BY "
      "p.TIME DESC, p.ID");
  if (!rows) return fail(std::move(rows).error());
  const auto pairs = lock_waits(*this);
  const auto programs = program_names(*this);
  std::vector<SessionActivity> sessions;
  for (const auto& row : *rows) {
    const std::string id = text_or_empty(row, 0);
    // Keeps one entry per connection id: if the join returns a connection more than once, its
    // first row wins.
    const bool seen = std::ranges::any_of(sessions, [&id](const SessionActivity& s) { return s.id == id; });
    if (!seen) sessions.push_back(read_session(row, pairs, programs));
  }
  return sessions;
}

// Missing statistics aren't an error here. Each early return hands back a report whose note gives
// the reason, and `available` is set only after the digest query has succeeded.
Result<TopQueryReport> MysqlSession::do_statement_statistics(std::uint64_t limit, StatementScope scope) {
  TopQueryReport report;
  report.source = "performance_schema.events_statements_summary_by_digest";
  // Keeps the limit between 1 and 200: 0 becomes 1 and 5000 becomes 200.
  const auto wanted = static_cast<std::int64_t>(std::clamp<std::uint64_t>(limit, 1, kMaxStatements));
  // With performance_schema off its tables exist but stay empty: an empty list would read as "nothing ran".
  auto collecting = catalog_rows(*this,
                                 "SELECT @@performance_schema, (SELECT CAST(ENABLED AS CHAR) FROM "
                                 "performance_schema.setup_consumers WHERE NAME = 'statements_digest')");
  // If this check can't be read, the function goes on and lets the digest query itself decide.
  if (collecting && !collecting->empty()) {
    const ResultRow& row = collecting->front();
    if (!json_as_bool(cell_at(row, 0))) {
      report.note =
          "performance_schema is OFF on this server, so no statement statistics are collected: set "
          "performance_schema = ON in the server's configuration and restart it.";
      return report;
    }
    // The subquery gives NULL when there is no such consumer row. That counts as enabled, so only
    // an explicit other value stops here.
    if (json_as_text(cell_at(row, 1)).value_or("YES") != "YES") {
      report.note =
          "the statements_digest consumer of performance_schema is disabled: UPDATE "
          "performance_schema.setup_consumers SET ENABLED = 'YES' WHERE NAME = 'statements_digest'.";
      return report;
    }
  }
  // Both choices are fixed texts that extend the WHERE clause, so the placeholder below never
  // receives outside input. Without a selected database the comparison with NULL matches no
  // digest.
  const std::string_view own_database = scope == StatementScope::this_database ? " AND SCHEMA_NAME = DATABASE()" : "";
  // The timers count picoseconds, so dividing by 1000000000 gives milliseconds: 2500000000 becomes
  // 2.5.
  auto rows = catalog_rows(
      *this,
      fmt::format("SELECT CAST(DIGEST_TEXT AS CHAR), COUNT_STAR, SUM_TIMER_WAIT / 1000000000, AVG_TIMER_WAIT / "
                  "1000000000, SUM_ROWS_SENT, CAST(SCHEMA_NAME AS CHAR) FROM "
                  "performance_schema.events_statements_summary_by_digest WHERE DIGEST_TEXT IS NOT NULL{} ORDER BY "
                  "SUM_TIMER_WAIT DESC LIMIT ?",
                  own_database),
      {wanted});
  if (!rows) {
    report.note = fmt::format("Statement digests aren't available here ({}); they need performance_schema = ON.",
                              rows.error().message);
    return report;
  }
  report.available = true;
  for (const auto& row : *rows) {
    TopQuery query;
    query.query = text_or_empty(row, 0);
    query.calls = json_as_i64(cell_at(row, 1));
    // The division yields a DECIMAL, which may arrive as text; float_cell() reads either form.
    query.total_ms = float_cell(cell_at(row, 2));
    query.mean_ms = float_cell(cell_at(row, 3));
    query.rows = json_as_i64(cell_at(row, 4));
    query.database = json_as_text(cell_at(row, 5));
    report.queries.push_back(std::move(query));
  }
  return report;
}

// Without a name, lists at most 300 base tables of the current database, largest first and without
// index details. With a name, the list has at most that table, and its details are read as well.
Result<std::vector<TableStats>> MysqlSession::do_table_stats(const std::optional<std::string>& table) {
  std::vector<ParamValue> params;
  // The parameter and the "TABLE_NAME = ?" fragment both depend on `table` and have to stay in
  // step, or the number of bound values won't match the statement.
  if (table) params.emplace_back(*table);
  auto rows = catalog_rows(
      *this,
      fmt::format("SELECT CAST(TABLE_SCHEMA AS CHAR), CAST(TABLE_NAME AS CHAR), TABLE_ROWS, DATA_LENGTH + "
                  "INDEX_LENGTH, DATA_LENGTH, INDEX_LENGTH FROM information_schema.TABLES WHERE TABLE_SCHEMA = "
                  "DATABASE() AND TABLE_TYPE = 'BASE TABLE' {} ORDER BY DATA_LENGTH + INDEX_LENGTH DESC, TABLE_NAME "
                  "LIMIT 300",
                  table ? "AND TABLE_NAME = ?" : ""),
      params);
  if (!rows) return fail(std::move(rows).error());
  std::vector<TableStats> tables;
  for (const auto& row : *rows) {
    TableStats stats;
    stats.schema = json_as_text(cell_at(row, 0));
    stats.name = text_or_empty(row, 1);
    // For InnoDB this is the server's estimate, not an exact count.
    stats.rows = json_as_i64(cell_at(row, 2));
    stats.total_bytes = json_as_i64(cell_at(row, 3));
    stats.table_bytes = json_as_i64(cell_at(row, 4));
    stats.index_bytes = json_as_i64(cell_at(row, 5));
    tables.push_back(std::move(stats));
  }
  // An unknown table is an empty list, not an error. The check also keeps front() below from being
  // called on an empty vector.
  if (!table || tables.empty()) return tables;
  if (auto details = read_table_details(*this, *table, tables.front()); !details) {
    return fail(std::move(details).error());
  }
  return tables;
}

Result<ReplicationStatus> MysqlSession::do_replication_status() { return mysql_replication_status(*this); }

}  // namespace pelmar
