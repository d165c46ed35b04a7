/*
 * Checks how the mask functions turn schema texts into what an agent may read, from one text at a
 * time up to whole table structures, snapshots and index usage rows. The masking tests share the
 * policy built by hiding(), and their sample texts repeat its column names next to visible ones.
 * Most assertions compare the full output string, so they hold down what must stay as well as what
 * must go. Structures, snapshots and usage rows are changed in place, so those tests read the
 * results back from their own input.
 */
#include "gate/redact/schema_text_mask.hpp"

#include <gtest/gtest.h>

#include "gate/redact/hidden_columns.hpp"
#include "records/connection_config.hpp"
#include "records/schema_records.hpp"
#include "records/server_info.hpp"
#include "records/table_structure.hpp"

namespace pelmar {
namespace {

// The expected strings are built from this copy of the mask text, not from the code under test, so
// a change of the mask there fails these tests.
constexpr std::string_view kMask = "\u2039redacted\u203a";

// The names are in lower case, while some cases write "SSN", so matching has to ignore letter
// case. Just customers is listed as a table with hidden columns: a text about orders counts as one
// over a table that hides nothing.
HiddenColumns hiding() {
  HiddenColumns hc;
  hc.redact = {"ssn", "card_number", "address"};
  hc.hidden_columns = {"ssn", "card_number", "address"};
  hc.tables_with_hidden = {"customers"};
  return hc;
}

// The expected text is an owning string because it is put together from the mask at run time; the
// views point at literals. The owned flag defaults to false, so a case sets it only where it
// matters.
struct TextCase {
  std::string_view label;
  Engine engine;
  SchemaTextKind kind;
  std::string_view text;
  std::string expected;
  bool owned = false;
};

// Literals go even where no hidden column is named: status = 'active' is masked on a connection
// that hides ssn, card_number and address. Names, type sizes such as varchar(11) and parameters
// such as $1 stay, while a number used as a value goes, so the trigger body's SELECT 1 loses its 1
// as well.
TEST(SchemaTextMask, TextsAsAgentsReadThem) {
  const std::string m(kMask);
  const std::vector<TextCase> cases = {
      {"partial index for one card", Engine::postgres, SchemaTextKind::expression,
       "(card_number = '4111111111111111'::text)", "(card_number = '" + m + "'::text)"},
      {"a card written as a number", Engine::postgres, SchemaTextKind::expression, "card_number = 4111111111111111",
       "card_number = " + m},
      {"an expression over visible columns only", Engine::postgres, SchemaTextKind::expression,
       "(status = 'active'::text)", "(status = '" + m + "'::text)"},
      {"a quoted name in other letter case", Engine::sqlite, SchemaTextKind::expression, "\"SSN\" <> 'x'",
       "\"SSN\" <> '" + m + "'"},
      {"a type's size stays", Engine::postgres, SchemaTextKind::expression, "CAST(ssn AS varchar(11)) = '123-45-6789'",
       "CAST(ssn AS varchar(11)) = '" + m + "'"},
      {"MariaDB double-quoted string with an escape", Engine::mysql, SchemaTextKind::expression,
       "`address` <> \"12 \\\"Elm\\\" St\"", "`address` <> \"" + m + "\""},
      {"a comment beside a hidden column", Engine::postgres, SchemaTextKind::expression, "ssn -- 123-45-6789\n",
       "ssn -- " + m + "\n"},
      {"an unterminated literal goes whole", Engine::postgres, SchemaTextKind::expression, "ssn = '123-45",
       "ssn = '" + m + "'"},
      {"a parameter stays", Engine::postgres, SchemaTextKind::expression, "ssn = $1", "ssn = $1"},
      {"a view over a table with hidden columns", Engine::postgres, SchemaTextKind::definition,
       " SELECT c.id FROM customers c WHERE c.city = 'Oslo'::text",
       " SELECT c.id FROM customers c WHERE c.city = '" + m + "'::text"},
      {"a view's filter on a visible column equal to a hidden value", Engine::postgres, SchemaTextKind::definition,
       " SELECT o.id FROM orders o WHERE o.card_last4 <> '5500000000000004'::text",
       " SELECT o.id FROM orders o WHERE o.card_last4 <> '" + m + "'::text"},
      {"a routine body that reads no hidden column", Engine::postgres, SchemaTextKind::definition,
       "CREATE FUNCTION f() RETURNS text LANGUAGE sql RETURN '4111111111111111'::text",
       "CREATE FUNCTION f() RETURNS text LANGUAGE sql RETURN '" + m + "'::text"},
      {"a routine body in a dollar quote", Engine::postgres, SchemaTextKind::definition,
       "CREATE FUNCTION f() RETURNS bigint AS $fn$ SELECT count(*) FROM t WHERE ssn = '123-45-6789' $fn$",
       "CREATE FUNCTION f() RETURNS bigint AS $fn$ SELECT count(*) FROM t WHERE ssn = '" + m + "' $fn$"},
      {"a trigger condition", Engine::sqlite, SchemaTextKind::definition,
       "CREATE TRIGGER t AFTER UPDATE ON orders WHEN NEW.address = '12 Elm St' BEGIN SELECT 1; END",
       "CREATE TRIGGER t AFTER UPDATE ON orders WHEN NEW.address = '" + m + "' BEGIN SELECT " + m + "; END"},
      {"a line of a definition loses its literals whatever it names", Engine::postgres, SchemaTextKind::fragment,
       "  WHERE city = 'Oslo' AND id > 2", "  WHERE city = '" + m + "' AND id > " + m},
      {"a hidden column's default goes whole", Engine::postgres, SchemaTextKind::owned, "'123-45-6789'::text", m, true},
      {"a visible column's default keeps no literal", Engine::postgres, SchemaTextKind::owned, "'Oslo'::text",
       "'" + m + "'::text", false},
  };
  // The flag is reset for each case, since a true left over from an earlier one would hide a call
  // that fails to set it.
  for (const TextCase& item : cases) {
    bool was_masked = false;
    const std::string out = mask_schema_text(hiding(), item.engine, item.kind, item.text, was_masked, item.owned);
    EXPECT_EQ(out, item.expected) << item.label;
    // The flag has to be right in both directions: "ssn = $1" comes back unchanged and must leave
    // it false, while the other cases change and must set it.
    EXPECT_EQ(was_masked, out != item.text) << item.label;
  }
}

// A table without hidden columns keeps its comments; its texts' literals go.
TEST(SchemaTextMask, TableWithoutHiddenColumnsKeepsItsComments) {
  const std::string m(kMask);
  TableStructure structure;
  structure.comment = "one row per order";
  structure.columns = {StructColumn{.name = "id", .data_type = "integer", .comment = "the key"},
                       StructColumn{.name = "status", .data_type = "text", .default_value = "'open'::text"}};
  // The default of status is the one text that changes here, and that is enough for a true result.
  // Neither id nor status is hidden, so the comments are left alone.
  ASSERT_TRUE(mask_table_structure(hiding(), Engine::postgres, structure));
  EXPECT_EQ(structure.comment, "one row per order");
  EXPECT_EQ(structure.columns[0].comment, "the key");
  EXPECT_EQ(structure.columns[1].default_value, "'" + m + "'::text");
}

// Even an owned text, which would otherwise be replaced whole, comes back as it was under an empty
// policy, and the flag stays false.
TEST(SchemaTextMask, NothingChangesWhereNothingIsHidden) {
  bool was_masked = false;
  const std::string text = "(ssn = '123-45-6789'::text)";
  EXPECT_EQ(mask_schema_text(HiddenColumns{}, Engine::postgres, SchemaTextKind::owned, text, was_masked, true), text);
  EXPECT_FALSE(was_masked);
  TableStructure structure;
  structure.columns.push_back(StructColumn{.name = "ssn", .data_type = "text", .default_value = "'1'"});
  EXPECT_FALSE(mask_table_structure(HiddenColumns{}, Engine::postgres, structure));
  EXPECT_EQ(structure.columns[0].default_value, "'1'");
}

// Puts hidden and visible parts into one structure to show two scopes: comments are masked for the
// whole table once one column is hidden, while names are judged for each index, constraint and
// foreign key by itself.
TEST(SchemaTextMask, TableStructure) {
  const std::string m(kMask);
  TableStructure structure;
  structure.comment = "billing key sk_live_51x is rotated yearly";
  structure.columns = {
      StructColumn{.name = "id", .data_type = "integer", .comment = "the key"},
      StructColumn{
          .name = "SSN", .data_type = "text", .default_value = "'123-45-6789'::text", .comment = "lives at 12 Elm St"},
      StructColumn{.name = "city", .data_type = "text", .default_value = "'Oslo'::text"},
  };
  // Three ways to be judged: the first index has a hidden column in its column list, the second is
  // over the visible id but its predicate names card_number, and the third touches visible columns
  // only and keeps its name.
  structure.indexes = {
      StructIndex{.name = "idx_123_45_6789",
                  .columns = {"ssn"},
                  .definition = "CREATE INDEX idx_123_45_6789 ON public.customers USING btree (ssn)"},
      StructIndex{.name = "one_card",
                  .columns = {"id"},
                  .predicate = "(card_number = '4111111111111111'::text)",
                  .definition = "CREATE INDEX one_card ON public.customers USING btree (id) WHERE (card_number = "
                                "'4111111111111111'::text)"},
      StructIndex{.name = "by_city", .columns = {"city"}, .predicate = "(city <> 'Oslo'::text)"},
  };
  // These constraints list no columns, so just the expression can tell whether one is over a
  // hidden column.
  structure.constraints = {
      StructConstraint{
          .name = "not_one_address", .kind = ConstraintKind::check, .expression = "(address <> '12 Elm St'::text)"},
      StructConstraint{.name = "positive_id", .kind = ConstraintKind::check, .expression = "(id > 0)"},
  };
  structure.foreign_keys = {StructForeignKey{.name = "fk_ssn", .columns = {"ssn"}, .ref_table = "people"},
                            StructForeignKey{.name = "fk_city", .columns = {"city"}, .ref_table = "cities"}};
  ASSERT_TRUE(mask_table_structure(hiding(), Engine::postgres, structure));

  // A table with a hidden column: no comment of it or its columns stays.
  EXPECT_EQ(structure.comment, m);
  EXPECT_EQ(structure.columns[0].comment, m);
  // A hidden column's default loses its "::text" too, while the default of the visible city below
  // keeps the cast around a masked literal.
  EXPECT_EQ(structure.columns[1].default_value, m);
  EXPECT_EQ(structure.columns[1].comment, m);
  EXPECT_EQ(structure.columns[2].default_value, "'" + m + "'::text");

  EXPECT_EQ(structure.indexes[0].name, m);
  // The definition repeats the index name, so masking the name field alone would still show it.
  // The table and column names stay readable.
  EXPECT_EQ(structure.indexes[0].definition, "CREATE INDEX " + m + " ON public.customers USING btree (ssn)");
  EXPECT_EQ(structure.indexes[1].name, m);
  EXPECT_EQ(structure.indexes[1].predicate, "(card_number = '" + m + "'::text)");
  // Two masks land in one definition: one for the index name and one for the literal of its WHERE
  // clause.
  EXPECT_EQ(structure.indexes[1].definition,
            "CREATE INDEX " + m + " ON public.customers USING btree (id) WHERE (card_number = '" + m + "'::text)");
  EXPECT_EQ(structure.indexes[2].name, "by_city");
  EXPECT_EQ(structure.indexes[2].predicate, "(city <> '" + m + "'::text)");

  EXPECT_EQ(structure.constraints[0].name, m);
  EXPECT_EQ(structure.constraints[0].expression, "(address <> '" + m + "'::text)");
  EXPECT_EQ(structure.constraints[1].name, "positive_id");
  // The constraint is over a visible column and keeps its name, yet its 0 is a literal like any
  // other.
  EXPECT_EQ(structure.constraints[1].expression, "(id > " + m + ")");

  EXPECT_EQ(structure.foreign_keys[0].name, m);
  EXPECT_EQ(structure.foreign_keys[1].name, "fk_city");
}

// A partition's own indexes are masked as its parent's would be.
TEST(SchemaTextMask, PartitionIndexesInASnapshot) {
  const std::string m(kMask);
  TableSnap parent{TableInfo{"public", "customers", TableKind::partitionedTable}, {}, {}};
  parent.structure.columns = {StructColumn{.name = "id", .data_type = "integer"},
                              StructColumn{.name = "ssn", .data_type = "text"}};
  SnapPartition partition{TableInfo{"public", "customers_1"}, parent.table, "FOR VALUES FROM (1) TO (9)"};
  // The second index is over the visible id, so its name is masked only because its predicate
  // names ssn.
  partition.indexes = std::vector<StructIndex>{
      StructIndex{.name = "customers_1_ssn", .columns = {"ssn"}},
      StructIndex{.name = "customers_1_id", .columns = {"id"}, .predicate = "(ssn <> '123-45-6789'::text)"}};
  parent.partitions = std::vector<SnapPartition>{partition};
  std::vector<TableSnap> tables = {parent};
  std::vector<ObjectSnap> objects;
  ASSERT_TRUE(mask_schema_snapshot(hiding(), Engine::postgres, tables, objects));
  // The partitions and a partition's indexes are both optional values, hence the two dereferences;
  // the partition was set up with both above.
  const std::vector<StructIndex>& masked = *(*tables[0].partitions)[0].indexes;
  EXPECT_EQ(masked[0].name, m);
  EXPECT_EQ(masked[1].name, m);
  EXPECT_EQ(masked[1].predicate, "(ssn <> '" + m + "'::text)");
}

// A usage row carries a name and a definition but no column list, so the structure's index of the
// same name tells which columns it covers.
TEST(SchemaTextMask, IndexUsageRowsFollowTheStructure) {
  const std::string m(kMask);
  TableStructure structure;
  structure.indexes = {StructIndex{.name = "idx_123_45_6789", .columns = {"ssn"}},
                       StructIndex{.name = "by_city", .columns = {"city"}}};
  std::vector<IndexUsage> usage = {
      IndexUsage{.name = "idx_123_45_6789", .definition = "CREATE INDEX idx_123_45_6789 ON t (ssn)"},
      IndexUsage{.name = "by_city", .definition = "CREATE INDEX by_city ON t (city)"},
      // Not in the structure read: told by its own definition.
      IndexUsage{.name = "late", .definition = "CREATE INDEX late ON t (lower(address))"}};
  ASSERT_TRUE(mask_index_usage(hiding(), Engine::postgres, structure, usage));
  EXPECT_EQ(usage[0].name, m);
  EXPECT_EQ(usage[0].definition, "CREATE INDEX " + m + " ON t (ssn)");
  EXPECT_EQ(usage[1].name, "by_city");
  // This row is judged by its definition alone, where address stands inside lower(...), so a
  // hidden column within an expression must be noticed too.
  EXPECT_EQ(usage[2].name, m);
}

}  // namespace
}  // namespace pelmar
