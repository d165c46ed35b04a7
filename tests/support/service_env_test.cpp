/*
 * Checks the environment lookups by changing real process variables, each change held by a scope
 * object that undoes it. The objects nest: they are destroyed in reverse order, so an inner one
 * puts back what the outer one had set.
 */
#include "support/service_env.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace pelmar::test {
namespace {

// Sets (or unsets, for nullopt) one variable for the scope and restores it afterwards; the
// suite itself usually runs with PELMAR_TEST_CI set.
class ScopedEnv {
 public:
  // The old value is read before apply overwrites it. It comes through service_env, so a variable
  // that was empty is unset afterwards, which service_env and services_required treat alike.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name), saved_(service_env(name)) {
    apply(value);
  }
  ~ScopedEnv() { apply(saved_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void apply(const std::optional<std::string>& value) {
    if (value) {
      setenv(name_, value->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  // Kept as a pointer and used again in the destructor, so the name must outlive the object;
  // string literals do.
  const char* name_;
  std::optional<std::string> saved_;
};

TEST(ServiceEnvTest, EmptyCountsAsMissing) {
  ScopedEnv set("PELMAR_TEST_SUPPORT_PROBE", "");
  EXPECT_EQ(service_env("PELMAR_TEST_SUPPORT_PROBE"), std::nullopt);
  ScopedEnv value("PELMAR_TEST_SUPPORT_PROBE", "55432");
  EXPECT_EQ(service_env("PELMAR_TEST_SUPPORT_PROBE"), "55432");
}

TEST(ServiceEnvTest, ServersAreRequiredOnlyWhenCiOrTestCiIsNonEmpty) {
  struct Case {
    std::optional<std::string> ci;
    std::optional<std::string> test_ci;
    bool required;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, false}, {"", "", false}, {"true", std::nullopt, true},
      {std::nullopt, "1", true},           {"", "1", true}, {"1", "", true},
  };
  for (const auto& c : cases) {
    // Both variables are set or unset in every case, so the surrounding run's own values can't
    // decide the result.
    ScopedEnv ci("CI", c.ci);
    ScopedEnv test_ci("PELMAR_TEST_CI", c.test_ci);
    EXPECT_EQ(services_required(), c.required)
        << "CI=" << c.ci.value_or("(unset)") << " PELMAR_TEST_CI=" << c.test_ci.value_or("(unset)");
  }
}

TEST(ServiceEnvTest, MessageNamesTheServerTheVariableAndTheRunner) {
  // The name also contains TLS_, but only its start counts: it matches PELMAR_REDIS_, not
  // PELMAR_TLS_.
  const std::string message = missing_service_message("PELMAR_REDIS_TLS_PORT");
  EXPECT_TRUE(message.starts_with("Redis is not available (PELMAR_REDIS_TLS_PORT is not set)")) << message;
  EXPECT_NE(message.find("run_with_services.sh"), std::string::npos) << message;
}

}  // namespace
}  // namespace pelmar::test
