// The window's reads on a read-only PostgreSQL connection of relations whose
// routines a read reaches without naming them (an index's predicate, a
// partition's or a child's CHECK, a policy, an aggregate's final function, a
// domain's CHECK, a statistics expression, a sort by an ordering operator's
// or a type's default btree class, a policy's subquery planning a folded
// index expression; each deletes a row through a second connection when it
// runs): the query tab's run and explain, the grid's page of each table, its
// sort and its count of the rows referencing a row, the table's export, the
// database's export, the data compare (either side read-only) and the copy's
// plan and run from a read-only source (a table or a query), are refused
// before anything is planned, nothing written. A connection of the test's own
// then finds every row, and the server's statement statistics hold no read or
// plan of them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "atomic_file/test_folder.hpp"
#include "code_objects/code_object_commands.hpp"
#include "commands/grid_edit_commands.hpp"
#include "commands/schema_dump.hpp"
#include "commands/test_support.hpp"
#include "datasync/compare_commands.hpp"
#include "datasync/copy_commands.hpp"
#include "drivers/postgres/pg_connect.hpp"
#include "gate/read_tx/read_only_tx.hpp"
#include "jobs/job_registry.hpp"
#include "shell_commands/grants.hpp"
#include "support/reached_routines.hpp"
#include "support/service_env.hpp"
#include "support/service_params.hpp"
#include "typemap/typemap_file.hpp"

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
    app.states().manage(std::make_shared<SchemaScripting>(schema_scripting()));
    sync_.states().manage(store);
    sync_.states().manage(registry);
    sync_.states().manage(jobs_);
    sync_.states().manage<AuditLog>(audit);
    sync_.states().manage(std::make_shared<CompareResults>());
    sync_.states().manage(std::make_shared<TypemapStore>(folder.path()));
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
             "CREATE TABLE copies (id int)", "ALTER TABLE by_index ADD FOREIGN KEY (tag) REFERENCES owners (id)",
             "DELETE FROM victims",
             "INSERT INTO victims SELECT generate_series(1, " + std::to_string(made.reached().victims) + ")"}) {
      ASSERT_TRUE(setup->execute(statement)) << statement;
    }
    first_columns_ = first_columns();
  }

  std::string value(const std::string& sql) { return db_->value(sql); }
  static Json table_of(const std::string& name) { return {{"schema", "public"}, {"name", name}, {"kind", "table"}}; }
  static Json first_page() { return {{"limit", 100}, {"offset", 0}, {"sort", nullptr}, {"filters", Json::array()}}; }
  static std::vector<CommandSpec> sync_commands() {
    std::vector<CommandSpec> table = compare_commands();
    for (CommandSpec& spec : copy_commands()) table.push_back(std::move(spec));
    return table;
  }
  // The compare of a table with itself, keyed on its first column, from one connection to the other.
  Reply compare(const std::string& job, const std::string& table, const std::string& from, const std::string& to) {
    const Json request = {{"sourceId", from},
                          {"sourceTable", table_of(table)},
                          {"targetId", to},
                          {"targetTable", table_of(table)},
                          {"options", {{"keyColumns", {first_columns_.at(table)}}}}};
    return sync_.call("compare_data", Json{{"jobId", job}, {"request", request}}.dump(), "main");
  }
  // The copy of the first column of a read-only source into copies of the writable connection.
  Reply copy_into_copies(const std::string& job, const Json& source) {
    const Json request = {{"source", source},
                          {"table", table_of("copies")},
                          {"mapping", Json::array({{{"source", 0}, {"target", "id"}}})}};
    return sync_.call(
        "copy_start",
        Json{{"jobId", job}, {"sourceId", "ro"}, {"targetId", "rw"}, {"request", request}, {"confirmProduction", false}}
            .dump(),
        "main");
  }
  Reply plan_copy(const Json& source) {
    return sync_.call("copy_plan", Json{{"sourceId", "ro"}, {"source", source}, {"targetId", "rw"}}.dump(), "main");
  }
  // The first column of each table, read in one statement that names none of them.
  std::map<std::string, std::string> first_columns() {
    const std::string held = value(
        "SELECT json_object_agg(c.relname, a.attname) FROM pg_class c JOIN pg_attribute a ON a.attrelid = c.oid "
        "AND a.attnum = 1 WHERE c.relnamespace = 'public'::regnamespace AND c.relkind IN ('r', 'p')");
    return Json::parse(held).get<std::map<std::string, std::string>>();
  }

  const std::string database_ = "pelmar_window_reached_" + std::to_string(::getpid());
  std::optional<test::ReachedRoutinesDatabase> db_;
  TestApp grid_{grid_edit_commands()};
  TestApp sync_{sync_commands()};
  std::map<std::string, std::string> first_columns_;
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
      const Json table_source = {{"kind", "table"}, {"table", table_of(placement.names)}};
      calls.emplace_back("copy_plan of the table", plan_copy(table_source));
      calls.emplace_back("copy_start of the table", copy_into_copies("copy-" + placement.names, table_source));
      calls.emplace_back("compare_data from read-only",
                         compare("from-" + placement.names, placement.names, "ro", "rw"));
      calls.emplace_back("compare_data into read-only",
                         compare("into-" + placement.names, placement.names, "rw", "ro"));
    }
    const Json read_source = {{"kind", "sql"}, {"sql", placement.read}};
    calls.emplace_back("copy_plan of the read", plan_copy(read_source));
    calls.emplace_back("copy_start of the read", copy_into_copies("copy-read-" + placement.names, read_source));
    for (const auto& [path, reply] : calls) {
      SCOPED_TRACE(path);
      expect_error(reply, "queryError", placement.refusal);
    }
    // Beside it, a read that reaches nothing of the database's own is answered.
    if (!placement.control.empty()) {
      for (const Reply& answered :
           {call("run_query",
                 {{"id", "ro"}, {"sql", placement.control}, {"queryId", "c"}, {"tabId", "t1"}, {"params", nullptr}}),
            call("explain_query", {{"id", "ro"}, {"sql", placement.control}})}) {
        EXPECT_EQ(answered.outcome, Reply::Outcome::resolved) << placement.control << ": " << answered.json;
      }
    }
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(value("SELECT count(*) FROM victims"), victims);
    EXPECT_EQ(value(test::statements_naming_sql(placement.names)), "0");
  }
  EXPECT_EQ(value("SELECT count(*) FROM copies"), "0");
  // The database export refuses an inherited table before it reads anything; the child left on its own keeps its CHECK.
  ASSERT_TRUE(db_->driver()->execute("ALTER TABLE heirs NO INHERIT elders"));
  const std::filesystem::path dump = out_.path() / "database.sql";
  grants_->remember(dump);
  expect_error(call("export_database_cmd", {{"id", "ro"}, {"path", dump.string()}}), "queryError", kRemoteRefusal);
  EXPECT_FALSE(std::filesystem::exists(dump));
  EXPECT_FALSE(std::filesystem::exists(dump.string() + ".part"));
  EXPECT_EQ(value("SELECT count(*) FROM victims"), victims);
  for (const test::ReachedRoutine& placement : db_->reached().placements) {
    // Tables that reach something only as a read sorts them; copied plainly, they reach nothing.
    if (placement.names == "by_family" || placement.names == "marks") continue;
    EXPECT_EQ(value(test::statements_naming_sql(placement.names)), "0") << placement.names;
  }
  // A hand-written filter of the grid whose cast reaches a domain's check, and a sort by a column there.
  const Json filtered = {{"limit", 100},
                         {"offset", 0},
                         {"sort", {{"column", "id"}, {"desc", false}}},
                         {"filters", Json::array({{{"column", "id"}, {"op", "raw"}, {"value", "id::checked_s > 0"}}})}};
  expect_error(call("fetch_rows", {{"id", "ro"}, {"table", table_of("by_family")}, {"opts", filtered}}), "queryError",
               kRemoteRefusal);
  EXPECT_EQ(value("SELECT count(*) FROM victims"), victims);
  // The grid's sort by a composite column compares by its attribute's default btree class, whose comparison acts; a
  // sort by a column whose class is the built-in's is answered.
  const auto sorted_by = [](std::string_view column) {
    return Json{
        {"limit", 100}, {"offset", 0}, {"sort", {{"column", column}, {"desc", false}}}, {"filters", Json::array()}};
  };
  expect_error(call("fetch_rows", {{"id", "ro"}, {"table", table_of("marks")}, {"opts", sorted_by("p")}}), "queryError",
               kRemoteRefusal);
  EXPECT_EQ(value("SELECT count(*) FROM victims"), victims);
  EXPECT_EQ(value(test::statements_naming_sql("marks")), "0");
  const Reply by_key = call("fetch_rows", {{"id", "ro"}, {"table", table_of("by_family")}, {"opts", sorted_by("id")}});
  EXPECT_EQ(by_key.outcome, Reply::Outcome::resolved) << by_key.json;
  EXPECT_EQ(value("SELECT count(*) FROM victims"), victims);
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
  // And the sort by the composite there runs its class's comparison.
  const Reply sorted = call("fetch_rows", {{"id", "rw"}, {"table", table_of("marks")}, {"opts", sorted_by("p")}});
  EXPECT_EQ(sorted.outcome, Reply::Outcome::resolved) << sorted.json;
  EXPECT_EQ(value("SELECT count(*) FROM victims WHERE id = 11"), "0");
}

}  // namespace
}  // namespace pelmar::commands_test
