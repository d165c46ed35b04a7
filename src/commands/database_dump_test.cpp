/*
 * Checks the order in which a dump writes its tables, and the data section it writes for SQL
 * Server, without a real server. The order test builds its tables by hand and passes them to
 * dump_table_order. The data tests run export_database against a stub driver whose session answers
 * known SELECT texts and appends every statement to a shared log, so both the written file and the
 * statements behind it can be compared. A cancel is raised from the job's own progress callback,
 * which ties it to a named phase.
 */
#include "commands/database_dump.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "atomic_file/test_folder.hpp"
#include "commands/export_run.hpp"
#include "dispatch/task_runtime.hpp"
#include "drivers/mod/driver_stubs.hpp"
#include "jobs/job_context.hpp"

namespace pelmar {
namespace {

// Each reference becomes a foreign key with a name and a target table but no columns. A nullopt
// schema in the pair makes a key that names its table bare.
DumpTable table(std::optional<std::string> schema, std::string name,
                std::vector<std::pair<std::optional<std::string>, std::string>> references = {}) {
  DumpTable dumped;
  dumped.table = TableInfo{std::move(schema), std::move(name), TableKind::table};
  for (auto& [ref_schema, ref_table] : references) {
    StructForeignKey key;
    key.name = "fk_" + ref_table;
    key.ref_schema = std::move(ref_schema);
    key.ref_table = std::move(ref_table);
    dumped.structure.foreign_keys.push_back(std::move(key));
  }
  return dumped;
}

using Names = std::vector<std::string>;

TEST(DumpTableOrder, ResolvesReferencesBySchemaThenBareName) {
  struct Case {
    const char* what;
    std::vector<DumpTable> tables;
    Names order;
    Names cycles;
  };
  // Without a reference between them, tables come out in byte order of their keys, so Zeta
  // precedes tree. In the first case sales.lines would sort before sales.orders; it comes last
  // because its bare "orders" means the table in its own schema, not public.orders. In the cycle
  // case a and b refer to each other and c waits on a, so all three are listed as cycles, while
  // tree, which refers only to itself, is not.
  const std::vector<Case> cases = {
      {"own schema first",
       {table("public", "orders"), table("sales", "lines", {{std::nullopt, "orders"}}), table("sales", "orders")},
       {"public.orders", "sales.orders", "sales.lines"},
       {}},
      {"fallback by bare name",
       {table("sales", "lines", {{std::nullopt, "orders"}}), table("public", "orders")},
       {"public.orders", "sales.lines"},
       {}},
      {"bare name is case-sensitive",
       {table("sales", "lines", {{std::nullopt, "orders"}}), table("public", "Orders")},
       {"public.Orders", "sales.lines"},
       {}},
      {"explicit schema", {table("a", "t", {{"b", "u"}}), table("a", "u"), table("b", "u")}, {"a.u", "b.u", "a.t"}, {}},
      {"no schemas, self reference and cycle",
       {table(std::nullopt, "tree", {{std::nullopt, "tree"}}), table(std::nullopt, "b", {{std::nullopt, "a"}}),
        table(std::nullopt, "a", {{std::nullopt, "b"}}), table(std::nullopt, "c", {{std::nullopt, "a"}}),
        table(std::nullopt, "Zeta")},
       {"Zeta", "tree", "a", "b", "c"},
       {"a", "b", "c"}},
      {"reference outside the dump", {table(std::nullopt, "t", {{"x", "gone"}})}, {"t"}, {}},
  };
  for (const Case& test : cases) {
    const TableOrder order = dump_table_order(test.tables);
    EXPECT_EQ(order.order, test.order) << test.what;
    EXPECT_EQ(order.cycles, test.cycles) << test.what;
  }
  EXPECT_EQ(dump_table_keys({table("s", "t"), table(std::nullopt, "u")}), (Names{"s.t", "u"}));
}

// A SQL Server database as the data section sees it: rows per read
// statement, and every statement the session ran.
struct ServerLog {
  // Held for each append. The tests read the statements without it, but only after dump() has
  // returned.
  std::mutex mutex;
  std::vector<std::string> statements;
};

// Answers by the exact text of the statement. A text with no entry, such as BEGIN TRANSACTION or
// the read of dbo.empty, is logged and ends with Done alone, which stands for an empty result.
class RowsSession : public StubSqlSession {
 public:
  RowsSession(std::map<std::string, std::vector<ResultRow>> rows, ServerLog& log) : rows_(std::move(rows)), log_(log) {}

 private:
  Result<void> do_run(std::string_view sql, ResultSender& sender) override {
    {
      std::lock_guard lock(log_.mutex);
      log_.statements.emplace_back(sql);
    }
    if (auto found = rows_.find(std::string(sql)); found != rows_.end()) {
      // The column list is empty, so the names in the expected INSERT lines can't come from the
      // result; they come from the table structure.
      sender.send(ResultEvent{ResultEvent::Columns{}});
      sender.send(ResultEvent{ResultEvent::Rows{found->second}});
    }
    sender.send(ResultEvent{ResultEvent::Done{}});
    return {};
  }

  std::map<std::string, std::vector<ResultRow>> rows_;
  ServerLog& log_;
};

StructColumn column(std::string name, std::string type, std::optional<std::string> extra = std::nullopt) {
  StructColumn made;
  made.name = std::move(name);
  made.data_type = std::move(type);
  // The flag follows the name: tables with an id column are read with ORDER BY [id], while plain
  // has none and is read without an order.
  made.is_pk = made.name == "id";
  made.extra = std::move(extra);
  return made;
}

class SqlServerTables : public StubSqlDriver {
 public:
  explicit SqlServerTables(ServerLog& log) : StubSqlDriver(SqlEngine::mssql), log_(log) {}

  Result<std::vector<TableInfo>> list_tables() override {
    // orders is listed first, yet the script is expected to start with dbo.empty: the order of the
    // listing doesn't carry through.
    return std::vector<TableInfo>{
        {"dbo", "orders", TableKind::table}, {"dbo", "empty", TableKind::table}, {"dbo", "plain", TableKind::table}};
  }
  Result<TableStructure> table_structure(const TableInfo& table) override {
    TableStructure structure;
    if (table.name == "plain") {
      structure.columns = {column("code", "varchar(10)"), column("twice", "int")};
      // A computed column can't be inserted into, so twice must be absent from both the SELECT and
      // the INSERT of plain.
      structure.columns.back().is_computed = true;
    } else {
      // SQL Server refuses explicit values for an identity column unless IDENTITY_INSERT is on,
      // and allows it for one table at a time in a session. Hence the ON and OFF lines around each
      // of these tables.
      structure.columns = {column("id", "int", "IDENTITY(1,1)")};
      if (table.name == "orders") structure.columns.push_back(column("name", "nvarchar(20)"));
      if (table.name == "orders") structure.columns.push_back(column("flag", "bit"));
    }
    return structure;
  }
  // Answers with an error, so the ORDER BY [id] of the expected reads has to come from the is_pk
  // flags.
  Result<std::vector<std::string>> primary_key(const TableInfo&) override { return fail(AppError::internal("no")); }
  Result<std::unique_ptr<SqlSession>> open_session() override {
    std::map<std::string, std::vector<ResultRow>> rows;
    rows["SELECT [id], [name], [flag] FROM [dbo].[orders] ORDER BY [id]"] = {
        {1, "caf\u00e9", true}, {2, "it's", false}, {3, nullptr, nullptr}};
    rows["SELECT [code] FROM [dbo].[plain]"] = {{"x"}};
    return std::unique_ptr<SqlSession>(std::make_unique<RowsSession>(std::move(rows), log_));
  }

 private:
  ServerLog& log_;
};

// Only the table script yields text. The data test cuts the file at the first "-- data:" line, so
// that text isn't compared.
SchemaScripting naming_scripting() {
  SchemaScripting scripting;
  scripting.script_create_table = [](const TableInfo& table, const TableStructure&, const std::vector<std::string>&,
                                     SqlEngine,
                                     std::vector<std::string>&) { return "CREATE TABLE " + table.name + ";"; };
  scripting.script_foreign_keys = [](const TableInfo&, const TableStructure&, SqlEngine, std::vector<std::string>&) {
    return std::vector<std::string>{};
  };
  scripting.script_view_definition = [](const TableInfo&, std::string_view, SqlEngine, std::vector<std::string>&) {
    return std::string();
  };
  return scripting;
}

class DataSectionOnSqlServer : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, the log before the runtime. Shutting down here ends
  // the runtime's work while the log still exists.
  ~DataSectionOnSqlServer() override { runtime.shutdown(); }

  Result<DumpResult> dump(CancelToken token = {}, std::string cancel_on_phase = "") {
    JobContext job("dump", token, [&](std::string_view, const nlohmann::json& payload) {
      // An empty cancel_on_phase never cancels. Otherwise the first progress event with that phase
      // triggers the token the job was built with.
      if (!cancel_on_phase.empty() && payload.value("phase", "") == cancel_on_phase) token.trigger();
    });
    SqlServerTables driver(log);
    return export_database(runtime, driver, naming_scripting(), DumpOptions{}, target, target.string() + ".part", job);
  }

  TaskRuntime runtime{2};
  ServerLog log;
  atomic_file::testing_support::TestFolder folder;
  std::filesystem::path target = folder.path() / "ms.sql";
};

TEST_F(DataSectionOnSqlServer, IdentitySwitchesNationalLiteralsAndBits) {
  auto result = dump();
  ASSERT_TRUE(result) << result.error().message;
  // Three rows of orders, one of plain and none of empty.
  EXPECT_EQ(result->rows, 4U);
  const std::string script = atomic_file::testing_support::read_bytes(target);
  // Without a "-- data:" line, find gives npos and substr throws, which fails the test.
  const std::string data = script.substr(script.find("-- data:"));
  // The N prefix depends on the value, not the column: in the same nvarchar column the text with
  // an accent gets it and the plain ASCII one doesn't. An empty table keeps its identity switches
  // but has no INSERT.
  EXPECT_EQ(data,
            "-- data: dbo.empty\n"
            "SET IDENTITY_INSERT [dbo].[empty] ON;\n"
            "SET IDENTITY_INSERT [dbo].[empty] OFF;\n\n"
            "-- data: dbo.orders\n"
            "SET IDENTITY_INSERT [dbo].[orders] ON;\n"
            "INSERT INTO [dbo].[orders] ([id], [name], [flag]) VALUES\n"
            "(1, N'caf\u00e9', 1),\n"
            "(2, 'it''s', 0),\n"
            "(3, NULL, NULL);\n"
            "SET IDENTITY_INSERT [dbo].[orders] OFF;\n\n"
            "-- data: dbo.plain\n"
            "INSERT INTO [dbo].[plain] ([code]) VALUES\n"
            "('x');\n\n");
  // All reads lie in one transaction, which ends with a rollback after a successful dump too.
  EXPECT_EQ(log.statements,
            (std::vector<std::string>{"BEGIN TRANSACTION", "SELECT [id] FROM [dbo].[empty] ORDER BY [id]",
                                      "SELECT [id], [name], [flag] FROM [dbo].[orders] ORDER BY [id]",
                                      "SELECT [code] FROM [dbo].[plain]", "IF @@TRANCOUNT > 0 ROLLBACK"}));
}

// A cancel before a table and inside one: the transaction is still rolled
// back and nothing is left on disk.
TEST_F(DataSectionOnSqlServer, CancelStillRollsBack) {
  for (const char* phase : {"reading the schema", "exporting orders"}) {
    // Cleared so that the rollback logged in the first pass can't satisfy the check of the second.
    log.statements.clear();
    // Each pass needs a token of its own, as the one before has already been triggered.
    auto result = dump(CancelToken{}, phase);
    ASSERT_FALSE(result) << phase;
    EXPECT_EQ(result.error().message, kExportCancelled) << phase;
    ASSERT_FALSE(log.statements.empty()) << phase;
    EXPECT_EQ(log.statements.back(), "IF @@TRANCOUNT > 0 ROLLBACK") << phase;
    EXPECT_FALSE(std::filesystem::exists(target.string() + ".part")) << phase;
    EXPECT_FALSE(std::filesystem::exists(target)) << phase;
  }
}

}  // namespace
}  // namespace pelmar
