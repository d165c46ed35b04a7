// A database of its own on the PostgreSQL test server for the policy tests,
// made anew when its fixture version changes. Test processes run side by
// side: an advisory lock lets one make it, and the others then find it made.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "drivers/mod/driver.hpp"
#include "drivers/mod/result_stream.hpp"
#include "drivers/postgres/pg_connect.hpp"
#include "records/query_records.hpp"
#include "support/service_params.hpp"

namespace pelmar::policy_pg_test {

inline std::shared_ptr<SqlDriver> connect_as(ConnectParams params) {
  auto driver = connect_postgres(params);
  EXPECT_TRUE(driver) << (driver ? "" : driver.error().message);
  return driver ? std::shared_ptr<SqlDriver>(std::move(*driver)) : nullptr;
}

inline std::shared_ptr<SqlDriver> must_connect(std::string database) {
  return connect_as(test::service_connect_params(Engine::postgres, std::move(database)));
}

inline std::optional<std::string> database_note(SqlSession& session, std::string_view database) {
  auto page =
      collect_results(session, "SELECT shobj_description(oid, 'pg_database') FROM pg_database WHERE datname = '" +
                                   std::string(database) + "'");
  if (!page || page->rows.empty() || !page->rows[0][0].is_string()) return std::nullopt;
  return page->rows[0][0].get<std::string>();
}

inline void ensure_database(std::string_view database, std::string_view version,
                            std::span<const std::string_view> fixture) {
  auto admin = must_connect("postgres");
  ASSERT_TRUE(admin);
  auto opened = admin->open_session();
  ASSERT_TRUE(opened) << opened.error().message;
  SqlSession& session = **opened;
  ASSERT_TRUE(collect_results(session, "SELECT pg_advisory_lock(727044)"));
  if (database_note(session, database) != version) {
    ASSERT_TRUE(collect_results(session, "DROP DATABASE IF EXISTS " + std::string(database) + " WITH (FORCE)"));
    ASSERT_TRUE(collect_results(session, "CREATE DATABASE " + std::string(database)));
    auto seeded = must_connect(std::string(database));
    ASSERT_TRUE(seeded);
    for (std::string_view statement : fixture) {
      auto done = seeded->execute(statement);
      ASSERT_TRUE(done) << statement << ": " << done.error().message;
    }
    ASSERT_TRUE(collect_results(session,
                                "COMMENT ON DATABASE " + std::string(database) + " IS '" + std::string(version) + "'"));
  }
  ASSERT_TRUE(collect_results(session, "SELECT pg_advisory_unlock(727044)"));
}

}  // namespace pelmar::policy_pg_test
