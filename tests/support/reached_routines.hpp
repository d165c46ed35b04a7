// Routines a PostgreSQL read reaches without naming them, each deleting a
// row of victims through a second connection when it runs: the placements of
// reached_routines.json, which the MCP tests read too.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/postgres/pg_connect.hpp"
#include "gate/read_tx/read_only_tx.hpp"
#include "sql_text/quoting.hpp"
#include "support/pg_login.hpp"
#include "support/service_params.hpp"

namespace pelmar::test {

struct ReachedRoutine {
  std::string through;  // where the read reaches it: "a partial index's predicate"
  std::string read;
  std::string names;    // the relation or routine of the read that leads to it
  bool table = false;   // whether `names` is a table, which the grid opens
  std::string refusal;  // the sentence every read-only path refuses `read` with
  std::string control;  // a read beside it that reaches nothing of the database's own; empty where none
};

struct ReachedRoutines {
  // Run one by one, each committed: victims first, then the routines and
  // their placements (making some runs them), then victims filled again.
  std::vector<std::string> fixture;
  std::vector<ReachedRoutine> placements;
  int victims = 0;
};

inline ReachedRoutines reached_routines(const PgLogin& login) {
  std::ifstream file(std::filesystem::path(PELMAR_TEST_SUPPORT_DIR) / "reached_routines.json");
  const nlohmann::json held = nlohmann::json::parse(file);
  const std::string loopback = postgres_string_literal(loopback_conninfo(login));
  auto with_loopback = [&](std::string statement) {
    for (std::size_t at = statement.find("{loopback}"); at != std::string::npos; at = statement.find("{loopback}")) {
      statement.replace(at, std::string_view("{loopback}").size(), loopback);
    }
    return statement;
  };
  ReachedRoutines reached;
  reached.victims = held.at("victims").get<int>();
  reached.fixture.push_back("CREATE EXTENSION IF NOT EXISTS pg_stat_statements");
  reached.fixture.push_back("CREATE TABLE victims (id int PRIMARY KEY)");
  for (const nlohmann::json& statement : held.at("routines")) reached.fixture.push_back(with_loopback(statement));
  for (const nlohmann::json& placement : held.at("placements")) {
    for (const nlohmann::json& statement : placement.at("fixture")) reached.fixture.push_back(with_loopback(statement));
    reached.placements.push_back(
        {placement.at("through"), placement.at("read"), placement.at("names"), placement.at("table"),
         placement.value("refusal", held.at("refusal").get<std::string>()), placement.value("control", std::string())});
  }
  reached.fixture.push_back("DELETE FROM victims");
  reached.fixture.push_back("INSERT INTO victims SELECT generate_series(1, " + std::to_string(reached.victims) + ")");
  return reached;
}

// The fixture for `database` on the test server.
inline ReachedRoutines reached_routines_of(const std::string& database) {
  const ConnectParams params = service_connect_params(Engine::postgres, database);
  return reached_routines(
      {params.host, static_cast<int>(params.port), params.user_name, params.password.value_or(""), database});
}

// The placements of the fixture, made afresh in `database` on the test
// server; a failed statement fails the calling test.
inline ReachedRoutines make_reached_routines_database(const std::string& database) {
  const ReachedRoutines reached = reached_routines_of(database);
  auto admin = connect_postgres(service_connect_params(Engine::postgres, "postgres"));
  if (!admin) {
    ADD_FAILURE() << admin.error().message;
    return reached;
  }
  for (const std::string& statement :
       {"DROP DATABASE IF EXISTS " + database + " WITH (FORCE)", "CREATE DATABASE " + database}) {
    if (auto done = (*admin)->execute(statement); !done) ADD_FAILURE() << statement << ": " << done.error().message;
  }
  auto made = connect_postgres(service_connect_params(Engine::postgres, database));
  if (!made) {
    ADD_FAILURE() << made.error().message;
    return reached;
  }
  for (const std::string& statement : reached.fixture) {
    if (auto done = (*made)->execute(statement); !done) ADD_FAILURE() << statement << ": " << done.error().message;
  }
  return reached;
}

// The fixture's database on the test server, made afresh and dropped at the
// end, with a connection of the test's own that reads what the server holds.
class ReachedRoutinesDatabase {
 public:
  explicit ReachedRoutinesDatabase(std::string database)
      : database_(std::move(database)), reached_(make_reached_routines_database(database_)), watcher_(driver()) {}
  ~ReachedRoutinesDatabase() {
    watcher_.reset();
    if (auto admin = connect_postgres(service_connect_params(Engine::postgres, "postgres"))) {
      (void)(*admin)->execute("DROP DATABASE IF EXISTS " + database_ + " WITH (FORCE)");
    }
  }
  ReachedRoutinesDatabase(const ReachedRoutinesDatabase&) = delete;
  ReachedRoutinesDatabase& operator=(const ReachedRoutinesDatabase&) = delete;

  const ReachedRoutines& reached() const { return reached_; }
  // A driver of its own on the database, connected as a read-only
  // connection is where `read_only` holds.
  std::unique_ptr<SqlDriver> driver(bool read_only = false) const {
    ConnectParams params = service_connect_params(Engine::postgres, database_);
    params.read_only = read_only;
    auto connected = connect_postgres(params);
    if (!connected) ADD_FAILURE() << connected.error().message;
    return connected ? std::move(*connected) : nullptr;
  }
  // The first value `sql` reads, as text ("null", or what went wrong).
  std::string value(const std::string& sql) const {
    auto session = watcher_->open_session();
    if (!session) return "no session: " + session.error().message;
    auto read = read_one_value(**session, sql);
    if (!read) return "failed: " + read.error().message;
    return read->value_or("null");
  }

 private:
  std::string database_;
  ReachedRoutines reached_;
  std::unique_ptr<SqlDriver> watcher_;
};

// The assistant's run_query calls of each placement's read, in order, then
// of each control beside them: the first `placements.size()` are refused.
inline nlohmann::json run_query_calls(const ReachedRoutines& reached) {
  nlohmann::json calls = nlohmann::json::array();
  for (const ReachedRoutine& placement : reached.placements) {
    calls.push_back({{"name", "run_query"}, {"arguments", {{"sql", placement.read}}}, {"id", "tu-" + placement.names}});
  }
  for (const ReachedRoutine& placement : reached.placements) {
    if (placement.control.empty()) continue;
    calls.push_back(
        {{"name", "run_query"}, {"arguments", {{"sql", placement.control}}}, {"id", "tu-control-" + placement.names}});
  }
  return calls;
}

// The number of reads and plans this database's server statistics hold that
// name `word` (pg_stat_statements, which the fixture's database must have):
// a statement the gate refused never reached the server, and one it let
// through is counted once it ends, its EXPLAIN too.
inline std::string statements_naming_sql(std::string_view word) {
  return "SELECT count(*) FROM pg_stat_statements s JOIN pg_database d ON d.oid = s.dbid WHERE d.datname = "
         "current_database() AND s.query ~* '^\\s*(select|explain|with|table|values|declare|copy)' AND s.query ~ " +
         postgres_string_literal("\\m" + std::string(word) + "\\M");
}

}  // namespace pelmar::test
