// The check every engine's policy tests run on the caches kept per
// connection: the same cache while neither the schema nor the patterns
// change, a new one after each change of either or of where the profile
// leads.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <span>
#include <string_view>

#include "dispatch/task_runtime.hpp"
#include "drivers/mod/driver.hpp"
#include "gate/policy/policy_loading.hpp"
#include "records/connection_config.hpp"

namespace pelmar::policy_kept_test {

struct SchemaChange {
  std::string_view label;
  std::string_view sql;
};

inline void expect_kept_cache_follows_schema(TaskRuntime& runtime, const std::shared_ptr<SqlDriver>& driver,
                                             ConnectionConfig config, std::string_view data_change,
                                             std::span<const SchemaChange> changes) {
  KeptPolicyCaches kept;
  const auto current = [&]() -> std::shared_ptr<PolicyCache> {
    auto cache = kept.current(runtime, std::chrono::seconds(20), config, driver);
    EXPECT_TRUE(cache) << (cache ? "" : cache.error().message);
    return cache ? *cache : nullptr;
  };
  const auto execute = [&](std::string_view sql) {
    auto done = driver->execute(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().message;
  };
  const std::shared_ptr<PolicyCache> first = current();
  ASSERT_TRUE(first);
  EXPECT_EQ(current(), first) << "nothing changed";
  execute(data_change);
  EXPECT_EQ(current(), first) << "rows changed, the schema didn't";
  for (const SchemaChange& change : changes) {
    const std::shared_ptr<PolicyCache> before = current();
    execute(change.sql);
    const std::shared_ptr<PolicyCache> after = current();
    EXPECT_NE(after, before) << change.label;
    EXPECT_EQ(current(), after) << change.label << ": kept again once rebuilt";
  }
  const std::shared_ptr<PolicyCache> before_patterns = current();
  config.assistant.redact.push_back("name");
  const std::shared_ptr<PolicyCache> after_patterns = current();
  EXPECT_NE(after_patterns, before_patterns) << "a pattern was added";
  // Nothing in the schema tells a profile edited to lead elsewhere under the same id.
  config.database = config.database.value_or("") + "_elsewhere";
  EXPECT_NE(current(), after_patterns) << "the profile leads to another database";
}

}  // namespace pelmar::policy_kept_test
