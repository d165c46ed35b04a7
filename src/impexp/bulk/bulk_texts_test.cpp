/*
 * Checks the pure parts of a bulk load without a database connection: the SQL each engine is
 * given, the row number read out of a COPY error, the packing of rows into MySQL statements, and
 * the file of rejected rows. The SQL tests build a small plan with plan_of and compare whole
 * strings, so a change of spacing or quoting in the builders fails here. The packing test stands
 * in for the server with a callback that records or refuses statements. Only the reject test
 * touches the disk, inside a TestFolder.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "atomic_file/test_folder.hpp"
#include "impexp/bulk/bulk_target.hpp"
#include "impexp/bulk/reject_writer.hpp"
#include "impexp/bulk/row_feed.hpp"
#include "records/catalog_details.hpp"

namespace pelmar {
namespace bulk_texts_test {

using atomic_file::testing_support::read_bytes;
using atomic_file::testing_support::TestFolder;

// Columns get a name and nothing else, and every one is mapped, so the statement builders see them
// in the order given.
LoadPlan plan_of(std::vector<std::string> names, std::optional<std::string> schema = std::nullopt,
                 std::string table = "t") {
  LoadPlan plan{TableInfo{std::move(schema), std::move(table), TableKind::table}, {}, {}};
  for (auto& name : names) plan.mapped.push_back(TargetColumn{.name = std::move(name)});
  plan.all = plan.mapped;
  return plan;
}

TEST(BulkTexts, TransactionAndEmptyingStatementsPerEngine) {
  EXPECT_EQ(transaction_texts(SqlEngine::mysql).begin, "START TRANSACTION");
  EXPECT_EQ(transaction_texts(SqlEngine::postgres).release, "RELEASE SAVEPOINT pelmar_bulk");
  EXPECT_EQ(transaction_texts(SqlEngine::mssql).rollback, "IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION");
  // SQL Server has no statement to release a savepoint, so the text is absent rather than empty.
  EXPECT_FALSE(transaction_texts(SqlEngine::mssql).release);
  // The name holds both a backtick and a double quote: each quoting style must double its own mark
  // and leave the other alone.
  const TableInfo table{"s", "a`b\"c", TableKind::table};
  EXPECT_EQ(empty_table_statement(SqlEngine::postgres, table), "TRUNCATE TABLE \"s\".\"a`b\"\"c\"");
  EXPECT_EQ(empty_table_statement(SqlEngine::mysql, table), "DELETE FROM `s`.`a``b\"c`");
  EXPECT_EQ(empty_table_statement(SqlEngine::sqlite, table), "DELETE FROM \"s\".\"a`b\"\"c\"");
  EXPECT_EQ(empty_table_statement(SqlEngine::mssql, table), "TRUNCATE TABLE [s].[a`b\"c]");
}

TEST(BulkTexts, UpsertStatements) {
  const LoadPlan plan = plan_of({"id", "a", "b"});
  const auto upsert = plan_pg_upsert(true, {"id"}, &quote_ident_double, plan, "\"t\"", "\"id\", \"a\", \"b\"");
  ASSERT_TRUE(upsert);
  EXPECT_EQ(upsert->merge, "INSERT INTO \"t\" (\"id\", \"a\", \"b\") SELECT \"id\", \"a\", \"b\" FROM " +
                               upsert->staging +
                               " ON CONFLICT (\"id\") DO UPDATE SET \"a\" = EXCLUDED.\"a\", \"b\" = EXCLUDED.\"b\"");
  // The rest of the name is the process id, which is why the merge text above is compared through
  // upsert->staging.
  EXPECT_TRUE(upsert->staging.starts_with("pelmar_bulk_"));
  // With every column a key there is nothing left to update, so the action becomes DO NOTHING. The
  // conflict target follows the order of the keys passed, b then a, not that of the plan.
  const LoadPlan keys_only = plan_of({"a", "b"});
  EXPECT_TRUE(plan_pg_upsert(true, {"b", "a"}, &quote_ident_double, keys_only, "\"t\"", "\"a\", \"b\"")
                  ->merge.ends_with("ON CONFLICT (\"b\", \"a\") DO NOTHING"));
  EXPECT_FALSE(plan_pg_upsert(false, {"a"}, &quote_ident_double, keys_only, "\"t\"", "\"a\", \"b\""));
  EXPECT_EQ(sqlite_insert_statement(keys_only, "\"t\"", "\"a\", \"b\"", true, {"b", "a"}),
            "INSERT INTO \"t\" (\"a\", \"b\") VALUES (?, ?) ON CONFLICT (\"b\", \"a\") DO NOTHING");
  // MySQL's clause needs at least one assignment, so a key assigned to itself serves as the no-op.
  EXPECT_EQ(mysql_upsert_suffix(keys_only, {"a", "b"}), " ON DUPLICATE KEY UPDATE `a` = `a`");
  EXPECT_EQ(mysql_upsert_suffix(plan, {"id"}), " ON DUPLICATE KEY UPDATE `a` = VALUES(`a`), `b` = VALUES(`b`)");
}

TEST(BulkTexts, TheLineACopyErrorNames) {
  struct Case {
    const char* name;
    std::optional<std::string> context;
    std::optional<std::uint64_t> line;
  };
  const Case cases[] = {
      {"a value of a column", "COPY t, line 12, column id: \"abc\"", 12},
      {"the whole line", "COPY t, line 7: \"a\tb\"", 7},
      {"a key met at the end of the line", "COPY t, line 20000", 20000},
      {"under a trigger's own context", "PL/pgSQL function f() line 3 at RAISE\nCOPY t, line 40", 40},
      {"a table named like a line", "COPY a, line 9x, line 4, column id: \"x\"", 4},
      {"no line number", "COPY t, line abc", std::nullopt},
      {"no copy", "SQL statement \"SELECT 1\"", std::nullopt},
      {"no context", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    AppError error = AppError::query("refused");
    error.db = DbErrorDetail{};
    error.db->context = c.context;
    EXPECT_EQ(copy_error_line(error), c.line) << c.name;
  }
  // An error without database detail has no context to search.
  EXPECT_EQ(copy_error_line(AppError::query("the server went away")), std::nullopt);
}

TEST(BulkTexts, MysqlPacketLimitAndStatementPacking) {
  // Four fifths of the packet size, cut to a whole number: 4194304 × 0.8 = 3355443.2. The result
  // is then held between 65536 and 16777216, which decides the second and the last case.
  EXPECT_EQ(mysql_packet_limit(4194304), 3355443u);
  EXPECT_EQ(mysql_packet_limit(67108864), 16777216u);
  EXPECT_EQ(mysql_packet_limit(1048576), 838860u);
  EXPECT_EQ(mysql_packet_limit(-5), 65536u);

  // Prefix 10 bytes, tuples of 300: 10 + 300·n + (n − 1) commas + 1 stays within 1000 for n = 3.
  const std::string prefix(10, 'p');
  std::vector<std::string> tuples(7, std::string(300, 't'));
  tuples.push_back(std::string(1500, 'L'));  // larger than the limit: goes out alone
  std::vector<std::string> sent;
  ASSERT_TRUE(send_mysql_statements(
      prefix, "", 1000, tuples.size(), [&](std::size_t at) { return tuples[at]; },
      [&](const std::string& statement) -> Result<void> {
        // A copy is needed, since the sender reuses one buffer for all its statements.
        sent.push_back(statement);
        return {};
      }));
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].size(), 10u + 3 * 300 + 2);
  // The seventh tuple travels alone because 310 + 1500 + 1 would pass 1000. The limit is tested
  // only when a tuple is already pending, so the oversized one is still sent.
  EXPECT_EQ(sent[2].size(), 10u + 300);
  EXPECT_EQ(sent[3].size(), 10u + 1500);
  int calls = 0;
  auto failed = send_mysql_statements(
      prefix, "", 1000, tuples.size(), [&](std::size_t at) { return tuples[at]; },
      [&](const std::string&) -> Result<void> {
        ++calls;
        return fail(AppError::query("refused"));
      });
  EXPECT_FALSE(failed);
  // The first refusal ends the sending; the other three statements are never tried.
  EXPECT_EQ(calls, 1);
}

TEST(RejectFile, WritesHeaderAndRowsOnlyOnceARowIsRejected) {
  TestFolder folder;
  const auto path = folder.path() / "sub" / "job-rejects.csv";
  {
    RejectWriter none({"a"}, path);
    auto finished = none.finish_rejects();
    ASSERT_TRUE(finished);
    EXPECT_FALSE(*finished);
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  RejectWriter writer({"a,b", "row"}, path);
  // A null cell is written as nothing and an empty string as "", so the two stay distinct in the
  // file.
  ASSERT_TRUE(writer.write_reject(3, "row 3 has 1 field but the file has 2 columns", {ImportValue{}, std::string("")}));
  // Only the first line of the error is kept, and the leading space makes the cell quoted.
  ASSERT_TRUE(writer.write_reject(5, "bad value\r\nLINE 1: more", {std::string(" x"), true}));
  auto finished = writer.finish_rejects();
  ASSERT_TRUE(finished);
  EXPECT_EQ(*finished, path.string());
  EXPECT_EQ(read_bytes(path),
            "row,error,\"a,b\",row\n"
            "3,row 3 has 1 field but the file has 2 columns,,\"\"\n"
            "5,bad value,\" x\",true\n");

  // Without a path rejects are still counted, but finishing names no file.
  RejectWriter counting({"a"}, std::nullopt);
  ASSERT_TRUE(counting.write_reject(1, "x", {}));
  EXPECT_EQ(counting.count(), 1u);
  EXPECT_FALSE(*counting.finish_rejects());
}

}  // namespace bulk_texts_test
}  // namespace pelmar
