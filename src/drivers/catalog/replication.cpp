/*
 * Builds a replication status for MySQL/MariaDB and for SQL Server: one link per source, replica
 * or availability database, a role and notes for the user. Each reader first collects its links
 * from two listings and only then derives the role, because the role is worked out from the kinds
 * and states of those links. MySQL rows are read by column name, since names differ between
 * servers, while SQL Server rows are read by position from the fixed statements here. An
 * explanatory note is added at the end only when there are neither links nor notes.
 */
#include "drivers/catalog/replication.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "drivers/catalog/catalog_queries.hpp"
#include "records/server_info.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

// group_replica_link reads these columns by position, so their order must stay in step with it.
// The LEFT JOIN keeps replicas that have no state row; their state columns arrive as blanks, which
// are dropped when the parts are joined.
constexpr std::string_view kGroupReplicas =
    "SELECT ag.name, ar.replica_server_name, COALESCE(ars.role_desc, N''), COALESCE(ars.synchronization_health_desc, "
    "N''), COALESCE(ars.connected_state_desc, N''), ar.availability_mode_desc, ar.failover_mode_desc FROM "
    "sys.availability_groups ag JOIN sys.availability_replicas ar ON ar.group_id = ag.group_id LEFT JOIN "
    "sys.dm_hadr_availability_replica_states ars ON ars.replica_id = ar.replica_id ORDER BY ag.name, "
    "ar.replica_server_name";
// database_replica_link reads these columns by position: database, replica, state, send queue,
// redo queue.
constexpr std::string_view kDatabaseReplicas =
    "SELECT DB_NAME(drs.database_id), ar.replica_server_name, drs.synchronization_state_desc, "
    "drs.log_send_queue_size, drs.redo_queue_size FROM sys.dm_hadr_database_replica_states drs JOIN "
    "sys.availability_replicas ar ON ar.replica_id = drs.replica_id ORDER BY 1, 2";

// The text of a cell when it holds something besides white space; untrimmed.
std::optional<std::string> prefixed(std::string_view prefix, const std::optional<std::string>& text) {
  // An absent text stays absent, so join_dot_parts skips it and no bare prefix such as "channel "
  // is shown.
  if (!text) return std::nullopt;
  return fmt::format("{}{}", prefix, *text);
}

std::optional<std::string> lowered(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return unicode_lower(*text);
}

// Cells of one result row found by column name, ASCII case ignored.
class NamedRow {
 public:
  // Keeps references only, so the columns and the row must outlive this object. The readers below
  // build it as a temporary for a single call while the result is still held.
  NamedRow(const std::vector<std::string>& columns, const ResultRow& row) : columns_(columns), row_(row) {}

  // The first name when a column has it, else the second.
  const nlohmann::json& cell(std::string_view name, std::string_view fallback = {}) const {
    // Static because the function returns a reference, which must stay valid after the call.
    static const nlohmann::json kNull;
    for (std::string_view wanted : {name, fallback}) {
      // Without this, a call that gives no second name would go on to match a column whose name is
      // empty.
      if (wanted.empty()) continue;
      const auto found = std::ranges::find_if(
          columns_, [wanted](const std::string& column) { return equals_ignoring_ascii_case(column, wanted); });
      // A column that exists ends the search even when its cell is null; the second name is tried
      // only when no column has the first.
      if (found != columns_.end()) return cell_at(row_, static_cast<std::size_t>(found - columns_.begin()));
    }
    return kNull;
  }

 private:
  const std::vector<std::string>& columns_;
  const ResultRow& row_;
};

std::string host_port_name(std::string host, const std::optional<std::string>& port) {
  return port ? fmt::format("{}:{}", host, *port) : std::move(host);
}

// A null lag isn't zero: the server reports it so when it can't tell how far behind it is, and the
// text says that instead of a number. Last_Error wins over Last_IO_Error, which is shown only when
// the first is blank.
ReplicaLink mysql_source_link(const NamedRow& row) {
  const std::string host = json_as_text(row.cell("Source_Host", "Master_Host")).value_or("");
  ReplicaLink link{host_port_name(host, json_as_text(row.cell("Source_Port", "Master_Port"))), "source"};
  link.state =
      fmt::format("IO {} · SQL {}", json_as_text(row.cell("Replica_IO_Running", "Slave_IO_Running")).value_or(""),
                  json_as_text(row.cell("Replica_SQL_Running", "Slave_SQL_Running")).value_or(""));
  const std::optional<std::string> behind = json_as_text(row.cell("Seconds_Behind_Source", "Seconds_Behind_Master"));
  link.lag = behind ? fmt::format("{} s behind", *behind) : "not replicating (lag unknown)";
  std::optional<std::string> error = json_as_non_blank(row.cell("Last_Error"));
  if (!error) error = json_as_non_blank(row.cell("Last_IO_Error"));
  link.detail = join_dot_parts({prefixed("channel ", json_as_non_blank(row.cell("Channel_Name", "Connection_name"))),
                                prefixed("last error: ", error)});
  return link;
}

// A replica that doesn't report its host is listed with a blank one, so a placeholder keeps the
// entry visible, as in "(host not reported):3310".
ReplicaLink mysql_replica_link(const NamedRow& row) {
  const std::string host = json_as_non_blank(row.cell("Host")).value_or("(host not reported)");
  ReplicaLink link{host_port_name(host, json_as_text(row.cell("Port"))), "replica"};
  link.state = "connected";
  link.detail = prefixed("server id ", json_as_text(row.cell("Server_id")));
  return link;
}

// The first statement that succeeds, or the last one's error.
Result<CatalogResult> first_answer(SqlSession& session, std::string_view newer, std::string_view older) {
  // Any error leads to the older statement, not just a syntax error. When both fail, the caller
  // sees only the older one's message.
  if (auto answer = catalog_query(session, newer)) return answer;
  return catalog_query(session, older);
}

// A link's kind names the other end, so the role is the reverse: having a source makes this server
// a replica, and having a replica makes it a source.
std::string mysql_role(const std::vector<ReplicaLink>& links) {
  const auto has = [&links](std::string_view kind) {
    return std::ranges::any_of(links, [kind](const ReplicaLink& link) { return link.kind == kind; });
  };
  const bool source = has("source");
  const bool replica = has("replica");
  if (source && replica) return "replica and source";
  if (source) return "replica";
  if (replica) return "source";
  return "standalone";
}

ReplicaLink group_replica_link(const ResultRow& row) {
  ReplicaLink link{
      fmt::format("{} / {}", json_as_text(cell_at(row, 0)).value_or(""), json_as_text(cell_at(row, 1)).value_or("")),
      "availability replica"};
  // The role goes first because mssql_role looks for "primary" at the start of the lower-cased
  // state. Blank parts vanish: a blank role, "HEALTHY" and a blank connection give "healthy".
  link.state = lowered(join_dot_parts(
      {json_as_non_blank(cell_at(row, 2)), json_as_non_blank(cell_at(row, 3)), json_as_non_blank(cell_at(row, 4))}));
  link.detail = lowered(join_dot_parts({json_as_non_blank(cell_at(row, 5)), json_as_non_blank(cell_at(row, 6))}));
  return link;
}

// A queue of 0 is a real reading and shows as "0 KB"; only a cell without a number is left out.
std::optional<std::string> queue_text(std::string_view label, const nlohmann::json& cell) {
  const std::optional<std::int64_t> kilobytes = json_as_i64(cell);
  if (!kilobytes) return std::nullopt;
  return fmt::format("{} {} KB", label, *kilobytes);
}

ReplicaLink database_replica_link(const ResultRow& row) {
  ReplicaLink link{
      fmt::format("{} on {}", json_as_text(cell_at(row, 0)).value_or(""), json_as_text(cell_at(row, 1)).value_or("")),
      "availability database"};
  link.state = lowered(json_as_non_blank(cell_at(row, 2)));
  link.lag = join_dot_parts({queue_text("send queue", cell_at(row, 3)), queue_text("redo queue", cell_at(row, 4))});
  return link;
}

// One primary link is enough, whichever group it belongs to. Database links take no part in that
// test, but they do count as membership, since only an empty list means standalone.
std::string mssql_role(const std::vector<ReplicaLink>& links) {
  if (links.empty()) return "standalone (no availability group)";
  const bool primary = std::ranges::any_of(links, [](const ReplicaLink& link) {
    return link.kind == "availability replica" && link.state && link.state->starts_with("primary");
  });
  return primary ? "availability group primary" : "availability group member";
}

}  // namespace

// Only absent parts are skipped. An empty string counts as present and would leave a dangling
// separator, so blank cells must be turned into none beforehand.
std::optional<std::string> join_dot_parts(std::initializer_list<std::optional<std::string>> parts) {
  std::optional<std::string> joined;
  for (const std::optional<std::string>& part : parts) {
    if (!part) continue;
    joined = joined ? *joined + " · " + *part : *part;
  }
  return joined;
}

ReplicationStatus mysql_replication_status(SqlSession& session) {
  ReplicationStatus status;
  auto sources = first_answer(session, "SHOW REPLICA STATUS", "SHOW SLAVE STATUS");
  if (sources) {
    for (const ResultRow& row : sources->rows)
      status.links.push_back(mysql_source_link(NamedRow(sources->columns, row)));
  } else {
    // The reader goes on after this: the replicas may still be listed, and the note records why
    // the sources are missing.
    status.notes.push_back(
        fmt::format("The replica status can't be read here ({}); it needs the REPLICATION CLIENT privilege.",
                    sources.error().message));
  }
  if (auto replicas = first_answer(session, "SHOW REPLICAS", "SHOW SLAVE HOSTS")) {
    for (const ResultRow& row : replicas->rows) {
      status.links.push_back(mysql_replica_link(NamedRow(replicas->columns, row)));
    }
  }
  status.role = mysql_role(status.links);
  // The notes are checked too, because after a refused status read it isn't known whether the
  // server has a source.
  if (status.links.empty() && status.notes.empty()) {
    status.notes.emplace_back("This server doesn't replicate from a source and no replicas are registered.");
  }
  return status;
}

ReplicationStatus mssql_replication_status(SqlSession& session) {
  ReplicationStatus status;
  if (auto groups = catalog_rows(session, kGroupReplicas)) {
    for (const ResultRow& row : *groups) status.links.push_back(group_replica_link(row));
  } else {
    status.notes.push_back(fmt::format("Availability groups can't be read here ({}).", groups.error().message));
  }
  // A refusal here adds no note; the group links read above stand by themselves.
  if (auto databases = catalog_rows(session, kDatabaseReplicas)) {
    for (const ResultRow& row : *databases) status.links.push_back(database_replica_link(row));
  }
  status.role = mssql_role(status.links);
  // A refused group read has already left a note, so the claim that there is no group is made only
  // when that read succeeded.
  if (status.links.empty() && status.notes.empty()) {
    status.notes.emplace_back("This server is in no availability group.");
  }
  return status;
}

}  // namespace pelmar
