// The copy's reading side and commands on SQLite files: values as the loader
// takes them, the batches of 5000, the statement rules, and copies into a
// new table and onto an existing one with upsert, read back afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "datasync/copy_commands.hpp"
#include "datasync/copy_rows.hpp"
#include "datasync/datasync_test_support.hpp"
#include "gate/read_tx/read_only_tx.hpp"
#include "typemap/typemap_file.hpp"

namespace pelmar {
namespace {

using Json = nlohmann::json;
using datasync_test::message;

// Each case sends one JSON value through one form. The same text appears under different forms,
// "AAH/" as bytes and as_is, to show that the form decides and not the look of the value. Under
// mysql_temporal only the T-separated timestamps with a full offset change; a bare time, a short
// "+02" offset and null pass through.
TEST(CopyCell, ValuesAsTheLoaderTakesThem) {
  using enum CopyCellForm;
  const struct {
    Json value;
    CopyCellForm form;
    ImportValue expected;
  } cases[] = {
      {Json(18446744073709551615ULL), as_is, std::string("18446744073709551615")},
      {Json(-5), as_is, std::int64_t{-5}},
      {Json(2.5), as_is, 2.5},
      {Json::array({1, 2}), as_is, std::string("[1,2]")},
      {Json(nullptr), as_is, ImportValue()},
      {Json("AAH/"), bytes, Bytes{0, 1, 255}},
      {Json("AAH/"), as_is, std::string("AAH/")},
      {Json("2024-03-01T10:30:00.120+00:00"), mysql_temporal, std::string("2024-03-01 10:30:00.12")},
      {Json("2024-03-01T10:30:00+00:00"), as_is, std::string("2024-03-01T10:30:00+00:00")},
      {Json("2024-03-01 12:30:00+02"), mysql_temporal, std::string("2024-03-01 12:30:00+02")},
      {Json("12:30:00"), mysql_temporal, std::string("12:30:00")},
      {Json(nullptr), mysql_temporal, ImportValue()},
  };
  for (const auto& c : cases) EXPECT_EQ(copy_cell(c.value, c.form), c.expected) << c.value.dump();
}

TEST(SuggestTableName, ReplacesTrimsAndPrefixes) {
  EXPECT_EQ(suggest_table_name("copied_rows"), "copied_rows");
  // Capitals become small, the blank turns into an underscore, and the edges lose their
  // underscores along with the accented letter.
  EXPECT_EQ(suggest_table_name("_Orders 2024\u00e9_"), "orders_2024");
  // A name that would begin with a digit gets the prefix.
  EXPECT_EQ(suggest_table_name("2024"), "copied_2024");
  // Nothing is left after trimming, so the prefix stands alone.
  EXPECT_EQ(suggest_table_name("__"), "copied_");
}

// Gives each test a filled source file and a target file without the copied table, with the copy
// commands registered on the test app.
class CopyOnSqlite : public datasync_test::TwoSqliteFiles {
 protected:
  CopyOnSqlite() : TwoSqliteFiles(copy_commands()) {}

  void SetUp() override {
    TwoSqliteFiles::SetUp();
    app.states().manage(std::make_shared<TypemapStore>(folder.path()));
    // The ids src and dst are what the requests refer to, while the name A turns up in the audit
    // text. A failed assertion here keeps the test body from running.
    ASSERT_TRUE(save_connections_file(store->connections_file(), {conn_io_test::profile("src", "A", Engine::sqlite),
                                                                  conn_io_test::profile("dst", "B", Engine::sqlite)}));
    run(source, "CREATE TABLE orders (id INTEGER PRIMARY KEY, note TEXT, amount NUMERIC, data BLOB)");
    // The recursion starts at 1 and adds rows while g is below 12001, so the ids run from 1 to
    // 12001: two full batches and a rest. The notes hold a non-ASCII letter, the amounts mix whole
    // numbers and fractions, and the blobs start with 00 ff, which no plain text could carry.
    run(source,
        "WITH RECURSIVE s(g) AS (SELECT 1 UNION ALL SELECT g + 1 FROM s WHERE g < 12001) INSERT INTO orders SELECT g, "
        "'r\u00e9' || g, g * 1.25, x'00ff' || randomblob(2) FROM s");
  }

  // Tests that start several copies pass a different job id for each later one; the cancelling
  // test relies on the default, copy1.
  Reply start(const Json& request, const std::string& job = "copy1") {
    return datasync_test::copy_start_call(app, job, request);
  }
};

TEST_F(CopyOnSqlite, RowsReachTheLoaderInBatchesOf5000) {
  auto session = source->open_session();
  // The reading side expects its transaction to be open already; the "ROLLBACK" passed below is
  // the statement that ends it.
  ASSERT_TRUE(session && run_for_effect(**session, "BEGIN"));
  auto statement = copy_source_statement(*source, CopySource{CopySource::Table{TableInfo{{}, "orders", {}}}});
  ASSERT_TRUE(statement);
  // Source column 0 is mapped twice, which makes the forwarder copy cells instead of moving them.
  FeedReceiver feed = read_copy_source(app.app().runtime(), std::move(*session), *statement, "ROLLBACK", {0, 0},
                                       {CopyCellForm::as_is, CopyCellForm::as_is}, CancelToken());
  std::vector<std::size_t> sizes;
  std::uint64_t last = 0;
  while (true) {
    auto received = feed.receive(CancelToken());
    auto* item = std::get_if<FeedItem>(&received);
    // Anything but a feed item means that the feed is over, and this is the loop's normal way out.
    if (item == nullptr) break;
    auto* batch = std::get_if<RowBatch>(item);
    if (batch == nullptr)
      ADD_FAILURE() << std::get<AppError>(*item).message << " " << std::get<AppError>(*item).detail.value_or("");
    // An item holds either a batch or the reading error, so a missing batch fails the test with
    // that error's message.
    ASSERT_NE(batch, nullptr) << std::get<AppError>(*item).message;
    sizes.push_back(batch->rows.size());
    last = batch->row_numbers.back();
    // Had the first cell been moved out, the second would arrive as null and the two would differ.
    EXPECT_EQ(batch->rows.front()[0], batch->rows.front()[1]) << "a repeated position fills both";
  }
  // 5000 + 5000 + 2001 = 12001: the last, partial batch is sent once the run has ended.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{5000, 5000, 2001}));
  // Row numbers run on across batches, so the last one equals the row count.
  EXPECT_EQ(last, 12001U);
}

TEST_F(CopyOnSqlite, StatementRules) {
  // Wraps a text as a query source without parameters.
  const auto query = [](std::string sql) { return CopySource{CopySource::Sql{std::move(sql), {}}}; };
  EXPECT_EQ(copy_source_statement(*source, query("SELECT 1 ;;"))->sql, "SELECT 1");
  // Trimming leaves ";;" and the loop takes both, so the empty text is refused before it is
  // classified.
  EXPECT_EQ(copy_source_statement(*source, query(" ;; ")).error().message, "nothing to copy");
  EXPECT_TRUE(copy_source_statement(*source, query("DELETE FROM orders"))
                  .error()
                  .message.starts_with("Only a read statement (SELECT \u2026) can be copied"));
  // The four result columns test the naming: one plain, one differing only in case, one equal to a
  // name just given out, and one blank.
  const Json plan = Json::parse(
      app.call(
             "copy_plan",
             R"({"sourceId":"src","targetId":"dst","source":{"kind":"sql","sql":"SELECT id, id AS ID, note AS id_2, '' AS \" \" FROM orders"}})")
          .json);
  EXPECT_EQ(plan["suggestedName"], "copied_rows");
  std::vector<std::string> names;
  for (const Json& column : plan["columns"]) names.push_back(column["name"]);
  // ID clashes with id regardless of case and becomes ID_2; the real id_2 then clashes with that
  // and becomes id_2_3; the blank name becomes column_4. The numbers added here match the columns'
  // places in the result.
  EXPECT_EQ(names, (std::vector<std::string>{"id", "ID_2", "id_2_3", "column_4"}));
}

// A writing query goes no further than its checks: on a writable source it
// is no plain read, on a read-only one the guard refuses it first, before
// the audit record; no table is made and the source keeps its rows.
TEST_F(CopyOnSqlite, AWritingQueryIsRefusedBeforeAnySession) {
  // The second case begins with a harmless read: the text is judged as a whole, so a DELETE after
  // the semicolon is enough to refuse it.
  const struct {
    const char* name;
    const char* sql;
    bool read_only_source;
    std::string_view message;
  } cases[] = {
      {"a DELETE", "DELETE FROM orders", false, "Only a read statement (SELECT \u2026) can be copied"},
      {"a read, then a DELETE", "SELECT id FROM orders; DELETE FROM orders", false,
       "Only a read statement (SELECT \u2026) can be copied"},
      {"a DELETE on a read-only source", "DELETE FROM orders", true,
       "This connection is read-only \u2014 writes are blocked."},
  };
  // A valid table definition, so that the refusal can only come from the source query.
  const Json create = {{"name", "copied"},
                       {"columns", {{{"name", "id"}, {"dataType", "INTEGER"}, {"nullable", false}, {"isPk", true}}}}};
  int job = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionConfig from = conn_io_test::profile("src", "A", Engine::sqlite);
    from.read_only = c.read_only_source;
    // Saved anew for each case, because the read-only flag of the source differs between them.
    ASSERT_TRUE(
        save_connections_file(store->connections_file(), {from, conn_io_test::profile("dst", "B", Engine::sqlite)}));
    const std::size_t audited = audit->settled_entries().size();
    const Reply refused = start({{"source", {{"kind", "sql"}, {"sql", c.sql}}},
                                 {"create", create},
                                 {"mapping", {{{"source", 0}, {"target", "id"}}}}},
                                "copy" + std::to_string(++job));
    ASSERT_EQ(refused.outcome, Reply::Outcome::rejected);
    EXPECT_TRUE(message(refused).starts_with(c.message)) << refused.json;
    // Entries pile up over the loop, hence the comparison with the count taken before. The refusal
    // on a writable source adds one entry, the read-only one adds none.
    EXPECT_EQ(audit->settled_entries().size(), audited + (c.read_only_source ? 0 : 1));
    // One row with one cell: the target's schema has no table of that name.
    EXPECT_EQ(rows(target, "SELECT count(*) FROM sqlite_master WHERE name = 'copied'"), Json({{0}}));
    EXPECT_EQ(rows(source, "SELECT count(*) FROM orders"), Json({{12001}}));
  }
}

TEST_F(CopyOnSqlite, NewTableThenUpsertOntoTheExistingOne) {
  const Json plan = Json::parse(
      app.call(
             "copy_plan",
             R"({"sourceId":"src","targetId":"dst","source":{"kind":"table","table":{"name":"orders","kind":"table"}}})")
          .json);
  ASSERT_EQ(plan["rows"], 12001) << plan.dump();
  const Json from = {{"kind", "table"}, {"table", {{"name", "orders"}, {"kind", "table"}}}};
  // The blanks around the name are deliberate: the reply below gives it trimmed.
  const Reply created = start(datasync_test::new_table_request(plan, from, " orders_copy "));
  ASSERT_EQ(created.outcome, Reply::Outcome::resolved) << created.json;
  EXPECT_EQ(Json::parse(created.json)["table"], "orders_copy");
  EXPECT_EQ(Json::parse(created.json)["created"], true);
  // hex() turns the blobs into text, so every byte is compared, leading zero byte included.
  EXPECT_EQ(rows(target, "SELECT id, note, amount, hex(data) FROM orders_copy ORDER BY id"),
            rows(source, "SELECT id, note, amount, hex(data) FROM orders ORDER BY id"));
  const auto entries = audit->settled_entries();
  ASSERT_EQ(entries.size(), 1U);
  // The audit text keeps the name as requested, blanks and all, which is why two spaces stand on
  // either side of it.
  EXPECT_EQ(entries[0].event.detail, "copy orders from A \u2192  orders_copy  (Insert)");
  EXPECT_EQ(entries[0].event.audit_class, AuditClass::ddl);

  // Makes three source rows differ from their copies, so the upsert has something to change.
  run(source, "UPDATE orders SET note = 'changed' WHERE id <= 3");
  // The parameter comes as the text "5" with type int, so the query yields ids 1 to 5: three
  // changed rows and two that equal their copies.
  const Json query = {{"kind", "sql"},
                      {"sql", "SELECT id, note FROM orders WHERE id <= :last"},
                      {"params", {{{"name", ":last"}, {"value", "5"}, {"type", "int"}}}}};
  const Reply upserted = start({{"source", query},
                                {"table", {{"name", "orders_copy"}, {"kind", "table"}}},
                                {"mapping", {{{"source", 0}, {"target", "id"}}, {{"source", 1}, {"target", "note"}}}},
                                {"mode", "upsert"},
                                {"keys", {"id"}}},
                               "copy2");
  ASSERT_EQ(upserted.outcome, Reply::Outcome::resolved) << upserted.json;
  // A comparison is 1 or 0 in SQLite, so the sum counts the changed notes. The total stays at
  // 12001 because all five keys existed already; plain inserts would have collided or added rows.
  EXPECT_EQ(rows(target, "SELECT count(*), sum(note = 'changed') FROM orders_copy"), Json({{12001, 3}}));
}

// A table copied into a new SQLite table keeps STRICT and WITHOUT ROWID:
// its ANY column's texts stay texts ('0042', '1e5', ' 7') and its blob a blob.
TEST_F(CopyOnSqlite, NewTableKeepsStrictAndWithoutRowid) {
  const struct {
    const char* name;
    const char* options;
    const char* kept;
  } cases[] = {{"strict", " STRICT", "1|0"},
               {"no_rowid", " WITHOUT ROWID", "0|1"},
               {"both", " STRICT, WITHOUT ROWID", "1|1"},
               {"plain", "", "0|0"}};
  int job = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string table = std::string("any_") + c.name;
    // A STRICT table demands a declared type, and its ANY stores values as given. In an ordinary
    // table ANY would have numeric affinity and turn '0042' into 42, so there the column has no
    // type at all.
    const std::string type = std::string(c.options).find("STRICT") != std::string::npos ? "ANY" : "";
    run(source, "CREATE TABLE " + table + " (id INTEGER PRIMARY KEY, v " + type + ")" + c.options);
    // Texts that look like numbers sit beside real numbers and a blob, so an unwanted conversion
    // shows up in at least one row.
    run(source, "INSERT INTO " + table + " VALUES (1, '0042'), (2, '1e5'), (3, ' 7'), (4, 7), (5, X'07'), (6, 1.5)");
    const Json from = {{"kind", "table"}, {"table", {{"name", table}, {"kind", "table"}}}};
    const Json plan = Json::parse(
        app.call("copy_plan", Json{{"sourceId", "src"}, {"targetId", "dst"}, {"source", from}}.dump()).json);
    const Reply created =
        start(datasync_test::new_table_request(plan, from, table + "_copy"), "copy" + std::to_string(++job));
    ASSERT_EQ(created.outcome, Reply::Outcome::resolved) << created.json;
    // typeof and quote together tell the number 7 from the text ' 7' and the blob X'07'.
    const std::string values = "SELECT id, typeof(v), quote(v) FROM ";
    EXPECT_EQ(rows(target, values + table + "_copy ORDER BY id"), rows(source, values + table + " ORDER BY id"));
    const std::string kept = "SELECT strict || '|' || wr FROM pragma_table_list WHERE name = ";
    EXPECT_EQ(rows(target, kept + "'" + table + "_copy'"), Json({{c.kept}}));
  }
}

TEST_F(CopyOnSqlite, AFailedLoadDropsTheTableItCreated) {
  const Json from = {{"kind", "sql"}, {"sql", "SELECT note FROM orders"}};
  const Json create = {{"name", "strict_copy"},
                       {"columns", {{{"name", "n"}, {"dataType", "INTEGER"}, {"nullable", false}, {"isPk", true}}}}};
  run(target, "CREATE TABLE keep (n INTEGER)");
  // Source column 0, a text, is mapped twice onto the same integer key. Only the rejection and the
  // absence of the table are checked, not the message.
  const Reply failed = start({{"source", from},
                              {"create", create},
                              {"mapping", {{{"source", 0}, {"target", "n"}}, {{"source", 0}, {"target", "n"}}}}});
  ASSERT_EQ(failed.outcome, Reply::Outcome::rejected);
  EXPECT_EQ(rows(target, "SELECT count(*) FROM sqlite_master WHERE name = 'strict_copy'"), Json({{0}}));
  // Position 3 lies past the single source column. The existing table must survive the failure,
  // still without rows.
  const Reply past = start({{"source", from},
                            {"table", {{"name", "keep"}, {"kind", "table"}}},
                            {"mapping", {{{"source", 3}, {"target", "n"}}}}},
                           "copy2");
  EXPECT_EQ(message(past), "the source has 1 columns; column 4 doesn't exist");
  EXPECT_EQ(rows(target, "SELECT count(*) FROM keep"), Json({{0}}));
  const Reply past_new =
      start({{"source", from}, {"create", create}, {"mapping", {{{"source", 1}, {"target", "n"}}}}}, "copy5");
  EXPECT_EQ(message(past_new), "the source has 1 columns; column 2 doesn't exist");
  // This detail is set by the reading task, so the error came through the feed; the table created
  // for the copy has to go all the same.
  EXPECT_EQ(Json::parse(past_new.json)["detail"], "Reading the source failed.");
  EXPECT_EQ(rows(target, "SELECT count(*) FROM sqlite_master WHERE name = 'strict_copy'"), Json({{0}}));
  // Neither a target table nor a new one is given here either, so the answer also shows that the
  // mapping is checked before the target.
  EXPECT_EQ(message(start({{"source", from}, {"mapping", Json::array()}}, "copy3")), "map at least one column");
  EXPECT_EQ(message(start({{"source", from}, {"mapping", {{{"source", 0}, {"target", "n"}}}}}, "copy4")),
            "choose the target table");
}

TEST_F(CopyOnSqlite, ACancelledCopyLeavesNoTableBehind) {
  for (int doubling = 0; doubling < 4; ++doubling) {
    // Each pass doubles the table, and adding the highest id to every id keeps the keys unique: 1
    // becomes 12002 in the first pass. Four passes make 12001 * 16 = 192016 rows, enough for the
    // cancel to arrive while the copy runs.
    run(source, "INSERT INTO orders SELECT id + (SELECT max(id) FROM orders), note, amount, data FROM orders");
  }
  const Json from = {{"kind", "table"}, {"table", {{"name", "orders"}, {"kind", "table"}}}};
  const Json plan =
      Json::parse(app.call("copy_plan", Json{{"sourceId", "src"}, {"source", from}, {"targetId", "dst"}}.dump()).json);
  // The copy call occupies the test's own thread, so the cancel comes from a second one. It keeps
  // trying until the job is there to be cancelled, and the ten-second limit keeps the join below
  // from waiting forever.
  std::thread canceller([this] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!jobs->cancel_owned_job("copy1", "main") && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  const Reply cancelled = start(datasync_test::new_table_request(plan, from, "orders_copy"));
  // Joined before the first assertion: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the whole program.
  canceller.join();
  ASSERT_EQ(cancelled.outcome, Reply::Outcome::rejected);
  EXPECT_TRUE(message(cancelled).starts_with("Cancelled.")) << cancelled.json;
  EXPECT_EQ(rows(target, "SELECT count(*) FROM sqlite_master WHERE name = 'orders_copy'"), Json({{0}}));
  // A cancelled copy is still audited, with an outcome of its own; at(0) throws if no entry was
  // written.
  EXPECT_EQ(audit->settled_entries().at(0).outcome, AuditOutcome::cancelled);
}

}  // namespace
}  // namespace pelmar
