// The verbose plan of one call's statement, asked of the server once for
// every gate that judges it: each reads the same EXPLAIN (VERBOSE, FORMAT
// JSON). Kept for one call only: a plan outlives no catalog change.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "drivers/mod/driver.hpp"
#include "errors/app_error.hpp"

namespace pelmar {

class TaskRuntime;

// Plans parsed on one model of a catalog, by their text, for the calls
// after: the same text parses to the same value, and a read sent again (a
// data map's sample) plans to the same text while the catalog stands.
class ParsedPlans {
 public:
  std::shared_ptr<const nlohmann::json> find(std::string_view text) const;
  // A few are kept, the newest; a long plan is not.
  void keep(std::string_view text, std::shared_ptr<const nlohmann::json> parsed);

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::shared_ptr<const nlohmann::json>>> kept_;  // newest last
};

class StatementPlans {
 public:
  // Whether the database has casts, domains or type inputs of its own, as a
  // catalog the call confirms current says: the plan then doesn't ask.
  void know_type_code(bool type_code);
  // A catalog the call confirms current shows `sql` names no routine or
  // view: planning it runs none, and plan() doesn't ask the server first.
  void know_names_no_routine(std::string_view sql);
  // The plan of `sql` the read's own session asked with its begin, or the
  // error it answered: the gates judge by it and ask nothing more.
  void know_planned(std::string_view sql, Result<VerbosePlan> planned);
  // The plan of `sql`, with whether the database has such code: the one
  // asked before for the same text, or the server's now, once what planning
  // it could run is judged (confirm_planning_stays_inside; its refusal is
  // the answer). A plan known from the begin was judged before it.
  Result<VerbosePlan> plan(TaskRuntime& runtime, SqlDriver& driver, std::string_view sql,
                           std::chrono::milliseconds limit);
  bool holds(std::string_view sql) const;
  // The plan's JSON, parsed once for every gate that walks it (a discarded
  // value where it isn't JSON), and kept in `kept` where a caller gave one.
  std::shared_ptr<const nlohmann::json> parsed(const VerbosePlan& plan);
  void parse_into(ParsedPlans& kept);
  // The read's own session, inside its transaction: the gates' catalog
  // reads ask there, not on a session of their own.
  void read_on(SqlSession& session);
  SqlSession* read_session() const;

 private:
  SqlSession* read_session_ = nullptr;
  std::optional<bool> type_code_;
  std::string sql_;
  std::optional<Result<VerbosePlan>> plan_;
  std::optional<std::string> names_no_routine_;
  ParsedPlans* kept_parses_ = nullptr;
  std::string parsed_text_;
  std::shared_ptr<const nlohmann::json> parsed_;
};

}  // namespace pelmar
