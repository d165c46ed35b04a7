// The data-map commands that read rows, on PostgreSQL and MariaDB: sample
// rows under the hidden-column gate (PostgreSQL's statement log shows no
// statement naming a hidden column), and row counts through declared links
// whose values are bound, with MariaDB's NO_BACKSLASH_ESCAPES on and off,
// checked afterwards with the servers' own clients.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "datamap/ids.hpp"
#include "datamap_cmd/datamap_cmd_test_support.hpp"
#include "datamap_cmd/link_verify.hpp"
#include "datamap_cmd/map_frame.hpp"
#include "datamap_cmd/row_reads.hpp"
#include "datamap_cmd/story_link_commands.hpp"
#include "drivers/catalog/catalog_queries.hpp"
#include "drivers/mod/result_stream.hpp"
#include "drivers/mssql/mssql_connect.hpp"
#include "drivers/mysql/my_connect.hpp"
#include "drivers/postgres/pg_connect.hpp"
#include "drivers/postgres/pg_driver.hpp"
#include "drivers/postgres/pg_pool.hpp"
#include "gate/policy/policy_loading.hpp"
#include "gate/read_tx/read_only_tx.hpp"
#include "support/pg_transactions.hpp"
#include "support/service_env.hpp"
#include "support/service_params.hpp"
#include "text/text.hpp"

namespace pelmar::datamap_cmd_test {
namespace {

// Values a literal would have to escape, each held by exactly one child row.
const std::vector<std::string> kAwkwardValues{"it's", "back\\slash", "\\'", "--", "naïve", "'; DROP TABLE refs; --"};

struct Server {
  Engine engine;
  std::string schema;  // the node ids' schema
  std::vector<std::string> fixture;
};

std::unique_ptr<SqlDriver> connect(Engine engine, const std::string& database) {
  auto params = test::service_connect_params(engine, database);
  auto driver = engine == Engine::postgres ? connect_postgres(params) : connect_mysql(params);
  EXPECT_TRUE(driver) << (driver ? "" : driver.error().message);
  return driver ? std::move(*driver) : nullptr;
}

void must_execute(SqlDriver& driver, std::string_view sql) {
  auto done = driver.execute(sql);
  ASSERT_TRUE(done) << sql << ": " << done.error().message;
}

// The output of a shell command, or "failed".
std::string shell_output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "failed";
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  return ::pclose(pipe) == 0 ? out : "failed";
}

class DatamapOnServers : public DatamapCommandsFixture {
 protected:
  // A fresh database of the engine with the fixture, connected in the main window as "srv".
  void open(Engine engine) {
    engine_ = engine;
    admin_ = connect(engine, engine == Engine::postgres ? "postgres" : "");
    ASSERT_TRUE(admin_);
    drop();
    must_execute(*admin_, "CREATE DATABASE " + database_);
    if (engine == Engine::postgres) must_execute(*admin_, "ALTER DATABASE " + database_ + " SET log_statement = 'all'");
    auto setup = connect(engine, database_);
    ASSERT_TRUE(setup);
    const std::string serial = engine == Engine::postgres ? "serial" : "INT AUTO_INCREMENT";
    for (const std::string& sql : {
             std::string("CREATE TABLE dmc_people (id INT PRIMARY KEY, name TEXT, password_hash TEXT)"),
             std::string("CREATE TABLE orders (id INT PRIMARY KEY, customer_id INT REFERENCES dmc_people (id), code "
                         "VARCHAR(40))"),
             "CREATE TABLE refs (id " + serial + " PRIMARY KEY, code VARCHAR(40), kind VARCHAR(10))",
             std::string("CREATE VIEW v_secrets AS SELECT id, password_hash FROM dmc_people"),
             std::string("INSERT INTO dmc_people VALUES (1, 'Ada', 'hunter2'), (2, 'Bo', 'hunter3')"),
         })
      must_execute(*setup, sql);
    for (int cap : {999, 1000, 1001, 1500}) {
      must_execute(*setup, fmt::format("INSERT INTO orders VALUES ({0}, 1, 'k{0}')", cap));
      const std::string series = engine == Engine::postgres
                                     ? fmt::format("SELECT 'k{}', 'x' FROM generate_series(1, {})", cap, cap)
                                     : fmt::format("SELECT 'k{}', 'x' FROM seq_1_to_{}", cap, cap);
      must_execute(*setup, "INSERT INTO refs (code, kind) " + series);
    }
    auto session = setup->open_session();
    ASSERT_TRUE(session);
    const std::string placeholder = engine == Engine::postgres ? "$1" : "?";
    for (const std::string& value : kAwkwardValues) {
      auto inserted = catalog_rows(**session, "INSERT INTO refs (code, kind) VALUES (" + placeholder + ", 'x')",
                                   {ParamValue(value)});
      ASSERT_TRUE(inserted) << value << ": " << inserted.error().message;
    }
    session->reset();
    auto config = profile("srv", "Server", engine);
    config.database = database_;
    config.assistant.redact = {"*password*"};
    save_profiles({config});
    connect_driver("srv", connect(engine, database_));
  }
  // Statements run on the fixture's database before the map is built.
  void add_to_fixture(std::initializer_list<std::string_view> statements) {
    auto setup = connect(engine_, database_);
    ASSERT_TRUE(setup);
    for (std::string_view sql : statements) must_execute(*setup, sql);
  }
  void drop() {
    if (!admin_) return;
    (void)admin_->execute("DROP DATABASE IF EXISTS " + database_ +
                          (engine_ == Engine::postgres ? " WITH (FORCE)" : ""));
  }
  void TearDown() override {
    registry->remove_live_connection(scoped_key_for_owner("main", "srv"));
    drop();
  }

  std::string table(std::string_view name) const {
    // MariaDB's map names tables without their database.
    const std::optional<std::string> schema =
        engine_ == Engine::postgres ? std::optional<std::string>("public") : std::nullopt;
    return node_id(NodeKind::table, schema, name);
  }
  Json table_info(std::string_view name) const {
    return {{"schema", engine_ == Engine::postgres ? Json("public") : Json()}, {"name", name}, {"kind", "table"}};
  }
  Json count_for(const Json& value) {
    return body("datamap_vfk_referencing",
                {{"id", "srv"}, {"table", table_info("orders")}, {"row", {{"code", value}}}});
  }
  // The child rows counted by the server's own client.
  std::string client_count() const {
    const auto env = [](const char* name) { return std::string(std::getenv(name) ? std::getenv(name) : ""); };
    if (engine_ == Engine::postgres) {
      return shell_output(fmt::format("PGPASSWORD='{}' psql -h {} -p {} -U {} -d {} -qAtc 'SELECT count(*) FROM refs'",
                                      env("PELMAR_PG_PASSWORD"), env("PELMAR_PG_HOST"), env("PELMAR_PG_PORT"),
                                      env("PELMAR_PG_USER"), database_));
    }
    return shell_output(fmt::format("mariadb -h {} -P {} -u {} -p'{}' -N -e 'SELECT count(*) FROM refs' {}",
                                    env("PELMAR_MY_HOST"), env("PELMAR_MY_PORT"), env("PELMAR_MY_USER"),
                                    env("PELMAR_MY_PASSWORD"), database_));
  }

  void declare_link() {
    body("datamap_vfk_save", {{"id", "srv"},
                              {"vfk",
                               {{"id", ""},
                                {"child", table("refs")},
                                {"childColumns", {"code"}},
                                {"parent", table("orders")},
                                {"parentColumns", {"code"}}}}});
  }
  void expect_counts() {
    declare_link();
    struct Case {
      Json value;
      std::uint64_t count;
      bool capped;
    };
    std::vector<Case> cases{{"k999", 999, false},  {"k1000", 1000, false}, {"k1001", 1000, true},
                            {"k1500", 1000, true}, {"absent", 0, false},   {nullptr, 0, false}};
    for (const std::string& value : kAwkwardValues) cases.push_back({value, 1, false});
    for (const Case& c : cases) {
      const Json counts = count_for(c.value);
      ASSERT_EQ(counts.size(), 1U) << c.value;
      EXPECT_EQ(counts[0]["count"], c.count) << c.value;
      EXPECT_EQ(counts[0]["capped"], c.capped) << c.value;
    }
    EXPECT_EQ(client_count(), "4506\n") << "the values compared as text and changed nothing";
  }

  // PostgreSQL's statement log and its end now (-1 when it can't be read), so a test reads only its own lines.
  static std::pair<std::string, std::streamoff> pg_log_end() {
    const char* services = std::getenv("PELMAR_SVC_DIR");
    const std::string path = std::string(services ? services : "") + "/pg/server.log";
    std::ifstream log(path, std::ios::ate);
    return {path, log ? std::streamoff(log.tellg()) : std::streamoff(-1)};
  }

  Engine engine_ = Engine::postgres;
  std::shared_ptr<SqlDriver> admin_;
  const std::string database_ = "pelmar_dmcmd_" + std::to_string(::getpid());
};

TEST_F(DatamapOnServers, PostgresCountsBoundValues) {
  PELMAR_REQUIRE_SERVICE("PELMAR_PG_PORT");
  open(Engine::postgres);
  expect_counts();
}

TEST_F(DatamapOnServers, MariaDbCountsBoundValuesWithAndWithoutBackslashEscapes) {
  PELMAR_REQUIRE_SERVICE("PELMAR_MY_PORT");
  open(Engine::mysql);
  expect_counts();
  // Sessions take the server's mode when they open; it is put back at once.
  auto mode = catalog_rows(**admin_->open_session(), "SELECT @@GLOBAL.sql_mode");
  ASSERT_TRUE(mode);
  const std::string saved = text_or_empty(mode->at(0), 0);
  must_execute(*admin_, "SET GLOBAL sql_mode = CONCAT(@@GLOBAL.sql_mode, ',NO_BACKSLASH_ESCAPES')");
  std::vector<Json> counts;
  for (const std::string& value : kAwkwardValues) counts.push_back(count_for(value));
  must_execute(*admin_, "SET GLOBAL sql_mode = '" + saved + "'");
  for (std::size_t i = 0; i < counts.size(); ++i) {
    ASSERT_EQ(counts[i].size(), 1U) << kAwkwardValues[i];
    EXPECT_EQ(counts[i][0]["count"], 1) << kAwkwardValues[i];
  }
}

// On a connection that hides columns a view is sampled when its dependencies
// name visible columns only and the gate lets its sample through; one that
// runs the text of a query through a built-in records no dependency on what
// that query reads, and stays refused.
TEST_F(DatamapOnServers, PostgresSampleReadsAViewOfVisibleColumnsOnly) {
  PELMAR_REQUIRE_SERVICE("PELMAR_PG_PORT");
  open(Engine::postgres);
  add_to_fixture({"CREATE VIEW v_names AS SELECT id, name FROM dmc_people",
                  "CREATE VIEW v_doc AS SELECT p.id, query_to_xml('SELECT password_hash FROM dmc_people', false, "
                  "false, '')::text AS doc FROM dmc_people p"});
  const auto view = [](std::string_view name) { return node_id(NodeKind::view, std::string("public"), name); };
  const Json sample = body("datamap_sample", {{"id", "srv"}, {"node", view("v_names")}});
  EXPECT_EQ(sample["columns"], Json({"id", "name"}));
  EXPECT_EQ(sample["rows"], Json({{1, "Ada"}, {2, "Bo"}}));
  for (std::string_view refused : {"v_doc", "v_secrets"}) {
    const std::string text = answer("datamap_sample", {{"id", "srv"}, {"node", view(refused)}});
    EXPECT_TRUE(text.starts_with("error: ")) << refused << ": " << text;
    EXPECT_EQ(text.find("hunter"), std::string::npos) << text;
  }
}

// MariaDB keeps no record of what a view reads: its definition says it.
TEST_F(DatamapOnServers, MariaDbSampleReadsAViewOfVisibleColumnsOnly) {
  PELMAR_REQUIRE_SERVICE("PELMAR_MY_PORT");
  open(Engine::mysql);
  add_to_fixture({"CREATE VIEW v_names AS SELECT id, name FROM dmc_people",
                  "CREATE VIEW v_over_names AS SELECT name FROM v_names WHERE id > 1",
                  "CREATE VIEW v_over_secrets AS SELECT id FROM v_secrets"});
  const auto view = [](std::string_view name) { return node_id(NodeKind::view, std::nullopt, name); };
  const Json sample = body("datamap_sample", {{"id", "srv"}, {"node", view("v_names")}});
  EXPECT_EQ(sample["columns"], Json({"id", "name"}));
  EXPECT_EQ(sample["rows"], Json({{1, "Ada"}, {2, "Bo"}}));
  EXPECT_EQ(body("datamap_sample", {{"id", "srv"}, {"node", view("v_over_names")}})["rows"], Json({{"Bo"}}));
  for (std::string_view refused : {"v_secrets", "v_over_secrets"}) {
    const std::string text = answer("datamap_sample", {{"id", "srv"}, {"node", view(refused)}});
    EXPECT_TRUE(text.starts_with("error: ")) << refused << ": " << text;
    EXPECT_EQ(text.find("hunter"), std::string::npos) << text;
  }
}

TEST_F(DatamapOnServers, PostgresSampleNeverNamesAHiddenColumn) {
  PELMAR_REQUIRE_SERVICE("PELMAR_PG_PORT");
  open(Engine::postgres);
  // The fixture names the column; only what the commands send is read.
  const auto [log_path, start] = pg_log_end();
  ASSERT_GE(start, 0) << log_path;
  const Json sample = body("datamap_sample", {{"id", "srv"}, {"node", table("dmc_people")}});
  EXPECT_EQ(sample["columns"], Json({"id", "name"}));
  EXPECT_EQ(sample["rows"].size(), 2U);
  EXPECT_EQ(
      answer("datamap_sample", {{"id", "srv"}, {"node", node_id(NodeKind::view, std::string("public"), "v_secrets")}}),
      "error: v_secrets reads columns hidden on this connection, so it isn't read here.");
  declare_link();
  EXPECT_EQ(count_for("k999")[0]["count"], 999);

  std::ifstream log(log_path);
  ASSERT_TRUE(log) << log_path;
  log.seekg(start);
  std::string line;
  bool sampled = false;
  while (std::getline(log, line)) {
    if (line.find("SELECT \"id\", \"name\" FROM \"public\".\"dmc_people\" LIMIT 5") != std::string::npos)
      sampled = true;
    // Other tests share the server's log; these names are this fixture's own, and tests started meanwhile
    // create them (and views over them) in their own databases. The commands create nothing.
    const bool fixture_setup =
        line.find("CREATE TABLE ") != std::string::npos || line.find("CREATE VIEW ") != std::string::npos;
    if (!fixture_setup &&
        (line.find("dmc_people") != std::string::npos || line.find("v_secrets") != std::string::npos)) {
      EXPECT_EQ(line.find("password_hash"), std::string::npos) << line;
    }
  }
  EXPECT_TRUE(sampled) << "the sample's statement is in the log";
}

// A sample held on another session's lock answers its own time limit, which
// covers the gates' checks: they plan the statement and wait on the same lock.
TEST_F(DatamapOnServers, PostgresSampleHeldOnALockAnswersItsOwnTimeLimit) {
  PELMAR_REQUIRE_SERVICE("PELMAR_PG_PORT");
  open(Engine::postgres);
  add_to_fixture({"CREATE VIEW v_names AS SELECT id, name FROM dmc_people"});
  // Beside "srv", a connection that hides nothing and isn't read-only: its sample is read as the user.
  auto hiding = profile("srv", "Server", Engine::postgres);
  hiding.database = database_;
  hiding.assistant.redact = {"*password*"};
  auto plain = profile("plain", "Plain", Engine::postgres);
  plain.database = database_;
  plain.assistant.redact = {};
  save_profiles({hiding, plain});
  connect_driver("plain", connect(engine_, database_));
  // As the command does where the app keeps no policy model, with a limit of two seconds.
  const auto sample = [&](std::string_view id, const std::string& node) -> Result<SampleResult> {
    auto frame = map_for_read(CallingWindow{"main"}, app.app(), id);
    if (!frame) return fail(std::move(frame).error());
    return sample_in_one_read(app.app(), *frame, node, std::chrono::seconds(2));
  };
  struct Case {
    std::string_view name;
    std::string_view id;
    std::string node;
  };
  const std::vector<Case> cases{
      {"a table through the read-only check", "srv", table("dmc_people")},
      {"a table read as the user", "plain", table("dmc_people")},
      {"a view the hidden-column gate confirms", "srv", node_id(NodeKind::view, std::string("public"), "v_names")},
  };
  auto holder_driver = connect(engine_, database_);
  ASSERT_TRUE(holder_driver);
  for (const Case& c : cases) {
    auto holder = holder_driver->open_session();
    ASSERT_TRUE(holder) << holder.error().message;
    ASSERT_TRUE(run_for_effect(**holder, "BEGIN"));
    ASSERT_TRUE(run_for_effect(**holder, "LOCK TABLE dmc_people IN ACCESS EXCLUSIVE MODE"));
    auto held = sample(c.id, c.node);
    ASSERT_TRUE(run_for_effect(**holder, "ROLLBACK"));
    ASSERT_FALSE(held) << c.name;
    EXPECT_EQ(held.error().kind, ErrorKind::timeout) << c.name;
    EXPECT_EQ(held.error().message,
              "the query took longer than 2 seconds and was cancelled — narrow it down (WHERE, LIMIT, aggregate)")
        << c.name;
    auto free = sample(c.id, c.node);
    ASSERT_TRUE(free) << c.name << ": " << free.error().message;
    EXPECT_EQ(free->rows.size(), 2U) << c.name;
  }
}

// The window's set-up: the app keeps each connection's policy model, so a
// sample's one read-only transaction confirms it with its begin.
class KeptModelOnServers : public DatamapOnServers {
 protected:
  KeptModelOnServers() { app.states().manage(policies); }
  // The fixture on PostgreSQL with the statement statistics, and beside "srv" (hiding by pattern) "ro", read-only
  // and hiding nothing.
  // `logged`: the database keeps logging every statement, for a test that reads which ran outside a transaction.
  void open_postgres(bool logged = false) { open_kept(Engine::postgres, logged); }
  void open_kept(Engine engine, bool logged = false) {
    open(engine);
    if (engine == Engine::postgres) {
      // The other tests read no log; their fixture's statements stay out of the one the log's tests read.
      if (!logged) must_execute(*admin_, "ALTER DATABASE " + database_ + " RESET log_statement");
      add_to_fixture({"CREATE EXTENSION IF NOT EXISTS pg_stat_statements"});
    }
    add_to_fixture({"CREATE VIEW v_names AS SELECT id, name FROM dmc_people"});
    auto hiding = profile("srv", "Server", engine);
    hiding.database = database_;
    hiding.assistant.redact = {"*password*"};
    auto read_only = profile("ro", "Read-only", engine);
    read_only.database = database_;
    read_only.read_only = true;
    read_only.assistant.redact = {};
    save_profiles({hiding, read_only});
    connect_driver("ro", connect(engine, database_));
  }
  std::string view(std::string_view name) const {
    const std::optional<std::string> schema =
        engine_ == Engine::postgres ? std::optional<std::string>("public") : std::nullopt;
    return node_id(NodeKind::view, schema, name);
  }
  void TearDown() override {
    registry->remove_live_connection(scoped_key_for_owner("main", "ro"));
    DatamapOnServers::TearDown();
  }
  // One statement's answer by psql in the test's database, its rows a line each.
  std::string psql(std::string_view sql) const {
    const auto env = [](const char* name) { return std::string(std::getenv(name) ? std::getenv(name) : ""); };
    return shell_output(fmt::format("PGPASSWORD='{}' psql -h {} -p {} -U {} -d {} -qAtc \"{}\"",
                                    env("PELMAR_PG_PASSWORD"), env("PELMAR_PG_HOST"), env("PELMAR_PG_PORT"),
                                    env("PELMAR_PG_USER"), database_, sql));
  }
  // The process ids of the sessions open on the test's database, other than the asking one.
  std::set<std::string> database_sessions() const {
    std::set<std::string> pids;
    std::istringstream lines(
        psql("SELECT pid FROM pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid()"));
    for (std::string pid; std::getline(lines, pid);) {
      if (!pid.empty()) pids.insert(pid);
    }
    return pids;
  }
  std::int64_t transactions_ended() const { return test::transactions_ended(ask()); }
  test::OneValue ask() const {
    return [this](const std::string& sql) { return psql(sql); };
  }
  // A view's definition changed between two samples, each way, and a table added: the next sample judges by the
  // catalog as it is.
  void expect_catalog_changes_seen(Engine engine) {
    open_kept(engine);
    EXPECT_EQ(sample("srv", view("v_names"))["rows"], Json({{1, "Ada"}, {2, "Bo"}}));
    EXPECT_EQ(sample("srv", table("orders"))["rows"].size(), 4U);
    add_to_fixture({"CREATE OR REPLACE VIEW v_names AS SELECT id, password_hash AS name FROM dmc_people"});
    const std::string refused = answer("datamap_sample", {{"id", "srv"}, {"node", view("v_names")}});
    EXPECT_EQ(refused, "error: v_names reads columns hidden on this connection, so it isn't read here.");
    // The kept model refuses the view until the read finds it moved.
    add_to_fixture({"CREATE OR REPLACE VIEW v_names AS SELECT id, name FROM dmc_people"});
    EXPECT_EQ(sample("srv", view("v_names"))["rows"], Json({{1, "Ada"}, {2, "Bo"}}));
    // PostgreSQL: the plan's guard fails on the changed catalog, and the read is judged afresh.
    add_to_fixture({"CREATE TABLE later (id INT)"});
    EXPECT_EQ(sample("srv", table("orders"))["rows"].size(), 4U);
  }
  Json sample(std::string_view id, const std::string& node) {
    return body("datamap_sample", {{"id", id}, {"node", node}});
  }
  // The transactions each of a few tries of `call` took, until one took a single one (at most 20 tries).
  std::vector<std::int64_t> transactions_taken(const std::function<void()>& call) const {
    return test::transactions_taken(ask(), call);
  }

  // The statements the sessions `pids` sent, from `start` of the server's log on, that ran outside any
  // transaction block: each process's lines are followed from its begin to its end. Other tests' databases log
  // to the same file, hence the sessions; the test's own counting (psql over the statistics views) is left out.
  static std::vector<std::string> statements_outside_transactions(const std::string& path, std::streamoff start,
                                                                  const std::set<std::string>& pids) {
    std::ifstream log(path);
    log.seekg(start);
    std::map<std::string, bool> inside;  // by process id
    std::vector<std::string> outside;
    std::string line;
    while (std::getline(log, line)) {
      const std::size_t pid_at = line.find(" [");
      const std::size_t pid_end = line.find("] LOG:  ", pid_at);
      if (pid_at == std::string::npos || pid_end == std::string::npos) continue;
      std::string_view text = std::string_view(line).substr(pid_end + 8);
      if (text.starts_with("statement: ")) {
        text.remove_prefix(11);
      } else if (text.starts_with("execute ") && text.find(": ") != std::string_view::npos) {
        text.remove_prefix(text.find(": ") + 2);
      } else {
        continue;
      }
      const std::string pid = line.substr(pid_at + 2, pid_end - pid_at - 2);
      if (!pids.contains(pid) || text.find("pg_stat_") != std::string_view::npos) continue;
      bool& open = inside[pid];
      const std::string word = ascii_lowered(text.substr(0, text.find_first_of(" ;")));
      if (word == "begin" || word == "start") {
        open = true;
      } else if (word == "rollback" || word == "commit" || word == "end" || word == "abort") {
        open = false;
      } else if (!open) {
        outside.emplace_back(text);
      }
    }
    return outside;
  }

  std::shared_ptr<KeptPolicyCaches> policies = std::make_shared<KeptPolicyCaches>();
};

// Once the map and the model are kept, a sample of a table is one read-only
// transaction: the model's check and the gate's plan go with its begin. The
// guard of that plan fails where the server's snapshot moved meanwhile (any
// database's change moves it), and the read is then judged again by the
// model as it is: that call takes the failed begin, the model's check and
// the read. A calm moment comes on a busy server too.
TEST_F(KeptModelOnServers, PostgresSampleOfATableIsOneTransaction) {
  PELMAR_REQUIRE_SERVICE("PELMAR_PG_PORT");
  open_postgres();
  for (const char* id : {"srv", "ro"}) {
    SCOPED_TRACE(id);
    const Json first = sample(id, table("dmc_people"));
    EXPECT_EQ(first["rows"].size(), 2U);
    const std::vector<std::int64_t> taken =
        transactions_taken([&] { EXPECT_EQ(sample(id, table("dmc_people")), first); });
    ASSERT_FALSE(taken.empty());
    EXPECT_EQ(taken.back(), 1) << testing::PrintToString(taken);
  }
  EXPECT_EQ(sample("srv", table("dmc_people"))["columns"], Json({"id", "name"}));
  EXPECT_EQ(sample("ro", table("dmc_people"))["columns"], Json({"id", "name", "password_hash"}));
}

// The story map's follow starts from that same one read: once the map and
// the model are kept, a follow start is one read-only transaction too, the
// table's key read inside it, and nothing is sent outside it.
TEST_F(KeptModelOnServers, PostgresFollowStartIsOneTransaction) {
  PELMAR_REQUIRE_SERVICE("PELMAR_PG_PORT");
  open_postgres(true);
  add_to_fixture(
      {"CREATE TABLE dmc_badges (id INT PRIMARY KEY, person_id INT)", "INSERT INTO dmc_badges VALUES (7, 1)"});
  TestApp stories{story_link_commands()};
  share_states_with(stories);
  stories.states().manage(policies);
  const auto follow_start = [&](std::string_view id, const std::string& node) {
    const Reply reply = stories.call("storymap_follow_start", Json{{"id", id}, {"node", node}}.dump(), "main");
    EXPECT_EQ(reply.outcome, Reply::Outcome::resolved) << reply.json;
    return Json::parse(reply.json, nullptr, false);
  };
  for (const char* id : {"srv", "ro"}) {
    SCOPED_TRACE(id);
    const Json start = start_json(table("dmc_badges"), {{"id", 7}});
    // The first start builds the map and reads the model.
    EXPECT_EQ(follow_start(id, table("dmc_badges")), start);
    std::vector<std::string> outside;
    const std::vector<std::int64_t> taken = transactions_taken([&] {
      const auto [log_path, log_start] = pg_log_end();
      ASSERT_GE(log_start, 0) << log_path;
      // The program keeps its sessions open: those before and after the call are all it sent on.
      std::set<std::string> sessions = database_sessions();
      EXPECT_EQ(follow_start(id, table("dmc_badges")), start);
      sessions.merge(database_sessions());
      outside = statements_outside_transactions(log_path, log_start, sessions);
    });
    ASSERT_FALSE(taken.empty());
    EXPECT_EQ(taken.back(), 1) << testing::PrintToString(taken);
    EXPECT_EQ(outside, std::vector<std::string>()) << "sent outside the one transaction";
  }
  // The key is still judged inside it: a table keyed by a hidden column is refused, and its rows never read.
  add_to_fixture(
      {"CREATE TABLE dmc_vault (password_id INT PRIMARY KEY, note TEXT)", "INSERT INTO dmc_vault VALUES (5, 'n')"});
  body("datamap_graph", {{"id", "srv"}, {"refresh", true}});
  const auto [log_path, log_start] = pg_log_end();
  const Reply refused =
      stories.call("storymap_follow_start", Json{{"id", "srv"}, {"node", table("dmc_vault")}}.dump(), "main");
  EXPECT_NE(refused.outcome, Reply::Outcome::resolved);
  EXPECT_NE(refused.json.find("This table is keyed by a hidden column, so a record can't be followed from it."),
            std::string::npos)
      << refused.json;
  std::ifstream log(log_path);
  log.seekg(log_start);
  for (std::string line; std::getline(log, line);) {
    // Planned with the begin, perhaps, but never run.
    EXPECT_EQ(line.find(": SELECT \"note\" FROM \"public\".\"dmc_vault\""), std::string::npos) << line;
  }
}

// A commit elsewhere beats a guard that compares the server's snapshot
// alone, the one a read goes behind while the last found it still: the
// sample is begun once more behind the guard that sums the catalog, with
// patterns and without, never judged afresh through every gate.
TEST_F(KeptModelOnServers, PostgresSampleAfterACommitElsewhereIsBegunAgainNotGatedAfresh) {
  PELMAR_REQUIRE_SERVICE("PELMAR_PG_PORT");
  open_postgres();
  for (const char* id : {"srv", "ro"}) {
    SCOPED_TRACE(id);
    const Json first = sample(id, table("dmc_people"));
    std::vector<std::int64_t> taken;
    for (int tries = 0; tries < 5; ++tries) {
      // Two samples in a row: the second finds the snapshot still, unless another test's commit came between.
      EXPECT_EQ(sample(id, table("dmc_people")), first);
      EXPECT_EQ(sample(id, table("dmc_people")), first);
      const std::int64_t before = transactions_ended();
      ASSERT_EQ(psql("SELECT txid_current() > 0"), "t\n");
      EXPECT_EQ(sample(id, table("dmc_people")), first);
      taken.push_back(transactions_ended() - before);
    }
    EXPECT_LE(std::ranges::max(taken), 2) << testing::PrintToString(taken);
  }
}

// A sample's read, the same in every sample of a node, is kept parsed on its
// link, and its plan asked of that name. Where the server dropped the link's
// names since (a pooler's DEALLOCATE ALL or DISCARD ALL), the next sample is
// begun again with the text and answers the same.
TEST_F(KeptModelOnServers, PostgresSampleWhoseKeptReadTheServerDroppedAnswersTheSame) {
  PELMAR_REQUIRE_SERVICE("PELMAR_PG_PORT");
  open_postgres();
  for (const std::string_view dropping : {"DEALLOCATE ALL", "DISCARD ALL"}) {
    SCOPED_TRACE(dropping);
    const Json first = sample("srv", table("dmc_people"));
    for (int again = 0; again < 2; ++again) EXPECT_EQ(sample("srv", table("dmc_people")), first);
    auto frame = map_for_read(CallingWindow{"main"}, app.app(), "srv");
    ASSERT_TRUE(frame) << frame.error().message;
    const std::shared_ptr<SqlDriver> driver = frame->connection.driver;
    const auto* pg = dynamic_cast<PostgresDriver*>(driver.get());
    ASSERT_NE(pg, nullptr);
    // Every idle link held at once, so that each is a different one.
    const std::size_t idle = pg->pool()->idle_count();
    std::vector<std::unique_ptr<SqlSession>> links;
    int holding = 0;
    for (std::size_t link = 0; link < idle; ++link) {
      auto between = driver->open_session();
      ASSERT_TRUE(between) << between.error().message;
      auto held = read_one_value(**between,
                                 "SELECT count(*) FROM pg_catalog.pg_prepared_statements WHERE name LIKE "
                                 "'pelmar_kept_%' AND statement LIKE 'SELECT %FROM \"public\".\"dmc_people\"%'");
      ASSERT_TRUE(held) << held.error().message;
      holding += std::stoi(held->value_or("0"));
      ASSERT_TRUE(collect_results(**between, dropping));
      links.push_back(std::move(*between));
    }
    links.clear();
    EXPECT_EQ(holding, 1) << "the read kept by one name";
    EXPECT_EQ(sample("srv", table("dmc_people")), first);
    EXPECT_EQ(sample("srv", table("dmc_people")), first);
  }
}

// The kept model is confirmed inside the read: a catalog changed between two
// samples is judged by the second, also where the first left a plan's guard.
TEST_F(KeptModelOnServers, PostgresSampleSeesTheCatalogAsItIsOnTheNextCall) {
  PELMAR_REQUIRE_SERVICE("PELMAR_PG_PORT");
  expect_catalog_changes_seen(Engine::postgres);
}

TEST_F(KeptModelOnServers, MariaDbSampleSeesTheCatalogAsItIsOnTheNextCall) {
  PELMAR_REQUIRE_SERVICE("PELMAR_MY_PORT");
  expect_catalog_changes_seen(Engine::mysql);
}

// Held on another session's lock, the one read answers its own time limit,
// the plan asked with its begin waiting on the lock too. The table locked
// has no hidden column: a statement the server cancels is written to its
// log, which other tests read for hidden names.
TEST_F(KeptModelOnServers, PostgresSampleInOneReadHeldOnALockAnswersItsTimeLimit) {
  PELMAR_REQUIRE_SERVICE("PELMAR_PG_PORT");
  open_postgres();
  add_to_fixture({"CREATE VIEW v_codes AS SELECT id, code FROM orders"});
  const auto sample_within = [&](std::string_view id, const std::string& node) -> Result<SampleResult> {
    auto frame = map_for_read(CallingWindow{"main"}, app.app(), id);
    if (!frame) return fail(std::move(frame).error());
    return sample_in_one_read(app.app(), *frame, node, std::chrono::seconds(2));
  };
  auto holder_driver = connect(engine_, database_);
  ASSERT_TRUE(holder_driver);
  for (const auto& [id, node] : {std::pair<std::string_view, std::string>{"srv", table("orders")},
                                 {"ro", table("orders")},
                                 {"srv", view("v_codes")}}) {
    SCOPED_TRACE(std::string(id) + " " + node);
    ASSERT_TRUE(sample_within(id, node));
    auto holder = holder_driver->open_session();
    ASSERT_TRUE(holder) << holder.error().message;
    ASSERT_TRUE(run_for_effect(**holder, "BEGIN"));
    ASSERT_TRUE(run_for_effect(**holder, "LOCK TABLE orders IN ACCESS EXCLUSIVE MODE"));
    auto held = sample_within(id, node);
    ASSERT_TRUE(run_for_effect(**holder, "ROLLBACK"));
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().kind, ErrorKind::timeout);
    EXPECT_EQ(held.error().message,
              "the query took longer than 2 seconds and was cancelled — narrow it down (WHERE, LIMIT, aggregate)");
    auto free = sample_within(id, node);
    ASSERT_TRUE(free) << free.error().message;
    EXPECT_EQ(free->rows.size(), 4U);
  }
}

// One person's rows: counted with the key bound, then deleted by the plan as the server's own client runs it.
class SubjectOnServers : public DatamapOnServers {
 protected:
  void add_people() {
    auto setup = connect(engine_, database_);
    ASSERT_TRUE(setup);
    for (const char* sql : {"CREATE TABLE dms_people (id INT PRIMARY KEY, email VARCHAR(80))",
                            "CREATE TABLE dms_tickets (id INT PRIMARY KEY, person_id INT REFERENCES dms_people (id))",
                            "CREATE TABLE dms_notes (id INT PRIMARY KEY, ticket_id INT REFERENCES dms_tickets (id))",
                            "INSERT INTO dms_people VALUES (9101, 'planted9101@example.org'), (9102, 'b@example.org')",
                            "INSERT INTO dms_tickets VALUES (1, 9101), (2, 9101), (3, 9102)",
                            "INSERT INTO dms_notes VALUES (1, 1), (2, 3)"})
      must_execute(*setup, sql);
    body("datamap_graph", {{"id", "srv"}, {"refresh", true}});
  }
  Json start_row() const { return {{"table", table("dms_people")}, {"key", Json::array({Json::array({"id", 9101})})}}; }
  // What the server's client printed, or "failed" when it stopped at an error (with `failing`, its output then).
  std::string client(const std::string& sql_or_file, bool file, bool failing = false) const {
    const auto env = [](const char* name) { return std::string(std::getenv(name) ? std::getenv(name) : ""); };
    const std::string stopped = failing ? " && echo ran to its end" : "";
    if (engine_ == Engine::postgres) {
      return shell_output(fmt::format("(PGPASSWORD='{}' psql -h {} -p {} -U {} -d {} -qAt -v ON_ERROR_STOP=1 -v "
                                      "subject_id=9101 {} '{}' 2>&1{})",
                                      env("PELMAR_PG_PASSWORD"), env("PELMAR_PG_HOST"), env("PELMAR_PG_PORT"),
                                      env("PELMAR_PG_USER"), database_, file ? "-f" : "-c", sql_or_file, stopped) +
                          (failing ? "; true" : ""));
    }
    const std::string source = file ? fmt::format("< '{}'", sql_or_file) : fmt::format("-e '{}'", sql_or_file);
    return shell_output(fmt::format("(mariadb -h {} -P {} -u {} -p'{}' -N {} {} 2>&1{})", env("PELMAR_MY_HOST"),
                                    env("PELMAR_MY_PORT"), env("PELMAR_MY_USER"), env("PELMAR_MY_PASSWORD"), database_,
                                    source, stopped) +
                        (failing ? "; true" : ""));
  }
  std::string program_run(const std::string& script) const {
    auto driver = connect(engine_, database_);
    if (!driver) return "no connection";
    auto session = driver->open_session();
    if (!session) return session.error().message;
    return run_plan_as_the_program(**session, engine_, script, {{"id", "9101"}});
  }
  void expect_subject_and_plan() {
    add_people();
    const Json report = body("datamap_subject", {{"id", "srv"}, {"start", start_row()}});
    std::map<std::string, std::int64_t> counts;
    for (const Json& step : report["tables"])
      counts[step["node"].get<std::string>()] = step["count"].get<std::int64_t>();
    EXPECT_EQ(counts[table("dms_people")], 1) << report.dump();
    EXPECT_EQ(counts[table("dms_tickets")], 2);
    EXPECT_EQ(counts[table("dms_notes")], 1);
    EXPECT_EQ(report["tables"][0]["piiColumns"], Json::parse(R"([["email", "email"]])")) << report.dump();
    EXPECT_EQ(report.dump().find("planted9101"), std::string::npos);

    const Json plan = body("datamap_deletion_plan", {{"id", "srv"}, {"start", start_row()}});
    ASSERT_TRUE(plan.is_string()) << plan;
    std::string script = plan.get<std::string>();
    EXPECT_EQ(client("SELECT count(*) FROM dms_people", false), "2\n") << "the program never runs it";
    const std::string named = script;
    if (engine_ == Engine::mysql) {
      // The server's client has no named parameters: the key is put in by hand, as a user would.
      for (std::size_t at = script.find(":subject_id"); at != std::string::npos; at = script.find(":subject_id"))
        script.replace(at, std::string_view(":subject_id").size(), "9101");
    }
    const std::filesystem::path file = folder.path() / "plan.sql";
    std::ofstream(file) << script;
    // Another ticket of the person after the plan was made: its count check stops the script before any delete.
    EXPECT_EQ(client("INSERT INTO dms_tickets VALUES (4, 9101)", false), "");
    const std::string stopped = client(file.string(), true, true);
    EXPECT_NE(stopped.find("dms_tickets: the plan was made for 2 row(s) of the person and the table now holds another "
                           "number; nothing was deleted yet, stop here and make the plan again"),
              std::string::npos)
        << stopped;
    EXPECT_EQ(stopped.find("ran to its end"), std::string::npos) << stopped;
    const std::string in_program = program_run(named);
    EXPECT_NE(in_program.find("dms_tickets: the plan was made for 2 row(s) of the person"), std::string::npos)
        << in_program;
    EXPECT_EQ(client("SELECT (SELECT count(*) FROM dms_people) + (SELECT count(*) FROM dms_tickets) + (SELECT "
                     "count(*) FROM dms_notes)",
                     false),
              "8\n");
    EXPECT_EQ(client("DELETE FROM dms_tickets WHERE id = 4", false), "");
    EXPECT_EQ(program_run(named), "") << "every statement runs in the program when the rows are as planned";
    const std::string ran = client(file.string(), true);
    EXPECT_NE(ran, "failed") << script;
    EXPECT_EQ(client("SELECT count(*) FROM dms_people", false), "1\n") << ran;
    EXPECT_EQ(client("SELECT count(*) FROM dms_tickets", false), "1\n");
    EXPECT_EQ(client("SELECT count(*) FROM dms_notes", false), "1\n");
    EXPECT_EQ(client("SELECT count(*) FROM dms_people WHERE id = 9102", false), "1\n");
  }
};

TEST_F(SubjectOnServers, PostgresCountsWithTheKeyBoundAndThePlanRunsInPsql) {
  PELMAR_REQUIRE_SERVICE("PELMAR_PG_PORT");
  open(Engine::postgres);
  const auto [log_path, start] = pg_log_end();
  ASSERT_GE(start, 0) << log_path;
  expect_subject_and_plan();
  const Json findings = body("datamap_pii_scan", {{"id", "srv"}, {"tables", nullptr}});
  EXPECT_EQ(findings.dump().find("example.org"), std::string::npos);
  std::ifstream log(log_path);
  log.seekg(start);
  std::string line;
  bool counted = false;
  while (std::getline(log, line)) {
    if (line.find("psql") != std::string::npos || line.find("dms_") == std::string::npos) continue;
    if (line.find("SELECT COUNT(*) FROM (SELECT 1 AS x FROM \"public\".\"dms_tickets\" t") != std::string::npos)
      counted = true;
    // The counts bind the key; only the fixture and the plan run by psql write it.
    if (line.find("COUNT(*) FROM (") != std::string::npos) {
      EXPECT_EQ(line.find("9101"), std::string::npos) << line;
    }
  }
  EXPECT_TRUE(counted);
  std::ifstream again(log_path);
  again.seekg(start);
  while (std::getline(again, line)) {
    if (line.find("CAST(") != std::string::npos) {
      EXPECT_EQ(line.find("password"), std::string::npos) << line;
    }
  }
}

// Payments partitioned by month, their foreign keys declared on each partition.
TEST_F(SubjectOnServers, PostgresPartitionedTableIsOneNodeLinkedByItsPartitionsKeys) {
  PELMAR_REQUIRE_SERVICE("PELMAR_PG_PORT");
  open(Engine::postgres);
  {
    auto setup = connect(engine_, database_);
    ASSERT_TRUE(setup);
    for (const char* sql :
         {"CREATE TABLE dmp_customer (customer_id INT PRIMARY KEY, email TEXT)",
          "CREATE TABLE dmp_rental (rental_id INT PRIMARY KEY, customer_id INT REFERENCES dmp_customer)",
          "CREATE TABLE dmp_payment (payment_id INT, customer_id INT NOT NULL, rental_id INT, paid date NOT NULL, "
          "PRIMARY KEY (paid, payment_id)) PARTITION BY RANGE (paid)",
          "CREATE TABLE dmp_payment_p01 PARTITION OF dmp_payment FOR VALUES FROM ('2022-01-01') TO ('2022-02-01')",
          "CREATE TABLE dmp_payment_p02 PARTITION OF dmp_payment FOR VALUES FROM ('2022-02-01') TO ('2022-03-01')",
          "ALTER TABLE dmp_payment_p01 ADD FOREIGN KEY (customer_id) REFERENCES dmp_customer",
          "ALTER TABLE dmp_payment_p02 ADD FOREIGN KEY (customer_id) REFERENCES dmp_customer",
          "ALTER TABLE dmp_payment_p01 ADD FOREIGN KEY (rental_id) REFERENCES dmp_rental",
          "ALTER TABLE dmp_payment_p02 ADD FOREIGN KEY (rental_id) REFERENCES dmp_rental",
          "INSERT INTO dmp_customer VALUES (1, 'one@example.org'), (2, 'two@example.org')",
          "INSERT INTO dmp_rental VALUES (10, 1), (11, 1), (12, 2)",
          "INSERT INTO dmp_payment VALUES (1, 1, 10, '2022-01-05'), (2, 1, 11, '2022-02-05'), (3, 1, NULL, "
          "'2022-02-06'), (4, 2, 12, '2022-01-07'), (5, 2, NULL, '2022-02-08')"})
      must_execute(*setup, sql);
  }
  const Json graph = body("datamap_graph", {{"id", "srv"}, {"refresh", true}});
  std::multiset<std::string> links;
  for (const Json& edge : graph["edges"]) links.insert(edge["id"].get<std::string>());
  for (const std::string& id : {edge_id(table("dmp_payment"), table("dmp_customer"), {"customer_id"}, {"customer_id"}),
                                edge_id(table("dmp_payment"), table("dmp_rental"), {"rental_id"}, {"rental_id"})}) {
    EXPECT_EQ(links.count(id), 1U) << id << " in " << graph["edges"].dump();
  }
  for (const Json& node : graph["nodes"]) {
    EXPECT_EQ(node["name"].get<std::string>().find("dmp_payment_p0"), std::string::npos) << node.dump();
  }

  const Json start = {{"table", table("dmp_customer")}, {"key", Json::array({Json::array({"customer_id", 1})})}};
  const Json report = body("datamap_subject", {{"id", "srv"}, {"start", start}});
  std::map<std::string, std::int64_t> counts;
  for (const Json& step : report["tables"]) counts[step["node"].get<std::string>()] = step["count"].get<std::int64_t>();
  EXPECT_EQ(counts[table("dmp_customer")], 1) << report.dump();
  EXPECT_EQ(counts[table("dmp_rental")], 2) << report.dump();
  EXPECT_EQ(counts[table("dmp_payment")], 3) << report.dump();

  // Everything but customer 1's rows, as one text per table.
  const auto others = [&] {
    return client(
        "SELECT ARRAY[(SELECT array_agg(t::text ORDER BY t::text) FROM dmp_customer t WHERE customer_id <> 1)::text, "
        "(SELECT array_agg(t::text ORDER BY t::text) FROM dmp_rental t WHERE customer_id <> 1)::text, (SELECT "
        "array_agg(t::text ORDER BY t::text) FROM dmp_payment t WHERE customer_id <> 1)::text]",
        false);
  };
  const std::string before = others();
  const Json plan = body("datamap_deletion_plan", {{"id", "srv"}, {"start", start}});
  ASSERT_TRUE(plan.is_string()) << plan;
  std::string script = plan.get<std::string>();
  EXPECT_EQ(script.find("dmp_payment_p0"), std::string::npos) << script;
  const std::string_view parameter = ":subject_customer_id";
  for (std::size_t at = script.find(parameter); at != std::string::npos; at = script.find(parameter))
    script.replace(at, parameter.size(), "1");
  const std::filesystem::path file = folder.path() / "plan.sql";
  std::ofstream(file) << script;
  const std::string ran = client(file.string(), true);
  EXPECT_NE(ran, "failed") << script;
  EXPECT_EQ(client("SELECT (SELECT count(*) FROM dmp_customer WHERE customer_id = 1) + (SELECT count(*) FROM "
                   "dmp_rental WHERE customer_id = 1) + (SELECT count(*) FROM dmp_payment WHERE customer_id = 1)",
                   false),
            "0\n")
      << ran;
  EXPECT_EQ(others(), before);
  EXPECT_NE(before, "failed");
}

TEST_F(SubjectOnServers, MariaDbCountsAndThePlanRunsInItsClient) {
  PELMAR_REQUIRE_SERVICE("PELMAR_MY_PORT");
  open(Engine::mysql);
  expect_subject_and_plan();
}

// MariaDB keeps no record of what its views and routines read: impact reads each whole definition, so a view that
// lists c.client_id before FROM client, a routine that reads a table late in its body and a table named like the
// database are all judged by what the definition reads.
TEST_F(DatamapOnServers, MariaDbImpactListsWhatReadsAnObjectFromWholeDefinitions) {
  PELMAR_REQUIRE_SERVICE("PELMAR_MY_PORT");
  open(Engine::mysql);
  std::string late = "CREATE PROCEDURE tidy_clients() BEGIN DECLARE n INT DEFAULT 0;";
  for (int i = 0; i < 40; ++i) late += fmt::format(" SET n = n + {};", i);
  late += " SELECT COUNT(*) INTO n FROM client WHERE active = 0; END";
  add_to_fixture({"CREATE TABLE client (client_id INT PRIMARY KEY, first_name TEXT, email TEXT, active INT)",
                  "CREATE TABLE " + database_ + " (id INT PRIMARY KEY)",
                  "CREATE VIEW active_clients AS SELECT c.client_id, c.first_name, c.email FROM client c WHERE "
                  "c.active = 1",
                  "CREATE VIEW client_orders AS SELECT o.customer_id AS client_id, o.code FROM orders o", late,
                  "CREATE FUNCTION count_orders() RETURNS INT READS SQL DATA RETURN (SELECT COUNT(*) FROM orders)"});
  body("datamap_graph", {{"id", "srv"}, {"refresh", true}});
  struct Case {
    std::string node;
    std::set<std::string> users;  // of the views and routines above
  };
  const std::set<std::string> mine = {"active_clients", "client_orders", "tidy_clients", "count_orders"};
  const std::vector<Case> cases = {
      {table("client"), {"active_clients", "tidy_clients"}},
      {node_id(NodeKind::column, std::nullopt, "client", std::string("email")), {"active_clients"}},
      {node_id(NodeKind::column, std::nullopt, "client", std::string("active")), {"active_clients", "tidy_clients"}},
      {table("orders"), {"client_orders", "count_orders"}},
      {table(database_), {}},
  };
  for (const Case& c : cases) {
    const Json impact = body("datamap_impact", {{"id", "srv"}, {"node", c.node}});
    ASSERT_TRUE(impact.is_object()) << c.node << " " << impact;
    std::set<std::string> users;
    for (const Json& user : impact["objects"]) {
      const std::string name = user["name"].get<std::string>();
      if (mine.contains(name)) users.insert(name);
    }
    EXPECT_EQ(users, c.users) << c.node << " " << impact["objects"].dump();
  }
}

// A store and its manager refer to each other; the store has customers and stock. Each run starts from a fresh
// database, with the links declared as foreign keys or, without them, declared on the map.
class ManagerOnServers : public SubjectOnServers {
 protected:
  void add_stores(bool with_keys) {
    registry->remove_live_connection(scoped_key_for_owner("main", "srv"));
    open(engine_);
    add_to_fixture({"CREATE TABLE dmm_store (store_id INT PRIMARY KEY, manager_staff_id INT NOT NULL)",
                    "CREATE TABLE dmm_staff (staff_id INT PRIMARY KEY, first_name VARCHAR(40), email VARCHAR(80), "
                    "store_id INT NOT NULL)",
                    "CREATE TABLE dmm_customer (customer_id INT PRIMARY KEY, first_name VARCHAR(40), email "
                    "VARCHAR(80), store_id INT NOT NULL)",
                    "CREATE TABLE dmm_payment (payment_id INT PRIMARY KEY, customer_id INT NOT NULL, staff_id INT "
                    "NOT NULL)",
                    "CREATE TABLE dmm_inventory (inventory_id INT PRIMARY KEY, store_id INT NOT NULL)",
                    "INSERT INTO dmm_store VALUES (1, 1), (2, 2)",
                    "INSERT INTO dmm_staff VALUES (1, 'Mike', 'mike@example.org', 1), (2, 'Jon', 'jon@example.org', "
                    "2), (3, 'Ann', 'ann@example.org', 1)",
                    "INSERT INTO dmm_customer VALUES (1, 'Mary', 'mary@example.org', 1), (2, 'Pat', "
                    "'pat@example.org', 1), (3, 'Lin', 'lin@example.org', 2)",
                    "INSERT INTO dmm_payment VALUES (1, 1, 1), (2, 3, 1), (3, 2, 2), (4, 1, 2)",
                    "INSERT INTO dmm_inventory VALUES (1, 1), (2, 2)"});
    link_tables({{"dmm_store", "manager_staff_id", "dmm_staff", "staff_id"},
                 {"dmm_staff", "store_id", "dmm_store", "store_id"},
                 {"dmm_customer", "store_id", "dmm_store", "store_id"},
                 {"dmm_payment", "customer_id", "dmm_customer", "customer_id"},
                 {"dmm_payment", "staff_id", "dmm_staff", "staff_id"},
                 {"dmm_inventory", "store_id", "dmm_store", "store_id"}},
                with_keys);
  }
  // Each link {child, column, parent, key} as a foreign key or, without keys, declared on the map; then the map.
  void link_tables(const std::vector<std::array<std::string, 4>>& links, bool with_keys) {
    for (const auto& [child, column, parent, key] : links) {
      if (with_keys) {
        add_to_fixture(
            {fmt::format("ALTER TABLE {} ADD FOREIGN KEY ({}) REFERENCES {} ({})", child, column, parent, key)});
        continue;
      }
      body("datamap_vfk_save", {{"id", "srv"},
                                {"vfk",
                                 {{"id", ""},
                                  {"child", table(child)},
                                  {"childColumns", {column}},
                                  {"parent", table(parent)},
                                  {"parentColumns", {key}}}}});
    }
    body("datamap_graph", {{"id", "srv"}, {"refresh", true}});
  }
  // The rows left in each table, "table:ids" joined by spaces.
  std::string rows_left(const std::vector<std::pair<std::string, std::string>>& tables = {
                            {"dmm_store", "store_id"},
                            {"dmm_staff", "staff_id"},
                            {"dmm_customer", "customer_id"},
                            {"dmm_payment", "payment_id"},
                            {"dmm_inventory", "inventory_id"}}) const {
    std::string left;
    for (const auto& [name, key] : tables) {
      std::string ids = client(fmt::format("SELECT {0} FROM {1} ORDER BY {0}", key, name), false);
      std::ranges::replace(ids, '\n', ',');
      left += name + ":" + ids + " ";
    }
    return left;
  }

  void expect_plans_keep_other_people() {
    struct Case {
      std::string table;
      std::string key;
      int value;
      std::string left;    // after the plan ran
      std::string header;  // a line the plan's header holds, or empty
    };
    // A payment names the customer who paid and the staff member who took it: it is neither's alone, and its
    // references can't be NULL, so the plan keeps both people and names the payments that hold them.
    const std::string unchanged =
        "dmm_store:1,2, dmm_staff:1,2,3, dmm_customer:1,2,3, dmm_payment:1,2,3,4, dmm_inventory:1,2, ";
    const std::vector<Case> cases = {
        {"dmm_staff", "staff_id", 1, unchanged,
         "-- not deleted: dmm_staff (1 row(s)): 2 row(s) of dmm_payment point at them through staff_id, which can't "
         "be NULL, and aren't the person's; change those rows, then delete these\n"},
        {"dmm_staff", "staff_id", 3,
         "dmm_store:1,2, dmm_staff:1,2, dmm_customer:1,2,3, dmm_payment:1,2,3,4, dmm_inventory:1,2, ",
         "-- not followed: dmm_customer: its rows are other people, reached through dmm_store (store_id): none is the "
         "person's\n"},
        {"dmm_customer", "customer_id", 1, unchanged,
         "-- not deleted: dmm_customer (1 row(s)): 2 row(s) of dmm_payment point at them through customer_id, which "
         "can't be NULL, and aren't the person's; change those rows, then delete these\n"},
    };
    for (bool with_keys : {true, false}) {
      for (const Case& c : cases) {
        add_stores(with_keys);
        const Json start = {{"table", table(c.table)}, {"key", Json::array({Json::array({c.key, c.value})})}};
        const Json plan = body("datamap_deletion_plan", {{"id", "srv"}, {"start", start}});
        ASSERT_TRUE(plan.is_string()) << plan;
        std::string script = plan.get<std::string>();
        if (c.table == "dmm_staff") {
          EXPECT_EQ(script.find(engine_ == Engine::postgres ? "DELETE FROM \"public\".\"dmm_customer\""
                                                            : "DELETE FROM `dmm_customer`"),
                    std::string::npos)
              << script;
        }
        if (!c.header.empty()) {
          EXPECT_NE(script.find(c.header), std::string::npos) << script;
        }
        const std::string parameter = ":subject_" + c.key;
        for (std::size_t at = script.find(parameter); at != std::string::npos; at = script.find(parameter))
          script.replace(at, parameter.size(), std::to_string(c.value));
        const std::filesystem::path file = folder.path() / "plan.sql";
        std::ofstream(file) << script;
        const std::string ran = client(file.string(), true);
        EXPECT_NE(ran, "failed") << (with_keys ? "keys " : "no keys ") << script;
        EXPECT_EQ(rows_left(), c.left) << (with_keys ? "keys " : "no keys ") << c.table << " " << c.value << "\n"
                                       << script << ran;
      }
    }
  }
};

// A member's account points at its last payment, made with a card of the account: a cycle of references. With keys
// the plan clears the account's last_payment_id first; without them nothing orders the tables but their links.
class CycleOnServers : public ManagerOnServers {
 protected:
  void expect_cycle_broken() {
    for (bool with_keys : {true, false}) {
      registry->remove_live_connection(scoped_key_for_owner("main", "srv"));
      open(engine_);
      add_to_fixture({"CREATE TABLE dmr_member (member_id INT PRIMARY KEY, email VARCHAR(80))",
                      "CREATE TABLE dmr_account (account_id INT PRIMARY KEY, member_id INT NOT NULL, last_payment_id "
                      "INT NULL)",
                      "CREATE TABLE dmr_card (card_id INT PRIMARY KEY, account_id INT NOT NULL)",
                      "CREATE TABLE dmr_payment (payment_id INT PRIMARY KEY, card_id INT NOT NULL)",
                      "INSERT INTO dmr_member VALUES (1, 'one@example.org'), (2, 'two@example.org')",
                      "INSERT INTO dmr_account VALUES (1, 1, 2), (2, 2, 3)",
                      "INSERT INTO dmr_card VALUES (1, 1), (2, 2)",
                      "INSERT INTO dmr_payment VALUES (1, 1), (2, 1), (3, 2)"});
      link_tables({{"dmr_account", "member_id", "dmr_member", "member_id"},
                   {"dmr_card", "account_id", "dmr_account", "account_id"},
                   {"dmr_payment", "card_id", "dmr_card", "card_id"},
                   {"dmr_account", "last_payment_id", "dmr_payment", "payment_id"}},
                  with_keys);
      const Json start = {{"table", table("dmr_member")}, {"key", Json::array({Json::array({"member_id", 1})})}};
      const Json plan = body("datamap_deletion_plan", {{"id", "srv"}, {"start", start}});
      ASSERT_TRUE(plan.is_string()) << plan;
      std::string script = plan.get<std::string>();
      EXPECT_EQ(script.find("-- dmr_account: its last_payment_id cleared first") != std::string::npos, with_keys)
          << script;
      EXPECT_EQ(script.find("-- These tables refer to each other"), std::string::npos) << script;
      for (std::size_t at = script.find(":subject_member_id"); at != std::string::npos;
           at = script.find(":subject_member_id"))
        script.replace(at, std::string_view(":subject_member_id").size(), "1");
      const std::filesystem::path file = folder.path() / "plan.sql";
      std::ofstream(file) << script;
      const std::string ran = client(file.string(), true);
      EXPECT_NE(ran, "failed") << script;
      EXPECT_EQ(rows_left({{"dmr_member", "member_id"},
                           {"dmr_account", "account_id"},
                           {"dmr_card", "card_id"},
                           {"dmr_payment", "payment_id"}}),
                "dmr_member:2, dmr_account:2, dmr_card:2, dmr_payment:3, ")
          << (with_keys ? "keys\n" : "no keys\n") << script << ran;
    }
  }
};

TEST_F(CycleOnServers, PostgresPlanClearsAReferenceOfTheCycle) {
  PELMAR_REQUIRE_SERVICE("PELMAR_PG_PORT");
  engine_ = Engine::postgres;
  expect_cycle_broken();
}

TEST_F(CycleOnServers, MariaDbPlanClearsAReferenceOfTheCycle) {
  PELMAR_REQUIRE_SERVICE("PELMAR_MY_PORT");
  engine_ = Engine::mysql;
  expect_cycle_broken();
}

// Employees without keys: no name links emp_no, so each link the map holds was declared. Whatever the map holds, every
// row of the person is deleted or its table is said as not reached, and nobody else's row goes.
class EmployeesOnServers : public ManagerOnServers {
 protected:
  void add_employees(const std::vector<std::string>& linked) {
    registry->remove_live_connection(scoped_key_for_owner("main", "srv"));
    open(engine_);
    add_to_fixture(
        {"CREATE TABLE employees (emp_no INT PRIMARY KEY, birth_date DATE NOT NULL, first_name VARCHAR(14), "
         "last_name VARCHAR(16), hire_date DATE NOT NULL)",
         "CREATE TABLE departments (dept_no CHAR(4) PRIMARY KEY, dept_name VARCHAR(40) NOT NULL UNIQUE)",
         "CREATE TABLE dept_emp (emp_no INT NOT NULL, dept_no CHAR(4) NOT NULL, from_date DATE NOT NULL, to_date "
         "DATE NOT NULL, PRIMARY KEY (emp_no, dept_no))",
         "CREATE TABLE dept_manager (emp_no INT NOT NULL, dept_no CHAR(4) NOT NULL, from_date DATE NOT NULL, "
         "to_date DATE NOT NULL, PRIMARY KEY (emp_no, dept_no))",
         "CREATE TABLE titles (emp_no INT NOT NULL, title VARCHAR(50) NOT NULL, from_date DATE NOT NULL, to_date "
         "DATE, PRIMARY KEY (emp_no, title, from_date))",
         "CREATE TABLE salaries (emp_no INT NOT NULL, salary INT NOT NULL, from_date DATE NOT NULL, to_date DATE "
         "NOT NULL, PRIMARY KEY (emp_no, from_date))",
         "INSERT INTO employees VALUES (10001, '1953-09-02', 'Georgi', 'Facello', '1986-06-26'), (10002, "
         "'1964-06-02', 'Bezalel', 'Simmel', '1985-11-21')",
         "INSERT INTO departments VALUES ('d001', 'Marketing'), ('d002', 'Finance')",
         "INSERT INTO dept_emp VALUES (10001, 'd001', '1986-06-26', '9999-01-01'), (10002, 'd002', '1985-11-21', "
         "'9999-01-01')",
         "INSERT INTO dept_manager VALUES (10001, 'd001', '1991-01-01', '9999-01-01'), (10002, 'd002', "
         "'1992-01-01', '9999-01-01')",
         "INSERT INTO titles VALUES (10001, 'Engineer', '1986-06-26', '1995-01-01'), (10001, 'Senior Engineer', "
         "'1995-01-01', NULL), (10002, 'Staff', '1996-08-03', NULL)",
         "INSERT INTO salaries VALUES (10001, 60117, '1986-06-26', '1987-06-26'), (10001, 62102, '1987-06-26', "
         "'1988-06-25'), (10001, 66074, '1988-06-25', '1989-06-25'), (10002, 65828, '1996-08-03', '1997-08-03')"});
    std::vector<std::array<std::string, 4>> links;
    for (const std::string& child : linked) links.push_back({child, "emp_no", "employees", "emp_no"});
    for (const char* child : {"dept_emp", "dept_manager"})
      links.push_back({child, "dept_no", "departments", "dept_no"});
    link_tables(links, false);
  }
  void expect_every_row_said() {
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"dept_emp", "1\n"}, {"dept_manager", "1\n"}, {"titles", "2\n"}, {"salaries", "3\n"}};  // of the person
    const std::vector<std::string> children = {"dept_emp", "dept_manager", "titles", "salaries"};
    // Links declared on the map stay with the connection, so each case links more.
    const std::vector<std::vector<std::string>> cases = {{}, {"titles", "salaries"}, children};
    for (const std::vector<std::string>& linked : cases) {
      add_employees(linked);
      const Json start = {{"table", table("employees")}, {"key", Json::array({Json::array({"emp_no", 10001})})}};
      const Json plan = body("datamap_deletion_plan", {{"id", "srv"}, {"start", start}});
      ASSERT_TRUE(plan.is_string()) << plan;
      std::string script = plan.get<std::string>();
      for (std::size_t at = script.find(":subject_emp_no"); at != std::string::npos;
           at = script.find(":subject_emp_no"))
        script.replace(at, std::string_view(":subject_emp_no").size(), "10001");
      const std::filesystem::path file = folder.path() / "plan.sql";
      std::ofstream(file) << script;
      const std::string ran = client(file.string(), true);
      EXPECT_NE(ran, "failed") << script;
      EXPECT_EQ(client("SELECT count(*) FROM employees WHERE emp_no = 10001", false), "0\n") << script << ran;
      for (const auto& [child, held] : rows) {
        const bool reached = std::ranges::find(linked, child) != linked.end();
        const std::string said = "\n-- not reached: " + child + ": it has emp_no like the person's key";
        EXPECT_EQ(script.find(said) == std::string::npos, reached) << child << "\n" << script;
        EXPECT_EQ(client("SELECT count(*) FROM " + child + " WHERE emp_no = 10001", false), reached ? "0\n" : held)
            << child << "\n"
            << script;
      }
      EXPECT_EQ(client("SELECT (SELECT count(*) FROM employees) + (SELECT count(*) FROM dept_emp WHERE emp_no = 10002) "
                       "+ (SELECT count(*) FROM dept_manager WHERE emp_no = 10002) + (SELECT count(*) FROM titles "
                       "WHERE emp_no = 10002) + (SELECT count(*) FROM salaries WHERE emp_no = 10002) + (SELECT "
                       "count(*) FROM departments)",
                       false),
                "7\n")
          << script;
    }
  }
};

TEST_F(EmployeesOnServers, PostgresPlanSaysEveryRowItCantReach) {
  PELMAR_REQUIRE_SERVICE("PELMAR_PG_PORT");
  engine_ = Engine::postgres;
  expect_every_row_said();
}

TEST_F(EmployeesOnServers, MariaDbPlanSaysEveryRowItCantReach) {
  PELMAR_REQUIRE_SERVICE("PELMAR_MY_PORT");
  engine_ = Engine::mysql;
  expect_every_row_said();
}

TEST_F(ManagerOnServers, PostgresPlanOfAManagerDeletesNoOneElse) {
  PELMAR_REQUIRE_SERVICE("PELMAR_PG_PORT");
  engine_ = Engine::postgres;
  expect_plans_keep_other_people();
}

TEST_F(ManagerOnServers, MariaDbPlanOfAManagerDeletesNoOneElse) {
  PELMAR_REQUIRE_SERVICE("PELMAR_MY_PORT");
  engine_ = Engine::mysql;
  expect_plans_keep_other_people();
}

// Shapes where a row the person reached also names someone else: each plan, run by the server's own client, leaves
// every table as the case says (rows as "key:columns"), and its header names what holds a row back.
class ShapesOnServers : public ManagerOnServers {
 protected:
  struct Shape {
    std::string name;
    std::vector<std::string> setup;
    std::string subject;                                             // table
    std::string key;                                                 // its key column
    std::string value;                                               // the key as SQL text
    std::vector<std::pair<std::string, std::string>> tables;         // table, the row as an expression
    std::string left;                                                // after the plan ran
    std::string header;                                              // a line of the plan, or empty
    std::vector<std::pair<std::string, std::string>> more_key = {};  // further key columns, their values as SQL
  };
  std::string rows_of(const Shape& shape) const {
    std::string rows;
    for (const auto& [name, row] : shape.tables) {
      std::string sql = fmt::format("SELECT {0} FROM {1} ORDER BY {0}", row, name);
      // The client's command stands in single quotes.
      for (std::size_t at = sql.find('\''); at != std::string::npos; at = sql.find('\'', at + 4))
        sql.replace(at, 1, "'\\''");
      std::string listed = client(sql, false);
      std::ranges::replace(listed, '\n', ',');
      rows += name + ":" + listed + " ";
    }
    return rows;
  }
  void expect_shapes(const std::vector<Shape>& shapes) {
    for (const Shape& shape : shapes) {
      registry->remove_live_connection(scoped_key_for_owner("main", "srv"));
      open(engine_);
      for (const std::string& sql : shape.setup) add_to_fixture({sql});
      body("datamap_graph", {{"id", "srv"}, {"refresh", true}});
      const Json value =
          Json::parse(shape.value, nullptr, false).is_discarded() ? Json(shape.value) : Json::parse(shape.value);
      Json key = Json::array({Json::array({shape.key, value})});
      for (const auto& [column, more] : shape.more_key) key.push_back(Json::array({column, Json::parse(more)}));
      const Json start = {{"table", shape.subject.find('.') == std::string::npos
                                        ? table(shape.subject)
                                        : node_id(NodeKind::table, shape.subject.substr(0, shape.subject.find('.')),
                                                  shape.subject.substr(shape.subject.find('.') + 1))},
                          {"key", key}};
      const Json plan = body("datamap_deletion_plan", {{"id", "srv"}, {"start", start}});
      ASSERT_TRUE(plan.is_string()) << shape.name << " " << plan;
      std::string script = plan.get<std::string>();
      if (!shape.header.empty()) {
        EXPECT_NE(script.find(shape.header), std::string::npos) << shape.name << "\n" << script;
      }
      // Each parameter the plan's header names, in key order, gets its key column's value.
      const std::size_t fill = script.find("-- Fill ");
      ASSERT_NE(fill, std::string::npos) << shape.name << "\n" << script;
      const std::size_t names_at = fill + std::string_view("-- Fill ").size();
      std::vector<std::string> parameters;
      for (std::string_view names(script.data() + names_at, script.find(" in the parameter bar", fill) - names_at);
           !names.empty();) {
        const std::size_t comma = names.find(", ");
        parameters.emplace_back(names.substr(0, comma));
        names = comma == std::string_view::npos ? std::string_view() : names.substr(comma + 2);
      }
      std::vector<std::string> literals = {value.is_string() ? "'" + value.get<std::string>() + "'" : value.dump()};
      for (const auto& [column, more] : shape.more_key) literals.push_back(more);
      ASSERT_EQ(parameters.size(), literals.size()) << shape.name << "\n" << script;
      for (std::size_t n = 0; n < parameters.size(); ++n) {
        for (std::size_t at = script.find(parameters[n]); at != std::string::npos; at = script.find(parameters[n]))
          script.replace(at, parameters[n].size(), literals[n]);
      }
      const std::filesystem::path file = folder.path() / "plan.sql";
      std::ofstream(file) << script;
      const std::string ran = client(file.string(), true);
      EXPECT_NE(ran, "failed") << shape.name << "\n" << script;
      EXPECT_EQ(rows_of(shape), shape.left) << shape.name << "\n" << script << ran;
    }
  }
  // Her order's trigger, as the engine writes one, deletes others' rows as it goes: nothing of hers is deleted.
  static Shape triggered_shape(const std::vector<std::string>& trigger) {
    std::vector<std::string> setup = {
        "CREATE TABLE dsh_customers (customer_id INT PRIMARY KEY, email VARCHAR(80))",
        "CREATE TABLE dsh_orders (order_id INT PRIMARY KEY, customer_id INT NOT NULL REFERENCES dsh_customers "
        "(customer_id))",
        "CREATE TABLE dsh_log (entry_id INT PRIMARY KEY, note VARCHAR(80))",
        "INSERT INTO dsh_customers VALUES (1, 'a@example.org'), (2, 'b@example.org')",
        "INSERT INTO dsh_orders VALUES (1, 1), (2, 2)",
        "INSERT INTO dsh_log VALUES (1, 'kept'), (2, 'kept')"};
    setup.insert(setup.end(), trigger.begin(), trigger.end());
    return {"trigger",
            setup,
            "dsh_customers",
            "customer_id",
            "1",
            {{"dsh_customers", "customer_id"}, {"dsh_orders", "order_id"}, {"dsh_log", "entry_id"}},
            "dsh_customers:1,2, dsh_orders:1,2, dsh_log:1,2, ",
            "-- not deleted: dsh_orders (1 row(s)): its trigger(s) dsh_orders_gone may run as its rows are deleted, "
            "and what they change isn't counted or checked here; read them, then delete these\n"};
  }
  std::vector<Shape> shapes() const {
    const std::vector<std::string> trade = {
        "CREATE TABLE dsh_customers (customer_id VARCHAR(5) PRIMARY KEY, contact_name VARCHAR(40))",
        "CREATE TABLE dsh_employees (employee_id INT PRIMARY KEY, first_name VARCHAR(20))",
        "CREATE TABLE dsh_orders (order_id INT PRIMARY KEY, customer_id VARCHAR(5) REFERENCES dsh_customers "
        "(customer_id), employee_id INT REFERENCES dsh_employees (employee_id))",
        "CREATE TABLE dsh_order_details (order_id INT NOT NULL REFERENCES dsh_orders (order_id), product_id INT NOT "
        "NULL, PRIMARY KEY (order_id, product_id))",
        "INSERT INTO dsh_customers VALUES ('ALFKI', 'Maria'), ('BONAP', 'Laurence')",
        "INSERT INTO dsh_employees VALUES (1, 'Nancy'), (2, 'Andrew')",
        "INSERT INTO dsh_orders VALUES (10, 'ALFKI', 1), (11, 'BONAP', 1), (12, 'ALFKI', 2)",
        "INSERT INTO dsh_order_details VALUES (10, 1), (11, 1), (12, 1)"};
    const std::vector<std::pair<std::string, std::string>> trade_rows = {
        {"dsh_customers", "customer_id"},
        {"dsh_employees", "employee_id"},
        {"dsh_orders", "CONCAT(order_id, ':', COALESCE(customer_id, '-'), ':', COALESCE(employee_id, 0))"},
        {"dsh_order_details", "CONCAT(order_id, ':', product_id)"}};
    const std::vector<std::pair<std::string, std::string>> people_rows = {{"dsh_users", "user_id"}};
    return {
        // Who took an order names her in it; the order is the customer's and stays, without her.
        {"employee", trade, "dsh_employees", "employee_id", "1", trade_rows,
         "dsh_customers:ALFKI,BONAP, dsh_employees:2, dsh_orders:10:ALFKI:0,11:BONAP:0,12:ALFKI:2, "
         "dsh_order_details:10:1,11:1,12:1, ",
         "-- dsh_orders: 2 row(s) point at the person's rows and aren't the person's through employee_id: "
         "employee_id set to NULL, the rows stay\n"},
        // The customer's orders name the employee who took them: they stay, without the customer.
        {"customer", trade, "dsh_customers", "customer_id", "\"ALFKI\"", trade_rows,
         "dsh_customers:BONAP, dsh_employees:1,2, dsh_orders:10:-:1,11:BONAP:1,12:-:2, "
         "dsh_order_details:10:1,11:1,12:1, ",
         ""},
        // Issues of the person's project reported by others would go with it by the cascade: nothing goes.
        {"owner with a cascade",
         {"CREATE TABLE dsh_users (user_id INT PRIMARY KEY, email VARCHAR(80))",
          "CREATE TABLE dsh_projects (project_id INT PRIMARY KEY, owner_id INT NOT NULL REFERENCES dsh_users "
          "(user_id))",
          "CREATE TABLE dsh_issues (issue_id INT PRIMARY KEY, project_id INT NOT NULL REFERENCES dsh_projects "
          "(project_id) ON DELETE CASCADE, reporter_id INT NOT NULL REFERENCES dsh_users (user_id))",
          "INSERT INTO dsh_users VALUES (1, 'a@example.org'), (2, 'b@example.org')",
          "INSERT INTO dsh_projects VALUES (1, 1), (2, 2)",
          "INSERT INTO dsh_issues VALUES (1, 1, 1), (2, 1, 2), (3, 2, 1)"},
         "dsh_users",
         "user_id",
         "1",
         {{"dsh_users", "user_id"}, {"dsh_projects", "project_id"}, {"dsh_issues", "issue_id"}},
         "dsh_users:1,2, dsh_projects:1,2, dsh_issues:1,2,3, ",
         "-- not deleted: dsh_projects (1 row(s)): 1 row(s) of dsh_issues point at them through project_id, which "
         "can't be NULL, and aren't the person's (ON DELETE CASCADE would delete them too); change those rows, then "
         "delete these\n"},
        // Her project goes with its issues; the issue she reported in another's project stays, without her.
        {"reporter in another's project",
         {"CREATE TABLE dsh_users (user_id INT PRIMARY KEY, email VARCHAR(80))",
          "CREATE TABLE dsh_projects (project_id INT PRIMARY KEY, owner_id INT NOT NULL REFERENCES dsh_users "
          "(user_id))",
          "CREATE TABLE dsh_issues (issue_id INT PRIMARY KEY, project_id INT NOT NULL REFERENCES dsh_projects "
          "(project_id) ON DELETE CASCADE, reporter_id INT NULL REFERENCES dsh_users (user_id))",
          "INSERT INTO dsh_users VALUES (1, 'a@example.org'), (2, 'b@example.org')",
          "INSERT INTO dsh_projects VALUES (1, 1), (2, 2)",
          "INSERT INTO dsh_issues VALUES (1, 1, 1), (2, 2, 1), (3, 2, 2), (4, 1, NULL)"},
         "dsh_users",
         "user_id",
         "1",
         {{"dsh_users", "user_id"},
          {"dsh_projects", "project_id"},
          {"dsh_issues", "CONCAT(issue_id, ':', project_id, ':', COALESCE(reporter_id, 0))"}},
         "dsh_users:2, dsh_projects:2, dsh_issues:2:2:0,3:2:2, ",
         "-- dsh_issues: 1 row(s) point at the person's rows and aren't the person's through reporter_id: "
         "reporter_id set to NULL, the rows stay\n"},
        // Her replies answer each other: MariaDB checks each row as it deletes, so the chain is cleared first; a
        // reply of another person to hers stays, without its parent.
        {"reply chain",
         {"CREATE TABLE dsh_customers (customer_id INT PRIMARY KEY, email VARCHAR(80))",
          "CREATE TABLE dsh_replies (reply_id INT PRIMARY KEY, customer_id INT NOT NULL REFERENCES dsh_customers "
          "(customer_id), parent_id INT NULL, FOREIGN KEY (parent_id) REFERENCES dsh_replies (reply_id))",
          "INSERT INTO dsh_customers VALUES (1, 'a@example.org'), (2, 'b@example.org')",
          "INSERT INTO dsh_replies VALUES (1, 1, NULL), (2, 1, 1), (3, 1, 2), (4, 2, 1), (5, 2, NULL), (6, 1, 5)"},
         "dsh_customers",
         "customer_id",
         "1",
         {{"dsh_customers", "customer_id"},
          {"dsh_replies", "CONCAT(reply_id, ':', customer_id, ':', COALESCE(parent_id, 0))"}},
         "dsh_customers:2, dsh_replies:4:2:0,5:2:0, ",
         "-- dsh_replies: 1 row(s) point at the person's rows and aren't the person's through parent_id: parent_id "
         "set to NULL, the rows stay\n"},
        // A member is keyed by her shop and her number, two non-ASCII columns that read alike once made bindable:
        // each is a parameter of its own, so only her visits go.
        {"two non-ASCII key columns",
         {"CREATE TABLE dsh_会員 (店舗id INT NOT NULL, 会員id INT NOT NULL, email VARCHAR(80), PRIMARY KEY (店舗id, "
          "会員id))",
          "CREATE TABLE dsh_来店 (visit_id INT PRIMARY KEY, 店舗id INT NOT NULL, 会員id INT NOT NULL, FOREIGN KEY "
          "(店舗id, 会員id) REFERENCES dsh_会員 (店舗id, 会員id))",
          "INSERT INTO dsh_会員 VALUES (1, 1, 'a@example.org'), (1, 2, 'b@example.org'), (2, 1, 'c@example.org')",
          "INSERT INTO dsh_来店 VALUES (1, 1, 1), (2, 1, 2), (3, 1, 2), (4, 2, 1)"},
         "dsh_会員",
         "店舗id",
         "1",
         {{"dsh_会員", "CONCAT(店舗id, ':', 会員id)"}, {"dsh_来店", "visit_id"}},
         "dsh_会員:1:1,2:1, dsh_来店:1,4, ",
         "-- Fill :subject___id_1, :subject___id_2 in the parameter bar",
         {{"会員id", "2"}}},
        // A message names its sender and its recipient: hers to others and others' to her stay, without her.
        {"sender and recipient",
         {"CREATE TABLE dsh_users (user_id INT PRIMARY KEY, email VARCHAR(80))",
          "CREATE TABLE dsh_messages (message_id INT PRIMARY KEY, sender_id INT NULL REFERENCES dsh_users (user_id), "
          "recipient_id INT NULL REFERENCES dsh_users (user_id))",
          "INSERT INTO dsh_users VALUES (1, 'a@example.org'), (2, 'b@example.org'), (3, 'c@example.org')",
          "INSERT INTO dsh_messages VALUES (1, 1, 2), (2, 2, 1), (3, 1, 1), (4, 2, 3), (5, 1, NULL)"},
         "dsh_users",
         "user_id",
         "1",
         {{"dsh_users", "user_id"},
          {"dsh_messages", "CONCAT(message_id, ':', COALESCE(sender_id, 0), ':', COALESCE(recipient_id, 0))"}},
         "dsh_users:2,3, dsh_messages:1:0:2,2:2:0,4:2:3, ",
         ""},
        // Articles she created are held by other customers' order lines.
        {"creator",
         {"CREATE TABLE dsh_users (user_id INT PRIMARY KEY, email VARCHAR(80))",
          "CREATE TABLE dsh_articles (article_id INT PRIMARY KEY, created_by INT NOT NULL REFERENCES dsh_users "
          "(user_id))",
          "CREATE TABLE dsh_customers (customer_id INT PRIMARY KEY, email VARCHAR(80))",
          "CREATE TABLE dsh_orders (order_id INT PRIMARY KEY, customer_id INT NOT NULL REFERENCES dsh_customers "
          "(customer_id))",
          "CREATE TABLE dsh_lines (line_id INT PRIMARY KEY, order_id INT NOT NULL REFERENCES dsh_orders (order_id), "
          "article_id INT NOT NULL REFERENCES dsh_articles (article_id))",
          "INSERT INTO dsh_users VALUES (1, 'a@example.org'), (2, 'b@example.org')",
          "INSERT INTO dsh_articles VALUES (1, 1), (2, 2)", "INSERT INTO dsh_customers VALUES (7, 'c@example.org')",
          "INSERT INTO dsh_orders VALUES (70, 7)", "INSERT INTO dsh_lines VALUES (1, 70, 1), (2, 70, 2)"},
         "dsh_users",
         "user_id",
         "1",
         {{"dsh_users", "user_id"}, {"dsh_articles", "article_id"}, {"dsh_lines", "line_id"}},
         "dsh_users:1,2, dsh_articles:1,2, dsh_lines:1,2, ",
         "-- not deleted: dsh_articles (1 row(s)): 1 row(s) of dsh_lines point at them through article_id, which "
         "can't be NULL, and aren't the person's; change those rows, then delete these\n"},
        // The person's own address book (recipients' names), default address and order e-mails are the person's.
        {"address book, default address, order e-mail",
         {"CREATE TABLE dsh_customers (customer_id INT PRIMARY KEY, email VARCHAR(80), default_address_id INT NULL)",
          "CREATE TABLE dsh_addresses (address_id INT PRIMARY KEY, customer_id INT NOT NULL REFERENCES dsh_customers "
          "(customer_id), first_name VARCHAR(40), street VARCHAR(80))",
          "CREATE TABLE dsh_orders (order_id INT PRIMARY KEY, customer_id INT NOT NULL REFERENCES dsh_customers "
          "(customer_id), confirmation_email VARCHAR(80))",
          "ALTER TABLE dsh_customers ADD FOREIGN KEY (default_address_id) REFERENCES dsh_addresses (address_id)",
          "INSERT INTO dsh_customers VALUES (1, 'a@example.org', NULL), (2, 'b@example.org', NULL)",
          "INSERT INTO dsh_addresses VALUES (1, 1, 'Mum', 'x'), (2, 1, 'Ann', 'y'), (3, 2, 'Bo', 'z')",
          "UPDATE dsh_customers SET default_address_id = customer_id + (customer_id - 1)",
          "INSERT INTO dsh_orders VALUES (1, 1, 'a@example.org'), (2, 2, 'b@example.org')"},
         "dsh_customers",
         "customer_id",
         "1",
         {{"dsh_customers", "customer_id"}, {"dsh_addresses", "address_id"}, {"dsh_orders", "order_id"}},
         "dsh_customers:2, dsh_addresses:3, dsh_orders:2, ",
         ""},
    };
  }
};

TEST_F(ShapesOnServers, PostgresPlansDeleteThePersonsRowsAndNoOneElses) {
  PELMAR_REQUIRE_SERVICE("PELMAR_PG_PORT");
  engine_ = Engine::postgres;
  std::vector<Shape> all = shapes();
  all.push_back(triggered_shape(
      {"CREATE FUNCTION dsh_gone() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN DELETE FROM dsh_log; RETURN OLD; "
       "END$$",
       "CREATE TRIGGER dsh_orders_gone AFTER DELETE ON dsh_orders FOR EACH ROW EXECUTE FUNCTION dsh_gone()"}));
  // Namesakes in two schemas: no link from a table's own key to the other's; crm's plan touches nothing of sales.
  all.push_back({"two schemas",
                 {"CREATE SCHEMA sales", "CREATE SCHEMA crm",
                  "CREATE TABLE sales.customer (customer_id INT PRIMARY KEY, email TEXT)",
                  "CREATE TABLE sales.orders (order_id serial PRIMARY KEY, customer_id INT REFERENCES sales.customer)",
                  "CREATE TABLE crm.customer (customer_id INT PRIMARY KEY, email TEXT)",
                  "CREATE TABLE crm.orders (order_id serial PRIMARY KEY, customer_id INT REFERENCES crm.customer)",
                  "INSERT INTO sales.customer VALUES (1, 'a@example.org'), (2, 'b@example.org')",
                  "INSERT INTO crm.customer VALUES (1, 'c@example.org'), (2, 'd@example.org')",
                  "INSERT INTO sales.orders (customer_id) VALUES (2), (2), (1)",
                  "INSERT INTO crm.orders (customer_id) VALUES (1), (2)"},
                 "crm.customer",
                 "customer_id",
                 "1",
                 {{"sales.customer", "customer_id"},
                  {"sales.orders", "order_id"},
                  {"crm.customer", "customer_id"},
                  {"crm.orders", "order_id"}},
                 "sales.customer:1,2, sales.orders:1,2,3, crm.customer:2, crm.orders:2, ",
                 "-- crm.orders: 1 row(s)\n"});
  expect_shapes(all);
}

TEST_F(ShapesOnServers, MariaDbPlansDeleteThePersonsRowsAndNoOneElses) {
  PELMAR_REQUIRE_SERVICE("PELMAR_MY_PORT");
  engine_ = Engine::mysql;
  std::vector<Shape> all = shapes();
  all.push_back(
      triggered_shape({"CREATE TRIGGER dsh_orders_gone AFTER DELETE ON dsh_orders FOR EACH ROW DELETE FROM dsh_log"}));
  expect_shapes(all);
}

// The statements SQL Server is sent, as the TDS test server logs them.
std::vector<std::string> tds_statements() {
  std::vector<std::string> texts;
  for (const Json& entry : test::tds_logged_requests()) {
    if (entry.contains("sql") && entry["sql"].is_string()) texts.push_back(entry["sql"].get<std::string>());
  }
  return texts;
}

TEST_F(DatamapCommandsFixture, SqlServerSampleSendsTopFiveOfTheVisibleColumns) {
  PELMAR_REQUIRE_SERVICE("PELMAR_TDS_PORT");
  auto config = profile("tds", "SQL Server", Engine::mssql);
  config.assistant.redact = {"*ssn*"};
  save_profiles({config});
  auto driver = connect_mssql(test::tds_params());
  ASSERT_TRUE(driver) << driver.error().message;
  connect_driver("tds", std::move(*driver));
  (void)call("datamap_sample", {{"id", "tds"}, {"node", "t:dbo.items"}});
  const std::vector<std::string> sent = tds_statements();
  EXPECT_NE(
      std::ranges::find(sent, "SELECT TOP (5) [id], [parent_id], [name] FROM [dbo].[items] /* pelmar data map */"),
      sent.end());
  for (const std::string& text : sent) {
    if (text.find("[dbo].[items]") != std::string::npos) {
      EXPECT_EQ(text.find("customer_ssn"), std::string::npos) << text;
    }
  }
}

}  // namespace
}  // namespace pelmar::datamap_cmd_test
