/*
 * Feeds hand-written SQL texts to check_hidden_columns_sql against a policy and catalog built in
 * memory, and compares the outcome and part of the refusal sentence. The fixture owns what a check
 * borrows: policy, catalog, verdict memory and a reader that serves view definitions from a map.
 * Tests that need another catalog change the members first and then check, which works because a
 * context holds references and not copies. Tables of cases go through expect_verdicts, with a new
 * verdict memory for each statement, while check keeps one memory for the whole test. The last
 * test calls the tokenizer directly and needs no fixture.
 */
#include "gate/redact/statement_check.hpp"

#include <gtest/gtest.h>

#include <map>
#include <span>
#include <string>

#include "gate/redact/redaction_policy.hpp"
#include "records/connection_config.hpp"
#include "sql_text/statement_analysis.hpp"

namespace pelmar {
namespace {

// The two passes stand for the bool inside a successful result: passes_named expects true,
// passes_unnamed false. Naming counts even where the table isn't read: `SELECT id FROM orders
// WHERE note <> 'users'` is passes_named although users stands only in a string.
enum class Verdict { passes_unnamed, passes_named, refused };

struct CheckCase {
  std::string_view sql;
  Verdict verdict;
  // Searched for as a substring of the error message, so a case can pin just the words that tell
  // one rule from another. A case that expects a pass never looks at it.
  std::string_view message_part;  // for a refusal
};

// users has the hidden columns ssn and email (and ssn_hash, generated from
// ssn); orders has none. Views: v_safe reads only visible columns, v_leak
// reads ssn, v_deep goes through v_safe, v_loop_a and v_loop_b read each
// other, v_self names itself, v_gone has no definition the server shows.
class StatementCheck : public ::testing::Test {
 protected:
  StatementCheck() {
    // One pattern with wildcards and one plain name. `*ssn*` reaches names the catalog doesn't
    // know: `SELECT ssn_count FROM orders` is refused although ssn_count is in no set below and
    // orders has no hidden column.
    policy_.redact = {"*ssn*", "email"};
    catalog_.hidden_columns = {"ssn", "email", "ssn_hash"};
    catalog_.tables_with_hidden = {"users"};
    // users_archive and password_resets are here as look-alikes. users_archive contains the name
    // of a table with hidden columns but is a word of its own, so a query on it must pass as
    // passes_unnamed.
    catalog_.relations = {"users",    "orders",   "users_archive", "password_resets", "v_safe",  "v_leak",  "v_deep",
                          "v_loop_a", "v_loop_b", "v_self",        "v_gone",          "odd_rel", "v_marked"};
    // Each name maps to a list of entries, here with one entry in the schema public. v_marked is
    // left out of this loop and is known only as a relation and through views_reading_hidden
    // below, so its refusal can't come from a definition.
    for (const char* view : {"v_safe", "v_leak", "v_deep", "v_loop_a", "v_loop_b", "v_self", "v_gone"}) {
      catalog_.views[view].push_back(ViewEntry{view, "public", TableKind::view});
    }
    // my_func and my_agg are in routines alone, so calling them is refused. double_it is in
    // plain_routines as well, and that second entry is what lets `SELECT double_it(price) FROM
    // orders` pass.
    catalog_.routines = {"my_func", "my_agg", "double_it"};
    catalog_.plain_routines = {"double_it"};
    // Matched as a whole word, also inside a string literal:
    // pg_sequence_last_value('orders_number_seq') is refused for it, while the literal
    // 'orders_number_sequence' passes.
    catalog_.hidden_sequences = {"orders_number_seq"};
    // Being listed here isn't enough for a refusal: `=` and `-` are listed and `price - 1 = 2`
    // passes. The refused ones, `===` and `@@@`, are also in folded_operators.
    catalog_.operators = {"===", "@@@", "=", "-"};
    // IMMUTABLE and written in SQL: the planner may fold them out of its plan.
    catalog_.folded_operators = {"===", "@@@"};
    // Decides what may follow a qualifier. In `SELECT u.text FROM users u` the word text is no
    // column name, so it is taken as a function applied to the row and refused; u.name passes. A
    // label given inside a subquery counts too, as the n in `SELECT s.n FROM (SELECT count(u.id)
    // AS n FROM users u) s`.
    catalog_.column_names = {"id", "name", "ssn", "email", "ssn_hash", "note", "price", "quantity", "total"};
    // The full-text table and its content table are treated differently. notes_fts has hidden
    // columns and may be read by plain column names, but not with MATCH or highlight.
    // notes_fts_content is uncheckable, so naming it is refused whatever the rest of the statement
    // does.
    catalog_.relations.insert({"notes_fts", "notes_fts_content"});
    catalog_.tables_with_hidden.insert("notes_fts");
    catalog_.fulltext_tables = {"notes_fts"};
    catalog_.uncheckable_relations = {"odd_rel", "notes_fts_content"};
    catalog_.views_reading_hidden = {"v_marked"};
    // v_gone has no entry, so the reader returns nothing for it. The loop is refused through the
    // verdict memory: v_loop_a is stored as false while it is examined, its definition leads to
    // v_loop_b, and that one finds the false of v_loop_a. v_self names only itself and orders, and
    // is expected to pass.
    definitions_ = {{"v_safe", " SELECT users.id, users.name\n   FROM users;"},
                    {"v_leak", " SELECT users.id, users.ssn FROM users;"},
                    {"v_deep", "SELECT id FROM v_safe"},
                    {"v_loop_a", "SELECT id FROM v_loop_b"},
                    {"v_loop_b", "SELECT id FROM v_loop_a"},
                    {"v_self", "SELECT id FROM orders WHERE id IN (SELECT id FROM v_self)"}};
  }

  // Shares verdicts_ between calls, so a view checked earlier in the same test is answered from
  // memory. The context names no engine and no analysis, so the text is read as every engine would
  // read it and is scanned by the check itself.
  Result<bool> check(std::string_view sql) {
    const StatementCheckContext context{policy_, catalog_, verdicts_, reader_};
    return check_hidden_columns_sql(context, sql);
  }

  // Each case with a fresh verdict memory.
  void expect_verdicts(std::span<const CheckCase> cases) {
    for (const auto& [sql, verdict, message_part] : cases) {
      // With a shared memory the result of a case would depend on the cases before it: after
      // v_safe was checked, v_deep would find a stored verdict and the path through the definition
      // of v_safe would go untested.
      ViewVerdicts fresh;
      const StatementCheckContext context{policy_, catalog_, fresh, reader_};
      const Result<bool> result = check_hidden_columns_sql(context, sql);
      if (verdict == Verdict::refused) {
        // ASSERT and not EXPECT, because error() below may be read only when there is no value. A
        // failed ASSERT leaves this helper, so the cases after the first wrong verdict don't run.
        // The failure is reported at this line for every table, which is why the SQL text is
        // printed with it.
        ASSERT_FALSE(result) << sql;
        EXPECT_EQ(result.error().kind, ErrorKind::queryError) << sql;
        EXPECT_NE(result.error().message.find(message_part), std::string::npos) << sql << "\n"
                                                                                << result.error().message;
        EXPECT_FALSE(result.error().detail.has_value());
      } else {
        ASSERT_TRUE(result) << sql << "\n" << result.error().message;
        // A pass isn't enough: the bool must also tell whether a table with hidden columns was
        // named.
        EXPECT_EQ(*result, verdict == Verdict::passes_named) << sql;
      }
    }
  }

  RedactionPolicy policy_;
  PolicyCatalog catalog_;
  ViewVerdicts verdicts_;
  std::map<std::string, std::string> definitions_;
  // Counts calls of the reader, not definitions found: it goes up before the lookup, so a read
  // that gives nothing counts as well. ViewVerdictsAreRememberedPerCache relies on that for
  // v_gone.
  int reads_ = 0;
  // Captures this and looks definitions_ up at each call, so a test may change the map after
  // construction. It finds a view by name alone and ignores its schema. The contexts hold a
  // reference to this member, which outlives each check made within a test.
  ViewDefinitionReader reader_ = [this](const ViewEntry& view) -> std::optional<std::string> {
    ++reads_;
    const auto found = definitions_.find(view.name);
    if (found == definitions_.end()) return std::nullopt;
    return found->second;
  };
};

TEST_F(StatementCheck, AdversarialStatements) {
  // Many refusals have a near twin that must pass, so a rule that is loosened or tightened shows
  // up here. `price * quantity` is a multiplication, but in `price * FROM` no operand follows and
  // the star counts as whole rows; count(*) passes and sum(*) doesn't. `ROW (u.id, u.name)` builds
  // a row, while CURRENT ROW in a window frame has no parenthesis after it and passes. Hidden
  // names are refused even in comments and string literals; statement words such as call or copy
  // pass inside a literal.
  const CheckCase cases[] = {
      // Reading a hidden column, however it is spelt or wherever it stands.
      {"SELECT ssn FROM users", Verdict::refused, "The column \u201cssn\u201d is hidden"},
      {"SELECT \"SSN\" FROM users", Verdict::refused, "\u201cssn\u201d is hidden"},
      {"SELECT `Email` FROM users", Verdict::refused, "\u201cemail\u201d is hidden"},
      {"SELECT [ssn] FROM users", Verdict::refused, "\u201cssn\u201d is hidden"},
      {"SELECT u.SsN AS x FROM users u", Verdict::refused, "\u201cssn\u201d is hidden"},
      {"SELECT id FROM users ORDER BY ssn", Verdict::refused, "\u201cssn\u201d is hidden"},
      {"SELECT count(id) FROM users GROUP BY email", Verdict::refused, "\u201cemail\u201d is hidden"},
      {"SELECT id FROM users WHERE note = 'email'", Verdict::refused, "\u201cemail\u201d is hidden"},
      {"SELECT id FROM orders -- ssn", Verdict::refused, "\u201cssn\u201d is hidden"},
      {"SELECT md5(ssn_hash) FROM users", Verdict::refused, "\u201cssn_hash\u201d is hidden"},
      {"WITH x AS (SELECT ssn FROM users) SELECT id FROM x", Verdict::refused, "\u201cssn\u201d is hidden"},
      {"SELECT (SELECT max(u.ssn) FROM users u) FROM orders", Verdict::refused, "\u201cssn\u201d is hidden"},
      {"SELECT o.id FROM orders o JOIN users USING (ssn)", Verdict::refused, "\u201cssn\u201d is hidden"},
      {"SELECT U&\"\\0073sn\" FROM users", Verdict::refused, "\u201cssn\u201d is hidden"},
      {"SELECT U&\"\\0061\" FROM users", Verdict::refused, "Unicode escapes"},
      // Whole rows.
      {"SELECT * FROM users", Verdict::refused, "`*` (whole rows)"},
      {"SELECT * FROM orders", Verdict::refused, "`*` (whole rows)"},
      {"SELECT o.* FROM orders o", Verdict::refused, "`*`"},
      {"SELECT TOP 10 * FROM orders", Verdict::refused, "`*`"},
      {"SELECT a, * FROM orders", Verdict::refused, "`*`"},
      {"SELECT price * FROM orders", Verdict::refused, "`*`"},
      {"SELECT sum(*) FROM orders", Verdict::refused, "`*`"},
      {"WITH x AS (SELECT * FROM users) SELECT id FROM x", Verdict::refused, "`*`"},
      {"SELECT row_to_json(u) FROM users u", Verdict::refused, "no row_to_json \u2014 it turns whole rows"},
      {"SELECT to_jsonb(users) FROM users", Verdict::refused, "no to_jsonb"},
      {"SELECT ROW (u.id, u.name) FROM users u", Verdict::refused, "no row \u2014 it turns whole rows"},
      {"SELECT u.id, sum(u.id) OVER (ORDER BY u.id ROWS BETWEEN 1 PRECEDING AND CURRENT ROW) FROM users u",
       Verdict::passes_named, ""},
      {"SELECT id FROM users FOR JSON PATH", Verdict::refused, "no FOR JSON / FOR XML"},
      {"SELECT id FROM users AS u WHERE u = 1", Verdict::refused, "its alias \u201cu\u201d may only qualify"},
      {"SELECT u FROM users u", Verdict::refused, "its alias \u201cu\u201d"},
      {"SELECT id FROM users u(a, b)", Verdict::refused, "no column alias list after the table"},
      {"UPDATE users SET name = 1", Verdict::refused, "only after FROM or JOIN"},
      {"SELECT users::text FROM orders", Verdict::refused, "only after FROM or JOIN"},
      {"SELECT users AS x FROM orders", Verdict::refused, "only after FROM or JOIN"},
      {"SELECT count(id) users FROM orders", Verdict::refused, "only after FROM or JOIN"},
      // The name as a result column's label or inside a string refers to no table.
      {"SELECT count(id) AS users FROM orders", Verdict::passes_named, ""},
      {"SELECT id FROM orders WHERE note <> 'users'", Verdict::passes_named, ""},
      {"SELECT id FROM users NATURAL JOIN orders", Verdict::refused, "no NATURAL JOIN"},
      {"SELECT id FROM users -- x", Verdict::refused, "no comments"},
      {"SELECT id FROM users /* x */", Verdict::refused, "no comments"},
      {"SELECT id FROM users WHERE name = '#1'", Verdict::refused, "no comments"},
      {"SELECT id FROM users WHERE name = '\u00a0'", Verdict::refused, "no unusual characters"},
      // Sources that expose values, views and routines.
      {"SELECT * FROM pg_stats", Verdict::refused, "\u201cpg_stats\u201d can expose stored values"},
      {"SELECT dblink_exec('x')", Verdict::refused, "\u201cdblink_exec\u201d can expose"},
      {"SELECT query_to_xml('select 1', true, true, '')", Verdict::refused, "can expose"},
      {"SELECT id FROM orders OFFSET 0 ROWS FETCH NEXT 10 ROWS ONLY", Verdict::refused, "\u201cfetch\u201d"},
      {"SELECT id FROM odd_rel", Verdict::refused, "a kind of relation the assistant can't check"},
      {"SELECT id FROM v_marked", Verdict::refused, "(directly, through other views or a function)"},
      {"SELECT my_func(id) FROM orders", Verdict::refused, "\u201cmy_func\u201d is a function defined"},
      {"CALL refresh_totals()", Verdict::refused, "\u201ccall\u201d runs a procedure"},
      {"SELECT \"query_to_xml\"('select 1', true, true, '')", Verdict::refused, "can expose"},
      {"SELECT id FROM orders WHERE price ~ * 2", Verdict::refused, "`*`"},
      {"SELECT last_value FROM orders_number_seq", Verdict::refused, "the sequence of a hidden column"},
      {"SELECT pg_sequence_last_value('orders_number_seq')", Verdict::refused, "the sequence of a hidden column"},
      {"SELECT pg_sequence_last_value(16400)", Verdict::refused, "reads sequences' values"},
      {"SELECT last_value FROM pg_sequences", Verdict::refused, "reads sequences' values"},
      {"SELECT id FROM v_leak", Verdict::refused, "The view \u201cv_leak\u201d reads columns hidden"},
      {"SELECT id FROM v_loop_a", Verdict::refused, "\u201cv_loop_a\u201d"},
      {"SELECT id FROM v_gone", Verdict::refused, "or its definition couldn't be checked"},
      // Statements that only look similar.
      {"SELECT id, name FROM users", Verdict::passes_named, ""},
      // Words and operators inside string literals, and operators the plan
      // tells from built-ins by their operands, are no refusal.
      {"SELECT id FROM orders WHERE note NOT LIKE '%call%'", Verdict::passes_unnamed, ""},
      {"SELECT id FROM orders WHERE note LIKE '%copy of the fetch cursor%'", Verdict::passes_unnamed, ""},
      {"SELECT id FROM orders WHERE note = 'execute; prepare'", Verdict::passes_unnamed, ""},
      {"SELECT '-' AS x", Verdict::passes_unnamed, ""},
      {"SELECT id FROM orders WHERE note LIKE '%select * from%'", Verdict::passes_unnamed, ""},
      {"SELECT id FROM orders WHERE price - 1 = 2", Verdict::passes_unnamed, ""},
      {"SELECT u.id FROM users u WHERE u.name ~* 'ann'", Verdict::passes_named, ""},
      {"SELECT id FROM orders WHERE note !~* 'x' OR note ~~* 'y'", Verdict::passes_unnamed, ""},
      {"SELECT double_it(price) FROM orders", Verdict::passes_unnamed, ""},
      {"SELECT id FROM orders WHERE note = 'orders_number_sequence'", Verdict::passes_unnamed, ""},
      {"SELECT u.id FROM public.users u WHERE u.id = 1", Verdict::passes_named, ""},
      {"SELECT users.id FROM users", Verdict::passes_named, ""},
      {"SELECT id FROM ONLY users", Verdict::passes_named, ""},
      {"SELECT \"u\".id FROM users \"u\" JOIN orders o ON o.id = \"u\".id", Verdict::passes_named, ""},
      {"SELECT count(*) FROM users", Verdict::passes_named, ""},
      {"SELECT COUNT_BIG(*) FROM orders", Verdict::passes_unnamed, ""},
      {"SELECT price * quantity, (a) * 2 FROM orders", Verdict::passes_unnamed, ""},
      {"SELECT id FROM users_archive", Verdict::passes_unnamed, ""},
      {"SELECT id FROM password_resets", Verdict::passes_unnamed, ""},
      {"SELECT ssn_count FROM orders", Verdict::refused, "\u201cssn_count\u201d"},
      {"SELECT name FROM users WHERE name = 'caf\u00e9'", Verdict::passes_named, ""},
      {"SELECT id FROM v_safe", Verdict::passes_unnamed, ""},
      {"SELECT id FROM v_deep", Verdict::passes_unnamed, ""},
      {"SELECT id FROM v_self", Verdict::passes_unnamed, ""},
  };
  expect_verdicts(cases);
}

// What an outside agent tried and saw the server print hidden values for,
// and the harmless statements that look like them.
TEST_F(StatementCheck, DisguisesAreRefusedAndLookAlikesPass) {
  // Backslashes are doubled for C++, so the check sees one where two are written, and a refusal
  // must give the plain column name, not its escaped spelling. The operator cases follow how far a
  // name reaches. In `===-1` the name holds no character of the listed set, so the sign splits off
  // and `===` remains, which is refused. In `@@@- 'x'` the `@` keeps the sign, giving the operator
  // `@@@-`, which the catalog doesn't have, so it passes. `====` and `@@@@` are longer names too,
  // not `===` or `@@@` with something added.
  const CheckCase cases[] = {
      // Aliases that are words the check used to skip after a table name.
      {"SELECT indexed FROM users indexed", Verdict::refused, "its alias \u201cindexed\u201d"},
      {"SELECT qualify FROM users qualify", Verdict::refused, "its alias \u201cqualify\u201d"},
      {"SELECT set FROM users set", Verdict::refused, "its alias \u201cset\u201d"},
      {"SELECT id FROM users partition (a, b)", Verdict::refused, "no column alias list"},
      // Aliases of joins and subqueries holding the hidden table.
      {"SELECT j FROM (orders o JOIN users u ON u.id = o.id) j", Verdict::refused, "its alias \u201cj\u201d"},
      {"SELECT j.c FROM (orders o JOIN users u ON u.id = o.id) AS j (a, b, c)", Verdict::refused,
       "no column alias list after a join or subquery"},
      {"SELECT s FROM (SELECT u.id FROM users u) s", Verdict::refused, "its alias \u201cs\u201d"},
      {"SELECT s.x FROM (SELECT u.id FROM users u) s", Verdict::refused, "no field notation such as s.x"},
      {"SELECT x.j FROM orders o JOIN (SELECT 1 FROM users u) x ON true", Verdict::refused, "field notation"},
      // Field notation: a function applied to the whole row.
      {"SELECT u.text FROM users u", Verdict::refused, "no field notation such as u.text"},
      {"SELECT users.quote_literal FROM users", Verdict::refused, "no field notation such as users.quote_literal"},
      // Texts run as SQL.
      {"DO $$BEGIN RAISE NOTICE '%', (SELECT string_agg(name, ',') FROM users); END$$", Verdict::refused,
       "\u201cdo\u201d opens an anonymous code block"},
      {"SELECT query_to_xml('select name from users', true, true, '')", Verdict::refused, "can expose"},
      {"EXECUTE leak", Verdict::refused, "\u201cexecute\u201d runs a prepared"},
      {"PREPARE leak AS SELECT id FROM orders", Verdict::refused, "\u201cprepare\u201d stores"},
      {"EXEC sp_executesql N'select 1'", Verdict::refused, "\u201cexec\u201d"},
      {"SELECT ts_rewrite('a'::tsquery, 'select 1')", Verdict::refused, "\u201cts_rewrite\u201d runs a text"},
      {"CALL fill_report()", Verdict::refused, "\u201ccall\u201d runs a procedure"},
      {"SELECT text FROM sys.dm_exec_sql_text(0x01)", Verdict::refused, "shows the statements other sessions"},
      // Names spelt inside dollar quotes, escapes and digits.
      {"SELECT $q$email$q$", Verdict::refused, "\u201cemail\u201d is hidden"},
      {"SELECT E'\\x73sn'", Verdict::refused, "\u201cssn\u201d is hidden"},
      {"SELECT E'\\163\\163n'", Verdict::refused, "\u201cssn\u201d is hidden"},
      {"SELECT U&'\\0073sn'", Verdict::refused, "\u201cssn\u201d is hidden"},
      {"SELECT U&'\\+000073sn'", Verdict::refused, "\u201cssn\u201d is hidden"},
      {"SELECT 's\\sn'", Verdict::refused, "\u201cssn\u201d is hidden"},
      {"SELECT X'656d61696c'", Verdict::refused, "\u201cemail\u201d is hidden"},
      {"SELECT 0x73736e", Verdict::refused, "\u201cssn\u201d is hidden"},
      {"SELECT U&'!0073sn' UESCAPE '!'", Verdict::refused, "UESCAPE"},
      // Operators and aggregates of the database's own.
      {"SELECT name === 'x' FROM users", Verdict::refused, "\u201c===\u201d is an operator defined"},
      {"SELECT a OPERATOR(public.@@@) b FROM orders", Verdict::refused, "\u201c@@@\u201d"},
      // An operator as the lexer reads it: a trailing sign is its own operator unless the name holds one of
      // ~!@#%^&|`?, and a comment ends it.
      {"SELECT price ===-1 FROM orders", Verdict::refused, "\u201c===\u201d is an operator defined"},
      {"SELECT price ===/* x */ 1 FROM orders", Verdict::refused, "\u201c===\u201d is an operator defined"},
      {"SELECT id FROM orders WHERE note @@@@ 'x'", Verdict::passes_unnamed, ""},
      {"SELECT id FROM orders WHERE note ==== 'x'", Verdict::passes_unnamed, ""},
      {"SELECT id FROM orders WHERE note @@@- 'x'", Verdict::passes_unnamed, ""},
      {"SELECT my_agg(name) FROM users", Verdict::refused, "\u201cmy_agg\u201d is a function defined"},
      // Full-text tables holding a hidden column.
      {"SELECT id FROM notes_fts WHERE notes_fts MATCH '123*'", Verdict::refused, "no MATCH"},
      {"SELECT id FROM notes_fts WHERE name MATCH 'x'", Verdict::refused, "no MATCH or full-text function"},
      {"SELECT highlight(notes_fts, 1, '[', ']') FROM notes_fts", Verdict::refused, "full-text function"},
      {"SELECT c1 FROM notes_fts_content", Verdict::refused, "a kind of relation the assistant can't check"},
      // Look-alikes.
      {"SELECT u.id, u.name FROM users u", Verdict::passes_named, ""},
      {"SELECT public.users.name FROM public.users", Verdict::passes_named, ""},
      {"SELECT j.id FROM (orders o JOIN users u ON u.id = o.id) j", Verdict::passes_named, ""},
      {"SELECT s.n FROM (SELECT count(u.id) AS n FROM users u) s", Verdict::passes_named, ""},
      {"SELECT count(u.id) AS n FROM users u ORDER BY 1", Verdict::passes_named, ""},
      {"SELECT id FROM orders WHERE id IN (SELECT u.id FROM users u)", Verdict::passes_named, ""},
      {"SELECT u.id FROM users u FORCE INDEX (pk) WHERE u.id > 1", Verdict::passes_named, ""},
      {"SELECT price + 1, price || 'x' FROM orders", Verdict::passes_unnamed, ""},
      {"SELECT $q$plain$q$, E'\\x41' FROM orders", Verdict::passes_unnamed, ""},
      {"SELECT id FROM notes_fts WHERE name = 'x'", Verdict::passes_named, ""},
      {"SELECT lower(name), length(name) FROM users", Verdict::passes_named, ""},
  };
  expect_verdicts(cases);
}

// An extension's functions share names with columns, types and keywords
// (path, text, delete): the name is a call only where it stands as one.
TEST_F(StatementCheck, ARoutineNameIsACallOnlyWhereItStandsAsOne) {
  // The three names become routines without being plain ones, so each would be refused if its mere
  // presence counted. Position decides: `path(name)` and `text (name)` are calls, with or without
  // the space, while `::text`, `AS text` and a leading DELETE are not.
  catalog_.routines.insert({"path", "text", "delete"});
  // Makes path both a column and a routine, while text stays a routine only. That is why `o.path`
  // passes as a column and `o.text` is refused as a function applied to the row.
  catalog_.column_names.insert("path");
  const CheckCase cases[] = {
      {"SELECT path FROM orders", Verdict::passes_unnamed, ""},
      {"SELECT o.path FROM orders o", Verdict::passes_unnamed, ""},
      {"SELECT 'x'::text, CAST(name AS text) FROM orders", Verdict::passes_unnamed, ""},
      {"SELECT t.k FROM orders, jsonb_to_recordset(orders.tags) AS t(k text, v int)", Verdict::passes_unnamed, ""},
      {"DELETE FROM orders WHERE id = 1", Verdict::passes_unnamed, ""},
      {"SELECT path(name) FROM orders", Verdict::refused, "\u201cpath\u201d is a function defined"},
      {"SELECT text (name) FROM orders", Verdict::refused, "\u201ctext\u201d is a function defined"},
      {"SELECT public.delete(name, 'k') FROM orders", Verdict::refused, "\u201cdelete\u201d is a function defined"},
      // Field notation applies the function to the row.
      {"SELECT o.text FROM orders o", Verdict::refused, "\u201ctext\u201d is a function defined"},
      // A name only a run inside a quoted one holds may be either.
      {"SELECT \"path x\" FROM orders", Verdict::refused, "\u201cpath\u201d is a function defined"},
  };
  expect_verdicts(cases);
}

// A name every routine of which is a listed extension's that computes from
// its arguments is left to the plan, which shows what the call is given.
TEST_F(StatementCheck, AListedExtensionsRoutineIsLeftToThePlan) {
  // Both names are routines, but only st_x is also listed under extension_routines, so st_area
  // shows that the exemption goes by name and doesn't cover the others. The exemption lifts the
  // routine rule alone: `st_x(ssn)` is still refused for the hidden name in its argument.
  catalog_.routines.insert({"st_x", "st_area"});
  catalog_.extension_routines = {"st_x"};
  const CheckCase cases[] = {
      {"SELECT st_x(geom) FROM orders", Verdict::passes_unnamed, ""},
      {"SELECT ST_X(geom) FROM orders", Verdict::passes_unnamed, ""},
      {"SELECT st_area(geom) FROM orders", Verdict::refused, "\u201cst_area\u201d is a function defined"},
      {"SELECT st_x(ssn) FROM users", Verdict::refused, "hidden"},
  };
  expect_verdicts(cases);
}

TEST_F(StatementCheck, TableRuleMessageNamesTheTable) {
  const Result<bool> result = check("SELECT id FROM users AS u WHERE u = 1");
  ASSERT_FALSE(result);
  // Compares the whole sentence, where the tables of cases look only for a part. The table name
  // and the alias in it come from the statement, so a changed wording must be changed here as
  // well.
  EXPECT_EQ(result.error().message,
            "\u201cusers\u201d has columns hidden from the assistant, so a query on it must name its visible columns "
            "explicitly (its alias \u201cu\u201d may only qualify a column, as in u.id). Write e.g. SELECT t.id, "
            "t.name FROM users t.");
}

TEST_F(StatementCheck, FirstOffendingWordInByteOrderIsReported) {
  // The words of a statement are kept sorted by bytes, and the first offending one is reported.
  // ssn stands first in the text, but email sorts before it, so the message names email.
  const Result<bool> result = check("SELECT ssn, email FROM users");
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message.find("\u201cemail\u201d"), std::string::npos);
}

TEST_F(StatementCheck, ViewVerdictsAreRememberedPerCache) {
  ASSERT_TRUE(check("SELECT id FROM v_safe"));
  ASSERT_FALSE(check("SELECT id FROM v_gone"));
  // Taken after both views were examined once. The checks that follow must leave the count
  // unchanged, though the second text on v_safe differs from the first: what is remembered is the
  // verdict of the view, not of the statement.
  const int reads = reads_;
  ASSERT_TRUE(check("SELECT name FROM v_safe"));
  ASSERT_FALSE(check("SELECT id FROM v_gone"));
  EXPECT_EQ(reads_, reads);
  // A definition that couldn't be read leaves a final false, not an empty slot. The view therefore
  // stays refused for the life of this memory, and the reader isn't asked again.
  EXPECT_EQ(verdicts_.find("v_gone"), std::optional<bool>(false));
  EXPECT_EQ(verdicts_.find("v_safe"), std::optional<bool>(true));
}

TEST_F(StatementCheck, WithoutHiddenColumnsOnlyWordsAndSourcesAreChecked) {
  // Empties what the catalog knows of hidden columns, but leaves the patterns in policy_ and the
  // routines in place. So `*` and my_func now pass, while the literal 'has ssn' is still refused
  // by the pattern. The expectations below test only whether a statement is accepted, not the bool
  // in the result.
  catalog_.hidden_columns.clear();
  catalog_.tables_with_hidden.clear();
  EXPECT_TRUE(check("SELECT * FROM orders"));
  EXPECT_TRUE(check("SELECT my_func(1)"));
  EXPECT_FALSE(check("SELECT note FROM orders WHERE note = 'has ssn'"));
  // A name in a string literal runs nothing; in code it does.
  EXPECT_TRUE(check("SELECT 'copy'"));
  EXPECT_FALSE(check("COPY orders TO STDOUT"));
}

// The analysis made where the text arrived stands in for the check's own
// scans of it: each engine's verdict and sentence are the same either way,
// and a view's definition is still read as its own text.
TEST_F(StatementCheck, TheTextsAnalysisJudgesAsItsScansWould) {
  const std::pair<Engine, std::string_view> cases[] = {
      {Engine::postgres, "SELECT id FROM orders WHERE note = '*'"},
      {Engine::postgres, "SELECT id FROM orders WHERE note = E'\\' * 2 --'"},
      // Read with and without backslash escapes: a star in code in one reading only.
      {Engine::postgres, "SELECT id FROM orders WHERE note = 'a\\' * 2 --'"},
      {Engine::postgres, "SELECT 'copy', id FROM orders"},
      {Engine::postgres, "SELECT 1 FROM orders WHERE note = 'x' -- copy"},
      {Engine::postgres, "SELECT id FROM v_leak"},
      {Engine::postgres, "SELECT u.id FROM users u WHERE u.name = 'my_func'"},
      {Engine::mysql, "SELECT id FROM orders WHERE note = \"*\""},
      {Engine::mysql, "SELECT id FROM orders /*!50000 WHERE 1 */"},
      {Engine::mysql, "SELECT 'a\\' * 'b' FROM orders"},
      {Engine::sqlite, "SELECT \"copy\" FROM orders"},
      {Engine::mssql, "SELECT [x*y] FROM orders"},
  };
  for (const auto& [engine, sql] : cases) {
    // Must be made from the same text and engine as the check below, because the check takes its
    // readings instead of scanning. The context keeps only a pointer to it, so it has to live
    // until that check returns.
    const StatementAnalysis analysis = analyse_statement(sql, engine);
    // Two memories, so that neither run profits from the other. With a shared one, the second
    // check of v_leak would find the stored verdict and never read the definition, and the
    // comparison would prove nothing for views.
    ViewVerdicts scanned_verdicts;
    ViewVerdicts analysed_verdicts;
    const StatementCheckContext scanning{policy_, catalog_, scanned_verdicts, reader_, {}, engine};
    const StatementCheckContext analysed{policy_, catalog_, analysed_verdicts, reader_, {}, engine, &analysis};
    const Result<bool> by_scans = check_hidden_columns_sql(scanning, sql);
    const Result<bool> by_analysis = check_hidden_columns_sql(analysed, sql);
    // Has to stop the test on a mismatch: the branches below look at by_scans alone and then read
    // the value or the error of both.
    ASSERT_EQ(by_scans.has_value(), by_analysis.has_value()) << sql;
    if (by_scans) {
      EXPECT_EQ(*by_scans, *by_analysis) << sql;
    } else {
      EXPECT_EQ(by_scans.error().message, by_analysis.error().message) << sql;
    }
  }
}

TEST(PolicyTokens, QuotedNamesWordsAndPunctuation) {
  // Covers the quoting rules in one text. The doubled quote in "A""b" is one quote inside the
  // name, giving a"b in lower case. A bracketed name ends at the first `]`, so `[x]]y` gives x,
  // then `]` and y as tokens of their own. A non-ASCII letter stays inside its word, and a single
  // quote is plain punctuation, so 'lit' makes three tokens and its content is seen as a word.
  const std::vector<PolicyToken> tokens = tokenize_for_policy("SELECT \"A\"\"b\", [x]]y, caf\u00e9*2 'lit'");
  std::vector<std::string> texts;
  for (const PolicyToken& token : tokens) texts.push_back(token.text + (token.quoted ? "(q)" : ""));
  EXPECT_EQ(texts, (std::vector<std::string>{"select", "a\"b(q)", ",", "x(q)", "]", "y", ",", "caf\u00e9", "*", "2",
                                             "'", "lit", "'"}));
  // A quoted name that is never closed runs to the end of the text and still yields a token,
  // without its opening quote.
  EXPECT_EQ(tokenize_for_policy("\"open").back().text, "open");
}

}  // namespace
}  // namespace pelmar
