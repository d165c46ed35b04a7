#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

#include "drivers/mod/driver_stubs.hpp"
#include "gate/read_tx/planning_model.hpp"

namespace pelmar {
namespace {

using nlohmann::json;

// A catalog row as the model's statements answer it: 13 cells.
ResultRow catalog_row(std::vector<json> cells) {
  cells.resize(13, nullptr);
  return cells;
}

// Answers the fingerprint, then the relations (with their sums last), then
// the routine code, each as one result set of `rows`.
class CatalogSession final : public StubSqlSession {
 public:
  explicit CatalogSession(std::vector<ResultRow> routine_code) : routine_code_(std::move(routine_code)) {}

 private:
  Result<void> do_run(std::string_view, ResultSender&) override { return {}; }  // SET LOCAL jit = off

  Result<void> do_run_with_params(std::string_view, const std::vector<ParamValue>&, ResultSender& sender) override {
    switch (calls_++) {
      case 0: answer(sender, {{json("100:105::16384:1700000000"), json("1/1")}}); break;
      case 1: answer(sender, {catalog_row({"sums", "2/2"})}); break;
      default: answer(sender, routine_code_);
    }
    return {};
  }

  static void answer(ResultSender& sender, std::vector<ResultRow> rows) {
    std::vector<ColumnBrief> columns;
    for (std::size_t at = 0; at < rows.front().size(); ++at)
      columns.push_back(ColumnBrief{"c" + std::to_string(at), "text"});
    sender.send(ResultEvent{ResultEvent::Columns{std::move(columns)}});
    sender.send(ResultEvent{ResultEvent::Rows{std::move(rows)}});
  }

  std::vector<ResultRow> routine_code_;
  int calls_ = 0;
};

ResultRow routine_row(int oid, const char* name, const char* kind, const char* body) {
  return catalog_row({"routine", std::string(name) + "(integer)", oid, 0, "public", name, "s", "plpgsql", "", "",
                      nullptr, body != nullptr ? json(body) : json(nullptr),
                      std::string("false,") + kind + ",false,false,false,false"});
}

// The statement reading a routine's facts, its types and an aggregate's
// parts has no order: a part met before its aggregate still counts.
TEST(PlanningModel, AnAggregatesPartsCountInAnyOrderOfTheRows) {
  const ResultRow aggregate = routine_row(16500, "total", "a", nullptr);
  const ResultRow step = routine_row(16501, "total_step", "f", "begin return 1; end");
  const ResultRow part = catalog_row({"aggregate part", "", 16500, 16501, "", "", "", ""});
  const std::vector<std::pair<const char*, std::vector<ResultRow>>> orders = {
      {"the aggregate first", {aggregate, part, step}},
      {"its part first", {part, step, aggregate}},
  };
  for (const auto& [name, rows] : orders) {
    CatalogSession session(rows);
    Result<std::shared_ptr<const PlanningModel>> model = planning_model_on(session, nullptr);
    ASSERT_TRUE(model) << name << ": " << model.error().message;
    const PlanningReach reach = planning_reach(**model, "select total(n) from t", {"total"}, {});
    const auto reached = [&](std::string_view routine) {
      return std::ranges::any_of(reach.routines,
                                 [&](const PlannedRoutine& each) { return each.facts.name == routine; });
    };
    EXPECT_TRUE(reached("total")) << name;
    EXPECT_TRUE(reached("total_step")) << name;
  }
}

}  // namespace
}  // namespace pelmar
