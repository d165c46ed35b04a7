// The replies of the server-operations commands that are not engine records:
// the server panel's overview and a measured plan. Written only.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "records/record_fields.hpp"
#include "records/server_info.hpp"

namespace pelmar {

// The overview with its replication status; exactly one of `replication`
// and `replication_note` is present.
struct ServerOverview {
  ServerInfo info;
  std::optional<ReplicationStatus> replication{};
  std::optional<std::string> replication_note{};

  static constexpr std::string_view kRecordName = "ServerOverview";
  static constexpr auto record_fields() {
    return std::tuple{record::required("info", &ServerOverview::info),
                      record::optional("replication", &ServerOverview::replication),
                      record::optional("replicationNote", &ServerOverview::replication_note)};
  }
  bool operator==(const ServerOverview&) const = default;
};

enum class PlanFormat { pgJson, mysqlTree, mariadbJson, mssqlXml };
constexpr auto enum_names(PlanFormat) {
  return std::array<std::string_view, 4>{"pgJson", "mysqlTree", "mariadbJson", "mssqlXml"};
}

// What a run of a statement under EXPLAIN ANALYZE (or SQL Server's
// statistics) reports.
struct MeasuredPlan {
  PlanFormat format = PlanFormat::pgJson;
  std::string plan{};
  std::vector<std::string> messages{};  // in arrival order
  std::string statement{};              // as measured
  std::string query{};                  // what was sent to measure it
  std::uint64_t elapsed_ms = 0;
  bool on_tab_session = false;
  std::optional<std::uint64_t> result_rows{};  // SQL Server only: the statement's own rows

  static constexpr std::string_view kRecordName = "MeasuredPlan";
  static constexpr auto record_fields() {
    return std::tuple{record::required("format", &MeasuredPlan::format),
                      record::required("plan", &MeasuredPlan::plan),
                      record::required("messages", &MeasuredPlan::messages),
                      record::required("statement", &MeasuredPlan::statement),
                      record::required("query", &MeasuredPlan::query),
                      record::required("elapsedMs", &MeasuredPlan::elapsed_ms),
                      record::required("onTabSession", &MeasuredPlan::on_tab_session),
                      record::optional("resultRows", &MeasuredPlan::result_rows)};
  }
  bool operator==(const MeasuredPlan&) const = default;
};

}  // namespace pelmar
