// Where one person's data lives, on a SQLite file: counts along child links
// with the key bound, the refusals of a start row, the link and table
// limits, the row cap, ON DELETE rules, hidden and assumed-only links, and
// the personal-data columns of the tables reached.
#include <fmt/format.h>

#include <cstdlib>
#include <fstream>

#include "datamap/ids.hpp"
#include "datamap_cmd/datamap_cmd_test_support.hpp"
#include "datamap_cmd/deletion_plan.hpp"
#include "datamap_cmd/logged_driver_test_support.hpp"
#include "datamap_cmd/subject.hpp"
#include "drivers/sqlite/sqlite_test_support.hpp"

namespace pelmar::datamap_cmd_test::subject_sqlite {

// Customer 77001 is the subject in most tests and 77002 the one whose rows must stay. Orders 1 and
// 2 are 77001's, so order_items 1 to 3 follow and item 4, on order 3, doesn't. The tables c1 to c7
// form a chain of one row each, one link longer than kSubjectMaxLinks. The other tables each bring
// one feature: an ON DELETE rule, a link to itself, a column matching the redact pattern, a
// customer_id with no declared key. The key is a number that turns up nowhere else, so a search
// for it in the SQL shows whether it was written out instead of bound.
constexpr std::string_view kFixture = R"sql(
CREATE TABLE customers (id INTEGER PRIMARY KEY, email TEXT, code TEXT UNIQUE, secret_note TEXT);
CREATE TABLE orders (id INTEGER PRIMARY KEY, customer_id INTEGER REFERENCES customers(id) ON DELETE CASCADE);
CREATE TABLE order_items (id INTEGER PRIMARY KEY, order_id INTEGER REFERENCES orders(id));
CREATE TABLE addresses (id INTEGER PRIMARY KEY, customer_id INTEGER REFERENCES customers(id) ON DELETE SET NULL,
  street TEXT);
CREATE TABLE vault (id INTEGER PRIMARY KEY, customer_id INTEGER REFERENCES customers(id), secret_pin TEXT);
CREATE TABLE guesses (id INTEGER PRIMARY KEY, customer_id INTEGER);
CREATE TABLE replies (id INTEGER PRIMARY KEY, parent_id INTEGER REFERENCES replies(id),
  customer_id INTEGER REFERENCES customers(id));
CREATE TABLE c1 (id INTEGER PRIMARY KEY, up INTEGER REFERENCES customers(id));
CREATE TABLE c2 (id INTEGER PRIMARY KEY, up INTEGER REFERENCES c1(id));
CREATE TABLE c3 (id INTEGER PRIMARY KEY, up INTEGER REFERENCES c2(id));
CREATE TABLE c4 (id INTEGER PRIMARY KEY, up INTEGER REFERENCES c3(id));
CREATE TABLE c5 (id INTEGER PRIMARY KEY, up INTEGER REFERENCES c4(id));
CREATE TABLE c6 (id INTEGER PRIMARY KEY, up INTEGER REFERENCES c5(id));
CREATE TABLE c7 (id INTEGER PRIMARY KEY, up INTEGER REFERENCES c6(id));
CREATE TABLE staff (id INTEGER PRIMARY KEY, reports_to INTEGER REFERENCES staff(id));
CREATE VIEW v_customers AS SELECT id FROM customers;
INSERT INTO customers VALUES (77001, 'ada@example.org', 'K-77001', 'n'), (77002, 'bo@example.org', 'K-77002', 'n');
INSERT INTO orders VALUES (1, 77001), (2, 77001), (3, 77002);
INSERT INTO order_items VALUES (1, 1), (2, 1), (3, 2), (4, 3);
INSERT INTO addresses VALUES (1, 77001, 'x'), (2, 77002, 'y');
INSERT INTO replies VALUES (1, NULL, 77001), (2, 1, 77001);
INSERT INTO c1 VALUES (1, 77001); INSERT INTO c2 VALUES (1, 1); INSERT INTO c3 VALUES (1, 1);
INSERT INTO staff VALUES (1, NULL), (2, 1);
INSERT INTO c4 VALUES (1, 1); INSERT INTO c5 VALUES (1, 1); INSERT INTO c6 VALUES (1, 1); INSERT INTO c7 VALUES (1, 1);
)sql";

// Builds the id with no schema and the kind fixed to table. A view's name passed here therefore
// gives an id the map doesn't hold, which the refusal test uses with v_customers.
std::string table_id(std::string_view name) { return node_id(NodeKind::table, std::nullopt, name); }

Json start(std::string_view table, const KeyPairs& key) { return start_json(table_id(table), key); }

// Holds the SQLite file and its saved profile, but leaves connecting to the test. Tests that need
// more tables or rows call run_sql() before connect(), so that the schema is complete when the
// commands first read it; a change to the schema after that needs a refresh of the graph.
class SubjectOnSqlite : public DatamapCommandsFixture {
 protected:
  // Runs after both data members are set, so `database` already refers to the path of `file`. The
  // profile has to be saved before connect(), which goes by its id "lite".
  SubjectOnSqlite() {
    sqlite_testing::write_fixture(database, kFixture);
    auto lite = profile("lite", "File", Engine::sqlite);
    lite.database = database.string();
    // Matches customers.secret_note and vault.secret_pin. vault is then left unread and named in
    // notChecked, while customers, as the subject's own table, is still counted.
    lite.assistant.redact = {"secret_*"};
    save_profiles({lite});
  }
  // Connects through the logging driver, so that a test can go through file.statements()
  // afterwards and look at the SQL that was sent.
  void connect() { connect_driver("lite", file.logged()); }
  void run_sql(std::string_view sql) { file.run(sql); }
  // Indexes the report's steps by node id, which loses their order; a test that cares about order
  // reads report["tables"] itself. Looking up a missing table with [] adds a null entry instead of
  // failing, so check contains() first where absence matters.
  std::map<std::string, Json> tables_of(const Json& report) {
    std::map<std::string, Json> tables;
    for (const Json& step : report["tables"]) tables[step["node"].get<std::string>()] = step;
    return tables;
  }

  LoggedSqliteFile file{"subject.db"};
  // Bound to a member of `file`, so `file` must stay declared above it: members are initialised in
  // the order of declaration.
  const std::filesystem::path& database = file.path;
};

// Takes one report for 77001 and checks it from several sides: counts, path lengths, delete rules,
// what was left out, the personal-data columns, and last the text of the statements that produced
// it.
TEST_F(SubjectOnSqlite, CountsAlongChildLinksWithTheKeyBound) {
  connect();
  const Json report = body("datamap_subject", {{"id", "lite"}, {"start", start("customers", {{"id", Json(77001)}})}});
  ASSERT_TRUE(report.is_object()) << report;
  std::map<std::string, Json> tables = tables_of(report);
  // `links` is the length of the step's path, 0 for the subject's own table. `on_delete` is Json
  // so that it can be null there, as no link leads to that table.
  struct Case {
    std::string table;
    int count;
    std::size_t links;
    Json on_delete;
  };
  // order_items is 3 because items 1 and 2 are on order 1 and item 3 on order 2, both 77001's.
  // replies is 2 at one link: both rows name the customer directly, whatever their parent. c6 sits
  // at exactly 6 links, the last distance still counted. A key declared without an ON DELETE
  // clause reads as NO ACTION in SQLite.
  const std::vector<Case> cases = {
      {"customers", 1, 0, nullptr},    {"orders", 2, 1, "CASCADE"},    {"order_items", 3, 2, "NO ACTION"},
      {"addresses", 1, 1, "SET NULL"}, {"replies", 2, 1, "NO ACTION"}, {"c1", 1, 1, "NO ACTION"},
      {"c6", 1, 6, "NO ACTION"},
  };
  for (const Case& c : cases) {
    // Must stop the test before the [] below, which would add an empty entry and turn a missing
    // table into a confusing mismatch of values. The contains() checks after the loop also count
    // on no such entry having been added.
    ASSERT_TRUE(tables.contains(table_id(c.table))) << c.table << report.dump();
    const Json& step = tables[table_id(c.table)];
    EXPECT_EQ(step["count"], c.count) << c.table;
    EXPECT_EQ(step["capped"], false) << c.table;
    EXPECT_EQ(step["path"].size(), c.links) << c.table;
    EXPECT_EQ(step["onDelete"], c.on_delete) << c.table;
  }
  EXPECT_EQ(report["tables"][0]["node"], table_id("customers")) << "the subject's table first";
  // A table that isn't counted has to be absent from the steps, not present with a count of 0: a 0
  // would say that the person has no rows there. The reason goes to notChecked instead, as the
  // next checks show.
  EXPECT_FALSE(tables.contains(table_id("c7")));
  EXPECT_FALSE(tables.contains(table_id("vault")));
  const std::vector<std::string> notes = report["notChecked"];
  EXPECT_NE(std::ranges::find(notes, "c7: more than 6 links away"), notes.end()) << report["notChecked"];
  EXPECT_NE(std::ranges::find(notes, "vault: it has columns hidden from the assistant, so it isn't read"), notes.end());
  // Compares the whole list, so a further column of customers showing up here, secret_note among
  // them, fails the test as well.
  EXPECT_EQ(tables[table_id("customers")]["piiColumns"], Json::parse(R"([["email", "email"]])"));
  EXPECT_EQ(tables[table_id("addresses")]["piiColumns"], Json::parse(R"([["street", "postal address"]])"));

  // Two rules hold for the statements sent: the key's value goes as a parameter and isn't part of
  // the text, and the name of a hidden column isn't written, even for a table that is counted. The
  // search for 77001 also catches the code K-77001.
  for (const std::string& sql : file.statements()) {
    EXPECT_EQ(sql.find("77001"), std::string::npos) << sql;
    EXPECT_EQ(sql.find("secret_"), std::string::npos) << sql;
  }
}

// A start row has to name one person through a full key. The cases go through the ways this can
// fail, each with its own sentence, followed by two starts that are accepted.
TEST_F(SubjectOnSqlite, RefusesAStartThatIdentifiesNobody) {
  connect();
  struct Case {
    Json start;
    std::string message;
  };
  // The expected texts tell apart cases that look alike: secret_note exists but is hidden, nope
  // doesn't exist, and email exists and can be read but no key covers it, so it could match
  // several people.
  const std::vector<Case> cases = {
      {start("v_customers", {{"id", Json(1)}}), "That table isn't in this database's map."},
      {start("customers", {}), "Give the subject's key: every column of its primary (or a unique) key."},
      {start("customers", {{"secret_note", Json("n")}}),
       "secret_note is a hidden column: it can't identify a person here."},
      {start("customers", {{"nope", Json(1)}}), "nope isn't a column of customers that can be used here."},
      {start("customers", {{"id", Json(nullptr)}}), "id is NULL: a NULL key identifies nobody."},
      {start("customers", {{"email", Json("ada@example.org")}}), "Give every column of a key of customers."},
  };
  for (const Case& c : cases)
    EXPECT_EQ(answer("datamap_subject", {{"id", "lite"}, {"start", c.start}}), "error: " + c.message) << c.start;
  // customers.code is declared UNIQUE, so it serves as well as the primary key. The order counted
  // is order 3, the one row of 77002, reached although the link from orders goes through
  // customers.id and not through code.
  const Json by_code =
      body("datamap_subject", {{"id", "lite"}, {"start", start("customers", {{"code", Json("K-77002")}})}});
  EXPECT_EQ(tables_of(by_code)[table_id("orders")]["count"], 1) << "a unique key identifies the row too";
  // A well-formed key that matches no row isn't refused: the report comes back with counts of 0.
  // Here "x" is compared with an INTEGER column in SQLite, which finds nothing.
  const Json nobody = body("datamap_subject", {{"id", "lite"}, {"start", start("customers", {{"id", Json("x")}})}});
  for (const Json& step : nobody["tables"]) EXPECT_EQ(step["count"], 0) << step;
}

// Both limits are reached with one subject: more rows in orders than kSubjectRowCap, and more
// tables pointing at customers than kSubjectTableCap.
TEST_F(SubjectOnSqlite, CapsRowsAndTables) {
  // The recursion yields i from 1 to 100001, so the new ids run from 1001 to 101001 and don't meet
  // the fixture's 1 to 3. With order 3, customer 77002 then has 100002 orders, just past the cap
  // of 100000.
  run_sql(R"sql(
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100001)
INSERT INTO orders SELECT 1000 + i, 77002 FROM n;
)sql");
  // Adds w00 to w59, each one link from customers. Together with the subject's table and the
  // fixture's own tables, that is more than the 60 a report takes.
  std::string wide;
  for (int i = 0; i < 60; ++i)
    wide += fmt::format("CREATE TABLE w{:02} (id INTEGER PRIMARY KEY, up INTEGER REFERENCES customers(id));", i);
  run_sql(wide);
  connect();
  const Json report = body("datamap_subject", {{"id", "lite"}, {"start", start("customers", {{"id", Json(77002)}})}});
  std::map<std::string, Json> tables = tables_of(report);
  // A capped count reads as the cap itself and not as the cap plus one or the true number, so
  // `capped` is what tells "at least this many" from an exact 100000.
  EXPECT_EQ(tables[table_id("orders")]["count"], 100000);
  EXPECT_EQ(tables[table_id("orders")]["capped"], true);
  // The 60 includes the subject's own table, so at most 59 others are counted beside it.
  EXPECT_EQ(report["tables"].size(), 60U);
  const std::vector<std::string> notes = report["notChecked"];
  // Looks for the ending only, so the test doesn't depend on which tables the walk happens to
  // leave past the cap.
  EXPECT_TRUE(std::ranges::any_of(notes, [](const std::string& n) { return n.ends_with(": past the 60-table cap"); }))
      << report["notChecked"];
}

// Rows of a table that point at the person's through a link to itself: another's (a manager's reports) are counted
// and keep their row with the reference cleared; the person's own (a reply to the person's reply) go with them.
TEST_F(SubjectOnSqlite, ALinkToItselfIsCountedAndCleared) {
  connect();
  // `named` is kept apart from `note` because the case that expects no note still needs a table
  // name to search for.
  struct Case {
    Json start;
    std::string note;     // in the report, or empty for none naming the table
    std::string named;    // the table's name in notes
    std::string written;  // a statement of the plan
  };
  // staff 2 reports to staff 1 and is a person of their own, so for staff 1 the report counts one
  // row of others and the plan clears reports_to. Reply 2 answers reply 1, but both name customer
  // 77001: nobody else's row is involved, so there is no note and the rows are deleted.
  const std::vector<Case> cases = {
      {start("staff", {{"id", Json(1)}}), "staff: 1 row(s) of others point at the person's rows through reports_to",
       "staff", "UPDATE \"staff\" SET \"reports_to\" = NULL WHERE "},
      {start("customers", {{"id", Json(77001)}}), "", "replies", "DELETE FROM \"replies\" WHERE "},
  };
  for (const Case& c : cases) {
    const Json report = body("datamap_subject", {{"id", "lite"}, {"start", c.start}});
    ASSERT_TRUE(report.is_object()) << report;
    const std::vector<std::string> notes = report["notChecked"];
    if (c.note.empty()) {
      EXPECT_TRUE(std::ranges::none_of(notes, [&](const std::string& n) { return n.starts_with(c.named + ":"); }))
          << report["notChecked"];
    } else {
      EXPECT_NE(std::ranges::find(notes, c.note), notes.end()) << report["notChecked"];
    }
    const Json plan = body("datamap_deletion_plan", {{"id", "lite"}, {"start", c.start}});
    ASSERT_TRUE(plan.is_string()) << plan;
    const std::string script = plan.get<std::string>();
    // The plan and the report come from separate commands, so this ties them together: the number
    // in the plan's comment has to equal the length of the report's notChecked.
    EXPECT_NE(script.find(fmt::format("-- {} table(s) were not checked", notes.size())), std::string::npos) << script;
    EXPECT_NE(script.find(c.written), std::string::npos) << script;
  }
}

// Opens a connection of its own on each call, so it reads what is stored in the file and not the
// state of another session. The at() calls throw if the query returns no row.
std::int64_t count_in(const std::filesystem::path& database, const std::string& sql) {
  auto driver = sqlite_testing::connect_driver(database.string());
  auto session = sqlite_testing::open_session(*driver);
  return sqlite_testing::must_query(*session, sql).rows.at(0).at(0).get<std::int64_t>();
}

// Goes from the text of the plan to its effect. First a table the plan can't write holds the
// customer back; with that table gone, the script is checked as text, run by the sqlite3 shell on
// a copy, run again on copies whose data has changed, and last run by the program's own runner.
// The original file is only read from the copying on, so each stage starts from the same rows.
TEST_F(SubjectOnSqlite, DeletionPlanDeletesExactlyTheSubjectsRowsWhenRunElsewhere) {
  // The first name has a line break, which would end a "--" comment early and let the rest of the
  // name run as SQL, so the plan shows it as bad?name and writes no statement for it. The second
  // has comment marks but no control character: inside a line comment and a quoted name they mean
  // nothing, so that table is handled like the others.
  run_sql(
      "CREATE TABLE \"bad\nname\" (id INTEGER PRIMARY KEY, customer_id INTEGER REFERENCES customers(id));"
      "INSERT INTO \"bad\nname\" VALUES (1, 77001);"
      "CREATE TABLE \"x*/--y\" (id INTEGER PRIMARY KEY, customer_id INTEGER REFERENCES customers(id));"
      "INSERT INTO \"x*/--y\" VALUES (1, 77001), (2, 77002);");
  connect();
  const Json person = start("customers", {{"id", Json(77001)}});
  // The person's row of a table whose name the plan can't write keeps the person's own row.
  const Json held = body("datamap_deletion_plan", {{"id", "lite"}, {"start", person}});
  ASSERT_TRUE(held.is_string()) << held;
  EXPECT_NE(held.get<std::string>().find("-- not checked: bad?name: name contains control characters\n"),
            std::string::npos)
      << held.get<std::string>();
  // A kept row still refers to customer 77001 through customer_id, so deleting the customer would
  // leave a reference to nothing or fail on the foreign key. The hold therefore passes from the
  // table that can't be written to the row it points at.
  EXPECT_NE(held.get<std::string>().find("-- not deleted: customers (1 row(s)): rows of bad?name this plan keeps point "
                                         "at them through customer_id\n"),
            std::string::npos)
      << held.get<std::string>();
  EXPECT_EQ(held.get<std::string>().find("DELETE FROM \"customers\""), std::string::npos);
  run_sql("DROP TABLE \"bad\nname\"");
  // The map was read while the dropped table still existed. Without the refresh the next plan
  // could still be made from the old map and hold the customer back again.
  body("datamap_graph", {{"id", "lite"}, {"refresh", true}});

  const Json plan = body("datamap_deletion_plan", {{"id", "lite"}, {"start", person}});
  ASSERT_TRUE(plan.is_string()) << plan;
  const std::string script = plan.get<std::string>();
  // The parameter is named after the key column, here id, with subject_ in front. The .parameter
  // lines written further down have to use that same name.
  EXPECT_TRUE(
      script.starts_with("-- Deletion plan generated by Pelmar's data map. Review it before running it: "
                         "Pelmar never runs it.\n-- Fill :subject_id in the parameter bar"))
      << script;
  EXPECT_NE(script.find("-- x*/--y: 1 row(s)\n"), std::string::npos) << script;
  // c7 lies past the link limit: what its row points at stays, and the plan says why.
  EXPECT_NE(script.find("-- not deleted: c6 (1 row(s)): 1 row(s) of c7 point at them through up from past this "
                        "plan's limits (6 links, 60 tables)"),
            std::string::npos)
      << script;
  // vault can't be counted here (hidden columns): the plan checks it has no row of the person when it runs.
  EXPECT_NE(script.find("'vault: rows pointing at the rows of the person through customer_id were not counted"),
            std::string::npos)
      << script;
  EXPECT_NE(script.find("-- ON DELETE CASCADE would clear this table anyway.\n"), std::string::npos);
  EXPECT_EQ(script.find("77001"), std::string::npos) << "the key is a parameter";
  // Rows that refer to others go first: order_items, then orders, then customers. In the opposite
  // order, a database that enforces its foreign keys would refuse to delete a parent that still
  // has children.
  EXPECT_LT(script.find("DELETE FROM \"order_items\""), script.find("DELETE FROM \"orders\""));
  EXPECT_LT(script.find("DELETE FROM \"orders\""), script.find("DELETE FROM \"customers\""));
  EXPECT_EQ(count_in(database, "SELECT COUNT(*) FROM customers"), 2) << "the program never runs it";

  // Two copies are taken before anything runs: this one is changed by the shell run just below,
  // while start.db keeps the original rows for the runner at the end of the test.
  const std::filesystem::path copy = file.folder.path() / "copy.db";
  std::filesystem::copy_file(database, copy);
  const std::filesystem::path copy_of_start = file.folder.path() / "start.db";
  std::filesystem::copy_file(database, copy_of_start);
  const std::filesystem::path run = file.folder.path() / "run.sql";
  // .bail on makes the shell stop at the first error and end with a nonzero code, which the
  // assertion below depends on. The .parameter line gives the key, since the script itself doesn't
  // contain it.
  std::ofstream(run) << ".bail on\n.parameter set :subject_id 77001\n" << script;
  const std::filesystem::path out = file.folder.path() / "run.out";
  ASSERT_EQ(
      std::system(fmt::format("sqlite3 '{}' < '{}' > '{}' 2>&1", copy.string(), run.string(), out.string()).c_str()),
      0);
  std::ifstream read(out);
  const std::string checks((std::istreambuf_iterator<char>(read)), {});
  // Builds the expected output from the script: one line "0" for each SELECT that starts a line,
  // so three SELECTs give "0\n0\n0\n". As the run's error output goes to the same file, an error
  // message breaks the comparison too.
  std::string zeros;
  for (std::size_t at = script.find("\nSELECT "); at != std::string::npos; at = script.find("\nSELECT ", at + 1))
    zeros += "0\n";
  EXPECT_EQ(checks, zeros) << "every count as planned and every check reads 0";
  struct Left {
    // Put into the SQL as it stands, so a name that needs quotes carries them here.
    std::string table;
    std::int64_t rows;
  };
  const std::vector<Left> left = {{"customers", 1}, {"orders", 1}, {"order_items", 1}, {"addresses", 1},
                                  {"replies", 0},   {"c1", 0},     {"c5", 0},          {"c6", 1},
                                  {"c7", 1},        {"vault", 0},  {"\"x*/--y\"", 1}};
  for (const Left& l : left) EXPECT_EQ(count_in(copy, "SELECT COUNT(*) FROM " + l.table), l.rows) << l.table;
  // The row of c6 is kept while the c5 row it pointed at is deleted, so its reference has to be
  // cleared first.
  EXPECT_EQ(count_in(copy, "SELECT COUNT(*) FROM c6 WHERE up IS NULL"), 1) << "c6 no longer points at c5";
  EXPECT_EQ(count_in(copy, "SELECT COUNT(*) FROM customers WHERE id = 77002"), 1);

  // A change since the plan was made stops the script before anything is deleted, in the shell's default mode too
  // (it goes on after an error): every row of every table is as it was.
  const auto dumped = [&](const std::filesystem::path& db) {
    // A dump has the schema and the rows as text, so comparing two of them covers the whole
    // database, including tables the plan never mentions.
    const std::filesystem::path text = file.folder.path() / "dump.sql";
    EXPECT_EQ(std::system(fmt::format("sqlite3 '{}' .dump > '{}'", db.string(), text.string()).c_str()), 0);
    std::ifstream read_dump(text);
    return std::string((std::istreambuf_iterator<char>(read_dump)), {});
  };
  const std::filesystem::path plain = file.folder.path() / "plain.sql";
  // The same script without .bail on. In this mode the shell carries on with the next statement
  // after an error, so the script can't count on the shell to stop it.
  std::ofstream(plain) << ".parameter set :subject_id 77001\n" << script;
  struct Change {
    std::string sql;
    std::string said;
  };
  // The first change touches a table that was counted: 77001 now has 3 orders where the plan was
  // made for 2. The second touches vault, which had no count to compare with, so only the check
  // for rows pointing at the person can notice it. The order matters, as the runs further down use
  // the database left by the last change.
  const std::vector<Change> changes = {
      {"INSERT INTO orders (customer_id) VALUES (77001)", "orders: the plan was made for"},
      {"INSERT INTO vault VALUES (1, 77001, 'p')", "vault: rows pointing at the rows of the person"},
  };
  for (const Change& change : changes) {
    for (const std::filesystem::path& runs : {run, plain}) {
      const std::filesystem::path changed = file.folder.path() / "changed.db";
      // copy_file throws when its target already exists, so the copy of the round before has to go
      // first.
      std::filesystem::remove(changed);
      std::filesystem::copy_file(database, changed);
      // The statement is passed inside double quotes on the command line. It may hold single
      // quotes, as the vault row does, but no double quotes.
      ASSERT_EQ(std::system(fmt::format("sqlite3 '{}' \"{}\"", changed.string(), change.sql).c_str()), 0);
      // Taken after the change and before the script, so the row just added is part of what must
      // still be there. The verdict rests on the message and on this dump, not on the exit code of
      // the run.
      const std::string before = dumped(changed);
      (void)std::system(
          fmt::format("sqlite3 '{}' < '{}' > '{}' 2>&1", changed.string(), runs.string(), out.string()).c_str());
      std::ifstream stopped(out);
      const std::string said((std::istreambuf_iterator<char>(stopped)), {});
      EXPECT_NE(said.find(change.said), std::string::npos) << runs << ": " << said;
      EXPECT_EQ(dumped(changed), before) << change.sql << " " << runs;
    }
  }
  // The program's own runner, with foreign keys on: the last change (a row of the person in vault, not counted)
  // stops it, and on the rows the plan was made for every statement runs.
  const std::filesystem::path in_vault = file.folder.path() / "changed.db";
  struct Run {
    std::filesystem::path db;
    std::string said;  // in the first error, or empty when every statement runs
  };
  // changed.db is what the last round of the loop left: the extra vault row is in it, and the
  // script's run didn't alter it. start.db has the rows the plan was made for.
  const std::vector<Run> runs = {{in_vault, "vault: rows pointing at the rows of the person"}, {copy_of_start, ""}};
  for (const Run& r : runs) {
    auto driver = sqlite_testing::connect_driver(r.db.string());
    auto session = sqlite_testing::open_session(*driver);
    // Here the key is handed over as a value by column name, without the shell's .parameter line.
    // The result is the text of the first error, or empty when there was none.
    const std::string ran = run_plan_as_the_program(*session, Engine::sqlite, script, {{"id", "77001"}});
    if (r.said.empty()) {
      EXPECT_EQ(ran, "") << r.db;
    } else {
      EXPECT_NE(ran.find(r.said), std::string::npos) << r.db << ": " << ran;
    }
  }
  // The two counts of 2 have different reasons: on this file the check stopped the script before
  // its deletions, on the next one the deletions ran and were undone.
  EXPECT_EQ(count_in(in_vault, "SELECT COUNT(*) FROM customers"), 2);
  EXPECT_EQ(count_in(copy_of_start, "SELECT COUNT(*) FROM customers"), 2) << "the runner rolls back";
}

// Rows the person reached that also name someone else, on SQLite: each plan run by the sqlite3 shell in its
// default mode on a copy leaves every table as the case says.
constexpr std::string_view kShapes = R"sql(
CREATE TABLE t_customers (customer_id TEXT PRIMARY KEY, contact_name TEXT);
CREATE TABLE t_employees (employee_id INTEGER PRIMARY KEY, first_name TEXT);
CREATE TABLE t_orders (order_id INTEGER PRIMARY KEY, customer_id TEXT REFERENCES t_customers(customer_id),
  employee_id INTEGER REFERENCES t_employees(employee_id));
CREATE TABLE t_order_details (order_id INTEGER NOT NULL REFERENCES t_orders(order_id), product_id INTEGER NOT NULL,
  PRIMARY KEY (order_id, product_id));
INSERT INTO t_customers VALUES ('ALFKI', 'Maria'), ('BONAP', 'Laurence');
INSERT INTO t_employees VALUES (1, 'Nancy'), (2, 'Andrew');
INSERT INTO t_orders VALUES (10, 'ALFKI', 1), (11, 'BONAP', 1), (12, 'ALFKI', 2);
INSERT INTO t_order_details VALUES (10, 1), (11, 1), (12, 1);
CREATE TABLE o_users (user_id INTEGER PRIMARY KEY, email TEXT);
CREATE TABLE o_projects (project_id INTEGER PRIMARY KEY, owner_id INTEGER NOT NULL REFERENCES o_users(user_id));
CREATE TABLE o_issues (issue_id INTEGER PRIMARY KEY, project_id INTEGER NOT NULL REFERENCES o_projects(project_id)
  ON DELETE CASCADE, reporter_id INTEGER NOT NULL REFERENCES o_users(user_id));
INSERT INTO o_users VALUES (1, 'a@example.org'), (2, 'b@example.org');
INSERT INTO o_projects VALUES (1, 1), (2, 2);
INSERT INTO o_issues VALUES (1, 1, 1), (2, 1, 2), (3, 2, 1);
CREATE TABLE p_users (user_id INTEGER PRIMARY KEY, email TEXT);
CREATE TABLE p_projects (project_id INTEGER PRIMARY KEY, owner_id INTEGER NOT NULL REFERENCES p_users(user_id));
CREATE TABLE p_issues (issue_id INTEGER PRIMARY KEY, project_id INTEGER NOT NULL REFERENCES p_projects(project_id)
  ON DELETE CASCADE, reporter_id INTEGER REFERENCES p_users(user_id));
INSERT INTO p_users VALUES (1, 'a@example.org'), (2, 'b@example.org');
INSERT INTO p_projects VALUES (1, 1), (2, 2);
INSERT INTO p_issues VALUES (1, 1, 1), (2, 2, 1), (3, 2, 2), (4, 1, NULL);
CREATE TABLE a_customers (customer_id INTEGER PRIMARY KEY, email TEXT,
  default_address_id INTEGER REFERENCES a_addresses(address_id));
CREATE TABLE a_addresses (address_id INTEGER PRIMARY KEY, customer_id INTEGER NOT NULL
  REFERENCES a_customers(customer_id), first_name TEXT, street TEXT);
CREATE TABLE a_orders (order_id INTEGER PRIMARY KEY, customer_id INTEGER NOT NULL REFERENCES a_customers(customer_id),
  confirmation_email TEXT);
INSERT INTO a_customers VALUES (1, 'a@example.org', 1), (2, 'b@example.org', 3);
INSERT INTO a_addresses VALUES (1, 1, 'Mum', 'x'), (2, 1, 'Ann', 'y'), (3, 2, 'Bo', 'z');
INSERT INTO a_orders VALUES (1, 1, 'a@example.org'), (2, 2, 'b@example.org');
CREATE TABLE "会員" ("店舗ID" INTEGER NOT NULL, "会員ID" INTEGER NOT NULL, email TEXT, PRIMARY KEY ("店舗ID", "会員ID"));
CREATE TABLE "来店" (id INTEGER PRIMARY KEY, "店舗ID" INTEGER NOT NULL, "会員ID" INTEGER NOT NULL,
  FOREIGN KEY ("店舗ID", "会員ID") REFERENCES "会員" ("店舗ID", "会員ID"));
INSERT INTO "会員" VALUES (1, 1, 'a@example.org'), (1, 2, 'b@example.org'), (2, 1, 'c@example.org');
INSERT INTO "来店" VALUES (1, 1, 1), (2, 1, 2), (3, 1, 2), (4, 2, 1);
CREATE TABLE s_suppliers (supplier_id INTEGER PRIMARY KEY, contact_name TEXT);
CREATE TABLE s_products (product_id INTEGER PRIMARY KEY, supplier_id INTEGER REFERENCES s_suppliers(supplier_id));
CREATE TABLE s_customers (customer_id INTEGER PRIMARY KEY, email TEXT);
CREATE TABLE s_orders (order_id INTEGER PRIMARY KEY, customer_id INTEGER NOT NULL REFERENCES s_customers(customer_id));
CREATE TABLE s_items (item_id INTEGER PRIMARY KEY, order_id INTEGER NOT NULL REFERENCES s_orders(order_id),
  product_id INTEGER NOT NULL REFERENCES s_products(product_id));
INSERT INTO s_suppliers VALUES (1, 'Sam');
INSERT INTO s_products VALUES (1, 1);
INSERT INTO s_customers VALUES (1, 'a@example.org'), (2, 'b@example.org');
INSERT INTO s_orders VALUES (1, 1), (2, 2);
INSERT INTO s_items VALUES (1, 1, 1), (2, 2, 1);
CREATE TABLE s_payments (payment_id INTEGER PRIMARY KEY, order_id INTEGER NOT NULL REFERENCES s_orders(order_id),
  card_number TEXT);
INSERT INTO s_payments VALUES (1, 1, 'c1'), (2, 2, 'c2');
CREATE TABLE k_users (user_id INTEGER PRIMARY KEY, email TEXT);
CREATE TABLE k_articles (article_id INTEGER PRIMARY KEY, created_by INTEGER NOT NULL REFERENCES k_users(user_id));
CREATE TABLE k_customers (customer_id INTEGER PRIMARY KEY, email TEXT);
CREATE TABLE k_orders (order_id INTEGER PRIMARY KEY, customer_id INTEGER NOT NULL REFERENCES k_customers(customer_id));
CREATE TABLE k_lines (line_id INTEGER PRIMARY KEY, order_id INTEGER NOT NULL REFERENCES k_orders(order_id),
  article_id INTEGER NOT NULL REFERENCES k_articles(article_id));
INSERT INTO k_users VALUES (1, 'a@example.org'), (2, 'b@example.org'), (3, 'c@example.org');
INSERT INTO k_articles VALUES (1, 1), (2, 2), (3, 3);
INSERT INTO k_customers VALUES (7, 'd@example.org');
INSERT INTO k_orders VALUES (70, 7);
INSERT INTO k_lines VALUES (1, 70, 1), (2, 70, 2);
CREATE TABLE m_staff (staff_id INTEGER PRIMARY KEY, email TEXT);
CREATE TABLE m_customers (customer_id INTEGER PRIMARY KEY, email TEXT);
CREATE TABLE m_payments (payment_id INTEGER PRIMARY KEY,
  customer_id INTEGER NOT NULL REFERENCES m_customers(customer_id), staff_id INTEGER REFERENCES m_staff(staff_id));
INSERT INTO m_staff VALUES (1, 'a@example.org'), (2, 'b@example.org');
INSERT INTO m_customers VALUES (1, 'c@example.org'), (2, 'd@example.org');
INSERT INTO m_payments VALUES (1, 1, 1), (2, 2, 1), (3, 1, 2), (4, 2, NULL);
CREATE TABLE r_customers (customer_id INTEGER PRIMARY KEY, email TEXT);
CREATE TABLE r_replies (reply_id INTEGER PRIMARY KEY, customer_id INTEGER NOT NULL REFERENCES r_customers(customer_id),
  parent_id INTEGER REFERENCES r_replies(reply_id));
INSERT INTO r_customers VALUES (1, 'a@example.org'), (2, 'b@example.org');
INSERT INTO r_replies VALUES (1, 1, NULL), (2, 1, 1), (3, 1, 2), (4, 2, 1), (5, 2, NULL), (6, 1, 5);
CREATE TABLE g_users (user_id INTEGER PRIMARY KEY, email TEXT);
CREATE TABLE g_messages (message_id INTEGER PRIMARY KEY, sender_id INTEGER REFERENCES g_users(user_id),
  recipient_id INTEGER REFERENCES g_users(user_id));
INSERT INTO g_users VALUES (1, 'a@example.org'), (2, 'b@example.org'), (3, 'c@example.org');
INSERT INTO g_messages VALUES (1, 1, 2), (2, 2, 1), (3, 1, 1), (4, 2, 3), (5, 1, NULL);
CREATE TABLE q_customers (customer_id INTEGER PRIMARY KEY, email TEXT);
CREATE TABLE q_orders (order_id INTEGER PRIMARY KEY, customer_id INTEGER NOT NULL REFERENCES q_customers(customer_id));
CREATE TABLE q_notes (note_id INTEGER PRIMARY KEY, customer_id INTEGER NOT NULL REFERENCES q_customers(customer_id));
CREATE TABLE q_tally (n INTEGER);
CREATE TRIGGER q_orders_gone AFTER DELETE ON q_orders BEGIN DELETE FROM q_customers WHERE customer_id = 2; END;
CREATE TRIGGER q_notes_counted AFTER INSERT ON q_notes BEGIN UPDATE q_tally SET n = n + 1; END;
INSERT INTO q_customers VALUES (1, 'a@example.org'), (2, 'b@example.org'), (3, 'c@example.org');
INSERT INTO q_orders VALUES (1, 1), (2, 2);
INSERT INTO q_notes VALUES (1, 1), (2, 3);
)sql";

// One file holds many small schemas, told apart by a prefix such as t_ or p_, with no foreign key
// from one to another. A plan for a person in one of them must leave the others as they are, and
// since rows_of() prints the tables of the whole file, each case checks that too.
class ShapesOnSqlite : public DatamapCommandsFixture {
 protected:
  ShapesOnSqlite() {
    sqlite_testing::write_fixture(file.path, kShapes);
    auto lite = profile("lite", "File", Engine::sqlite);
    lite.database = file.path.string();
    save_profiles({lite});
  }
  // Every table's rows, one line per table, as the sqlite3 shell prints them.
  std::string rows_of(const std::filesystem::path& db) const {
    // A cleared reference prints as 0, or as - for the text key of t_orders, so "kept but cleared"
    // differs from "deleted": order 10 reads 10:ALFKI:0 when its employee is gone. From the s_
    // tables on, one line covers several tables, joined with a slash.
    std::string rows;
    for (const char* query :
         {"SELECT group_concat(customer_id) FROM t_customers",
          "SELECT group_concat(employee_id) FROM t_employees",
          "SELECT group_concat(order_id || ':' || ifnull(customer_id, '-') || ':' || ifnull(employee_id, 0)) FROM "
          "t_orders",
          "SELECT group_concat(order_id || ':' || product_id) FROM t_order_details",
          "SELECT group_concat(user_id) FROM o_users",
          "SELECT group_concat(project_id) FROM o_projects",
          "SELECT group_concat(issue_id) FROM o_issues",
          "SELECT group_concat(user_id) FROM p_users",
          "SELECT group_concat(project_id) FROM p_projects",
          "SELECT group_concat(issue_id || ':' || project_id || ':' || ifnull(reporter_id, 0)) FROM p_issues",
          "SELECT group_concat(customer_id || ':' || ifnull(default_address_id, 0)) FROM a_customers",
          "SELECT group_concat(address_id) FROM a_addresses",
          "SELECT group_concat(order_id) FROM a_orders",
          "SELECT group_concat(\"店舗ID\" || ':' || \"会員ID\") FROM \"会員\"",
          "SELECT group_concat(id) FROM \"来店\"",
          "SELECT group_concat(customer_id) || '/' || (SELECT group_concat(order_id) FROM s_orders) || '/' || (SELECT "
          "group_concat(item_id) FROM s_items) || '/' || (SELECT count(*) FROM s_products) || '/' || (SELECT "
          "group_concat(payment_id) FROM s_payments) FROM s_customers",
          "SELECT group_concat(user_id) || '/' || (SELECT group_concat(article_id) FROM k_articles) || '/' || (SELECT "
          "group_concat(line_id) FROM k_lines) || '/' || (SELECT group_concat(order_id) FROM k_orders) FROM k_users",
          "SELECT group_concat(staff_id) || '/' || (SELECT group_concat(payment_id || ':' || customer_id || ':' || "
          "ifnull(staff_id, 0)) FROM m_payments) || '/' || (SELECT group_concat(customer_id) FROM m_customers) FROM "
          "m_staff",
          "SELECT group_concat(customer_id) || '/' || (SELECT group_concat(reply_id || ':' || customer_id || ':' || "
          "ifnull(parent_id, 0)) FROM r_replies) FROM r_customers",
          "SELECT group_concat(user_id) || '/' || (SELECT group_concat(message_id || ':' || ifnull(sender_id, 0) || "
          "':' || ifnull(recipient_id, 0)) FROM g_messages) FROM g_users",
          "SELECT group_concat(customer_id) || '/' || (SELECT group_concat(order_id) FROM q_orders) || '/' || (SELECT "
          "group_concat(note_id) FROM q_notes) FROM q_customers"}) {
      auto driver = sqlite_testing::connect_driver(db.string());
      auto session = sqlite_testing::open_session(*driver);
      // group_concat over no rows gives NULL, and joining NULL with || gives NULL again. An
      // emptied table therefore prints as "none", and in a line for several tables one empty table
      // turns the whole line into "none".
      const Json cell = sqlite_testing::must_query(*session, query).rows.at(0).at(0);
      rows += (cell.is_string() ? cell.get<std::string>() : std::string("none")) + "\n";
    }
    return rows;
  }
  LoggedSqliteFile file{"shapes.db"};
};

// Builds the expected state of the file from pieces, proves them against the fixture, then makes
// and runs one plan for each person and compares the whole file with what should be left.
TEST_F(ShapesOnSqlite, PlansDeleteThePersonsRowsAndNoOneElses) {
  connect_driver("lite", file.logged());
  const std::string all = rows_of(file.path);
  // The last five lines of rows_of(): the k_, m_, r_, g_ and q_ tables. They stand apart so that a
  // case on an earlier table needn't repeat them.
  const std::string later =
      "1,2,3/1,2,3/1,2/70\n1,2/1:1:1,2:2:1,3:1:2,4:2:0/1,2\n1,2/1:1:0,2:1:1,3:1:2,4:2:1,5:2:0,6:1:5\n1,2,3/"
      "1:1:2,2:2:1,3:1:1,4:2:3,5:1:0\n1,2,3/1,2/1,2\n";
  // Cuts `later` off by its length alone, so `later` has to be exactly the end of `all`; the
  // assertion below confirms that before a case uses either piece.
  const std::string before = all.substr(0, all.size() - later.size());
  // Three lines: the members, their visits, and the s_ tables. In the case for member 1:2, visits
  // 2 and 3 name that pair and go, which leaves 1:1,2:1 and 1,4. Member 1:1 shares the first key
  // column and 2:1 has the other two values, so a plan matching on one column alone would show
  // here.
  const std::string members = "1:1,1:2,2:1\n1,2,3,4\n1,2/1,2/1,2/1/1,2\n";
  // The o_ and p_ lines. The two schemas differ in one point: reporter_id is NOT NULL in o_issues
  // and may be NULL in p_issues. A kept issue can lose its reporter only in the second, so the
  // plan for o_users 1 leaves its rows alone, while for p_users 1 project 1 goes with issues 1 and
  // 4 and issue 2 stays as 2:2:0.
  const std::string projects = "1,2\n1,2\n1,2,3\n1,2\n1,2\n1:1:1,2:2:1,3:2:2,4:1:0\n";
  // In the t_ lines an order names both a customer and an employee, and both tables hold people.
  // Neither owns the order alone: deleting employee 1 leaves orders 10 and 11 with 0 in place of
  // the employee, and deleting ALFKI leaves orders 10 and 12 with - in place of the customer.
  const std::string others = "ALFKI,BONAP\n1,2\n10:ALFKI:1,11:BONAP:1,12:ALFKI:2\n10:1,11:1,12:1\n" + projects;
  // Checks the hand-written pieces against the untouched file first. If the fixture or a query
  // changes, the test stops here and not with a wrong expectation in each case.
  ASSERT_EQ(all, others + "1:1,2:3\n1,2,3\n1,2\n" + members + later);
  struct Case {
    std::string table;
    KeyPairs key;
    // A text key needs two layers of quotes: the shell takes off the double quotes, and the single
    // quotes left make the value an SQL string. A bare number needs neither.
    std::string parameters;       // the shell's .parameter lines
    std::string left;             // of the tables before the k_ ones
    // Empty means that `later` is expected unchanged. A case on a k_ to q_ table whose rows go has
    // to spell out all five lines, and then has `before` as its `left`.
    std::string later_left = "";  // of the k_ tables and after, or empty when the plan leaves them as they were
  };
  // In a_customers the keys form a circle: customer 1 names address 1 as the default, and that
  // address names customer 1. Both still have to go, so the plan must break the circle and can't
  // rely on an order of deletion alone. The parameters for 会員 come from column names in which each
  // character that can't be bound becomes an underscore: 店舗ID and 会員ID both turn into __ID, and
  // the number at the end, _1 or _2, keeps the two values apart.
  const std::vector<Case> cases = {
      {"t_employees",
       {{"employee_id", 1}},
       ".parameter set :subject_employee_id 1\n",
       "ALFKI,BONAP\n2\n10:ALFKI:0,11:BONAP:0,12:ALFKI:2\n10:1,11:1,12:1\n" + projects + "1:1,2:3\n1,2,3\n1,2\n" +
           members},
      {"t_customers",
       {{"customer_id", "ALFKI"}},
       ".parameter set :subject_customer_id \"'ALFKI'\"\n",
       "BONAP\n1,2\n10:-:1,11:BONAP:1,12:-:2\n10:1,11:1,12:1\n" + projects + "1:1,2:3\n1,2,3\n1,2\n" + members},
      {"o_users", {{"user_id", 1}}, ".parameter set :subject_user_id 1\n", before},
      // Her project and its issues go; the issue she reported in another's project stays, without her.
      {"p_users",
       {{"user_id", 1}},
       ".parameter set :subject_user_id 1\n",
       "ALFKI,BONAP\n1,2\n10:ALFKI:1,11:BONAP:1,12:ALFKI:2\n10:1,11:1,12:1\n1,2\n1,2\n1,2,3\n2\n2\n2:2:0,3:2:2\n"
       "1:1,2:3\n1,2,3\n1,2\n" +
           members},
      {"a_customers",
       {{"customer_id", 1}},
       ".parameter set :subject_customer_id 1\n",
       others + "2:3\n3\n2\n" + members},
      // Two key columns that read the same once made bindable: one parameter each, so only member 1:2 goes.
      {"会員",
       {{"店舗ID", 1}, {"会員ID", 2}},
       ".parameter set :subject___ID_1 1\n.parameter set :subject___ID_2 2\n",
       others + "1:1,2:3\n1,2,3\n1,2\n1:1,2:1\n1,4\n1,2/1,2/1,2/1/1,2\n"},
      // Her order's line names a supplier's product: the line is hers, the product stays; her order's payment, with
      // its card number, is hers too.
      {"s_customers",
       {{"customer_id", 1}},
       ".parameter set :subject_customer_id 1\n",
       others + "1:1,2:3\n1,2,3\n1,2\n1:1,1:2,2:1\n1,2,3,4\n2/2/2/1/2\n"},
      // The articles she created are in another customer's order: they and she stay, named as held.
      {"k_users",
       {{"user_id", 1}},
       ".parameter set :subject_user_id 1\n",
       before,
       "1,2,3/1,2,3/1,2/70\n1,2/1:1:1,2:2:1,3:1:2,4:2:0/1,2\n1,2/1:1:0,2:1:1,3:1:2,4:2:1,5:2:0,6:1:5\n"
       "1,2,3/1:1:2,2:2:1,3:1:1,4:2:3,5:1:0\n"
       "1,2,3/1,2/1,2\n"},
      {"k_users",
       {{"user_id", 3}},
       ".parameter set :subject_user_id 3\n",
       before,
       "1,2/1,2/1,2/70\n1,2/1:1:1,2:2:1,3:1:2,4:2:0/1,2\n1,2/1:1:0,2:1:1,3:1:2,4:2:1,5:2:0,6:1:5\n"
       "1,2,3/1:1:2,2:2:1,3:1:1,4:2:3,5:1:0\n"
       "1,2,3/1,2/1,2\n"},
      // The payments a staff member took are the customers': they stay, without her.
      {"m_staff",
       {{"staff_id", 1}},
       ".parameter set :subject_staff_id 1\n",
       before,
       "1,2,3/1,2,3/1,2/70\n2/1:1:0,2:2:0,3:1:2,4:2:0/1,2\n1,2/1:1:0,2:1:1,3:1:2,4:2:1,5:2:0,6:1:5\n"
       "1,2,3/1:1:2,2:2:1,3:1:1,4:2:3,5:1:0\n"
       "1,2,3/1,2/1,2\n"},
      // Her replies answer each other; another's reply to hers stays, without its parent.
      {"r_customers",
       {{"customer_id", 1}},
       ".parameter set :subject_customer_id 1\n",
       before,
       "1,2,3/1,2,3/1,2/70\n1,2/1:1:1,2:2:1,3:1:2,4:2:0/1,2\n2/4:2:0,5:2:0\n"
       "1,2,3/1:1:2,2:2:1,3:1:1,4:2:3,5:1:0\n"
       "1,2,3/1,2/1,2\n"},
      // Her messages to others and others' to her stay, without her; her notes to herself go.
      {"g_users",
       {{"user_id", 1}},
       ".parameter set :subject_user_id 1\n",
       before,
       "1,2,3/1,2,3/1,2/70\n1,2/1:1:1,2:2:1,3:1:2,4:2:0/1,2\n1,2/1:1:0,2:1:1,3:1:2,4:2:1,5:2:0,6:1:5\n"
       "2,3/1:0:2,2:2:0,4:2:3\n1,2,3/1,2/1,2\n"},
      // Her order's trigger would delete another customer as it goes: nothing of hers is deleted. A trigger that runs
      // on inserts alone holds nothing back.
      {"q_customers", {{"customer_id", 1}}, ".parameter set :subject_customer_id 1\n", before, ""},
      {"q_customers",
       {{"customer_id", 3}},
       ".parameter set :subject_customer_id 3\n",
       before,
       "1,2,3/1,2,3/1,2/70\n1,2/1:1:1,2:2:1,3:1:2,4:2:0/1,2\n1,2/1:1:0,2:1:1,3:1:2,4:2:1,5:2:0,6:1:5\n"
       "1,2,3/1:1:2,2:2:1,3:1:1,4:2:3,5:1:0\n1,2/1,2/1\n"},
  };
  for (const Case& c : cases) {
    const Json plan = body("datamap_deletion_plan", {{"id", "lite"}, {"start", start(c.table, c.key)}});
    ASSERT_TRUE(plan.is_string()) << c.table << " " << plan;
    // The panel names each table the plan leaves, with the plan's own sentence.
    const Json report = body("datamap_subject", {{"id", "lite"}, {"start", start(c.table, c.key)}});
    ASSERT_TRUE(report.is_object()) << c.table << " " << report;
    // Counts the plan's lines that start with "-- not deleted: ". The leading line break in the
    // search keeps out the same words in the middle of a line; moving on by one character is
    // enough to find the next match.
    std::size_t left = 0;
    for (std::size_t at = plan.get<std::string>().find("\n-- not deleted: "); at != std::string::npos;
         at = plan.get<std::string>().find("\n-- not deleted: ", at + 1))
      ++left;
    EXPECT_EQ(report["heldBack"].size(), left) << c.table << " " << report["heldBack"] << plan.get<std::string>();
    // The reason has to close its line in the plan, after a colon, so the panel's sentence is the
    // plan's word for word and not a part of it.
    for (const Json& held : report["heldBack"])
      EXPECT_NE(plan.get<std::string>().find(": " + held["reason"].get<std::string>() + "\n"), std::string::npos)
          << c.table << " " << held << plan.get<std::string>();
    const std::filesystem::path copy = file.folder.path() / "copy.db";
    std::filesystem::remove(copy);
    // Each case starts from the untouched file, so the rows deleted for one person don't affect
    // the next case.
    std::filesystem::copy_file(file.path, copy);
    const std::filesystem::path run = file.folder.path() / "plan.sql";
    // There is no .bail on here, so a failing statement wouldn't stop the ones after it.
    std::ofstream(run) << c.parameters << plan.get<std::string>();
    const std::filesystem::path out = file.folder.path() / "plan.out";
    EXPECT_EQ(
        std::system(fmt::format("sqlite3 '{}' < '{}' > '{}' 2>&1", copy.string(), run.string(), out.string()).c_str()),
        0);
    std::ifstream read(out);
    // Kept for the failure message alone: the exit code and the remaining rows decide the case.
    const std::string said((std::istreambuf_iterator<char>(read)), {});
    EXPECT_EQ(rows_of(copy), c.left + (c.later_left.empty() ? later : c.later_left)) << c.table << "\n"
                                                                                     << plan.get<std::string>() << said;
  }
}

// Checks value_match() on its own, without a database: the condition it returns, the refusal for a
// value that can't be of the column's type, and that a refused value adds no parameter.
TEST(ValueMatch, BindsEachValueWithItsTypesCast) {
  struct Case {
    Engine engine;
    std::optional<std::string> type;
    Json value;
    std::string condition;  // or the refusal
  };
  // Where the cast goes depends on the type: for uuid and numeric on PostgreSQL the parameter is
  // cast, while for a date or an unknown type the column is turned into text and compared with the
  // value as text. Integers and plain text need no cast. " 42 " passes as a whole number despite
  // its spaces, 4x2 and 1.5 don't. The placeholder follows the engine: $1, ? or @P1. NULL is
  // refused because an equality with NULL is never true in SQL.
  const std::vector<Case> cases = {
      {Engine::postgres, "bigint", 42, "c = $1"},
      {Engine::postgres, "uuid", "{A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11}", "c = CAST($1 AS uuid)"},
      {Engine::postgres, "numeric", 1.5, "c = CAST($1 AS numeric)"},
      {Engine::postgres, "date", "2020-01-01", "CAST(c AS text) = $1"},
      {Engine::postgres, "varchar(20)", "x", "c = $1"},
      {Engine::postgres, std::nullopt, "x", "CAST(c AS text) = $1"},
      {Engine::postgres, "text", true, "c = $1"},
      {Engine::postgres, "integer", " 42 ", "c = $1"},
      {Engine::mysql, "double", 1.5, "c = ?"},
      {Engine::mssql, "int", 7, "c = @P1"},
      {Engine::postgres, "integer", "4x2", "refused: 4x2 isn't a whole number"},
      {Engine::postgres, "integer", 1.5, "refused: 1.5 isn't a whole number"},
      {Engine::postgres, "uuid", "nope", "refused: nope isn't a uuid"},
      {Engine::postgres, "numeric", "abc", "refused: abc isn't a number"},
      {Engine::sqlite, "text", nullptr, "refused: NULL never matches"},
  };
  for (const Case& c : cases) {
    BoundParams params{c.engine, {}};
    auto match = value_match(params, "c", c.type, c.value);
    EXPECT_EQ(match ? *match : "refused: " + match.error(), c.condition) << c.value;
    // A refusal must leave the list as it was. A value added without a placeholder in the
    // statement would shift the ones bound after it.
    EXPECT_EQ(params.values.size(), match ? 1U : 0U);
  }
  // With one value already in the list, the next gets $2: the number follows from the length of
  // the list, so conditions of one statement have to share the same BoundParams and be built in
  // the order they appear.
  BoundParams params{Engine::postgres, {ParamValue(std::int64_t{1})}};
  EXPECT_EQ(value_match(params, "c", "int", 2).value(), "c = $2");
  ASSERT_EQ(params.values.size(), 2U);
  // std::get throws if the variant holds another type, so this also checks that the JSON number
  // was bound as a 64-bit integer and not as text.
  EXPECT_EQ(std::get<std::int64_t>(params.values[1]), 2);
}

}  // namespace pelmar::datamap_cmd_test::subject_sqlite
