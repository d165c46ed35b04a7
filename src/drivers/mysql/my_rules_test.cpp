// The MySQL engine's rules that need no server: session limits, the routine
// test, ids, warnings, value conversion of both protocol forms, and the
// fields of LOAD DATA lines.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "drivers/mysql/my_copy_out.hpp"
#include "drivers/mysql/my_pool.hpp"
#include "drivers/mysql/my_session.hpp"
#include "drivers/mysql/my_values.hpp"

namespace pelmar {
namespace {

TEST(MysqlRules, SessionLimitStatementsFollowTheFlavour) {
  // Both limits are given in milliseconds; `expected` also fixes the order, statement limit before
  // lock limits.
  struct Case {
    std::optional<std::uint64_t> statement_ms;
    std::optional<std::uint64_t> lock_ms;
    bool maria_db;
    std::vector<std::string> expected;
  };
  // MariaDB takes max_statement_time in seconds, so 1 ms must become 0.001, while MySQL's
  // max_execution_time stays in milliseconds. Lock timeouts are whole seconds and round up: 1001
  // ms gives 2 and 2500 ms gives 3, so a short limit never turns into 0. A limit of 0 yields no
  // statement, just like an absent one.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, true, {}},
      {0, 0, false, {}},
      {1, std::nullopt, true, {"SET SESSION max_statement_time = 0.001"}},
      {999, std::nullopt, true, {"SET SESSION max_statement_time = 0.999"}},
      {60000, std::nullopt, true, {"SET SESSION max_statement_time = 60.000"}},
      {30000, std::nullopt, false, {"SET SESSION max_execution_time = 30000"}},
      {std::nullopt, 1, false, {"SET SESSION innodb_lock_wait_timeout = 1", "SET SESSION lock_wait_timeout = 1"}},
      {std::nullopt, 1001, true, {"SET SESSION innodb_lock_wait_timeout = 2", "SET SESSION lock_wait_timeout = 2"}},
      {1500,
       2500,
       true,
       {"SET SESSION max_statement_time = 1.500", "SET SESSION innodb_lock_wait_timeout = 3",
        "SET SESSION lock_wait_timeout = 3"}},
  };
  for (const Case& c : cases) {
    SessionDefaults defaults{c.statement_ms, c.lock_ms};
    EXPECT_EQ(mysql_session_limit_statements(defaults, c.maria_db), c.expected);
  }
}

TEST(MysqlRules, TheFlavourComesFromTheVersionText) {
  EXPECT_TRUE(is_maria_db_version("10.11.6-MariaDB-log"));
  // The name may stand anywhere in the text and in any letter case, even behind a leading 5.5.5-
  // version.
  EXPECT_TRUE(is_maria_db_version("5.5.5-10.6.12-mariadb"));
  EXPECT_FALSE(is_maria_db_version("8.0.36"));
  EXPECT_FALSE(is_maria_db_version("8.4.0-commercial"));
}

TEST(MysqlRules, RoutineDefinitionsAreToldApart) {
  const std::vector<std::pair<std::string_view, bool>> cases = {
      {"CREATE PROCEDURE p() SELECT 1", true},
      {"create definer=`root`@`%` function f() returns int return 1", true},
      {"CREATE OR REPLACE AGGREGATE FUNCTION f() RETURNS INT BEGIN RETURN 1; END", true},
      {"/*!50003 CREATE*/ /*!50017 DEFINER=`a`@`b`*/ /*!50003 TRIGGER t BEFORE INSERT ON x FOR EACH ROW SET @a = 1*/",
       true},
      {"DROP EVENT IF EXISTS e", true},
      {"CREATE TEMPORARY TABLE t (`trigger` int)", false},
      {"CREATE TABLE procedure_log (a int)", false},
      {"CREATE VIEW v AS SELECT 'function'", false},
      {"-- CREATE FUNCTION\nSELECT 1", false},
      {"SELECT 'create function'", false},
  };
  for (const auto& [sql, expected] : cases) EXPECT_EQ(is_routine_definition(sql), expected) << sql;
}

TEST(MysqlRules, ConnectionIdsAndWarnings) {
  // A leading plus is accepted, and the whole unsigned 64-bit range fits: the next line uses its
  // largest value.
  EXPECT_EQ(parse_connection_id("+42"), 42u);
  EXPECT_EQ(parse_connection_id("18446744073709551615"), 18446744073709551615ULL);
  // The text must be a number from end to end. A lone sign, trailing letters, a leading space or
  // one past the 64-bit maximum gives no id instead of a partial or wrapped one.
  for (std::string_view bad : {"", "-1", "42a", "+", "18446744073709551616", " 42"}) {
    EXPECT_EQ(parse_connection_id(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(mysql_warning_text("Warning", "1265", "Data truncated for column 'a' at row 1"),
            "Warning 1265: Data truncated for column 'a' at row 1");
  // A missing level reads as "Warning", while a missing code and message leave only their
  // separators.
  EXPECT_EQ(mysql_warning_text(std::nullopt, std::nullopt, std::nullopt), "Warning : ");
}

TEST(MysqlRules, TimeTexts) {
  // TIME is a duration as well as a time of day, so a sign and more than two hour digits are
  // valid.
  for (std::string_view good : {"05:03:09", "-838:59:59", "12:00:00.5", "100:00:00.000000"}) {
    EXPECT_TRUE(is_time_text(good)) << good;
  }
  // Minutes and seconds need two digits each, and a dot needs at least one digit after it.
  for (std::string_view bad : {"", "5:3:9", "12:00:00.", "12:00", "a12:00:00", "12:00:00.5x"}) {
    EXPECT_FALSE(is_time_text(bad)) << bad;
  }
  EXPECT_EQ(trim_time_fraction("12:00:00.500000"), "12:00:00.5");
  EXPECT_EQ(trim_time_fraction("12:00:00.000000"), "12:00:00");
  MYSQL_TIME time{};
  // The struct keeps days apart from hours, and the text has to fold them together: 34 * 24 + 22 =
  // 838 hours.
  time.neg = 1;
  time.day = 34;
  time.hour = 22;
  time.minute = 59;
  time.second = 59;
  EXPECT_EQ(format_mysql_time(time), "-838:59:59");
  time = MYSQL_TIME{};
  time.hour = 12;
  // second_part counts microseconds, so 500000 is half a second and prints as .5 without its
  // trailing zeros.
  time.second_part = 500000;
  EXPECT_EQ(format_mysql_time(time), "12:00:00.5");
}

// Builds a cell in the text protocol's form; the tests use a default MyCell{} for NULL.
MyCell text_cell(std::string_view text) { return MyCell{.form = MyCell::Form::text, .bytes = text}; }

TEST(MysqlRules, ValuesOfTheTextProtocol) {
  struct Case {
    MyColumn column;
    std::string_view text;
    nlohmann::json expected;
  };
  // Integers stay JSON numbers up to 2^53 = 9007199254740992 in size; beyond that they become
  // text, since a double would lose digits. The same limit keeps a JSON document as raw text when
  // it holds a larger integer. BIT bytes are read big-endian: 01 02 is 1 * 256 + 2 = 258. Dates
  // that don't exist, such as 2023-02-29, give a placeholder with the type's name. Binary data,
  // and text that isn't UTF-8, comes out as base64: FF 00 is "/wA=".
  const std::vector<Case> cases = {
      {{"a", MYSQL_TYPE_LONGLONG, 0, 20}, "9007199254740993", "9007199254740993"},
      {{"a", MYSQL_TYPE_LONGLONG, 0, 20}, "-9007199254740992", -9007199254740992LL},
      {{"a", MYSQL_TYPE_LONGLONG, UNSIGNED_FLAG, 20}, "18446744073709551615", "18446744073709551615"},
      {{"a", MYSQL_TYPE_LONGLONG, UNSIGNED_FLAG, 20}, "9007199254740992", 9007199254740992ULL},
      {{"a", MYSQL_TYPE_FLOAT, 0, 12}, "0.1", 0.1},
      {{"a", MYSQL_TYPE_BIT, UNSIGNED_FLAG, 16}, std::string_view("\x01\x02", 2), 258},
      {{"a", MYSQL_TYPE_NEWDECIMAL, 0, 12}, "1.50", "1.50"},
      {{"a", MYSQL_TYPE_DATETIME, 0, 26}, "2024-01-02 03:04:05.120000", "2024-01-02 03:04:05.120"},
      {{"a", MYSQL_TYPE_DATETIME, 0, 26}, "0000-00-00 00:00:00", "⟨DATETIME⟩"},
      {{"a", MYSQL_TYPE_TIMESTAMP, 0, 19}, "2024-01-02 03:04:05", "2024-01-02T03:04:05+00:00"},
      {{"a", MYSQL_TYPE_DATE, 0, 10}, "2023-02-29", "⟨DATE⟩"},
      {{"a", MYSQL_TYPE_TIME, 0, 17}, "12:00:00.500000", "12:00:00.5"},
      {{"a", MYSQL_TYPE_BLOB, BINARY_FLAG, 65535}, std::string_view("\xff\x00", 2), "/wA="},
      {{"a", MYSQL_TYPE_VAR_STRING, BINARY_FLAG, 10}, "123", 123},
      {{"a", MYSQL_TYPE_JSON, BINARY_FLAG, 4294967295},
       R"({"id": 12345678901234567890})",
       R"({"id": 12345678901234567890})"},
      {{"a", MYSQL_TYPE_JSON, BINARY_FLAG, 4294967295},
       "[9007199254740992]",
       nlohmann::json::array({9007199254740992})},
      {{"a", MYSQL_TYPE_VAR_STRING, 0, 40}, "123456789012345678901234567890", "123456789012345678901234567890"},
      {{"a", MYSQL_TYPE_BLOB, 0, 65535}, "\xe9t\xe9", "6XTp"},
      {{"a", MYSQL_TYPE_GEOMETRY, BINARY_FLAG, 0}, "x", "⟨GEOMETRY⟩"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mysql_row_value(c.column, text_cell(c.text)), c.expected) << c.text;
  }
  // The type code alone isn't enough for a name: a TINY of width 1 is a BOOLEAN, and an ENUM
  // arrives as STRING with a flag.
  EXPECT_EQ(mysql_type_name({"a", MYSQL_TYPE_TINY, 0, 1}), "BOOLEAN");
  EXPECT_EQ(mysql_type_name({"a", MYSQL_TYPE_STRING, ENUM_FLAG, 1}), "ENUM");
  // The plain text form replaces a byte that isn't UTF-8 with U+FFFD, where the JSON form would
  // switch to base64.
  EXPECT_EQ(mysql_row_text({"a", MYSQL_TYPE_VAR_STRING, BINARY_FLAG, 4}, text_cell("a\xff")), "a\xef\xbf\xbd");
  // NULL has to stay distinct from an empty text.
  EXPECT_EQ(mysql_row_text({"a", MYSQL_TYPE_LONG, 0, 4}, MyCell{}), std::nullopt);
}

// Rows are refilled in place, also across result sets of another shape:
// nothing a cell held before may show through.
TEST(MysqlRules, RefilledRowsHoldOnlyTheirNewValues) {
  const std::vector<MyColumn> first = {{"name", MYSQL_TYPE_VAR_STRING, 0, 40},
                                       {"n", MYSQL_TYPE_LONGLONG, 0, 20},
                                       {"b", MYSQL_TYPE_BLOB, BINARY_FLAG, 10}};
  std::vector<nlohmann::json> row;
  mysql_read_row(first, {text_cell("a longer first text"), text_cell("1"), text_cell("xy")}, row);
  EXPECT_EQ(row, (std::vector<nlohmann::json>{"a longer first text", 1, "eHk="}));
  // The same vector is passed again with a shorter text and a NULL, so a leftover tail or the old
  // number 1 would show.
  mysql_read_row(first, {text_cell("short"), MyCell{}, text_cell("z")}, row);
  EXPECT_EQ(row, (std::vector<nlohmann::json>{"short", nullptr, "eg=="}));
  const std::vector<MyColumn> second = {{"n", MYSQL_TYPE_LONGLONG, 0, 20}, {"name", MYSQL_TYPE_VAR_STRING, 0, 40}};
  // The row now has to shrink from three cells to two, and its first cell has to change from text
  // to number.
  mysql_read_row(second, {text_cell("7"), text_cell("a\xff")}, row);
  EXPECT_EQ(row, (std::vector<nlohmann::json>{7, "Yf8="}));  // not UTF-8: its bytes
  mysql_read_row(second, {MyCell{}, text_cell("")}, row);
  EXPECT_EQ(row, (std::vector<nlohmann::json>{nullptr, ""}));
}

// What LOAD DATA reads back as the same bytes: every byte it gives a
// meaning escaped, NULL apart from the text \N and from the word NULL.
TEST(MysqlRules, LoadDataFieldsReadBackAsTheValue) {
  // An empty `value` stands for SQL NULL. The case with NUL bytes passes its length of 3, because
  // a string built from the bare literal would end at the first NUL.
  const struct {
    std::optional<std::string> value;
    std::string field;
  } cases[] = {
      {std::nullopt, "\\N"},
      {"", ""},
      {"NULL", "NULL"},
      {"\\N", "\\\\N"},
      {"a\tb\nc\rd\\", "a\\tb\\nc\\rd\\\\"},
      {std::string("\0x\0", 3), "\\0x\\0"},
      {"\xC3\xA9\xFF\x5C\x01", "\xC3\xA9\xFF\\\\\x01"},
  };
  for (const auto& c : cases) {
    // Starting with a non-empty buffer proves that the field is appended and earlier content is
    // kept.
    std::string out = "x";
    // The null pointer is what marks NULL. An empty string also has size 0 but a non-null data(),
    // so the two stay apart.
    append_load_data_field(c.value ? c.value->data() : nullptr, c.value ? c.value->size() : 0, out);
    EXPECT_EQ(out, "x" + c.field) << c.field;
  }
}

}  // namespace
}  // namespace pelmar
