/*
 * Runs the grid commands through a test app, from JSON arguments to JSON reply, against fake
 * drivers, a recording audit log and a connections file in a test folder. GridEditCommands sets up
 * the connections and keeps raw pointers to the drivers, so a test sets a driver's answer, makes
 * the call, then reads what the driver, the audit log and the engine recorded. ReferencingCounts
 * adds foreign keys on the MySQL connection and checks the count statements word for word. The
 * last test calls the query builder directly, without an app.
 */
#include "commands/grid_edit_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/test_support.hpp"
#include "drivers/mod/changeset.hpp"

namespace pelmar::commands_test {
namespace {

using ::testing::ElementsAre;
using Json = nlohmann::json;

// A fake engine's driver whose grid slots answer what the test sets and
// whose changeset statements are the engine's real ones.
class GridDriver : public FakeSqlDriver {
 public:
  GridDriver(std::shared_ptr<FakeEngine> engine, SqlEngine kind) : FakeSqlDriver(std::move(engine), kind) {}

  // Goes through the real statement builder, so the SQL expected in these tests is what the engine
  // would be sent.
  std::vector<std::string> changeset_sql(const TableInfo& table, const Changeset& changeset) const override {
    return engine_changeset_sql(engine(), table, changeset);
  }
  // Records the statements before answering, so a commit set to fail still leaves an entry in
  // applied.
  Result<ChangeCounts> apply_changeset(const TableInfo& table, const Changeset& changeset) override {
    applied.push_back(changeset_sql(table, changeset));
    return apply_answer;
  }
  Result<std::vector<std::string>> primary_key(const TableInfo& table) override {
    tables_asked.push_back(table);
    return keys;
  }
  Result<std::vector<IncomingForeignKey>> incoming_foreign_keys(const TableInfo&) override { return foreign_keys; }
  // With enums unset the base driver answers, which lets a test cover an engine without
  // enumeration columns.
  Result<std::map<std::string, EnumValues>> column_enums(const TableInfo& table) override {
    if (!enums) return SqlDriver::column_enums(table);
    return *enums;
  }

  // Set before a call; read after it (the call's reply orders the two).
  Result<ChangeCounts> apply_answer = ChangeCounts{};
  Result<std::vector<std::string>> keys = std::vector<std::string>{"id"};
  Result<std::vector<IncomingForeignKey>> foreign_keys = std::vector<IncomingForeignKey>{};
  std::optional<std::map<std::string, EnumValues>> enums;
  // One entry per commit, each holding that commit's statements, so its size tells how often the
  // driver was asked to apply.
  std::vector<std::vector<std::string>> applied;
  std::vector<TableInfo> tables_asked;
};

// Connections differ in what exists: pg, ro, my and kv are both saved and live, gone is live but
// not saved, and the tests use "nowhere" for an id that is neither. All live ones belong to the
// main window.
class GridEditCommands : public ::testing::Test {
 protected:
  GridEditCommands() {
    app.states().manage(store);
    app.states().manage(registry);
    // Registered under the base type, because that is the type the audit hook looks for.
    app.states().manage<AuditLog>(audit);
    auto read_only = profile("ro", "Reports");
    read_only.read_only = true;
    EXPECT_TRUE(save_connections_file(store->connections_file(),
                                      {profile("pg", "Local"), read_only, profile("my", "Shop", Engine::mysql),
                                       profile("kv", "Cache", Engine::redis)}));
    pg = connect("pg", SqlEngine::postgres);
    read_only_driver = connect("ro", SqlEngine::postgres);
    my = connect("my", SqlEngine::mysql);
    // A live connection that isn't SQL, for the "not a SQL connection" refusals.
    registry->insert_live_connection(scoped_key_for_owner("main", "kv"),
                                     LiveConnection(std::make_unique<StubKvDriver>()));
    // Has no entry in the connections file, so the live lookup works and only the profile lookup
    // can fail.
    registry->insert_live_connection(scoped_key_for_owner("main", "gone"),
                                     LiveConnection(std::make_unique<GridDriver>(engine, SqlEngine::postgres)));
  }

  GridDriver* connect(std::string_view id, SqlEngine kind) {
    auto driver = std::make_unique<GridDriver>(engine, kind);
    // Taken before the move, since the unique_ptr is empty afterwards. The registry owns the
    // driver, so the pointer is good only while the connection stays registered.
    GridDriver* borrowed = driver.get();
    registry->insert_live_connection(scoped_key_for_owner("main", id), LiveConnection(std::move(driver)));
    return borrowed;
  }

  // The label is the calling window. It decides whose connections the command can see, so another
  // label is enough to test a window that isn't connected.
  Reply call(std::string_view name, const Json& arguments, std::string_view label = "main") {
    return app.call(name, arguments.dump(), label);
  }

  // Compares the complete JSON of the error, so an unexpected detail or other extra field fails
  // the test as well.
  static void expect_error(const Reply& reply, ErrorKind kind, std::string_view message) {
    EXPECT_EQ(reply.outcome, Reply::Outcome::rejected) << reply.json;
    EXPECT_EQ(reply.json, Reply::rejected_error(AppError{kind, std::string(message), {}, {}}).json);
  }

  // Members are built from the top down: the folder must exist before the store takes its path,
  // and all of them before the constructor body connects the drivers.
  conn_io_test::TestFolder folder;
  std::shared_ptr<ConnectionStore> store = std::make_shared<ConnectionStore>(folder.path());
  std::shared_ptr<ConnectionRegistry> registry = std::make_shared<ConnectionRegistry>();
  std::shared_ptr<RecordingAuditLog> audit = std::make_shared<RecordingAuditLog>();
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  TestApp app{grid_edit_commands()};
  GridDriver* pg = nullptr;
  GridDriver* read_only_driver = nullptr;
  GridDriver* my = nullptr;
};

// The null schema makes the statements and the audit summary name the table as plain orders.
const Json kOrders = {{"schema", nullptr}, {"name", "orders"}, {"kind", "table"}};

// One edit of each kind. The JSON lists the insert first, while the statements below come as
// update, delete, insert, so the order is seen to come from the builder.
Json mixed_changeset() {
  return Json::parse(R"({
    "inserts": [{"note": "new"}],
    "updates": [{"pk": {"id": 7}, "changes": [{"column": "note", "old": "a", "new": "b"}]}],
    "deletes": [{"pk": {"id": 9}}]})");
}

// The update also compares the old value: it matches row 7 only while note is still 'a', which is
// how an outside change can be noticed.
const std::vector<std::string> kMixedStatements = {
    R"(UPDATE "orders" SET "note" = 'b' WHERE "id" = 7 AND "note" = 'a')",
    R"(DELETE FROM "orders" WHERE "id" = 9)",
    R"(INSERT INTO "orders" ("note") VALUES ('new'))",
};

constexpr std::string_view kBinaryRefusal = "“data” is a binary column: write its value as hex (0x0A1B…) or base64.";
constexpr std::string_view kReadOnly =
    "This connection is read-only — writes are blocked. Turn off “Read-only” in the connection settings to allow "
    "changes.";

// Three hex digits can't form whole bytes, so 0x123 is refused. The other edit lists are empty,
// which leaves this value as the only cause.
Json bad_binary_changeset() {
  return Json::parse(R"({"updates": [], "deletes": [], "inserts": [{"data": "0x123"}], "binaryColumns": ["data"]})");
}

TEST_F(GridEditCommands, TablePrimaryKeyAnswersTheEnginesKeyColumns) {
  pg->keys = std::vector<std::string>{"tenant", "id"};
  EXPECT_EQ(call("table_primary_key", {{"id", "pg"}, {"table", kOrders}}).json, R"(["tenant","id"])");
  // A tab window's label carries its main window's name, so this call reaches the same driver as
  // the one above.
  EXPECT_EQ(call("table_primary_key", {{"id", "pg"}, {"table", kOrders}}, "tab__main__t1").json, R"(["tenant","id"])");
  ASSERT_EQ(pg->tables_asked.size(), 2U);
  EXPECT_EQ(pg->tables_asked[0].name, "orders");

  // The driver's own error must reach the caller unchanged.
  pg->keys = fail(AppError::query("relation \"orders\" does not exist"));
  expect_error(call("table_primary_key", {{"id", "pg"}, {"table", kOrders}}), ErrorKind::queryError,
               "relation \"orders\" does not exist");
  // The id is live, but under main; for a window with another owner it doesn't exist.
  expect_error(call("table_primary_key", {{"id", "pg"}, {"table", kOrders}}, "other"), ErrorKind::connectionFailed,
               "not connected");
  expect_error(call("table_primary_key", {{"id", "kv"}, {"table", kOrders}}), ErrorKind::queryError,
               "not a SQL connection");
}

TEST_F(GridEditCommands, PreviewShowsTheStatementsOfACommitWithoutRunningThem) {
  EXPECT_EQ(
      Json::parse(call("preview_changeset", {{"id", "pg"}, {"table", kOrders}, {"changeset", mixed_changeset()}}).json),
      Json(kMixedStatements));
  // Previewing changes nothing, so the read-only connection gives the same statements as pg.
  EXPECT_EQ(
      Json::parse(call("preview_changeset", {{"id", "ro"}, {"table", kOrders}, {"changeset", mixed_changeset()}}).json),
      Json(kMixedStatements));
  EXPECT_EQ(call("preview_changeset",
                 {{"id", "pg"},
                  {"table", kOrders},
                  {"changeset", {{"updates", Json::array()}, {"inserts", Json::array()}, {"deletes", Json::array()}}}})
                .json,
            "[]");
  // Both the id and the value are bad here. The binary refusal must win, which shows that the
  // value is checked before the connection.
  expect_error(
      call("preview_changeset", {{"id", "nowhere"}, {"table", kOrders}, {"changeset", bad_binary_changeset()}}),
      ErrorKind::queryError, kBinaryRefusal);
  expect_error(call("preview_changeset", {{"id", "kv"}, {"table", kOrders}, {"changeset", mixed_changeset()}}),
               ErrorKind::queryError, "not a SQL connection");
  // No commit, no audit record and no statement sent to the engine after all the previews above.
  EXPECT_TRUE(pg->applied.empty());
  EXPECT_TRUE(audit->entries().empty());
  EXPECT_TRUE(engine->statements().empty());
}

TEST_F(GridEditCommands, ApplyCommitsOnceAndAuditsTheChange) {
  pg->apply_answer = ChangeCounts{1, 1, 1};
  const Reply reply =
      call("apply_changeset", {{"id", "pg"}, {"table", kOrders}, {"changeset", mixed_changeset()}}, "tab__main__t1");
  EXPECT_EQ(reply.json, R"({"updated":1,"inserted":1,"deleted":1})");
  // A single element means one call to the driver carrying all three statements.
  EXPECT_THAT(pg->applied, ElementsAre(kMixedStatements));

  const auto entries = audit->settled_entries();
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(entries[0].event.action, "apply_changeset");
  // The changeset also updates and inserts, yet its one delete sets the class.
  EXPECT_EQ(entries[0].event.audit_class, AuditClass::delete_);
  EXPECT_EQ(entries[0].event.connection_id, "pg");
  // The separator stands only between statements, so the text doesn't end in one.
  EXPECT_EQ(entries[0].event.sql, kMixedStatements[0] + ";\n" + kMixedStatements[1] + ";\n" + kMixedStatements[2]);
  EXPECT_EQ(entries[0].event.detail, "orders: 1 update(s), 1 insert(s), 1 delete(s)");
  EXPECT_EQ(entries[0].outcome, AuditOutcome::ok);
  // The sum of the driver's three counts, 1 + 1 + 1.
  EXPECT_EQ(entries[0].rows, 3U);
}

TEST_F(GridEditCommands, ApplyAuditsInsertsAndEmptyChangesetsAsWrites) {
  // The inserted row has no columns at all, which becomes DEFAULT VALUES in the statement.
  const Json inserts_only = Json::parse(R"({"updates": [], "deletes": [], "inserts": [{}]})");
  const Json schema_table = {{"schema", "shop"}, {"name", "orders"}, {"kind", "table"}};
  pg->apply_answer = ChangeCounts{0, 1, 0};
  EXPECT_EQ(call("apply_changeset", {{"id", "pg"}, {"table", schema_table}, {"changeset", inserts_only}}).json,
            R"({"updated":0,"inserted":1,"deleted":0})");
  pg->apply_answer = ChangeCounts{};
  // An empty changeset isn't cut short: it still goes to the driver and is audited, with empty
  // SQL.
  const Json empty = Json::parse(R"({"updates": [], "deletes": [], "inserts": []})");
  EXPECT_EQ(call("apply_changeset", {{"id", "pg"}, {"table", kOrders}, {"changeset", empty}}).json,
            R"({"updated":0,"inserted":0,"deleted":0})");

  const auto entries = audit->settled_entries();
  ASSERT_EQ(entries.size(), 2U);
  EXPECT_EQ(entries[0].event.audit_class, AuditClass::write);
  EXPECT_EQ(entries[0].event.sql, R"(INSERT INTO "shop"."orders" DEFAULT VALUES)");
  EXPECT_EQ(entries[0].event.detail, "shop.orders: 0 update(s), 1 insert(s), 0 delete(s)");
  EXPECT_EQ(entries[1].event.audit_class, AuditClass::write);
  EXPECT_EQ(entries[1].event.sql, "");
  // Zero and not empty, because the commit succeeded; the conflict test below shows the empty
  // value.
  EXPECT_EQ(entries[1].rows, 0U);
}

TEST_F(GridEditCommands, ApplyRefusesBeforeAnythingRuns) {
  const Json inserts_only = Json::parse(R"({"updates": [], "deletes": [], "inserts": [{"note": "x"}]})");
  struct Case {
    std::string id;
    Json changeset;
    ErrorKind kind;
    std::string message;
  };
  // Together the cases pin the order of the checks. Read-only wins over a bad binary value, which
  // wins over a missing connection. The id gone passes the connection lookup and fails only at its
  // missing profile.
  const std::vector<Case> cases = {
      {"ro", inserts_only, ErrorKind::queryError, std::string(kReadOnly)},
      {"ro", bad_binary_changeset(), ErrorKind::queryError, std::string(kReadOnly)},
      {"nowhere", bad_binary_changeset(), ErrorKind::queryError, std::string(kBinaryRefusal)},
      {"nowhere", inserts_only, ErrorKind::connectionFailed, "not connected"},
      {"kv", inserts_only, ErrorKind::queryError, "not a SQL connection"},
      {"gone", inserts_only, ErrorKind::connectionFailed, "unknown connection"},
  };
  for (const Case& test : cases) {
    expect_error(call("apply_changeset", {{"id", test.id}, {"table", kOrders}, {"changeset", test.changeset}}),
                 test.kind, test.message);
  }
  // Set after the loop so that the cases above fail for their own reasons. The call below is valid
  // in every other way, which leaves the audit as its only obstacle.
  audit->refuse_with(AppError::internal("The audit log couldn't be written, so nothing was run."));
  expect_error(call("apply_changeset", {{"id", "pg"}, {"table", kOrders}, {"changeset", inserts_only}}),
               ErrorKind::internal, "The audit log couldn't be written, so nothing was run.");

  // None of the refusals, the audit's included, may have reached a driver or left a record.
  EXPECT_TRUE(pg->applied.empty());
  EXPECT_TRUE(read_only_driver->applied.empty());
  EXPECT_TRUE(audit->entries().empty());
}

TEST_F(GridEditCommands, ApplyAnswersTheConflictAndRecordsIt) {
  AppError conflict = AppError::conflict_on_commit("row changed externally (id=7)");
  // The detail is set to check that it survives in both places: the reply's JSON and the audit
  // record's error text.
  conflict.detail = kMixedStatements[0];
  pg->apply_answer = fail(conflict);
  const Reply reply = call("apply_changeset", {{"id", "pg"}, {"table", kOrders}, {"changeset", mixed_changeset()}});
  EXPECT_EQ(reply.outcome, Reply::Outcome::rejected);
  EXPECT_EQ(reply.json, Reply::rejected_error(conflict).json);
  const auto entries = audit->settled_entries();
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(entries[0].outcome, AuditOutcome::error);
  // The record keeps the detail too; the log masks the values it quotes.
  EXPECT_EQ(entries[0].error_text, "row changed externally (id=7)\n" + kMixedStatements[0]);
  // A failed commit has no row count, so the record leaves it empty instead of claiming 0.
  EXPECT_EQ(entries[0].rows, std::nullopt);
}

// The changeset lacks its inserts, so the call fails while its arguments are read, before the
// command could reach the driver.
TEST_F(GridEditCommands, ApplyRefusesChangesetsThatDoNotRead) {
  const Reply reply =
      call("apply_changeset", {{"id", "pg"}, {"table", kOrders}, {"changeset", {{"updates", Json::array()}}}});
  EXPECT_EQ(reply.outcome, Reply::Outcome::rejected);
  EXPECT_THAT(reply.json, ::testing::HasSubstr("missing field `inserts`"));
  EXPECT_TRUE(pg->applied.empty());
}

TEST_F(GridEditCommands, IncomingForeignKeysAndEnumsAnswerTheDriversShapes) {
  // One key has a schema and one column, the other no schema and two columns, so the JSON shows
  // both the null and the column order.
  pg->foreign_keys = std::vector<IncomingForeignKey>{{"fk_items_order", "shop", "items", {"order_id"}, {"id"}},
                                                     {"fk_notes", std::nullopt, "notes", {"a", "b"}, {"x", "y"}}};
  EXPECT_EQ(call("incoming_foreign_keys", {{"id", "pg"}, {"table", kOrders}}).json,
            R"([{"name":"fk_items_order","schema":"shop","table":"items","columns":["order_id"],"refColumns":["id"]},)"
            R"({"name":"fk_notes","schema":null,"table":"notes","columns":["a","b"],"refColumns":["x","y"]}])");
  // No enums are set yet, so this is the base driver's answer.
  EXPECT_EQ(call("column_enums", {{"id", "pg"}, {"table", kOrders}}).json, "{}");
  pg->enums = std::map<std::string, EnumValues>{{"size", {{"s", "m"}, false}}, {"flags", {{"a"}, true}}};
  // The columns come out sorted by name, flags before size, because the answer is an ordered map.
  EXPECT_EQ(call("column_enums", {{"id", "pg"}, {"table", kOrders}}).json,
            R"({"flags":{"values":["a"],"multi":true},"size":{"values":["s","m"],"multi":false}})");
  // The three plain lookups share the same connection check, so they must refuse in the same
  // words.
  for (std::string_view name : {"incoming_foreign_keys", "column_enums", "table_primary_key"}) {
    expect_error(call(name, {{"id", "kv"}, {"table", kOrders}}), ErrorKind::queryError, "not a SQL connection");
    expect_error(call(name, {{"id", "pg"}, {"table", kOrders}}, "elsewhere"), ErrorKind::connectionFailed,
                 "not connected");
  }
}

class ReferencingCounts : public GridEditCommands {
 protected:
  ReferencingCounts() {
    // Each key covers one path: a plain match, a pair whose second column the row lacks, a column
    // that is null in the row, a binary column beside a normal one, and a second plain match after
    // the skipped keys.
    my->foreign_keys = std::vector<IncomingForeignKey>{
        {"fk_orders", "shop", "orders", {"customer_id"}, {"id"}},
        {"fk_pair", std::nullopt, "pairs", {"a", "b"}, {"id", "missing"}},
        {"fk_region", std::nullopt, "visits", {"region"}, {"region"}},
        {"fk_avatar", std::nullopt, "avatars", {"blob", "owner"}, {"picture", "id"}},
        {"fk_many", std::nullopt, "events", {"customer"}, {"id"}},
    };
  }
  // The default null stands for a caller that names no binary columns.
  Reply count(const Json& row, const Json& binary_columns = nullptr) {
    return call("referencing_counts",
                {{"id", "my"}, {"table", kOrders}, {"row", row}, {"binaryColumns", binary_columns}});
  }
};

// The limit is the cap of 1000 plus one: the extra row is what tells "more than 1000" from exactly
// 1000. The number 7 is written as quoted text.
constexpr std::string_view kOrdersCount =
    "SELECT COUNT(*) AS n FROM (SELECT 1 AS one FROM `shop`.`orders` WHERE `customer_id` = '7' LIMIT 1001) AS refs";
// The row's 0x0A0B becomes a hex literal because picture is named as binary, while owner in the
// same key stays quoted text.
constexpr std::string_view kAvatarsCount =
    "SELECT COUNT(*) AS n FROM (SELECT 1 AS one FROM `avatars` WHERE `blob` = X'0a0b' AND `owner` = '7' LIMIT 1001) "
    "AS refs";
constexpr std::string_view kEventsCount =
    "SELECT COUNT(*) AS n FROM (SELECT 1 AS one FROM `events` WHERE `customer` = '7' LIMIT 1001) AS refs";

TEST_F(ReferencingCounts, CountsEveryForeignKeyInOneReadOnlyTransaction) {
  // Three answers for three edges: 1001 is over the cap, "+1000" is text with a sign and exactly
  // at the cap, and -3 is negative.
  engine->answer(std::string(kOrdersCount), value_answer(1001));
  engine->answer(std::string(kAvatarsCount), value_answer("+1000"));
  engine->answer(std::string(kEventsCount), value_answer(-3));
  const Json counts = Json::parse(count({{"id", 7}, {"region", nullptr}, {"picture", "0x0A0B"}}, {"picture"}).json);
  ASSERT_EQ(counts.size(), 5U);
  // In key order: 1001 is cut to 1000 and marked, the two skipped keys give 0, "+1000" is exact
  // and so not marked, and -3 becomes 0.
  const std::vector<std::pair<std::uint64_t, bool>> expected = {
      {1000, true}, {0, false}, {0, false}, {1000, false}, {0, false}};
  for (std::size_t index = 0; index < expected.size(); ++index) {
    EXPECT_EQ(counts[index]["count"], expected[index].first) << index;
    EXPECT_EQ(counts[index]["capped"], expected[index].second) << index;
  }
  EXPECT_EQ(counts[0]["fk"], Json::parse(R"({"name":"fk_orders","schema":"shop","table":"orders",)"
                                         R"("columns":["customer_id"],"refColumns":["id"]})"));
  // Three statements ran, so one session shows that they shared it.
  EXPECT_EQ(engine->sessions_opened(), 1);
  const auto statements = engine->statements();
  std::vector<std::string> counted;
  for (const std::string& statement : statements) {
    // The transaction's own statements are recorded too and have to be filtered out before
    // comparing.
    if (statement.starts_with("SELECT COUNT")) counted.push_back(statement);
  }
  // The pair and region keys are absent: they got their 0 without a query.
  EXPECT_THAT(counted, ElementsAre(kOrdersCount, kAvatarsCount, kEventsCount));
  EXPECT_EQ(statements.front(), "START TRANSACTION READ ONLY");
}

TEST_F(ReferencingCounts, ReadsCountsForgivingly) {
  // A fraction, trailing letters, null and a negative text each read as 0 and not as an error;
  // only 1000 and "42" count.
  const std::vector<std::pair<Json, std::uint64_t>> cells = {{1000, 1000}, {"42", 42},   {2.5, 0},
                                                             {"4x", 0},    {nullptr, 0}, {"-1", 0}};
  for (const auto& [cell, counted] : cells) {
    engine->answer(std::string(kEventsCount), value_answer(cell));
    const Json counts = Json::parse(count({{"id", 7}}).json);
    // Index 4 is the events key, the one whose answer is set above; the row's id alone is enough
    // to build its query.
    EXPECT_EQ(counts[4]["count"], counted) << cell.dump();
    EXPECT_EQ(counts[4]["capped"], false);
  }
}

TEST_F(ReferencingCounts, AnswersEmptyWithoutASessionWhenNothingReferencesTheTable) {
  my->foreign_keys = std::vector<IncomingForeignKey>{};
  EXPECT_EQ(count({{"id", 7}}).json, "[]");
  // The command returns as soon as the driver reports no foreign keys, before a transaction
  // starts.
  EXPECT_EQ(engine->sessions_opened(), 0);
}

TEST_F(ReferencingCounts, FailsWholeOnTheFirstFailingCount) {
  // The orders count is the first to run. Its error replaces the whole answer, with no partial
  // list of counts.
  engine->answer(std::string(kOrdersCount), FakeAnswer{{}, AppError::query("Table 'shop.orders' doesn't exist")});
  expect_error(count({{"id", 7}}), ErrorKind::queryError, "Table 'shop.orders' doesn't exist");
  // Here the failure comes earlier, from the lookup of the foreign keys, and is passed on in the
  // same way.
  my->foreign_keys = fail(AppError::query("catalog unavailable"));
  expect_error(count({{"id", 7}}), ErrorKind::queryError, "catalog unavailable");
}

TEST_F(ReferencingCounts, NeedsTheSavedProfileAndALiveSqlConnection) {
  // The connection gone is live, so this error can only come from the profile lookup.
  expect_error(call("referencing_counts", {{"id", "gone"}, {"table", kOrders}, {"row", Json::object()}}),
               ErrorKind::connectionFailed, "unknown connection");
  expect_error(call("referencing_counts", {{"id", "kv"}, {"table", kOrders}, {"row", Json::object()}}),
               ErrorKind::queryError, "not a SQL connection");
  expect_error(call("referencing_counts", {{"id", "my"}, {"table", kOrders}, {"row", Json::object()}}, "elsewhere"),
               ErrorKind::connectionFailed, "not connected");
}

TEST(BuildReferencingQueries, PairsColumnsAndSkipsKeysThatCannotMatch) {
  // Covers lists of unequal length, where c3 has no partner and is left out, a null value, and a
  // key without columns.
  const std::vector<IncomingForeignKey> keys = {
      {"composite", "s", "child", {"c1", "c2", "c3"}, {"p1", "p2"}},
      {"nullable", std::nullopt, "child", {"c"}, {"p3"}},
      {"no_columns", std::nullopt, "child", {}, {}},
  };
  const auto jobs =
      build_referencing_queries(keys, {{"p1", 1}, {"p2", "x"}, {"p3", nullptr}}, {"p2"}, Engine::postgres);
  ASSERT_EQ(jobs.size(), 3U);
  // Only c2 becomes a bytea literal, as p2 is the one named binary. The text "x" can't be read as
  // bytes, and ZZ isn't hex, so Postgres would refuse the literal instead of matching a wrong
  // value.
  EXPECT_EQ(jobs[0].query, R"(SELECT COUNT(*) AS n FROM (SELECT 1 AS one FROM "s"."child" WHERE "c1" = '1' AND )"
                           R"("c2" = E'\\xZZ'::bytea LIMIT 1001) AS refs)");
  // A null equals nothing in SQL, and a key without columns has nothing to compare, so neither
  // gets a statement.
  EXPECT_EQ(jobs[1].query, std::nullopt);
  EXPECT_EQ(jobs[2].query, std::nullopt);
  // The skipped key still travels with its job, which is what lets the answer name it beside its
  // 0.
  EXPECT_EQ(jobs[1].fk.name, "nullable");
}

}  // namespace
}  // namespace pelmar::commands_test
