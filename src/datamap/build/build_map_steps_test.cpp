// What each build step leaves when the database fails it or does not answer
// in time, the table cap, and the merge rules, on a stub driver.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "datamap/build/build_map.hpp"
#include "dispatch/task_runtime.hpp"
#include "drivers/mod/driver_stubs.hpp"
#include "gate/redact/redaction_policy.hpp"

namespace pelmar {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kSecretError =
    "could not connect to server: postgresql://app:hunter2@db.example/shop refused\nDETAIL: second line";

class SlowSession : public StubSqlSession {
 private:
  Result<void> do_run(std::string_view, ResultSender&) override {
    std::this_thread::sleep_for(400ms);
    return fail(stub_refusal("run"));
  }
};

// Lists the given tables; sessions fail with `session_error`, or answer too late when `slow`.
class ListingDriver : public StubSqlDriver {
 public:
  ListingDriver(std::vector<TableInfo> tables, std::string session_error, bool slow = false)
      : StubSqlDriver(SqlEngine::postgres), tables_(std::move(tables)), error_(std::move(session_error)), slow_(slow) {}
  Result<std::vector<TableInfo>> list_tables() override {
    if (list_delay_ > 0ms) std::this_thread::sleep_for(list_delay_);
    if (list_error_) return fail(*list_error_);
    return tables_;
  }
  Result<std::unique_ptr<SqlSession>> open_session() override {
    if (slow_) return std::unique_ptr<SqlSession>(std::make_unique<SlowSession>());
    return fail(AppError::query(error_));
  }
  std::chrono::milliseconds list_delay_{0};
  std::optional<AppError> list_error_;

 private:
  std::vector<TableInfo> tables_;
  std::string error_;
  bool slow_;
};

TableInfo table(std::optional<std::string> schema, std::string name) {
  return TableInfo{std::move(schema), std::move(name), TableKind::table};
}

class BuildSteps : public ::testing::Test {
 protected:
  Result<DataMap> build(std::shared_ptr<SqlDriver> driver, BuildOptions options = {}) {
    options.step_limit = 150ms;
    BuildInputs inputs;
    inputs.driver = std::move(driver);
    inputs.config = &config_;
    inputs.policy = &policy_;
    inputs.engine = Engine::postgres;
    inputs.options = options;
    return build_map(runtime_, inputs);
  }

  TaskRuntime runtime_{2, 2};
  ConnectionConfig config_;
  RedactionPolicy policy_;
};

TEST_F(BuildSteps, FailedStepsLeaveOneMaskedFirstLineEachAndTheMapStillComes) {
  const auto map =
      build(std::make_shared<ListingDriver>(std::vector{table("public", "orders")}, std::string(kSecretError)));
  ASSERT_TRUE(map) << map.error().message;
  ASSERT_EQ(map->nodes.size(), 1U);
  EXPECT_EQ(map->nodes[0].row_estimate, std::nullopt);
  const std::vector<std::string> labels = {"row and size estimates", "column list", "foreign keys",
                                           "lineage of views, routines and triggers", "statement statistics"};
  ASSERT_EQ(map->notes.size(), labels.size()) << testing::PrintToString(map->notes);
  for (std::size_t index = 0; index < labels.size(); ++index) {
    const std::string& note = map->notes[index];
    EXPECT_TRUE(note.starts_with(labels[index] + " unavailable: could not connect to server: ")) << note;
    EXPECT_EQ(note.find("hunter2"), std::string::npos) << note;
    EXPECT_EQ(note.find("second line"), std::string::npos) << note;
  }
}

// A map whose steps failed (the server ended the session mid-build) tells
// its failed steps from the notes a whole map has too.
TEST_F(BuildSteps, FailedStepsAreToldFromOtherNotes) {
  const auto partial = build(std::make_shared<ListingDriver>(std::vector{table("public", "orders")}, "terminated"));
  ASSERT_TRUE(partial) << partial.error().message;
  EXPECT_EQ(failed_step_notes(*partial), partial->notes);
  EXPECT_EQ(failed_step_notes(*partial).size(), 5U);
  const auto late = build(std::make_shared<ListingDriver>(std::vector{table("public", "orders")}, "", true));
  ASSERT_TRUE(late);
  const std::vector<std::string> late_failed = failed_step_notes(*late);
  EXPECT_NE(std::ranges::find(late_failed, "column list timed out after 30 s"), late_failed.end());
  DataMap whole;
  whole.notes = {"no foreign keys are declared", "statement statistics are off: not collected on this server",
                 "column list of the archive was read",
                 "statement statistics unavailable: Statement statistics isn't available on this engine."};
  EXPECT_TRUE(failed_step_notes(whole).empty());
}

TEST_F(BuildSteps, NoLineageStepRunsWithoutAnObjectAllowance) {
  BuildOptions options;
  options.max_objects = 0;
  const auto map = build(std::make_shared<ListingDriver>(std::vector{table("public", "orders")}, "down"), options);
  ASSERT_TRUE(map);
  EXPECT_EQ(map->notes.size(), 4U);
}

TEST_F(BuildSteps, StepsThatDoNotAnswerInTimeLeaveTheirTimeoutNotes) {
  const auto map = build(std::make_shared<ListingDriver>(std::vector{table("public", "orders")}, "", true));
  ASSERT_TRUE(map) << map.error().message;
  EXPECT_NE(std::ranges::find(map->notes, "column list timed out after 30 s"), map->notes.end());
  EXPECT_NE(std::ranges::find(map->notes, "foreign keys timed out after 30 s"), map->notes.end());
}

TEST_F(BuildSteps, TheTableListAndTheHiddenColumnGateAreEssential) {
  auto failing = std::make_shared<ListingDriver>(std::vector<TableInfo>{}, "down");
  failing->list_error_ = AppError::query("permission denied for schema public");
  const auto refused = build(failing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "permission denied for schema public");

  auto slow = std::make_shared<ListingDriver>(std::vector{table("public", "orders")}, "down");
  slow->list_delay_ = 600ms;
  const auto late = build(slow);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, ErrorKind::timeout);

  policy_.redact = {"*ssn*"};
  const auto ungated = build(std::make_shared<ListingDriver>(std::vector{table("public", "orders")}, "catalog down"));
  EXPECT_FALSE(ungated);
}

TEST_F(BuildSteps, KeepsTheFirstTablesInSchemaAndNameOrder) {
  const std::vector<TableInfo> tables = {table("b", "x"), table(std::nullopt, "customers"), table("a", "z"),
                                         table(std::nullopt, "Orders"), table("a", "y")};
  BuildOptions options;
  options.max_tables = 3;
  const auto map = build(std::make_shared<ListingDriver>(tables, "down"), options);
  ASSERT_TRUE(map);
  EXPECT_EQ(map->truncated, "showing 3 of 5 tables");
  std::vector<std::string> ids;
  for (const MapNode& node : map->nodes) ids.push_back(node.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"t:.Orders", "t:.customers", "t:a.y"}));
}

TEST(BuildHelpers, FormatsThousandsAndStepNotes) {
  const std::vector<std::pair<std::uint64_t, std::string>> numbers = {
      {0, "0"}, {999, "999"}, {2000, "2,000"}, {3512, "3,512"}, {1234567, "1,234,567"}};
  for (const auto& [number, text] : numbers) EXPECT_EQ(format_thousands(number), text);

  struct Case {
    AppError error;
    std::string note;
  };
  const std::vector<Case> cases = {
      {AppError::timeout("the query took longer than 5 seconds"), "foreign keys timed out after 30 s"},
      {AppError::query("first\r\nsecond"), "foreign keys unavailable: first"},
      {AppError::query(""), "foreign keys unavailable: "},
      {AppError::query(std::string(200, 'x')), "foreign keys unavailable: " + std::string(160, 'x')},
      {AppError::query(std::string(159, 'x') + "\u00e9yy"),
       "foreign keys unavailable: " + std::string(159, 'x') + "\u00e9"},
  };
  for (const Case& c : cases) EXPECT_EQ(step_failure_note("foreign keys", c.error), c.note);
}

TEST(BuildHelpers, DedupeMergesNodesAndGathersEvidenceStrongestFirst) {
  const auto node = [](std::string id, std::optional<std::int64_t> rows, std::optional<std::string> detail) {
    return MapNode{std::move(id), NodeKind::view, std::nullopt, "v", std::nullopt, rows, std::nullopt, detail};
  };
  const auto evidence = [](EvidenceKind kind, std::string detail) {
    return Evidence{kind, std::move(detail), {"a_id"}, {"id"}, "at"};
  };
  std::vector<MapNode> nodes = {node("t:.v", 10, std::nullopt), node("t:.a", std::nullopt, std::nullopt),
                                node("t:.v", 99, "from lineage")};
  std::vector<Edge> links = {
      Edge{"e:2", "t:.v", "t:.a", {evidence(EvidenceKind::inferred_name, "named")}},
      Edge{"e:1", "t:.v", "t:.gone", {evidence(EvidenceKind::declared_fk, "fk")}},
      Edge{"e:2",
           "t:.a",
           "t:.v",
           {evidence(EvidenceKind::observed_history, "joined"), evidence(EvidenceKind::inferred_name, "named")}},
      Edge{"e:3", "t:.v", "t:.a", {}},
  };
  auto [merged_nodes, merged_links] = dedupe_map(std::move(nodes), std::move(links));
  ASSERT_EQ(merged_nodes.size(), 2U);
  EXPECT_EQ(merged_nodes[1].id, "t:.v");
  EXPECT_EQ(merged_nodes[1].row_estimate, 10);
  EXPECT_EQ(merged_nodes[1].detail, "from lineage");
  ASSERT_EQ(merged_links.size(), 1U);
  EXPECT_EQ(merged_links[0].from, "t:.v");
  ASSERT_EQ(merged_links[0].evidence.size(), 2U);
  EXPECT_EQ(merged_links[0].evidence[0].kind, EvidenceKind::observed_history);
  EXPECT_EQ(merged_links[0].evidence[1].kind, EvidenceKind::inferred_name);
}

}  // namespace
}  // namespace pelmar
