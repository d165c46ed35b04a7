// Sessions of the test MariaDB through logins whose init_connect sets names,
// a lax or quoting sql_mode or the old TIMESTAMP defaults: each session
// still reads and writes under the settings Pelmar's texts assume, reads
// the server's printed texts as the control login does, and a grid edit the
// server would store changed is refused naming its column.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "drivers/mysql/my_connect.hpp"
#include "drivers/mysql/my_test_support.hpp"
#include "records/grid_edits.hpp"
#include "records/query_records.hpp"
#include "records/table_identity.hpp"
#include "records/table_structure.hpp"
#include "support/my_settings.hpp"

namespace pelmar {
namespace {

using Json = nlohmann::json;

// Two of its characters take four bytes each in UTF-8, which MariaDB's older three-byte utf8 can't
// hold, so a session left with the wrong names would lose them.
constexpr std::string_view kFourByteText = "clef \xF0\x9D\x84\x9E smile \xF0\x9F\x98\x80 \xC3\xA9";

// Gives each test the settings logins and a notes table with one row, both made through exec.
// connect_as then opens a driver as one of the logins, so what a test sees through it can be
// compared with what value reads beside it.
class MysqlSettingsTest : public my_test::MariaDbTest {
 protected:
  void SetUp() override {
    MariaDbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const std::string& statement : test::my_settings_set_up_statements()) exec(statement);
    exec(
        "CREATE TABLE notes (id INT PRIMARY KEY, body VARCHAR(40), code VARCHAR(5), small TINYINT, day DATE, "
        "price DECIMAL(6,2)) CHARACTER SET utf8mb4");
    // Sent as hex with its character set named, so the stored text doesn't depend on the names of
    // the connection that inserts it.
    exec("INSERT INTO notes (id, body) VALUES (1, _utf8mb4 x'" + hex(kFourByteText) + "')");
  }

  static std::string hex(std::string_view bytes) {
    std::string out;
    // The cast comes first because a plain char may be signed: the byte F0 would be negative, and
    // its shifted value no index into the digits. As unsigned it gives "f0".
    for (const char byte : bytes) out += fmt_byte(static_cast<unsigned char>(byte));
    return out;
  }
  static std::string fmt_byte(unsigned char byte) {
    constexpr std::string_view kDigits = "0123456789abcdef";
    return {kDigits[byte >> 4U], kDigits[byte & 15U]};
  }

  // Returns a pointer, so it can't use ASSERT. A failed connect is recorded and gives nullptr,
  // which the caller must check before use.
  std::unique_ptr<SqlDriver> connect_as(std::string_view user) {
    auto driver = connect_mysql(test::my_settings_params(my_test::server_params(database_), user));
    if (!driver) {
      ADD_FAILURE() << user << ": " << driver.error().message;
      return nullptr;
    }
    return std::move(*driver);
  }
};

TEST_F(MysqlSettingsTest, EverySessionReadsUnderItsOwnNamesWhateverInitConnectSet) {
  for (const test::MySettingsLogin& login : test::my_settings_logins()) {
    SCOPED_TRACE(std::string(login.user));
    std::unique_ptr<SqlDriver> driver = connect_as(login.user);
    ASSERT_NE(driver, nullptr);
    auto session = driver->open_session();
    ASSERT_TRUE(session) << session.error().message;
    auto page = collect_results(**session,
                                "SELECT CAST(@@character_set_client AS CHAR), CAST(@@character_set_results AS CHAR), "
                                "CAST(@@time_zone AS CHAR), body FROM notes WHERE id = 1");
    ASSERT_TRUE(page) << page.error().message;
    ASSERT_EQ(page->rows.size(), 1u);
    EXPECT_EQ(page->rows[0], (std::vector<Json>{"utf8mb4", "utf8mb4", "+00:00", std::string(kFourByteText)}));
    // A literal the session sends arrives as the same characters.
    auto echoed = collect_results(**session, "SELECT '" + std::string(kFourByteText) + "' = body FROM notes");
    ASSERT_TRUE(echoed) << echoed.error().message;
    // The server compares the sent literal with the stored text and answers 1. That tests the
    // sending direction alone, apart from how results are decoded.
    EXPECT_EQ(echoed->rows, (std::vector<std::vector<Json>>{{1}}));
  }
}

// The texts the server prints of a table and a view (defaults, generated
// columns, CHECKs, the view's body) come in the scripts' quoting under any
// login, JSON columns as JSON; a NOT NULL TIMESTAMP the session creates
// without a default gets none.
TEST_F(MysqlSettingsTest, PrintedTextsAndCreatedTablesAreTheControlsUnderEveryLogin) {
  exec(
      "CREATE TABLE printed (id INT PRIMARY KEY, doc JSON, twice INT AS (id * 2), label VARCHAR(20) DEFAULT "
      "(CONCAT('n', id)), CONSTRAINT positive CHECK (id > 0 AND label <> 'it''s')) CHARACTER SET utf8mb4");
  exec("CREATE VIEW printed_view AS SELECT id, CONCAT(label, '-') AS shown FROM printed WHERE id <> 7");
  const TableInfo table{std::nullopt, "printed", TableKind::table};
  // Puts everything the server printed into one text, with "-" for an absent value. An error's
  // message is returned in its place, so a login that fails shows up as a difference from the
  // control.
  const auto printed = [&](SqlDriver& driver) {
    std::string text;
    auto structure = driver.table_structure(table);
    if (!structure) return structure.error().message;
    for (const StructColumn& column : structure->columns) {
      text += column.name + " " + column.data_type + " " + column.default_value.value_or("-") + " " +
              column.extra.value_or("-") + "\n";
    }
    for (const StructConstraint& constraint : structure->constraints) {
      text += constraint.name + " " + constraint.expression.value_or("-") + "\n";
    }
    auto session = driver.open_session();
    if (!session) return session.error().message;
    auto view = (*session)->object_definitions({DbObject{std::nullopt, "printed_view", ObjectKind::view}});
    if (!view) return view.error().message;
    return text + view->front().value_or("no view");
  };
  // Filled from the first login. The two searches on that text make sure it holds real
  // definitions, since logins that all failed alike would otherwise compare equal.
  std::optional<std::string> control;
  int made = 0;
  for (const test::MySettingsLogin& login : test::my_settings_logins()) {
    SCOPED_TRACE(std::string(login.user));
    std::unique_ptr<SqlDriver> driver = connect_as(login.user);
    ASSERT_NE(driver, nullptr);
    const std::string text = printed(*driver);
    if (!control) {
      control = text;
      // Column name, type and the dash of an absent default: the type must be json, though MariaDB
      // stores such a column as LONGTEXT.
      EXPECT_NE(text.find("doc json -"), std::string::npos) << text;
      EXPECT_NE(text.find("positive `id` > 0 and `label` <> 'it\\'s'"), std::string::npos) << text;
    }
    EXPECT_EQ(text, *control);

    // Each login creates a table of its own, since they share one database.
    const std::string created = "stamped_" + std::to_string(++made);
    ASSERT_TRUE(driver->execute("CREATE TABLE " + created + " (id INT, at TIMESTAMP NOT NULL)"));
    // Counts 1 only if the column was stored without a default. Under the old TIMESTAMP rules the
    // server would have added CURRENT_TIMESTAMP by itself.
    EXPECT_EQ(
        value("SELECT COUNT(*) FROM information_schema.columns WHERE table_schema = DATABASE() AND table_name = '" +
              created + "' AND column_name = 'at' AND column_default IS NULL AND extra = ''"),
        "1");
  }
}

TEST_F(MysqlSettingsTest, AGridInsertTheServerWouldStoreChangedIsRefusedNamingItsColumn) {
  struct Case {
    std::string_view column;
    Json value;
  };
  // Twelve characters for a VARCHAR(5), 300 for a TINYINT that ends at 127, a day February doesn't
  // have, and three decimals where the column keeps two. Even in strict mode MariaDB rounds the
  // last one with no more than a note, so an error from the server can't be relied on there.
  const std::vector<Case> cases = {{"code", "toolongvalue"}, {"small", 300}, {"day", "2024-02-30"}, {"price", "1.239"}};
  TableInfo table;
  table.name = "notes";
  // Raised before each insert and never reset, so the first is 11. No refusal can then come from a
  // duplicate key, and the count below concerns this one attempt.
  int id = 10;
  for (const test::MySettingsLogin& login : test::my_settings_logins()) {
    std::unique_ptr<SqlDriver> driver = connect_as(login.user);
    ASSERT_NE(driver, nullptr);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(login.user) + " " + std::string(c.column));
      Changeset changeset;
      changeset.inserts.push_back(RowValues{{"id", ++id}, {std::string(c.column), c.value}});
      auto applied = driver->apply_changeset(table, changeset);
      ASSERT_FALSE(applied);
      EXPECT_NE(applied.error().message.find(c.column), std::string::npos) << applied.error().message;
      // The refusal must leave nothing behind: a row stored with a cut or rounded value would show
      // here.
      EXPECT_EQ(value("SELECT COUNT(*) FROM notes WHERE id = " + std::to_string(id)), "0");
    }
    // The control: a value the column holds as it is goes in.
    Changeset fitting;
    // All within their columns: four characters of five, 100 below 127, and two decimals. It shows
    // that the refusals above came from the values and not from the login.
    fitting.inserts.push_back(RowValues{{"id", ++id}, {"code", "fits"}, {"small", 100}, {"price", "1.23"}});
    auto applied = driver->apply_changeset(table, fitting);
    EXPECT_TRUE(applied) << login.user << ": " << applied.error().message;
  }
}

}  // namespace
}  // namespace pelmar
