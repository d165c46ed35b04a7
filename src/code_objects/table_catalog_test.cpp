// The row readers of table details and partitions, and the commands' answers
// where no server is asked: SQLite, Redis and the command frame's refusals.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "code_objects/code_objects_test_support.hpp"
#include "code_objects/table_catalog.hpp"
#include "drivers/mod/fake_engine.hpp"
#include "records/schema_records.hpp"

namespace pelmar::code_objects_test {
namespace {

// A default-constructed Json is null, which plays the part of SQL NULL in the rows below.
const Json kNull;

// One raw catalog row and the details it must turn into; `what` names the case when a comparison
// fails.
struct DetailsCase {
  const char* what;
  ResultRow row;
  TableDetails expected;
};

// A figure may arrive as a number or as text, so "40" reads as 40. The odd cells show the rest:
// 2.6 is rounded to 3, "x" gives nothing and true counts as 1. Zero and null stay apart, as a
// partitioned table without partitions has the count 0 and an ordinary table has none. Cells
// missing from a short row read as null, and a null name becomes an empty one.
TEST(TableDetailsRows, PostgresKeepsEveryFigureAsRead) {
  const std::vector<DetailsCase> cases = {
      {"ordinary table", {"public", "items", 0, 16384, kNull}, {"public", "items", 0, 16384, std::nullopt}},
      {"view", {"public", "v", kNull, kNull, kNull}, {"public", "v", std::nullopt, std::nullopt, std::nullopt}},
      {"partitioned", {"s", "events", "40", "24576", 3}, {"s", "events", 40, 24576, 3}},
      {"partitioned, none", {"s", "empty", kNull, kNull, 0}, {"s", "empty", std::nullopt, std::nullopt, 0}},
      {"short row, no name", {kNull}, {std::nullopt, "", std::nullopt, std::nullopt, std::nullopt}},
      {"odd cells", {"s", "t", 2.6, "x", true}, {"s", "t", 3, std::nullopt, 1}},
  };
  for (const DetailsCase& c : cases) EXPECT_EQ(pg_table_details_row(c.row), c.expected) << c.what;
}

// The engines differ in which count means "not partitioned". For SQL Server a count of 1 is
// dropped and 2 or more is kept; for MySQL 0 is dropped, while 1 is already a partitioned table.
TEST(TableDetailsRows, PartitionCountsOnlyWhereTheTableIsSplit) {
  const std::vector<DetailsCase> mssql = {
      {"one partition", {"dbo", "items", 120, 73728, 1}, {"dbo", "items", 120, 73728, std::nullopt}},
      {"four", {"dbo", "sales", 9, 8192, 4}, {"dbo", "sales", 9, 8192, 4}},
      {"two", {"dbo", "s2", 0, 0, 2}, {"dbo", "s2", 0, 0, 2}},
      {"null", {"dbo", "s3", kNull, kNull, kNull}, {"dbo", "s3", std::nullopt, std::nullopt, std::nullopt}},
  };
  for (const DetailsCase& c : mssql) EXPECT_EQ(mssql_table_details_row(c.row), c.expected) << c.what;
  // These rows have no schema cell: the name comes first and the schema of the result stays empty.
  const std::vector<DetailsCase> mysql = {
      {"no partitions", {"items", 5, 32768, 0}, {std::nullopt, "items", 5, 32768, std::nullopt}},
      {"one", {"one", 5, 32768, 1}, {std::nullopt, "one", 5, 32768, 1}},
      {"four", {"sales", "7", "65536", "4"}, {std::nullopt, "sales", 7, 65536, 4}},
      {"no name", {kNull, kNull}, {std::nullopt, "", std::nullopt, std::nullopt, std::nullopt}},
  };
  for (const DetailsCase& c : mysql) EXPECT_EQ(mysql_table_details_row(c.row), c.expected) << c.what;
}

// The method is matched without regard to case, and its COLUMNS forms are wrapped like the plain
// ones. A missing or blank description gives no bound. With another method, or none, the
// description passes through unwrapped and untrimmed, as " 7 " shows.
TEST(PartitionBounds, MysqlWrapsRangeAndListDescriptions) {
  struct Case {
    std::optional<std::string> method;
    std::optional<std::string> description;
    std::optional<std::string> bound;
  };
  const std::vector<Case> cases = {
      {"RANGE", "2020", "VALUES LESS THAN (2020)"},
      {"RANGE", "MAXVALUE", "VALUES LESS THAN (MAXVALUE)"},
      {"RANGE COLUMNS", "'2020-01-01'", "VALUES LESS THAN ('2020-01-01')"},
      {"range", "5", "VALUES LESS THAN (5)"},
      {"LIST", "1,2,3", "VALUES IN (1,2,3)"},
      {"LIST COLUMNS", "'eu','us'", "VALUES IN ('eu','us')"},
      {"HASH", std::nullopt, std::nullopt},
      {"LINEAR KEY", "", std::nullopt},
      {"RANGE", "  ", std::nullopt},
      {"SYSTEM_TIME", "CURRENT", "CURRENT"},
      {std::nullopt, " 7 ", " 7 "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mysql_partition_bound(c.method, c.description), c.bound)
        << c.method.value_or("null") << " / " << c.description.value_or("null");
  }
}

TEST(PartitionBounds, MssqlSignsFollowTheSideOfTheFunction) {
  struct Case {
    std::optional<std::string> lower;
    std::optional<std::string> upper;
    std::optional<std::string> right;
    std::optional<std::string> left;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "10", "< 10", "\u2264 10"},
      {"10", "20", "\u2265 10 and < 20", "> 10 and \u2264 20"},
      {"20", std::nullopt, "\u2265 20", "> 20"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mssql_partition_bound(true, c.lower, c.upper), c.right) << c.lower.value_or("-");
    EXPECT_EQ(mssql_partition_bound(false, c.lower, c.upper), c.left) << c.lower.value_or("-");
  }
}

TEST(PartitionRows, MssqlReadsTheSideAndNamesFromTheFirstRow) {
  const std::vector<ResultRow> rows = {
      {1, 4, "pf_by_year", true, kNull, "10", "order_date", 8192},
      {2, "5", "other", false, "10", "20", "other", kNull},
      {3, kNull, kNull, kNull, "20", "  ", kNull, 16384},
  };
  const TablePartitions answer = mssql_partitions_of(rows);
  EXPECT_EQ(answer.method, "RANGE RIGHT on pf_by_year(order_date)");
  EXPECT_EQ(answer.partitions, (std::vector<PartitionInfo>{
                                   {std::nullopt, "partition 1", "< 10", 4, 8192, std::nullopt},
                                   {std::nullopt, "partition 2", "\u2265 10 and < 20", 5, std::nullopt, std::nullopt},
                                   {std::nullopt, "partition 3", "\u2265 20", std::nullopt, 16384, std::nullopt}}));
  // With null cells the reader still answers: a null side reads as LEFT, the missing names leave
  // "on ()" and a missing number leaves the bare "partition ".
  const TablePartitions left = mssql_partitions_of({{kNull, 0, kNull, kNull, kNull, "7", kNull, 0}});
  EXPECT_EQ(left.method, "RANGE LEFT on ()");
  EXPECT_EQ(left.partitions.at(0).name, "partition ");
  EXPECT_EQ(left.partitions.at(0).bound, "\u2264 7");
  EXPECT_EQ(mssql_partitions_of({}), TablePartitions{});
}

// A row with a sub-partition is named "partition.sub-partition", and a blank sub-partition name
// counts as none, so the third row is plain "p1". The table's method comes from the first row, but
// each bound follows its own row's method: p1 is wrapped as a LIST although the table is reported
// as RANGE.
TEST(PartitionRows, MysqlNamesSubPartitionsAndKeepsTheFirstMethod) {
  const std::vector<ResultRow> rows = {
      {"p0", "p0sp0", "RANGE", "year(created)", "2020", 3, 16384},
      {"p0", "p0sp1", "RANGE", "year(created)", "2020", 0, 16384},
      {"p1", " ", "LIST", kNull, "1,2", kNull, kNull},
  };
  const TablePartitions answer = mysql_partitions_of(rows);
  EXPECT_EQ(answer.method, "RANGE (year(created))");
  EXPECT_EQ(answer.partitions, (std::vector<PartitionInfo>{
                                   {std::nullopt, "p0.p0sp0", "VALUES LESS THAN (2020)", 3, 16384, std::nullopt},
                                   {std::nullopt, "p0.p0sp1", "VALUES LESS THAN (2020)", 0, 16384, std::nullopt},
                                   {std::nullopt, "p1", "VALUES IN (1,2)", std::nullopt, std::nullopt, std::nullopt}}));
  // A blank expression leaves off the parentheses after the method. A null method on an existing
  // row gives an empty text, whereas no rows at all give a default TablePartitions.
  EXPECT_EQ(mysql_partitions_of({{"p0", kNull, "HASH", "  "}}).method, "HASH");
  EXPECT_EQ(mysql_partitions_of({{kNull, kNull, kNull, kNull}}).method, "");
  EXPECT_EQ(mysql_partitions_of({}), TablePartitions{});
}

// Only an exact single letter selects a kind. Null, an empty text and "pp", which merely begins
// with a known letter, fall back to an ordinary table.
TEST(PartitionRows, PostgresKindComesFromTheRelkindLetter) {
  struct Case {
    nlohmann::json relkind;
    TableKind kind;
  };
  const std::vector<Case> cases = {
      {"r", TableKind::table},        {"p", TableKind::partitionedTable},
      {"f", TableKind::foreignTable}, {"m", TableKind::materializedView},
      {"v", TableKind::view},         {"pp", TableKind::table},
      {kNull, TableKind::table},      {"", TableKind::table},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pg_partition_row({"s", "p", "x", 1, 2, c.relkind}).kind, c.kind) << c.relkind.dump();
  }
  EXPECT_EQ(pg_partition_row({"s", "p_2024", "FOR VALUES FROM (1) TO (2)", 0, 8192, "r"}),
            (PartitionInfo{"s", "p_2024", "FOR VALUES FROM (1) TO (2)", 0, 8192, TableKind::table}));
  // This row has five cells, so the letter is missing altogether and the kind falls back too. The
  // blank bound becomes null, and the null name becomes an empty text.
  EXPECT_EQ(pg_partition_row({kNull, kNull, " ", kNull, kNull}),
            (PartitionInfo{std::nullopt, "", std::nullopt, std::nullopt, std::nullopt, TableKind::table}));
}

// The commands where no catalog is read: no session is even opened.
class TableDetailsWithoutServer : public CodeObjectsFixture {
 protected:
  // The profile gone is saved but gets no connection, and the id nobody is not saved at all; the
  // two must lead to different refusals. SQLite runs on a fake driver here so that opened sessions
  // can be counted.
  TableDetailsWithoutServer() {
    save_profiles({profile("lite", "File", Engine::sqlite), profile("kv", "Cache", Engine::redis),
                   profile("gone", "Closed", Engine::postgres)});
    connect_driver("lite", std::make_unique<FakeSqlDriver>(engine, SqlEngine::sqlite));
    connect_redis("kv");
  }
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
};

// Redis is treated differently by the two commands: table_details answers an empty list, as for
// SQLite, while table_partitions refuses the connection.
TEST_F(TableDetailsWithoutServer, AnswersOrRefusesPerConnection) {
  const Json table = {{"schema", nullptr}, {"name", "items"}, {"kind", "table"}};
  struct Case {
    std::string command;
    std::string id;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"table_details", "lite", "[]"},
      {"table_partitions", "lite", R"({"method":null,"partitions":[]})"},
      {"table_details", "kv", "[]"},
      {"table_partitions", "kv", "error: not a SQL connection"},
      {"table_details", "gone", "error: not connected"},
      {"table_partitions", "gone", "error: not connected"},
      {"table_details", "nobody", "error: unknown connection"},
      {"table_partitions", "nobody", "error: unknown connection"},
  };
  for (const Case& c : cases) {
    Json arguments = {{"id", c.id}};
    if (c.command == "table_partitions") arguments["table"] = table;
    EXPECT_EQ(answer(call(c.command, arguments)), c.answer) << c.command << " " << c.id;
  }
  EXPECT_EQ(engine->sessions_opened(), 0);
  // Without its table argument the command fails even on lite, which answered it above. `rfind`
  // with position 0 tests for the prefix, so the wording after "error: " is left open.
  EXPECT_EQ(answer(call("table_partitions", {{"id", "lite"}})).rfind("error: ", 0), 0u);
}

// PostgreSQL through the fake engine: the partition list is asked only once
// the key says the table is partitioned.
class PostgresPartitionStatements : public CodeObjectsFixture {
 protected:
  PostgresPartitionStatements() {
    save_profiles({profile("pg", "Server", Engine::postgres)});
    // The catalog read runs inside a read-only transaction; this scripts the server's reply that
    // the current transaction is indeed read-only.
    engine->answer("SHOW transaction_read_only", value_answer("on"));
    connect_driver("pg", std::make_unique<FakeSqlDriver>(engine, SqlEngine::postgres));
  }
  // The catalog statements sent, without those of the transaction.
  std::vector<std::string> catalog_statements() const {
    std::vector<std::string> sent;
    for (const std::string& statement : engine->statements()) {
      // Cuts each statement at its first " FROM " so that tests compare just the select list. A
      // statement without that word is kept whole, since `find` then returns npos.
      if (statement.starts_with("SELECT")) sent.push_back(statement.substr(0, statement.find(" FROM ")));
    }
    return sent;
  }
  // The request calls parent an ordinary table in each test. The kind sent by the caller therefore
  // can't be what decides; the answer to the key statement is.
  std::string partitions_of_parent() {
    return answer(call("table_partitions", {{"id", "pg"}, {"table", {{"name", "parent"}, {"kind", "table"}}}}));
  }
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
};

// Answers are scripted by statement text, so this must stay equal to the text the catalog read
// sends. The CASE yields NULL for a relation that is not partitioned, and `to_regclass` yields
// NULL for an unknown name, which then matches no row.
constexpr std::string_view kKeyStatement =
    "SELECT CASE WHEN c.relkind = 'p' THEN pg_get_partkeydef(c.oid) END FROM pg_class c WHERE c.oid = "
    "to_regclass($1)";

// A null key ends the read with a null method and an empty list; the log holds the key statement
// alone.
TEST_F(PostgresPartitionStatements, NoKeyNoListStatement) {
  engine->answer(std::string(kKeyStatement), value_answer(nullptr));
  EXPECT_EQ(partitions_of_parent(), R"({"method":null,"partitions":[]})");
  EXPECT_EQ(catalog_statements(), (std::vector<std::string>{"SELECT CASE WHEN c.relkind = 'p' THEN "
                                                            "pg_get_partkeydef(c.oid) END"}));
}

// The server's message reaches the caller as it is, and the partition list is not asked for after
// the failure.
TEST_F(PostgresPartitionStatements, AFailingKeyStatementEndsTheRead) {
  engine->answer(std::string(kKeyStatement), FakeAnswer{.error = AppError::query("permission denied for pg_class")});
  EXPECT_EQ(partitions_of_parent(), "error: permission denied for pg_class");
  EXPECT_EQ(catalog_statements().size(), 1u);
}

// A key that isn't null becomes the method and brings a second SELECT. No rows are scripted for
// that one, hence the empty list. The session count of 1 shows that the list did not open a
// session of its own.
TEST_F(PostgresPartitionStatements, AKeyBringsTheListOnTheSameSession) {
  engine->answer(std::string(kKeyStatement), value_answer("RANGE (d)"));
  EXPECT_EQ(partitions_of_parent(), R"json({"method":"RANGE (d)","partitions":[]})json");
  EXPECT_EQ(catalog_statements().size(), 2u);
  EXPECT_EQ(engine->sessions_opened(), 1);
}

}  // namespace
}  // namespace pelmar::code_objects_test
