/*
 * Exercises the production check on its own, with in-memory profiles and no store or server: each
 * case passes a profile and a confirmation flag and reads the verdict or the exact error.
 */
#include "commands/production_confirm.hpp"

#include <gtest/gtest.h>

#include "records/connection_config.hpp"

namespace pelmar {
namespace {

ConnectionConfig connection(std::string name, bool production) {
  ConnectionConfig config;
  config.name = std::move(name);
  config.is_production = production;
  return config;
}

// Only one of the four combinations is refused, production without a confirmation; the
// confirmation is harmless where it isn't needed.
TEST(RequireProductionConfirm, RefusesUnconfirmedChangesOnProduction) {
  EXPECT_TRUE(require_production_confirm(connection("dev", false), false).has_value());
  EXPECT_TRUE(require_production_confirm(connection("dev", false), true).has_value());
  EXPECT_TRUE(require_production_confirm(connection("prod", true), true).has_value());
  // The saved name goes into the message unchanged: an empty one leaves an empty pair of quotes,
  // and quotes inside it aren't escaped.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"Orders DB", "“Orders DB” is a production connection: confirm this change first."},
      {"", "“” is a production connection: confirm this change first."},
      {"a \"b\" “c”", "“a \"b\" “c”” is a production connection: confirm this change first."},
  };
  for (const auto& [name, message] : refused) {
    auto result = require_production_confirm(connection(name, true), false);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, ErrorKind::queryError);
    EXPECT_EQ(result.error().message, message);
    EXPECT_EQ(result.error().detail, "confirm-production");
    EXPECT_FALSE(result.error().db.has_value());
  }
}

}  // namespace
}  // namespace pelmar
