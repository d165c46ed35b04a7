// Catalog column rows of MySQL and MariaDB turned into structure columns:
// the rebuilt extra text and the default in either server's dialect.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "drivers/mod/column_type_details.hpp"
#include "drivers/mysql/my_columns.hpp"
#include "records/table_structure.hpp"

namespace pelmar {
namespace {

using Json = nlohmann::json;

// Each case is fed through mysql_column_extra alone. The expected strings fix the order of the
// parts as well as their wording, since the text goes into DDL as it stands.
TEST(MysqlColumns, ExtraKeepsItsPartsInOrder) {
  struct Case {
    std::string extra;
    std::optional<std::string> expression;
    std::optional<std::string> expected;
  };
  // The rows with no result cover the ways a part can drop out: no known word, a blank expression,
  // "ON UPDATE " with nothing after it, and INVISIBLE as the tail of a longer word. The lower-case
  // rows show that matching ignores case while the ON UPDATE word keeps its own.
  const std::vector<Case> cases = {
      {"", std::nullopt, std::nullopt},
      {"DEFAULT_GENERATED", std::nullopt, std::nullopt},
      {"auto_increment", std::nullopt, "AUTO_INCREMENT"},
      {"STORED GENERATED", "  a + b ", "GENERATED ALWAYS AS (a + b) STORED"},
      {"VIRTUAL GENERATED", "`a` * 2", "GENERATED ALWAYS AS (`a` * 2) VIRTUAL"},
      {"VIRTUAL GENERATED", "   ", std::nullopt},
      {"DEFAULT_GENERATED on update CURRENT_TIMESTAMP", std::nullopt, "ON UPDATE CURRENT_TIMESTAMP"},
      {"on update current_timestamp(3)", std::nullopt, "ON UPDATE current_timestamp(3)"},
      {"ON UPDATE ", std::nullopt, std::nullopt},
      {"auto_increment INVISIBLE", std::nullopt, "AUTO_INCREMENT INVISIBLE"},
      {"NOTINVISIBLE", std::nullopt, std::nullopt},
      {"STORED GENERATED INVISIBLE", "x", "GENERATED ALWAYS AS (x) STORED INVISIBLE"},
  };
  for (const Case& c : cases) EXPECT_EQ(mysql_column_extra(c.extra, c.expression), c.expected) << c.extra;
}

// The flag picks the dialect: with it set the text passes through unless it is NULL, without it
// the extra and type cells decide between bare, parenthesised and quoted.
TEST(MysqlColumns, DefaultsFollowTheServerDialect) {
  struct Case {
    std::optional<std::string> value;
    std::string extra;
    std::string type;
    bool mariadb;
    std::optional<std::string> expected;
  };
  // The same text can need different treatment by type: "12" is quoted for varchar(5), while "0"
  // stays bare for int. A present but empty default becomes '' and must not be confused with the
  // first row, which has none.
  const std::vector<Case> cases = {
      {std::nullopt, "", "int", false, std::nullopt},
      {"NULL", "", "varchar(10)", true, std::nullopt},
      {"null", "", "varchar(10)", true, std::nullopt},
      {"'abc'", "", "varchar(10)", true, "'abc'"},
      {"current_timestamp()", "", "timestamp", true, "current_timestamp()"},
      {"CURRENT_TIMESTAMP", "DEFAULT_GENERATED", "timestamp", false, "CURRENT_TIMESTAMP"},
      {"now()", "DEFAULT_GENERATED", "datetime", false, "now()"},
      {"current_date", "DEFAULT_GENERATED", "date", false, "current_date"},
      {"uuid()", "DEFAULT_GENERATED", "char(36)", false, "(uuid())"},
      {"(1 + 2)", "DEFAULT_GENERATED", "int", false, "(1 + 2)"},
      {"abc", "", "varchar(10)", false, "'abc'"},
      {"it's", "", "varchar(10)", false, "'it''s'"},
      {"a\\b", "", "varchar(10)", false, "'a\\\\b'"},
      {"", "", "varchar(10)", false, "''"},
      {"0", "", "int", false, "0"},
      {"1.50", "", "decimal(10,2)", false, "1.50"},
      {"-3", "", "bigint unsigned", false, "-3"},
      {"abc", "", "int", false, "'abc'"},
      {"nan", "", "double", false, "'nan'"},
      {"1e3", "", "double", false, "1e3"},
      {"b'1'", "", "bit(1)", false, "b'1'"},
      {"0x0A", "", "binary(1)", false, "0x0A"},
      {"12", "", "varchar(5)", false, "'12'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mysql_column_default(c.value, c.extra, c.type, c.mariadb), c.expected) << c.value.value_or("<none>");
  }
}

TEST(MysqlColumns, RowBecomesStructColumn) {
  const ForeignKeyColumnMap keys = {{"owner", "people(id)"}};
  // The cells follow the order the header gives. The null ones at the end are the generation
  // expression and the collation, so neither may leave a trace in the result. "MUL" is a key but
  // not the primary one.
  const std::vector<Json> plain = {"owner", "int(11)", "YES", "7", "MUL", "", "", nullptr, nullptr};
  const StructColumn owner = mysql_column_from_row(plain, keys, false);
  EXPECT_EQ(owner.name, "owner");
  EXPECT_EQ(owner.data_type, "int(11)");
  EXPECT_TRUE(owner.nullable);
  EXPECT_EQ(owner.default_value, "7");
  EXPECT_FALSE(owner.is_pk);
  EXPECT_EQ(owner.foreign_key, "people(id)");
  EXPECT_EQ(owner.comment, std::nullopt);
  EXPECT_EQ(owner.extra, std::nullopt);

  // A computed column that still carries a default of "0": the default has to be ignored, because
  // a generated column can't have one.
  const std::vector<Json> computed = {"total", "int", "NO", "0", "UNI", "sum", "STORED GENERATED", "a + b", "utf8_bin"};
  StructColumn total = mysql_column_from_row(computed, keys, true);
  EXPECT_TRUE(total.is_computed);
  EXPECT_FALSE(total.nullable);
  EXPECT_FALSE(total.is_pk);
  EXPECT_EQ(total.default_value, std::nullopt);
  EXPECT_EQ(total.data_type, "int COLLATE utf8_bin");
  EXPECT_EQ(total.comment, "sum");
  EXPECT_EQ(total.extra, "GENERATED ALWAYS AS (a + b) STORED");
  EXPECT_EQ(total.foreign_key, std::nullopt);
  // Before this call the collation is only part of data_type; afterwards it is expected in its own
  // field. The call changes the column, which is why total isn't const.
  identity_kind(total);
  EXPECT_EQ(total.collation, "utf8_bin");

  // DEFAULT_GENERATED contains the word GENERATED, yet this column isn't computed and has to keep
  // its default.
  const std::vector<Json> stamp = {"at",    "timestamp", "NO", "CURRENT_TIMESTAMP", "PRI", "", "DEFAULT_GENERATED",
                                   nullptr, nullptr};
  const StructColumn at = mysql_column_from_row(stamp, keys, false);
  EXPECT_FALSE(at.is_computed);
  EXPECT_TRUE(at.is_pk);
  EXPECT_EQ(at.default_value, "CURRENT_TIMESTAMP");
}

}  // namespace
}  // namespace pelmar
