// Copies into the test MariaDB, which load through LOAD DATA LOCAL INFILE
// fed from memory: every value comes back byte for byte; a value the server
// would only warn about under LOCAL is refused as the INSERTs refuse it,
// with nothing committed; where LOCAL is refused or an upsert asks for
// INSERTs, the INSERTs load.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "datasync/copy_commands.hpp"
#include "dispatch/task_runtime.hpp"
#include "drivers/mod/result_stream.hpp"
#include "drivers/mysql/my_connect.hpp"
#include "impexp/bulk/bulk_loader.hpp"
#include "impexp/bulk/pass_mysql_rows.hpp"
#include "jobs/job_context.hpp"
#include "records/compare_records.hpp"
#include "support/service_env.hpp"
#include "support/service_params.hpp"

namespace pelmar {
namespace {

using Json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::string_view kLoadMethod = "LOAD DATA LOCAL INFILE from memory";

class CopyIntoMariaDb : public ::testing::Test {
 protected:
  void SetUp() override {
    PELMAR_REQUIRE_SERVICE("PELMAR_MY_PORT");
    auto admin = connect_mysql(test::service_connect_params(Engine::mysql));
    ASSERT_TRUE(admin) << admin.error().message;
    admin_ = std::move(*admin);
    run_on(*admin_, "DROP DATABASE IF EXISTS " + database_);
    run_on(*admin_, "CREATE DATABASE " + database_ + " CHARACTER SET utf8mb4");
    auto driver = connect_mysql(test::service_connect_params(Engine::mysql, database_));
    ASSERT_TRUE(driver) << driver.error().message;
    driver_ = std::move(*driver);
  }
  void TearDown() override {
    if (admin_) (void)admin_->execute("DROP DATABASE IF EXISTS " + database_);
  }

  static void run_on(SqlDriver& driver, const std::string& sql) {
    auto ran = driver.execute(sql);
    ASSERT_TRUE(ran) << sql << ": " << ran.error().message;
  }
  void run(const std::string& sql) { run_on(*driver_, sql); }
  Json rows(const std::string& sql) {
    auto session = driver_->open_session();
    EXPECT_TRUE(session);
    auto page = collect_results(**session, sql);
    EXPECT_TRUE(page) << sql << ": " << page.error().message;
    return page ? Json(page->rows) : Json();
  }

  // The source table's columns onto the target's of the same names.
  Result<TableLoadResult> copy(const std::string& from, const std::string& into, const std::vector<std::string>& names,
                               ImportMode mode = ImportMode::insert, std::vector<std::string> keys = {},
                               CancelToken cancel = {}, CopyRowsWay way = CopyRowsWay::pass_where_same) {
    CopyRequest request;
    request.source.value = CopySource::Table{TableInfo{database_, from, TableKind::table}};
    request.table = TableInfo{database_, into, TableKind::table};
    for (std::size_t index = 0; index < names.size(); ++index) request.mapping.push_back({index, names[index]});
    request.mode = mode;
    request.keys = std::move(keys);
    return run_copy(std::move(request), std::move(cancel), way);
  }
  Result<TableLoadResult> run_copy(CopyRequest request, CancelToken cancel = {},
                                   CopyRowsWay way = CopyRowsWay::pass_where_same,
                                   const std::optional<CreatedTableNotes>& notes = std::nullopt) {
    TaskRuntime runtime(2);
    JobContext job("copy", std::move(cancel), [](std::string_view, const Json&) {});
    auto copied = copy_job(runtime, *driver_, *driver_, std::move(request), job, way, notes);
    runtime.shutdown();
    return copied;
  }
  // Into a table the copy makes of these columns.
  Result<TableLoadResult> copy_new(const std::string& from, const std::string& into,
                                   const std::vector<ColumnDef>& columns,
                                   const std::optional<CreatedTableNotes>& notes = std::nullopt) {
    CopyRequest request;
    request.source.value = CopySource::Table{TableInfo{database_, from, TableKind::table}};
    request.create = NewTable{into, columns};
    for (std::size_t index = 0; index < columns.size(); ++index)
      request.mapping.push_back({index, columns[index].name});
    return run_copy(std::move(request), {}, CopyRowsWay::pass_where_same, notes);
  }
  // Per row, whether every column of s and t holds the same bytes.
  Json equal_rows(const std::string& into, const std::vector<std::string>& names) {
    std::string condition;
    for (const std::string& name : names) {
      condition += (condition.empty() ? "" : " AND ") + ("MD5(s." + name + ") <=> MD5(t." + name + ")");
    }
    return rows("SELECT COUNT(*), SUM(" + condition + ") FROM s JOIN " + into + " t USING (id)");
  }

  void cancel_during_a_load(CopyRowsWay way);

  std::string database_ = "pelmar_copy_my_" + std::to_string(::getpid());
  std::unique_ptr<SqlDriver> admin_;
  std::unique_ptr<SqlDriver> driver_;
};

// Bytes 0 to 255, tabs, line feeds and backslashes, NULL against the text
// NULL and against "\N", empty values, UTF-8 into latin1 and UTF-16 columns,
// batches all in ASCII (sent as latin1) and not, and values of 16 MiB (one
// LOAD field; as INSERT literals they would pass the packet limit).
TEST_F(CopyIntoMariaDb, EveryValueComesBackByteForByte) {
  const std::string columns =
      "(id int PRIMARY KEY, t longtext, b longblob, n varchar(10), l varchar(10) CHARACTER SET latin1, d "
      "decimal(20,4), f double, u bigint unsigned, at datetime(6), w varchar(20) CHARACTER SET utf16)";
  run("CREATE TABLE s " + columns);
  run("CREATE TABLE t " + columns);
  run("INSERT INTO s (id, t, b, n, l, d, f, u, at, w) VALUES "
      "(1, 'tab\there\nline\\\\back \\\\N end\\\\', (SELECT GROUP_CONCAT(CHAR(seq) ORDER BY seq SEPARATOR '') FROM "
      "seq_0_to_255), NULL, '\u00e9', -12345678.1234, 0.1, 18446744073709551615, "
      "'2024-05-01 10:00:00.123456', '\u00e9'),"
      "(2, 'NULL', '', '', '', 0, -1e300, 0, NULL, ''),"
      "(3, '\\\\N', NULL, 'NULL', NULL, NULL, NULL, NULL, '1970-01-01 00:00:01', NULL),"
      "(4, '\u017c\u00f3\u0142w \U0001F422 \r\n', x'00', '\\\\', 'x', 1, 1.5e-10, 1, NULL, 'w')");
  run("INSERT INTO s (id, t, b, w) SELECT seq, CONCAT('row ', seq, '\\t'), x'0a5c09', CONCAT('w', seq) FROM "
      "seq_5_to_12001");
  run("INSERT INTO s (id, t, b) VALUES (20000, REPEAT('\u017c\\t\\\\\\nA', 2796202), NULL), (20001, NULL, "
      "REPEAT(x'000A5C09FF41', 2796202))");
  const std::vector<std::string> names{"id", "t", "b", "n", "l", "d", "f", "u", "at", "w"};
  auto copied = copy("s", "t", names);
  ASSERT_TRUE(copied) << copied.error().message;
  EXPECT_EQ(copied->load.inserted, 12003U);
  EXPECT_EQ(copied->load.method, kLoadMethod);
  std::vector<std::string> equal;
  for (const std::string& name : names) equal.push_back("MD5(s." + name + ") <=> MD5(t." + name + ")");
  std::string condition;
  for (const std::string& each : equal) condition += (condition.empty() ? "" : " AND ") + each;
  EXPECT_EQ(rows("SELECT COUNT(*), SUM(" + condition + ") FROM s JOIN t USING (id)"), Json({{12003, "12003"}}));
  EXPECT_EQ(rows("SELECT HEX(l), LENGTH(b), LENGTH(t) FROM t WHERE id IN (1, 20000, 20001) ORDER BY id"),
            Json({{"E9", 256, 26}, {nullptr, nullptr, 16777212}, {nullptr, 16777212, nullptr}}));
}

// The first refused row ends the copy with the INSERTs' own message for its
// batch and nothing committed, where LOAD DATA LOCAL would have stored a
// changed value with a warning; a warning the INSERTs only note loads.
TEST_F(CopyIntoMariaDb, WarningsAreDecidedByTheInserts) {
  const struct {
    const char* name;
    const char* target_type;
    const char* bad_value;  // in row 7001 of 12001
    const char* error;      // empty: loaded, the row holding `stored`
    const char* stored;
  } cases[] = {
      {"text into an integer", "int", "'abc'", "Incorrect integer value: 'abc' for column", ""},
      {"empty text into an integer", "int", "''", "Incorrect integer value: '' for column", ""},
      {"a text too long", "varchar(5)", "'abcdef'", "Data too long for column 'v'", ""},
      {"NULL into NOT NULL", "int NOT NULL", "NULL", "Column 'v' cannot be null", ""},
      {"a character latin1 lacks", "varchar(5) CHARACTER SET latin1", "'\U0001F422'", "Incorrect string value", ""},
      {"a duplicate", "int UNIQUE", "'1'", "Duplicate entry '1'", ""},
      {"a decimal rounded", "decimal(10,1)", "'1.25'", "", "1.3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run("DROP TABLE IF EXISTS s, t");
    run("CREATE TABLE s (id int PRIMARY KEY, v varchar(10))");
    run(std::string("CREATE TABLE t (id int PRIMARY KEY, v ") + c.target_type + ")");
    run("INSERT INTO s SELECT seq, CONCAT(seq) FROM seq_1_to_12001");
    run(std::string("UPDATE s SET v = ") + c.bad_value + " WHERE id = 7001");
    auto copied = copy("s", "t", {"id", "v"});
    if (std::string_view(c.error).empty()) {
      ASSERT_TRUE(copied) << copied.error().message;
      // One load took all three batches, so all three went again.
      EXPECT_THAT(copied->load.method, StartsWith("multi-row INSERT"));
      EXPECT_EQ(rows("SELECT v FROM t WHERE id = 7001"), Json({{c.stored}}));
      continue;
    }
    ASSERT_FALSE(copied);
    EXPECT_THAT(copied.error().message, StartsWith(std::string("Rows 5001\u201310000: ") + c.error));
    EXPECT_THAT(copied.error().message, HasSubstr(kNothingImported));
    EXPECT_EQ(copied.error().detail.value_or(""), kRejectHint);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM t"), Json({{0}}));
  }
}

// A load takes at most 16 batches: a warning in a middle batch of the third
// load sends that load's batches again as INSERTs, the first two loads stay.
TEST_F(CopyIntoMariaDb, AWarningRedoesOnlyItsOwnLoad) {
  const struct {
    const char* name;
    const char* target_type;
    const char* bad_value;  // in row 170001 of 175001, the 35th of 36 batches
    const char* error;      // empty: loaded
  } cases[] = {
      {"refused", "int", "'abc'", "Rows 170001\u2013175000: Incorrect integer value: 'abc' for column"},
      {"rounded", "decimal(10,1)", "'1.25'", ""},
  };
  run("CREATE TABLE s (id int PRIMARY KEY, v varchar(10))");
  run("INSERT INTO s SELECT seq, CONCAT(seq) FROM seq_1_to_175001");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run("UPDATE s SET v = " + std::string(c.bad_value) + " WHERE id = 170001");
    run("DROP TABLE IF EXISTS t");
    run(std::string("CREATE TABLE t (id int PRIMARY KEY, v ") + c.target_type + ")");
    auto copied = copy("s", "t", {"id", "v"});
    if (std::string_view(c.error).empty()) {
      ASSERT_TRUE(copied) << copied.error().message;
      EXPECT_THAT(copied->load.method, StartsWith(std::string(kLoadMethod) + ", and multi-row INSERT"));
      EXPECT_THAT(copied->load.method, HasSubstr("for 4 of 36 batches"));
      EXPECT_EQ(rows("SELECT COUNT(*), SUM(t.v = s.v), MAX(IF(id = 170001, t.v, NULL)) FROM s JOIN t USING (id)"),
                Json({{175001, "175000", "1.3"}}));
      continue;
    }
    ASSERT_FALSE(copied);
    EXPECT_THAT(copied.error().message, StartsWith(c.error));
    EXPECT_EQ(rows("SELECT COUNT(*) FROM t"), Json({{0}}));
  }
}

// A cancel while a load runs on its own thread stops it: nothing committed,
// and the next copy takes every row.
// MariaDB commits a CREATE at once: the copy's new table is noted while it runs, and a killed copy's (a note of a
// process that is gone) is dropped by the next copy into that connection.
TEST_F(CopyIntoMariaDb, ANewTableIsNotedWhileTheCopyRunsAndAKilledOnesGoesNextTime) {
  const std::filesystem::path folder = std::filesystem::path(::testing::TempDir()) / ("notes-" + database_);
  std::filesystem::remove_all(folder);
  const CreatedTableNotes notes{folder, "my1"};
  run("CREATE TABLE s (id int PRIMARY KEY, v varchar(40))");
  run("INSERT INTO s VALUES (1, 'one'), (2, 'two')");
  run("CREATE TABLE left_behind (id int)");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(note_created_table(notes, TableInfo{std::nullopt, "left_behind", TableKind::table}) ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(status, 0);

  const std::vector<ColumnDef> defs{{.name = "id", .data_type = "int", .nullable = false, .is_pk = true},
                                    {.name = "v", .data_type = "varchar(40)", .nullable = true, .is_pk = false}};
  auto made = copy_new("s", "n", defs, notes);
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(rows("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE() AND table_name IN "
                 "('left_behind', 'n')"),
            Json::array({Json::array({1})}));
  EXPECT_TRUE(std::filesystem::is_empty(folder)) << "a finished copy leaves no note";
  const std::vector<ColumnDef> strict{{.name = "id", .data_type = "int", .nullable = false, .is_pk = true},
                                      {.name = "v", .data_type = "varchar(2)", .nullable = true, .is_pk = false}};
  EXPECT_FALSE(copy_new("s", "cut", strict, notes));
  EXPECT_TRUE(std::filesystem::is_empty(folder)) << "nor does a failed one";
  std::filesystem::remove_all(folder);
}

// A partitioned source is refused as a new table; into a table made with its partitions every row of every
// partition arrives, each in its partition.
TEST_F(CopyIntoMariaDb, APartitionedSourceCopiesWholeIntoATableMadeLikeIt) {
  const std::string partitions =
      " PARTITION BY RANGE (id) (PARTITION low VALUES LESS THAN (10), PARTITION high VALUES LESS THAN MAXVALUE)";
  run("CREATE TABLE s (id int PRIMARY KEY, v varchar(40))" + partitions);
  run("INSERT INTO s VALUES (1, 'one'), (2, 'two'), (20, 'twenty')");
  const std::vector<ColumnDef> defs{{.name = "id", .data_type = "int", .nullable = false, .is_pk = true},
                                    {.name = "v", .data_type = "varchar(40)", .nullable = true, .is_pk = false}};
  auto refused = copy_new("s", "n", defs);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message, StartsWith("The copy can't make a new table of \u201cs\u201d: it is "
                                                  "partitioned"));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE() AND table_name = "
                 "'n'"),
            Json::array({Json::array({0})}));
  run("CREATE TABLE t (id int PRIMARY KEY, v varchar(40))" + partitions);
  for (const CopyRowsWay way : {CopyRowsWay::pass_where_same, CopyRowsWay::loader}) {
    run("TRUNCATE TABLE t");
    auto copied = copy("s", "t", {"id", "v"}, ImportMode::insert, {}, {}, way);
    ASSERT_TRUE(copied) << copied.error().message;
    EXPECT_EQ(copied->load.inserted, 3U);
    EXPECT_EQ(equal_rows("t", {"id", "v"}), Json::array({Json::array({3, "3"})}));
    EXPECT_EQ(rows("SELECT (SELECT COUNT(*) FROM t PARTITION (low)), (SELECT COUNT(*) FROM t PARTITION (high))"),
              Json::array({Json::array({2, 1})}));
  }
}

TEST_F(CopyIntoMariaDb, ACancelDuringALoadCommitsNothing) {
  run("CREATE TABLE s (id int PRIMARY KEY, v varchar(40))");
  run("INSERT INTO s SELECT seq, CONCAT('value ', seq) FROM seq_1_to_400000");
  for (const CopyRowsWay way : {CopyRowsWay::loader, CopyRowsWay::pass_where_same}) {
    SCOPED_TRACE(way == CopyRowsWay::loader ? "the loader" : "the rows passed");
    run("DROP TABLE IF EXISTS t");
    run("CREATE TABLE t (id int PRIMARY KEY, v varchar(40))");
    cancel_during_a_load(way);
  }
}

void CopyIntoMariaDb::cancel_during_a_load(CopyRowsWay way) {
  CancelToken cancel;
  std::thread canceller([this, cancel]() mutable {
    auto session = admin_->open_session();
    ASSERT_TRUE(session);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      auto loading = collect_results(
          **session, "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE 'LOAD DATA LOCAL%'");
      if (loading && Json(loading->rows) != Json({{0}})) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    cancel.trigger();
  });
  auto copied = copy("s", "t", {"id", "v"}, ImportMode::insert, {}, cancel, way);
  canceller.join();
  ASSERT_FALSE(copied);
  EXPECT_TRUE(is_cancellation(copied.error())) << copied.error().message;
  EXPECT_EQ(rows("SELECT COUNT(*) FROM t"), Json({{0}}));
  auto again = copy("s", "t", {"id", "v"}, ImportMode::insert, {}, {}, way);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->load.method, way == CopyRowsWay::loader ? kLoadMethod : kPassedLoadMethod);
  EXPECT_EQ(rows("SELECT COUNT(*), SUM(t.v = s.v) FROM s JOIN t USING (id)"), Json({{400000, "400000"}}));
}

// A table that can't roll back (MyISAM) would keep what LOAD DATA stored of
// a batch the server warned about before the batch went again as INSERTs:
// such a table takes the INSERTs from the start.
TEST_F(CopyIntoMariaDb, ATableWithoutRollbackTakesTheInserts) {
  run("CREATE TABLE s (id int PRIMARY KEY, v varchar(10))");
  run("CREATE TABLE t (id int PRIMARY KEY, v varchar(10)) ENGINE=MyISAM");
  run("INSERT INTO s SELECT seq, CONCAT(seq) FROM seq_1_to_12001");
  auto copied = copy("s", "t", {"id", "v"});
  ASSERT_TRUE(copied) << copied.error().message;
  EXPECT_THAT(copied->load.method, StartsWith("multi-row INSERT"));
  EXPECT_EQ(rows("SELECT COUNT(*), SUM(t.v = s.v) FROM s JOIN t USING (id)"), Json({{12001, "12001"}}));
}

// The server's local_infile off, an upsert, or a column a number lands in
// other than as a text (a YEAR): INSERTs, with the same rows; the source's
// rows pass as they are where neither local_infile nor the mode forbids it.
TEST_F(CopyIntoMariaDb, InsertsLoadWhereLoadDataWouldNot) {
  const std::string before = rows("SELECT @@GLOBAL.local_infile")[0][0].dump();
  const struct {
    const char* name;
    const char* year_type;
    bool local_infile;
    ImportMode mode;
    const char* method;
    CopyRowsWay way = CopyRowsWay::loader;
  } cases[] = {
      {"LOAD DATA", "int", true, ImportMode::insert, "LOAD DATA LOCAL INFILE from memory"},
      {"truncate first", "int", true, ImportMode::truncate, "LOAD DATA LOCAL INFILE from memory"},
      {"local_infile off", "int", false, ImportMode::insert, "multi-row INSERT"},
      {"upsert", "int", true, ImportMode::upsert, "multi-row INSERT"},
      {"a YEAR column", "year", true, ImportMode::insert, "multi-row INSERT"},
      {"passed", "year", true, ImportMode::insert, kPassedLoadMethod.data(), CopyRowsWay::pass_where_same},
      {"passed, truncate first", "int", true, ImportMode::truncate, kPassedLoadMethod.data(),
       CopyRowsWay::pass_where_same},
      {"not passed: local_infile off", "int", false, ImportMode::insert, "multi-row INSERT",
       CopyRowsWay::pass_where_same},
      {"not passed: upsert", "int", true, ImportMode::upsert, "multi-row INSERT", CopyRowsWay::pass_where_same},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run("DROP TABLE IF EXISTS s, t");
    run(std::string("CREATE TABLE s (id int PRIMARY KEY, y ") + c.year_type + ", v varchar(20))");
    run(std::string("CREATE TABLE t (id int PRIMARY KEY, y ") + c.year_type + ", v varchar(20))");
    run("INSERT INTO s SELECT seq, 1990 + seq % 30, CONCAT('v\\t', seq) FROM seq_1_to_6000");
    run("INSERT INTO t VALUES (1, 2000, 'old'), (7000, 2001, 'kept')");
    if (c.mode == ImportMode::insert) run("DELETE FROM t WHERE id = 1");
    run(std::string("SET GLOBAL local_infile = ") + (c.local_infile ? "1" : "0"));
    auto copied = copy("s", "t", {"id", "y", "v"}, c.mode, {"id"}, {}, c.way);
    run("SET GLOBAL local_infile = " + before);
    ASSERT_TRUE(copied) << copied.error().message;
    EXPECT_THAT(copied->load.method, StartsWith(c.method));
    EXPECT_EQ(rows("SELECT COUNT(*), SUM(t.y = s.y AND t.v = s.v) FROM s JOIN t USING (id)"), Json({{6000, "6000"}}));
    EXPECT_EQ(rows("SELECT COUNT(*) FROM t WHERE id = 7000"), Json({{c.mode == ImportMode::truncate ? 0 : 1}}));
  }
}

// Every type whose text reads back as the same value passes as the source
// wrote it: the extremes of the integers, 65 digits, bytes 0 to 255, tabs,
// line feeds, carriage returns, NUL and backslashes, the texts NULL and \N
// beside a real NULL, non-ASCII in utf8mb4 (four bytes too), utf8mb3, latin1
// and ascii columns, each loaded as its column stores it, dates
// and times at their limits, JSON, ENUM and SET; in more chunks than one,
// into an existing table and into one the copy makes.
TEST_F(CopyIntoMariaDb, PassedRowsComeBackByteForByte) {
  const std::vector<std::pair<std::string, std::string>> columns = {
      {"id", "int"},
      {"ti", "tinyint(4)"},
      {"su", "smallint(5) unsigned"},
      {"mi", "mediumint(9)"},
      {"bi", "bigint(20)"},
      {"ub", "bigint(20) unsigned"},
      {"de", "decimal(65,30)"},
      {"ch", "char(10)"},
      {"vc", "varchar(100)"},
      {"tx", "text"},
      {"l1", "varchar(20) CHARACTER SET latin1"},
      {"as", "varchar(20) CHARACTER SET ascii"},
      {"vb", "varbinary(300)"},
      {"bl", "blob"},
      {"b3", "binary(3)"},
      {"da", "date"},
      {"dt", "datetime(6)"},
      {"tm", "time(6)"},
      {"yr", "year(4)"},
      {"js", "json"},
      {"en", "enum('a','b c','\u00e9')"},
      {"st", "set('x','y','z')"},
      {"u3", "varchar(20) CHARACTER SET utf8mb3"},
  };
  std::string definition;
  std::vector<std::string> names;
  std::vector<ColumnDef> defs;
  for (const auto& [name, type] : columns) {
    definition += (definition.empty() ? "" : ", ") + ("`" + name + "` " + type);
    names.push_back("`" + name + "`");
    defs.push_back(ColumnDef{name, type, name != "id", name == "id"});
  }
  run("CREATE TABLE s (" + definition + ", PRIMARY KEY (id))");
  run("CREATE TABLE t (" + definition + ", PRIMARY KEY (id))");
  run("INSERT INTO s VALUES (1, -128, 65535, -8388608, -9223372036854775808, 18446744073709551615, "
      "'-12345678901234567890123456789012345.123456789012345678901234567891', '\u00e9\u017c\U0001F600', "
      "'tab\there\nline\\\\back \\\\N end\\\\', 'cr\r\nnul\\0', '\u00e9\u00ff', 'a\\tb', "
      "(SELECT GROUP_CONCAT(CHAR(seq) ORDER BY seq SEPARATOR '') FROM seq_0_to_255), x'005C0A090D4E', x'5C4E', "
      "'1000-01-01', '9999-12-31 23:59:59.999999', '-838:59:59.000000', 1901, "
      "'{\"a\": [1, \"\\\\u00e9\\\\n\\\\t\"], \"b\": null}', '\u00e9', 'x,z', '\u00e9\u20ac'),"
      "(2, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
      "NULL, NULL, NULL, NULL, NULL),"
      "(3, 127, 0, 8388607, 9223372036854775807, 0, 0, '', 'NULL', '\\\\N', 'NULL', '\\\\N', '', '', x'000000', "
      "'2024-02-29', '1970-01-01 00:00:00.000001', '838:59:59.999999', 2155, '[]', 'b c', '', '')");
  run("INSERT INTO s (id, vc, tx, vb, dt, js, st) SELECT seq, CONCAT('row\\t', seq, '\\n\\\\'), REPEAT('\u017c', seq "
      "% 50), UNHEX(LPAD(HEX(seq), 8, '0')), '2024-05-01 10:00:00.5', CONCAT('{\"n\": ', seq, '}'), 'y' FROM "
      "seq_4_to_30000");
  const Json all_equal = Json({{30000, "30000"}});
  std::vector<std::string> plain;
  for (const auto& column : columns) plain.push_back(column.first);
  auto copied = copy("s", "t", plain);
  ASSERT_TRUE(copied) << copied.error().message;
  EXPECT_EQ(copied->load.inserted, 30000U);
  EXPECT_EQ(copied->load.method, kPassedLoadMethod);
  EXPECT_EQ(equal_rows("t", names), all_equal);
  EXPECT_EQ(rows("SELECT HEX(vb), LENGTH(vb), HEX(tx), ub, de FROM t WHERE id = 1"),
            Json({{rows("SELECT HEX(GROUP_CONCAT(CHAR(seq) ORDER BY seq SEPARATOR '')) FROM seq_0_to_255")[0][0], 256,
                   "63720D0A6E756C00", "18446744073709551615",
                   "-12345678901234567890123456789012345.123456789012345678901234567891"}}));
  EXPECT_EQ(rows("SELECT ISNULL(vc), vc, tx FROM t WHERE id IN (2, 3) ORDER BY id"),
            Json({{1, nullptr, nullptr}, {0, "NULL", "\\N"}}));
  // The read's session converts its results again: every pooled connection
  // (the copy's three among them) answers latin1 and four-byte text as UTF-8.
  std::vector<std::unique_ptr<SqlSession>> sessions;
  for (int index = 0; index < 4; ++index) {
    auto session = driver_->open_session();
    ASSERT_TRUE(session) << session.error().message;
    sessions.push_back(std::move(*session));
  }
  for (const auto& session : sessions) {
    auto page = collect_results(*session, "SELECT l1, ch FROM t WHERE id = 1");
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_EQ(Json(page->rows), Json::array({Json::array({"\u00e9\u00ff", "\u00e9\u017c\U0001F600"})}));
  }
  sessions.clear();

  auto made = copy_new("s", "n", defs);
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_TRUE(made->created);
  EXPECT_EQ(made->load.method, kPassedLoadMethod);
  EXPECT_EQ(equal_rows("n", names), all_equal);
}

// The server writes a DOUBLE as the shortest text that reads back as the
// same value, so doubles pass: across the whole range, the extremes
// included, each arrives equal.
TEST_F(CopyIntoMariaDb, DoublesPassAndArriveEqual) {
  run("CREATE TABLE s (id int PRIMARY KEY, d double)");
  run("CREATE TABLE t (id int PRIMARY KEY, d double)");
  run("INSERT INTO s SELECT seq, (RAND(seq) - 0.5) * POW(10, FLOOR(RAND(seq * 7) * 600) - 300) FROM "
      "seq_1_to_50000");
  run("INSERT INTO s VALUES (-1, 1.7976931348623157e308), (-2, -2.2250738585072014e-308), (-3, "
      "4.9406564584124654e-324), "
      "(-4, 0.1), (-5, 0.30000000000000004), (-6, 9007199254740993), (-7, NULL)");
  auto copied = copy("s", "t", {"id", "d"});
  ASSERT_TRUE(copied) << copied.error().message;
  EXPECT_EQ(copied->load.method, kPassedLoadMethod);
  EXPECT_EQ(rows("SELECT COUNT(*), SUM(s.d <=> t.d) FROM s JOIN t USING (id)"), Json({{50007, "50007"}}));
}

// A column whose text doesn't read back the same everywhere (a FLOAT
// printed with 6 digits, a BIT, a TIMESTAMP in the session's time zone, text
// in utf16), or whose type differs on the two sides, takes the loader's way,
// and the values arrive all the same.
TEST_F(CopyIntoMariaDb, ColumnsThatCannotPassTakeTheLoader) {
  const struct {
    const char* name;
    const char* source_type;
    const char* target_type;
    const char* value;
  } cases[] = {
      {"a FLOAT", "float", "float", "1.17549e-38"},
      {"a DOUBLE with decimals", "double(10,2)", "double(10,2)", "0.1"},
      {"a BIT", "bit(5)", "bit(5)", "b'10101'"},
      {"a TIMESTAMP", "timestamp(6) NULL", "timestamp(6) NULL", "'2024-05-01 10:00:00.123456'"},
      {"text in utf16", "varchar(10) CHARACTER SET utf16", "varchar(10) CHARACTER SET utf16", "'\u00e9\U0001F422'"},
      {"a wider target", "varchar(10)", "varchar(20)", "'ab\\tc'"},
      {"another character set", "varchar(10) CHARACTER SET latin1", "varchar(10)", "'\u00e9'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run("DROP TABLE IF EXISTS s, t");
    run(std::string("CREATE TABLE s (id int PRIMARY KEY, v ") + c.source_type + ")");
    run(std::string("CREATE TABLE t (id int PRIMARY KEY, v ") + c.target_type + ")");
    run(std::string("INSERT INTO s VALUES (1, ") + c.value + "), (2, NULL)");
    auto copied = copy("s", "t", {"id", "v"});
    ASSERT_TRUE(copied) << copied.error().message;
    EXPECT_NE(copied->load.method, kPassedLoadMethod);
    EXPECT_EQ(rows("SELECT COUNT(*), SUM(s.v <=> t.v) FROM s JOIN t USING (id)"), Json({{2, "2"}}));
  }
}

// The server warns about a passed row (a NULL into NOT NULL, a duplicate
// key) where a LOCAL load would have stored something else: the copy ends
// with the warning, naming the row where the server does, and commits
// nothing; a table the copy made is dropped.
TEST_F(CopyIntoMariaDb, APassedLoadTheServerWarnsAboutCommitsNothing) {
  const struct {
    const char* name;
    const char* target;
    const char* bad_value;  // in row 7001 of 12001
    const char* error;
  } cases[] = {
      {"NULL into NOT NULL", "v int NOT NULL", "NULL",
       "Row 7001: Warning 1263: Column set to default value; NULL supplied to NOT NULL column 'v' at row 7001"},
      {"a duplicate", "v int, UNIQUE KEY (v)", "1", "Warning 1062: Duplicate entry '1' for key 'v'"},
  };
  run("CREATE TABLE s (id int PRIMARY KEY, v int)");
  run("INSERT INTO s SELECT seq, seq FROM seq_1_to_12001");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run(std::string("UPDATE s SET v = ") + c.bad_value + " WHERE id = 7001");
    run("DROP TABLE IF EXISTS t");
    run(std::string("CREATE TABLE t (id int PRIMARY KEY, ") + c.target + ")");
    run("INSERT INTO t VALUES (0, 0)");
    auto copied = copy("s", "t", {"id", "v"});
    ASSERT_FALSE(copied);
    EXPECT_THAT(copied.error().message, HasSubstr(c.error));
    EXPECT_THAT(copied.error().message, HasSubstr(kNothingImported));
    EXPECT_EQ(copied.error().detail.value_or(""), kRejectHint);
    EXPECT_EQ(rows("SELECT id, v FROM t"), Json({{0, 0}}));
  }
  run("UPDATE s SET v = NULL WHERE id = 7001");
  auto made = copy_new("s", "n", {ColumnDef{"id", "int", false, true}, ColumnDef{"v", "int", false, false}});
  ASSERT_FALSE(made);
  EXPECT_THAT(made.error().message, HasSubstr("NULL supplied to NOT NULL column 'v' at row 7001"));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = '" + database_ +
                 "' AND TABLE_NAME = 'n'"),
            Json({{0}}));
}

// The source's read killed while the target loads the rows passed so far:
// the load is ended before the rollback, nothing is committed, and the error
// says the read failed.
TEST_F(CopyIntoMariaDb, APassWhoseReadFailsCommitsNothing) {
  run("CREATE TABLE s (id int PRIMARY KEY, v varchar(40))");
  run("CREATE TABLE t (id int PRIMARY KEY, v varchar(40))");
  run("INSERT INTO s SELECT seq, CONCAT('value ', seq) FROM seq_1_to_400000");
  std::thread killer([this] {
    auto session = admin_->open_session();
    ASSERT_TRUE(session);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      auto loading = collect_results(
          **session, "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE 'LOAD DATA LOCAL%'");
      if (loading && Json(loading->rows) != Json({{0}})) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    auto reading = collect_results(
        **session, "SELECT ID FROM information_schema.PROCESSLIST WHERE INFO LIKE 'SELECT `id`, `v` FROM%'");
    ASSERT_TRUE(reading);
    for (const auto& row : reading->rows) (void)admin_->execute("KILL QUERY " + Json(row[0]).dump());
  });
  auto copied = copy("s", "t", {"id", "v"});
  killer.join();
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().detail.value_or(""), "Reading the source failed.") << copied.error().message;
  EXPECT_EQ(rows("SELECT COUNT(*) FROM t"), Json({{0}}));
}

}  // namespace
}  // namespace pelmar
