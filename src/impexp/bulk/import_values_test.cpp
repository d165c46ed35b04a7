/*
 * Pins down how a cell travels from a file to a server or a reject file: the type name gives a
 * ColumnKind, the kind drives the conversion, and the converted cell becomes COPY text, a LOAD
 * DATA field or an SQL literal. Most tests walk a table of inputs with exact expected results,
 * while others hold two routes to the same result against each other, such as the uncopied view
 * and the plain conversion. The later tests cover the row side, where picked values are swapped
 * between two vectors and the bytes of the row are measured, and the name lists for upsert and
 * merge statements. The tests share no state, so they can run in any order.
 */
#include "impexp/bulk/import_values.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "impexp/bulk/mssql_load.hpp"
#include "impexp/bulk/mysql_load.hpp"
#include "records/catalog_details.hpp"
#include "records/table_structure.hpp"

namespace pelmar {
namespace import_values_test {

// The std::string is built explicitly, so the cell surely holds text and not whatever a char
// pointer might convert to.
ImportValue text(const char* value) { return std::string(value); }
// The parameter type widens a plain literal to std::int64_t before the cell is made, so expected
// values compare equal to the whole numbers the conversion yields.
ImportValue integer(std::int64_t value) { return value; }

TEST(ImportValues, ClassifiesTypeNames) {
  // The length in brackets decides some kinds: tinyint(1) is Bool but tinyint(10) and bare tinyint
  // are Int, and bit(1) is Bool but bit(5) is Text. Whole words count, not prefixes, so int8range
  // stays Text. Blanks around the name and letter case don't matter, and an empty name falls back
  // to Text.
  const struct {
    const char* type;
    ColumnKind kind;
  } cases[] = {
      {" TINYINT(1) ", ColumnKind::Bool},
      {"tinyint(1) unsigned", ColumnKind::Bool},
      {"tinyint(10)", ColumnKind::Int},
      {"tinyint", ColumnKind::Int},
      {"Boolean", ColumnKind::Bool},
      {"bit varying", ColumnKind::Text},
      {"bit(5)", ColumnKind::Text},
      {"bit(1)", ColumnKind::Bool},
      {"bit", ColumnKind::Bool},
      {"int unsigned", ColumnKind::Int},
      {"bigserial", ColumnKind::Int},
      {"double precision", ColumnKind::Float},
      {"numeric(12,2)", ColumnKind::Float},
      {"bytea", ColumnKind::Bytes},
      {"varbinary(16)", ColumnKind::Bytes},
      {"character varying(40)", ColumnKind::Text},
      {"timestamp with time zone", ColumnKind::Text},
      {"int8range", ColumnKind::Text},
      {"", ColumnKind::Text},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_type_name(c.type), c.kind) << c.type;
}

TEST(ImportValues, CoercesCellsToTheColumnKind) {
  // A cell that can't be converted without loss or doubt comes back unchanged: 42.5 stays a
  // double, integer 2 is no boolean, and \x4 has an odd number of hex digits. The text 12 stays
  // text even for an Int column. A boolean becomes integer 1 or 0 for Float too, not a double. The
  // hex prefix is matched in lower case only, so 0xABcd gives the two bytes ab cd while 0Xab takes
  // another path and gives three.
  const struct {
    ImportValue in;
    ColumnKind kind;
    ImportValue out;
  } cases[] = {
      {42.0, ColumnKind::Int, integer(42)},
      {42.5, ColumnKind::Int, 42.5},
      {1e16, ColumnKind::Int, 1e16},
      {true, ColumnKind::Int, integer(1)},
      {false, ColumnKind::Float, integer(0)},
      {text(" Yes "), ColumnKind::Bool, true},
      {text("yes!"), ColumnKind::Bool, text("yes!")},
      {integer(2), ColumnKind::Bool, integer(2)},
      {integer(0), ColumnKind::Bool, false},
      {text("\\x"), ColumnKind::Bytes, Bytes{}},
      {text("0xABcd"), ColumnKind::Bytes, Bytes{0xab, 0xcd}},
      {text("0Xab"), ColumnKind::Bytes, Bytes{0xd1, 0x76, 0x9b}},
      {text("AP8KDSInXA=="), ColumnKind::Bytes, Bytes{0x00, 0xff, 0x0a, 0x0d, 0x22, 0x27, 0x5c}},
      {text("AP8"), ColumnKind::Bytes, text("AP8")},
      {text("\\x4"), ColumnKind::Bytes, text("\\x4")},
      {text("\\xzz"), ColumnKind::Bytes, text("\\xzz")},
      {text("12"), ColumnKind::Int, text("12")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(coerce_import_value(c.in, c.kind), c.out) << cell_text(c.in).value_or("null");
  }
  // NaN is kept out of the table because it never equals itself, so EXPECT_EQ would fail even on a
  // correct result. Only the alternative held is checked: it must still be a double, not an
  // integer.
  const ImportValue nan = coerce_import_value(std::numeric_limits<double>::quiet_NaN(), ColumnKind::Int);
  EXPECT_TRUE(std::holds_alternative<double>(nan));
}

TEST(ImportValues, WritesCopyTextFields) {
  // The text \N must come out as \\N, or the server would read it as null. Bytes start with two
  // backslashes because COPY takes one away and leaves \x00ff, the hex form bytea accepts.
  const struct {
    ImportValue value;
    const char* copy;
  } cases[] = {
      {ImportValue{}, "\\N"},
      {text("\\N"), "\\\\N"},
      {text("a\tb\nc\rd\\e"), "a\\tb\\nc\\rd\\\\e"},
      // Escapes before, on and after an eight-byte boundary, and none in a long run or in non-ASCII text.
      {text("0123456\t89abcdef\\ghijklmn\n"), "0123456\\t89abcdef\\\\ghijklmn\\n"},
      {text("Ünal Ünal Ünal Ünal\r"), "Ünal Ünal Ünal Ünal\\r"},
      {text("abcdefghijklmnopqrstuvwxyz"), "abcdefghijklmnopqrstuvwxyz"},
      {true, "t"},
      {Bytes{0x00, 0xff}, "\\\\x00ff"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {2.5, "2.5"},
      {integer(-7), "-7"},
  };
  for (const auto& c : cases) {
    // The writer appends, so a fresh string per case keeps earlier fields out of the comparison.
    std::string out;
    write_copy_text_value(c.value, out);
    EXPECT_EQ(out, c.copy);
  }
}

TEST(ImportValues, QuotesRejectFieldsAndNamesInvalidValues) {
  EXPECT_EQ(csv_quote_field(""), "\"\"");
  EXPECT_EQ(csv_quote_field(" lead"), "\" lead\"");
  // A tab inside the text is no reason to quote a field, as the separator here is the comma.
  EXPECT_EQ(csv_quote_field("a\tb"), "a\tb");
  EXPECT_EQ(csv_quote_field("say \"hi\", ok"), "\"say \"\"hi\"\", ok\"");
  // A null is named by the bare word NULL, so it can't be mistaken for the text "NULL", which
  // would stand in quotes.
  EXPECT_EQ(invalid_value_error(ImportValue{}, "datetime2").message, "NULL isn't a valid datetime2");
  EXPECT_EQ(invalid_value_error(text("a\"b\\c\td"), "int").message, "\"a\\\"b\\\\c\\td\" isn't a valid int");
  // A long value is cut to its first 60 characters, so 100 x's yield 60 between the quotes and no
  // mark of the cut.
  const AppError cut = invalid_value_error(std::string(100, 'x'), "int");
  EXPECT_EQ(cut.message, "\"" + std::string(60, 'x') + "\" isn't a valid int");
  EXPECT_EQ(cut.kind, ErrorKind::queryError);
}

TEST(ImportValues, WritesLiteralsPerEngine) {
  // The two dialects part in several places: only MySQL doubles the backslash, only SQL Server
  // puts N before a text that isn't plain ASCII, and empty bytes are '' for one and 0x for the
  // other. NaN has no numeric literal in either, so it is written as a quoted text.
  const struct {
    ImportValue value;
    const char* mysql;
    const char* mssql;
  } cases[] = {
      {ImportValue{}, "NULL", "NULL"},
      {text("O'Brien"), "'O''Brien'", "'O''Brien'"},
      {text("Ünal"), "'Ünal'", "N'Ünal'"},
      {text("a\\b"), "'a\\\\b'", "'a\\b'"},
      {text("abcdefgh'ijklmnop\\q"), "'abcdefgh''ijklmnop\\\\q'", "'abcdefgh''ijklmnop\\q'"},
      {Bytes{}, "''", "0x"},
      {Bytes{0x0a, 0xff}, "X'0aff'", "0x0aff"},
      {std::numeric_limits<double>::quiet_NaN(), "'NaN'", "'NaN'"},
      {true, "1", "1"},
      {integer(-3), "-3", "-3"},
      {1.5, "1.5", "1.5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mysql_value_literal(c.value), c.mysql);
    EXPECT_EQ(mssql_value_literal(c.value), c.mssql);
  }
  // Written out in full these would be DECIMAL literals past 65 digits, which MySQL clamps.
  EXPECT_EQ(mysql_value_literal(1e300), "1e+300");
  EXPECT_EQ(mysql_value_literal(-1.5e-300), "-1.5e-300");
  // Ordinary magnitudes keep their short plain form; the exponent isn't forced on every double.
  EXPECT_EQ(mysql_value_literal(0.1), "0.1");
  // Under NO_BACKSLASH_ESCAPES a backslash is an ordinary character.
  EXPECT_EQ(mysql_value_literal(text("a\\b'c"), false), "'a\\b''c'");
}

// The loaders skip the copy where the conversion keeps a cell: that must
// never differ from the conversion itself, for any cell and kind.
TEST(ImportValues, TheUncopiedViewIsWhatTheConversionGives) {
  const std::vector<ImportValue> cells{ImportValue{}, text("12"), text("yes"), text("\\x0aff"), integer(1), integer(7),
                                       3.0,           2.5,        true,        Bytes{0x01}};
  const ColumnKind kinds[] = {ColumnKind::Bool, ColumnKind::Int, ColumnKind::Float, ColumnKind::Bytes,
                              ColumnKind::Text};
  for (const ImportValue& cell : cells) {
    for (const ColumnKind kind : kinds) {
      // The view may refer to the cell or to this scratch value, so both have to live until the
      // comparison is done. A new one per pair also keeps an earlier conversion from leaking into
      // the result.
      ImportValue scratch;
      EXPECT_EQ(coerced_view(cell, kind, scratch), coerce_import_value(cell, kind))
          << cell_text(cell).value_or("null") << " as kind " << static_cast<int>(kind);
    }
  }
  const std::vector<ImportValue> row{3.0, text("it's a\\b"), ImportValue{}, text("on"), text("\\x0a")};
  const std::vector<ColumnKind> row_kinds{ColumnKind::Int, ColumnKind::Text, ColumnKind::Text, ColumnKind::Bool,
                                          ColumnKind::Bytes};
  // The row mixes converted and kept cells: 3.0 becomes 3, the text on becomes true and is written
  // 1, and \x0a becomes one byte. The null passes through as NULL.
  EXPECT_EQ(mysql_row_tuple(row, row_kinds), "(3,'it''s a\\\\b',NULL,1,X'0a')");
  EXPECT_EQ(mysql_row_tuple(row, row_kinds, false), "(3,'it''s a\\b',NULL,1,X'0a')");
  // Five cells against a single kind give a tuple of one literal, so a kinds list that is too
  // short silently drops the remaining cells.
  EXPECT_EQ(mysql_row_tuple(row, {ColumnKind::Int}), "(3)");
}

// A date, timestamp or decimal kept as a number reaches every engine's writer as the text it stands for:
// each writer, conversion and message gives for it what it gives for that text.
TEST(ImportValues, ATypedValueIsWrittenAsItsText) {
  // The cases sit where rendering is easily wrong. Day 19782 after 1970-01-01 is a leap day, and a
  // count of -1 at nine fraction digits must round down into 1969, not towards zero. The decimal
  // pair -75 and 2 needs a zero before its point, and 0 with scale 3 keeps its three decimals.
  const struct {
    TypedValue typed;
    const char* text;
  } cases[] = {
      {typed_date(19782), "2024-02-29"},
      {typed_date(-719163), "0001-12-31 (BC)"},
      {typed_timestamp(1704164645500000, 6, false), "2024-01-02 03:04:05.5"},
      {typed_timestamp(-1, 9, true), "1969-12-31 23:59:59.999999999+00"},
      {typed_decimal(-75, 2), "-0.75"},
      {typed_decimal(1, 0), "1"},
      {typed_decimal(0, 3), "0.000"},
  };
  const ColumnKind kinds[] = {ColumnKind::Bool, ColumnKind::Int, ColumnKind::Float, ColumnKind::Bytes,
                              ColumnKind::Text};
  const MssqlValueKind mssql_kinds[] = {MssqlValueKind::text,    MssqlValueKind::date, MssqlValueKind::datetime2,
                                        MssqlValueKind::decimal, MssqlValueKind::int_, MssqlValueKind::bit};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const ImportValue typed = c.typed;
    const ImportValue as_text = text(c.text);
    EXPECT_EQ(cell_text(typed), c.text);
    std::string copy_typed, copy_text, load_typed, load_text;
    write_copy_text_value(typed, copy_typed);
    write_copy_text_value(as_text, copy_text);
    append_load_field(load_typed, typed);
    append_load_field(load_text, as_text);
    EXPECT_EQ(copy_typed, copy_text);
    EXPECT_EQ(load_typed, load_text);
    EXPECT_EQ(mysql_value_literal(typed), mysql_value_literal(as_text));
    EXPECT_EQ(mysql_value_literal(typed, false), mysql_value_literal(as_text, false));
    EXPECT_EQ(mssql_value_literal(typed), mssql_value_literal(as_text));
    EXPECT_EQ(reject_cell_fields({typed}), reject_cell_fields({as_text}));
    EXPECT_EQ(invalid_value_error(typed, "int").message, invalid_value_error(as_text, "int").message);
    for (const LoadColumn column : {LoadColumn::number, LoadColumn::text, LoadColumn::binary, LoadColumn::other}) {
      EXPECT_EQ(load_field_fits(typed, column), load_field_fits(as_text, column));
    }
    for (const ColumnKind kind : kinds) {
      ImportValue scratch;
      const ImportValue& view = coerced_view(typed, kind, scratch);
      EXPECT_EQ(view, coerce_import_value(typed, kind)) << "kind " << static_cast<int>(kind);
      // Only the texts are compared here, because a typed value that needs no conversion may stay
      // typed while its twin is a plain string, and the two cells would then differ though they
      // are written alike.
      EXPECT_EQ(cell_text(view), cell_text(coerce_import_value(as_text, kind))) << "kind " << static_cast<int>(kind);
    }
    for (const MssqlValueKind kind : mssql_kinds) {
      auto from_typed = to_mssql_value(typed, kind, 3);
      auto from_text = to_mssql_value(as_text, kind, 3);
      // An assertion and not an expectation, since the branches below read the value or the error
      // of both results, which is valid only when both succeeded or both failed.
      ASSERT_EQ(from_typed.has_value(), from_text.has_value()) << "kind " << static_cast<int>(kind);
      if (from_typed) {
        EXPECT_TRUE(*from_typed == *from_text) << "kind " << static_cast<int>(kind);
      } else {
        EXPECT_EQ(from_typed.error().message, from_text.error().message);
      }
    }
  }
}

TEST(ImportValues, TellsAutoGeneratedColumns) {
  StructColumn mysql{.name = "id", .data_type = "int", .extra = "auto_increment"};
  StructColumn pg{.name = "id", .data_type = "integer", .default_value = "nextval('t_id_seq'::regclass)"};
  // In SQLite only a primary key declared exactly as INTEGER is an alias of the rowid and gets its
  // value by itself; a key declared INT does not, which is why the next column expects false.
  StructColumn lite_integer{.name = "id", .data_type = "integer", .is_pk = true};
  StructColumn lite_int{.name = "id", .data_type = "INT", .is_pk = true};
  StructColumn mssql{.name = "id", .data_type = "int", .extra = "IDENTITY(1,1)"};
  EXPECT_TRUE(is_auto_generated_column(SqlEngine::mysql, mysql));
  EXPECT_TRUE(is_auto_generated_column(SqlEngine::postgres, pg));
  EXPECT_TRUE(is_auto_generated_column(SqlEngine::sqlite, lite_integer));
  EXPECT_FALSE(is_auto_generated_column(SqlEngine::sqlite, lite_int));
  EXPECT_TRUE(is_auto_generated_column(SqlEngine::mssql, mssql));
  // The engine chooses which marks count: MySQL's auto_increment in the extra field means nothing
  // for a PostgreSQL column.
  EXPECT_FALSE(is_auto_generated_column(SqlEngine::postgres, mysql));
}

TEST(ImportValues, PicksAndQuotesRowValues) {
  // Column 0 is picked twice, so its first place must copy the cell and only the last may take it;
  // taking it at once would leave the second place with a swapped-in old value. Column 1 is picked
  // by nobody.
  const ColumnPick pick = pick_columns({2, 0, 0}, 3);
  std::vector<ImportValue> row{text("a"), integer(1), ImportValue{}};
  std::vector<ImportValue> fresh;
  swap_mapped_values(row, pick, fresh);
  EXPECT_EQ(fresh, (std::vector<ImportValue>{ImportValue{}, text("a"), text("a")}));
  // Swapped into a spent row: its old values go back into the picked cells.
  std::vector<ImportValue> source{text("a"), integer(1), text("b")};
  std::vector<ImportValue> spent{text("old"), ImportValue{}, text("x"), text("y")};
  // The spent row is first cut to three values, which drops y. Then b changes places with old, a
  // is copied into the second place, and the a still in the source changes places with x. The
  // source therefore ends as x, 1, old, with its unpicked cell untouched.
  swap_mapped_values(source, pick, spent);
  EXPECT_EQ(spent, (std::vector<ImportValue>{text("b"), text("a"), text("a")}));
  EXPECT_EQ(source, (std::vector<ImportValue>{text("x"), integer(1), text("old")}));
  EXPECT_EQ(clone_mapped_values({text("x")}, {0, 3}), (std::vector<ImportValue>{text("x"), ImportValue{}}));
  EXPECT_EQ(coerce_row({1.0, 2.0, 3.0}, {ColumnKind::Int, ColumnKind::Float}).size(), 2u);
  EXPECT_EQ(
      mssql_row_tuples({{integer(1), text("Ann")}, {integer(2), text("O'Brien")}}, {ColumnKind::Int, ColumnKind::Text}),
      (std::vector<std::string>{"(1,'Ann')", "(2,'O''Brien')"}));
  // The fixed names row and error come first, and a table column that is itself called row is
  // repeated, not renamed.
  EXPECT_EQ(reject_header_fields({"a,b", "row"}), (std::vector<std::string>{"row", "error", "\"a,b\"", "row"}));
  // A null gives an empty field and an empty text gives a pair of quotes, so the two can still be
  // told apart in the reject file.
  EXPECT_EQ(reject_cell_fields({ImportValue{}, text(""), text("x,y"), true, Bytes{0x01}}),
            (std::vector<std::string>{"", "\"\"", "\"x,y\"", "true", "\\x01"}));
}

// The row feed bounds its batches by what swap_mapped_values measures: the whole row as read, picked or not.
TEST(ImportValues, SwappingMeasuresTheRowAsRead) {
  const std::string long_text(100, 'l');
  const std::vector<ImportValue> read{std::string(long_text), Bytes(300, 1), integer(7), std::string(long_text + "x")};
  const struct {
    std::vector<std::size_t> indices;
    bool whole_rows;
    std::vector<std::size_t> unpicked;
  } cases[] = {
      {{0, 1, 2, 3}, true, {}},     {{3, 2, 1, 0}, false, {}},
      {{2, 0}, false, {1, 3}},       // skipped columns hold most of the bytes
      {{3, 3, 0, 1, 2}, false, {}},  // a column picked twice is measured once
      {{0, 1, 2}, false, {3}},       // in order, but one short
  };
  for (const auto& c : cases) {
    const ColumnPick pick = pick_columns(c.indices, read.size());
    EXPECT_EQ(pick.whole_rows, c.whole_rows) << testing::PrintToString(c.indices);
    EXPECT_EQ(pick.unpicked, c.unpicked) << testing::PrintToString(c.indices);
    // Swapping changes the row, so each case works on its own copy and the expected size is taken
    // from the untouched original. The spent values have sizes of their own, which must not enter
    // the result.
    std::vector<ImportValue> row = read;
    std::vector<ImportValue> spent{std::string(200, 's'), ImportValue{}, integer(1), std::string(50, 't')};
    EXPECT_EQ(swap_mapped_values(row, pick, spent), row_cell_bytes(read)) << testing::PrintToString(c.indices);
  }
}

// A text too long for the cell's own room takes an allocation however short it is: dates and decimals of 16 to 31
// characters counted as nothing let a wide batch hold far more than its bound.
TEST(ImportValues, RowBytesCountEveryTextOffTheCell) {
  // The size of a single null cell is the base: whatever a row counts beyond it is memory outside
  // the cell.
  const std::size_t empty = row_cell_bytes({ImportValue{}});
  for (const std::size_t length : {std::size_t{0}, std::size_t{15}}) {
    EXPECT_EQ(row_cell_bytes({std::string(length, 'x')}), empty) << length;
  }
  for (const std::size_t length :
       {std::size_t{16}, std::size_t{19}, std::size_t{31}, std::size_t{32}, std::size_t{100}}) {
    // The comparison is strict, so a text of 16 characters has to add more than 16 bytes, which
    // leaves room for its terminator.
    EXPECT_GT(row_cell_bytes({std::string(length, 'x')}), empty + length) << length;
  }
  // Three bytes already add to the count, whereas a text of 15 characters adds nothing.
  EXPECT_GT(row_cell_bytes({Bytes(3, 1)}), empty);
}

TEST(ImportValues, BuildsColumnFragments) {
  const std::vector<TargetColumn> columns{{.name = "id"}, {.name = "Name"}, {.name = "a\"b"}};
  // The result holds pointers to the target columns, so the vector passed in must outlive it and
  // must not be a temporary.
  const auto non_keys = non_key_columns(columns, {"id", "name"});
  ASSERT_EQ(non_keys.size(), 2u);  // letter case matters
  EXPECT_EQ(pg_upsert_assignments(non_keys, &quote_ident_double),
            (std::vector<std::string>{"\"Name\" = EXCLUDED.\"Name\"", "\"a\"\"b\" = EXCLUDED.\"a\"\"b\""}));
  // MySQL's ON DUPLICATE KEY UPDATE needs at least one assignment, so when there is nothing but
  // keys the first one is set to itself, which leaves the row as it was.
  EXPECT_EQ(mysql_upsert_assignments({}, {"k1", "k2"}, &quote_ident_backtick),
            (std::vector<std::string>{"`k1` = `k1`"}));
  // The tgt and src prefixes are fixed, so the statement built around these fragments has to use
  // the same two aliases.
  EXPECT_EQ(merge_match_conditions({"id"}, &quote_ident_brackets), (std::vector<std::string>{"tgt.[id] = src.[id]"}));
  EXPECT_EQ(merge_source_values(columns, &quote_ident_brackets).front(), "src.[id]");
}

}  // namespace import_values_test
}  // namespace pelmar
