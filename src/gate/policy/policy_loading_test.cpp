// Loading the policy with drivers that fail or take too long.
#include "gate/policy/policy_loading.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "dispatch/task_runtime.hpp"
#include "drivers/mod/driver_stubs.hpp"
#include "records/connection_config.hpp"

namespace pelmar {
namespace {

// Lists one table after `delay`, or fails the listing while `failures` lasts.
class ListingDriver : public StubSqlDriver {
 public:
  explicit ListingDriver(std::chrono::milliseconds delay = {}, int failures = 0)
      : StubSqlDriver(SqlEngine::sqlite), delay_(delay), failures_(failures) {}

  Result<std::vector<TableInfo>> list_tables() override {
    ++listings;
    std::this_thread::sleep_for(delay_);
    if (failures_-- > 0) return fail(AppError::connection_failed("connection lost"));
    return std::vector<TableInfo>{TableInfo{std::nullopt, "orders", TableKind::table}};
  }
  Result<std::vector<TableComments>> schema_columns() override {
    return std::vector<TableComments>{TableComments{std::nullopt, "orders", {"id", "total"}}};
  }
  Result<std::vector<std::string>> list_functions() override { return std::vector<std::string>{}; }

  std::atomic<int> listings{0};

 private:
  std::chrono::milliseconds delay_;
  std::atomic<int> failures_;
};

class PolicyLoading : public ::testing::Test {
 protected:
  PolicyLoading() {
    config_.engine = Engine::sqlite;
    config_.assistant.redact = {"ssn"};
  }

  TaskRuntime runtime_{2, 4};
  ConnectionConfig config_;
  PolicyCache cache_;
};

TEST_F(PolicyLoading, BlankPatternsReadNothing) {
  auto driver = std::make_shared<ListingDriver>();
  config_.assistant.redact = {"  ", ""};
  const Result<bool> passed = policy_guard(runtime_, std::chrono::seconds(5), cache_, config_, driver, "SELECT *");
  ASSERT_TRUE(passed);
  EXPECT_FALSE(*passed);
  EXPECT_EQ(driver->listings, 0);
}

TEST_F(PolicyLoading, AFailedReadIsRefusedAndReadAgainNextTime) {
  auto driver = std::make_shared<ListingDriver>(std::chrono::milliseconds(0), 1);
  const Result<bool> first = policy_guard(runtime_, std::chrono::seconds(5), cache_, config_, driver, "SELECT 1");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message,
            "The connection's tables and columns couldn't be read (connection lost), so the redaction policy can't "
            "be checked and nothing runs.");
  EXPECT_EQ(first.error().kind, ErrorKind::queryError);
  EXPECT_TRUE(policy_guard(runtime_, std::chrono::seconds(5), cache_, config_, driver, "SELECT id FROM orders"));
  EXPECT_EQ(driver->listings, 2);
}

TEST_F(PolicyLoading, AReadPastTheLimitIsRefused) {
  auto driver = std::make_shared<ListingDriver>(std::chrono::milliseconds(500));
  const Result<bool> refused =
      policy_guard(runtime_, std::chrono::milliseconds(50), cache_, config_, driver, "SELECT 1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "The connection's tables and columns couldn't be read in time, so the redaction policy can't be checked "
            "and nothing runs. Try again.");
  EXPECT_FALSE(cache_.catalog);
}

TEST_F(PolicyLoading, ConcurrentLoadsOfOneCacheReadOnce) {
  auto driver = std::make_shared<ListingDriver>(std::chrono::milliseconds(100));
  std::vector<std::thread> callers;
  for (int index = 0; index < 3; ++index) {
    callers.emplace_back([&] {
      EXPECT_TRUE(policy_guard(runtime_, std::chrono::seconds(5), cache_, config_, driver, "SELECT id FROM orders"));
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(driver->listings, 1);
}

TEST(AssistantPolicyLimit, KeptBetweenFifteenSecondsAndTenMinutes) {
  EXPECT_EQ(assistant_policy_limit(5), std::chrono::seconds(15));
  EXPECT_EQ(assistant_policy_limit(60), std::chrono::seconds(60));
  EXPECT_EQ(assistant_policy_limit(3600), std::chrono::seconds(600));
}

// The guard carries the sums the fingerprint's JSON string holds, whatever
// its escapes; a fingerprint of any other JSON gives no guard.
TEST(PgCatalogGuard, CarriesTheFingerprintsSums) {
  struct Case {
    std::string_view fingerprint;
    std::optional<std::string> sums;
  };
  const Case cases[] = {
      {R"("12/345:0/0:7/89")", "12/345:0/0:7/89"},
      {R"("")", ""},
      {R"("a\"b\\c")", "a\"b\\c"},
      {R"("\u0041'")", "A'"},
      {"\"caf\xc3\xa9\"", "caf\xc3\xa9"},
      {"\"caf\xc3\"", std::nullopt},
      {"\"tab\there\"", std::nullopt},
      {"12", std::nullopt},
      {R"("unterminated)", std::nullopt},
      {R"(["1/2"])", std::nullopt},
  };
  for (const Case& test : cases) {
    const std::optional<OwnStatementWithValues> guard = pg_catalog_guard_sql("10:12:", test.fingerprint, false);
    ASSERT_EQ(guard.has_value(), test.sums.has_value()) << test.fingerprint;
    if (guard) {
      EXPECT_EQ(guard->params, (std::vector<std::string>{"10:12:", *test.sums})) << test.fingerprint;
    }
  }
}

}  // namespace
}  // namespace pelmar
