// What the tool tests share: an audit log that keeps what the entry hands
// it, and the search of model texts for planted values.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/tools/tool_call.hpp"
#include "audit/audit_event.hpp"
#include "dispatch/task_runtime.hpp"
#include "drivers/mod/driver.hpp"
#include "drivers/mod/result_stream.hpp"
#include "drivers/mysql/my_connect.hpp"
#include "drivers/postgres/pg_connect.hpp"
#include "gate/policy/policy_loading.hpp"
#include "records/query_records.hpp"
#include "support/foreign_tables.hpp"
#include "support/service_env.hpp"
#include "support/service_params.hpp"

namespace pelmar::tools_testing {

struct Finished {
  AuditOutcome outcome;
  std::optional<std::string> error;
};

// Keeps what the entry hands the log; refuses when told to.
class RecordingAuditLog final : public AuditLog {
 public:
  struct Pending final : PendingAudit {
    RecordingAuditLog* log;
    bool completed = false;
    explicit Pending(RecordingAuditLog* owner) : log(owner) {}
    ~Pending() override {
      if (!completed) complete(AuditOutcome::abandoned, std::nullopt, std::nullopt);
    }
    void complete(AuditOutcome outcome, std::optional<std::uint64_t>, std::optional<std::string> error) override {
      completed = true;
      const std::scoped_lock lock(log->mutex);
      log->finished.push_back({outcome, std::move(error)});
    }
  };

  Result<std::unique_ptr<PendingAudit>> audit_before_run(AuditEvent event) override {
    const std::scoped_lock lock(mutex);
    if (refuse) return fail(AppError::internal("Pelmar couldn't write its audit log (denied)"));
    events.push_back(std::move(event));
    return std::unique_ptr<PendingAudit>(std::make_unique<Pending>(this));
  }

  std::mutex mutex;
  bool refuse = false;
  std::vector<AuditEvent> events;  // guarded by mutex
  std::vector<Finished> finished;  // guarded by mutex
};

// A connection to a database of the test server of the engine.
inline std::shared_ptr<SqlDriver> must_connect(Engine engine, std::string database) {
  ConnectParams params = test::service_connect_params(engine, std::move(database));
  auto driver = engine == Engine::postgres ? connect_postgres(params) : connect_mysql(params);
  EXPECT_TRUE(driver) << (driver ? "" : driver.error().message);
  return driver ? std::shared_ptr<SqlDriver>(std::move(*driver)) : nullptr;
}

inline void must_execute(SqlDriver& driver, std::string_view sql) {
  auto done = driver.execute(sql);
  ASSERT_TRUE(done) << sql << ": " << done.error().message;
}

// A database of its own on the engine's test server: the administrator's
// connection and one to the new database (null when either failed, the
// test failed with it).
struct TestDatabase {
  std::shared_ptr<SqlDriver> admin;
  std::shared_ptr<SqlDriver> driver;
};

inline std::string drop_database_sql(Engine engine, const std::string& name) {
  return "DROP DATABASE IF EXISTS " + name + (engine == Engine::postgres ? " WITH (FORCE)" : "");
}

inline TestDatabase create_test_database(Engine engine, const std::string& name) {
  TestDatabase made;
  made.admin = must_connect(engine, engine == Engine::postgres ? "postgres" : "");
  if (!made.admin) return made;
  must_execute(*made.admin, drop_database_sql(engine, name));
  must_execute(*made.admin, "CREATE DATABASE " + name);
  made.driver = must_connect(engine, name);
  return made;
}

// A new, empty PostgreSQL database `name` (dropped first when it is there),
// made through `admin`, which this connects; a connection to it, or null.
inline std::shared_ptr<SqlDriver> fresh_pg_database(std::shared_ptr<SqlDriver>& admin, const std::string& name) {
  TestDatabase made = create_test_database(Engine::postgres, name);
  admin = made.admin;
  return made.driver;
}

// A test on a PostgreSQL database of its own, made at SetUp and dropped at
// TearDown. A test's own SetUp calls this one first and stops when it
// skipped or failed.
class PostgresToolsTest : public ::testing::Test {
 protected:
  explicit PostgresToolsTest(std::string database) : database_(std::move(database)) {}
  void SetUp() override {
    PELMAR_REQUIRE_SERVICE("PELMAR_PG_PORT");
    TestDatabase made = create_test_database(Engine::postgres, database_);
    admin_ = made.admin;
    driver_ = made.driver;
    ASSERT_TRUE(admin_ && driver_);
  }
  void TearDown() override {
    driver_.reset();
    if (admin_) (void)admin_->execute(drop_database_sql(Engine::postgres, database_));
  }
  bool stopped() const { return IsSkipped() || HasFatalFailure(); }

  const std::string database_;
  std::shared_ptr<SqlDriver> admin_;
  std::shared_ptr<SqlDriver> driver_;
  TaskRuntime runtime_{2, 2};
  std::shared_ptr<RecordingAuditLog> audit_ = std::make_shared<RecordingAuditLog>();
};

// The foreign tables of test::foreign_tables_fixture on the database.
inline std::vector<std::string> foreign_tables_fixture(const std::string& database) {
  const ConnectParams params = test::service_connect_params(Engine::postgres, database);
  return test::foreign_tables_fixture(
      {params.host, static_cast<int>(params.port), params.user_name, params.password.value_or(""), database});
}

// A context on the driver with nothing hidden, audited by `audit`.
inline ToolContext test_context(Engine engine, std::shared_ptr<SqlDriver> driver, TaskRuntime& runtime,
                                std::shared_ptr<AuditLog> audit) {
  ToolContext context;
  context.connection.id = "c1";
  context.connection.name = "Shop";
  context.connection.engine = engine;
  context.connection.assistant.redact = {};
  context.sql = std::move(driver);
  context.runtime = &runtime;
  context.row_limit = 10;
  context.audit_log = std::move(audit);
  context.policy_cache = std::make_shared<PolicyCache>();
  return context;
}

// The first cell of the statement's first row as JSON text, read directly.
inline std::string first_value(SqlDriver& driver, std::string_view sql) {
  auto session = driver.open_session();
  EXPECT_TRUE(session);
  if (!session) return "";
  auto page = collect_results(**session, sql);
  EXPECT_TRUE(page) << sql;
  return page && !page->rows.empty() ? page->rows[0][0].dump() : "";
}

// The first cell's text, a string unquoted: the value as psql prints it.
inline std::string first_text(SqlDriver& driver, std::string_view sql) {
  const nlohmann::json value = nlohmann::json::parse(first_value(driver, sql), nullptr, false);
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// Every model text of a test on a hiding connection goes through this.
inline void expect_no_planted_value(const ToolCallResult& result, const std::vector<std::string>& planted,
                                    std::string_view call) {
  for (const std::string& value : planted) {
    EXPECT_EQ(result.text.find(value), std::string::npos) << call << ": " << result.text;
  }
}

}  // namespace pelmar::tools_testing
