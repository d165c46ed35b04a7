// The statements behind create_database and drop_database.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "drivers/postgres/pg_catalog.hpp"

namespace pelmar {
namespace {

// A null `create` marks a name that must be refused; the others pair a name with the exact
// statement.
TEST(DatabaseStatementTest, QuotesValidNamesAndRefusesOthers) {
  struct Case {
    std::string name;
    std::optional<std::string> create;
  };
  // Outer blanks are trimmed before the name is judged, so blanks alone count as empty. Case is
  // kept, 64 characters pass and 65 don't.
  const Case cases[] = {
      {"sales-2024", "CREATE DATABASE \"sales-2024\""},
      {"Sales", "CREATE DATABASE \"Sales\""},
      {"  sales ", "CREATE DATABASE \"sales\""},
      {std::string(64, 'a'), "CREATE DATABASE \"" + std::string(64, 'a') + "\""},
      {std::string(65, 'a'), std::nullopt},
      {"sales;drop", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"bäder", std::nullopt},
      {"a\"b", std::nullopt},
  };
  for (const Case& entry : cases) {
    const Result<std::string> create = pg_create_database_sql(entry.name);
    // A refusal carries no statement, so `*create` must not be read for it.
    if (!entry.create) {
      ASSERT_FALSE(create) << entry.name;
      EXPECT_EQ(create.error().kind, ErrorKind::queryError);
      EXPECT_EQ(create.error().message, "invalid database name");
      continue;
    }
    ASSERT_TRUE(create) << entry.name;
    EXPECT_EQ(*create, *entry.create);
  }
  // The drop statement trims and quotes by the same rule: the blanks around old_db are gone.
  const Result<std::string> drop = pg_drop_database_sql(" old_db ");
  ASSERT_TRUE(drop);
  EXPECT_EQ(*drop, "DROP DATABASE \"old_db\"");
}

}  // namespace
}  // namespace pelmar
