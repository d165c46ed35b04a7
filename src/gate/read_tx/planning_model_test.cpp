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

// The snapshot and identity the model is read at: database 16384 of the
// server started then, as the login "pelmar".
constexpr std::string_view kModelSnapshot = "100:105::16384:1700000000:pelmar";

// Answers the fingerprint, then the relations (with their sums last), then
// the routine code, each as one result set of `rows`.
class CatalogSession final : public StubSqlSession {
 public:
  explicit CatalogSession(std::vector<ResultRow> routine_code) : routine_code_(std::move(routine_code)) {}

 private:
  Result<void> do_run(std::string_view, ResultSender&) override { return {}; }  // SET LOCAL jit = off

  Result<void> do_run_with_params(std::string_view, const std::vector<ParamValue>&, ResultSender& sender) override {
    switch (calls_++) {
      case 0: answer(sender, {{json(kModelSnapshot), json("1/1")}}); break;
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

// A transaction whose begin asked the catalog's snapshot along; any
// statement sent on it fails.
class BegunSession final : public StubSqlSession {
 public:
  explicit BegunSession(std::string snapshot) : snapshot_(std::move(snapshot)) {}

 private:
  std::optional<BeginAlong> do_along_with_begin() const override {
    return BeginAlong{catalog_snapshot_sql(), {snapshot_}, {}};
  }

  std::string snapshot_;
};

// The hidden-column catalog's sums, read at a snapshot of the same database
// and server, are the model's version there for the login it was read as;
// sums of another database, or a begin at another snapshot, vouch for
// nothing and the version is read.
TEST(PlanningModel, SumsAnotherGateReadAreItsVersionAtTheirSnapshotOnly) {
  StubSqlDriver driver;
  CatalogSession reading({routine_row(16500, "f", "f", "begin return 1; end")});
  Result<std::shared_ptr<const PlanningModel>> model = planning_model_on(reading, nullptr);
  ASSERT_TRUE(model) << model.error().message;
  driver.kept_knowledge().put(*model);
  struct Case {
    const char* name;
    std::string_view sums_at;
    std::string_view begun_at;
    std::optional<std::string> version;  // none: it asks the server
  };
  const Case cases[] = {
      {"the same snapshot", "200:210::16384:1700000000", "200:210::16384:1700000000", "16384:1700000000:pelmar|3/3"},
      {"a begin after a commit", "200:210::16384:1700000000", "200:211::16384:1700000000", std::nullopt},
      {"another database", "300:310::99999:1700000000", "300:310::99999:1700000000", std::nullopt},
      {"another server start", "400:410::16384:1800000000", "400:410::16384:1800000000", std::nullopt},
  };
  for (const Case& test : cases) {
    kept_model_saw_sums(driver, test.sums_at, "3/3");
    BegunSession session{std::string(test.begun_at)};
    const Result<std::string> version = catalog_version_on(session, **model);
    if (test.version) {
      ASSERT_TRUE(version) << test.name << ": " << version.error().message;
      EXPECT_EQ(*version, *test.version) << test.name;
    } else {
      EXPECT_FALSE(version) << test.name << ": " << *version;
    }
  }
}

}  // namespace
}  // namespace pelmar
