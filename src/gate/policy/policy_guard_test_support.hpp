// A table of statements sent through the agent's gate on a test server:
// each answered, or refused with a message that names what it must and
// quotes none of the fixture's hidden values.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "dispatch/task_runtime.hpp"
#include "drivers/mod/driver.hpp"
#include "gate/policy/policy_loading.hpp"
#include "records/connection_config.hpp"

namespace pelmar::policy_guard_test {

struct GuardCase {
  std::string_view sql;
  std::string_view refusal;  // empty: answered
};

inline void expect_guarded(TaskRuntime& runtime, const ConnectionConfig& config,
                           const std::shared_ptr<SqlDriver>& driver, std::span<const GuardCase> cases,
                           std::initializer_list<std::string_view> hidden_values) {
  PolicyCache cache;
  for (const auto& [sql, refusal] : cases) {
    const Result<bool> verdict = policy_guard(runtime, std::chrono::seconds(20), cache, config, driver, sql);
    if (refusal.empty()) {
      EXPECT_TRUE(verdict) << sql << ": " << verdict.error().message;
      continue;
    }
    ASSERT_FALSE(verdict) << sql;
    const std::string& message = verdict.error().message;
    EXPECT_NE(message.find(refusal), std::string::npos) << sql << ": " << message;
    for (const std::string_view value : hidden_values) {
      EXPECT_EQ(message.find(value), std::string::npos) << sql << ": " << message;
    }
  }
}

}  // namespace pelmar::policy_guard_test
