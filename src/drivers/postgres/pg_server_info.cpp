// What the server says about itself: overview, sessions, statement and
// table statistics, replication.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "drivers/catalog/replication.hpp"
#include "drivers/postgres/pg_catalog.hpp"
#include "drivers/postgres/pg_catalog_rows.hpp"
#include "records/server_info.hpp"
#include "records/server_records.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

// pg_server_info reads these columns by position, so a change of order here must be matched there.
// The uptime is computed by the server, which keeps the client's clock out of it.
constexpr std::string_view kOverview =
    "SELECT version()::text, pg_postmaster_start_time()::text, EXTRACT(EPOCH FROM (now() - "
    "pg_postmaster_start_time()))::bigint, pg_is_in_recovery(), current_setting('server_version')::text, "
    "current_database()::text";

// pg_database_size raises an error for a database the role may not connect to. The CASE turns that
// into a NULL size, so one closed database doesn't fail the whole list. NULLS LAST is needed
// because a descending sort would otherwise put those first.
constexpr std::string_view kDatabaseSizes =
    "SELECT datname::text, CASE WHEN has_database_privilege(datname, 'CONNECT') THEN "
    "pg_database_size(datname)::bigint END FROM pg_database WHERE NOT datistemplate ORDER BY 2 DESC NULLS LAST, 1";

// The excluded sources leave out values that merely belong to this connection, such as those set
// by the client or in the session. IS DISTINCT FROM also compares a NULL boot value properly,
// where <> would drop the row.
constexpr std::string_view kChangedSettings =
    "SELECT name::text, setting::text, unit::text, boot_val::text, source::text FROM pg_settings WHERE source NOT IN "
    "('default', 'override', 'client', 'session') AND setting IS DISTINCT FROM boot_val ORDER BY name LIMIT 300";

// Rows come with the longest-open transaction first and sessions without one last;
// pg_server_sessions keeps that order. The connection asking is left out. For a session that isn't
// active, query and query_start describe its last statement, so the duration counts from that
// start.
constexpr std::string_view kSessionActivity =
    "SELECT a.pid::text, a.usename::text, a.client_addr::text, a.datname::text, a.state::text, EXTRACT(EPOCH FROM "
    "(now() - a.query_start))::bigint, a.query::text, CASE WHEN a.wait_event IS NOT NULL THEN a.wait_event_type || "
    "': ' || a.wait_event END, array_to_string(pg_blocking_pids(a.pid), ','), EXTRACT(EPOCH FROM (now() - "
    "a.xact_start))::bigint, a.application_name::text, a.client_hostname::text FROM pg_stat_activity a WHERE "
    "a.backend_type = 'client backend' AND a.pid <> pg_backend_pid() ORDER BY a.xact_start NULLS LAST, a.pid";

// to_regclass gives NULL for a name it can't resolve where a plain cast would raise an error, so a
// missing extension is an ordinary answer. The version comes along in the same round trip.
constexpr std::string_view kStatementsProbe =
    "SELECT to_regclass('pg_stat_statements') IS NOT NULL, current_setting('server_version_num')::int";

constexpr std::string_view kStatementsSource = "pg_stat_statements";
constexpr std::string_view kStatementsMissing =
    "pg_stat_statements isn't installed in this database: add it to shared_preload_libraries, restart, then CREATE "
    "EXTENSION pg_stat_statements.";
// That release renamed total_time and mean_time to total_exec_time and mean_exec_time, and asking
// for the wrong pair fails the query.
constexpr std::int64_t kExecTimeColumnsSince = 130000;  // server_version_num of PostgreSQL 13
constexpr std::uint64_t kMaxStatements = 200;

// An unknown table makes to_regclass NULL, which matches no row, so the result is empty and not an
// error. The left join keeps an index that has no statistics row; its scan count is then NULL, not
// 0.
constexpr std::string_view kTableIndexes =
    "SELECT ci.relname::text, pg_relation_size(i.indexrelid)::bigint, si.idx_scan::bigint, i.indisunique, "
    "i.indisprimary, pg_get_indexdef(i.indexrelid)::text FROM pg_index i JOIN pg_class ci ON ci.oid = i.indexrelid "
    "LEFT JOIN pg_stat_all_indexes si ON si.indexrelid = i.indexrelid WHERE i.indrelid = to_regclass($1) ORDER BY 1";

constexpr std::string_view kInRecovery = "SELECT pg_is_in_recovery()";
// A standby without an application name is shown by its address, or else by its process id. The
// byte lag is what has been sent but not yet replayed; it is left NULL while this server is itself
// in recovery.
constexpr std::string_view kReplicas =
    "SELECT COALESCE(NULLIF(application_name, ''), client_addr::text, pid::text), state::text, sync_state::text, "
    "CASE WHEN pg_is_in_recovery() THEN NULL ELSE pg_wal_lsn_diff(sent_lsn, replay_lsn)::bigint END, "
    "replay_lag::text, client_addr::text, usename::text FROM pg_stat_replication ORDER BY 1";
// pg_current_wal_lsn() raises an error during recovery, so the CASE has to stay around it. A slot
// that has reserved no WAL has a NULL restart_lsn and therefore no lag. The empty strings for
// plugin and database are dropped again by read_slot.
constexpr std::string_view kSlots =
    "SELECT slot_name::text, slot_type::text, active, CASE WHEN pg_is_in_recovery() THEN NULL ELSE "
    "pg_wal_lsn_diff(pg_current_wal_lsn(), restart_lsn)::bigint END, COALESCE(plugin::text, ''), "
    "COALESCE(database::text, '') FROM pg_replication_slots ORDER BY 1";
constexpr std::string_view kWalReceiver =
    "SELECT status::text, sender_host::text, sender_port::bigint, EXTRACT(EPOCH FROM (now() - "
    "latest_end_time))::bigint FROM pg_stat_wal_receiver";

// An empty result yields one shared empty row, so callers needn't test for it. Otherwise the
// reference points into the given vector, which must outlive it; the callers hold the result in a
// local variable for that reason.
const ResultRow& first_row(const std::vector<ResultRow>& rows) {
  static const ResultRow kEmpty;
  return rows.empty() ? kEmpty : rows.front();
}

// The number stays in the server's own unit and isn't multiplied out: 8192 with unit kB reads
// "8192 (kB)". A setting without a unit gets no parentheses.
std::string setting_value(const ResultRow& row) {
  std::string value = text_or_empty(cell_at(row, 1));
  if (std::optional<std::string> unit = json_as_non_blank(cell_at(row, 2))) value += fmt::format(" ({})", *unit);
  return value;
}

// Session ids in the blocker text, which the server joins with commas; "0"
// is no session.
std::vector<std::string> blocking_ids(const nlohmann::json& cell) {
  std::vector<std::string> ids;
  const std::string text = text_or_empty(cell);
  std::string piece;
  // Clearing happens even when the piece is dropped, or a skipped "0" would run into the next id.
  // "0,412" thus gives just 412. pg_blocking_pids reports 0 for a lock held by a prepared
  // transaction.
  auto flush = [&] {
    if (!piece.empty() && piece != "0") ids.push_back(piece);
    piece.clear();
  };
  for (char byte : text) {
    if (is_ascii_letter(byte) || is_ascii_digit(byte)) {
      piece.push_back(byte);
    } else {
      flush();
    }
  }
  // The last id has no separator after it, so the loop alone would lose it.
  flush();
  return ids;
}

// The cell numbers follow the column order of kSessionActivity and must change together with it.
SessionActivity read_activity(const ResultRow& row) {
  SessionActivity session;
  session.id = text_or_empty(cell_at(row, 0));
  session.user = json_as_text(cell_at(row, 1));
  session.host = json_as_text(cell_at(row, 2));
  session.database = json_as_text(cell_at(row, 3));
  session.state = json_as_text(cell_at(row, 4));
  session.duration_secs = json_as_i64(cell_at(row, 5));
  session.query = json_as_non_blank(cell_at(row, 6));
  session.wait = json_as_non_blank(cell_at(row, 7));
  session.blocked_by = blocking_ids(cell_at(row, 8));
  session.xact_age_secs = json_as_i64(cell_at(row, 9));
  session.application = json_as_non_blank(cell_at(row, 10));
  session.client = json_as_non_blank(cell_at(row, 11));
  // The server knows a client's host name only when log_hostname is on, so usually the address,
  // column 2, stands in.
  if (!session.client) session.client = json_as_text(cell_at(row, 2));
  return session;
}

// Milliseconds as the view counts them: numbers, or finite numeric texts.
std::optional<double> float_cell(const nlohmann::json& cell) {
  if (cell.is_number()) return cell.get<double>();
  if (!cell.is_string()) return std::nullopt;
  std::string_view text = trim_unicode_white_space(cell.get_ref<const std::string&>());
  // std::from_chars accepts a minus sign but no plus sign.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number: "12ms" stops early and is refused. std::from_chars also
  // parses "inf" and "nan", which is why the finite check is still needed after a successful
  // parse.
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

TopQuery read_top_query(const ResultRow& row) {
  TopQuery query;
  query.query = text_or_empty(cell_at(row, 0));
  query.calls = json_as_i64(cell_at(row, 1));
  query.total_ms = float_cell(cell_at(row, 2));
  query.mean_ms = float_cell(cell_at(row, 3));
  query.rows = json_as_i64(cell_at(row, 4));
  query.database = json_as_text(cell_at(row, 5));
  query.user = json_as_text(cell_at(row, 6));
  return query;
}

// Just the two column names and the optional WHERE are formatted in, all fixed texts from this
// function; the limit stays bound as $1. {0} appears twice so that the list is sorted by the same
// total it shows. The left joins keep statistics whose database or role has since been dropped,
// with a NULL name.
std::string top_statements_sql(bool exec_time_columns, bool this_database_only) {
  const std::string_view total = exec_time_columns ? "total_exec_time" : "total_time";
  const std::string_view mean = exec_time_columns ? "mean_exec_time" : "mean_time";
  return fmt::format(
      "SELECT st.query::text, st.calls::bigint, st.{0}::float8, st.{1}::float8, st.rows::bigint, d.datname::text, "
      "r.rolname::text FROM pg_stat_statements st LEFT JOIN pg_database d ON d.oid = st.dbid LEFT JOIN pg_roles r "
      "ON r.oid = st.userid{2} ORDER BY st.{0} DESC LIMIT $1",
      total, mean,
      this_database_only ? " WHERE st.dbid = (SELECT oid FROM pg_database WHERE datname = current_database())" : "");
}

// Column 2 prefers the live-row counter and falls back to reltuples, which is -1 for a table never
// analyzed, hence GREATEST. The last column gives reltuples again, but only if an ANALYZE is on
// record, so that the two can be compared. The relation kinds are plain tables, partitioned tables
// and materialized views. $1 occurs in the text only with one_table, so the caller must bind a
// parameter in exactly that case. The limit applies after sorting, so beyond 300 tables the
// smallest are cut.
std::string table_stats_sql(bool one_table) {
  return fmt::format(
      "SELECT n.nspname::text, c.relname::text, COALESCE(st.n_live_tup, GREATEST(c.reltuples, 0))::bigint, "
      "pg_total_relation_size(c.oid)::bigint, pg_relation_size(c.oid)::bigint, pg_indexes_size(c.oid)::bigint, "
      "st.n_dead_tup::bigint, st.last_vacuum::text, st.last_autovacuum::text, st.last_analyze::text, "
      "st.last_autoanalyze::text, st.seq_scan::bigint, st.idx_scan::bigint, c.oid::bigint, CASE WHEN "
      "COALESCE(st.last_analyze, st.last_autoanalyze) IS NOT NULL AND c.reltuples >= 0 THEN c.reltuples::bigint END "
      "FROM pg_class c JOIN "
      "pg_namespace n ON n.oid = c.relnamespace LEFT JOIN pg_stat_all_tables st ON st.relid = c.oid WHERE c.relkind "
      "IN ('r', 'p', 'm') AND {} {} ORDER BY pg_total_relation_size(c.oid) DESC, 1, 2 LIMIT 300",
      kPgUserSchemas, one_table ? "AND c.oid = to_regclass($1)" : "");
}

// The cells follow the select list of table_stats_sql. The oid sits at 13, so the analyzed row
// count is at 14.
TableStats read_table_stats(const ResultRow& row) {
  TableStats stats;
  stats.schema = json_as_text(cell_at(row, 0));
  stats.name = text_or_empty(cell_at(row, 1));
  stats.rows = json_as_i64(cell_at(row, 2));
  stats.total_bytes = json_as_i64(cell_at(row, 3));
  stats.table_bytes = json_as_i64(cell_at(row, 4));
  stats.index_bytes = json_as_i64(cell_at(row, 5));
  stats.dead_rows = json_as_i64(cell_at(row, 6));
  stats.last_vacuum = json_as_text(cell_at(row, 7));
  stats.last_autovacuum = json_as_text(cell_at(row, 8));
  stats.last_analyze = json_as_text(cell_at(row, 9));
  stats.last_autoanalyze = json_as_text(cell_at(row, 10));
  stats.seq_scans = json_as_i64(cell_at(row, 11));
  stats.index_scans = json_as_i64(cell_at(row, 12));
  // The counters also take in changes made before that ANALYZE but reported after it (a load's
  // statistics flushed late), so neither figure wins: both are shown when they differ.
  if (auto analyzed = json_as_i64(cell_at(row, 14)); analyzed && analyzed != stats.rows) stats.analyzed_rows = analyzed;
  return stats;
}

IndexUsage read_index_usage(const ResultRow& row) {
  IndexUsage usage;
  usage.name = text_or_empty(cell_at(row, 0));
  usage.bytes = json_as_i64(cell_at(row, 1));
  usage.scans = json_as_i64(cell_at(row, 2));
  usage.unique = json_as_bool(cell_at(row, 3));
  usage.primary = json_as_bool(cell_at(row, 4));
  usage.definition = json_as_text(cell_at(row, 5));
  return usage;
}

// A missing text stays missing instead of becoming a bare prefix, which lets join_dot_parts leave
// that part out. For example, "async" with the suffix " standby" gives "async standby".
std::optional<std::string> prefixed(std::string_view prefix, std::optional<std::string> text,
                                    std::string_view suffix = "") {
  if (!text) return std::nullopt;
  return fmt::format("{}{}{}", prefix, *text, suffix);
}

ReplicaLink read_replica(const ResultRow& row) {
  ReplicaLink link{text_or_empty(cell_at(row, 0)), "replica"};
  link.state = json_as_non_blank(cell_at(row, 1));
  const std::optional<std::string> behind = byte_size_text(cell_at(row, 3));
  const std::optional<std::string> replay = json_as_non_blank(cell_at(row, 4));
  // Either measure can be missing: the byte distance is NULL in recovery, and the server clears
  // replay_lag once a standby has caught up and is idle. With neither, the lag stays unset.
  if (behind && replay) {
    link.lag = fmt::format("{} behind · replay lag {}", *behind, *replay);
  } else if (behind) {
    link.lag = *behind + " behind";
  } else if (replay) {
    link.lag = "replay lag " + *replay;
  }
  link.detail = join_dot_parts({prefixed("from ", json_as_non_blank(cell_at(row, 5))),
                                prefixed("user ", json_as_non_blank(cell_at(row, 6))),
                                prefixed("", json_as_non_blank(cell_at(row, 2)), " standby")});
  return link;
}

// The slot type, column 1, goes into the detail, and the active flag, column 2, becomes the state.
// A new physical slot that nobody uses gives "inactive", no lag and the detail "physical".
ReplicaLink read_slot(const ResultRow& row) {
  ReplicaLink link{text_or_empty(cell_at(row, 0)), "slot"};
  link.state = json_as_bool(cell_at(row, 2)) ? "active" : "inactive";
  // The distance from restart_lsn to the current position is WAL the server must keep for this
  // slot. It goes on growing while an unused slot holds it back.
  link.lag = prefixed("", byte_size_text(cell_at(row, 3)), " of WAL retained");
  link.detail =
      join_dot_parts({json_as_non_blank(cell_at(row, 1)), prefixed("plugin ", json_as_non_blank(cell_at(row, 4))),
                      prefixed("database ", json_as_non_blank(cell_at(row, 5)))});
  return link;
}

ReplicaLink read_source(const ResultRow& row) {
  const std::optional<std::string> host = json_as_non_blank(cell_at(row, 1));
  const std::optional<std::int64_t> port = json_as_i64(cell_at(row, 2));
  // The port is shown only together with a host: db1 and 5432 give "db1:5432", db1 alone gives
  // "db1", and without a host the name is "primary" whatever the port.
  std::string name = !host ? "primary" : port ? fmt::format("{}:{}", *host, *port) : *host;
  ReplicaLink link{std::move(name), "source"};
  link.state = json_as_non_blank(cell_at(row, 0));
  if (std::optional<std::int64_t> seconds = json_as_i64(cell_at(row, 3))) {
    link.lag = fmt::format("last message {} s ago", *seconds);
  }
  return link;
}

// Each query is passed with the reader that knows its column order, and the two must match. A
// failed query adds nothing, while links appended by earlier calls stay in the vector.
Result<void> append_links(PostgresConnection& connection, std::string_view sql,
                          ReplicaLink (*read_link)(const ResultRow&), std::vector<ReplicaLink>& links) {
  auto rows = pg_catalog_rows(connection, sql);
  if (!rows) return fail(std::move(rows).error());
  for (const ResultRow& row : *rows) links.push_back(read_link(row));
  return {};
}

}  // namespace

// Three queries run in turn, and the first that fails ends the call with its error, so a caller
// gets the full picture or none.
Result<ServerInfo> pg_server_info(PostgresConnection& connection) {
  auto overview = pg_catalog_rows(connection, kOverview);
  if (!overview) return fail(std::move(overview).error());
  const ResultRow& row = first_row(*overview);
  ServerInfo info;
  info.version = text_or_empty(cell_at(row, 0));
  info.started_at = json_as_text(cell_at(row, 1));
  info.uptime_secs = json_as_i64(cell_at(row, 2));
  if (json_as_bool(cell_at(row, 3)))
    info.notes.emplace_back("This server is a replica (in recovery): it is read-only.");
  if (auto database = json_as_text(cell_at(row, 5))) info.notes.push_back("Current database: " + *database);

  auto databases = pg_catalog_rows(connection, kDatabaseSizes);
  if (!databases) return fail(std::move(databases).error());
  for (const ResultRow& database : *databases) {
    // A row without a name is skipped, but one without a size is kept, since that means a database
    // this role may not measure.
    if (auto name = json_as_text(cell_at(database, 0))) {
      info.databases.push_back(DatabaseSize{std::move(*name), json_as_i64(cell_at(database, 1))});
    }
  }

  auto settings = pg_catalog_rows(connection, kChangedSettings);
  if (!settings) return fail(std::move(settings).error());
  info.settings.reserve(settings->size());
  for (const ResultRow& setting : *settings) {
    info.settings.push_back(ServerSetting{text_or_empty(cell_at(setting, 0)), setting_value(setting),
                                          json_as_text(cell_at(setting, 3)), json_as_text(cell_at(setting, 4))});
  }
  return info;
}

Result<std::vector<SessionActivity>> pg_server_sessions(PostgresConnection& connection) {
  auto rows = pg_catalog_rows(connection, kSessionActivity);
  if (!rows) return fail(std::move(rows).error());
  std::vector<SessionActivity> sessions;
  sessions.reserve(rows->size());
  for (const ResultRow& row : *rows) sessions.push_back(read_activity(row));
  return sessions;
}

// Statistics that are missing or can't be read are no error: the reply succeeds with available
// false and a note telling the user what to do. Only a failure of the probe itself is returned as
// an error.
Result<TopQueriesReply> pg_statement_statistics(PostgresConnection& connection, std::uint64_t limit,
                                                bool this_database_only) {
  TopQueriesReply reply{std::string(kStatementsSource), false, std::nullopt, {}};
  auto probe = pg_catalog_rows(connection, kStatementsProbe);
  if (!probe) return fail(std::move(probe).error());
  const ResultRow& row = first_row(*probe);
  if (!json_as_bool(cell_at(row, 0))) {
    reply.note = std::string(kStatementsMissing);
    return reply;
  }
  // PostgreSQL 15.4 reports 150004 and gets the new column names; 12.9 reports 120009 and gets the
  // old ones, as does a version that can't be read.
  const bool exec_time_columns = json_as_i64(cell_at(row, 1)).value_or(0) >= kExecTimeColumnsSince;
  // Clamping comes before the cast, so a huge unsigned limit becomes 200 and can't turn negative.
  // A limit of 0 becomes 1.
  const auto row_limit = static_cast<std::int64_t>(std::clamp<std::uint64_t>(limit, 1, kMaxStatements));
  auto rows = pg_catalog_rows(connection, top_statements_sql(exec_time_columns, this_database_only),
                              {pg_int8_param(row_limit)});
  // The probe has already shown that the view exists, so this failure concerns reading it, for
  // example a denied permission or a library that wasn't preloaded. The server's message goes into
  // the note.
  if (!rows) {
    reply.note = fmt::format(
        "pg_stat_statements is installed but can't be read ({}). It must be in shared_preload_libraries (then "
        "restart the server).",
        rows.error().message);
    return reply;
  }
  reply.available = true;
  reply.queries.reserve(rows->size());
  for (const ResultRow& statement : *rows) reply.queries.push_back(read_top_query(statement));
  return reply;
}

Result<std::vector<TableStats>> pg_table_stats(PostgresConnection& connection,
                                               const std::optional<std::string>& table) {
  // The vector holds a value exactly when table_stats_sql writes $1 into its text. The index query
  // further down binds the same vector.
  std::vector<PgParam> params;
  if (table) params.push_back(pg_text_param(*table));
  auto rows = pg_catalog_rows(connection, table_stats_sql(table.has_value()), params);
  if (!rows) return fail(std::move(rows).error());
  std::vector<TableStats> stats;
  stats.reserve(rows->size());
  for (const ResultRow& row : *rows) stats.push_back(read_table_stats(row));
  // Indexes are read for a single named table only, which spares the full listing a query per
  // table. An unknown name ends here with an empty success, and front() below relies on the list
  // not being empty.
  if (!table || stats.empty()) return stats;
  auto indexes = pg_catalog_rows(connection, kTableIndexes, params);
  if (!indexes) return fail(std::move(indexes).error());
  stats.front().indexes.reserve(indexes->size());
  for (const ResultRow& index : *indexes) stats.front().indexes.push_back(read_index_usage(index));
  return stats;
}

// Links are appended in a fixed order: connected replicas, slots, then the upstream source. An
// error in any of the queries discards what was gathered so far.
Result<ReplicationStatus> pg_replication_status(PostgresConnection& connection) {
  auto recovery = pg_catalog_rows(connection, kInRecovery);
  if (!recovery) return fail(std::move(recovery).error());
  const bool in_recovery = json_as_bool(cell_at(first_row(*recovery), 0));
  ReplicationStatus status;
  status.role = in_recovery ? "replica (in recovery)" : "primary";
  if (auto done = append_links(connection, kReplicas, read_replica, status.links); !done) {
    return fail(std::move(done).error());
  }
  if (auto done = append_links(connection, kSlots, read_slot, status.links); !done) {
    return fail(std::move(done).error());
  }
  // A primary has no WAL receiver to ask about. In recovery the view may still be empty, when no
  // receiver is running.
  if (in_recovery) {
    if (auto done = append_links(connection, kWalReceiver, read_source, status.links); !done) {
      return fail(std::move(done).error());
    }
  }
  // The note stands in for an empty list, so a single link of any kind is enough to leave it out.
  if (status.links.empty()) {
    status.notes.emplace_back(in_recovery ? "No WAL receiver is running."
                                          : "No replicas are connected and there are no replication slots.");
  }
  return status;
}

}  // namespace pelmar
