// The personal-data scan against a real SQLite file: findings from names and
// from samples with the share thresholds, what is never sampled (views,
// empty tables, hidden columns, integer phones), a failing sample that only
// ends sampling, the candidate cap, and no sampled value in any output.
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "datamap/ids.hpp"
#include "datamap_cmd/datamap_cmd_test_support.hpp"
#include "datamap_cmd/logged_driver_test_support.hpp"
#include "datamap_cmd/pii_scan.hpp"
#include "drivers/sqlite/sqlite_test_support.hpp"

namespace pelmar::datamap_cmd_test::pii_scan_sqlite {

// 200 rows each; the sampled values below are planted and searched for in every output.
constexpr std::string_view kFixture = R"sql(
CREATE TABLE people (id INTEGER PRIMARY KEY, email TEXT, phone TEXT, phone_code INTEGER, card_number INTEGER,
  iban TEXT, ip_address TEXT, ssn TEXT, first_name TEXT, birth_date DATE, email_private TEXT);
CREATE TABLE t119 (email TEXT);
CREATE TABLE t120 (email TEXT);
CREATE TABLE t180 (email TEXT);
CREATE TABLE nobody (email TEXT, phone TEXT);
CREATE VIEW v_people AS SELECT email, phone FROM people;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200)
INSERT INTO people SELECT i, 'planted' || i || '@example.org', '+44 20 7946 0' || (100 + i), 4477, 4111111111111111,
  'DE89 3704 0044 0532 0130 00', '192.0.2.' || i, '078-05-1120', 'Plantedname', '1970-01-01',
  'hidden' || i || '@example.org' FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200)
INSERT INTO t119 SELECT CASE WHEN i <= 119 THEN 'planted' || i || '@example.org' ELSE 'plantednot' || i END FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200)
INSERT INTO t120 SELECT CASE WHEN i <= 120 THEN 'planted' || i || '@example.org' ELSE 'plantednot' || i END FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200)
INSERT INTO t180 SELECT CASE WHEN i <= 180 THEN 'planted' || i || '@example.org' ELSE 'plantednot' || i END FROM n;
)sql";

// Fragments rather than whole values, so one entry covers all rows of a column. "@example.org"
// also matches what email_private holds, and "plantednot" the rows that aren't addresses.
const std::vector<std::string_view> kPlanted = {"@example.org",     "plantednot",  "+44 20 7946",
                                                "4111111111111111", "DE89",        "192.0.2.",
                                                "078-05-1120",      "Plantedname", "1970-01-01"};

// SQLite tables are mapped without a schema, hence the nullopt in the id.
std::string table_id(std::string_view name) { return node_id(NodeKind::table, std::nullopt, name); }

// One finding as the reply should show it; the table is a plain name here and becomes a node id in
// finding().
struct Expected {
  std::string table;
  std::string column;
  std::string category;
  std::string confidence;
  int matched;
  int sampled;
  std::string reason;
};

Json finding(const Expected& e) {
  return Json{{"table", table_id(e.table)}, {"column", e.column},   {"category", e.category},
              {"confidence", e.confidence}, {"matched", e.matched}, {"sampled", e.sampled},
              {"reason", e.reason}};
}

// Sets up a profile on a fixture database and a driver that logs its statements, so a test can
// check both the reply and what was read to get it.
class PiiScanOnSqlite : public DatamapCommandsFixture {
 protected:
  PiiScanOnSqlite() {
    sqlite_testing::write_fixture(database, kFixture);
    auto lite = profile("lite", "File", Engine::sqlite);
    lite.database = database.string();
    // Hides email_private by pattern. Its name and values would otherwise make it an email finding
    // like the email column.
    lite.assistant.redact = {"*_private"};
    save_profiles({lite});
  }

  // Call this before asking for a scan. `refused` goes to the logging driver; the failing-sample
  // test passes a FROM clause so that one table's read fails.
  void connect(std::string refused = "") {
    connect_driver("lite", std::make_unique<LoggedDriver>(sqlite_testing::connect_driver(database.string()), log, guard,
                                                          std::move(refused)));
  }

  std::vector<std::string> statements_naming(std::string_view word) {
    // The driver holds the same log and guard, so the log is read under the lock and the matches
    // are copied out.
    const std::scoped_lock lock(*guard);
    std::vector<std::string> named;
    for (const std::string& sql : *log)
      if (sql.find(word) != std::string::npos) named.push_back(sql);
    return named;
  }

  // Every file under the app's data folder, as one text.
  std::string data_folder_text() {
    std::string all;
    // Walks the fixture's `folder`, not `data`. The database file sits in `data` and holds every
    // planted value, so it has to stay out of this search.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder.path())) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      all += std::string(std::istreambuf_iterator<char>(in), {});
    }
    return all;
  }

  // Must be declared before `database`, whose initialiser calls data.path(); members are
  // initialised in declaration order.
  conn_io_test::TestFolder data;
  std::filesystem::path database = data.path() / "people.db";
  std::shared_ptr<std::vector<std::string>> log = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> guard = std::make_shared<std::mutex>();
};

// Sorted by table, then column, as the merge returns it. Missing on purpose: t119 with 119 of 200
// matches, just under 60 percent; nobody, with no rows; phone_code, an integer; and the hidden
// email_private. t180 must stay last, because TablesChooseWhatIsScanned takes it with back().
const std::vector<Expected> kWholeScan = {
    {"people", "birth_date", "date_of_birth", "medium", 0, 0, "the name and type (DATE) suggest a date of birth"},
    {"people", "card_number", "card_number", "high", 200, 200,
     "name and 200 of 200 values look like card numbers (Luhn)"},
    {"people", "email", "email", "high", 200, 200, "name and 200 of 200 values look like email addresses"},
    {"people", "first_name", "person_name", "medium", 0, 0, "the name and type (TEXT) suggest a person name"},
    {"people", "iban", "iban", "high", 200, 200, "name and 200 of 200 values look like IBANs (mod-97)"},
    {"people", "ip_address", "ip_address", "high", 200, 200, "name and 200 of 200 values look like IP addresses"},
    {"people", "phone", "phone", "high", 200, 200, "name and 200 of 200 values look like phone numbers"},
    {"people", "ssn", "national_id", "medium", 0, 0, "the name and type (TEXT) suggest a national id"},
    {"t120", "email", "email", "medium", 120, 200, "name and 120 of 200 values look like email addresses"},
    {"t180", "email", "email", "high", 180, 200, "name and 180 of 200 values look like email addresses"},
};

// A null `tables` asks for the whole map. Besides the findings, this checks the statement log,
// stderr and the data folder, the places where a sampled value could turn up.
TEST_F(PiiScanOnSqlite, FindsEachCategoryOnceWithItsThresholdsAndNoValueLeavesTheBackEnd) {
  connect();
  ::testing::internal::CaptureStderr();
  const std::string reply = answer("datamap_pii_scan", {{"id", "lite"}, {"tables", nullptr}});
  const std::string err = ::testing::internal::GetCapturedStderr();
  Json expected = Json::array();
  for (const Expected& e : kWholeScan) expected.push_back(finding(e));
  // Parsing with exceptions off turns a malformed reply into a discarded value, so the comparison
  // fails and prints the reply instead of throwing.
  EXPECT_EQ(Json::parse(reply, nullptr, false), expected) << reply;

  EXPECT_TRUE(statements_naming("email_private").empty());
  EXPECT_TRUE(statements_naming(R"(FROM "v_people")").empty());
  EXPECT_TRUE(statements_naming(R"("phone_code" IS NOT NULL)").empty());
  // Shows that nobody was really sampled, once for its email column, so its absence from the
  // findings comes from the empty sample and not from a skipped table.
  EXPECT_EQ(statements_naming(R"(SELECT "email" FROM "nobody" WHERE "email" IS NOT NULL LIMIT 200)").size(), 1U);
  const std::string files = data_folder_text();
  for (std::string_view planted : kPlanted) {
    EXPECT_EQ(reply.find(planted), std::string::npos) << planted;
    EXPECT_EQ(err.find(planted), std::string::npos) << planted;
    EXPECT_EQ(files.find(planted), std::string::npos) << planted;
  }
}

// The sample of t120 fails after people has been tallied and before t180 is reached. The findings
// for people must stay, t180 must not be read at all, and the reply must be a normal list rather
// than an error.
TEST_F(PiiScanOnSqlite, AFailingSampleEndsSamplingQuietly) {
  connect(R"(FROM "t120")");
  Json expected = Json::array();
  // Leaving out t180 is the point: it would score high if sampling went on after the failure. The
  // name-only findings belong to people as well, so one filter covers both sorts.
  for (const Expected& e : kWholeScan)
    if (e.table == "people") expected.push_back(finding(e));
  const std::string reply = answer("datamap_pii_scan", {{"id", "lite"}});
  EXPECT_EQ(Json::parse(reply, nullptr, false), expected) << reply;
  EXPECT_TRUE(statements_naming(R"(FROM "t180")").empty());
  EXPECT_EQ(reply.find("example.org"), std::string::npos);
}

// Covers the difference between an empty list, which scans nothing, and a missing or null one,
// which scans everything.
TEST_F(PiiScanOnSqlite, TablesChooseWhatIsScanned) {
  connect();
  struct Case {
    Json tables;
    Json reply;
  };
  // In order: no table chosen; a view's id, which matches no table node; two tables that are
  // scanned but earn no finding; and one table that gives exactly its own finding.
  const std::vector<Case> cases = {
      {Json::array(), Json::array()},
      {Json::array({node_id(NodeKind::view, std::nullopt, "v_people")}), Json::array()},
      {Json::array({table_id("nobody"), table_id("t119")}), Json::array()},
      {Json::array({table_id("t180")}), Json::array({finding(kWholeScan.back())})},
  };
  for (const Case& c : cases) EXPECT_EQ(body("datamap_pii_scan", {{"id", "lite"}, {"tables", c.tables}}), c.reply);
  // A bare string is not a list of ids and must be refused. rfind with position 0 matches only at
  // the start, so the reply has to begin with the error prefix.
  EXPECT_EQ(answer("datamap_pii_scan", {{"id", "lite"}, {"tables", "people"}}).rfind("error: ", 0), 0U);
}

// Each column name suggests both a national id and a person name, and neither kind is sampled, so
// the scan returns without the merge that would sort and keep one finding per column.
TEST_F(PiiScanOnSqlite, NameOnlyFindingsKeepTheColumnOrderAndStopAtTheCap) {
  std::string columns;
  // Columns are declared from 600 down to 1, the reverse of name order, so a sorted reply would
  // show up at once. The padding keeps every number three digits wide.
  for (int i = 600; i >= 1; --i) columns += fmt::format("{}tax_id_{:03}_first_name TEXT", i == 600 ? "" : ", ", i);
  auto driver = sqlite_testing::connect_driver(database.string());
  auto session = sqlite_testing::open_session(*driver);
  sqlite_testing::must_run(*session, fmt::format("CREATE TABLE wide ({})", columns));
  connect();
  const Json reply = body("datamap_pii_scan", {{"id", "lite"}, {"tables", {table_id("wide")}}});
  // Two name-only kinds per column, nothing sampled: both findings stay, in the list's order.
  ASSERT_EQ(reply.size(), 1000U);
  EXPECT_EQ(reply[0]["column"], "tax_id_600_first_name");
  EXPECT_EQ(reply[0]["category"], "national_id");
  EXPECT_EQ(reply[1]["category"], "person_name");
  // The cap keeps 500 columns, 600 down to 101, with two findings each; index 999 is therefore the
  // second finding of column 101.
  EXPECT_EQ(reply[999]["column"], "tax_id_101_first_name");
}

// Compares the exact text, so a change in quoting, in the row limit or in the Postgres cast shows
// here without a server for each engine.
TEST_F(PiiScanOnSqlite, WritesOneBoundedStatementPerEngine) {
  MapNode users;
  users.schema = "public";
  users.name = "users";
  const HiddenColumns open;
  EXPECT_EQ(pii_sample_query(Engine::postgres, open, users, "email"),
            R"(SELECT CAST("email" AS text) FROM "public"."users" WHERE "email" IS NOT NULL LIMIT 200)");
  // A closing bracket inside a name has to be doubled, or it would end the quoted name early; the
  // backtick below follows the same rule.
  EXPECT_EQ(pii_sample_query(Engine::mssql, open, users, "e]mail"),
            "SELECT TOP (200) [e]]mail] FROM [public].[users] WHERE [e]]mail] IS NOT NULL");
  EXPECT_EQ(pii_sample_query(Engine::mysql, open, users, "e`mail"),
            "SELECT `e``mail` FROM `public`.`users` WHERE `e``mail` IS NOT NULL LIMIT 200");
  // The same table and column as in the first check, now hidden by the gate: no statement may be
  // produced.
  HiddenColumns hiding;
  hiding.redact = {"email"};
  EXPECT_EQ(pii_sample_query(Engine::sqlite, hiding, users, "email"), std::nullopt);
}

}  // namespace pelmar::datamap_cmd_test::pii_scan_sqlite
