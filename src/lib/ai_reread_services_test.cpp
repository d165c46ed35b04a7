// ai_reread end to end: the application's own command table and states
// (setup_app on a fresh data folder, the password in the test keyring, the
// chained audit log), a connection opened by the connect command, and the
// re-read answered from the test PostgreSQL; the audit records are read back
// through audit_query.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "conn_io/connection_store.hpp"
#include "credentials/secret_service_store.hpp"
#include "dispatch/test_app.hpp"
#include "drivers/mod/driver.hpp"
#include "drivers/mod/result_stream.hpp"
#include "drivers/postgres/pg_connect.hpp"
#include "lib/app_setup.hpp"
#include "lib/command_table.hpp"
#include "lib/entry.hpp"
#include "rooms/wire/room_bridge.hpp"
#include "support/service_env.hpp"
#include "support/service_params.hpp"

namespace pelmar {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

std::string env(const char* name) { return test::service_env(name).value_or(""); }

// Sets up three profiles on the same server: "pg" is an ordinary connection, "prod" is marked as
// production and "off" denies assistant access. Folder, table and connection ids carry the process
// id, so runs side by side do not touch each other's data. Tests within one process share these
// names, so SetUp clears what an earlier one may have left.
class RereadEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    PELMAR_REQUIRE_SERVICE("PELMAR_PG_PORT");
    PELMAR_REQUIRE_SERVICE("PELMAR_SECRET_SERVICE");
    for (const char* name : {"XDG_DATA_HOME", "HOME"}) {
      const char* value = std::getenv(name);
      // A variable that was not set is kept as nullopt, so that TearDown can unset it again and
      // not leave it as an empty string.
      saved_env_.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
    }
    fs::remove_all(folder_);
    fs::create_directories(folder_ / "home");
    // Both variables must point into the test folder before setup_app runs, or the application
    // would work in the user's own data.
    setenv("XDG_DATA_HOME", (folder_ / "data").c_str(), 1);
    setenv("HOME", (folder_ / "home").c_str(), 1);
    auto data_dir = setup_app(app_.app());
    ASSERT_TRUE(data_dir) << data_dir.error().message;
    data_dir_ = *data_dir;

    auto admin = connect_postgres(test::service_connect_params(Engine::postgres, "postgres"));
    ASSERT_TRUE(admin) << admin.error().message;
    admin_ = std::move(*admin);
    ASSERT_TRUE(admin_->execute("DROP TABLE IF EXISTS " + table_));
    // 6000 rows are more than the 5,000 a single read may answer, so the cap shows as a truncated
    // result. Row g is labelled 'row g', which makes the first row predictable.
    ASSERT_TRUE(admin_->execute("CREATE TABLE " + table_ + " AS SELECT g AS id, 'row ' || g AS label FROM " +
                                "generate_series(1, 6000) g"));

    std::vector<ConnectionConfig> profiles;
    for (const auto& [suffix, name] : {std::pair{"pg", "Shop"}, {"prod", "Ledger"}, {"off", "Vault"}}) {
      ConnectionConfig config;
      config.id = id(suffix);
      config.name = name;
      config.engine = Engine::postgres;
      config.host = env("PELMAR_PG_HOST");
      config.port = static_cast<std::uint16_t>(std::stoi(env("PELMAR_PG_PORT")));
      config.username = env("PELMAR_PG_USER");
      config.database = "postgres";
      config.is_production = std::string_view(suffix) == "prod";
      if (std::string_view(suffix) == "off") config.mcp_access = McpAccess::off;
      // The profile carries no password, so the secret must be in the keyring under the same id
      // before connect is called.
      ASSERT_TRUE(keyring_.save_secret(config.id, env("PELMAR_PG_PASSWORD")));
      profiles.push_back(config);
    }
    auto store = app_.states().find<ConnectionStore>();
    ASSERT_NE(store, nullptr);
    // The profiles go straight into the store's file after setup_app has run, and the connect
    // calls below depend on them being found there.
    ASSERT_TRUE(save_connections_file(store->connections_file(), profiles));
    for (const char* suffix : {"pg", "prod", "off"}) {
      // All three connect, even "prod" and "off", so their later refusals come from the
      // assistant's access rules and not from a missing session.
      const Reply connected = call("connect", {{"id", id(suffix)}});
      ASSERT_EQ(connected.json, "\"sql\"") << suffix;
    }
  }

  void TearDown() override {
    // As the program does at its end: the bridge file's keeper would outlive the windows it tells.
    if (const auto* endpoint = app_.states().find<StartedRoomEndpoint>()) leave_bridge(data_dir_, *endpoint);
    // GoogleTest calls TearDown even when SetUp stopped early, so admin_ may still be null;
    // failures while tidying up are ignored.
    if (admin_) (void)admin_->execute("DROP TABLE IF EXISTS " + table_);
    for (const char* suffix : {"pg", "prod", "off"}) (void)keyring_.delete_secret(id(suffix));
    for (const auto& [name, value] : saved_env_) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
    fs::remove_all(folder_);
  }

  static std::string id(std::string_view suffix) {
    return "reread-" + std::string(suffix) + "-" + std::to_string(::getpid());
  }
  Reply call(std::string_view name, const Json& arguments) { return app_.call(name, arguments.dump()); }
  // Counts through the test's own admin connection, not through the command under test. A failure
  // gives -1, which can never pass for the expected 6000.
  long long row_count() {
    auto session = admin_->open_session();
    if (!session) return -1;
    auto page = collect_results(**session, "SELECT count(*) FROM " + table_);
    return page && !page->rows.empty() ? std::stoll(page->rows[0][0].dump()) : -1;
  }
  // The assistant's records of this process's connections, oldest first, once `count` are there.
  std::vector<Json> assistant_records(std::size_t count) {
    std::vector<Json> mine;
    // A record may show up after the reply it belongs to, so the log is asked up to 400 times, 10
    // ms apart, about four seconds. On running out, the records found so far are returned and the
    // caller's size check fails. A count of 0 returns after the first query.
    for (int attempt = 0; attempt < 400; ++attempt) {
      const Json page = Json::parse(call("audit_query", {{"filter", {{"actor", "assistant"}}}}).json);
      // Each query returns the earlier records again, so keeping them would count them twice.
      mine.clear();
      for (const Json& record : page["records"]) {
        if (record.value("action", "") == "ai_reread") mine.push_back(record);
      }
      if (mine.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Puts the records in the order of the calls, so that a test can compare them by index.
    std::sort(mine.begin(), mine.end(),
              [](const Json& a, const Json& b) { return a["seq"].get<long long>() < b["seq"].get<long long>(); });
    return mine;
  }

  const fs::path folder_ = fs::temp_directory_path() / ("pelmar-reread-" + std::to_string(::getpid()));
  fs::path data_dir_;
  const std::string table_ = "pelmar_reread_" + std::to_string(::getpid());
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
  SecretServiceStore keyring_{std::string(kApplicationIdentifier)};
  std::unique_ptr<SqlDriver> admin_;
  TestApp app_{application_commands()};
};

TEST_F(RereadEndToEnd, ReadsAgainWithinTheCapAndRefusesWhatItMayNotRun) {
  struct Case {
    std::string what;
    std::string suffix;  // the connection
    std::string sql;
    Json limit;                          // null: none given
    std::size_t rows = 0;                // a read: the rows answered
    bool truncated = false;              // and whether more were there
    std::string message;                 // a refusal: its message, rows then unused
    std::optional<std::string> outcome;  // the audit record's outcome, none when nothing is audited
  };
  // The ORDER BY makes row 1 the first answer under every limit.
  const std::string ordered = "SELECT id, label FROM " + table_ + " ORDER BY id";
  // The last two cases are turned away before the read and leave no audit record, hence nullopt.
  // The locking read and the CTE pin the rejection and its audit outcome but no message text.
  const std::vector<Case> cases = {
      {"no limit: the first 1,000", "pg", ordered, nullptr, 1000, true, "", "ok"},
      {"a limit within the rows", "pg", ordered, 25, 25, true, "", "ok"},
      {"a limit past the rows", "pg", "SELECT id, label FROM " + table_ + " WHERE id <= 40", 100, 40, false, "", "ok"},
      {"a limit over 5,000 is held to 5,000", "pg", ordered, 20000, 5000, true, "", "ok"},
      {"a limit of 0 reads one row", "pg", ordered, 0, 1, true, "", "ok"},
      {"a write", "pg", "DELETE FROM " + table_, nullptr, 0, false,
       "Start the query directly with SELECT, WITH, SHOW, DESCRIBE, EXPLAIN, VALUES or TABLE (no leading comment). Use "
       "propose_sql for anything else.",
       "error"},
      {"a locking read", "pg", ordered + " FOR UPDATE", nullptr, 0, false, "", "error"},
      {"a write inside a CTE", "pg", "WITH gone AS (DELETE FROM " + table_ + " RETURNING id) SELECT count(*) FROM gone",
       nullptr, 0, false, "", "error"},
      {"production without the assistant allowed", "prod", ordered, nullptr, 0, false,
       "“Ledger” is a production connection. Allow the assistant on it first (edit the connection → Assistant).",
       std::nullopt},
      {"assistant access off", "off", ordered, nullptr, 0, false,
       "AI access is off for “Vault” (Settings → AI agents). Turn it on to use the assistant here.", std::nullopt},
  };
  std::vector<std::string> audited;
  for (const Case& test : cases) {
    // As the page sends it: a null limit when there is none.
    const Json arguments{{"connectionId", id(test.suffix)}, {"sql", test.sql}, {"limit", test.limit}};
    const Reply reply = call("ai_reread", arguments);
    const Json answer = Json::parse(reply.json);
    // Neither field is enough alone: the locking read and the CTE have no message to compare, and
    // the "prod" and "off" cases have no audit outcome.
    const bool refused_case = !test.message.empty() || test.outcome == "error";
    if (refused_case) {
      ASSERT_EQ(reply.outcome, Reply::Outcome::rejected) << test.what << ": " << reply.json;
      if (!test.message.empty()) {
        EXPECT_EQ(answer.value("message", ""), test.message) << test.what;
      }
    } else {
      ASSERT_EQ(reply.outcome, Reply::Outcome::resolved) << test.what << ": " << reply.json;
      EXPECT_EQ(answer["columns"], Json::parse(R"([{"name":"id","type":"INT4"},{"name":"label","type":"TEXT"}])"))
          << test.what;
      // Fatal on a mismatch, because the next check reads the first row.
      ASSERT_EQ(answer["rows"].size(), test.rows) << test.what;
      EXPECT_EQ(answer["rows"][0], Json::array({1, "row 1"})) << test.what;
      EXPECT_EQ(answer["truncated"], test.truncated) << test.what;
      EXPECT_TRUE(answer["elapsedMs"].is_number_unsigned()) << test.what;
    }
    if (test.outcome) audited.push_back(*test.outcome);
    // Counted after each case, so a delete that got through is reported against the statement that
    // did it.
    EXPECT_EQ(row_count(), 6000) << test.what;
  }

  // One record per call that reached the read, with its statement and the connection's name.
  const std::vector<Json> records = assistant_records(audited.size());
  ASSERT_EQ(records.size(), audited.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i]["outcome"], audited[i]) << i;
    EXPECT_EQ(records[i]["connectionId"], id("pg")) << i;
    EXPECT_EQ(records[i]["name"], "Shop") << i;
    // The class is "read" even for the refused DELETE and the CTE that deletes: it goes with the
    // command, not with the statement sent.
    EXPECT_EQ(records[i]["class"], "read") << i;
  }
  EXPECT_EQ(records[0]["sql"], ordered);
}

TEST_F(RereadEndToEnd, AClosedOrUnknownConnectionIsNotRead) {
  // Disconnecting closes the session but keeps the profile, so this id and an unknown one are
  // refused with different messages.
  ASSERT_EQ(call("disconnect", {{"id", id("pg")}}).outcome, Reply::Outcome::resolved);
  const struct {
    std::string connection;
    std::string message;
  } cases[] = {
      {id("pg"), "Not connected — reconnect and try again."},
      {"no-such-connection", "This connection no longer exists."},
  };
  for (const auto& test : cases) {
    const Reply reply = call("ai_reread", {{"connectionId", test.connection}, {"sql", "SELECT 1"}, {"limit", nullptr}});
    ASSERT_EQ(reply.outcome, Reply::Outcome::rejected) << reply.json;
    EXPECT_EQ(Json::parse(reply.json).value("message", ""), test.message);
  }
  // Asks the log once, without waiting. The data folder is new for each test, so records of the
  // other test cannot appear here.
  EXPECT_TRUE(assistant_records(0).empty());
}

}  // namespace
}  // namespace pelmar
