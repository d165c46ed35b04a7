// The compare and the copy with SQL Server as the target, against the
// scripted TDS test server (tests/tds_server/script_datasync.mjs): a SQLite
// table compared with [sales].[lines], its sync applied in one transaction,
// and its rows copied onto that table, each checked in the server's request
// log.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "datasync/compare_commands.hpp"
#include "datasync/copy_commands.hpp"
#include "datasync/datasync_test_support.hpp"
#include "drivers/mssql/mssql_connect.hpp"
#include "support/service_env.hpp"
#include "support/service_params.hpp"
#include "typemap/typemap_file.hpp"

namespace pelmar {
namespace {

using Json = nlohmann::json;

std::vector<CommandSpec> datasync_commands() {
  std::vector<CommandSpec> table = compare_commands();
  for (CommandSpec& spec : copy_commands()) table.push_back(std::move(spec));
  return table;
}

class SqlServerTarget : public datasync_test::TwoSqliteFiles {
 protected:
  SqlServerTarget() : TwoSqliteFiles(datasync_commands()) {}

  void SetUp() override {
    // Comes first in the set-up, before the SQLite file is opened or the server is contacted,
    // because both tests read the server's request log.
    PELMAR_REQUIRE_SERVICE("PELMAR_TDS_PORT");
    source = open_file("source.db", source_driver);
    ASSERT_TRUE(source);
    auto connected = connect_mssql(test::tds_params());
    ASSERT_TRUE(connected) << connected.error().message;
    // source_driver is moved away here, so the table set-up below goes through source. The owner
    // "main" and the ids "src" and "dst" have to match the sourceId and targetId in the requests.
    registry->insert_live_connection(scoped_key_for_owner("main", "src"), LiveConnection(std::move(source_driver)));
    registry->insert_live_connection(scoped_key_for_owner("main", "dst"), LiveConnection(std::move(*connected)));
    app.states().manage(store);
    app.states().manage(registry);
    app.states().manage(jobs);
    app.states().manage<AuditLog>(audit);
    app.states().manage(results);
    app.states().manage(std::make_shared<TypemapStore>(folder.path()));
    // The profiles use the same two ids as the live connections and give the engine of each side:
    // SQLite for the source, SQL Server for the target.
    ASSERT_TRUE(save_connections_file(
        store->connections_file(),
        {conn_io_test::profile("src", "Local", Engine::sqlite), conn_io_test::profile("dst", "Shop", Engine::mssql)}));
    // The space in "line no" makes each generated statement quote its names, and the two-column
    // key fixes the order in which the compare reads the target: order_id, then line no.
    run(source,
        "CREATE TABLE lines (order_id INTEGER, \"line no\" INTEGER, qty INTEGER, price NUMERIC, sku TEXT, "
        "PRIMARY KEY (order_id, \"line no\"))");
    // The rows are chosen against the scripted target: (1, 1) is equal on both sides, (1, 2) has
    // qty 5 here and 4 there, and (2, 1) is missing there. The target's own extra row is (3, 1).
    // Changing a value here changes the expected counts, script and INSERT below.
    run(source, "INSERT INTO lines VALUES (1, 1, 2, 9.5, 'A-1'), (1, 2, 5, 1.25, 'B-2'), (2, 1, 1, 100, NULL)");
  }

  // The batches the server logged from the last one that begins so on,
  // without the pool's liveness checks.
  static std::vector<std::string> logged_from(std::string_view first) {
    // The list restarts at each batch that begins with the given text, so what remains runs from
    // the last such batch to the end of the log. If no batch begins so, all the logged batches
    // come back and the comparison with the expected list fails.
    std::vector<std::string> sent;
    for (const Json& entry : test::tds_logged_requests()) {
      const std::string sql = entry.value("sql", "");
      if (entry.value("kind", "") != "batch" || sql == "SELECT 1") continue;
      if (sql.starts_with(first)) sent.clear();
      sent.push_back(sql);
    }
    return sent;
  }

  // Only the job id is sent, so a compare must have run under the same id in the same test.
  Reply apply(const std::string& job) {
    return app.call("compare_apply", Json{{"jobId", job}, {"confirmProduction", false}}.dump());
  }

  // GoogleTest builds a new fixture for each test, so a compare kept by one test is not there for
  // the next.
  std::shared_ptr<CompareResults> results = std::make_shared<CompareResults>();
};

const Json kLines = {{"schema", "sales"}, {"name", "lines"}, {"kind", "table"}};

TEST_F(SqlServerTarget, CompareThenTheSyncInOneTransaction) {
  const Json request = {{"sourceId", "src"},
                        {"sourceTable", {{"name", "lines"}, {"kind", "table"}}},
                        {"targetId", "dst"},
                        {"targetTable", kLines},
                        {"options", Json::object()}};
  const Reply compared = app.call("compare_data", Json{{"jobId", "ms1"}, {"request", request}}.dump());
  ASSERT_EQ(compared.outcome, Reply::Outcome::resolved) << compared.json;
  const Json result = Json::parse(compared.json);
  // Three rows a side split into one equal pair, one differing pair and one row found on a single
  // side: 1 + 1 + 1 = 3 for each.
  EXPECT_EQ(result["sourceRows"], 3);
  EXPECT_EQ(result["targetRows"], 3);
  EXPECT_EQ(result["onlyInSource"], 1);
  EXPECT_EQ(result["onlyInTarget"], 1);
  EXPECT_EQ(result["different"], 1) << result["differentRows"].dump();
  // The two target-only columns cause warnings, not a failure, and are absent from the SELECT and
  // the sync script checked below.
  EXPECT_EQ(result["warnings"],
            Json::array({"serial is only in the target: not compared", "amount is only in the target: not compared"}));
  EXPECT_EQ(
      logged_from("BEGIN TRANSACTION"),
      (std::vector<std::string>{
          "BEGIN TRANSACTION",
          "SELECT [order_id], [line no], [qty], [price], [sku] FROM [sales].[lines] ORDER BY [order_id], [line no]",
          "IF @@TRANCOUNT > 0 ROLLBACK"}))
      << "the target is read once, in key order, in a transaction rolled back afterwards";

  // The UPDATE repeats the old qty (4) beside the key. Had another session changed it, no row
  // would match, @@ROWCOUNT would be 0 and the THROW would end the batch before COMMIT. The script
  // lists columns by name (line no before order_id), while the SELECT keeps the table's order.
  const Reply applied = apply("ms1");
  ASSERT_EQ(applied.outcome, Reply::Outcome::resolved) << applied.json << "\n" << result["script"];
  EXPECT_EQ(Json::parse(applied.json), Json({{"updated", 1}, {"inserted", 1}, {"deleted", 1}}));
  // One batch: a row changed since the compare rolls it all back.
  EXPECT_EQ(
      logged_from("SET XACT_ABORT ON"),
      (std::vector<std::string>{
          "SET XACT_ABORT ON;\nBEGIN TRAN;\n"
          "UPDATE [sales].[lines] SET [qty] = 5 WHERE [line no] = 2 AND [order_id] = 1 AND [qty] = 4;\n"
          "IF @@ROWCOUNT <> 1 BEGIN ROLLBACK TRAN; THROW 50000, 'row changed externally (line no=2, order_id=1)', "
          "1; END\n"
          "DELETE FROM [sales].[lines] WHERE [line no] = 1 AND [order_id] = 3;\n"
          "IF @@ROWCOUNT <> 1 BEGIN ROLLBACK TRAN; THROW 50000, 'row changed externally (line no=1, order_id=3)', "
          "1; END\n"
          "INSERT INTO [sales].[lines] ([line no], [order_id], [price], [qty], [sku]) VALUES (1, 2, 100, 1, NULL);\n"
          "COMMIT TRAN;"}));
  // The job id is the one that has just succeeded, so the rejection comes from the repeat and not
  // from an unknown job.
  EXPECT_EQ(apply("ms1").outcome, Reply::Outcome::rejected) << "a sync runs once";
}

TEST_F(SqlServerTarget, CopyOntoTheExistingTable) {
  const Json source = {{"kind", "table"}, {"table", {{"name", "lines"}, {"kind", "table"}}}};
  Json mapping = Json::array();
  for (const char* name : {"order_id", "line no", "qty", "price", "sku"}) {
    // The source is a column position and the target a name. size() is read before the entry is
    // added, so order_id gets 0 and sku gets 4; the names must therefore stand in the order of the
    // source table's columns.
    mapping.push_back({{"source", mapping.size()}, {"target", name}});
  }
  const Json request = {{"source", source}, {"table", kLines}, {"mapping", mapping}, {"mode", "insert"}};
  const Reply copied = app.call("copy_start", Json{{"jobId", "ms2"},
                                                   {"sourceId", "src"},
                                                   {"targetId", "dst"},
                                                   {"request", request},
                                                   {"confirmProduction", false}}
                                                  .dump());
  ASSERT_EQ(copied.outcome, Reply::Outcome::resolved) << copied.json;
  const Json result = Json::parse(copied.json);
  EXPECT_EQ(result["inserted"], 3);
  // The fallback is reported as a warning on a copy that still succeeds, so a caller learns why
  // the slower path was taken.
  EXPECT_EQ(result["warnings"],
            Json::array({"Bulk load wasn't used (column price is money); the rows went through batched INSERTs."}));
  // All three rows travel in one INSERT inside one transaction. The column list follows the
  // mapping, and the missing sku arrives as NULL, not as an empty string.
  EXPECT_EQ(
      logged_from("BEGIN TRANSACTION"),
      (std::vector<std::string>{"BEGIN TRANSACTION",
                                "INSERT INTO [sales].[lines] ([order_id], [line no], [qty], [price], [sku]) VALUES "
                                "(1,1,2,9.5,'A-1'),(1,2,5,1.25,'B-2'),(2,1,1,100,NULL)",
                                "COMMIT TRANSACTION"}));
}

}  // namespace
}  // namespace pelmar
