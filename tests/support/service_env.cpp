/*
 * Looks up the test servers' environment variables and words the message for one that is missing.
 * An empty variable counts as unset throughout, both for the server variables and for the two
 * switches that make servers mandatory. Nothing is cached: each call reads the environment again,
 * so a change made by a test shows at once.
 */
#include "support/service_env.hpp"

#include <array>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace pelmar::test {
namespace {

// Variable prefix -> the server it belongs to, for messages.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kServiceNames{{
    {"PELMAR_PG_", "PostgreSQL"},
    {"PELMAR_MY_", "MariaDB"},
    {"PELMAR_REDIS_", "Redis"},
    {"PELMAR_TLS_", "The test TLS certificate"},
    {"PELMAR_SSH_", "The SSH server"},
    {"PELMAR_SECRET_SERVICE", "The Secret Service (gnome-keyring)"},
    {"DISPLAY", "The X display (Xvfb)"},
}};

std::string_view service_name(std::string_view variable) {
  for (const auto& [prefix, name] : kServiceNames) {
    // The first matching prefix wins; no prefix in the table begins another, so their order
    // doesn't matter. PELMAR_PG_PORT matches PELMAR_PG_ and gives "PostgreSQL".
    if (variable.starts_with(prefix)) return name;
  }
  return "A test server";
}

bool set_and_not_empty(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

}  // namespace

std::optional<std::string> service_env(const char* name) {
  const char* value = std::getenv(name);
  // Tested before the copy, as a std::string can't be built from a null pointer.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

bool services_required() { return set_and_not_empty("CI") || set_and_not_empty("PELMAR_TEST_CI"); }

std::string missing_service_message(const char* name) {
  std::string message(service_name(name));
  message += " is not available (";
  message += name;
  message +=
      " is not set). Run the tests with the servers: "
      "tests/services/run_with_services.sh ctest --test-dir build, "
      "or tests/services/run_with_services.sh build/tests/<test binary>.";
  return message;
}

}  // namespace pelmar::test
