/*
 * Checks the load functions without a server, by comparing returned kinds, typed values, plans and
 * SQL texts with literals. The first two tests run tables of cases through a loop, so a new type
 * or cell form usually needs just one more row. The plan test reuses one table and changes its
 * last column to reach each refusal. The last test covers chunk limits by size arithmetic and the
 * statements by their exact text, so a change of spacing or clause order in the SQL fails it.
 */
#include "impexp/bulk/mssql_load.hpp"

#include <gtest/gtest.h>

namespace pelmar {
namespace mssql_load_test {

// Builds a std::string first so that the cell holds text and not some other alternative of the
// variant.
ImportValue text(const char* value) { return std::string(value); }

TEST(MssqlLoad, ReadsValueKindsFromTypeTexts) {
  // An empty kind means the type isn't converted. The rows cover upper case, a space after the
  // comma, a scale that isn't a number, and datetime2(7), whose 7 is dropped because only decimals
  // carry a scale.
  const struct {
    const char* type;
    MssqlKindScale kind;
  } cases[] = {
      {"NVARCHAR(50)", {MssqlValueKind::text, 0}},
      {"nvarchar(max)", {}},
      {"varchar(20) collate Latin1_General_CI_AS", {}},
      {"decimal(18, 4)", {MssqlValueKind::decimal, 4}},
      {"decimal(10,x)", {MssqlValueKind::decimal, 0}},
      {"numeric", {MssqlValueKind::decimal, 0}},
      {"datetime2(7)", {MssqlValueKind::datetime2, 0}},
      {"money", {}},
      {"time", {}},
      {"geography", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(mssql_value_kind(c.type), c.kind) << c.type;
  const std::vector<TargetColumn> columns{{.name = "a", .type = "nvarchar(max)"},
                                          {.name = "b", .type = "varbinary(max)"},
                                          {.name = "c", .type = "varbinary(16)"},
                                          {.name = "d", .type = "geography"}};
  // "b" comes out as text although it is a varbinary, since the (max) rule is applied before
  // binary kinds are cleared; "c" has a fixed length and is cleared.
  EXPECT_EQ(mssql_column_kinds(columns),
            (std::vector<MssqlKindScale>{{MssqlValueKind::text, 0}, {MssqlValueKind::text, 0}, {}, {}}));
}

TEST(MssqlLoad, ConvertsCellsToTypedValuesOrRefusesThem) {
  // Rows with a label expect a refusal, rows without one expect the typed value. The last row is
  // NULL: it has neither a label nor a value, so it must be accepted and come back as monostate.
  // The tinyint rows tell the two messages apart: 256 is a whole number outside the range and gets
  // the one with the range, while 1.5 and "12a" are not whole numbers and get the short one.
  const struct {
    ImportValue value;
    MssqlValueKind kind;
    std::uint8_t scale;
    MssqlTypedValue typed;  // monostate with a label: refused
    const char* label;
  } cases[] = {
      {std::int64_t{-1}, MssqlValueKind::tinyint, 0, {}, "tinyint (0–255)"},
      {std::int64_t{256}, MssqlValueKind::tinyint, 0, {}, "tinyint (0–255)"},
      {1.5, MssqlValueKind::tinyint, 0, {}, "tinyint"},
      {text("12a"), MssqlValueKind::tinyint, 0, {}, "tinyint"},
      {7.0, MssqlValueKind::tinyint, 0, std::uint8_t{7}, nullptr},
      {true, MssqlValueKind::tinyint, 0, std::uint8_t{1}, nullptr},
      {std::int64_t{40000}, MssqlValueKind::smallint, 0, {}, "smallint"},
      {std::int64_t{3000000000}, MssqlValueKind::int_, 0, {}, "int"},
      {text(" -12 "), MssqlValueKind::int_, 0, std::int32_t{-12}, nullptr},
      {text("9223372036854775808"), MssqlValueKind::bigint, 0, {}, "bigint"},
      {text(" 1e3 "), MssqlValueKind::real, 0, 1000.0f, nullptr},
      {text("abc"), MssqlValueKind::real, 0, {}, "number"},
      {text(" Yes "), MssqlValueKind::bit, 0, MssqlBit{true}, nullptr},
      {std::int64_t{5}, MssqlValueKind::bit, 0, MssqlBit{true}, nullptr},
      {text("maybe"), MssqlValueKind::bit, 0, {}, "bit (true/false)"},
      {text("12.345"), MssqlValueKind::decimal, 2, MssqlDecimal{1235, 2}, nullptr},
      {text("-0.5"), MssqlValueKind::decimal, 2, MssqlDecimal{-50, 2}, nullptr},
      {text("1.5E2"), MssqlValueKind::decimal, 2, MssqlDecimal{15000, 2}, nullptr},
      {text("12,5"), MssqlValueKind::decimal, 2, {}, "decimal"},
      {text("1"), MssqlValueKind::decimal, 30, {}, "decimal of this precision"},
      {text("2024-02-29"), MssqlValueKind::date, 0, MssqlDate{2024, 2, 29}, nullptr},
      {text("2024-2-30"), MssqlValueKind::date, 0, {}, "date (YYYY-MM-DD)"},
      {text("29.02.2024"), MssqlValueKind::date, 0, {}, "date (YYYY-MM-DD)"},
      {text("2024-02-29T10:15"), MssqlValueKind::datetime2, 0, MssqlDateTime{{2024, 2, 29}, {10, 15, 0, 0}}, nullptr},
      {text("2024-02-29"), MssqlValueKind::datetime2, 0, MssqlDateTime{{2024, 2, 29}, {}}, nullptr},
      {text("1899-12-31 10:00"), MssqlValueKind::datetime, 0, MssqlDatetimeTicks{-1, 10800000}, nullptr},
      {text("2024-03-01T10:15:30Z"), MssqlValueKind::datetime2, 0, {}, "datetime2"},
      {text("{0B7C3E58-2A4F-4C55-9D21-6E4F5B0D7A10}"), MssqlValueKind::uniqueidentifier, 0,
       MssqlGuid{{0x58, 0x3e, 0x7c, 0x0b, 0x4f, 0x2a, 0x55, 0x4c, 0x9d, 0x21, 0x6e, 0x4f, 0x5b, 0x0d, 0x7a, 0x10}},
       nullptr},
      {text("0b7c3e58"), MssqlValueKind::uniqueidentifier, 0, {}, "uniqueidentifier"},
      {Bytes{0xab}, MssqlValueKind::text, 0, std::string("\\xab"), nullptr},
      {std::int64_t{5}, MssqlValueKind::text, 0, std::string("5"), nullptr},
      {Bytes{0x00, 0xff}, MssqlValueKind::binary, 0, Bytes{0x00, 0xff}, nullptr},
      {text("ff"), MssqlValueKind::binary, 0, {}, "binary value (use 0x… hex)"},
      {ImportValue{}, MssqlValueKind::int_, 0, {}, nullptr},
  };
  for (const auto& c : cases) {
    // Names the cell and the numeric kind in each failure, as all rows share the same assertions.
    SCOPED_TRACE(cell_text(c.value).value_or("NULL") + " as " + std::to_string(static_cast<int>(c.kind)));
    auto typed = to_mssql_value(c.value, c.kind, c.scale);
    if (c.label) {
      ASSERT_FALSE(typed);
      // Compares only the end of the message, so the wording used for the cell itself is left
      // open.
      EXPECT_TRUE(typed.error().message.ends_with(std::string(" isn't a valid ") + c.label)) << typed.error().message;
    } else {
      ASSERT_TRUE(typed) << typed.error().message;
      EXPECT_TRUE(*typed == c.typed);
    }
  }
}

TEST(MssqlLoad, PlansTheColumnsTheBulkLoadWrites) {
  // Mapped in the opposite order to the table, so a plan that confused cell positions with table
  // positions would fail: id must read cell 1 and name cell 0.
  const std::vector<TargetColumn> mapped{{.name = "name", .type = "nvarchar(50)"}, {.name = "id", .type = "int"}};
  std::vector<TargetColumn> table{{.name = "id", .type = "int"},
                                  {.name = "serial", .type = "int", .auto_generated = true},
                                  {.name = "total", .type = "int", .computed = true},
                                  {.name = "ver", .type = "rowversion"},
                                  {.name = "note", .type = "decimal(9,3)", .nullable = true},
                                  {.name = "name", .type = "nvarchar(50)"}};
  auto plan = build_mssql_bulk_plan(table, mapped);
  ASSERT_TRUE(plan);
  // The ordinals 1, 5 and 6 show that the three skipped columns still count. "note" isn't mapped
  // and has no default, so it is planned with no source.
  EXPECT_EQ(*plan, (std::vector<BulkPlanColumn>{{MssqlValueKind::int_, 0, 1, 1},
                                                {MssqlValueKind::decimal, 3, std::nullopt, 5},
                                                {MssqlValueKind::text, 0, 0, 6, true}}));
  // The same table with one unmapped column that has a default; the refusal names that column.
  table.push_back({.name = "created", .type = "datetime2", .has_default = true});
  EXPECT_EQ(build_mssql_bulk_plan(table, mapped).error(), "column created isn't imported and has a default");
  // Replaces the column just added, as its default would otherwise be reported first.
  table.back() = {.name = "shape", .type = "geography"};
  EXPECT_EQ(build_mssql_bulk_plan(table, mapped).error(), "column shape is geography");
}

TEST(MssqlLoad, CutsTuplesIntoChunksAndWritesTheStatements) {
  // Recovers the tuple count from the length: n tuples of b bytes joined by commas take n * (b +
  // 1) - 1 bytes, so adding 1 and dividing by b + 1 gives n. It holds only when all tuples have
  // the same length.
  const auto sizes = [](const std::vector<std::string>& chunks, std::size_t tuple_bytes) {
    std::vector<std::size_t> counts;
    for (const auto& chunk : chunks) counts.push_back((chunk.size() + 1) / (tuple_bytes + 1));
    return counts;
  };
  EXPECT_EQ(sizes(mssql_tuple_chunks(std::vector<std::string>(2500, "(1)")), 3),
            (std::vector<std::size_t>{1000, 1000, 500}));
  // Here the byte limit cuts before the count does: 838 tuples take 838 * 10001 - 1 = 8380837
  // bytes, and one more would make 8390838, above 8388608.
  EXPECT_EQ(sizes(mssql_tuple_chunks(std::vector<std::string>(2000, std::string(10000, 'x'))), 10000),
            (std::vector<std::size_t>{838, 838, 324}));
  // The middle tuple alone is over the byte limit, so it stays whole in its own chunk and the
  // small ones on either side can't join it.
  EXPECT_EQ(mssql_tuple_chunks({"(1)", std::string(9000000, 'x'), "(2)"}).size(), 3u);

  const std::vector<TargetColumn> mapped{{.name = "id", .type = "int"}, {.name = "name", .type = "nvarchar(50)"}};
  // The doubled quote in O''Brien must come through unchanged, as the chunk is already SQL.
  EXPECT_EQ(mssql_insert_statement("[dbo].[t]", mapped, "(1,'Ann'),(2,'O''Brien')"),
            "INSERT INTO [dbo].[t] ([id], [name]) VALUES (1,'Ann'),(2,'O''Brien')");
  EXPECT_EQ(mssql_merge_statement("[dbo].[t]", mapped, {"id"}, "(1,'Ann'),(2,'O''Brien')"),
            "MERGE INTO [dbo].[t] WITH (HOLDLOCK) AS tgt USING (VALUES (1,'Ann'),(2,'O''Brien')) AS src ([id], [name]) "
            "ON tgt.[id] = src.[id] WHEN MATCHED THEN UPDATE SET tgt.[name] = src.[name] WHEN NOT MATCHED THEN INSERT "
            "([id], [name]) VALUES (src.[id], src.[name]);");
  // Both columns are keys, so no WHEN MATCHED clause appears. The ON conditions follow the order
  // of the keys, name before id, while the column lists keep the mapped order.
  EXPECT_EQ(mssql_merge_statement("[t]", mapped, {"name", "id"}, "(1,'a')"),
            "MERGE INTO [t] WITH (HOLDLOCK) AS tgt USING (VALUES (1,'a')) AS src ([id], [name]) ON tgt.[name] = "
            "src.[name] AND tgt.[id] = src.[id] WHEN NOT MATCHED THEN INSERT ([id], [name]) VALUES (src.[id], "
            "src.[name]);");
}

}  // namespace mssql_load_test
}  // namespace pelmar
