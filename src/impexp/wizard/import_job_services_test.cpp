// Imports into the test PostgreSQL and MariaDB, read back with psql and the
// mariadb client.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "drivers/mod/driver.hpp"
#include "drivers/mysql/my_client.hpp"
#include "drivers/mysql/my_connect.hpp"
#include "drivers/postgres/pg_connect.hpp"
#include "impexp/bulk/bulk_loader.hpp"
#include "impexp/read/read_test_support.hpp"
#include "impexp/read/row_source.hpp"
#include "impexp/wizard/import_job_test_support.hpp"
#include "impexp/wizard/import_preview.hpp"
#include "impexp/write/xlsx_writer.hpp"
#include "records/catalog_details.hpp"
#include "support/my_settings.hpp"
#include "support/readback.hpp"
#include "support/service_env.hpp"
#include "support/service_params.hpp"

namespace pelmar::import_job_testing {
namespace import_job_services_test {

using Json = nlohmann::json;
using read_test_support::write_zip;
using readback::output_of;
using readback::shell_quoted;

// The pid gives each test process a database of its own, so two runs on one server don't drop each
// other's tables.
const std::string kDatabase = "pelmar_import_test_" + std::to_string(::getpid());

// The fallback stands in for an unset variable only; one that is set but empty is returned as the
// empty string.
std::string env(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value ? value : fallback;
}

// Gives each test an empty database with the tables t and k, and runs it once per engine. The
// driver under test does the importing, while `client` reads the outcome back through the engine's
// own command-line program, so a fault in the driver's reading can't hide one in its writing.
// Tests that must kill sessions open a second, admin connection outside the test database.
class ImportOnServer : public ::testing::TestWithParam<Engine> {
 protected:
  bool pg() const { return GetParam() == Engine::postgres; }

  void SetUp() override {
    PELMAR_REQUIRE_SERVICE(pg() ? "PELMAR_PG_PORT" : "PELMAR_MY_PORT");
    // The admin connects to another database, or to none, because the test database may not exist
    // yet and PostgreSQL refuses to drop the one a session is connected to.
    auto admin = connect(pg() ? "postgres" : "");
    ASSERT_TRUE(admin);
    // FORCE ends sessions that an earlier run may have left in the PostgreSQL database; without it
    // the DROP would be refused while they last.
    ASSERT_TRUE(admin->execute(pg() ? "DROP DATABASE IF EXISTS " + kDatabase + " WITH (FORCE)"
                                    : "DROP DATABASE IF EXISTS " + kDatabase));
    ASSERT_TRUE(admin->execute("CREATE DATABASE " + kDatabase));
    driver = connect(kDatabase);
    ASSERT_TRUE(driver);
    if (pg()) {
      // Both versions of t have the same column names, so one file and one mapping serve either
      // engine. The id is numbered by a sequence in PostgreSQL and by AUTO_INCREMENT in MariaDB.
      exec(R"(CREATE TABLE t (id serial PRIMARY KEY, flag boolean, data bytea, amount numeric(10,2), born date,
                              doc jsonb, uid uuid, note text))");
      exec("CREATE TABLE k (a text, b text, PRIMARY KEY (a, b))");
    } else {
      exec(R"(CREATE TABLE t (id int AUTO_INCREMENT PRIMARY KEY, flag tinyint(1), data varbinary(16),
                              amount decimal(10,2), born date, doc json, uid char(36), note text))");
      exec("CREATE TABLE k (a varchar(20), b varchar(20), PRIMARY KEY (a, b))");
    }
  }

  void TearDown() override {
    // The driver goes first, so its connections to the test database are released before the DROP.
    driver.reset();
    if (auto admin = connect(pg() ? "postgres" : "")) {
      (void)admin->execute(pg() ? "DROP DATABASE IF EXISTS " + kDatabase + " WITH (FORCE)"
                                : "DROP DATABASE IF EXISTS " + kDatabase);
    }
  }

  // Returns null after recording the failure, since a fatal assertion can't be used in a function
  // that returns a value; callers assert on the pointer.
  std::unique_ptr<SqlDriver> connect(const std::string& database) {
    auto params = test::service_connect_params(GetParam(), database);
    auto made = pg() ? connect_postgres(params) : connect_mysql(params);
    EXPECT_TRUE(made) << (made ? "" : made.error().message);
    return made ? std::move(*made) : nullptr;
  }

  // A failed ASSERT leaves only this helper, not the test that called it: the failure is recorded,
  // and the test goes on.
  void exec(const std::string& sql) {
    auto ran = driver->execute(sql);
    ASSERT_TRUE(ran) << ran.error().message << "\n" << sql;
  }

  // One value from the engine's own client.
  std::string client(const std::string& sql) {
    // The flags strip headers, alignment and start-up files, so the output is the bare value.
    // Columns are still separated differently, by | from psql and by a tab from mariadb, and a
    // test that selects several must expect both.
    std::string out;
    if (pg()) {
      out = output_of("env PGPASSWORD=" + shell_quoted(env("PELMAR_PG_PASSWORD", "")) + " psql -X -q -A -t -h " +
                      env("PELMAR_PG_HOST", "127.0.0.1") + " -p " + env("PELMAR_PG_PORT", "5432") + " -U " +
                      env("PELMAR_PG_USER", "postgres") + " -d " + kDatabase + " -c " + shell_quoted(sql));
    } else {
      out = output_of("mariadb -N -B -r -h " + env("PELMAR_MY_HOST", "127.0.0.1") + " -P " +
                      env("PELMAR_MY_PORT", "3306") + " -u " + env("PELMAR_MY_USER", "root") + " -p" +
                      shell_quoted(env("PELMAR_MY_PASSWORD", "")) + " " + kDatabase + " -e " + shell_quoted(sql));
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // The id and amount of every row of t, as [[id, "amount"], ...].
  Json id_amounts(const std::string& table = "t") {
    // Aggregating no rows gives NULL, which coalesce turns into [], so an empty table still
    // parses. The amounts are compared as text to keep their scale: 1 in a numeric(10,2) reads
    // "1.00".
    const std::string text =
        pg() ? client("SELECT coalesce(json_agg(json_build_array(id, amount::text) ORDER BY id), '[]') FROM " + table)
             : client(
                   "SELECT coalesce(JSON_ARRAYAGG(JSON_ARRAY(id, CAST(amount AS CHAR)) ORDER BY id), '[]') "
                   "FROM " +
                   table);
    return Json::parse(text);
  }

  ImportRequest t_request(ImportFormat format, const std::vector<std::string>& columns) {
    return request_by_position("t", format, columns);
  }

  // A new table "fresh" of an id and an amount.
  static NewTable fresh_table() {
    // Both type names are understood by either engine, so the same definition serves PostgreSQL
    // and MariaDB.
    return NewTable{"fresh",
                    {ColumnDef{.name = "id", .data_type = "integer", .is_pk = true},
                     ColumnDef{.name = "amount", .data_type = "numeric(10,2)"}}};
  }

  // Ends every session of the test database but the admin connection's.
  void kill_sessions(SqlDriver& admin) {
    if (pg()) {
      // A single statement ends the sessions; the asking backend is left out so that it can finish
      // its own query.
      EXPECT_TRUE(admin.execute("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + kDatabase +
                                "' AND pid <> pg_backend_pid()"));
      return;
    }
    // MariaDB has no such set-wise function, so the ids are fetched as one comma-separated text
    // and killed one by one. CONNECTION_ID() leaves out the client that asks.
    const std::string ids = client("SELECT GROUP_CONCAT(id) FROM information_schema.processlist WHERE db = '" +
                                   kDatabase + "' AND id <> CONNECTION_ID()");
    std::size_t at = 0;
    while (at < ids.size()) {
      // For "12,15" the first piece ends at 2 and the next starts at 3; the second ends at the
      // text's size, 5, and the start moves on to 6, which ends the loop.
      const std::size_t end = std::min(ids.find(',', at), ids.size());
      (void)admin.execute("KILL " + ids.substr(at, end - at));
      at = end + 1;
    }
  }

  // How many tables of the test database have this name, as the client counts them.
  std::string tables_named(const std::string& name) {
    // The count comes back as text, so tests compare it with "0".
    return client(pg() ? "SELECT count(*) FROM pg_tables WHERE tablename = '" + name + "'"
                       : "SELECT count(*) FROM information_schema.tables WHERE table_schema = '" + kDatabase +
                             "' AND table_name = '" + name + "'");
  }

  ImportHarness harness;
  std::unique_ptr<SqlDriver> driver;
};

// Loads ids 1, 7 and 3, out of order, with each column filled in more than one spelling, then
// inserts a row without an id. The readback is ordered by id, so the file's order doesn't matter
// to the comparison.
TEST_P(ImportOnServer, EveryKindOfValueArrivesAndSerialsGoOnAfterTheMaximum) {
  // The two spellings of bytes, \x00ff and 0xABcd, have to arrive as the bytes 00ff and abcd. The
  // strings "yes" and "off" and the JSON false all have to become flags, and an empty note must
  // stay apart from a null one.
  const auto file = harness.file(
      "rows.ndjson",
      R"({"id":1,"flag":"yes","data":"\\x00ff","amount":1.5,"born":"2024-02-29","doc":{"a": [1]},"uid":"0b7c3e58-2a4f-4c55-9d21-6e4f5b0d7a10","note":"tab\there\nline \\ back \\N ü"}
{"id":7,"flag":false,"data":"0xABcd","amount":"-7","born":null,"doc":"[]","uid":null,"note":""}
{"id":3,"flag":"off","data":null,"amount":"2.25","born":"1999-12-31","doc":null,"uid":"F47AC10B-58CC-4372-A567-0E02B2C3D479","note":null}
)");
  auto request = t_request(ImportFormat::ndjson, {"id", "flag", "data", "amount", "born", "doc", "uid", "note"});
  auto outcome = harness.run(*driver, file, request);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->load.inserted, 3u);
  // PostgreSQL's sequence isn't moved by rows that bring their own ids, so the load has to advance
  // it and says which one it fixed. MariaDB raises AUTO_INCREMENT by itself, and nothing is
  // reported there.
  if (pg()) {
    EXPECT_EQ(outcome->load.method, "COPY FROM STDIN");
    EXPECT_EQ(outcome->load.sequences_fixed, (std::vector<std::string>{"public.t_id_seq"}));
  } else {
    EXPECT_EQ(outcome->load.method, "LOAD DATA LOCAL INFILE from memory");
    EXPECT_TRUE(outcome->load.sequences_fixed.empty());
  }
  // The highest loaded id is 7, so this row must become 8. A sequence left at its start would hand
  // out 1 and collide with the loaded row.
  exec("INSERT INTO t (note) VALUES ('next')");
  const std::string rows =
      pg() ? client(
                 "SELECT json_agg(json_build_object('id', id, 'flag', flag::int, 'data', encode(data, 'hex'), "
                 "'amount', amount::text, 'born', born::text, 'doc', doc::text, 'uid', lower(uid::text), 'note', "
                 "note) ORDER BY id) FROM t")
           : client(
                 "SELECT JSON_ARRAYAGG(JSON_OBJECT('id', id, 'flag', flag, 'data', LOWER(HEX(data)), 'amount', "
                 "CAST(amount AS CHAR), 'born', CAST(born AS CHAR), 'doc', CAST(doc AS CHAR), 'uid', LOWER(uid), "
                 "'note', note) ORDER BY id) FROM t");
  // A document is the file's value: an object the text jsonb prints or, in MariaDB, the text as read; a string a
  // string.
  Json expected = Json::parse(R"([
    {"id":1,"flag":1,"data":"00ff","amount":"1.50","born":"2024-02-29","doc":"{\"a\": [1]}","uid":"0b7c3e58-2a4f-4c55-9d21-6e4f5b0d7a10","note":"tab\there\nline \\ back \\N ü"},
    {"id":3,"flag":0,"data":null,"amount":"2.25","born":"1999-12-31","doc":null,"uid":"f47ac10b-58cc-4372-a567-0e02b2c3d479","note":null},
    {"id":7,"flag":0,"data":"abcd","amount":"-7.00","born":null,"doc":"\"[]\"","uid":null,"note":""},
    {"id":8,"flag":null,"data":null,"amount":null,"born":null,"doc":null,"uid":null,"note":"next"}])");
  // MariaDB stores json as text and shows the document without the space that jsonb prints after
  // the colon.
  if (!pg()) expected[0]["doc"] = R"({"a":[1]})";
  EXPECT_EQ(Json::parse(rows), expected);
}

// Mode × bad-row policy × existing or new table; the file's row 3 holds a
// text for the numeric column, row 4 a field too few.
TEST_P(ImportOnServer, ModesAndPoliciesOnExistingAndNewTables) {
  // Row 3 is refused by the server, for its value; row 4 is refused while the file is read, for
  // its width. The abort cases below therefore name row 4 although row 3 comes first.
  const auto file = harness.file("rows.csv", "id,amount\n1,10\n2,20\n3,abc\n4\n5,50\n");
  struct Case {
    const char* name;
    ImportMode mode;
    ImportErrorPolicy policy;
    bool create;
    // The rows expected afterwards as id_amounts gives them, or null where the table must not
    // exist.
    const char* after;
    std::uint64_t inserted;
    std::uint64_t rejected;
    const char* error;
  };
  // The table starts with ids 1 and 9. A plain insert loses row 1 to the existing key as well as
  // rows 3 and 4, hence 2 inserted and 3 rejected. An upsert overwrites row 1 and a truncate
  // clears it first, so both give 3 and 2. After an aborted truncate the old rows must be back,
  // which shows that the emptying was part of the transaction.
  const Case cases[] = {
      {"insert reject", ImportMode::insert, ImportErrorPolicy::reject, false,
       R"([[1,"1.00"],[2,"20.00"],[5,"50.00"],[9,"9.00"]])", 2, 3, nullptr},
      {"upsert reject", ImportMode::upsert, ImportErrorPolicy::reject, false,
       R"([[1,"10.00"],[2,"20.00"],[5,"50.00"],[9,"9.00"]])", 3, 2, nullptr},
      {"truncate reject", ImportMode::truncate, ImportErrorPolicy::reject, false,
       R"([[1,"10.00"],[2,"20.00"],[5,"50.00"]])", 3, 2, nullptr},
      {"truncate abort", ImportMode::truncate, ImportErrorPolicy::abort, false, R"([[1,"1.00"],[9,"9.00"]])", 0, 0,
       "row 4 has 1 field but the file has 2 columns. Nothing was imported (the transaction was rolled back)."},
      {"upsert abort", ImportMode::upsert, ImportErrorPolicy::abort, false, R"([[1,"1.00"],[9,"9.00"]])", 0, 0,
       "row 4 has 1 field but the file has 2 columns."},
      {"new table reject", ImportMode::insert, ImportErrorPolicy::reject, true,
       R"([[1,"10.00"],[2,"20.00"],[5,"50.00"]])", 3, 2, nullptr},
      {"new table abort", ImportMode::insert, ImportErrorPolicy::abort, true, nullptr, 0, 0,
       "row 4 has 1 field but the file has 2 columns."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the same state: no table "fresh", and t holding only ids 1 and 9.
    exec("DROP TABLE IF EXISTS fresh");
    exec("DELETE FROM t");
    exec("INSERT INTO t (id, amount) VALUES (1, 1), (9, 9)");
    auto request = t_request(ImportFormat::csv, {"id", "amount"});
    request.mode = c.mode;
    request.on_error = c.policy;
    if (c.mode == ImportMode::upsert) request.keys = {"id"};
    std::string table = "t";
    if (c.create) {
      table = "fresh";
      request.create = fresh_table();
    }
    // A reject file left by the case before would otherwise satisfy the checks on its content.
    std::filesystem::remove(harness.reject_path());
    auto outcome = harness.run(*driver, file, request);
    if (c.error) {
      ASSERT_FALSE(outcome);
      // Only the start is compared, since several cases give just the first sentence of the
      // message.
      EXPECT_TRUE(outcome.error().message.starts_with(c.error)) << outcome.error().message;
    } else {
      ASSERT_TRUE(outcome) << outcome.error().message;
      EXPECT_EQ(outcome->load.inserted, c.inserted);
      EXPECT_EQ(outcome->load.rejected, c.rejected);
      EXPECT_EQ(outcome->created, c.create);
      // Row 3's line names the server's refusal, row 4's the width.
      const std::string rejects = read_bytes(harness.reject_path());
      EXPECT_NE(rejects.find("\n3,"), std::string::npos) << rejects;
      EXPECT_NE(rejects.find("abc"), std::string::npos) << rejects;
      // The line holds the row number, the reason, then the row's own fields: 4 for the id and
      // nothing for the missing amount.
      EXPECT_NE(rejects.find("\n4,row 4 has 1 field but the file has 2 columns,4,\n"), std::string::npos) << rejects;
    }
    if (c.after) {
      EXPECT_EQ(id_amounts(table), Json::parse(c.after));
    } else {
      EXPECT_EQ(tables_named("fresh"), "0");
    }
  }
}

// A table the import creates from the preview's types keeps every digit of
// its numbers: long decimals beside an exponent, integers past 64 bits in
// JSON, JSON 1e-400 and a workbook's DECIMAL(65,30) number cells.
TEST_P(ImportOnServer, CreatedTablesKeepEveryDigit) {
  // 35 digits before the point and 30 after it make 65, the most a MariaDB decimal can hold.
  const std::string decimal = "12345678901234567890123456789012345.123456789012345678901234567899";
  // Column A numbers the data rows from 1, so sheet row 2 holds 1, because row 1 is the header.
  // The digits are written into the cell as given, without passing through a double.
  const auto number_cell = [](int row, const std::string& digits) {
    return "<row r=\"" + std::to_string(row) + "\"><c r=\"A" + std::to_string(row) + "\"><v>" +
           std::to_string(row - 1) + "</v></c><c r=\"B" + std::to_string(row) + "\"><v>" + digits + "</v></c></row>";
  };
  const std::string sheet = R"(<row r="1"><c r="A1" t="str"><v>i</v></c><c r="B1" t="str"><v>n</v></c></row>)" +
                            number_cell(2, decimal) + number_cell(3, "0.5");
  // Made empty here to get its path; write_zip then fills it with the few parts a workbook needs.
  const std::filesystem::path book = harness.file("book.xlsx", "");
  write_zip(book,
            {{"xl/workbook.xml", R"(<workbook xmlns:r="r"><sheets><sheet name="S" sheetId="1" r:id="rId1"/></sheets>)"
                                 R"(</workbook>)"},
             {"xl/_rels/workbook.xml.rels",
              R"(<Relationships><Relationship Id="rId1" Target="worksheets/sheet1.xml"/></Relationships>)"},
             {"xl/worksheets/sheet1.xml",
              "<worksheet><dimension ref=\"A1:B3\"/><sheetData>" + sheet + "</sheetData></worksheet>"}});
  struct Case {
    std::string name;
    std::string content;  // none for a file written above
    std::vector<std::string> numbers;
    std::string pg_type;
    std::string mariadb_type;
  };
  // The expected types leave four spare digits before the point. In mixed.csv the longest whole
  // part has 30 digits and the longest fraction 22, so 30 + 4 + 22 gives numeric(56,22). The
  // workbook's 35 + 4 + 30 gives 69, which MariaDB caps at 65. A scale of 400 is beyond a MariaDB
  // decimal, so that column becomes text there.
  const std::vector<Case> cases{
      {"mixed.csv",
       "i,n\n1,1e5\n2,0.1000000000000000000001\n3,123456789012345678901234567890\n",
       {"1e5", "0.1000000000000000000001", "123456789012345678901234567890"},
       "numeric(56,22)",
       "decimal(56,22)"},
      {"big.ndjson",
       "{\"i\":1,\"n\":123456789012345678901234567890}\n{\"i\":2,\"n\":1e-400}\n{\"i\":3,\"n\":18446744073709551616}\n",
       {"123456789012345678901234567890", "1e-400", "18446744073709551616"},
       "numeric(434,400)",
       "varchar(255)"},
      {"book.xlsx", "", {decimal, "0.5"}, "numeric(69,30)", "decimal(65,30)"},
      {"whole.csv", "i,n\n1,3000000000\n2,1.5\n", {"3000000000", "1.5"}, "numeric(15,1)", "decimal(15,1)"},
  };
  const SqlEngine engine = pg() ? SqlEngine::postgres : SqlEngine::mysql;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DROP TABLE IF EXISTS fresh");
    const auto file = c.content.empty() ? book : harness.file(c.name, c.content);
    auto preview = build_import_preview(file, ReadOptions{}, true, engine);
    ASSERT_TRUE(preview) << preview.error().message;
    ImportRequest request = request_by_position("fresh", *preview->options.format, {"i", "n"});
    // The import reads with the options the preview settled on, so the rows are parsed as they
    // were when the types were inferred.
    request.read = preview->options;
    NewTable created{"fresh", {}};
    for (const InferredColumn& column : preview->columns)
      created.columns.push_back(ColumnDef{.name = column.name, .data_type = column.sql_type.value_or("")});
    request.create = created;
    auto outcome = harness.run(*driver, file, request);
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(client(pg() ? "SELECT format_type(atttypid, atttypmod) FROM pg_attribute WHERE attrelid = "
                            "'fresh'::regclass AND attname = 'n'"
                          : "SELECT COLUMN_TYPE FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() "
                            "AND TABLE_NAME = 'fresh' AND COLUMN_NAME = 'n'"),
              pg() ? c.pg_type : c.mariadb_type);
    const std::string stored =
        client(pg() ? "SELECT string_agg(n::text, '|' ORDER BY i) FROM fresh"
                    : "SELECT GROUP_CONCAT(CAST(n AS CHAR) ORDER BY i SEPARATOR '|') FROM fresh");
    // Stored and written numbers are compared by their digits and not as text, because the
    // column's scale pads what the server prints: 0.5 comes back with trailing zeros, and 1e5
    // written out in full.
    std::vector<std::optional<DecimalDigits>> read;
    // The bound includes the text's size so that the last piece is taken too: for "a|b" the pieces
    // start at 0 and 2, and the next start, 4, ends the loop.
    for (std::size_t from = 0; from <= stored.size();) {
      const std::size_t bar = std::min(stored.find('|', from), stored.size());
      read.push_back(decimal_digits(std::string_view(stored).substr(from, bar - from)));
      from = bar + 1;
    }
    std::vector<std::optional<DecimalDigits>> wanted;
    for (const std::string& number : c.numbers) wanted.push_back(decimal_digits(number));
    EXPECT_EQ(read, wanted) << stored;
  }
}

// A nested document keeps its text into a json column, a text column and a created table: numbers past a double's
// digits, a string document's quotes in a json column, escapes as their characters, a repeated key.
TEST_P(ImportOnServer, JsonDocumentsKeepTheirText) {
  exec(std::string("CREATE TABLE docs (id int PRIMARY KEY, j ") + (pg() ? "jsonb" : "json") + ", s text)");
  // Each document goes into the row twice, once for the json column j and once for the text column
  // s, so the two ways of keeping it can be compared.
  const std::vector<std::string> documents = {R"({"n": 12345678901234567890123})", "[1.000000000000000000001, 2.50]",
                                              R"("a string")", R"({"s": "\u00e9"})", R"({"a": 1, "a": 2})"};
  std::string ndjson;
  for (std::size_t at = 0; at < documents.size(); ++at) {
    ndjson += "{\"id\": " + std::to_string(at + 1) + ", \"j\": " + documents[at] + ", \"s\": " + documents[at] + "}\n";
  }
  const auto file = harness.file("docs.ndjson", ndjson);
  auto outcome = harness.run(*driver, file, request_by_position("docs", ImportFormat::ndjson, {"id", "j", "s"}));
  ASSERT_TRUE(outcome) << outcome.error().message;
  const std::string written_text =
      "{\"n\":12345678901234567890123}\n[1.000000000000000000001,2.50]\na "
      "string\n{\"s\":\"\u00e9\"}\n{\"a\":1,\"a\":2}";
  EXPECT_EQ(client("SELECT s FROM docs ORDER BY id"), written_text);
  // jsonb prints its own spacing and keeps only the last of two equal keys, so {"a": 1, "a": 2}
  // reads {"a": 2}. MariaDB's json column is text underneath and shows both keys.
  EXPECT_EQ(client(pg() ? "SELECT j::text FROM docs ORDER BY id" : "SELECT j FROM docs ORDER BY id"),
            pg() ? "{\"n\": 12345678901234567890123}\n[1.000000000000000000001, 2.50]\n\"a string\"\n{\"s\": "
                   "\"\u00e9\"}\n{\"a\": 2}"
                 : "{\"n\":12345678901234567890123}\n[1.000000000000000000001,2.50]\n\"a string\"\n{\"s\":\"\u00e9\"}"
                   "\n{\"a\":1,\"a\":2}");

  // The second half lets the preview choose the column types and imports the same file into a
  // table made from them.
  auto preview = build_import_preview(file, ReadOptions{}, true, pg() ? SqlEngine::postgres : SqlEngine::mysql);
  ASSERT_TRUE(preview) << preview.error().message;
  ImportRequest request = request_by_position("fresh", *preview->options.format, {"id", "j", "s"});
  request.read = preview->options;
  NewTable created{"fresh", {}};
  for (const InferredColumn& column : preview->columns)
    created.columns.push_back(ColumnDef{.name = column.name, .data_type = column.sql_type.value_or("")});
  request.create = created;
  auto made = harness.run(*driver, file, request);
  ASSERT_TRUE(made) << made.error().message;
  // Objects, arrays and a string in one column make it a text one, which holds what the text column s does.
  EXPECT_EQ(client(pg() ? "SELECT j::text FROM fresh ORDER BY id" : "SELECT CAST(j AS CHAR) FROM fresh ORDER BY id"),
            written_text);
}

// 1,048,600 rows go on past the first sheet's 1,048,575 and all come back; 40,000 non-ASCII characters come back
// as Excel's 32,767, which the export and the import both say of the column.
TEST_P(ImportOnServer, AWorkbookPastItsLimitsComesBackWholeOrSaid) {
  // A sheet has 1,048,576 rows and the header takes one of them, so the first holds 1,048,575 rows
  // of data and the remaining 25 go to the second.
  constexpr int kRows = 1048600;
  constexpr std::size_t kLongChars = 40000;
  // The 40,000 characters take 80,000 bytes, more than MariaDB's text can hold, so mediumtext is
  // used: if the export failed to cut them, the length check at the end would show it.
  exec(pg() ? "CREATE TABLE big (id int PRIMARY KEY, note text)"
            : "CREATE TABLE big (id int PRIMARY KEY, note mediumtext) CHARACTER SET utf8mb4");
  std::string long_text;
  // One character of two bytes, so a limit counted in bytes would cut at a different place from
  // one counted in characters.
  for (std::size_t at = 0; at < kLongChars; ++at) long_text += "\xC5\xBC";
  const auto path = harness.file("big.xlsx", "");
  {
    auto writer = XlsxExportWriter::create(path);
    ASSERT_TRUE(writer);
    ASSERT_TRUE((*writer)->begin({{"id", "integer"}, {"note", "text"}}));
    std::vector<Json> row(2);
    for (int id = 1; id <= kRows; ++id) {
      row[0] = id;
      // One long text lies on the first sheet and one on the second, so the count of 2 in the
      // warnings has to cover both sheets.
      row[1] = id == 7 || id == kRows ? Json(long_text) : Json("r" + std::to_string(id));
      ASSERT_TRUE((*writer)->write_row(row));
    }
    ASSERT_TRUE((*writer)->finish());
    EXPECT_EQ((*writer)->warnings(),
              (std::vector<std::string>{
                  "column note: 2 texts longer than Excel's 32,767 characters a cell were cut to that length",
                  "Excel holds 1048575 rows a sheet: the rows go on over 2 sheets, Sheet1 to Sheet2"}));
  }
  auto outcome = harness.run(*driver, path, request_by_position("big", ImportFormat::xlsx, {"id", "note"}));
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->load.inserted, static_cast<std::uint64_t>(kRows));
  EXPECT_EQ(outcome->load.warnings,
            (std::vector<std::string>{"column note: 2 texts were cut to Excel's 32,767 characters when Pelmar wrote "
                                      "this workbook, and are loaded so; export the table as CSV or Parquet to keep "
                                      "every character"}));
  // The sum counts the rows whose note is still "r" followed by their id. The two long ones don't
  // match, which leaves 1,048,600 - 2 = 1,048,598.
  EXPECT_EQ(client("SELECT count(*), min(id), max(id), sum(CASE WHEN note = CONCAT('r', id) THEN 1 ELSE 0 END) FROM "
                   "big"),
            pg() ? "1048600|1|1048600|1048598" : "1048600\t1\t1048600\t1048598");
  EXPECT_EQ(client("SELECT char_length(note) FROM big WHERE id IN (7, 1048600) ORDER BY id"), "32767\n32767");
}

// Only row 2 is bad, but the three rows travel in one batch, so the message gives the range 1–3.
// The row with id 9 was there before and must be the only one left after the rollback.
TEST_P(ImportOnServer, WrongColumnTypeUnderAbortNamesTheRowsWithTheHint) {
  exec("INSERT INTO t (id, amount) VALUES (9, 9)");
  const auto file = harness.file("rows.csv", "id,amount\n1,10\n2,abc\n3,30\n");
  auto outcome = harness.run(*driver, file, t_request(ImportFormat::csv, {"id", "amount"}));
  ASSERT_FALSE(outcome);
  // PostgreSQL's COPY names the column too.
  EXPECT_TRUE(outcome.error().message.starts_with(pg() ? "Rows 1–3, column “amount”: " : "Rows 1–3: "))
      << outcome.error().message;
  EXPECT_TRUE(outcome.error().message.ends_with(" — Nothing was imported (the transaction was rolled back)."));
  EXPECT_EQ(outcome.error().detail, std::string(kRejectHint));
  EXPECT_FALSE(outcome.error().db);
  EXPECT_EQ(id_amounts(), Json::parse(R"([[9,"9.00"]])"));
}

// The server may refuse a row after later batches went out (PostgreSQL's
// load keeps one COPY open); the message still names the refused row's own
// batch of 20,000. A table the import created is dropped again.
TEST_P(ImportOnServer, ARefusedRowInAnyBatchNamesItsBatch) {
  // 45,000 rows make batches of 20,000, 20,000 and 5,000. The expected range follows from the bad
  // line: 20003 lies in 20001–40000, and 45000 in 40001–45000.
  struct Case {
    const char* name;
    int line;  // of the data, from 1
    const char* text;
    const char* rows;
    bool create;
  };
  const Case cases[] = {
      {"a bad value in the first batch", 2, "2,abc", "Rows 1–20000", false},
      {"a bad value in a middle batch", 20003, "20003,abc", "Rows 20001–40000", false},
      {"a bad value in the last row", 45000, "45000,abc", "Rows 40001–45000", false},
      {"a key already in the table", 30000, "9,1", "Rows 20001–40000", false},
      {"a bad value in a middle batch of a new table", 20003, "20003,abc", "Rows 20001–40000", true},
  };
  exec("INSERT INTO t (id, amount) VALUES (9, 9)");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string csv = "id,amount\n";
    for (int line = 1; line <= 45000; ++line) {
      // Good rows get ids from 100001 up, so they collide neither with each other nor with id 9.
      // The case of the taken key is then the only one to meet the existing row.
      csv += line == c.line ? std::string(c.text) : std::to_string(100000 + line) + ",1";
      csv += '\n';
    }
    auto request = t_request(ImportFormat::csv, {"id", "amount"});
    if (c.create) request.create = fresh_table();
    auto outcome = harness.run(*driver, harness.file("rows.csv", csv), request);
    ASSERT_FALSE(outcome);
    // PostgreSQL's COPY names the column of a bad value too.
    const bool bad_value = std::string_view(c.text).ends_with(",abc");
    // A taken key isn't a bad value of one column, so no column is expected in that message, not
    // even from PostgreSQL.
    const std::string rows = std::string(c.rows) + (pg() && bad_value ? ", column “amount”: " : ": ");
    EXPECT_TRUE(outcome.error().message.starts_with(rows)) << outcome.error().message;
    EXPECT_EQ(outcome.error().detail, std::string(kRejectHint));
    EXPECT_EQ(id_amounts(), Json::parse(R"([[9,"9.00"]])"));
    // Checked in each case, though only the last one asks for a new table.
    EXPECT_EQ(tables_named("fresh"), "0");
  }
}

// The planning step's refusals: nothing is written.
TEST_P(ImportOnServer, AMissingTableOrAGeneratedColumnIsRefused) {
  // Each engine gets two computed columns in its own syntax. In MariaDB one is virtual and the
  // other persistent, so both kinds have to be recognised.
  if (pg()) {
    exec(R"(CREATE TABLE g (a integer, twice integer GENERATED ALWAYS AS (a * 2) STORED,
                            thrice integer GENERATED ALWAYS AS (a * 3) STORED))");
  } else {
    exec("CREATE TABLE g (a int, twice int AS (a * 2) VIRTUAL, thrice int AS (a * 3) PERSISTENT)");
  }
  const auto file = harness.file("rows.csv", "a,b\n1,2\n");
  const struct {
    const char* table;
    const char* target;
    const char* message;
  } cases[] = {
      {"missing", "a", "table missing not found (or it has no columns)"},
      {"g", "twice", "column twice is computed: it can't be imported into"},
      {"g", "thrice", "column thrice is computed: it can't be imported into"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // File column a maps to a, which is an ordinary column of g, so the second mapping alone is at
    // fault in the two cases on that table.
    auto outcome =
        harness.run(*driver, file, request_into(c.table, ImportFormat::csv, {map(0, "a"), map(1, c.target)}));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, c.message);
  }
  EXPECT_EQ(client("SELECT count(*) FROM g"), "0");
}

TEST_P(ImportOnServer, UpsertsMeetRowsOfEarlierBatches) {
  std::string csv = "id,amount\n";
  // Exactly one batch of 20,000 rows, so the line "1,2" added below travels alone in the second
  // batch and meets id 1 as written earlier in the same transaction. The count must stay 20,000
  // and the amount must become 2.00.
  for (int id = 1; id <= 20000; ++id) csv += std::to_string(id) + ",1\n";
  csv += "1,2\n";
  const auto file = harness.file("rows.csv", csv);
  auto request = t_request(ImportFormat::csv, {"id", "amount"});
  request.mode = ImportMode::upsert;
  request.keys = {"id"};
  auto outcome = harness.run(*driver, file, request);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(client("SELECT count(*) FROM t"), "20000");
  EXPECT_EQ(
      client(pg() ? "SELECT amount::text FROM t WHERE id = 1" : "SELECT CAST(amount AS CHAR) FROM t WHERE id = 1"),
      "2.00");

  // Every mapped column a key: rows already there stay as they are.
  exec("INSERT INTO k VALUES ('a', 'b')");
  const auto keys_file = harness.file("keys.csv", "a,b\na,b\nc,d\n");
  auto keys_request = request_into("k", ImportFormat::csv, {map(0, "a"), map(1, "b")});
  keys_request.mode = ImportMode::upsert;
  // The keys are named in another order than the table's primary key and the mapping, which
  // mustn't matter. Row a,b is already there and only c,d is new, so k ends with 2 rows.
  keys_request.keys = {"b", "a"};
  auto keys_outcome = harness.run(*driver, keys_file, keys_request);
  ASSERT_TRUE(keys_outcome) << keys_outcome.error().message;
  EXPECT_EQ(client("SELECT count(*) FROM k"), "2");
}

TEST_P(ImportOnServer, KilledSessionMidLoadLeavesTheTableAsItWas) {
  exec("INSERT INTO t (id, amount) VALUES (9, 9)");
  const auto file = harness.file("rows.csv", "id,amount\n1,1\n2,2\n");
  auto admin = connect(pg() ? "postgres" : "");
  ASSERT_TRUE(admin);
  // Runs on each progress report and kills the sessions once the load has begun. It returns false
  // because it must not ask for a cancel, which would give a different error.
  const auto kill_others = [&](const Json& progress) {
    if (progress["phase"] == "loading") kill_sessions(*admin);
    return false;
  };
  auto outcome = harness.run(*driver, file, t_request(ImportFormat::csv, {"id", "amount"}), kill_others);
  ASSERT_FALSE(outcome);
  // The rollback can't be sent over a dead connection, so the message has to say that it failed as
  // well. The server undoes the open transaction itself when the session ends, which the check on
  // the rows confirms.
  EXPECT_NE(outcome.error().message.find(" — and the rollback failed too ("), std::string::npos)
      << outcome.error().message;
  EXPECT_TRUE(outcome.error().message.ends_with("); the session was discarded.")) << outcome.error().message;
  EXPECT_EQ(id_amounts(), Json::parse(R"([[9,"9.00"]])"));
  // The next import gets a working session.
  auto again = harness.run(*driver, file, t_request(ImportFormat::csv, {"id", "amount"}));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(id_amounts(), Json::parse(R"([[1,"1.00"],[2,"2.00"],[9,"9.00"]])"));
}

// A cancel while the loader waits for a batch, between single-row retries,
// and while the server runs a statement (the batch's or a retried row's,
// held by a trigger that sleeps on one id) rolls everything back.
TEST_P(ImportOnServer, CancelWhileWaitingRetryingOrWhileTheServerWorksRollsBack) {
  exec("INSERT INTO t (id, amount) VALUES (9, 9)");
  const auto file = harness.file("rows.csv", "id,amount\n2,2\n3,abc\n4,4\n5,5\n");
  // A case cancels in one of two ways: by a condition on the progress report, or, with a slow_id,
  // by a timer while the server sleeps and no report would come.
  struct Case {
    const char* name;
    ImportErrorPolicy policy;
    int slow_id;  // 0: no trigger
    CancelWhen cancel_when;
  };
  // Id 2 is the first row, so the batch itself hangs on it. Id 5 comes after the bad row 3, so
  // under the reject policy it is the single-row retries that reach it.
  const Case cases[] = {
      {"while the loader waits", ImportErrorPolicy::abort, 0, [](const Json& p) { return p["phase"] == "loading"; }},
      {"between single-row retries", ImportErrorPolicy::reject, 0, [](const Json& p) { return p["rejected"] == 1; }},
      {"while the server runs the batch", ImportErrorPolicy::abort, 2, {}},
      {"while the server runs a retried row", ImportErrorPolicy::reject, 5, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.slow_id != 0) {
      const std::string id = std::to_string(c.slow_id);
      if (pg()) {
        // Replaced rather than created, because dropping the trigger after a case leaves its
        // function behind for the next one to meet.
        exec("CREATE OR REPLACE FUNCTION slow() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF NEW.id = " + id +
             " THEN PERFORM pg_sleep(30); END IF; RETURN NEW; END $$");
        exec("CREATE TRIGGER slow BEFORE INSERT ON t FOR EACH ROW EXECUTE FUNCTION slow()");
      } else {
        // MariaDB needs no function for this: assigning to a user variable is enough to make the
        // trigger call SLEEP for the chosen id.
        exec("CREATE TRIGGER slow BEFORE INSERT ON t FOR EACH ROW SET @slept = IF(NEW.id = " + id + ", SLEEP(30), 0)");
      }
      // Half a second gives the load time to reach the sleeping statement before the cancel
      // arrives.
      harness.cancel_after = std::chrono::milliseconds(500);
    }
    auto request = t_request(ImportFormat::csv, {"id", "amount"});
    request.on_error = c.policy;
    const auto started = std::chrono::steady_clock::now();
    auto outcome = harness.run(*driver, file, request, c.cancel_when);
    // Cleared so that the timer doesn't cancel later imports, such as the one at the end that has
    // to succeed.
    harness.cancel_after.reset();
    if (c.slow_id != 0) exec(pg() ? "DROP TRIGGER slow ON t" : "DROP TRIGGER slow");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, "Cancelled. Nothing was imported (the transaction was rolled back).");
    EXPECT_EQ(outcome.error().kind, ErrorKind::queryError);
    if (c.slow_id != 0) {
      // The trigger sleeps for 30 seconds, so ending within 20 shows that the statement was
      // interrupted and not waited out.
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    }
    EXPECT_EQ(id_amounts(), Json::parse(R"([[9,"9.00"]])"));
  }
  // The interrupted sessions went back clean: the next load commits.
  auto again = harness.run(*driver, harness.file("good.csv", "id,amount\n1,1\n"),
                           t_request(ImportFormat::csv, {"id", "amount"}));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(id_amounts(), Json::parse(R"([[1,"1.00"],[9,"9.00"]])"));
}

// The server speaks during the load's one COPY without failing it: every
// row still arrives, and a refused row still names its batch.
TEST_P(ImportOnServer, NoticesDuringTheLoadLoseNoRow) {
  if (!pg()) GTEST_SKIP() << "a PostgreSQL COPY";
  // One notice per 10,000 ids: 45,000 rows raise four of them, at 10000, 20000, 30000 and 40000.
  exec(R"(CREATE FUNCTION tell() RETURNS trigger LANGUAGE plpgsql AS $$
          BEGIN IF NEW.id % 10000 = 0 THEN RAISE NOTICE 'row %', NEW.id; END IF; RETURN NEW; END $$)");
  exec("CREATE TRIGGER tell BEFORE INSERT ON t FOR EACH ROW EXECUTE FUNCTION tell()");
  struct Case {
    const char* name;
    int bad_line;  // 0: none
    const char* rows;
  };
  for (const Case& c :
       {Case{"every row good", 0, nullptr}, Case{"a bad value after notices", 30003, "Rows 20001–40000"}}) {
    SCOPED_TRACE(c.name);
    std::string csv = "id,amount\n";
    for (int line = 1; line <= 45000; ++line) csv += std::to_string(line) + (line == c.bad_line ? ",abc\n" : ",1\n");
    auto outcome = harness.run(*driver, harness.file("rows.csv", csv), t_request(ImportFormat::csv, {"id", "amount"}));
    if (c.rows == nullptr) {
      ASSERT_TRUE(outcome) << outcome.error().message;
      EXPECT_EQ(outcome->load.inserted, 45000u);
      // The ids 1 to 45,000 add up to 45000 × 45001 / 2 = 1,012,522,500, so a lost or doubled row
      // would show even if the count happened to agree.
      EXPECT_EQ(client("SELECT count(*) || ' ' || sum(id) FROM t"), "45000 1012522500");
      // The second case sends the same ids again and expects an empty table after its failure.
      exec("TRUNCATE t");
    } else {
      ASSERT_FALSE(outcome);
      const std::string rows = std::string(c.rows) + (pg() ? ", column “amount”: " : ": ");
      EXPECT_TRUE(outcome.error().message.starts_with(rows)) << outcome.error().message;
      EXPECT_EQ(client("SELECT count(*) FROM t"), "0");
    }
  }
}

// The commit fails on a deferred foreign key (PostgreSQL; MariaDB checks
// keys at once) or because the session was killed just before it.
TEST_P(ImportOnServer, FailedCommitKeepsNothing) {
  exec(pg() ? "CREATE TABLE parent (id integer PRIMARY KEY)" : "CREATE TABLE parent (id int PRIMARY KEY)");
  // The parent table stays empty, so parent_id 42 refers to nothing. Because the constraint is
  // deferred, PostgreSQL accepts the row during the load and objects only at the commit.
  exec(pg() ? "CREATE TABLE child (id integer, parent_id integer REFERENCES parent (id) DEFERRABLE INITIALLY DEFERRED)"
            : "CREATE TABLE child (id int, parent_id int)");
  auto admin = connect(pg() ? "postgres" : "");
  ASSERT_TRUE(admin);
  struct Case {
    const char* name;
    bool kill;
    bool pg_only;
  };
  for (const Case& c : {Case{"a deferred foreign key", false, true}, Case{"the session killed", true, false}}) {
    if (c.pg_only && !pg()) continue;
    SCOPED_TRACE(c.name);
    const auto file = harness.file("rows.csv", "id,parent_id\n1,42\n");
    // The kill waits for the "committing" phase, when the rows have already been sent, so it is
    // the commit that fails and not the load.
    const auto kill_before_commit = [&](const Json& progress) {
      if (c.kill && progress["phase"] == "committing") kill_sessions(*admin);
      return false;
    };
    auto outcome = harness.run(*driver, file, request_by_position("child", ImportFormat::csv, {"id", "parent_id"}),
                               kill_before_commit);
    ASSERT_FALSE(outcome);
    // Both causes must lead to the same wording, although one is a refusal by the server and the
    // other a lost connection.
    EXPECT_TRUE(outcome.error().message.starts_with("The import couldn't be committed: ")) << outcome.error().message;
    EXPECT_TRUE(outcome.error().message.ends_with(" — Nothing was imported (the transaction was rolled back)."));
    EXPECT_FALSE(outcome.error().db);
    EXPECT_EQ(client("SELECT count(*) FROM child"), "0");
  }
}

// The literal doubles backslashes only where the server reads them as escapes.
TEST_P(ImportOnServer, BackslashesSurviveNoBackslashEscapes) {
  if (pg()) GTEST_SKIP() << "a MySQL session setting";
  const auto file = harness.file("rows.csv", "id,note\n1,a\\b\\\\c\\'d\n");
  auto request = t_request(ImportFormat::csv, {"id", "note"});
  // The load is put together by hand here instead of through the harness, because the sql_mode has
  // to be changed on the very session that bulk_load will use.
  auto source = read_import_rows(file, request.read);
  ASSERT_TRUE(source);
  auto plan = plan_bulk_load(*driver, {"id", "note"}, TableInfo{std::nullopt, "t", TableKind::table});
  ASSERT_TRUE(plan);
  auto session = driver->open_session();
  ASSERT_TRUE(session);
  auto write = (*session)->prepare_write();
  ASSERT_TRUE(write);
  ASSERT_TRUE(std::get<MysqlConnection*>(write->connection)
                  ->exec("SET SESSION sql_mode = CONCAT(@@sql_mode, ',NO_BACKSLASH_ESCAPES')"));
  (*session)->set_flag();
  auto tracker = detached_job_context();
  // The source's two columns go to id and note in order, in batches of 100 rows, with a cancel
  // token that nobody triggers.
  auto loaded = bulk_load(**session, *plan, ImportLoadOptions{},
                          run_bulk_blocking(harness.runtime(), std::move(*source), {0, 1}, 100, CancelToken()),
                          *tracker, SqlEngine::mysql);
  ASSERT_TRUE(loaded) << loaded.error().message;
  // Read as hex so that neither the client's output nor the shell can add or drop a backslash: 5C
  // is one backslash and 27 the quote.
  EXPECT_EQ(client("SELECT HEX(note) FROM t"), "615C625C5C635C2764");  // a\b\\c\'d
}

// Through logins whose init_connect sets names, a lax or quoting sql_mode or
// the old TIMESTAMP defaults, each against the login that sets nothing: a
// key 0 stays 0, 4-byte text arrives whole, a value the server can't hold
// (too long, out of range, no such day) is refused naming its column, and
// one it rounds is said with its column.
TEST_P(ImportOnServer, ImportsHoldUnderTheLoginsOwnSettings) {
  if (pg()) GTEST_SKIP() << "MariaDB logins' settings";
  auto admin = connect("");
  ASSERT_TRUE(admin);
  for (const std::string& statement : test::my_settings_set_up_statements()) ASSERT_TRUE(admin->execute(statement));
  // Set explicitly so that the four-byte character below fits, whatever character set the database
  // was created with.
  exec("ALTER TABLE t MODIFY note text CHARACTER SET utf8mb4");
  // MariaDB normally takes a 0 in an AUTO_INCREMENT column as a request for the next number, so
  // this row shows whether the load turns that off. The second note ends in a character of four
  // UTF-8 bytes, which a connection set to a three-byte character set would lose.
  const auto kept = harness.file("kept.csv", "id,amount,note\n0,5,anonymous\n1,6,clef \xF0\x9D\x84\x9E\n");
  // The column has two decimals, so 1.239 can't be kept whole: it is rounded, and the import
  // succeeds with a warning.
  const auto rounded = harness.file("rounded.csv", "id,amount\n7,1.239\n");
  // Values a lax mode would store cut, clamped or zeroed.
  struct Changed {
    std::string column;
    std::string value;
  };
  // 40 characters for a char(36), 300 for a tinyint that ends at 127, and a day that February
  // doesn't have.
  const std::vector<Changed> changed = {
      {"uid", "0123456789012345678901234567890123456789"}, {"flag", "300"}, {"born", "2024-02-30"}};
  for (const test::MySettingsLogin& login : test::my_settings_logins()) {
    SCOPED_TRACE(std::string(login.user));
    // Ids 0, 1 and 7 are imported again for each login, so the rows of the one before have to go.
    exec("DELETE FROM t");
    auto made =
        connect_mysql(test::my_settings_params(test::service_connect_params(Engine::mysql, kDatabase), login.user));
    ASSERT_TRUE(made) << made.error().message;
    SqlDriver& as_login = **made;

    auto outcome = harness.run(as_login, kept, t_request(ImportFormat::csv, {"id", "amount", "note"}));
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(id_amounts(), Json::parse(R"([[0,"5.00"],[1,"6.00"]])"));
    // The bytes of "clef " followed by F09D849E, the four-byte character unchanged.
    EXPECT_EQ(client("SELECT HEX(note) FROM t WHERE id = 1"), "636C656620F09D849E");

    outcome = harness.run(as_login, rounded, t_request(ImportFormat::csv, {"id", "amount"}));
    ASSERT_TRUE(outcome) << outcome.error().message;
    const std::vector<std::string>& warnings = outcome->load.warnings;
    // The warning must name the column as well as the change. It is searched for among the
    // warnings, without fixing how many there are or in which order.
    EXPECT_TRUE(std::ranges::any_of(warnings, [](const std::string& text) {
      return text.find("changed a value") != std::string::npos && text.find("'amount'") != std::string::npos;
    })) << Json(warnings).dump();

    for (const Changed& value : changed) {
      SCOPED_TRACE(value.column);
      // Id 8 appears in no other file of this test, so a count of 0 shows that the refused row
      // wasn't stored in some changed form.
      const auto file = harness.file(value.column + ".csv", "id," + value.column + "\n8," + value.value + "\n");
      outcome = harness.run(as_login, file, t_request(ImportFormat::csv, {"id", value.column}));
      ASSERT_FALSE(outcome);
      EXPECT_NE(outcome.error().message.find(value.column), std::string::npos) << outcome.error().message;
      EXPECT_EQ(client("SELECT COUNT(*) FROM t WHERE id = 8"), "0");
    }
  }
}

// A shape's WKT, as Pelmar's files write it, lands as that shape with its SRID.
TEST_P(ImportOnServer, ShapesArriveFromTheirWkt) {
  if (pg()) GTEST_SKIP() << "MariaDB's shapes";
  exec("CREATE TABLE shapes (id int PRIMARY KEY, g geometry, p point)");
  // A shape with the SRID= prefix gets that number, and one without it gets 0. The collection is
  // quoted because its WKT contains commas, which would otherwise split the CSV field.
  const auto file = harness.file("shapes.csv",
                                 "id,g,p\n1,POINT(1 2),SRID=4326;POINT(-0.5 3)\n"
                                 "2,\"GEOMETRYCOLLECTION(LINESTRING(0 0,1.5 -2),MULTIPOINT(1 1,2 2))\",POINT(0 0)\n");
  auto outcome = harness.run(*driver, file, request_by_position("shapes", ImportFormat::csv, {"id", "g", "p"}));
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->load.inserted, 2u);
  // The text and the SRID are read back separately, because ST_AsText leaves the SRID out.
  EXPECT_EQ(client("SELECT GROUP_CONCAT(id, ' ', ST_AsText(g), ' ', ST_SRID(g), ' ', ST_AsText(p), ' ', ST_SRID(p) "
                   "ORDER BY id SEPARATOR '; ') FROM shapes"),
            "1 POINT(1 2) 0 POINT(-0.5 3) 4326; "
            "2 GEOMETRYCOLLECTION(LINESTRING(0 0,1.5 -2),MULTIPOINT(1 1,2 2)) 0 POINT(0 0) 0");
}

// The suffix makes the engine visible in the test's name, so one engine's tests can be chosen with
// a filter. Engine::mysql is shown as MariaDb, after the server these tests talk to.
INSTANTIATE_TEST_SUITE_P(Engines, ImportOnServer, ::testing::Values(Engine::postgres, Engine::mysql),
                         [](const auto& info) { return info.param == Engine::postgres ? "Postgres" : "MariaDb"; });

}  // namespace import_job_services_test
}  // namespace pelmar::import_job_testing
