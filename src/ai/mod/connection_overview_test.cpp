/*
 * Builds overviews against stub drivers whose calls can be held at a Gate, and looks for each fact
 * in the finished prompt text. A held call stands for a server that does not answer: the overview
 * must return without it, leaving out only what depended on it. Each case opens its gate before
 * shutting the runtime down.
 */
#include "ai/mod/connection_overview.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>

#include "dispatch/task_runtime.hpp"
#include "drivers/mod/driver_stubs.hpp"
#include "records/connection_config.hpp"

namespace pelmar {
namespace {

// Held calls wait until the test lets go (or 30 s), so the runtime's
// shutdown does not wait for a server that never answers.
struct Gate {
  std::promise<void> opened;
  // Shared, because several held calls wait on it at once. It is made from `opened` and so must be
  // declared after it.
  std::shared_future<void> open = opened.get_future().share();
  // Counted after the wait, so 0 means that no held call has returned yet.
  std::atomic<int> finished{0};
  void hold() {
    open.wait_for(std::chrono::seconds(30));
    ++finished;
  }
};

const ServerVersion kVersion{"PostgreSQL", "16.2", "PostgreSQL 16.2"};

// hold_tables holds the table and the column listing together, while the version has a switch of
// its own. The driver shares the gate, which therefore lasts as long as a call that is still held.
class OverviewDriver : public StubSqlDriver {
 public:
  OverviewDriver(std::shared_ptr<Gate> gate, bool hold_version, bool hold_tables, bool columns_fail)
      : gate_(std::move(gate)), hold_version_(hold_version), hold_tables_(hold_tables), columns_fail_(columns_fail) {}

  Result<ServerVersion> server_version() override {
    if (hold_version_) gate_->hold();
    return kVersion;
  }
  Result<std::vector<TableInfo>> list_tables() override {
    if (hold_tables_) gate_->hold();
    return std::vector<TableInfo>{{"public", "orders", TableKind::table}, {"public", "recent", TableKind::view}};
  }
  Result<std::vector<TableComments>> schema_columns() override {
    if (hold_tables_) gate_->hold();
    if (columns_fail_) return fail(AppError::query("permission denied"));
    // Only `orders` has columns here, so the view is expected as "public.recent()" with empty
    // parentheses.
    return std::vector<TableComments>{{"public", "orders", {"id", "total"}}};
  }

 private:
  std::shared_ptr<Gate> gate_;
  bool hold_version_;
  bool hold_tables_;
  bool columns_fail_;
};

class OverviewRedis : public StubKvDriver {
 public:
  Result<ServerVersion> server_version() override { return ServerVersion{"Redis", "7.2.4", "Redis 7.2.4"}; }
};

ConnectionConfig config_for(Engine engine) {
  ConnectionConfig config;
  config.name = "Shop";
  config.engine = engine;
  config.database = "shop";
  config.assistant.context_md = "active: ordered in 90 days";
  return config;
}

// The start of the summary's heading; its absence shows that the whole block was left out, not
// just its tables.
constexpr std::string_view kSchemaBlock = "\n\nSchema when this conversation started";

// The held rows take the full limit of about 3 seconds each. A failed column listing and a late
// one differ: the first still gives "public.orders()", the second gives no schema at all.
TEST(ConnectionOverview, FactsPastTheirLimitAreLeftOut) {
  struct Case {
    std::string_view name;
    bool hold_version;
    bool hold_tables;
    bool columns_fail;
    bool has_version;
    std::string_view schema;  // empty: no schema block
  };
  const Case cases[] = {
      {"all at once", false, false, false, true, "```\npublic.orders(id, total)\nview public.recent()\n```"},
      {"columns fail", false, false, true, true, "```\npublic.orders()\nview public.recent()\n```"},
      {"tables past the limit", false, true, false, true, ""},
      {"never answers", true, true, false, false, ""},
  };
  for (const auto& test : cases) {
    TaskRuntime runtime(2, 4);
    auto gate = std::make_shared<Gate>();
    auto live = std::make_shared<LiveConnection>(
        std::make_unique<OverviewDriver>(gate, test.hold_version, test.hold_tables, test.columns_fail));
    const auto overview = connection_overview(runtime, "Thursday 2026-12-17, UTC+01:00", std::nullopt,
                                              config_for(Engine::postgres), live);
    // It came back while the held calls were still waiting.
    EXPECT_EQ(gate->finished.load(), 0) << test.name;
    EXPECT_EQ(overview.version.has_value(), test.has_version) << test.name;
    EXPECT_EQ(overview.system.find("(PostgreSQL 16.2)") != std::string::npos, test.has_version) << test.name;
    EXPECT_EQ(overview.system.find(kSchemaBlock) != std::string::npos, !test.schema.empty()) << test.name;
    if (!test.schema.empty()) {
      EXPECT_NE(overview.system.find(test.schema), std::string::npos) << test.name;
    }
    // Expected in every row, even when the server never answers, since the definitions do not
    // depend on it.
    EXPECT_NE(overview.system.find("<pelmar_glossary>\nactive: ordered in 90 days\n</pelmar_glossary>"),
              std::string::npos);
    EXPECT_NE(overview.system.find("- Query library: saved queries are .sql files in a folder; Ctrl+O opens, Ctrl+S "
                                   "saves, Ctrl+Shift+S saves as;"),
              std::string::npos);
    gate->opened.set_value();
    runtime.shutdown();
  }
}

TEST(ConnectionOverview, RedisAsksOnlyTheVersion) {
  TaskRuntime runtime(2, 2);
  auto live = std::make_shared<LiveConnection>(std::make_unique<OverviewRedis>());
  ConnectionConfig config = config_for(Engine::redis);
  // The blank replaces the definitions that config_for() sets.
  config.assistant.context_md = " ";
  // The chat's own database "3" is what the prompt must name, not the "shop" of the configuration.
  const auto overview = connection_overview(runtime, "today", std::string("3"), config, live);
  EXPECT_EQ(overview.version, (ServerVersion{"Redis", "7.2.4", "Redis 7.2.4"}));
  EXPECT_NE(overview.system.find("(Redis logical database 3 (Redis 7.2.4))"), std::string::npos);
  // Redis facts carry no summary, so the word must not appear anywhere in the prompt.
  EXPECT_EQ(overview.system.find("Schema"), std::string::npos);
  runtime.shutdown();
}

}  // namespace
}  // namespace pelmar
