// Test helpers of this folder for the PostgreSQL and MariaDB test servers: a
// fixture that gives each test a fresh database of its own, seeded, saved as
// the profile "db" and connected, and dropped afterwards. Kept apart from
// code_objects_test_support.hpp so the unit tests need no server drivers.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <string_view>

#include "code_objects/code_objects_test_support.hpp"
#include "drivers/mysql/my_connect.hpp"
#include "drivers/postgres/pg_connect.hpp"
#include "support/service_env.hpp"
#include "support/service_params.hpp"

namespace pelmar::code_objects_test {

// Random, so that runs sharing a server do not collide.
inline std::string fresh_database_name(std::string_view prefix) {
  std::random_device random;
  return std::string(prefix) + std::to_string(random() % 1000000000);
}

// The PostgreSQL or MariaDB test server as its administrator, on `database`
// ("" for none); null, with a failure, when it cannot be reached.
inline std::unique_ptr<SqlDriver> must_connect(Engine engine, std::string database) {
  const ConnectParams params = test::service_connect_params(engine, std::move(database));
  auto driver = engine == Engine::postgres ? connect_postgres(params) : connect_mysql(params);
  EXPECT_TRUE(driver) << (driver ? "" : driver.error().message);
  return driver ? std::move(*driver) : nullptr;
}

inline void must_execute(SqlDriver& driver, std::string_view sql) {
  auto done = driver.execute(sql);
  ASSERT_TRUE(done) << sql << ": " << done.error().message;
}

// `Base` is CodeObjectsFixture or a fixture derived from it.
template <class Base = CodeObjectsFixture>
class ServerDatabase : public Base {
 protected:
  explicit ServerDatabase(std::string_view prefix) : database_(fresh_database_name(prefix)) {}

  // `create_options` follows CREATE DATABASE name.
  void open(Engine engine, const char* service, std::span<const std::string_view> fixture,
            std::string_view create_options = "") {
    PELMAR_REQUIRE_SERVICE(service);
    engine_ = engine;
    admin_ = must_connect(engine, engine == Engine::postgres ? "postgres" : "");
    ASSERT_TRUE(admin_);
    ASSERT_NO_FATAL_FAILURE(must_execute(*admin_, "CREATE DATABASE " + database_ + std::string(create_options)));
    driver_ = must_connect(engine, database_);
    ASSERT_TRUE(driver_);
    for (std::string_view statement : fixture) ASSERT_NO_FATAL_FAILURE(must_execute(*driver_, statement));
    auto saved = profile("db", "Server", engine);
    saved.database = database_;
    this->save_profiles({saved});
    this->connect_driver("db", must_connect(engine, database_));
  }
  void open(Engine engine, const char* service, std::initializer_list<std::string_view> fixture) {
    open(engine, service, std::span(fixture.begin(), fixture.size()));
  }
  void TearDown() override {
    this->registry->remove_window_connections("main");
    driver_.reset();
    drop_database(database_);
  }
  void drop_database(const std::string& name) {
    if (!admin_) return;
    const std::string drop = "DROP DATABASE IF EXISTS " + name;
    (void)admin_->execute(engine_ == Engine::postgres ? drop + " WITH (FORCE)" : drop);
  }

  Engine engine_ = Engine::postgres;
  std::string database_;
  std::unique_ptr<SqlDriver> admin_;
  // The connection that seeded the database, for tests that change it behind the commands.
  std::unique_ptr<SqlDriver> driver_;
};

}  // namespace pelmar::code_objects_test
