// table_details and table_partitions against the PostgreSQL and MariaDB test
// servers, each in a fresh database holding a fixture of every partitioning
// kind, and against SQL Server through the scripted TDS test server.
#include <algorithm>

#include "code_objects/code_objects_server_support.hpp"
#include "drivers/mssql/mssql_connect.hpp"

namespace pelmar::code_objects_test {
namespace {

// An absent schema is sent as JSON null. The kind is always "table", also where the cases below
// name a view or something that does not exist.
Json table_arg(std::optional<std::string> schema, std::string name) {
  return {{"schema", schema ? Json(*schema) : Json()}, {"name", std::move(name)}, {"kind", "table"}};
}

// The record of the named table in a table_details answer, or null.
Json detail_of(const Json& details, std::string_view name) {
  // Compares the name alone and stops at the first match, which is enough while no fixture uses
  // one name in two schemas.
  for (const Json& record : details) {
    if (record["name"] == name) return record;
  }
  return nullptr;
}

// Name and bound of each partition, one text each.
std::vector<std::string> names_and_bounds(const Json& answer) {
  // A missing bound is spelled out as the word null, so a hash partition of MariaDB reads "p0
  // null" and can be compared like the rest.
  std::vector<std::string> lines;
  for (const Json& partition : answer["partitions"]) {
    lines.push_back(partition["name"].get<std::string>() + " " +
                    (partition["bound"].is_null() ? "null" : partition["bound"].get<std::string>()));
  }
  return lines;
}

// A fresh database on the engine's server with the fixture in it; dropped
// afterwards.
class ServerTableDetails : public ServerDatabase<> {
 protected:
  ServerTableDetails() : ServerDatabase("pelmar_tabledetails_") {}
  // Some tests make a second database beside the fresh one.
  void TearDown() override {
    // The second drop runs after every test of the class, also after those that made no such
    // database.
    ServerDatabase::TearDown();
    drop_database(database_ + "_b");
  }

  // Both helpers ask for the id "db", so a test that swaps the connection has to register the new
  // one under the same id.
  Json details() { return body(call("table_details", {{"id", "db"}})); }
  Json partitions(const Json& table) { return body(call("table_partitions", {{"id", "db"}, {"table", table}})); }
};

// The order matters, as later statements build on earlier ones. counted and events are analysed
// while items and items_m are not, which separates known row estimates from unknown ones.
// events_2024_03 is made before events_2024_02, so a listing in creation order would show.
// regions_us is both a partition and a partitioned table, child inherits without partitioning, and
// the last names hold quotes, a space and a dot.
const std::vector<std::string_view> kPostgresPartitionsFixture = {
    "CREATE TABLE items (id serial PRIMARY KEY, name text)",
    "CREATE TABLE counted (id integer)",
    "INSERT INTO counted SELECT generate_series(1, 3)",
    "ANALYZE counted",
    "CREATE VIEW items_v AS SELECT id FROM items",
    "CREATE MATERIALIZED VIEW items_m AS SELECT id FROM counted",
    "CREATE EXTENSION file_fdw",
    "CREATE SERVER files FOREIGN DATA WRAPPER file_fdw",
    "CREATE FOREIGN TABLE lines_f (line text) SERVER files OPTIONS (filename '/dev/null')",
    "CREATE TABLE events (id integer, created_at date NOT NULL) PARTITION BY RANGE (created_at)",
    "CREATE TABLE events_2024_01 PARTITION OF events FOR VALUES FROM ('2024-01-01') TO ('2024-02-01')",
    "CREATE TABLE events_2024_03 PARTITION OF events FOR VALUES FROM ('2024-03-01') TO ('2024-04-01')",
    "CREATE TABLE events_2024_02 PARTITION OF events FOR VALUES FROM ('2024-02-01') TO ('2024-03-01')",
    "CREATE TABLE events_default PARTITION OF events DEFAULT",
    "INSERT INTO events VALUES (1, '2024-01-05'), (2, '2024-02-05'), (3, '2024-02-06'), (4, '2030-01-01')",
    "ANALYZE events",
    "CREATE TABLE regions (id integer, region text) PARTITION BY LIST (region)",
    "CREATE TABLE regions_eu PARTITION OF regions FOR VALUES IN ('eu', 'uk')",
    "CREATE TABLE regions_us PARTITION OF regions FOR VALUES IN ('us') PARTITION BY HASH (id)",
    "CREATE TABLE regions_us_0 PARTITION OF regions_us FOR VALUES WITH (MODULUS 2, REMAINDER 0)",
    "CREATE TABLE regions_us_1 PARTITION OF regions_us FOR VALUES WITH (MODULUS 2, REMAINDER 1)",
    "CREATE TABLE buckets (id integer) PARTITION BY HASH (id)",
    "CREATE TABLE buckets_0 PARTITION OF buckets FOR VALUES WITH (MODULUS 2, REMAINDER 0)",
    "CREATE TABLE buckets_1 PARTITION OF buckets FOR VALUES WITH (MODULUS 2, REMAINDER 1)",
    "CREATE TABLE nothing_yet (id integer) PARTITION BY RANGE (id)",
    "CREATE TABLE parent (id integer)",
    "CREATE TABLE child () INHERITS (parent)",
    "CREATE SCHEMA \"Odd \"\"Schema\"",
    "CREATE TABLE \"Odd \"\"Schema\".\"We\"\"ird.Name\" (d date) PARTITION BY RANGE (d)",
    "CREATE TABLE \"Odd \"\"Schema\".\"We\"\"ird.part\" PARTITION OF \"Odd \"\"Schema\".\"We\"\"ird.Name\" FOR "
    "VALUES FROM (MINVALUE) TO (MAXVALUE)",
};

class TableDetailsOnPostgres : public ServerTableDetails {
 protected:
  void SetUp() override { open(Engine::postgres, "PELMAR_PG_PORT", kPostgresPartitionsFixture); }
};

// Checks the listing as a whole first, then single records. Partitions such as events_2024_01 must
// not appear as tables of their own, while child, which merely inherits from parent, must.
TEST_F(TableDetailsOnPostgres, ListsEveryRelationOnceWithItsFigures) {
  const Json all = details();
  std::vector<std::string> listed;
  for (const Json& record : all) {
    listed.push_back(record["schema"].get<std::string>() + "." + record["name"].get<std::string>());
  }
  EXPECT_EQ(listed,
            (std::vector<std::string>{"Odd \"Schema.We\"ird.Name", "public.buckets", "public.child", "public.counted",
                                      "public.events", "public.items", "public.items_m", "public.items_v",
                                      "public.lines_f", "public.nothing_yet", "public.parent", "public.regions"}));
  const Json items = detail_of(all, "items");
  EXPECT_TRUE(items["rowEstimate"].is_null()) << "never analysed: its rows are unknown, not none";
  // The table has no rows, but the size includes its indexes, and the primary key index takes up
  // space even when empty.
  EXPECT_GT(items["sizeBytes"].get<std::int64_t>(), 0);
  EXPECT_TRUE(items["partitions"].is_null());
  EXPECT_EQ(detail_of(all, "counted")["rowEstimate"], 3);
  // The view was filled from counted, but no ANALYZE ran on it, so it has a size and no estimate.
  EXPECT_TRUE(detail_of(all, "items_m")["rowEstimate"].is_null());
  EXPECT_GT(detail_of(all, "items_m")["sizeBytes"].get<std::int64_t>(), 0);
  // Whole records are compared here, so a figure that turned from null to 0 would fail the test.
  for (std::string_view name : {"items_v", "lines_f"}) {
    EXPECT_EQ(detail_of(all, name), Json({{"schema", "public"},
                                          {"name", name},
                                          {"rowEstimate", nullptr},
                                          {"sizeBytes", nullptr},
                                          {"partitions", nullptr}}));
  }
  // With no partitions to add up, SUM gives null for rows and bytes while COUNT gives 0.
  EXPECT_EQ(detail_of(all, "nothing_yet"), Json({{"schema", "public"},
                                                 {"name", "nothing_yet"},
                                                 {"rowEstimate", nullptr},
                                                 {"sizeBytes", nullptr},
                                                 {"partitions", 0}}));
  // Counts direct partitions, regions_eu and regions_us; the two below regions_us are left out.
  EXPECT_EQ(detail_of(all, "regions")["partitions"], 2);
  EXPECT_EQ(detail_of(all, "buckets")["partitions"], 2);
  EXPECT_EQ(detail_of(all, "We\"ird.Name")["partitions"], 1);

  // A partitioned table sums its direct partitions, as table_partitions lists them.
  const Json events = detail_of(all, "events");
  EXPECT_EQ(events["partitions"], 4);
  // The partitions hold 1, 2, 0 and 1 rows. ANALYZE on the parent reached the empty one too, so it
  // adds 0; an unknown estimate there would have made the whole sum null.
  EXPECT_EQ(events["rowEstimate"], 4);
  std::int64_t size = 0;
  // The answer is kept in a variable because the loop below walks a reference into it; looping
  // over a member of the temporary would leave that reference dangling. The sizes added up come
  // from the other command, so the two queries have to agree.
  const Json listed_partitions = partitions(table_arg("public", "events"));
  for (const Json& partition : listed_partitions["partitions"]) {
    size += partition["sizeBytes"].get<std::int64_t>();
  }
  EXPECT_EQ(events["sizeBytes"], size);
}

// Runs a table of cases through table_partitions and compares method, names, bounds and order.
TEST_F(TableDetailsOnPostgres, PartitionsOfEachMethodWithTheirBounds) {
  struct Case {
    Json table;
    Json method;
    std::vector<std::string> partitions;
  };
  // The second case leaves the schema out and must still find events. The last ones must answer no
  // method: parent has a child but is not partitioned, We"ird.Name lives in another schema than
  // public, and EVENTS shows that the name is matched with its case.
  const std::vector<Case> cases = {
      {table_arg("public", "events"),
       "RANGE (created_at)",
       {"events_2024_01 FOR VALUES FROM ('2024-01-01') TO ('2024-02-01')",
        "events_2024_02 FOR VALUES FROM ('2024-02-01') TO ('2024-03-01')",
        "events_2024_03 FOR VALUES FROM ('2024-03-01') TO ('2024-04-01')", "events_default DEFAULT"}},
      {table_arg(std::nullopt, "events"),
       "RANGE (created_at)",
       {"events_2024_01 FOR VALUES FROM ('2024-01-01') TO ('2024-02-01')",
        "events_2024_02 FOR VALUES FROM ('2024-02-01') TO ('2024-03-01')",
        "events_2024_03 FOR VALUES FROM ('2024-03-01') TO ('2024-04-01')", "events_default DEFAULT"}},
      {table_arg("public", "regions"),
       "LIST (region)",
       {"regions_eu FOR VALUES IN ('eu', 'uk')", "regions_us FOR VALUES IN ('us')"}},
      {table_arg("public", "regions_us"),
       "HASH (id)",
       {"regions_us_0 FOR VALUES WITH (modulus 2, remainder 0)",
        "regions_us_1 FOR VALUES WITH (modulus 2, remainder 1)"}},
      {table_arg("public", "buckets"),
       "HASH (id)",
       {"buckets_0 FOR VALUES WITH (modulus 2, remainder 0)", "buckets_1 FOR VALUES WITH (modulus 2, remainder 1)"}},
      {table_arg("Odd \"Schema", "We\"ird.Name"),
       "RANGE (d)",
       {"We\"ird.part FOR VALUES FROM (MINVALUE) TO (MAXVALUE)"}},
      {table_arg("public", "nothing_yet"), "RANGE (id)", {}},
      {table_arg("public", "items"), nullptr, {}},
      {table_arg("public", "parent"), nullptr, {}},
      {table_arg("public", "items_v"), nullptr, {}},
      {table_arg("public", "gone"), nullptr, {}},
      {table_arg("public", "We\"ird.Name"), nullptr, {}},
      {table_arg("public", "EVENTS"), nullptr, {}},
  };
  // The dumped argument in the message tells which case failed, since the expectations are shared
  // by all of them.
  for (const Case& c : cases) {
    const Json answer = partitions(c.table);
    EXPECT_EQ(answer["method"], c.method) << c.table.dump();
    EXPECT_EQ(names_and_bounds(answer), c.partitions) << c.table.dump();
  }
}

TEST_F(TableDetailsOnPostgres, PartitionRecordsCarryKindSchemaAndEstimates) {
  const Json regions = partitions(table_arg("public", "regions"))["partitions"];
  // An assertion, not an expectation, because the lines below index both elements.
  ASSERT_EQ(regions.size(), 2u);
  EXPECT_EQ(regions[0]["kind"], "table");
  // regions_eu was never analysed. This command answers 0 for it, where table_details leaves the
  // estimate of such a table empty.
  EXPECT_EQ(regions[0]["rowEstimate"], 0) << "never analysed, never negative";
  EXPECT_EQ(regions[1]["kind"], "partitionedTable");
  // regions_us is split further and stores no rows itself, so it has no estimate here.
  EXPECT_TRUE(regions[1]["rowEstimate"].is_null());
  EXPECT_EQ(regions[1]["schema"], "public");
  std::vector<Json> estimates;
  std::vector<bool> stored;
  // Named for the same reason as in the listing test: the loop refers into the answer.
  const Json events = partitions(table_arg("public", "events"));
  for (const Json& partition : events["partitions"]) {
    estimates.push_back(partition["rowEstimate"]);
    stored.push_back(partition["sizeBytes"].get<std::int64_t>() > 0);
  }
  // In name order: one row in January, two in February, none in March, and the row of 2030 in the
  // default partition, as no range covers it.
  EXPECT_EQ(estimates, (std::vector<Json>{1, 2, 0, 1}));
  EXPECT_EQ(stored, (std::vector<bool>{true, true, false, true})) << "an empty partition takes no pages";
  EXPECT_EQ(partitions(table_arg("Odd \"Schema", "We\"ird.Name"))["partitions"][0]["schema"], "Odd \"Schema");
}

// The three rows of ranged fall on both sides of 2020, one below and two above. subbed has two
// partitions of two subpartitions, and the name we'ird.name breaks a statement that pastes it
// between quotes unescaped.
const std::vector<std::string_view> kMariaDbPartitionsFixture = {
    "CREATE TABLE plain (id int PRIMARY KEY)",
    "CREATE TABLE ranged (id int, y int) PARTITION BY RANGE (y) (PARTITION p2019 VALUES LESS THAN (2020), "
    "PARTITION pmax VALUES LESS THAN MAXVALUE)",
    "CREATE TABLE listed (id int) PARTITION BY LIST (id) (PARTITION small VALUES IN (1,2,3), PARTITION big VALUES "
    "IN (4,5))",
    "CREATE TABLE hashed (id int) PARTITION BY HASH (id) PARTITIONS 2",
    "CREATE TABLE keyed (id int PRIMARY KEY) PARTITION BY KEY (id) PARTITIONS 2",
    "CREATE TABLE subbed (id int, y int) PARTITION BY RANGE (y) SUBPARTITION BY HASH (id) SUBPARTITIONS 2 "
    "(PARTITION p0 VALUES LESS THAN (2020), PARTITION p1 VALUES LESS THAN MAXVALUE)",
    "CREATE TABLE `we'ird.name` (id int) PARTITION BY HASH (id) PARTITIONS 3",
    "CREATE VIEW v AS SELECT id FROM plain",
    "INSERT INTO ranged VALUES (1, 2018), (2, 2025), (3, 2026)",
};

class TableDetailsOnMariaDb : public ServerTableDetails {
 protected:
  void SetUp() override { open(Engine::mysql, "PELMAR_MY_PORT", kMariaDbPartitionsFixture); }
};

// Name and count are joined into one text, where an absent count reads "null". The view v is
// missing from the list because the query asks for base tables, and subbed shows 4 because its
// subpartitions are counted.
TEST_F(TableDetailsOnMariaDb, ListsBaseTablesByNameWithPartitionCounts) {
  const Json all = details();
  std::vector<std::string> listed;
  for (const Json& record : all) {
    EXPECT_TRUE(record["schema"].is_null()) << record.dump();
    listed.push_back(record["name"].get<std::string>() + " " + record["partitions"].dump());
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"hashed 2", "keyed 2", "listed 2", "plain null", "ranged 2", "subbed 4",
                                              "we'ird.name 3"}));
  EXPECT_EQ(detail_of(all, "ranged")["rowEstimate"], 3);
  EXPECT_GT(detail_of(all, "plain")["sizeBytes"].get<std::int64_t>(), 0);

  // Swaps the connection for one that has no database selected, under the same id. The old
  // connection is removed first, so the call that follows runs on the new driver.
  save_profiles({profile("db", "Server", Engine::mysql)});
  registry->remove_window_connections("main");
  connect_driver("db", must_connect(Engine::mysql, ""));
  EXPECT_EQ(details(), Json::array()) << "no current database";
}

TEST_F(TableDetailsOnMariaDb, PartitionsOfEachMethodWithTheirBounds) {
  // A partitioned table in another database on the same server. Asking for it by its schema must
  // give no partitions, as the last case expects. TearDown drops this database.
  must_execute(*admin_, "CREATE DATABASE " + database_ + "_b");
  must_execute(*admin_, "CREATE TABLE " + database_ + "_b.elsewhere (id int) PARTITION BY HASH (id) PARTITIONS 2");
  struct Case {
    Json table;
    Json method;
    std::vector<std::string> partitions;
  };
  // small is expected before big, so partitions come in the order of their definition, not by
  // name. A subpartition is named after its parent, as in p0.p0sp1, and repeats the parent's
  // bound. Hash and key partitions have no bound.
  const std::vector<Case> cases = {
      {table_arg(database_, "ranged"),
       "RANGE (`y`)",
       {"p2019 VALUES LESS THAN (2020)", "pmax VALUES LESS THAN (MAXVALUE)"}},
      {table_arg(std::nullopt, "listed"), "LIST (`id`)", {"small VALUES IN (1,2,3)", "big VALUES IN (4,5)"}},
      {table_arg(std::nullopt, "hashed"), "HASH (`id`)", {"p0 null", "p1 null"}},
      {table_arg(std::nullopt, "keyed"), "KEY (`id`)", {"p0 null", "p1 null"}},
      {table_arg(std::nullopt, "subbed"),
       "RANGE (`y`)",
       {"p0.p0sp0 VALUES LESS THAN (2020)", "p0.p0sp1 VALUES LESS THAN (2020)", "p1.p1sp0 VALUES LESS THAN (MAXVALUE)",
        "p1.p1sp1 VALUES LESS THAN (MAXVALUE)"}},
      {table_arg(std::nullopt, "we'ird.name"), "HASH (`id`)", {"p0 null", "p1 null", "p2 null"}},
      {table_arg(std::nullopt, "plain"), nullptr, {}},
      {table_arg(std::nullopt, "v"), nullptr, {}},
      {table_arg(std::nullopt, "gone"), nullptr, {}},
      {table_arg(database_ + "_b", "elsewhere"), nullptr, {}},
  };
  for (const Case& c : cases) {
    const Json answer = partitions(c.table);
    EXPECT_EQ(answer["method"], c.method) << c.table.dump();
    EXPECT_EQ(names_and_bounds(answer), c.partitions) << c.table.dump();
    for (const Json& partition : answer["partitions"]) {
      // On this engine a partition is not a relation of its own, so it has neither a schema nor a
      // kind.
      EXPECT_TRUE(partition["schema"].is_null() && partition["kind"].is_null()) << partition.dump();
    }
  }
  const Json ranged = partitions(table_arg(std::nullopt, "ranged"))["partitions"];
  // The year 2018 lies below 2020 and goes to p2019; 2025 and 2026 go to pmax.
  EXPECT_EQ(ranged[0]["rowEstimate"], 1);
  EXPECT_EQ(ranged[1]["rowEstimate"], 2);
}

// The statement and first bound value of every RPC the test server was sent.
std::vector<std::pair<std::string, std::string>> logged_calls() {
  std::vector<std::pair<std::string, std::string>> calls;
  for (const Json& entry : test::tds_logged_requests()) {
    // Other requests in the log are skipped. A call without parameters is kept with an empty text,
    // so the result still has one entry for each RPC.
    if (entry.value("kind", "") != "rpc") continue;
    const Json params = entry.value("params", Json::array());
    calls.emplace_back(entry.value("sql", ""), params.empty() ? "" : params[0].value("value", ""));
  }
  return calls;
}

class TableDetailsOnSqlServer : public CodeObjectsFixture {
 protected:
  void SetUp() override {
    // Comes before the connection attempt, which needs the test server this names.
    PELMAR_REQUIRE_SERVICE("PELMAR_TDS_PORT");
    save_profiles({profile("ms", "SQL Server", Engine::mssql)});
    auto driver = connect_mssql(test::tds_params());
    // Has to stop the test on failure, because the next line moves the driver out of the result.
    ASSERT_TRUE(driver) << driver.error().message;
    connect_driver("ms", std::move(*driver));
  }
  Json partitions(const Json& table) { return body(call("table_partitions", {{"id", "ms"}, {"table", table}})); }
};

// items is stored whole, which the query counts as 1, and the threshold of 2 turns that into null;
// the 3 of the other tables stays. Sizes are multiples of 8192: 73728 is 9 pages, 16384 is 2.
TEST_F(TableDetailsOnSqlServer, DetailsCountPartitionsOnlyWhereSplit) {
  EXPECT_EQ(body(call("table_details", {{"id", "ms"}})), Json::parse(R"([
    {"schema":"dbo","name":"items","rowEstimate":120,"sizeBytes":73728,"partitions":null},
    {"schema":"dbo","name":"ledger","rowEstimate":1,"sizeBytes":16384,"partitions":3},
    {"schema":"sales","name":"orders","rowEstimate":9,"sizeBytes":40960,"partitions":3}])"));
}

TEST_F(TableDetailsOnSqlServer, PartitionsOfRightAndLeftFunctions) {
  // The raw string needs the json delimiter, because the method text contains a closing
  // parenthesis followed by a quote, which would end a plain one. Two boundaries, 10 and 20, make
  // three partitions, and with RANGE RIGHT a boundary value belongs to the upper one, hence "≥
  // 10".
  EXPECT_EQ(partitions(table_arg("sales", "orders")), Json::parse(R"json({
    "method":"RANGE RIGHT on pf_by_year(order_date)",
    "partitions":[
      {"schema":null,"name":"partition 1","bound":"< 10","rowEstimate":4,"sizeBytes":16384,"kind":null},
      {"schema":null,"name":"partition 2","bound":"≥ 10 and < 20","rowEstimate":3,"sizeBytes":16384,"kind":null},
      {"schema":null,"name":"partition 3","bound":"≥ 20","rowEstimate":2,"sizeBytes":8192,"kind":null}]})json"));
  const Json left = partitions(table_arg("dbo", "ledger"));
  EXPECT_EQ(left["method"], "RANGE LEFT on pf_left(booked)");
  // With RANGE LEFT the boundary value belongs to the lower partition, so 10 falls in partition 1
  // here and in partition 2 above.
  EXPECT_EQ(names_and_bounds(left),
            (std::vector<std::string>{"partition 1 ≤ 10", "partition 2 > 10 and ≤ 20", "partition 3 > 20"}));
  EXPECT_EQ(partitions(table_arg("dbo", "items")), Json::parse(R"({"method":null,"partitions":[]})"));
  // A bracket and a quote in the name, and no schema. The answer is empty, so the check of how the
  // name was sent follows from the request log.
  EXPECT_EQ(partitions(table_arg(std::nullopt, "we]ird.name'")), Json::parse(R"({"method":null,"partitions":[]})"));

  std::vector<std::string> names;
  for (const auto& [sql, first] : logged_calls()) {
    // Picks the partition statement by a piece of its text, so rewording that part of the query
    // leaves names empty and fails the search below.
    if (sql.find("FROM sys.partitions p JOIN sys.indexes i") != std::string::npos) names.push_back(first);
  }
  // Names are sent in brackets with a closing bracket doubled, so we]ird.name' becomes
  // [we]]ird.name']. Without a schema there is no prefix.
  const std::vector<std::string> in_order{"[sales].[orders]", "[dbo].[ledger]", "[dbo].[items]", "[we]]ird.name']"};
  // Looks for the four names as an unbroken run, so calls logged before or after this test do no
  // harm, but one in between would.
  EXPECT_TRUE(std::search(names.begin(), names.end(), in_order.begin(), in_order.end()) != names.end())
      << Json(names).dump();
}

}  // namespace
}  // namespace pelmar::code_objects_test
