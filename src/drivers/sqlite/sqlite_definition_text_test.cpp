/*
 * Checks the readers of sqlite_definition_text.hpp by running each over tables of SQL texts and
 * comparing the whole result with an expected value. The loops use EXPECT_EQ, so one failing text
 * doesn't hide those after it, and the streamed text or label names the case. The two plain-shape
 * tests also hold lists of texts that must give nullopt, which fix the border between what those
 * readers decode and what they leave alone. No database is opened.
 */
#include "drivers/sqlite/sqlite_definition_text.hpp"

#include <gtest/gtest.h>

namespace pelmar {
namespace {

// Only a CHECK that stands as a constraint of its own counts. `check_me(1)` is another word, the
// one in `AS (a CHECK (1))` sits inside a generated column's expression, and those in comments are
// skipped. Likewise the parenthesis in `')'` or `"quoted)"` must not close the expression early.
TEST(SqliteCheckConstraints, FindsColumnAndTableChecksInTextOrder) {
  struct Case {
    std::string text;
    std::vector<CheckEntry> expected;
  };
  // Constraint names come back without their quotes or brackets, while the expression keeps its
  // own quotes and only loses the blanks at its ends: `( a > 0 )` gives `a > 0`. In the unclosed
  // text the last parenthesis closes `(1)`, not the CHECK, so the expression runs to the end of
  // the text and is still returned.
  const std::vector<Case> cases = {
      {"CREATE TABLE t (qty INTEGER CONSTRAINT positive CHECK (qty > 0), price REAL CHECK (price >= 0))",
       {{"positive", "qty > 0"}, {"", "price >= 0"}}},
      {"CREATE TABLE t (note TEXT CHECK (note <> ')'), a CHECK (a IN (1, 2)))",
       {{"", "note <> ')'"}, {"", "a IN (1, 2)"}}},
      {"CREATE TABLE t (a -- CHECK (a > 1)\n, b /* CHECK (b > 1) */ INTEGER check(b < 9))", {{"", "b < 9"}}},
      {"CREATE TABLE t (a INTEGER DEFAULT (check_me(1)), b GENERATED ALWAYS AS (a CHECK (1)), CONSTRAINT \"named one\" "
       "CHECK (a <> b))",
       {{"named one", "a <> b"}}},
      {"CREATE TABLE t (a, CONSTRAINT [x] CHECK ( a > 0 ), CHECK (\"quoted)\" > 0))",
       {{"x", "a > 0"}, {"", "\"quoted)\" > 0"}}},
      {"CREATE TABLE t (a CHECK (a > (1)", {{"", "a > (1)"}}},
      {"CREATE TABLE t (a, b)", {}},
  };
  for (const Case& check_case : cases) {
    EXPECT_EQ(read_check_constraints(check_case.text), check_case.expected) << check_case.text;
  }
}

// A member ends at a comma outside quotes, brackets and nested parentheses, so `substr(a, 1, 2)`
// is one member and `','` another. The order word stays in the member, which is why `lower(b)
// DESC` is expected whole.
TEST(SqliteIndexText, SplitsMembersAndTail) {
  struct Case {
    std::string text;
    std::optional<IndexBody> expected;
  };
  // ON has to be found as a word of its own followed by white space: `on_x` and the quoted `"x on
  // (y)"` don't match, a tab after ON does, and `ON"t"(a)` gives nothing. Unlike an unclosed
  // CHECK, an unclosed member list gives nullopt and not the part read so far.
  const std::vector<Case> cases = {
      {"CREATE INDEX i ON t (a, lower(b) DESC) WHERE a > 0", IndexBody{{"a", "lower(b) DESC"}, "WHERE a > 0"}},
      {"CREATE INDEX on_x ON t(a)", IndexBody{{"a"}, ""}},
      {"CREATE INDEX \"x on (y)\" ON t (a, ',', [b,c])", IndexBody{{"a", "','", "[b,c]"}, ""}},
      {"CREATE INDEX i\nON\t\"t\" (substr(a, 1, 2))", IndexBody{{"substr(a, 1, 2)"}, ""}},
      {"CREATE INDEX i ON\"t\"(a)", std::nullopt},
      {"CREATE INDEX i ON t (a", std::nullopt},
      {"(", std::nullopt},
  };
  for (const Case& index_case : cases)
    EXPECT_EQ(read_index_body(index_case.text), index_case.expected) << index_case.text;
}

TEST(SqliteIndexText, ReadsOnlyThePlainShapeExactly) {
  using Members = std::vector<PlainIndexMember>;
  const std::vector<std::pair<std::string, std::optional<PlainIndex>>> cases = {
      {"CREATE INDEX i ON t (a, b)", PlainIndex{false, Members{{"a", {}, false}, {"b", {}, false}}}},
      {"create unique index if not exists main.\"i\" on t(\"a \"\"x\"\"\" COLLATE NoCase DESC, [b c] asc, `d`)",
       PlainIndex{true, Members{{"a \"x\"", "NoCase", true}, {"b c", {}, false}, {"d", {}, false}}}},
      {"CREATE INDEX i ON t (/* x, */ a -- , b\n)", PlainIndex{false, Members{{"a", {}, false}}}},
      {"CREATE INDEX i ON t (pr\u00e9nom)", PlainIndex{false, Members{{"pr\u00e9nom", {}, false}}}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(read_plain_index(text), expected) << text;

  // Each of these is left to the engine's own reading.
  const std::vector<std::string> others = {
      "CREATE INDEX i ON t (lower(a))",
      "CREATE INDEX i ON t (a + 1)",
      "CREATE INDEX i ON t (a) WHERE a > 0",
      "CREATE INDEX i ON t ('a')",
      "CREATE INDEX i ON t (a COLLATE \"x\")",
      "CREATE INDEX i ON t (a COLLATE x COLLATE y)",
      "CREATE INDEX i ON t (a ASC DESC)",
      "CREATE INDEX i ON t (a.b)",
      "CREATE INDEX i ON t (a$b)",
      "CREATE INDEX i ON t (a,)",
      "CREATE INDEX i ON t ()",
      "CREATE INDEX i ON t (a",
      "CREATE INDEX i ON t (\"a)",
      "CREATE INDEX i ON t (a) ;",
      "CREATE INDEX i ON t (a) x",
      "CREATE INDEX IF EXISTS i ON t (a)",
      "CREATE INDEX i t (a)",
      "CREATE TEMP INDEX i ON t (a)",
      "CREATE UNIQUE TABLE i ON t (a)",
      "",
  };
  // The reader must refuse the whole text and not return what it understood before the unexpected
  // part: `(a) WHERE a > 0` may not come back as an index on `a`, since a caller would then lose
  // the condition.
  for (const std::string& text : others) EXPECT_EQ(read_plain_index(text), std::nullopt) << text;
}

TEST(SqliteTableText, ReadsOnlyThePlainShapeExactly) {
  using Columns = std::vector<PlainColumn>;
  // Standard type names are put in capitals, `integer` to `INTEGER`, while others stay as written,
  // down to the two blanks in `double  precision`. A default is kept as SQL text: `'it''s'` keeps
  // its quotes, and `( 1 + 2 )` loses the outer parentheses and blanks. Key positions follow the
  // key's list and names match in any case, so `D` in the constraint gives column `d` position 1
  // and `e` position 2. PRIMARY KEY alone doesn't set not_null, as `id` shows.
  const std::vector<std::pair<std::string, Columns>> cases = {
      {"CREATE TABLE t (id integer PRIMARY KEY, name text NOT NULL, n numeric(12, 2) DEFAULT -1, b)",
       Columns{{"id", "INTEGER", false, std::nullopt, 1},
               {"name", "TEXT", true, std::nullopt, 0},
               {"n", "numeric(12, 2)", false, "-1", 0},
               {"b", "", false, std::nullopt, 0}}},
      {"create table if not exists main.\"t\" (\"a \"\"x\"\"\" double  precision default ( 1 + 2 ), [b c] "
       "varchar(20) COLLATE nocase UNIQUE CHECK (length([b c]) > 0) REFERENCES p (x) ON DELETE SET NULL, `d` "
       "default 'it''s', e DEFAULT CURRENT_TIMESTAMP NOT NULL, CONSTRAINT k PRIMARY KEY (`D`, e), UNIQUE (e), "
       "FOREIGN KEY (e) REFERENCES p ON UPDATE NO ACTION)",
       Columns{{"a \"x\"", "double  precision", false, "1 + 2", 0},
               {"b c", "varchar(20)", false, std::nullopt, 0},
               {"d", "", false, "'it''s'", 1},
               {"e", "", true, "CURRENT_TIMESTAMP", 2}}},
  };
  for (const auto& [text, expected] : cases) {
    // Only the columns are compared here. The conditional turns a refused text into nullopt, so it
    // shows up as a mismatch and an empty optional is never dereferenced.
    const std::optional<PlainTable> read = read_plain_table(text);
    EXPECT_EQ(read ? std::optional(read->columns) : std::nullopt, expected) << text;
  }
  // Picks the second case by its position because that text has both forms of foreign key; a case
  // put in before it would change what is checked below.
  const std::optional<PlainTable> keyed = read_plain_table(cases[1].first);
  // ASSERT and not EXPECT, because the next check dereferences the result and the test has to stop
  // when there is none.
  ASSERT_TRUE(keyed);
  // Keys come in text order, the column's REFERENCES before the table constraint. A key that names
  // no parent column still gets one nullopt for each child column, so `from` and `to` keep the
  // same length. An action left out and a written NO ACTION read alike.
  EXPECT_EQ(keyed->foreign_keys,
            (std::vector<PlainForeignKey>{{"p", {"b c"}, {"x"}, "NO ACTION", "SET NULL"},
                                          {"p", {"e"}, {std::nullopt}, "NO ACTION", "NO ACTION"}}));

  // Each of these is left to the engine's own reading.
  const std::vector<std::string> others = {
      "CREATE TABLE t (a INT GENERATED ALWAYS AS (1))",
      "CREATE TABLE t (a INT AS (1) STORED)",
      "CREATE TABLE t (a INT PRIMARY KEY) WITHOUT ROWID",
      "CREATE TABLE t (a INT) STRICT",
      "CREATE TABLE t (a INT -- x\n)",
      "CREATE TABLE t (a INT /* x */)",
      "CREATE TABLE t (a INT NOT NULL ON CONFLICT IGNORE)",
      "CREATE TABLE t (a INT PRIMARY KEY DESC)",
      "CREATE TABLE t (a INT PRIMARY KEY, PRIMARY KEY (a))",
      "CREATE TABLE t (a INT, PRIMARY KEY (b))",
      "CREATE TABLE t (a INT, PRIMARY KEY (a, A))",
      "CREATE TABLE t (a INT, PRIMARY KEY (a COLLATE nocase))",
      "CREATE TABLE t (a \"INT\")",
      "CREATE TABLE t (a varchar2(10))",
      "CREATE TABLE t (a int key)",
      "CREATE TABLE t (a varchar(x))",
      "CREATE TABLE t (a DEFAULT 0x1F)",
      "CREATE TABLE t (a DEFAULT 1e5)",
      "CREATE TABLE t (a DEFAULT \"x\")",
      "CREATE TABLE t (a DEFAULT abc)",
      "CREATE TABLE t (a DEFAULT 1 DEFAULT 2)",
      "CREATE TABLE t (a NULL)",
      "CREATE TABLE t (a REFERENCES p DEFERRABLE INITIALLY DEFERRED)",
      "CREATE TABLE t (a REFERENCES p MATCH FULL)",
      "CREATE TABLE t (a REFERENCES p (x, y))",
      "CREATE TABLE t (a REFERENCES p ON DELETE CASCADE ON DELETE RESTRICT)",
      "CREATE TABLE t (a REFERENCES p ON INSERT CASCADE)",
      "CREATE TABLE t (a, b, FOREIGN KEY (a, b) REFERENCES p (x))",
      "CREATE TABLE t (a, FOREIGN KEY (c) REFERENCES p)",
      "CREATE TABLE t (a REFERENCES main.p)",
      "CREATE TABLE t ('a' INT)",
      "CREATE TABLE t (a$b INT)",
      "CREATE TABLE t (a INT,)",
      "CREATE TABLE t ()",
      "CREATE TABLE t (a INT",
      "CREATE TABLE t (a INT) ;",
      "CREATE TABLE t AS SELECT 1 AS a",
      "CREATE VIRTUAL TABLE t USING fts5(a)",
      "CREATE TEMP TABLE t (a)",
      "",
  };
  // A nullopt doesn't mean that the SQL is invalid: `DEFAULT 1e5` and `STRICT` are good SQLite,
  // only outside the plain shape. Others contradict themselves, such as a key on a missing column
  // or the key `(a, A)`, which names one column twice. Comments are refused here although
  // read_plain_index accepts them.
  for (const std::string& text : others) EXPECT_EQ(read_plain_table(text), std::nullopt) << text;
}

TEST(SqliteIndexText, MemberExpressionsAndConditions) {
  // The suffix needs a blank before it and must be all capitals or all lower case. So `x Desc`
  // stays whole, and a member that is just `ASC` is kept as a name. Blanks left after the cut go
  // too: `a  DESC` gives `a`.
  const std::vector<std::pair<std::string, std::string>> members = {
      {"lower(b) DESC", "lower(b)"}, {"a + 1 ASC", "a + 1"}, {"x desc", "x"}, {"x asc", "x"},
      {"x Desc", "x Desc"},          {"b ASC", "b"},         {"ASC", "ASC"},  {"a  DESC", "a"},
  };
  for (const auto& [member, expected] : members) EXPECT_EQ(index_member_expression(member), expected) << member;

  // WHERE has to end as a word, by white space or a parenthesis: `WHERE(a)` gives `(a)`, while
  // `WHEREVER` isn't recognised. A bare WHERE has no condition and gives nullopt, not an empty
  // string.
  const std::vector<std::pair<std::string, std::optional<std::string>>> tails = {
      {"WHERE a > 0", "a > 0"},    {"where\tb IS NOT NULL", "b IS NOT NULL"},
      {"WHERE(a)", "(a)"},         {"WHEREVER", std::nullopt},
      {"COLLATE x", std::nullopt}, {"WHERE", std::nullopt},
  };
  for (const auto& [tail, expected] : tails) EXPECT_EQ(index_condition(tail), expected) << tail;
}

TEST(SqliteColumnClauses, ReadsCollationsAndGeneratedExpressions) {
  using Columns = std::vector<ColumnClauses>;
  struct Case {
    const char* what;
    std::string text;
    Columns expected;
  };
  // Generated clauses come back in one full form whatever the text wrote: `AS (a + 1)` becomes
  // `GENERATED ALWAYS AS (a + 1) VIRTUAL`. Columns with neither clause, such as `d INT`, get no
  // entry. The words `AS` in a table CHECK and `collate` in a comment belong to no column, and a
  // COLLATE cut off before its word adds nothing.
  const Case cases[] = {
      {"collations", "CREATE TABLE t (a TEXT COLLATE NOCASE, \"b c\" TEXT COLLATE \"RTRIM\" NOT NULL, d INT)",
       Columns{{"a", "NOCASE", std::nullopt}, {"b c", "RTRIM", std::nullopt}}},
      {"generated", "CREATE TABLE t (a INT, b INT GENERATED ALWAYS AS (a * 2) VIRTUAL, c TEXT AS (upper(x)) STORED)",
       Columns{{"b", std::nullopt, "GENERATED ALWAYS AS (a * 2) VIRTUAL"},
               {"c", std::nullopt, "GENERATED ALWAYS AS (upper(x)) STORED"}}},
      {"default kind is virtual", "CREATE TABLE t (a INT, b INT AS (a + 1))",
       Columns{{"b", std::nullopt, "GENERATED ALWAYS AS (a + 1) VIRTUAL"}}},
      {"quoted table name with a parenthesis", "CREATE TABLE \"x (y\" ([a,b] TEXT COLLATE nocase)",
       Columns{{"a,b", "nocase", std::nullopt}}},
      {"doubled quotes and words past ASCII",
       "CREATE TABLE t (\"a\"\"b\" TEXT COLLATE \"x\"\"y\", `c``` TEXT COLLATE nocase, pr\u00e9nom TEXT COLLATE "
       "\u00e9t\u00e9, \"\"\"\" TEXT COLLATE z)",
       Columns{{"a\"b", "x\"y", std::nullopt},
               {"c`", "nocase", std::nullopt},
               {"pr\u00e9nom", "\u00e9t\u00e9", std::nullopt},
               {"\"", "z", std::nullopt}}},
      {"table constraints and comments",
       "CREATE TABLE t (a INT, -- as (x)\n CONSTRAINT c CHECK (a AS (1)), "
       "UNIQUE (a) /* collate z */)",
       Columns{}},
      {"unclosed", "CREATE TABLE t (a TEXT COLLATE", Columns{}},
  };
  for (const Case& test : cases) EXPECT_EQ(read_column_clauses(test.text), test.expected) << test.what;
}

TEST(SqliteTriggerText, ReadsTimingAndEvent) {
  // The trigger's name is passed over before timing is looked for, so a trigger called `before` or
  // `"after insert"` doesn't supply one. `OF qty` after UPDATE isn't part of the event. `AFTER ON`
  // has a timing but no event, so the whole reading is nullopt.
  const std::vector<std::pair<std::string, std::optional<TriggerHead>>> cases = {
      {"CREATE TRIGGER t AFTER INSERT ON items BEGIN SELECT 1; END", TriggerHead{"AFTER", "INSERT"}},
      {"create temp trigger if not exists main.t before update of qty on items begin select 1; end",
       TriggerHead{"BEFORE", "UPDATE"}},
      {"CREATE TRIGGER \"after insert\" INSTEAD OF DELETE ON v BEGIN SELECT 1; END",
       TriggerHead{"INSTEAD OF", "DELETE"}},
      {"CREATE TRIGGER [t] /* AFTER */ DELETE ON items BEGIN SELECT 1; END", TriggerHead{"BEFORE", "DELETE"}},
      {"CREATE TRIGGER before INSERT ON items BEGIN SELECT 1; END", TriggerHead{"BEFORE", "INSERT"}},
      {"CREATE TRIGGER t AFTER ON items", std::nullopt},
      {"CREATE TRIGGER", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(read_trigger_head(text), expected) << text;
}

}  // namespace
}  // namespace pelmar
