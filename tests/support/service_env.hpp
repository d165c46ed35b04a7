// Access to the test servers started by tests/services/run_with_services.sh. Each server is
// described by PELMAR_* environment variables; a test that needs one starts with
// PELMAR_REQUIRE_SERVICE("PELMAR_PG_PORT") (or another variable of that server).
#pragma once

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace pelmar::test {

// The value of the environment variable `name`; nullopt when it is unset or empty.
std::optional<std::string> service_env(const char* name);

// True when a missing server is a failure rather than a skip: CI or PELMAR_TEST_CI is set
// to a non-empty value.
bool services_required();

// "PostgreSQL is not available (PELMAR_PG_PORT is not set); ..." with how to run with servers.
std::string missing_service_message(const char* name);

}  // namespace pelmar::test

// Use at the start of a test body or a fixture's SetUp: it returns from that function.
#define PELMAR_REQUIRE_SERVICE(name)                                   \
  do {                                                                 \
    if (!::pelmar::test::service_env(name)) {                          \
      if (::pelmar::test::services_required()) {                       \
        GTEST_FAIL() << ::pelmar::test::missing_service_message(name); \
      }                                                                \
      GTEST_SKIP() << ::pelmar::test::missing_service_message(name);   \
    }                                                                  \
  } while (false)
