/*
 * Drives SQL Server through the public driver and session interfaces and checks both the results
 * and the requests that the scripted server logged. Query tests flatten the streamed events into a
 * JSON array, so that one comparison covers their content and their order. Catalog tests call the
 * driver and then look up the exact SQL in the log to see which values were bound. The remaining
 * tests connect with altered parameters to provoke refused logins, unreachable or silent servers
 * and failed instance lookups, and compare the error kinds and texts.
 */
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "drivers/mod/result_stream.hpp"
#include "drivers/mssql/mssql_connect.hpp"
#include "drivers/mssql/mssql_driver.hpp"
#include "mssql_test_support.hpp"
#include "records/catalog_details.hpp"
#include "records/query_records.hpp"
#include "records/server_info.hpp"
#include "records/table_identity.hpp"
#include "records/table_structure.hpp"
#include "support/service_env.hpp"

namespace pelmar {
namespace {

using nlohmann::json;
using test::logged_requests;
using test::tds_params;

// Each event as a short JSON value, in order.
json events_of(SqlSession& session, std::string_view sql, const std::vector<ParamValue>& params = {},
               AppError* error = nullptr) {
  json events = json::array();
  // The sink writes into the local array by reference. That works because run_with_params takes
  // over the sink and the array is not returned until the run has ended.
  auto sender = make_result_sink([&](ResultEvent&& event) {
    std::visit(
        [&](auto&& item) {
          using Item = std::decay_t<decltype(item)>;
          // The branches pick the event type at compile time. Whatever is not columns, rows or a
          // message is handled as the final event and gives the pair [rows, affected].
          if constexpr (std::is_same_v<Item, ResultEvent::Columns>) {
            json names = json::array();
            for (const ColumnBrief& column : item.columns) names.push_back(column.name);
            events.push_back({{"columns", names}});
          } else if constexpr (std::is_same_v<Item, ResultEvent::Rows>) {
            // A batch is reduced to its size and last row, enough to show where it was cut.
            // Calling back() requires that batches are not empty.
            events.push_back({{"rows", item.rows.size()}, {"last", item.rows.back()}});
          } else if constexpr (std::is_same_v<Item, ResultEvent::Message>) {
            events.push_back({{"message", item.text}});
          } else {
            events.push_back({{"done", {item.rows, item.affected}}});
          }
        },
        std::move(event.value));
    return true;
  });
  auto ran = session.run_with_params(sql, params, std::move(sender));
  if (!ran && error != nullptr) *error = ran.error();
  // The error is added after the events already received, so a run that fails midway still shows
  // what it delivered first.
  if (!ran) events.push_back({{"error", ran.error().message}});
  return events;
}

class MssqlEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PELMAR_REQUIRE_SERVICE("PELMAR_TDS_PORT");
    auto connected = connect_mssql(tds_params());
    ASSERT_TRUE(connected) << connected.error().message;
    driver_ = std::move(*connected);
  }
  std::unique_ptr<SqlSession> session() {
    auto opened = driver_->open_session();
    EXPECT_TRUE(opened) << opened.error().message;
    return std::move(*opened);
  }
  std::unique_ptr<SqlDriver> driver_;
};

TEST_F(MssqlEngineTest, RunsStreamColumnsRowBatchesDoneAndThenMessages) {
  auto tab = session();
  EXPECT_EQ(tab->backend_id(), "57");
  // Rows arrive in batches of at most 200, so 450 rows give 200, 200 and 50. Several statements
  // share one closing event with summed counts: two single-row selects end with [2,0], and the two
  // updates together report 7 affected rows. Server messages follow that event even when PRINT ran
  // first. A failed run has an error where the closing event would be.
  const std::pair<std::string_view, json> cases[] = {
      {"SELECT 1 AS a", json::parse(R"([{"columns":["a"]},{"rows":1,"last":[1]},{"done":[1,0]}])")},
      {"SELECT n FROM rows450",
       json::parse(R"([{"columns":["n"]},{"rows":200,"last":[200]},{"rows":200,"last":[400]},{"rows":50,"last":[450]},
                      {"done":[450,0]}])")},
      {"SELECT 1; SELECT 2, 3",
       json::parse(R"([{"columns":[""]},{"rows":1,"last":[1]},{"columns":["",""]},{"rows":1,"last":[2,3]},
                      {"done":[2,0]}])")},
      {"UPDATE t SET x = 1; UPDATE u SET y = 2", json::parse(R"([{"done":[0,7]}])")},
      {"INSERT INTO t OUTPUT inserted.id VALUES (1)", json::parse(R"([{"done":[0,1]}])")},
      {"PRINT 'hello'; SELECT 1",
       json::parse(R"([{"columns":[""]},{"rows":1,"last":[1]},{"done":[1,0]},{"message":"hello"}])")},
      {"USE other", json::parse(R"([{"done":[0,0]},{"message":"Database change from 'master' to 'other'"},
                      {"message":"Changed database context to 'other'."}])")},
      {"SELECT 1 AS a; RAISERROR('x', 16, 1)", json::parse(R"J([{"columns":["a"]},
                      {"error":"Token error: 'x' on server pelmar-tds executing  on line 1 (code: 50000, state: 1, class: 16)"}])J")},
  };
  for (const auto& [sql, expected] : cases) EXPECT_EQ(events_of(*tab, sql), expected) << sql;

  AppError error;
  // A division by zero supplies the structured error, number 8134. The same session is then used
  // again, to show that a failed statement doesn't end it.
  events_of(*tab, "SELECT 1/0", {}, &error);
  EXPECT_EQ(error.kind, ErrorKind::queryError);
  ASSERT_TRUE(error.db);
  EXPECT_EQ(error.db->number, 8134);
  EXPECT_EQ(events_of(*tab, "SELECT 1 AS a"),
            json::parse(R"([{"columns":["a"]},{"rows":1,"last":[1]},{"done":[1,0]}])"));
}

TEST_F(MssqlEngineTest, ParametersGoThroughSpExecutesqlAsAtPValues) {
  auto tab = session();
  // One value of each kind is passed: text, a 64-bit integer and JSON. JSON goes out as nvarchar
  // text with its own quotes kept, so \"abc\" must arrive with them and not as bare abc.
  EXPECT_EQ(events_of(*tab, "SELECT 1 AS a", {std::string("x"), std::int64_t{5}, ParamJson{"\"abc\""}}),
            json::parse(R"([{"columns":["a"]},{"rows":1,"last":[1]},{"done":[1,0]}])"));
  auto logged = logged_requests("SELECT 1 AS a");
  ASSERT_FALSE(logged.empty());
  const json& call = logged.back();
  EXPECT_EQ(call["kind"], "rpc");
  EXPECT_EQ(call["procedure"], "sp_executesql");
  EXPECT_EQ(call["declarations"], "@P1 nvarchar(4000), @P2 bigint, @P3 nvarchar(4000)");
  EXPECT_EQ(call["params"], json::parse(R"([{"name":"@P1","value":"x"},{"name":"@P2","value":"5"},
                                             {"name":"@P3","value":"\"abc\""}])"));
}

TEST_F(MssqlEngineTest, CancelSendsAttentionAndTheSessionStaysUsable) {
  auto tab = session();
  ResultChannel channel = make_result_channel(4);
  // The run needs its own thread because this one reads the channel at the same time. The thread
  // refers to tab and channel, so both have to stay alive until the join.
  std::thread runner([&] { (void)tab->run("SELECT n FROM slow_rows", std::move(channel.sender)); });
  std::size_t rows = 0;
  // Reading goes on after the cancel until the channel reports its end, so the rows already on
  // their way are drained and the runner can finish.
  while (auto event = channel.receiver.receive()) {
    if (auto* batch = std::get_if<ResultEvent::Rows>(&event->value)) rows += batch->rows.size();
    // Cancelling on the column event, which comes ahead of the rows, stops the query early. The
    // exact number of rows that still arrive depends on timing, so the check below is just an
    // upper limit.
    if (std::holds_alternative<ResultEvent::Columns>(event->value)) channel.receiver.cancel();
  }
  // The session may be used again once the runner is done with it; the follow-up query on the same
  // session therefore has to wait for this join.
  runner.join();
  EXPECT_LT(rows, 2000U);
  EXPECT_FALSE(test::logged_of_kind("attention").empty());
  EXPECT_EQ(events_of(*tab, "SELECT 1 AS a"),
            json::parse(R"([{"columns":["a"]},{"rows":1,"last":[1]},{"done":[1,0]}])"));
}

TEST_F(MssqlEngineTest, CatalogReadsBindTheirValuesAsParameters) {
  const TableInfo items{"dbo", "items", TableKind::table};
  auto tables = driver_->list_tables();
  ASSERT_TRUE(tables) << tables.error().message;
  ASSERT_EQ(tables->size(), 2U);
  EXPECT_EQ((*tables)[1].kind, TableKind::view);

  auto key = driver_->primary_key(items);
  ASSERT_TRUE(key) << key.error().message;
  // The key columns come back as a plain list, and the page query further down sorts by them.
  EXPECT_EQ(*key, std::vector<std::string>{"id"});
  auto key_request = logged_requests(
      "SELECT c.name AS col FROM sys.indexes i JOIN sys.index_columns ic ON ic.object_id = i.object_id AND "
      "ic.index_id = i.index_id JOIN sys.columns c ON c.object_id = ic.object_id AND c.column_id = ic.column_id WHERE "
      "i.is_primary_key = 1 AND i.object_id = OBJECT_ID(@P1) ORDER BY ic.key_ordinal");
  ASSERT_FALSE(key_request.empty());
  EXPECT_EQ(key_request.back()["params"], json::parse(R"([{"name":"@P1","value":"[dbo].[items]"}])"));

  FetchOptions options;
  options.limit = 2;
  auto page = driver_->fetch_rows(items, options);
  ASSERT_TRUE(page) << page.error().message;
  // OFFSET ... FETCH is not valid in T-SQL without ORDER BY, and the primary key supplies the
  // order. The limit of 2 becomes FETCH NEXT 2, and the unset offset becomes 0.
  EXPECT_EQ(page->query, "SELECT * FROM [dbo].[items] ORDER BY [id] OFFSET 0 ROWS FETCH NEXT 2 ROWS ONLY");
  EXPECT_EQ(page->rows.size(), 2U);
  EXPECT_EQ(page->columns, (std::vector<ColumnBrief>{{"id", "Int4"}, {"name", "NVarchar"}}));
  EXPECT_EQ(page->total_estimate, 120);

  // An offset of 50 yields a page without rows, whose columns are then read from
  // INFORMATION_SCHEMA. The type names show the difference: int and nvarchar here, against Int4
  // and NVarchar when they come from the result itself.
  options.offset = 50;
  auto empty = driver_->fetch_rows(items, options);
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(empty->columns, (std::vector<ColumnBrief>{{"id", "int"}, {"name", "nvarchar"}}));
  auto fallback = logged_requests(
      "SELECT COLUMN_NAME, DATA_TYPE FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_SCHEMA = @P1 AND TABLE_NAME = @P2 "
      "ORDER BY ORDINAL_POSITION");
  ASSERT_FALSE(fallback.empty());
  EXPECT_EQ(fallback.back()["params"], json::parse(R"([{"name":"@P1","value":"dbo"},{"name":"@P2","value":"items"}])"));

  auto view = driver_->view_definition({"dbo", "v", TableKind::view});
  ASSERT_TRUE(view) << view.error().message;
  EXPECT_EQ(*view, "CREATE VIEW v AS SELECT 1 AS x");
  // The name is split at the first dot: dbo.f.x means schema dbo and object f.x, as the two bound
  // parameters confirm.
  auto function = driver_->function_definition("dbo.f.x");
  ASSERT_TRUE(function) << function.error().message;
  EXPECT_EQ(*function, "CREATE FUNCTION f() ");
  auto function_request = logged_requests(
      "SELECT OBJECT_DEFINITION(o.object_id) AS def FROM sys.objects o JOIN sys.schemas s ON s.schema_id = "
      "o.schema_id WHERE s.name = @P1 AND o.name = @P2");
  ASSERT_FALSE(function_request.empty());
  EXPECT_EQ(function_request.back()["params"],
            json::parse(R"([{"name":"@P1","value":"dbo"},{"name":"@P2","value":"f.x"}])"));

  auto keys = driver_->incoming_foreign_keys(items);
  ASSERT_TRUE(keys) << keys.error().message;
  ASSERT_EQ(keys->size(), 2U);
  // A foreign key over two columns is one entry with both names, not one entry per column.
  EXPECT_EQ((*keys)[0].columns, (std::vector<std::string>{"item_id", "item_rev"}));
  EXPECT_EQ((*keys)[1].schema, "sales");

  auto version = driver_->server_version();
  ASSERT_TRUE(version) << version.error().message;
  EXPECT_EQ(version->product, "SQL Server");

  // Session ids are parsed strictly but a leading plus sign is allowed: "+57" passes, while "57 "
  // with its trailing space is refused. The database name a.b is refused as well, because of its
  // dot.
  EXPECT_TRUE(driver_->cancel_backend("+57"));
  EXPECT_EQ(driver_->cancel_backend("57 ").error().message, "bad session id");
  EXPECT_EQ(driver_->create_database("a.b").error().message, "invalid database name");
}

TEST(MssqlConnect, LoginNamesPelmarAndRunsTheLockTimeout) {
  PELMAR_REQUIRE_SERVICE("PELMAR_TDS_PORT");
  ConnectParams params = tds_params();
  // The timeout is a session default, so connecting alone must already send the SET statement; no
  // query is run here.
  params.session_defaults.lock_timeout_ms = 5000;
  auto driver = connect_mssql(params);
  ASSERT_TRUE(driver) << driver.error().message;
  EXPECT_FALSE(logged_requests("SET LOCK_TIMEOUT 5000").empty());
  auto logins = test::logged_of_kind("login");
  ASSERT_FALSE(logins.empty());
  EXPECT_EQ(logins.back()["app"], "Pelmar");
  EXPECT_EQ(logins.back()["user"], "pelmar");

  params.password = "wrong";
  auto refused = connect_mssql(params);
  ASSERT_FALSE(refused);
  // A login that the server refuses counts as a query error and carries the server's number,
  // 18456. The refused TCP connection below is an internal error instead, since no server
  // answered.
  EXPECT_EQ(refused.error().kind, ErrorKind::queryError);
  EXPECT_NE(refused.error().message.find("Login failed for user 'pelmar'."), std::string::npos);
  EXPECT_EQ(refused.error().db->number, 18456);

  // Nothing listens for TCP on the Browser's (UDP) port.
  params.port = static_cast<std::uint16_t>(std::stoi(*test::service_env("PELMAR_TDS_BROWSER_PORT")));
  auto unreachable = connect_mssql(params);
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().kind, ErrorKind::internal);
  EXPECT_EQ(unreachable.error().message, "Connection refused");
}

// A listener that never accepts: the kernel completes the TCP handshake and
// nothing answers the PRELOGIN.
TEST(MssqlConnect, UnknownHostsAndSilentServersFailWithinTheirLimits) {
  ConnectParams params = tds_params();
  // The .invalid domain is reserved and has no addresses, so the lookup fails without depending on
  // a particular network.
  params.host = "nowhere.invalid";
  params.port = 1433;
  auto unknown = connect_mssql(params);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, ErrorKind::internal);
  EXPECT_EQ(unknown.error().message, "could not resolve to any address");

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port in the zeroed address is 0, which lets the kernel choose a free one. The getsockname
  // call afterwards reads back the chosen port, in network byte order, hence ntohs.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  params.host = "127.0.0.1";
  params.port = ntohs(address.sin_port);
  // This call blocks until the driver gives up. The listener is closed after it and not before,
  // because a closed port would refuse the connection and give a different error.
  auto silent = connect_mssql(params);
  ::close(listener);
  ASSERT_FALSE(silent);
  // The timeout kind sets this apart from the refused connection and the failed lookup, and the
  // text names the port that was tried and the 8 second limit.
  EXPECT_EQ(silent.error().kind, ErrorKind::timeout);
  EXPECT_EQ(silent.error().message, fmt::format("could not reach SQL Server at 127.0.0.1:{} within 8s", params.port));
}

TEST(MssqlConnect, NamedInstancesAskTheBrowser) {
  PELMAR_REQUIRE_SERVICE("PELMAR_TDS_BROWSER_PORT");
  const auto browser = static_cast<std::uint16_t>(std::stoi(*test::service_env("PELMAR_TDS_BROWSER_PORT")));
  const auto tds = static_cast<std::uint16_t>(std::stoi(*test::service_env("PELMAR_TDS_PORT")));
  // The port 1433 passed in must give way to the one the Browser reports for the instance, so the
  // endpoint holds the scripted server's port.
  auto found = resolve_mssql_address("127.0.0.1\\sqlexpress", 1433, false, browser);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(*found, (MssqlEndpoint{"127.0.0.1", tds}));
  // Each way the lookup can fail has its own text: no answer for the instance, an unreadable
  // reply, an instance without TCP and an unknown host. The texts are compared in full because
  // they tell the user what to do next.
  EXPECT_EQ(resolve_mssql_address("127.0.0.1\\nope", 1433, false, browser).error().message,
            "Couldn't get the port of 127.0.0.1\\nope: SQL Server Browser didn't answer (UDP 1434). Start the “SQL "
            "Server Browser” service on that machine, or enter the instance's TCP port in the Port field (SQL Server "
            "Configuration Manager → TCP/IP → IP Addresses → IPAll).");
  EXPECT_EQ(resolve_mssql_address("127.0.0.1\\malformed", 1433, false, browser).error().message,
            "SQL Server Browser on 127.0.0.1 sent a reply Pelmar couldn't read.");
  EXPECT_EQ(resolve_mssql_address("127.0.0.1\\notcp", 1433, false, browser).error().message,
            "127.0.0.1\\notcp doesn't accept TCP/IP connections. Enable TCP/IP for it in SQL Server Configuration "
            "Manager and restart the instance.");
  EXPECT_EQ(resolve_mssql_address("nowhere.invalid\\x", 1433, false, browser).error().message,
            "Can't find the server “nowhere.invalid” — check the name, or use its IP address.");
}

}  // namespace
}  // namespace pelmar
