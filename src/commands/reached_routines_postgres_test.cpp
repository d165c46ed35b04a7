// The window's reads on a read-only PostgreSQL connection of relations whose
// routines a read reaches without naming them (an index's predicate, a
// partition's or a child's CHECK, a policy, an aggregate's final function, a
// domain's CHECK, a statistics expression; each deletes a row through a
// second connection when it runs): the query tab's run and explain, the
// grid's page of each table and its count of the rows referencing a row, and
// the table's export, are refused before anything is planned. A connection of the test's own then
// finds every row, and the server's statement statistics hold no read or plan
// of them.
#include <gtest/gtest.h>
#include <unistd.h>

#include "atomic_file/test_folder.hpp"
#include "commands/grid_edit_commands.hpp"
#include "commands/test_support.hpp"
#include "drivers/postgres/pg_connect.hpp"
#include "jobs/job_registry.hpp"
#include "read_tx/read_only_tx.hpp"
#include "shell_commands/grants.hpp"
#include "support/reached_routines.hpp"
#include "support/service_env.hpp"
#include "support/service_params.hpp"

namespace pelmar::commands_test {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kRemoteRefusal =
    "This statement calls public.dblink_exec() (through the body of f_remove(integer)), which runs statements over a "
    "second connection, outside this read-only transaction, so it isn't run as a read; run it on a writable "
    "connection.";

class ReachedRoutinesInTheWindow : public CommandsFixture {
 protected:
  void SetUp() override {
    PELMAR_REQUIRE_SERVICE("PELMAR_PG_PORT");
    const test::ReachedRoutinesDatabase& made = db_.emplace(database_);
    app.states().manage(grants_);
    app.states().manage(jobs_);
    grid_.states().manage(store);
    grid_.states().manage(registry);
    std::vector<ConnectionConfig> profiles;
    for (auto [id, read_only] : {std::pair{"ro", true}, std::pair{"rw", false}}) {
      auto config = profile(id, id, Engine::postgres);
      config.database = database_;
      config.read_only = read_only;
      profiles.push_back(config);
      connect_driver(id, made.driver(read_only));
    }
    save_profiles(profiles);
    // A row of owners is referenced from by_index, whose count the grid shows beside the row.
    const std::unique_ptr<SqlDriver> setup = made.driver();
    ASSERT_TRUE(setup);
    for (const std::string& statement : std::vector<std::string>{
             "CREATE TABLE owners (id int PRIMARY KEY)", "INSERT INTO owners VALUES (1)",
             "ALTER TABLE by_index ADD FOREIGN KEY (tag) REFERENCES owners (id)", "DELETE FROM victims",
             "INSERT INTO victims SELECT generate_series(1, " + std::to_string(made.reached().victims) + ")"}) {
      ASSERT_TRUE(setup->execute(statement)) << statement;
    }
  }

  std::string value(const std::string& sql) { return db_->value(sql); }
  static Json table_of(const std::string& name) { return {{"schema", "public"}, {"name", name}, {"kind", "table"}}; }
  static Json first_page() { return {{"limit", 100}, {"offset", 0}, {"sort", nullptr}, {"filters", Json::array()}}; }

  const std::string database_ = "pelmar_window_reached_" + std::to_string(::getpid());
  std::optional<test::ReachedRoutinesDatabase> db_;
  TestApp grid_{grid_edit_commands()};
  atomic_file::testing_support::TestFolder out_;
  std::shared_ptr<SaveGrants> grants_ = std::make_shared<SaveGrants>();
  std::shared_ptr<JobRegistry> jobs_ = std::make_shared<JobRegistry>();
};

TEST_F(ReachedRoutinesInTheWindow, EachReadOnAReadOnlyConnectionIsRefusedBeforeAnythingIsPlanned) {
  const std::string victims = std::to_string(db_->reached().victims);
  for (const test::ReachedRoutine& placement : db_->reached().placements) {
    SCOPED_TRACE(placement.through + ": " + placement.read);
    // [path, the window's call]
    std::vector<std::pair<std::string, Reply>> calls = {
        {"run_query",
         call("run_query",
              {{"id", "ro"}, {"sql", placement.read}, {"queryId", "q"}, {"tabId", "t1"}, {"params", nullptr}})},
        {"explain_query", call("explain_query", {{"id", "ro"}, {"sql", placement.read}})},
    };
    const std::filesystem::path file = out_.path() / (placement.names + ".csv");
    if (placement.table) {
      calls.emplace_back(
          "fetch_rows",
          call("fetch_rows", {{"id", "ro"}, {"table", table_of(placement.names)}, {"opts", first_page()}}));
      grants_->remember(file);
      calls.emplace_back(
          "export_table",
          call("export_table",
               {{"id", "ro"}, {"table", table_of(placement.names)}, {"format", "csv"}, {"path", file.string()}}));
    }
    for (const auto& [path, reply] : calls) {
      SCOPED_TRACE(path);
      expect_error(reply, "queryError", kRemoteRefusal);
    }
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(value("SELECT count(*) FROM victims"), victims);
    EXPECT_EQ(value(test::statements_naming_sql(placement.names)), "0");
  }
  const Reply counted = grid_.call(
      "referencing_counts", Json{{"id", "ro"}, {"table", table_of("owners")}, {"row", {{"id", 1}}}}.dump(), "main");
  expect_error(counted, "queryError", kRemoteRefusal);
  EXPECT_EQ(value("SELECT count(*) FROM victims"), victims);
  EXPECT_EQ(value(test::statements_naming_sql("by_index")), "0");
  // The same page on a writable connection runs the index's predicate as it is planned, and the statistics see it.
  const Reply written = call("fetch_rows", {{"id", "rw"}, {"table", table_of("by_index")}, {"opts", first_page()}});
  EXPECT_EQ(written.outcome, Reply::Outcome::resolved) << written.json;
  EXPECT_EQ(value("SELECT count(*) FROM victims WHERE id = 1"), "0");
  EXPECT_NE(value(test::statements_naming_sql("by_index")), "0");
}

}  // namespace
}  // namespace pelmar::commands_test
