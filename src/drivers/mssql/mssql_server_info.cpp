// The SQL Server session's overview, sessions, plan-cache statistics and
// table statistics.
#include "drivers/mssql/mssql_server_info.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "drivers/catalog/catalog_queries.hpp"
#include "drivers/mssql/mssql_session.hpp"
#include "drivers/mssql/mssql_session_sql.hpp"
#include "records/server_info.hpp"
#include "records/server_records.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

// Upper bound on the number of statements do_statement_statistics asks the server for.
constexpr std::uint64_t kMaxStatements = 200;

// Defaults are kept as text because mssql_setting_row compares them character by character with
// the value in use: "0" equals "0", but "00" would count as changed.
struct WatchedSetting {
  std::string_view name;
  std::string_view default_value;
};

// Server settings worth showing once they leave their defaults.
constexpr std::array<WatchedSetting, 27> kWatchedSettings{{
    {"max degree of parallelism", "0"},
    {"cost threshold for parallelism", "5"},
    {"max server memory (MB)", "2147483647"},
    {"min server memory (MB)", "0"},
    {"optimize for ad hoc workloads", "0"},
    {"xp_cmdshell", "0"},
    {"clr enabled", "0"},
    {"backup compression default", "0"},
    {"fill factor (%)", "0"},
    {"remote admin connections", "0"},
    {"max worker threads", "0"},
    {"Ad Hoc Distributed Queries", "0"},
    {"Database Mail XPs", "0"},
    {"Ole Automation Procedures", "0"},
    {"contained database authentication", "0"},
    {"cross db ownership chaining", "0"},
    {"blocked process threshold (s)", "0"},
    {"remote access", "1"},
    {"user connections", "0"},
    {"priority boost", "0"},
    {"lightweight pooling", "0"},
    {"network packet size (B)", "4096"},
    {"recovery interval (min)", "0"},
    {"default trace enabled", "1"},
    {"show advanced options", "0"},
    {"max text repl size (B)", "65536"},
    {"query wait (s)", "-1"},
}};

// Reads an empty result as a row without cells. The row is static because a reference is returned,
// which must not point into a local; for the same reason `rows` must outlive the result.
const nlohmann::json& first_row_cell(const std::vector<ResultRow>& rows, std::size_t index) {
  static const ResultRow kNoRow;
  return cell_at(rows.empty() ? kNoRow : rows.front(), index);
}

// None for NULL and for a text that is only white space.
std::optional<std::string> present_text(const ResultRow& row, std::size_t index) {
  // Trimming serves only the test: a text with other characters is returned with its outer white
  // space intact.
  auto text = json_as_text(cell_at(row, index));
  if (!text || trim_unicode_white_space(*text).empty()) return std::nullopt;
  return text;
}

// Optional detail: when the query fails or gives no row, both fields stay as they were and the
// overview goes on without them.
void read_start_time(SqlSession& session, ServerInfo& info) {
  auto rows = catalog_rows(session, mssql_sql::kInfoStartTime);
  if (!rows || rows->empty()) return;
  info.started_at = json_as_text(cell_at(rows->front(), 0));
  info.uptime_secs = json_as_i64(cell_at(rows->front(), 1));
}

Result<void> read_database_sizes(SqlSession& session, ServerInfo& info) {
  auto rows = catalog_rows(session, mssql_sql::kInfoDatabaseSizes);
  // Only a failed size query leads to the names query, not an empty result. Both feed the loop
  // below, so the name must be in column 0 of each. If both fail, the second error is the one
  // returned.
  if (!rows) rows = catalog_rows(session, mssql_sql::kInfoDatabaseNames);
  if (!rows) return fail(std::move(rows).error());
  for (const ResultRow& row : *rows) {
    // A row without a name is skipped, while a missing size still keeps the database in the list.
    if (auto name = json_as_text(cell_at(row, 0))) {
      info.databases.push_back(DatabaseSize{std::move(*name), json_as_i64(cell_at(row, 1))});
    }
  }
  return {};
}

// Adds one note, or none when the query fails or is empty; like the start time, this can't fail
// the overview.
void read_database_options(SqlSession& session, ServerInfo& info) {
  auto rows = catalog_rows(session, mssql_sql::kInfoDatabaseOptions);
  if (!rows || rows->empty()) return;
  const ResultRow& row = rows->front();
  // Column 2 is a flag worded here as on or off; column 3 is already text, lowered so that "ON"
  // matches that wording.
  info.notes.push_back(fmt::format(
      "Database: compatibility level {}, recovery model {}, read committed snapshot {}, snapshot isolation {}",
      text_or_empty(row, 0), text_or_empty(row, 1), json_as_bool(cell_at(row, 2)) ? "on" : "off",
      ascii_lowered(text_or_empty(row, 3))));
}

// Cells are read by position, so the order must follow the select list of kServerSessions. Fields
// read with present_text treat a blank text as absent.
SessionActivity read_session_activity(const ResultRow& row) {
  SessionActivity session;
  session.id = text_or_empty(row, 0);
  session.user = json_as_text(cell_at(row, 1));
  session.host = json_as_text(cell_at(row, 2));
  session.database = json_as_text(cell_at(row, 3));
  session.state = json_as_text(cell_at(row, 4));
  session.duration_secs = json_as_i64(cell_at(row, 5));
  session.query = present_text(row, 6);
  session.wait = present_text(row, 7);
  // The query gives one blocker per session, so the list holds one entry or stays empty.
  if (auto blocker = present_text(row, 8)) session.blocked_by.push_back(std::move(*blocker));
  session.xact_age_secs = json_as_i64(cell_at(row, 9));
  session.application = present_text(row, 10);
  session.client = present_text(row, 11);
  return session;
}

TopQuery read_top_query(const ResultRow& row) {
  TopQuery query;
  // The copy into std::string is made within this statement, because the trimmed view may point
  // into a temporary that ends with it.
  query.query = std::string(trim_unicode_white_space(text_or_empty(row, 0)));
  query.calls = json_as_i64(cell_at(row, 1));
  query.total_ms = json_as_f64(cell_at(row, 2));
  query.mean_ms = json_as_f64(cell_at(row, 3));
  query.rows = json_as_i64(cell_at(row, 4));
  query.database = json_as_text(cell_at(row, 5));
  return query;
}

// Serves both the main and the fallback statement of do_table_stats, so a change to the column
// order must be made in both and here.
TableStats read_table_stats(const ResultRow& row) {
  TableStats stats;
  stats.schema = json_as_text(cell_at(row, 0));
  stats.name = text_or_empty(row, 1);
  stats.rows = json_as_i64(cell_at(row, 2));
  stats.total_bytes = json_as_i64(cell_at(row, 3));
  stats.table_bytes = json_as_i64(cell_at(row, 4));
  stats.index_bytes = json_as_i64(cell_at(row, 5));
  stats.last_analyze = json_as_text(cell_at(row, 6));
  stats.seq_scans = json_as_i64(cell_at(row, 7));
  stats.index_scans = json_as_i64(cell_at(row, 8));
  return stats;
}

IndexUsage read_index_usage(const ResultRow& row) {
  IndexUsage usage;
  usage.name = text_or_empty(row, 0);
  usage.unique = json_as_bool(cell_at(row, 1));
  usage.primary = json_as_bool(cell_at(row, 2));
  usage.bytes = json_as_i64(cell_at(row, 3));
  usage.scans = json_as_i64(cell_at(row, 4));
  // The index type stands in for a definition: "CLUSTERED" is stored as "clustered", and no type
  // leaves the field unset.
  if (auto type = json_as_text(cell_at(row, 5))) usage.definition = ascii_lowered(*type);
  return usage;
}

}  // namespace

// Returns a setting only if it left its listed default or its configured value is not yet in use.
// For "max server memory (MB)" with 4096 configured and 2147483647 in use, the default still holds
// but the change is pending, so it is returned. A name not in the list has no default and can
// appear only as pending.
std::optional<ServerSetting> mssql_setting_row(std::string_view name, std::string_view configured,
                                               std::string_view in_use) {
  const auto watched = std::find_if(kWatchedSettings.begin(), kWatchedSettings.end(), [&](const WatchedSetting& row) {
    return equals_ignoring_ascii_case(row.name, name);
  });
  std::optional<std::string> default_value;
  if (watched != kWatchedSettings.end()) default_value = std::string(watched->default_value);
  const bool differs = default_value && in_use != *default_value;
  const bool pending = configured != in_use;
  if (!differs && !pending) return std::nullopt;
  // The value shown is the one in use. `default_value` is moved from here, so `differs` has to be
  // computed before.
  ServerSetting setting{std::string(name), std::string(in_use), std::move(default_value)};
  if (pending) setting.source = fmt::format("configured {}, not yet in use (RECONFIGURE / restart)", configured);
  return setting;
}

// The filter is added only for one table and needs that table's name bound as a parameter;
// do_table_stats derives both from the same optional, which keeps them in step.
std::string mssql_table_stats_sql(bool one_table) {
  return fmt::format(mssql_sql::kTableStatsTemplate, mssql_sql::kTableStatsDate, mssql_sql::kTableStatsUsage,
                     one_table ? mssql_sql::kTableStatsFilter : "");
}

// Leaves out the usage fragment that the main statement includes, and takes the same parameters.
std::string mssql_table_stats_fallback_sql(bool one_table) {
  return fmt::format(mssql_sql::kTableStatsFallbackTemplate, mssql_sql::kTableStatsDate,
                     one_table ? mssql_sql::kTableStatsFilter : "");
}

// The version, database and settings reads are required, and a failure of any ends the call with
// its error. The start time and database options only add detail.
Result<ServerInfo> MssqlSession::do_server_info() {
  auto version = catalog_rows(*this, mssql_sql::kInfoVersion);
  if (!version) return fail(std::move(version).error());
  ServerInfo info;
  // The cells are not used in column order: columns 0, 1, 2 holding a, b, c give "SQL Server a c
  // (b)".
  info.version = fmt::format("SQL Server {} {} ({})", json_as_text(first_row_cell(*version, 0)).value_or(""),
                             json_as_text(first_row_cell(*version, 2)).value_or(""),
                             json_as_text(first_row_cell(*version, 1)).value_or(""));
  if (auto database = json_as_text(first_row_cell(*version, 3))) info.notes.push_back("Current database: " + *database);
  read_start_time(*this, info);
  if (auto sizes = read_database_sizes(*this, info); !sizes) return fail(std::move(sizes).error());
  auto settings = catalog_rows(*this, mssql_sql::kInfoSettings);
  if (!settings) return fail(std::move(settings).error());
  for (const ResultRow& row : *settings) {
    auto name = json_as_text(cell_at(row, 0));
    if (!name) continue;
    // Column 1 is the configured value and column 2 the one in use; swapping them would compare
    // the wrong value with the default.
    if (auto setting = mssql_setting_row(*name, text_or_empty(row, 1), text_or_empty(row, 2))) {
      info.settings.push_back(std::move(*setting));
    }
  }
  read_database_options(*this, info);
  return info;
}

Result<std::vector<SessionActivity>> MssqlSession::do_server_sessions() {
  auto rows = catalog_rows(*this, mssql_sql::kServerSessions);
  if (!rows) return fail(std::move(rows).error());
  std::vector<SessionActivity> sessions;
  for (const ResultRow& row : *rows) sessions.push_back(read_session_activity(row));
  return sessions;
}

// The plan cache is the server's: every scope reads it whole.
Result<TopQueryReport> MssqlSession::do_statement_statistics(std::uint64_t limit, StatementScope) {
  // The source is set before the query, so a report whose read failed still names it.
  TopQueryReport report;
  report.source = "sys.dm_exec_query_stats (plan cache)";
  // A limit of 0 becomes 1 and 500 becomes 200. Clamping comes before the cast, so a huge unsigned
  // limit can't turn negative.
  const auto wanted = static_cast<std::int64_t>(std::clamp<std::uint64_t>(limit, 1, kMaxStatements));
  auto rows = catalog_rows(*this, mssql_sql::kStatementStatistics, {wanted});
  // A failed read is still a successful Result: the reason goes into the note and `available` is
  // not set, so callers must look at that flag rather than at the Result alone.
  if (!rows) {
    report.note =
        fmt::format("The plan cache statistics can't be read ({}); they need VIEW SERVER STATE.", rows.error().message);
    return report;
  }
  report.available = true;
  report.note = "Statements still in the plan cache since it was last cleared; their text is not normalized.";
  for (const ResultRow& row : *rows) report.queries.push_back(read_top_query(row));
  return report;
}

Result<std::vector<TableStats>> MssqlSession::do_table_stats(const std::optional<std::string>& table) {
  // The caller names the table as OBJECT_ID reads it ("[schema].[name]"),
  // so the text is bound unchanged.
  std::vector<ParamValue> params;
  if (table) params.emplace_back(*table);
  auto rows = catalog_rows(*this, mssql_table_stats_sql(table.has_value()), params);
  // Any failure of the main statement leads to the simpler one with the same parameters; if that
  // fails too, its error is returned.
  if (!rows) rows = catalog_rows(*this, mssql_table_stats_fallback_sql(table.has_value()), params);
  if (!rows) return fail(std::move(rows).error());
  std::vector<TableStats> tables;
  for (const ResultRow& row : *rows) tables.push_back(read_table_stats(row));
  // Index figures are read only for a single named table. The empty test also protects the front()
  // below when the name matched nothing.
  if (!table || tables.empty()) return tables;
  // Index figures only add detail: without them the table's still stand.
  if (auto indexes = catalog_rows(*this, mssql_sql::kTableIndexUsage, params)) {
    for (const ResultRow& row : *indexes) tables.front().indexes.push_back(read_index_usage(row));
  }
  return tables;
}

}  // namespace pelmar
