// The matching on rows handed in directly, and the two commands end to end
// on two SQLite files: differences of every kind, the sync script, the one
// apply that makes the target equal, and the refusals around it.
#include "datasync/data_compare.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands/test_support.hpp"
#include "conn_io/connection_store.hpp"
#include "conn_io/test_support.hpp"
#include "datasync/compare_commands.hpp"
#include "datasync/datasync_test_support.hpp"
#include "dispatch/test_app.hpp"
#include "drivers/mod/result_stream.hpp"
#include "drivers/sqlite/sqlite_connect.hpp"
#include "jobs/job_context.hpp"
#include "jobs/job_registry.hpp"
#include "registry/connection_registry.hpp"

namespace pelmar {
namespace {

using Json = nlohmann::json;
using datasync_test::message;

// Rows handed out in batches of a fixed size.
class VectorSource final : public RowBatchSource {
 public:
  // The batch size must be above zero: with 0, next_batch would hand out empty batches forever and
  // never reach the end.
  explicit VectorSource(std::vector<CompareRow> rows, std::size_t batch = 200)
      : rows_(std::move(rows)), batch_(batch) {}
  // An empty optional marks the end, and further calls keep returning it; a source without rows
  // gives it on the first call. 500 rows in batches of 200 come as 200, 200 and 100, then the end.
  Result<std::optional<std::vector<CompareRow>>> next_batch() override {
    if (at_ >= rows_.size()) return std::optional<std::vector<CompareRow>>();
    const std::size_t end = std::min(rows_.size(), at_ + batch_);
    std::vector<CompareRow> batch(rows_.begin() + static_cast<std::ptrdiff_t>(at_),
                                  rows_.begin() + static_cast<std::ptrdiff_t>(end));
    at_ = end;
    return std::optional<std::vector<CompareRow>>(std::move(batch));
  }

 private:
  std::vector<CompareRow> rows_;
  std::size_t batch_;
  std::size_t at_ = 0;
};

// The range is half open and ascending: numbered(0, 3, "s") gives {0, "s0"}, {1, "s1"}, {2, "s2"},
// and from == to gives no rows.
std::vector<CompareRow> numbered(int from, int to, std::string_view text = "v") {
  std::vector<CompareRow> rows;
  for (int id = from; id < to; ++id) rows.push_back({id, std::string(text) + std::to_string(id)});
  return rows;
}

// Runs of one object share its token and job, so a cancel triggered in one run still holds in the
// next.
struct Matching {
  Result<CompareCounts> run(std::vector<CompareRow> source, std::vector<CompareRow> target, std::size_t chunk = 10000,
                            std::size_t max_diffs = 10000) {
    // The two sides arrive in batches of different sizes, so batch borders don't line up with each
    // other or with the chunks: 30 source batches make 9990 rows, and the 31st crosses the border
    // of a 10000-row chunk.
    VectorSource source_rows(std::move(source), 333);
    VectorSource target_rows(std::move(target), 200);
    // The 1 makes the first value of each row its key; the text after it is what gets compared.
    return match_chunks(source_rows, target_rows, job, 1, chunk, max_diffs);
  }
  // Must stay declared before job, whose initializer uses it: members are initialized in
  // declaration order.
  CancelToken token;
  JobContext job{"job", token, nullptr};
};

TEST(MatchChunks, IdenticalTablesSettleByDigests) {
  Matching matching;
  auto counts = matching.run(numbered(0, 25000), numbered(0, 25000));
  ASSERT_TRUE(counts) << counts.error().message;
  // 25000 rows in chunks of 10000 make 10000 + 10000 + 5000, so the short last chunk counts as one
  // too.
  EXPECT_EQ(counts->chunks, 3U);
  EXPECT_EQ(counts->chunks_matched, 3U);
  EXPECT_EQ(counts->source_read, 25000U);
  EXPECT_EQ(counts->different + counts->only_in_source + counts->only_in_target, 0U);
  // Progress counts the rows of both sides, 25000 + 25000, whereas source_read above counts one
  // side.
  EXPECT_EQ(matching.job.progress_snapshot().rows, 50000U);
}

TEST(MatchChunks, ReorderedRowsWaitForTheirPartners) {
  Matching matching;
  std::vector<CompareRow> reversed = numbered(0, 50);
  std::reverse(reversed.begin(), reversed.end());
  auto counts = matching.run(numbered(0, 50), reversed, 10);
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->chunks, 5U);
  // The first chunk pairs source keys 0 to 9 with target keys 49 to 40. The third holds 20 to 29
  // on both sides, but in opposite order, and that doesn't count as a matched chunk either.
  EXPECT_EQ(counts->chunks_matched, 0U);
  EXPECT_EQ(counts->different + counts->only_in_source + counts->only_in_target, 0U);
}

TEST(MatchChunks, OneSidedAndDifferingRowsWithTheirLimits) {
  Matching matching;
  auto only_source = matching.run({{3, "c"}, {1, "a"}, {2, "b"}}, {});
  ASSERT_TRUE(only_source);
  EXPECT_EQ(only_source->chunks, 1U);
  EXPECT_EQ(only_source->only_in_source, 3U);
  // The source handed the keys out as 3, 1, 2; the examples come back sorted by key.
  EXPECT_EQ(only_source->only_in_source_rows, (std::vector<CompareRow>{{1, "a"}, {2, "b"}, {3, "c"}}));

  auto cut = matching.run(numbered(0, 5, "s"), numbered(0, 5, "t"), 10000, 2);
  ASSERT_TRUE(cut);
  // The limit of 2 cuts the kept examples, not the count: all 5 differing rows are counted, and
  // truncated tells that examples are missing.
  EXPECT_EQ(cut->different, 5U);
  ASSERT_EQ(cut->different_rows.size(), 2U);
  // Column numbers are positions in the whole row, key included, so the text after the key is 1
  // and not 0.
  EXPECT_EQ(cut->different_rows[0].columns, (std::vector<std::uint64_t>{1}));
  EXPECT_TRUE(cut->truncated);

  // The same limit applies to rows that never find a partner: 3 counted, 2 kept.
  auto leftovers = matching.run(numbered(0, 3), {}, 10000, 2);
  ASSERT_TRUE(leftovers);
  EXPECT_EQ(leftovers->only_in_source, 3U);
  EXPECT_EQ(leftovers->only_in_source_rows.size(), 2U);
  EXPECT_TRUE(leftovers->truncated);
}

// Chunks with the same keys in the same places are compared row beside row; what
// they find must be what the pending tables find.
TEST(MatchChunks, RowsBesideTheirPartnersCountAsThePendingTablesWould) {
  Matching matching;
  std::vector<CompareRow> changed = numbered(0, 25000);
  // Changes keys 0, 1000, ... 24000, which is 25 rows spread as 10, 10 and 5 over the three
  // chunks. No chunk is left identical, hence the 0 matched chunks below.
  for (std::size_t row = 0; row < changed.size(); row += 1000) changed[row][1] = "changed";
  auto in_place = matching.run(numbered(0, 25000), changed);
  ASSERT_TRUE(in_place) << in_place.error().message;
  EXPECT_EQ(in_place->chunks, 3U);
  EXPECT_EQ(in_place->chunks_matched, 0U);
  EXPECT_EQ(in_place->different, 25U);
  ASSERT_EQ(in_place->different_rows.size(), 25U);
  // Examples follow the key order, so index 0 is key 0 and index 1 is key 1000.
  EXPECT_EQ(in_place->different_rows[1].source, (CompareRow{1000, "v1000"}));
  EXPECT_EQ(in_place->different_rows[1].target, (CompareRow{1000, "changed"}));
  EXPECT_EQ(in_place->different_rows[1].columns, (std::vector<std::uint64_t>{1}));

  // Keys alike only as comparable text (an integer and its digits, as two engines may send them).
  std::vector<CompareRow> as_text;
  // Row 7 is the one real difference ("v7" against "x"). If the integer 7 and the text "7" weren't
  // taken as the same key, all 50 rows would land in the one-sided counts instead.
  for (int id = 0; id < 50; ++id) as_text.push_back({std::to_string(id), id == 7 ? "x" : "v" + std::to_string(id)});
  auto across_engines = matching.run(numbered(0, 50), as_text);
  ASSERT_TRUE(across_engines);
  EXPECT_EQ(across_engines->different, 1U);
  EXPECT_EQ(across_engines->only_in_source + across_engines->only_in_target, 0U);

  // A key twice on the source side is refused even when each has a partner beside it.
  auto twice = matching.run({{2, "x"}, {2, "y"}}, {{2, "x"}, {2, "z"}});
  // Compared by place alone, this would pass as one equal row and one differing row ("y" against
  // "z"), so the uniqueness check has to hold on that path too. Both sides repeat key 2, and the
  // message names the source.
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, "The key columns aren't unique in the source table: choose a unique key.");
}

TEST(MatchChunks, DuplicateKeysAndCancellation) {
  Matching matching;
  const struct {
    const char* side;
    std::vector<CompareRow> source;
    std::vector<CompareRow> target;
  } duplicates[] = {
      {"target", {{1, "a"}}, {{2, "x"}, {2, "y"}}},
      {"source", {{2, "x"}, {2, "y"}}, {{1, "a"}}},
  };
  // In both cases the other side holds just key 1, so neither row with key 2 finds a partner and
  // the second meets the first still waiting.
  for (const auto& c : duplicates) {
    auto duplicate = matching.run(c.source, c.target);
    ASSERT_FALSE(duplicate) << c.side;
    EXPECT_EQ(duplicate.error().message,
              std::string("The key columns aren't unique in the ") + c.side + " table: choose a unique key.");
  }
  // A repeat after its partner was matched is an ordinary row of its side.
  auto repeated = matching.run({{1, "a"}}, {{1, "a"}, {1, "b"}}, 1);
  // With a chunk size of 1 the second {1, ...} row arrives after key 1 was settled. Nothing waits
  // under that key any more, so it counts as a row found only in the target.
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->only_in_target, 1U);

  // Kept as the last step, because later runs of this object would use the triggered token too.
  matching.token.trigger();
  auto cancelled = matching.run(numbered(0, 10), numbered(0, 10));
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message, "Cancelled. Nothing was changed.");
}

// ------------------------------------------------------------- commands --

class CompareOnSqlite : public datasync_test::TwoSqliteFiles {
 protected:
  CompareOnSqlite() : TwoSqliteFiles(compare_commands()) {}

  // The base class comes first: it opens the files and files the connections. The result store is
  // shared with the app, so tests can look at the same kept syncs the commands use.
  void SetUp() override {
    TwoSqliteFiles::SetUp();
    app.states().manage(results);
    save_profile(false, false);
  }

  // Replaces the whole connections file with this one profile for "dst". Tests call it again
  // between a compare and its apply, and the apply then follows the new flags. A failed ASSERT
  // here leaves this helper, not the calling test.
  void save_profile(bool production, bool read_only) {
    ConnectionConfig profile = conn_io_test::profile("dst", "Target", Engine::sqlite);
    profile.is_production = production;
    profile.read_only = read_only;
    ASSERT_TRUE(save_connections_file(store->connections_file(), {profile}));
  }

  // Compares tables of the same name on both sides and returns the raw reply, so refusals can be
  // checked too. The job id is also what apply later uses to find the kept sync.
  Reply compare(const std::string& job, const std::string& table = "t", Json options = Json::object()) {
    const Json request = {{"sourceId", "src"},
                          {"sourceTable", {{"name", table}, {"kind", "table"}}},
                          {"targetId", "dst"},
                          {"targetTable", {{"name", table}, {"kind", "table"}}},
                          {"options", options}};
    return app.call("compare_data", Json{{"jobId", job}, {"request", request}}.dump());
  }
  // For compares that should succeed; a rejected one is reported, but the test goes on with the
  // parsed error.
  Json compared(const std::string& job, const std::string& table = "t") {
    const Reply reply = compare(job, table);
    EXPECT_EQ(reply.outcome, Reply::Outcome::resolved) << reply.json;
    return Json::parse(reply.json);
  }
  Reply apply(const std::string& job, bool confirm = false) {
    return app.call("compare_apply", Json{{"jobId", job}, {"confirmProduction", confirm}}.dump());
  }
  // Rows 1 and 4 differ, row 2 is equal, row 3 is only in the source and row 5 only in the target.
  // It creates t on both sides, so call it once per test.
  void differing_tables() {
    const std::string shape =
        "CREATE TABLE t (id INTEGER PRIMARY KEY, note TEXT, amount NUMERIC, at TEXT, doc TEXT, flag BOOLEAN)";
    run(source, shape);
    run(target, shape);
    run(source,
        "INSERT INTO t VALUES (1, NULL, 1.5, '2024-05-01T10:00:00Z', '{\"b\":1,\"a\":2}', 1), "
        "(2, 'same', 2, 'x', '[1]', 0), (3, 'only in source', 3, NULL, NULL, 1), (4, 'changed', 4, NULL, NULL, 1)");
    // Row 1 is the same in everything but note: SQLite's NUMERIC affinity turns '1.50' into 1.5,
    // the two times name the same moment, and the JSON differs in key order and spacing. SQL NULL
    // against the text 'NULL' must still count.
    run(target,
        "INSERT INTO t VALUES (1, 'NULL', '1.50', '2024-05-01 10:00:00.000', '{ \"a\": 2, \"b\": 1 }', 1), "
        "(2, 'same', 2, 'x', '[1]', 0), (4, 'was', 4, NULL, NULL, 0), (5, 'only in target', 5, NULL, NULL, 1)");
  }

  std::shared_ptr<CompareResults> results = std::make_shared<CompareResults>();
};

TEST_F(CompareOnSqlite, DifferencesSyncOnceAndTheTablesAreEqual) {
  differing_tables();
  const Json result = compared("job1");
  EXPECT_EQ(result["columns"], Json({"id", "note", "amount", "at", "doc", "flag"}));
  EXPECT_EQ(result["onlyInSource"], 1);
  EXPECT_EQ(result["onlyInTarget"], 1);
  EXPECT_EQ(result["different"], 2) << result.dump();
  EXPECT_EQ(result["differentRows"][0]["columns"], Json({1})) << "NULL against the text NULL";
  // Row 4 differs in note (position 1) and flag (position 5).
  EXPECT_EQ(result["differentRows"][1]["columns"], Json({1, 5}));
  // One insert (row 3), two updates (rows 1 and 4) and one delete (row 5).
  EXPECT_EQ(result["statements"], 4);
  const std::string script = result["script"];
  EXPECT_TRUE(script.starts_with("-- Pelmar data sync: makes t match t (1 insert, 2 update, 1 delete)\n")) << script;
  EXPECT_EQ(results->size(), 1U);

  const Reply applied = apply("job1");
  ASSERT_EQ(applied.outcome, Reply::Outcome::resolved) << applied.json;
  EXPECT_EQ(Json::parse(applied.json), Json({{"updated", 2}, {"inserted", 1}, {"deleted", 1}}));
  const Json again = compared("job2");
  EXPECT_EQ(again["different"].get<int>() + again["onlyInSource"].get<int>() + again["onlyInTarget"].get<int>(), 0);
  EXPECT_TRUE(again["script"].is_null());
  // A successful apply uses the sync up, so the same job id can't be applied twice.
  EXPECT_EQ(message(apply("job1")), kNoSyncScript);

  const auto entries = audit->settled_entries();
  // Two applies were called, but the one that found no sync leaves no settled entry.
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(entries[0].event.detail, "sync t: 2 update(s), 1 insert(s), 1 delete(s)");
  EXPECT_EQ(entries[0].outcome, AuditOutcome::ok);
  EXPECT_EQ(entries[0].rows, 4U);
}

TEST_F(CompareOnSqlite, ARowChangedAfterTheCompareIsAConflictAndTheSyncStays) {
  differing_tables();
  (void)compared("job1");
  // The compare saw 'was' in this row, so the sync's update no longer meets the row it was made
  // for.
  run(target, "UPDATE t SET note = 'moved on' WHERE id = 4");
  const Reply conflict = apply("job1");
  ASSERT_EQ(conflict.outcome, Reply::Outcome::rejected);
  EXPECT_EQ(Json::parse(conflict.json)["kind"], "conflictOnCommit") << conflict.json;
  // Row 3 wasn't inserted, row 5 wasn't deleted and row 1 still holds the text 'NULL', so the
  // conflict on row 4 undid the whole sync.
  EXPECT_EQ(rows(target, "SELECT group_concat(id || ':' || note, ',') FROM t"),
            Json({{"1:NULL,2:same,4:moved on,5:only in target"}}))
      << "nothing committed";
  // The failed sync is still in the store after the conflict, unlike one that succeeded.
  EXPECT_EQ(results->size(), 1U);
  EXPECT_EQ(audit->settled_entries().at(0).outcome, AuditOutcome::error);
}

TEST_F(CompareOnSqlite, GuardsRefuseAndKeepTheSync) {
  differing_tables();
  (void)compared("job1");
  // The profile changes after the compare, so the refusal comes from the flags as they are at the
  // apply.
  save_profile(true, false);
  EXPECT_EQ(message(apply("job1")), kSyncProductionRefusal);
  // Confirming production doesn't lift read-only: this apply passes confirm and is still refused.
  save_profile(true, true);
  EXPECT_EQ(message(apply("job1", true)),
            "This connection is read-only \u2014 writes are blocked. Turn off \u201cRead-only\u201d in the connection "
            "settings to allow changes.");
  // The sync belongs to the window that compared: the same job id from "other" finds nothing.
  EXPECT_EQ(message(app.call("compare_apply", R"({"jobId":"job1"})", "other")), kNoSyncScript);
  save_profile(true, false);
  // While a sync runs its entry is out of the store: a second apply finds nothing.
  auto running = results->take_entry("main", "job1");
  ASSERT_TRUE(running);
  EXPECT_EQ(message(apply("job1", true)), kNoSyncScript);
  // The entry is moved back into the store, so running must not be used after this.
  results->put_back("job1", std::move(*running));
  // Succeeds only because none of the refusals above dropped the sync.
  const Reply confirmed = apply("job1", true);
  EXPECT_EQ(confirmed.outcome, Reply::Outcome::resolved) << confirmed.json;
}

TEST_F(CompareOnSqlite, EmptyTablesNoKeyAndLimits) {
  run(source, "CREATE TABLE e (id INTEGER PRIMARY KEY, v TEXT)");
  run(target, "CREATE TABLE e (id INTEGER PRIMARY KEY, v TEXT, extra TEXT)");
  const Json empty = compared("job1", "e");
  // With no rows on either side there isn't even one chunk, while a single filled side makes one.
  EXPECT_EQ(empty["chunks"], 0);
  EXPECT_TRUE(empty["script"].is_null());
  EXPECT_EQ(empty["warnings"], Json({"extra is only in the target: not compared"}));

  run(source, "CREATE TABLE n (v TEXT)");
  run(target, "CREATE TABLE n (v TEXT)");
  EXPECT_EQ(message(compare("job2", "n")), "n has no primary key: choose the key columns to match rows on");
  // The key is given as "V" and the column is v: key column names match regardless of case.
  EXPECT_EQ(Json::parse(compare("job3", "n", {{"keyColumns", {"V"}}}).json)["keyCount"], 1);
  EXPECT_EQ(message(compare("bad id", "n")), "invalid job id");

  differing_tables();
  // Rows 1 and 4 both differ, which is one more than the limit of 1; the one-sided kinds have one
  // row each and stay within it.
  const Json cut = Json::parse(compare("job4", "t", {{"maxDiffs", 1}}).json);
  EXPECT_TRUE(cut["truncated"]);
  EXPECT_TRUE(cut["script"].is_null());
  EXPECT_EQ(cut["warnings"].back(),
            "More than 1 differences of one kind: the examples are cut and no sync script was made. Narrow the "
            "compare (columns) or sync in steps.");
  // A cut compare keeps nothing to apply, so a partial sync can't be run by its job id.
  EXPECT_EQ(message(apply("job4")), kNoSyncScript);
}

// A sync is audited as a write, or as a delete once it deletes a row.
TEST_F(CompareOnSqlite, TheSyncIsAuditedAsAWriteOrADelete) {
  const struct {
    const char* table;
    const char* target_rows;  // the source holds (1, 'new') and (2, 'two')
    AuditClass audit_class;
  } cases[] = {
      {"updated_inserted", "(1, 'old')", AuditClass::write},
      {"one_deleted", "(1, 'new'), (2, 'two'), (3, 'gone')", AuditClass::delete_},
  };
  // The table name doubles as the job id, which keeps the two syncs apart.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    const std::string table = c.table;
    for (SqlDriver* side : {source, target}) run(side, "CREATE TABLE " + table + " (id INTEGER PRIMARY KEY, v TEXT)");
    run(source, "INSERT INTO " + table + " VALUES (1, 'new'), (2, 'two')");
    run(target, "INSERT INTO " + table + " VALUES " + c.target_rows);
    (void)compared(table, table);
    const Reply applied = apply(table);
    ASSERT_EQ(applied.outcome, Reply::Outcome::resolved) << applied.json;
    const auto entries = audit->settled_entries();
    // Stops here if there are no entries, since back() on an empty list is undefined.
    ASSERT_FALSE(entries.empty());
    // The log keeps growing over the loop, so the last entry is the one of this case.
    EXPECT_EQ(entries.back().event.action, "compare_apply");
    EXPECT_EQ(entries.back().event.audit_class, c.audit_class);
  }
}

// More than 2,000,000 rows waiting for their partner end the compare.
TEST_F(CompareOnSqlite, TooManyRowsWaitingForTheirPartner) {
  for (SqlDriver* side : {source, target}) run(side, "CREATE TABLE w (id INTEGER PRIMARY KEY)");
  run(source,
      "WITH RECURSIVE s(g) AS (SELECT 1 UNION ALL SELECT g + 1 FROM s WHERE g < 2000000) INSERT INTO w SELECT g FROM "
      "s");
  // Key 0 has no partner among 1 to 2000000, so it waits as well: 2000000 source rows and this one
  // make 2000001, just over the limit.
  run(target, "INSERT INTO w VALUES (0)");
  EXPECT_EQ(message(compare("job2", "w", {{"maxDiffs", 1}})),
            "More than 2000000 rows are waiting for their partner: the two tables are ordered too differently by the "
            "key (e.g. a text key under different collations), or they hardly overlap.");
}

}  // namespace
}  // namespace pelmar
