// The SQL Server target through the loader, against the scripted TDS test
// server (tests/tds_server/script_import.mjs), which logs every batch.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "drivers/mod/driver.hpp"
#include "drivers/mssql/mssql_connect.hpp"
#include "impexp/bulk/bulk_loader.hpp"
#include "jobs/job_context.hpp"
#include "records/catalog_details.hpp"
#include "support/service_env.hpp"
#include "support/service_params.hpp"

namespace pelmar {
namespace mssql_target_test {

// A table whose unimported column has a default, so that rows go through
// statements.
LoadPlan table_plan(std::string name, bool identity = false) {
  LoadPlan plan{TableInfo{"dbo", std::move(name), TableKind::table}, {}, {}};
  plan.mapped = {{.name = "id", .type = "int", .auto_generated = identity}, {.name = "name", .type = "nvarchar(50)"}};
  plan.all = plan.mapped;
  // Listed in `all` but not in `mapped`, which is what makes the bulk plan refuse the table.
  plan.all.push_back({.name = "created", .type = "datetime2", .has_default = true});
  return plan;
}

// The tests go through the loader and compare the batches the server logged, so they pin both the
// wording of the statements and their order. The table's name matters too: "ends" and "keeps" take
// the same rows and differ only in what the scripted server answers.
class MssqlLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    PELMAR_REQUIRE_SERVICE("PELMAR_TDS_PORT");
    auto connected = connect_mssql(test::tds_params());
    // A fatal assertion leaves SetUp here, before the missing driver would be moved from.
    ASSERT_TRUE(connected) << connected.error().message;
    driver = std::move(*connected);
  }

  // Loads one batch of rows, and answers the batches the server logged from
  // the load's BEGIN TRANSACTION on.
  Result<BulkImportResult> load(const LoadPlan& plan, std::vector<std::vector<ImportValue>> rows,
                                ImportLoadOptions options = {}) {
    return load_batches(plan, {std::move(rows)}, options);
  }

  // Each inner list becomes one RowBatch, and its size decides the route in write_rows, so tests
  // choose between bulk load and INSERT by how they split the rows. Every call opens its own
  // session.
  Result<BulkImportResult> load_batches(const LoadPlan& plan,
                                        std::vector<std::vector<std::vector<ImportValue>>> batches,
                                        ImportLoadOptions options = {}) {
    auto session = driver->open_session();
    EXPECT_TRUE(session);
    auto channel = std::make_shared<FeedChannel>();
    std::uint64_t number = 0;
    for (auto& rows : batches) {
      RowBatch batch;
      // Numbers start at 1 and run on across batches; messages such as "Rows 1–2" quote them.
      for (std::size_t at = 0; at < rows.size(); ++at) batch.row_numbers.push_back(++number);
      batch.rows = std::move(rows);
      // All batches are queued before bulk_load starts reading on this same thread, so the channel
      // has to hold them without waiting for a receiver.
      channel->send(std::move(batch));
    }
    // Closing the sender marks the end of the rows; the load needs it to know that no further
    // batch comes.
    channel->close_sender();
    auto tracker = detached_job_context();
    auto result = bulk_load(**session, plan, options, FeedReceiver(channel), *tracker, SqlEngine::mssql);
    // Both records are emptied here, so a load that logs nothing can't pass with the entries of
    // the one before.
    logged.clear();
    bulk_rows = nlohmann::json::array();
    bool started = false;
    for (const nlohmann::json& entry : test::tds_logged_requests()) {
      if (entry.value("kind", "") == "bulk") {
        for (const auto& row : entry["rows"]) bulk_rows.push_back(row);
        // A bulk entry is not a SQL batch, so this marker takes its place in the list and shows
        // where the rows went in relation to the statements.
        if (started) logged.push_back("(bulk rows)");
      }
      if (entry.value("kind", "") != "batch") continue;
      const std::string sql = entry.value("sql", "");
      // Each BEGIN TRANSACTION starts the record afresh. If the log holds several loads, only the
      // last one's batches and bulk rows are left, and logged[0] is its BEGIN TRANSACTION.
      if (sql == "BEGIN TRANSACTION") {
        started = true;
        logged.clear();
        bulk_rows = nlohmann::json::array();
      }
      if (started) logged.push_back(sql);
    }
    return result;
  }

  std::unique_ptr<SqlDriver> driver;
  std::vector<std::string> logged;
  nlohmann::json bulk_rows;  // as the server decoded them
};

std::vector<ImportValue> row(std::int64_t id, const char* name) { return {id, std::string(name)}; }

TEST_F(MssqlLoad, InsertsAndMergesInBatchedStatements) {
  // The quote in O'Brien tests the escaping: the literal has to double it. Both rows are expected
  // in a single statement.
  auto inserted = load(table_plan("t"), {row(1, "Ann"), row(2, "O'Brien")});
  ASSERT_TRUE(inserted) << inserted.error().message;
  EXPECT_EQ(inserted->inserted, 2u);
  EXPECT_EQ(inserted->method, "batched INSERT");
  EXPECT_EQ(inserted->warnings,
            (std::vector<std::string>{"Bulk load wasn't used (column created isn't imported and has "
                                      "a default); the rows went through batched INSERTs."}));
  EXPECT_EQ(logged, (std::vector<std::string>{"BEGIN TRANSACTION",
                                              "INSERT INTO [dbo].[t] ([id], [name]) VALUES (1,'Ann'),(2,'O''Brien')",
                                              "COMMIT TRANSACTION"}));

  // Texts from a CSV file stay texts: the server converts them.
  auto texts =
      load(table_plan("t"), {{std::string("1"), std::string("Ann")}, {std::string("2"), std::string("O'Brien")}});
  ASSERT_TRUE(texts) << texts.error().message;
  // The quotes around 1 and 2 are the point: the same ids given as integers above went out bare.
  EXPECT_EQ(logged.at(1), "INSERT INTO [dbo].[t] ([id], [name]) VALUES ('1','Ann'),('2','O''Brien')");

  ImportLoadOptions upsert;
  upsert.mode = ImportMode::upsert;
  upsert.keys = {"id"};
  auto merged = load(table_plan("t"), {row(1, "Ann"), row(2, "O'Brien")}, upsert);
  ASSERT_TRUE(merged) << merged.error().message;
  EXPECT_EQ(merged->method, "batched MERGE");
  // The key column is only matched on, so UPDATE SET leaves id out while the INSERT branch lists
  // both columns. HOLDLOCK keeps the key range locked, so that no other session adds the same id
  // between the match and the insert. SQL Server requires the semicolon at the end of a MERGE.
  EXPECT_EQ(logged.at(1),
            "MERGE INTO [dbo].[t] WITH (HOLDLOCK) AS tgt USING (VALUES (1,'Ann'),(2,'O''Brien')) AS src ([id], "
            "[name]) ON tgt.[id] = src.[id] WHEN MATCHED THEN UPDATE SET tgt.[name] = src.[name] WHEN NOT MATCHED "
            "THEN INSERT ([id], [name]) VALUES (src.[id], src.[name]);");
}

// An upsert takes the same path without the warning: it never bulk-loads.
TEST_F(MssqlLoad, IdentityValuesGoInWithIdentityInsertAndAReseed) {
  ImportLoadOptions upsert;
  upsert.mode = ImportMode::upsert;
  upsert.keys = {"id"};
  // The cases differ in statement, method and warning; the identity statements around them are the
  // same for both and are checked in one place below.
  const struct {
    const char* name;
    ImportLoadOptions options;
    const char* method;
    const char* statement;
    std::vector<std::string> warnings;
  } cases[] = {
      {"insert",
       ImportLoadOptions{},
       "batched INSERT",
       "INSERT INTO [dbo].[ident] ([id], [name]) VALUES (5,'x'),(6,'y')",
       {"Identity values are imported as given, so the rows went through INSERT with IDENTITY_INSERT instead of bulk "
        "load."}},
      {"upsert",
       upsert,
       "batched MERGE",
       "MERGE INTO [dbo].[ident] WITH (HOLDLOCK) AS tgt USING (VALUES (5,'x'),(6,'y')) AS src ([id], [name]) ON "
       "tgt.[id] = src.[id] WHEN MATCHED THEN UPDATE SET tgt.[name] = src.[name] WHEN NOT MATCHED THEN INSERT ([id], "
       "[name]) VALUES (src.[id], src.[name]);",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto loaded = load(table_plan("ident", true), {row(5, "x"), row(6, "y")}, c.options);
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(loaded->method, c.method);
    // The entry comes from fix_sequences, which names the table and not the column.
    EXPECT_EQ(loaded->sequences_fixed, (std::vector<std::string>{"[dbo].[ident] identity"}));
    EXPECT_EQ(loaded->warnings, c.warnings);
    // ON has to come before the first row, as SQL Server otherwise refuses explicit identity
    // values. OFF and the reseed run before the commit, while the transaction is still open.
    EXPECT_EQ(logged, (std::vector<std::string>{"BEGIN TRANSACTION", "SET IDENTITY_INSERT [dbo].[ident] ON",
                                                c.statement, "SET IDENTITY_INSERT [dbo].[ident] OFF",
                                                "DBCC CHECKIDENT ('[dbo].[ident]', RESEED) WITH NO_INFOMSGS",
                                                "COMMIT TRANSACTION"}));
  }
}

TEST_F(MssqlLoad, AFailureAsksWhetherTheServerStillHoldsTheTransaction) {
  // The driver's own text of the server's error follows each prefix.
  auto ended = load(table_plan("ends"), {row(1, "a"), row(1, "b")});
  ASSERT_FALSE(ended);
  // Three parts build the message: the row range in front, then the sentence of transaction_check,
  // then the server's own text.
  const std::string& ended_message = ended.error().message;
  EXPECT_TRUE(
      ended_message.starts_with("Rows 1–2: SQL Server ended the transaction after this error, so the import stopped: "))
      << ended_message;
  EXPECT_NE(ended_message.find("Violation of PRIMARY KEY constraint 'pk_t'."), std::string::npos);
  // The condition is needed because the server may have no transaction left, and a bare ROLLBACK
  // would then raise an error of its own.
  EXPECT_EQ(logged.back(), "IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION");

  auto kept = load(table_plan("keeps"), {row(1, "a"), row(1, "b")});
  ASSERT_FALSE(kept);
  EXPECT_TRUE(kept.error().message.starts_with("Rows 1–2: ")) << kept.error().message;
  // With a count above 0, transaction_check hands the error back as it was, so only the row range
  // and the rollback note are added around it.
  EXPECT_EQ(kept.error().message.find("ended the transaction"), std::string::npos);
  EXPECT_NE(kept.error().message.find("Violation of PRIMARY KEY constraint 'pk_t'."), std::string::npos);
  EXPECT_TRUE(kept.error().message.ends_with(" — Nothing was imported (the transaction was rolled back)."));
}

TEST_F(MssqlLoad, RejectModeChecksValuesBeforeAnythingIsSent) {
  ImportLoadOptions reject;
  reject.on_error = ImportErrorPolicy::reject;
  auto loaded = load(table_plan("t"), {row(1, "Ann"), {std::string("abc"), std::string("x")}}, reject);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(loaded->inserted, 1u);
  EXPECT_EQ(loaded->rejected, 1u);
  // The first savepoint covers both rows; "abc" fails the int check, so it is rolled back with no
  // INSERT logged. The rows are then tried one at a time: row 1 gets a savepoint and its INSERT,
  // row 2 a savepoint and a rollback, again without a statement. The commit keeps row 1.
  EXPECT_EQ(logged, (std::vector<std::string>{
                        "BEGIN TRANSACTION", "SAVE TRANSACTION pelmar_bulk", "ROLLBACK TRANSACTION pelmar_bulk",
                        "SAVE TRANSACTION pelmar_bulk", "INSERT INTO [dbo].[t] ([id], [name]) VALUES (1,'Ann')",
                        "SAVE TRANSACTION pelmar_bulk", "ROLLBACK TRANSACTION pelmar_bulk", "COMMIT TRANSACTION"}));
}

TEST_F(MssqlLoad, BulkLoadsBatchesAsTypedValues) {
  LoadPlan plan{TableInfo{"dbo", "bt", TableKind::table}, {}, {}};
  plan.mapped = {{.name = "id", .type = "int"},
                 {.name = "name", .type = "nvarchar(40)"},
                 {.name = "amount", .type = "decimal(10,2)"},
                 {.name = "flag", .type = "bit"},
                 {.name = "day", .type = "date"},
                 {.name = "stamp", .type = "datetime2"},
                 {.name = "uid", .type = "uniqueidentifier"}};
  plan.all = plan.mapped;
  // A generated column left out of the import doesn't stop the bulk load, unlike the default in
  // table_plan. Placed first, it also makes a column's position in the table differ from its
  // position in the row.
  plan.all.insert(plan.all.begin(), {.name = "serial", .type = "int", .auto_generated = true});
  // Two rows go through the bulk load; a batch of one row through INSERT.
  auto loaded = load_batches(
      plan, {{{std::int64_t{1}, std::string("Ünal"), std::string("12.5"), std::string("yes"), std::string("2024-02-29"),
               std::string("2024-02-29 10:15:30.25"), std::string("{0B7C3E58-2A4F-4C55-9D21-6E4F5B0D7A10}")},
              {std::string("2"), ImportValue{}, -0.5, false, ImportValue{}, ImportValue{}, ImportValue{}}},
             {{std::int64_t{3}, std::string("z"), ImportValue{}, ImportValue{}, ImportValue{}, ImportValue{},
               ImportValue{}}}});
  ASSERT_TRUE(loaded) << loaded.error().message;
  // The second batch has one row and sets insert_used_ next to bulk_used_, which gives the
  // combined text.
  EXPECT_EQ(loaded->method, "TDS bulk load (single-row retries as INSERT)");
  EXPECT_EQ(loaded->inserted, 3u);
  EXPECT_TRUE(loaded->warnings.empty());
  // SET FMTONLY ON makes the server answer with the column descriptions alone, without rows; they
  // are asked for before the insert bulk statement. serial is missing from its column list, and
  // name is declared NVARCHAR(4000) whatever its own length of 40.
  EXPECT_EQ(logged,
            (std::vector<std::string>{
                "BEGIN TRANSACTION", "SET FMTONLY ON select * from [dbo].[bt] SET FMTONLY OFF",
                "insert bulk [dbo].[bt] ([id] INT, [name] NVARCHAR(4000), [amount] DECIMAL(10,2), [flag] BIT, [day] "
                "DATE, [stamp] DATETIME2, [uid] UNIQUEIDENTIFIER)",
                "(bulk rows)",
                "INSERT INTO [dbo].[bt] ([id], [name], [amount], [flag], [day], [stamp], [uid]) VALUES "
                "(3,'z',NULL,NULL,NULL,NULL,NULL)",
                "COMMIT TRANSACTION"}));
  // The values show the coercion to each column's type: the text "2" becomes 2, "yes" becomes
  // true, 12.5 and -0.5 are filled up to the scale of 2, the fraction .25 gets seven digits, and
  // the uid loses its braces and capitals.
  EXPECT_EQ(bulk_rows, nlohmann::json::parse(R"([
      [1, "Ünal", "12.50", true, "2024-02-29", "2024-02-29 10:15:30.2500000", "0b7c3e58-2a4f-4c55-9d21-6e4f5b0d7a10"],
      [2, null, "-0.50", false, null, null, null]])"));

  // Every batch of two rows or more: the bulk load alone.
  const std::vector<ImportValue> nulls(5, ImportValue{});
  // Two cells here and five nulls appended below make up the seven mapped columns.
  std::vector<ImportValue> four{std::int64_t{4}, std::string("d")};
  std::vector<ImportValue> five{std::int64_t{5}, std::string("e")};
  four.insert(four.end(), nulls.begin(), nulls.end());
  five.insert(five.end(), nulls.begin(), nulls.end());
  auto bulk_only = load(plan, {four, five});
  ASSERT_TRUE(bulk_only) << bulk_only.error().message;
  // No one-row batch came, so insert_used_ stayed false and the method has no addition.
  EXPECT_EQ(bulk_only->method, "TDS bulk load");
  EXPECT_EQ(bulk_only->inserted, 2u);
  EXPECT_EQ(bulk_rows, nlohmann::json::parse(R"([[4, "d", null, null, null, null, null], [5, "e", null, null, null,
      null, null]])"));

  // A cell the column refuses stops the batch before anything is sent.
  auto refused = load(
      plan,
      {{std::string("x"), std::string("a"), ImportValue{}, ImportValue{}, ImportValue{}, ImportValue{}, ImportValue{}},
       {std::int64_t{2}, std::string("b"), ImportValue{}, ImportValue{}, ImportValue{}, ImportValue{}, ImportValue{}}});
  ASSERT_FALSE(refused);
  // Only a part is matched, because other text can stand around the refusal, such as the row
  // range.
  EXPECT_NE(refused.error().message.find("\"x\" isn't a valid int"), std::string::npos) << refused.error().message;
  // load emptied the rows of the previous load first, so this speaks for the refused batch alone,
  // its valid second row included.
  EXPECT_TRUE(bulk_rows.empty());
}

}  // namespace mssql_target_test
}  // namespace pelmar
