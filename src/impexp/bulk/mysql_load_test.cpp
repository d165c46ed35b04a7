#include "impexp/bulk/mysql_load.hpp"
#include "impexp/bulk/pass_mysql_rows.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace pelmar {
namespace {

ImportValue text(const char* value) { return std::string(value); }

TEST(MysqlLoad, ColumnsByTheirTypeNames) {
  const struct {
    const char* type;
    LoadColumn column;
  } cases[] = {
      {"int(11)", LoadColumn::number},       {"bigint(20) unsigned", LoadColumn::number},
      {"DECIMAL(18,4)", LoadColumn::number}, {"tinyint(1)", LoadColumn::number},
      {"double", LoadColumn::number},        {"varchar(40)", LoadColumn::text},
      {"longtext", LoadColumn::text},        {"json", LoadColumn::text},
      {"varbinary(16)", LoadColumn::binary}, {"longblob", LoadColumn::binary},
      {"bit(8)", LoadColumn::other},         {"year(4)", LoadColumn::other},
      {"enum('1','2')", LoadColumn::other},  {"datetime(3)", LoadColumn::other},
      {"set('a','b')", LoadColumn::other},   {"geometry", LoadColumn::other},
  };
  for (const auto& c : cases) EXPECT_EQ(load_column_of(c.type), c.column) << c.type;
}

// Where the field would land other than the INSERT literal does, the batch
// must go as INSERTs: 5 into a YEAR, an ENUM or a BIT column is a number
// there and a text here; a float's literal is spelled by the server in a
// text column; bytes are a hex literal, a number in a number column.
TEST(MysqlLoad, FieldsFitOnlyWhereTheyLandAsTheLiteral) {
  const double infinity = std::numeric_limits<double>::infinity();
  const struct {
    ImportValue value;
    LoadColumn column;
    bool fits;
  } cases[] = {
      {text("2024-01-01"), LoadColumn::other, true},
      {ImportValue(), LoadColumn::other, true},
      {ImportValue(std::int64_t{5}), LoadColumn::other, false},
      {ImportValue(true), LoadColumn::other, false},
      {ImportValue(std::int64_t{-5}), LoadColumn::text, true},
      {ImportValue(false), LoadColumn::binary, true},
      {ImportValue(1.5), LoadColumn::number, true},
      {ImportValue(1.5), LoadColumn::text, false},
      {ImportValue(infinity), LoadColumn::text, true},
      {ImportValue(Bytes{0x41}), LoadColumn::binary, true},
      {ImportValue(Bytes{0x41}), LoadColumn::number, false},
      {ImportValue(Bytes{0x41}), LoadColumn::text, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(load_field_fits(c.value, c.column), c.fits)
        << cell_text(c.value).value_or("NULL") << " into column " << static_cast<int>(c.column);
  }
}

TEST(MysqlLoad, FieldsInAsciiReadTheSameInLatin1) {
  const struct {
    ImportValue value;
    bool ascii;
  } cases[] = {
      {text("plain text, long enough for a word or two \t"), true},
      {text("a longer text with one \xC3\xA9 in the middle"), false},
      {text("\xC3\xA9"), false},
      {text(""), true},
      {ImportValue(Bytes{0xff, 0x80}), true},
      {ImportValue(-2.5), true},
      {ImportValue(), true},
  };
  for (const auto& c : cases) EXPECT_EQ(load_field_is_ascii(c.value), c.ascii) << cell_text(c.value).value_or("NULL");
}

TEST(MysqlLoad, TheStatementNamesTheColumnsAndSpellsItsSeparatorsInHex) {
  EXPECT_EQ(mysql_load_statement("`db`.`t``x`", "`a`, `b c`", "utf8mb4"),
            "LOAD DATA LOCAL INFILE 'pelmar-rows' INTO TABLE `db`.`t``x` CHARACTER SET utf8mb4 FIELDS TERMINATED BY "
            "X'09' ENCLOSED BY '' ESCAPED BY X'5C' LINES STARTING BY '' TERMINATED BY X'0A' (`a`, `b c`)");
}

// The text is the same however small the pieces the client asks for.
TEST(MysqlLoad, RowsBecomeEscapedFieldsReadInPiecesOfAnySize) {
  const std::vector<ColumnKind> kinds{ColumnKind::Text, ColumnKind::Bytes, ColumnKind::Bool, ColumnKind::Float};
  // Not base64, which a bytes column would decode.
  const std::string long_text(10000, '.');
  const std::vector<std::vector<ImportValue>> rows{
      {text("a\tb\nc\\d"), ImportValue(Bytes{0x00, 0x09, 0x0a, 0x5c, 0xff}), text("yes"), ImportValue(0.25)},
      {ImportValue(), text("0x4142"), ImportValue(std::int64_t{0}), ImportValue()},
      {text("NULL"), ImportValue(Bytes{}), ImportValue(false), text("-7")},
      {text("\\N"), text(long_text.c_str()), ImportValue(), ImportValue(std::int64_t{9})},
      {text("żółw \xF0\x9F\x90\xA2"), ImportValue(), ImportValue(true), ImportValue(-1e20)},
  };
  const std::string expected = std::string("a\\tb\\nc\\\\d\t") + std::string("\0\\t\\n\\\\\xff", 8) +
                               "\t1\t0.25\n"
                               "\\N\tAB\t0\t\\N\n"
                               "NULL\t\t0\t-7\n"
                               "\\\\N\t" +
                               long_text +
                               "\t\\N\t9\n"
                               "żółw \xF0\x9F\x90\xA2\t\\N\t1\t-100000000000000000000\n";
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{1} << 20}) {
    LoadText load(rows, kinds);
    std::string got;
    std::string buffer(piece, '\0');
    while (const std::size_t count = load.read(buffer.data(), piece)) got.append(buffer.data(), count);
    EXPECT_EQ(got, expected) << "pieces of " << piece;
    EXPECT_EQ(load.read(buffer.data(), piece), 0U) << "the end stays the end";
  }
}

// A type passes as the source's text only where that text reads back as the
// same value in any session.
TEST(MysqlLoad, TypesWhoseTextPasses) {
  const std::pair<std::string_view, bool> cases[] = {
      {"int(11)", true},
      {"bigint(20) unsigned zerofill", true},
      {"decimal(65,30)", true},
      {"varchar(10) CHARACTER SET utf8mb4", true},
      {"longtext CHARACTER SET latin1", true},
      {"char(3) CHARACTER SET ascii", true},
      {"enum('a','b') CHARACTER SET utf8mb3", true},
      {"varbinary(16)", true},
      {"time(6)", true},
      {"datetime(6)", true},
      {"year(4)", true},
      {"float", false},
      {"double", true},
      {"double unsigned", true},
      {"double(10,2)", false},
      {"bit(1)", false},
      {"timestamp(6)", false},
      {"point", false},
      {"geometry", false},
      {"inet6", false},
      {"varchar(10) CHARACTER SET utf16", false},
      {"text CHARACTER SET sjis", false},
  };
  for (const auto& [type, passes] : cases) EXPECT_EQ(mysql_type_passes(type), passes) << type;
}

// A BIT takes a file's digits as the number's bytes, DATETIME and TIMESTAMP an offset's UTC time, a shape its
// WKT as the server's bytes; what these columns take as it is, and every other column, is left alone.
TEST(MysqlLoad, CellsMysqlTakesInWaysOfItsOwn) {
  const struct {
    const char* type;
    ImportValue value;
    std::optional<ImportValue> fixed;
  } cases[] = {
      {"bit(10)", text("663"), ImportValue(Bytes{0x02, 0x97})},
      {"bit(64)", text("18446744073709551615"), ImportValue(Bytes(8, 0xff))},
      {"bit(8)", text(" 0 "), ImportValue(Bytes{0x00})},
      {"bit(8)", text("18446744073709551616"), std::nullopt},
      {"bit(8)", text("b'101'"), std::nullopt},
      {"bit(8)", ImportValue(std::int64_t{165}), std::nullopt},
      {"bit(8)", ImportValue(typed_decimal(165, 0)), ImportValue(Bytes{0xa5})},
      {"datetime(6)", text("2024-02-29 23:59:59.5+02:00"), text("2024-02-29 21:59:59.5")},
      {"timestamp", text("2024-01-02T03:04:05+00:00"), text("2024-01-02 03:04:05")},
      {"datetime", ImportValue(typed_timestamp(0, 3, true)), text("1970-01-01 00:00:00")},
      {"datetime", text("2024-02-29 23:59:59"), std::nullopt},
      {"varchar(40)", text("2024-02-29 23:59:59+02"), std::nullopt},
      {"int", text("663"), std::nullopt},
      {"point", text("SRID=4326;POINT(1 2)"),
       ImportValue(Bytes{0xe6, 0x10, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f, 0, 0, 0, 0, 0, 0, 0, 0x40})},
      {"geometry", text("not a shape"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(mysql_fixed_cell(c.value, mysql_cell_fix_of(c.type)), c.fixed) << c.type;
}

}  // namespace
}  // namespace pelmar
