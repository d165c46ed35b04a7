// The link analyses on PostgreSQL and MariaDB, checked with the servers'
// own clients: the drafted JOIN runs behind SELECT 1, the orphan SELECT
// lists exactly the orphans, the drafted constraint applies once they are
// gone, a followed row's key is bound, and (PostgreSQL's statement log) no
// statement reads a hidden column or carries the key.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>

#include <fmt/format.h>

#include "datamap/ids.hpp"
#include "datamap_cmd/datamap_cmd_test_support.hpp"
#include "drivers/mysql/my_connect.hpp"
#include "drivers/postgres/pg_connect.hpp"
#include "sql_text/quoting.hpp"
#include "support/service_env.hpp"
#include "support/service_params.hpp"

namespace pelmar::datamap_cmd_test {
namespace {

// An unset variable gives empty text; building a std::string from the null that getenv returns
// would be undefined.
std::string env_text(const char* name) { return std::getenv(name) ? std::getenv(name) : ""; }

// Runs the commands against a real server and checks their results from outside. open must come
// first: it sets the engine, which decides quoting, schema and client, then creates the database,
// plants the rows and connects the profile "srv". The expect helpers send commands through body
// and answer, while client_run and admin_connection reach the same database without the commands.
class AnalysesOnServers : public DatamapCommandsFixture {
 protected:
  // A failed connection is recorded as a test failure and gives null, so open checks the pointer
  // before going on.
  std::unique_ptr<SqlDriver> connect_to(const std::string& database) {
    auto params = test::service_connect_params(engine_, database);
    auto driver = engine_ == Engine::postgres ? connect_postgres(params) : connect_mysql(params);
    EXPECT_TRUE(driver) << (driver ? "" : driver.error().message);
    return driver ? std::move(*driver) : nullptr;
  }
  // The assertion returns from this helper alone; the test carries on after a failed statement.
  void execute(SqlDriver& driver, std::string_view sql) {
    auto done = driver.execute(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().message;
  }
  std::string q(std::string_view name) const {
    return engine_ == Engine::postgres ? quote_ident_double(name) : quote_ident_backtick(name);
  }

  // `tables` off leaves the database empty: a test beside the one that reads the shared statement log for the
  // fixture's planted values plants none.
  void open(Engine engine, bool tables = true) {
    // Set before the first connect_to, which reads it to choose the driver.
    engine_ = engine;
    // Connected outside the test's own database, because PostgreSQL refuses to drop the database a
    // session is using. The connection is kept for the drop in TearDown.
    admin_ = connect_to(engine == Engine::postgres ? "postgres" : "");
    ASSERT_TRUE(admin_);
    (void)admin_->execute("DROP DATABASE IF EXISTS " + database_ + (engine == Engine::postgres ? " WITH (FORCE)" : ""));
    execute(*admin_, "CREATE DATABASE " + database_);
    // A setting made on the database applies to sessions that start later, so this stands before
    // the setup connection. From then on each new session here logs its statements, which the log
    // test relies on.
    if (engine == Engine::postgres) execute(*admin_, "ALTER DATABASE " + database_ + " SET log_statement = 'all'");
    auto setup = connect_to(database_);
    ASSERT_TRUE(setup);
    // an_orders has no foreign key, so its link must be declared, while the oddly named table has
    // a real one. Of the five orders, 3 and 5 point at people 41 and 42, who do not exist, and 4
    // points at nobody. Hence the numbers expected later: 4 children checked, 2 orphans.
    std::vector<std::string> fixture{
        "CREATE TABLE an_people (id INT PRIMARY KEY, name TEXT)",
        "CREATE TABLE an_orders (id INT PRIMARY KEY, person_ref INT, secret_password TEXT)",
        "CREATE TABLE " + q(kOddName) + " (id INT PRIMARY KEY, " + q("p\"]`id") + " INT REFERENCES an_people (id))",
        std::string("INSERT INTO an_people VALUES (1, 'Ada'), (2, 'Bo')"),
        std::string("INSERT INTO an_orders VALUES (1, 1, 'pw-planted'), (2, 2, 'pw-planted'), "
                    "(3, 41, 'pw-planted'), (4, NULL, 'pw-planted'), (5, 42, 'pw-planted')"),
        "INSERT INTO " + q(kOddName) + " VALUES (1, 1), (2, 2)",
    };
    if (!tables) fixture.clear();
    for (const std::string& sql : fixture) execute(*setup, sql);
    auto config = profile("srv", "Server", engine);
    config.database = database_;
    // Makes secret_password a hidden column. The planted text pw-planted then shows up wherever
    // its values leak.
    config.assistant.redact = {"*password*"};
    save_profiles({config});
    connect_driver("srv", connect_to(database_));
  }
  // The app's live connection goes before the database it uses; on PostgreSQL, FORCE also ends
  // sessions still open. admin_ is null when the test was skipped before open, and then there is
  // nothing to drop.
  void TearDown() override {
    registry->remove_live_connection(scoped_key_for_owner("main", "srv"));
    if (admin_)
      (void)admin_->execute("DROP DATABASE IF EXISTS " + database_ +
                            (engine_ == Engine::postgres ? " WITH (FORCE)" : ""));
  }
  // Builds the id the map uses for the table: PostgreSQL tables lie in the schema public, MariaDB
  // ones carry no schema.
  std::string table(std::string_view name) const {
    const std::optional<std::string> schema =
        engine_ == Engine::postgres ? std::optional<std::string>("public") : std::nullopt;
    return node_id(NodeKind::table, schema, name);
  }
  // Saves the link through the command and returns the edge id, worked out here from the same
  // tables and columns. Later commands find the edge only if the map derives the same id.
  std::string declare_orders_link() {
    const Json saved = body("datamap_vfk_save", {{"id", "srv"},
                                                 {"vfk",
                                                  {{"id", ""},
                                                   {"child", table("an_orders")},
                                                   {"childColumns", {"person_ref"}},
                                                   {"parent", table("an_people")},
                                                   {"parentColumns", {"id"}}}}});
    EXPECT_TRUE(saved.contains("id"));
    return edge_id(table("an_orders"), table("an_people"), {"person_ref"}, {"id"});
  }
  // The client's output of the SQL file, or "failed: ..." when it refuses it.
  std::string client_run(const std::string& sql) {
    // The SQL goes to the client in a file because the odd names hold quotes and backticks, which
    // a shell would interpret on a command line. The process id keeps parallel runs apart.
    const std::string file = "/tmp/pelmar_an_" + std::to_string(::getpid()) + ".sql";
    std::ofstream(file) << sql << ";\n";
    // ON_ERROR_STOP makes psql exit with an error when a statement fails; without it the status
    // would be 0 and the failure would go unseen. The flags drop headers and alignment on both
    // clients, leaving bare rows, and 2>&1 adds the error text to the output.
    const std::string command =
        engine_ == Engine::postgres
            ? fmt::format("PGPASSWORD='{}' psql -X -v ON_ERROR_STOP=1 -h {} -p {} -U {} -d {} -qAt -f {} 2>&1",
                          env_text("PELMAR_PG_PASSWORD"), env_text("PELMAR_PG_HOST"), env_text("PELMAR_PG_PORT"),
                          env_text("PELMAR_PG_USER"), database_, file)
            : fmt::format("mariadb -h {} -P {} -u {} -p'{}' -N -B {} < {} 2>&1", env_text("PELMAR_MY_HOST"),
                          env_text("PELMAR_MY_PORT"), env_text("PELMAR_MY_USER"), env_text("PELMAR_MY_PASSWORD"),
                          database_, file);
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return "failed: no pipe";
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    // pclose waits for the client to finish, so the file is removed only after it has been read.
    const int status = ::pclose(pipe);
    std::remove(file.c_str());
    return status == 0 ? out : "failed: " + out;
  }

  // The order matters: the link is declared first because the path needs it, and the draft is
  // tried before and after the orphans are deleted.
  void expect_the_analyses_hold() {
    const std::string link = declare_orders_link();
    // The two tables meet in an_people: the orders through the declared link, the odd table
    // through its foreign key. That is the one path expected.
    const Json paths = body("datamap_paths", {{"id", "srv"}, {"from", table("an_orders")}, {"to", table(kOddName)}});
    ASSERT_EQ(paths.size(), 1U) << paths.dump();
    const std::string join = paths[0]["sql"];
    EXPECT_NE(join.find("JOIN"), std::string::npos);
    // Orders 1 and 2 each meet one person and one row of the odd table, so the join gives two
    // rows. The others have no matching person and drop out.
    EXPECT_EQ(client_run("SELECT 1 " + join), "1\n1\n") << join;

    const Json verified = body("datamap_verify", {{"id", "srv"}, {"edge", link}});
    EXPECT_EQ(verified["outcome"], "contradicted");
    EXPECT_EQ(verified["orphans"], 2);
    const Json measured = body("datamap_measure", {{"id", "srv"}, {"edge", link}});
    EXPECT_EQ(measured["orphans"], 2);
    // Order 4 has a null reference and is not counted as a child to check.
    EXPECT_EQ(measured["childrenChecked"], 4);

    const std::string orphans = body("datamap_orphans_sql", {{"id", "srv"}, {"edge", link}});
    EXPECT_EQ(orphans.find("secret_password"), std::string::npos) << orphans;
    const std::string listed = client_run(orphans);
    // Each row is the order's id and its missing person. psql separates the fields with a bar, the
    // MariaDB client with a tab.
    EXPECT_EQ(listed, engine_ == Engine::postgres ? "3|41\n5|42\n" : "3\t41\n5\t42\n") << orphans;
    EXPECT_EQ(answer("datamap_promotion_draft", {{"id", "srv"}, {"edge", link}}),
              "error: 2 rows have no parent \u2014 fix them first.");

    // Deleted behind the app's back, on another connection. The next draft succeeds because the
    // command measures the orphans again.
    execute(*admin_connection(), "DELETE FROM an_orders WHERE id IN (3, 5)");
    const Json draft = body("datamap_promotion_draft", {{"id", "srv"}, {"edge", link}});
    EXPECT_EQ(draft["name"], "fk_an_orders_an_people");
    // The statement is put together here from the draft's fields, which shows that they suffice
    // and carry plain, unquoted names; q adds the quotes.
    const std::string ddl =
        fmt::format("ALTER TABLE {} ADD CONSTRAINT {} FOREIGN KEY ({}) REFERENCES {} ({})",
                    q(draft["table"]["name"].get<std::string>()), q(draft["name"].get<std::string>()),
                    q(draft["columns"][0].get<std::string>()), q(draft["refTable"]["name"].get<std::string>()),
                    q(draft["refColumns"][0].get<std::string>()));
    // Searching backwards from position 0 tests only the start of the text, so npos means that the
    // client accepted the statement.
    EXPECT_EQ(client_run(ddl).rfind("failed", 0), std::string::npos) << ddl;
  }
  // After the analyses (the orders link declared). From a person the follow reads the child with the odd name, stops
  // before the table with a hidden column, binds the key and offers a query with its parameters.
  void expect_the_follow_holds() {
    // A number this unusual can be searched for in the server log without meeting other values.
    // The person gets one row in the odd table, so the follow has exactly one child to find.
    execute(*admin_connection(), "INSERT INTO an_people VALUES (731951, 'Cy')");
    execute(*admin_connection(), "INSERT INTO " + q(kOddName) + " VALUES (3, 731951)");
    // The key is a list of column and value pairs, which leaves room for keys of several columns.
    const Json start{{"table", table("an_people")}, {"key", Json::array({Json::array({"id", 731951})})}};
    const Json result = body("datamap_follow", {{"id", "srv"}, {"start", start}, {"options", {{"depth", 1}}}});
    // The start table and the odd one. an_orders also points at an_people but must be missing
    // here, and shows up under stopped instead.
    ASSERT_EQ(result["tables"].size(), 2U) << result.dump();
    EXPECT_EQ(result["tables"][0]["rows"], Json::parse(R"([[731951, "Cy"]])"));
    const Json& odd = result["tables"][1];
    EXPECT_EQ(odd["node"], table(kOddName));
    EXPECT_EQ(odd["direction"], "child");
    EXPECT_EQ(odd["rows"], Json::parse(R"([[3, 731951]])"));
    // The offered query holds a named marker where the key belongs, and its value comes
    // separately, as text, in params.
    const std::string marker = q("p\"]`id") + " = :p1";
    EXPECT_NE(odd["query"]["sql"].get<std::string>().find(marker), std::string::npos) << odd["query"];
    EXPECT_EQ(odd["query"]["params"], Json::parse(R"([["p1", "731951"]])"));
    ASSERT_EQ(result["stopped"].size(), 1U) << result["stopped"];
    EXPECT_TRUE(result["stopped"][0].get<std::string>().starts_with(
        "not followed into an_orders: it has hidden columns (the link to it is "))
        << result["stopped"];
    EXPECT_EQ(result.dump().find("pw-planted"), std::string::npos);

    // People 1 and 2 both exist, so a key rounded or cut to a whole number would find a row. The
    // right answer is no rows, without an error.
    const Json fraction{{"table", table("an_people")}, {"key", Json::array({Json::array({"id", 1.5})})}};
    const Json refused = body("datamap_follow", {{"id", "srv"}, {"start", fraction}});
    EXPECT_EQ(refused["tables"][0]["rows"], Json::array()) << "1.5 isn't a whole number: nothing matches";
    EXPECT_EQ(refused["tables"][0]["total"], 0);
    if (engine_ == Engine::postgres) expect_a_uuid_key_is_cast();
  }
  // A uuid written in braces and upper case reads its row; text that is no uuid reads none.
  void expect_a_uuid_key_is_cast() {
    // The uuid is stored in lower case without braces. PostgreSQL reads the braced upper-case form
    // as the same value, so a match shows that the key is compared as a uuid and not as text.
    execute(*admin_connection(),
            "CREATE TABLE an_tokens (id uuid PRIMARY KEY, person_id int REFERENCES an_people (id))");
    execute(*admin_connection(), "INSERT INTO an_tokens VALUES ('a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11', 1)");
    // The table was created after the map was built, so the map is rebuilt here; the follow could
    // not find its start table otherwise.
    body("datamap_graph", {{"id", "srv"}, {"refresh", true}});
    for (const auto& [value, rows] :
         {std::pair<std::string, std::size_t>{"{A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11}", 1}, {"not-a-uuid", 0}}) {
      const Json start{{"table", table("an_tokens")}, {"key", Json::array({Json::array({"id", value})})}};
      const Json result = body("datamap_follow", {{"id", "srv"}, {"start", start}, {"options", {{"depth", 1}}}});
      EXPECT_EQ(result["tables"][0]["rows"].size(), rows) << value << ": " << result.dump();
    }
  }
  // A new connection for each call, apart from the one given to the app. It closes at the end of
  // the statement that uses it.
  std::unique_ptr<SqlDriver> admin_connection() { return connect_to(database_); }

  // Holds a double quote, a bracket and a backtick, so a name quoted wrongly for either engine
  // breaks the SQL.
  static constexpr std::string_view kOddName = "an_odd\"]`x";
  Engine engine_ = Engine::postgres;
  std::shared_ptr<SqlDriver> admin_;
  const std::string database_ = "pelmar_analyses_" + std::to_string(::getpid());
};

TEST_F(AnalysesOnServers, PostgresAcceptsWhatIsDraftedAndNeverReadsTheHiddenColumn) {
  PELMAR_REQUIRE_SERVICE("PELMAR_PG_PORT");
  const char* services = std::getenv("PELMAR_SVC_DIR");
  ASSERT_NE(services, nullptr);
  const std::string log_path = std::string(services) + "/pg/server.log";
  open(Engine::postgres);
  // Opened at its end to learn the log's present length. This has to come after open, whose INSERT
  // carries the planted text; reading from further back would find it and fail.
  std::ifstream before(log_path, std::ios::ate);
  ASSERT_TRUE(before) << log_path;
  const std::streamoff start = before.tellg();
  expect_the_analyses_hold();
  expect_the_follow_holds();
  std::ifstream log(log_path);
  log.seekg(start);
  std::string line;
  bool checked = false;
  bool bound = false;
  // Goes through each line logged since the offset. The log belongs to the whole server, so
  // statements of other tests running at the same time can appear here as well.
  while (std::getline(log, line)) {
    if (line.find("NOT EXISTS") != std::string::npos && line.find("an_people") != std::string::npos) checked = true;
    if (line.find("an_orders") != std::string::npos && line.find("ALTER TABLE") == std::string::npos) {
      EXPECT_EQ(line.find("secret_password"), std::string::npos) << line;
    }
    EXPECT_EQ(line.find("pw-planted"), std::string::npos) << line;
    // The followed key reaches the server only as a bound parameter.
    if (line.find("DETAIL:  parameters:") != std::string::npos) {
      // PostgreSQL logs bound values on a DETAIL line of their own, apart from the statement. One
      // line with the key is enough, so an earlier hit is kept.
      bound = bound || line.find("= '731951'") != std::string::npos;
    } else if (line.find("INSERT") == std::string::npos) {
      // INSERT lines are exempt because the test itself plants the key there as a literal.
      EXPECT_EQ(line.find("731951"), std::string::npos) << line;
    }
  }
  // Without these two flags the loop would also pass on a log that holds none of the expected
  // statements.
  EXPECT_TRUE(checked) << "the check's statement is in the log";
  EXPECT_TRUE(bound) << "the follow's key is among the logged parameters";
}

// A guessed link whose every child is an orphan: the map's own measures, verifications and follows reach
// pg_stat_statements with their mark and are never read back as joins, and once a check contradicts the link no
// number of joins seen brings it back, the user's own included.
TEST_F(AnalysesOnServers, PostgresOwnStatementsAreNoEvidenceAndAContradictedLinkStaysOff) {
  PELMAR_REQUIRE_SERVICE("PELMAR_PG_PORT");
  open(Engine::postgres, false);
  // The tickets point at zones 101 to 150 while only zones 1 and 2 exist, so all 50 are orphans.
  // No foreign key is declared; the column name zone_id is the sole hint of a link.
  for (const char* sql :
       {"CREATE EXTENSION IF NOT EXISTS pg_stat_statements", "CREATE TABLE zone (id INT PRIMARY KEY, label TEXT)",
        "CREATE TABLE ticket (id INT PRIMARY KEY, zone_id INT)", "INSERT INTO zone VALUES (1, 'a'), (2, 'b')",
        "INSERT INTO ticket SELECT n, 100 + n FROM generate_series(1, 50) n"})
    execute(*admin_connection(), sql);
  const std::string link = edge_id(table("ticket"), table("zone"), {"zone_id"}, {"id"});
  // Rebuilds the map on each call and collects the kinds of evidence for the link. The word absent
  // marks a link the map does not hold, which an empty set would confuse with a link that has no
  // evidence.
  const auto evidence_kinds = [&] {
    std::set<std::string> kinds;
    bool present = false;
    const Json graph = body("datamap_graph", {{"id", "srv"}, {"refresh", true}});
    for (const Json& edge : graph["edges"]) {
      if (edge["id"] != link) continue;
      present = true;
      for (const Json& item : edge["evidence"]) kinds.insert(item["kind"].get<std::string>());
    }
    return present ? kinds : std::set<std::string>{"absent"};
  };
  // The starting point: a guess from the name and nothing else. The later comparisons show what
  // each step adds to it.
  EXPECT_EQ(evidence_kinds(), std::set<std::string>{"inferred_name"});
  const Json start{{"table", table("ticket")}, {"key", Json::array({Json::array({"id", 1})})}};
  // Repeated, so that the map's own statements gather calls in the statistics and would be noticed
  // if they counted as joins.
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(body("datamap_measure", {{"id", "srv"}, {"edge", link}})["orphans"], 50);
    body("datamap_follow", {{"id", "srv"}, {"start", start}, {"options", {{"depth", 1}, {"includeObserved", true}}}});
  }
  EXPECT_EQ(evidence_kinds(), std::set<std::string>{"inferred_name"}) << "measured and followed, still a guess";
  // Shows that the check before it means something: the map's statements on zone did reach the
  // statistics, so they were passed over there because of their mark, not because they were
  // missing.
  EXPECT_NE(client_run("SELECT count(*) FROM pg_stat_statements WHERE query LIKE '%/* pelmar data map */%' AND "
                       "query LIKE '%zone%'"),
            "0\n")
      << "the map's statements are in the statistics, with their mark: "
      << client_run("SELECT query FROM pg_stat_statements WHERE query LIKE '%zone%'");

  // A join sent by the client, without the mark. It matches no row, yet it counts as evidence,
  // since what is observed is the statement and not its result.
  EXPECT_EQ(client_run("SELECT count(*) FROM ticket t JOIN zone z ON z.id = t.zone_id"), "0\n");
  EXPECT_EQ(evidence_kinds(), (std::set<std::string>{"inferred_name", "observed_stats"})) << "the user's join counts";
  // All 50 tickets lack a zone, so the check contradicts the link. The rounds below test that this
  // outcome outlasts each rebuild of the map.
  EXPECT_EQ(body("datamap_verify", {{"id", "srv"}, {"edge", link}})["outcome"], "contradicted");
  // Each round adds another user join, the very evidence that counted before the check, and asks
  // for another measure whose reply is ignored. The link must still be missing from the rebuilt
  // map.
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(client_run("SELECT count(*) FROM ticket t JOIN zone z ON z.id = t.zone_id"), "0\n");
    (void)answer("datamap_measure", {{"id", "srv"}, {"edge", link}});
    EXPECT_EQ(evidence_kinds(), std::set<std::string>{"absent"}) << "round " << round;
  }
}

// Runs the same two sets of checks through the MySQL driver, without reading a server log. Here
// the hidden column is guarded by the checks on the orphan statement and the follow's result.
TEST_F(AnalysesOnServers, MariaDbAcceptsWhatIsDrafted) {
  PELMAR_REQUIRE_SERVICE("PELMAR_MY_PORT");
  open(Engine::mysql);
  expect_the_analyses_hold();
  expect_the_follow_holds();
}

}  // namespace
}  // namespace pelmar::datamap_cmd_test
