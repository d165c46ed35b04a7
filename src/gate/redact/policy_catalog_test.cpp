/*
 * Feeds hand-written catalog rows to the steps that fill a PolicyCatalog and compares the name
 * sets they leave, so no database is needed. The steps build on one another: the sets of hidden
 * columns, hiding tables, hidden sequences and feeds decide what later steps mark, so a test of a
 * later step sets them by hand first. Where rows are tried case by case, every case gets a fresh
 * catalog, because the steps add to what a catalog already holds. The last tests turn to the
 * compact containers, the streaming indexer and the limit on the text of names.
 */
#include "gate/redact/policy_catalog.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "gate/redact/redaction_policy.hpp"
#include "records/catalog_details.hpp"

namespace pelmar {
namespace {

using nlohmann::json;

// Gives the expected side of the comparisons as the catalog's own set type, so order and repeats
// in the list don't matter. The names must be written in lower case, as the catalog keeps them,
// and an empty list gives the empty set.
NameSet names(std::initializer_list<const char*> list) { return NameSet(list.begin(), list.end()); }

// Runs the listings step alone, with names in mixed case on purpose: tables, columns and routines
// are all expected back in lower case, while a view's entry still keeps the catalog's spelling
// next to its lower-case key.
TEST(PolicyCatalogIndex, ListingsRoutinesAndPatterns) {
  PolicyCatalog catalog;
  // One pattern is a bare wildcard, the other is tied to a table. The sets below have no place for
  // a table beside a column: "*ssn*" brings in the bare name ssn, while "people.email" leaves
  // email out of hidden_columns, where it would stand for the email of every table.
  const RedactionPolicy policy{{"*ssn*", "people.email"}, {}, DataMode::full};
  ASSERT_TRUE(index_policy_listings(
      catalog, policy, {TableInfo{"public", "People", TableKind::table}, TableInfo{"s", "V1", TableKind::view}},
      {TableComments{"public", "People", {"id", "SSN", "email"}}},
      {"\"sales\".\"Total_Due\"(integer)", " plain ", "x.y"}));
  // Views count as relations too: V1 is listed here as v1 and once more under catalog.views.
  EXPECT_EQ(catalog.relations, names({"people", "v1"}));
  EXPECT_EQ(catalog.hidden_columns, names({"ssn"}));
  EXPECT_EQ(catalog.tables_with_hidden, names({"people"}));
  // Each text loses its schema, quotes, argument list and outer blanks before it is lower-cased:
  // "sales"."Total_Due"(integer) becomes total_due, " plain " becomes plain and x.y becomes y.
  EXPECT_EQ(catalog.routines, names({"total_due", "plain", "y"}));
  EXPECT_EQ(catalog.column_names, names({"id", "ssn", "email"}));
  // The size is asserted, not just expected, because the next line indexes the vector and would
  // read past its end if it were empty.
  ASSERT_EQ(catalog.views.at("v1").size(), 1U);
  EXPECT_EQ(catalog.views.at("v1")[0].name, "V1");
}

// Follows hiding through generated columns, inheritance and view dependencies. The second half
// works on the catalog the first half filled, so a change to the column rows can also shift what
// is expected of the views.
TEST(PolicyCatalogIndex, PostgresGeneratedInheritedAndDependentObjects) {
  PolicyCatalog catalog;
  const RedactionPolicy policy{{"ssn"}, {}, DataMode::full};
  // The pairs to compare: ssn_last4 is generated in a table that holds ssn, total in one that
  // holds nothing hidden; kids repeats its parent's ssn, grandkids doesn't. The relkind x is none
  // the check can judge, and the row without schema and relation must add no table.
  const std::vector<CatalogRow> columns = {
      {"public", "people", "r", "ssn", ""},
      {"public", "people", "r", "ssn_last4", "s"},
      {"public", "people", "r", "id", ""},
      {"public", "kids", "r", "ssn", ""},
      {"public", "grandkids", "r", "id", ""},
      {"public", "orders", "r", "total", "s"},
      {"public", "v_people", "v", "id", ""},
      {"public", "mv", "m", "id", ""},
      {"public", "odd", "x", nullptr, nullptr},
      {nullptr, nullptr, "r", "a", ""},
      // Foreign tables, one of them a partition: their rows come from another server.
      {"public", "contacts", "f", "label", ""},
      {"public", "events", "p", "id", ""},
      {"public", "events_old", "r", "id", ""},
      {"public", "events_remote", "f", "id", ""},
      {"public", "all_events", "r", "id", ""},
  };
  // Pairs are child first, then parent. The pair whose child is a number is unreadable and must be
  // passed over without upsetting the others.
  const std::vector<CatalogRow> inheritance = {
      {"kids", "people"},       {"grandkids", "kids"},       {1, "people"},
      {"events_old", "events"}, {"events_remote", "events"}, {"events", "all_events"}};
  ASSERT_TRUE(index_policy_catalog(catalog, policy, columns, inheritance));
  // ssn_last4 is hidden though no pattern names it, since it is computed in a table with a hidden
  // column. orders.total is generated as well but stays visible, because orders hides nothing.
  EXPECT_EQ(catalog.hidden_columns, names({"ssn", "ssn_last4"}));
  // Hiding runs down the inheritance tree to any depth: people holds ssn, kids is its child and
  // grandkids the child of kids, so grandkids is listed although its own row shows just id.
  EXPECT_EQ(catalog.tables_with_hidden, names({"people", "kids", "grandkids"}));
  // Two rules meet here. grandkids descends from a table with ssn but shows no such column, so its
  // columns can't be judged. A foreign table is uncheckable and passes that up to its parents,
  // because reading a parent reads its children: events_remote marks events, and events marks
  // all_events. events_old, a sibling, stays checkable.
  EXPECT_EQ(catalog.uncheckable_relations,
            names({"odd", "grandkids", "contacts", "events_remote", "events", "all_events"}));
  EXPECT_TRUE(catalog.views.contains("v_people"));
  EXPECT_EQ(catalog.views.at("mv")[0].kind, TableKind::materializedView);

  // Views must be registered before their dependencies are marked. The row for pg_stat_user_tables
  // has no entry here, and it ends up in neither set.
  for (const char* view : {"v1", "v2", "v3", "v4", "v5", "v6", "v7", "v8"}) {
    catalog.views[view].push_back(ViewEntry{view, "public", TableKind::view});
  }
  // Each row is one edge from a view to what it reads; a null column stands for the relation as a
  // whole. The edges chain: v2 reads v1, v6 reads v4 and v8 reads v3, so marking has to be carried
  // on until no further view changes.
  mark_dependent_objects(catalog, {{"v1", "rel", "people", "ssn"},
                                   {"pg_stat_user_tables", "rel", "pg_class", "oid"},
                                   {"v2", "rel", "v1", nullptr},
                                   {"v3", "proc", "my_func", nullptr},
                                   {"v4", "rel", "people", "id"},
                                   {"v4", "rel", "people", nullptr},
                                   {"v5", "rel", "orders", "total"},
                                   {"v6", "rel", "v4", nullptr},
                                   {"v7", "rel", "odd", "a"},
                                   {"v8", "rel", "v3", nullptr}});
  // v1 reads ssn and v2 reads v1. v3 calls a routine, whose reads the rows don't tell, and v8
  // reads v3. v7 reads the uncheckable relation odd and falls in neither set: it isn't known to
  // read a hidden column, nor to read visible ones alone.
  EXPECT_EQ(catalog.views_reading_hidden, names({"v1", "v2", "v3", "v8"}));
  // What the data map may still list: visible columns only, through views of the same kind.
  EXPECT_EQ(catalog.views_reading_visible_only, names({"v4", "v5", "v6"}));
}

TEST(PolicyCatalogIndex, UserCodeAndVirtualTables) {
  PolicyCatalog catalog;
  // The last row has a kind the indexer doesn't know and a null name; it must be passed over and
  // leave the sets as they are.
  index_user_code(catalog, {{"routine", "Fill_Report"}, {"routine", "my_agg"}, {"operator", "==="}, {"x", nullptr}});
  EXPECT_EQ(catalog.routines, names({"fill_report", "my_agg"}));
  EXPECT_EQ(catalog.operators, names({"==="}));
  EXPECT_FALSE(catalog.type_code);
  EXPECT_TRUE(catalog.triggered_relations.empty());
  // A second call on the same catalog adds to the first: the type code flag and the trigger's
  // table appear, and the routines indexed before are still there afterwards.
  index_user_code(catalog, {{"type code", "casts"}, {"trigger", "Notes"}});
  EXPECT_TRUE(catalog.type_code);
  EXPECT_EQ(catalog.triggered_relations, names({"notes"}));
  EXPECT_EQ(catalog.routines, names({"fill_report", "my_agg"}));

  // The virtual tables are judged against this set, so it has to be filled first. notes_fts is in
  // it and geo isn't, which is what separates their shadow tables below.
  catalog.tables_with_hidden = names({"notes_fts", "people"});
  index_virtual_tables(catalog, {{"notes_fts", "virtual", "CREATE VIRTUAL TABLE notes_fts USING fts5(body, ssn)"},
                                 {"notes_fts_content", "shadow", ""},
                                 {"notes_fts_data", "shadow", ""},
                                 {"words", "virtual", "CREATE VIRTUAL TABLE words USING fts5vocab(notes_fts, row)"},
                                 {"words_x", "shadow", ""},
                                 {"geo", "virtual", "CREATE VIRTUAL TABLE geo USING rtree(id, a, b)"},
                                 {"geo_node", "shadow", ""}});
  // The shadow tables of notes_fts keep its text under columns of other names, so their own
  // columns tell nothing about what is hidden. words is a vocabulary over notes_fts and shares its
  // fate, with its shadow table. notes_fts itself is left out, as it can be judged by its columns,
  // and geo_node is left out because geo hides nothing.
  EXPECT_EQ(catalog.uncheckable_relations, names({"notes_fts_content", "notes_fts_data", "words", "words_x"}));
  EXPECT_EQ(catalog.fulltext_tables, names({"notes_fts", "words"}));
}

// An extension's routines and operators: a name is judged by its
// arguments only where every routine of it is listed as computing from
// them alone; the built-ins' overloads type their calls.
TEST(PolicyCatalogIndex, ListedExtensionRoutinesAndBuiltInOverloads) {
  PolicyCatalog catalog;
  // A signature row reads defaults, loose, then parameter types; an operator row reads left,
  // right, loose, written, immutable, extension, signature. levenshtein has two signatures but one
  // extension row, so its integer overload belongs to the database itself. The === row leaves
  // extension and signature empty, which marks its function as no extension's.
  index_user_code(catalog,
                  {{"signature", "st_x", "0|false|geometry"},
                   {"extension routine", "st_x", "postgis|st_x(geometry)"},
                   {"signature", "levenshtein", "0|false|text|text"},
                   {"signature", "levenshtein", "0|false|integer|integer"},
                   {"extension routine", "levenshtein", "fuzzystrmatch|levenshtein(text,text)"},
                   {"signature", "hypopg", "0|false|"},
                   {"extension routine", "hypopg", "hypopg|hypopg()"},
                   {"signature", "st_unlisted", "0|false|geometry"},
                   {"extension routine", "st_unlisted", "postgis|st_unlisted(geometry)"},
                   {"operator", "%", "text|text|false|false|true|pg_trgm|similarity_op(text,text)"},
                   {"operator", "&&", "geography|gidx|false|true|true|postgis|overlaps_geog(geography,gidx)"},
                   {"operator", "===", "text|text|false|true|true||"},
                   {"built-in overload", "date_trunc", "false|timestamp with time zone|text|timestamp with time zone"},
                   {"built-in overload", "now", "false|timestamp with time zone|"},
                   {"built-in overload", "concat", "true|text|\"any\""},
                   {"built-in overload", "odd", "unreadable"}});
  // A hand-made overload, a routine that reads (hypopg's) or one off the list keeps the name refused.
  EXPECT_EQ(catalog.extension_routines, names({"st_x"}));
  EXPECT_TRUE(catalog.operator_operands["%"][0].computes_only);
  // Listed, it is no code that may read, though written in SQL.
  EXPECT_TRUE(catalog.operator_operands["&&"][0].computes_only);
  EXPECT_FALSE(catalog.operator_operands["==="][0].computes_only);
  // Three operators, three outcomes: % isn't written in SQL or a procedural language, && is but
  // its function is listed, and === is written with no listed function behind it. Being immutable
  // isn't enough for folded_operators: % is immutable too, yet stays out because it isn't among
  // the written ones.
  EXPECT_EQ(catalog.written_operators, names({"==="}));
  EXPECT_EQ(catalog.folded_operators, names({"==="}));
  ASSERT_EQ(catalog.built_in_overloads["date_trunc"].size(), 1U);
  // In an overload row the result comes before the parameters: false, then timestamp with time
  // zone as the result, then text and timestamp with time zone as what the call takes. Reading the
  // fields in another order would type calls wrongly.
  EXPECT_EQ(catalog.built_in_overloads["date_trunc"][0].parameters,
            (std::vector<std::string>{"text", "timestamp with time zone"}));
  EXPECT_EQ(catalog.built_in_overloads["date_trunc"][0].result, "timestamp with time zone");
  // The row for now ends in a separator with nothing behind it. That must give no parameters, not
  // one parameter with an empty type name, or a call without arguments would match no overload.
  EXPECT_TRUE(catalog.built_in_overloads["now"][0].parameters.empty());
  EXPECT_TRUE(catalog.built_in_overloads["concat"][0].variadic);
  // Unreadable: no result, so no call of the name is typed.
  ASSERT_EQ(catalog.built_in_overloads["odd"].size(), 1U);
  EXPECT_TRUE(catalog.built_in_overloads["odd"][0].result.empty());
}

// Code planning may run where no call shows it: a type's, a cast's or an
// operator family's routine, or an operator's code, estimators, negator or
// commutator, counts unless it is an extension routine on the list (as
// computing from its arguments alone, for type code); a domain's check
// always counts. What can't be read counts too.
TEST(PolicyCatalogIndex, PlanningCodeOnlyListedExtensionRoutinesLeaveOut) {
  struct Case {
    const char* name;
    std::vector<CatalogRow> rows;
    bool type_code;
    NameSet planning_operators;
  };
  // The JSON texts use the raw string delimiter j because they hold a closing parenthesis followed
  // by a quote, which would end a plain raw string early. In them, an empty array means that
  // planning reaches no other code, while a null element, text that isn't JSON, a null cell or no
  // planning row at all leaves the operator marked. Operators don't set type_code, so it stays
  // false in their cases.
  const Case cases[] = {
      {"listed input, output and cast functions",
       {{"type code", "routine", "citext|citextin(cstring)"}, {"type code", "routine", "citext|citext(bpchar)"}},
       false,
       {}},
      {"a routine of the database's own", {{"type code", "routine", nullptr}}, true, {}},
      {"an extension's routine off the list", {{"type code", "routine", "citext|citext_shout(citext)"}}, true, {}},
      {"a listed routine that reads more than its arguments",
       {{"type code", "routine", "hypopg|hypopg_relation_size(oid)"}},
       true,
       {}},
      {"a signature without its extension", {{"type code", "routine", "citextin(cstring)"}}, true, {}},
      {"a domain's check", {{"type code", "domain check", nullptr}}, true, {}},
      {"operators whose planning runs only listed routines or built-ins",
       {{"operator", "=", "citext|citext|false|false|true|citext|citext_eq(citext,citext)"},
        {"operator planning", "=", R"j(["citext|citext_eq(citext,citext)","citext|citext_ne(citext,citext)"])j"},
        {"operator", "->", "hstore|text|false|false|true|hstore|fetchval(hstore,text)"},
        {"operator planning", "->", "[]"}},
       false,
       {}},
      {"operators whose planning reaches other code, or which no row tells of",
       {{"operator", "=", "text|integer|false|true|true||"},
        {"operator planning", "=", R"j(["citext|citext_eq(citext,citext)",null])j"},
        {"operator", "<", "text|integer|false|true|true||"},
        {"operator planning", "<", R"j(["citext|citext_shout(citext)"])j"},
        {"operator", "<=", "text|integer|false|true|true||"},
        {"operator planning", "<=", "not json"},
        {"operator", "~~~", "text|integer|false|true|true||"},
        {"operator", ">", "text|integer|false|true|true||"},
        {"operator planning", ">", nullptr}},
       false,
       names({"=", "<", "<=", "~~~", ">"})},
      // Of two operators of one name, the one that reaches other code decides.
      {"two operators of one name",
       {{"operator", "=", "citext|citext|false|false|true|citext|citext_eq(citext,citext)"},
        {"operator planning", "=", R"j(["citext|citext_eq(citext,citext)"])j"},
        {"operator", "=", "text|integer|false|true|true||"},
        {"operator planning", "=", "[null]"}},
       false,
       names({"="})},
  };
  for (const Case& item : cases) {
    // Names the case in the message of a failed expectation; the sets alone wouldn't tell which of
    // the rows was tried.
    SCOPED_TRACE(item.name);
    PolicyCatalog catalog;
    index_user_code(catalog, item.rows);
    EXPECT_EQ(catalog.type_code, item.type_code);
    EXPECT_EQ(catalog.planning_operators, item.planning_operators);
  }
}

// What the operators, SQL bodies and owned sequences the catalog reads
// tell the gate.
TEST(PolicyCatalogIndex, OperatorsPlainRoutinesAndOwnedSequences) {
  PolicyCatalog catalog;
  // Owned sequences are matched against the hidden columns while the rows are indexed, so the
  // column has to be known before the call.
  catalog.hidden_columns = names({"card_number"});
  // The operator rows stop after the immutable field here, without extension and signature, and
  // must still be read. Of the SQL bodies, double_it just multiplies its argument. ssn_of reads a
  // table, tagged applies ~~~, which an operator row above makes the database's own, and sleepy
  // calls pg_sleep, which does more than compute a value.
  index_user_code(catalog, {{"operator", "=", "hstore|hstore|false|false|true"},
                            {"operator", "-", "hstore|text[]|true|false|true"},
                            {"operator", "~~~", "text|integer|false|true|false"},
                            {"operator", "@@@", "text|text|false|true|true"},
                            {"operator", "?", "unreadable"},
                            {"signature", "double_it", "0|false|numeric"},
                            {"sql body", "double_it", "SELECT $1 * 2"},
                            {"signature", "ssn_of", "0|false|integer"},
                            {"sql body", "ssn_of", "SELECT ssn FROM users WHERE id = $1"},
                            {"signature", "tagged", "0|false|text"},
                            {"sql body", "tagged", "RETURN (upper($1) ~~~ 1)"},
                            {"signature", "halves", "0|false|integer"},
                            {"signature", "halves", "0|false|numeric"},
                            {"sql body", "halves", "BEGIN ATOMIC\n SELECT ($1 / 2);\nEND"},
                            {"signature", "sleepy", "0|false|integer"},
                            {"sql body", "sleepy", "SELECT pg_sleep($1)"},
                            {"owned sequence", "cards_card_number_seq", "card_number"},
                            {"owned sequence", "orders_id_seq", "id"}});
  // The operator whose description can't be read is still listed by its name: dropping it would
  // let a plan's ? pass for a built-in.
  EXPECT_EQ(catalog.operators, names({"=", "-", "~~~", "@@@", "?"}));
  ASSERT_EQ(catalog.operator_operands["="].size(), 1U);
  EXPECT_EQ(catalog.operator_operands["="][0].left, "hstore");
  EXPECT_FALSE(catalog.operator_operands["="][0].loose);
  EXPECT_TRUE(catalog.operator_operands["-"][0].loose);
  // An unreadable description is taken at its worst in every respect: loose operands here, and
  // written and immutable in the two sets below.
  EXPECT_TRUE(catalog.operator_operands["?"][0].loose);
  // C functions compute from their operands; SQL ones may read, and the
  // IMMUTABLE among those fold out of a plan.
  EXPECT_EQ(catalog.written_operators, names({"~~~", "@@@", "?"}));
  EXPECT_EQ(catalog.folded_operators, names({"@@@", "?"}));
  // One overload without a body (not SQL) leaves the name unplain.
  EXPECT_EQ(catalog.plain_routines, names({"double_it"}));
  // The link is made by the bare column name: card_number is hidden, so its sequence is, while id
  // isn't and orders_id_seq stays visible.
  EXPECT_EQ(catalog.hidden_sequences, names({"cards_card_number_seq"}));
}

// Sequences a hidden column takes values of, by each link the catalog
// reads; a view over one reads the column's values.
TEST(PolicyCatalogIndex, SequencesOfHiddenColumnsByEveryLink) {
  struct Case {
    const char* name;
    std::vector<CatalogRow> rows;
    NameSet hidden;
  };
  const std::vector<CatalogRow> all = {{"sequence", "club_code_seq"}, {"sequence", "orders_id_seq"}};
  // The list of sequences is put behind the row under test. A computed sequence call must
  // therefore mark sequences that come later in the rows, so the step can't decide while it is
  // still reading them. The rows are taken by value, so each case gets its own copy.
  const auto with_all = [&all](std::vector<CatalogRow> rows) {
    rows.insert(rows.end(), all.begin(), all.end());
    return rows;
  };
  // Each link is tried on a hidden and on a visible column. A column cell that can't be read
  // counts as hidden: the last case expects both sequences, as if the default belonged to
  // secret_code.
  const std::vector<Case> cases = {
      {"default or owner of a hidden column", with_all({{"owned sequence", "club_code_seq", "secret_code"}}),
       names({"club_code_seq"})},
      {"of a visible column", with_all({{"owned sequence", "orders_id_seq", "id"}}), names({})},
      {"a computed sequence call of a hidden column", with_all({{"unattributed sequence", "clubs", "secret_code"}}),
       names({"club_code_seq", "orders_id_seq"})},
      {"a computed call of a visible column", with_all({{"unattributed sequence", "orders", "id"}}), names({})},
      {"an unreadable column cell", with_all({{"unattributed sequence", "clubs", nullptr}}),
       names({"club_code_seq", "orders_id_seq"})},
  };
  for (const Case& one : cases) {
    PolicyCatalog catalog;
    catalog.hidden_columns = names({"secret_code"});
    index_user_code(catalog, one.rows);
    EXPECT_EQ(catalog.hidden_sequences, one.hidden) << one.name;
  }

  PolicyCatalog catalog;
  catalog.hidden_columns = names({"secret_code"});
  catalog.tables_with_hidden = names({"clubs"});
  catalog.hidden_sequences = names({"club_code_seq"});
  catalog.views["codes"].push_back(ViewEntry{"codes", "public", TableKind::view});
  catalog.views["codes_again"].push_back(ViewEntry{"codes_again", "public", TableKind::view});
  catalog.views["ids"].push_back(ViewEntry{"ids", "public", TableKind::view});
  // last_value is no hidden column, so it is the name of the sequence that marks codes;
  // codes_again then inherits the mark by reading codes. orders_id_seq isn't hidden, and a view
  // over it may count as reading visible values alone.
  mark_dependent_objects(catalog, {{"codes", "rel", "club_code_seq", "last_value"},
                                   {"codes_again", "rel", "codes", nullptr},
                                   {"ids", "rel", "orders_id_seq", "last_value"}});
  EXPECT_EQ(catalog.views_reading_hidden, names({"codes", "codes_again"}));
  EXPECT_EQ(catalog.views_reading_visible_only, names({"ids"}));
}

// A trigger of a table with hidden columns may fill them from a sequence no default names: the catalog's links of the
// trigger and its function, the names its body holds, and every sequence where the body computes a name, reads
// lastval, calls another routine of the database's own or can't be read.
TEST(PolicyCatalogIndex, SequencesATriggerOfAHidingTableMayFill) {
  struct Case {
    const char* name;
    CatalogRow row;
    NameSet hidden;
  };
  // The names as the catalog keeps them: the row says Odd Seq, the set holds odd seq with its
  // blank.
  const NameSet every = names({"club_code_seq", "orders_id_seq", "odd seq"});
  const auto body = [](const char* table, const char* text) { return CatalogRow{"trigger body", table, "fill", text}; };
  // What counts is the trigger's table, not the column its body assigns: NEW.c isn't known as
  // hidden, yet its sequence is taken, since clubs hides something. The same computed nextval on
  // orders marks nothing. A sequence named in a plain declaration counts as well, because the body
  // could pass that text on.
  const std::vector<Case> cases = {
      {"linked to the trigger", {"trigger sequence", "club_code_seq", "clubs"}, names({"club_code_seq"})},
      {"linked on a table hiding nothing", {"trigger sequence", "orders_id_seq", "orders"}, names({})},
      {"named in the body", body("clubs", "BEGIN NEW.secret_code := nextval('club_code_seq'); RETURN NEW; END"),
       names({"club_code_seq"})},
      {"quoted, with its schema and a cast",
       body("clubs", "BEGIN NEW.c := nextval('public.\"Odd Seq\"'::regclass); END"), names({"odd seq"})},
      {"named outside a call", body("clubs", "DECLARE s text := 'orders_id_seq'; BEGIN RETURN NEW; END"),
       names({"orders_id_seq"})},
      {"a computed name", body("clubs", "BEGIN NEW.c := nextval(TG_ARGV[0]); RETURN NEW; END"), every},
      {"a name built for EXECUTE", body("clubs", "BEGIN EXECUTE 'SELECT nextval(' || quote_literal(n) || ')'; END"),
       every},
      {"lastval", body("clubs", "BEGIN NEW.c := lastval(); RETURN NEW; END"), every},
      {"another routine of its own", body("clubs", "BEGIN NEW.c := next_code(); RETURN NEW; END"), every},
      {"a body not read", {"trigger body", "clubs", "fill", nullptr}, every},
      {"computed on a table hiding nothing", body("orders", "BEGIN NEW.c := nextval(TG_ARGV[0]); END"), names({})},
      {"no sequence", body("clubs", "BEGIN NEW.changed := now(); RETURN NEW; END"), names({})},
  };
  for (const Case& one : cases) {
    PolicyCatalog catalog;
    catalog.tables_with_hidden = names({"clubs"});
    // next_code is registered as a routine so that a call of it in a body is recognised as the
    // database's own code, which may take from any sequence. now isn't registered, so the last
    // case marks nothing.
    index_user_code(catalog, {{"sequence", "club_code_seq"},
                              {"sequence", "orders_id_seq"},
                              {"sequence", "Odd Seq"},
                              {"routine", "next_code"},
                              {"routine", "fill"},
                              one.row});
    EXPECT_EQ(catalog.hidden_sequences, one.hidden) << one.name;
  }
}

// MariaDB: the sequences a hidden column's default names, however written.
TEST(PolicyCatalogIndex, MariaDbSequencesNamedByHiddenDefaults) {
  PolicyCatalog catalog;
  catalog.hidden_columns = names({"secret_code", "pin"});
  // Names are compared without regard to case, quoting or schema: the row Club_Code_Seq meets
  // `shop`.`club_code_seq`, and the column PIN meets pin. A null default names nothing and is
  // passed over. The views are taken from the rows themselves, so catalog.views may stay empty.
  index_sequence_defaults(catalog,
                          {{"sequence", "Club_Code_Seq"},
                           {"sequence", "pin_seq"},
                           {"sequence", "order_seq"},
                           {"sequence", "spare_seq"},
                           {"default", "clubs", "secret_code", "nextval(`shop`.`club_code_seq`)"},
                           {"default", "cards", "PIN", "NEXT VALUE FOR pin_seq"},
                           {"default", "orders", "id", "nextval(`order_seq`)"},
                           {"default", "clubs", "secret_code", nullptr},
                           {"default", "notes", "secret_code", "'spare_seq'"},
                           {"view", "club_codes", nullptr, "select `next_not_cached_value` from `club_code_seq`"},
                           {"view", "codes_again", nullptr, "select * from `shop`.`club_codes`"},
                           {"view", "orders_next", nullptr, "select `start_value` from `order_seq`"},
                           {"view", "unreadable", nullptr, nullptr},
                           {"view", "not_shown", nullptr, ""}});
  // A name in a literal may be one the engine reads as a sequence: it errs to hide.
  EXPECT_EQ(catalog.hidden_sequences, names({"club_code_seq", "pin_seq", "spare_seq"}));
  // club_codes names a hidden sequence and codes_again names that view. A null or empty definition
  // shows nothing of what the view reads, so both kinds count as reading hidden values.
  // orders_next names order_seq, which feeds a visible column, and stays out.
  EXPECT_EQ(catalog.views_reading_hidden, names({"club_codes", "codes_again", "unreadable", "not_shown"}));
}

// What feeds a hidden column, by each kind of code that may fill one: the
// sequences it reads are hidden sequences, its other relations hidden
// feeds; code that fills nothing hidden leaves everything readable.
TEST(PolicyCatalogIndex, RelationsCodeReadsIntoHiddenColumns) {
  struct Case {
    const char* name;
    std::vector<CatalogRow> rows;
    NameSet sequences;
    NameSet feeds;
  };
  // In the PostgreSQL cases the body sits in the routine's row and the trigger's row names the
  // function, so the two have to be joined by name. Triggers of MariaDB and SQLite carry a body of
  // their own and a null function.
  const auto plpgsql = [](const char* name, const char* kind, const char* body) {
    return CatalogRow{"routine", name, kind, "plpgsql", body};
  };
  const auto mariadb_trigger = [](const char* table, const char* body) {
    return CatalogRow{"trigger", table, nullptr, "mariadb", body};
  };
  const NameSet every_sequence = names({"card_seq", "loyalty_seq", "club_seq"});
  // All relations of the catalog set up below but members: it holds the hidden columns, so it is
  // judged by them and isn't listed as a feed.
  const NameSet every_table = names({"card_counter", "voucher_pool", "signups", "orders"});
  // The outcome depends on how much of a body can be followed. Names it holds mark just those
  // relations. A computed sequence name marks every sequence but no table. Text run by EXECUTE, a
  // function in C or one whose row is absent may read anything, so all sequences and tables are
  // marked. The enrol case also marks signups, as NEW there is a row of signups. The last four
  // cases fill nothing hidden and mark nothing.
  const std::vector<Case> cases = {
      {"a counter its trigger updates",
       {plpgsql("issue", "f",
                "BEGIN UPDATE card_counter SET last_issued = last_issued + 1 RETURNING last_issued INTO "
                "NEW.card_number; RETURN NEW; END"),
        {"trigger", "members", "issue", nullptr, nullptr}},
       {},
       names({"card_counter"})},
      {"a pool a trigger takes from",
       {mariadb_trigger("members", "SET NEW.card_number = (SELECT code FROM voucher_pool LIMIT 1)")},
       {},
       names({"voucher_pool"})},
      {"a SQLite trigger updating its own table",
       {{"trigger", "members", nullptr, "sqlite",
         "CREATE TRIGGER t AFTER INSERT ON members BEGIN UPDATE members SET card_number = (SELECT last_issued FROM "
         "card_counter) WHERE rowid = NEW.rowid; END"}},
       {},
       names({"card_counter"})},
      {"a MariaDB sequence a trigger takes",
       {mariadb_trigger("members", "BEGIN SET NEW.card_number = NEXTVAL(card_seq); END")},
       names({"card_seq"}),
       {}},
      {"another table's trigger writing the column",
       {plpgsql("enrol", "f",
                "BEGIN UPDATE members SET card_number = nextval('loyalty_seq') WHERE id = NEW.member_id; RETURN NEW; "
                "END"),
        {"trigger", "signups", "enrol", nullptr, nullptr}},
       names({"loyalty_seq"}),
       names({"signups"})},
      {"a function a default calls",
       {{"routine", "next_code", "f", "sql", "RETURN nextval('club_seq'::regclass)"},
        {"default", "members", "secret_code", "next_code"}},
       names({"club_seq"}),
       {}},
      {"a function a domain's default calls, through a helper",
       {{"routine", "next_code", "f", "sql", "SELECT helper()"},
        {"routine", "helper", "f", "plpgsql", "BEGIN RETURN (SELECT max(code) FROM voucher_pool); END"},
        {"domain default", "members", "secret_code", "next_code", "routine"}},
       {},
       names({"voucher_pool"})},
      {"a domain's default sequence",
       {{"domain default", "members", "secret_code", "card_seq", "sequence"}},
       names({"card_seq"}),
       {}},
      {"a procedure",
       {plpgsql("issue_cards", "p", "BEGIN UPDATE members SET card_number = nextval('card_seq'); END")},
       names({"card_seq"}),
       {}},
      {"a trigger calling a procedure",
       {mariadb_trigger("signups", "CALL fill()"),
        {"routine", "fill", "p", "mariadb", "BEGIN UPDATE members SET card_number = NEXT VALUE FOR card_seq; END"}},
       names({"card_seq"}),
       {}},
      {"a computed sequence name",
       {plpgsql("issue", "f", "BEGIN NEW.card_number := nextval(TG_ARGV[0]); RETURN NEW; END"),
        {"trigger", "members", "issue", nullptr, nullptr}},
       every_sequence,
       {}},
      {"a text it runs",
       {plpgsql("issue", "f", "BEGIN EXECUTE 'SELECT 1' INTO NEW.card_number; RETURN NEW; END"),
        {"trigger", "members", "issue", nullptr, nullptr}},
       every_sequence,
       every_table},
      {"a trigger function in C",
       {{"routine", "issue", "f", "c", "issue"}, {"trigger", "members", "issue"}},
       every_sequence,
       every_table},
      {"a trigger whose function wasn't read",
       {{"trigger", "members", "gone", nullptr, nullptr}},
       every_sequence,
       every_table},
      {"a MariaDB body this login can't see",
       {{"routine", "fill", "p", "mariadb", nullptr}, mariadb_trigger("signups", "CALL fill()")},
       every_sequence,
       {}},
      {"MariaDB triggers this login can't see", {{"code unseen", "triggers"}}, every_sequence, {}},
      // Writes nothing hidden, so what it reads stays readable.
      {"a trigger of a table hiding nothing",
       {plpgsql("stamp", "f", "BEGIN NEW.total := (SELECT sum(total) FROM orders); RETURN NEW; END"),
        {"trigger", "signups", "stamp", nullptr, nullptr}},
       {},
       {}},
      {"a procedure writing visible columns",
       {plpgsql("tidy", "p", "BEGIN UPDATE orders SET total = 0 WHERE id = nextval('card_seq'); END")},
       {},
       {}},
      {"a function no default calls",
       {{"routine", "peek", "f", "sql", "SELECT last_issued FROM card_counter"}},
       {},
       {}},
      {"a visible column's default",
       {{"routine", "next_code", "f", "sql", "RETURN nextval('club_seq')"}, {"default", "orders", "id", "next_code"}},
       {},
       {}},
  };
  for (const Case& one : cases) {
    PolicyCatalog catalog;
    catalog.hidden_columns = names({"card_number", "secret_code"});
    catalog.tables_with_hidden = names({"members"});
    // The relations are the words a body is searched for and also what "any table" expands to, so
    // they must be in the catalog before the feeds are indexed.
    catalog.relations = names({"members", "card_counter", "voucher_pool", "signups", "orders"});
    std::vector<CatalogRow> rows = {{"sequence", "card_seq"}, {"sequence", "loyalty_seq"}, {"sequence", "club_seq"}};
    rows.insert(rows.end(), one.rows.begin(), one.rows.end());
    index_hidden_feeds(catalog, rows);
    EXPECT_EQ(catalog.hidden_sequences, one.sequences) << one.name;
    EXPECT_EQ(catalog.hidden_feeds, one.feeds) << one.name;
  }

  // Nothing hidden: nothing feeds.
  PolicyCatalog catalog;
  catalog.relations = names({"card_counter"});
  // The same kind of row, a trigger whose function can't be found, marks every relation in the
  // case above. Without a hidden column there is nothing it could fill, so card_counter stays
  // readable.
  index_hidden_feeds(catalog, {{"trigger", "members", "gone", nullptr, nullptr}});
  EXPECT_TRUE(catalog.hidden_feeds.empty());
}

// A view over a table a hidden column is filled from reads its values too.
TEST(PolicyCatalogIndex, ViewsOverHiddenFeeds) {
  PolicyCatalog catalog;
  catalog.hidden_columns = names({"card_number"});
  catalog.tables_with_hidden = names({"members"});
  // Set by hand in place of index_hidden_feeds. The views are marked from this set, so the feeds
  // have to be known before the dependencies are read.
  catalog.hidden_feeds = names({"card_counter"});
  catalog.views["last_card"].push_back(ViewEntry{"last_card", "public", TableKind::view});
  // Neither the view nor last_issued is hidden by name; the table it reads decides. That also
  // keeps the view out of the set of views with visible columns only.
  mark_dependent_objects(catalog, {{"last_card", "rel", "card_counter", "last_issued"}});
  EXPECT_EQ(catalog.views_reading_hidden, names({"last_card"}));
  EXPECT_TRUE(catalog.views_reading_visible_only.empty());

  PolicyCatalog mariadb;
  mariadb.hidden_columns = names({"card_number"});
  mariadb.hidden_feeds = names({"card_counter7"});
  // MariaDB gives no dependency rows, so the feed is found as a name in the view's definition, its
  // digit included.
  index_sequence_defaults(mariadb, {{"view", "last_card7", nullptr, "select `last_issued` from `card_counter7`"},
                                    {"view", "orders7", nullptr, "select `id` from `orders`"}});
  EXPECT_EQ(mariadb.views_reading_hidden, names({"last_card7"}));
}

TEST(PolicyCatalogIndex, ResultRowsOfBothShapes) {
  // One statement's result may hold its rows directly or inside result sets. Anything else, such
  // as no set at all, rows that aren't an array or a value that isn't an object, gives an empty
  // list and no exception, so a caller can't tell it from a result without rows.
  EXPECT_EQ(result_rows_of(json{{"columns", json::array()}, {"rows", {{1, "a"}}}}).size(), 1U);
  EXPECT_EQ(result_rows_of(json{{"resultSets", {{{"columns", json::array()}, {"rows", {{1}, {2}}}}}}}).size(), 2U);
  EXPECT_TRUE(result_rows_of(json{{"resultSets", json::array()}}).empty());
  EXPECT_TRUE(result_rows_of(json{{"columns", json::array()}, {"rows", 3}}).empty());
  EXPECT_TRUE(result_rows_of(json("x")).empty());
}

TEST(PolicyCatalogIndex, GeneratedColumnsOnlyOfTablesWithHidden) {
  PolicyCatalog catalog;
  catalog.tables_with_hidden = names({"orders"});
  // The table alone decides: hidden_columns is empty here, and total is still taken because orders
  // hides something. items isn't among the hiding tables, and the row without a column name is
  // passed over.
  index_generated_columns(catalog, {{"Orders", "Total"}, {"items", "sum"}, {"orders", nullptr}});
  EXPECT_EQ(catalog.hidden_columns, names({"total"}));
}

// Names a key is read by: as hidden as the key itself.
TEST(PolicyCatalogIndex, KeyAliasesOfHiddenKeys) {
  PolicyCatalog catalog;
  catalog.tables_with_hidden = names({"cards", "people"});
  catalog.hidden_columns = names({"card_number"});
  // An alias is hidden if its table hides something and the key itself is hidden. cards meets
  // both; the key of people is the visible id, and orders shares the name card_number but isn't a
  // hiding table. As the set holds bare names, _rowid then counts as hidden in whichever table it
  // is read.
  index_generated_columns(catalog, {{"cards", "_rowid", "card_number"},
                                    {"people", "_rowid", "id"},
                                    {"orders", "_rowid", "card_number"},
                                    {"people", "sqlite_sequence", "id"}});
  EXPECT_EQ(catalog.hidden_columns, names({"card_number", "_rowid"}));
  EXPECT_TRUE(catalog.uncheckable_relations.empty());
  // sqlite_sequence is a table, not a column, so a hidden key kept there makes the whole relation
  // uncheckable instead of adding a column name.
  index_generated_columns(catalog, {{"cards", "sqlite_sequence", "card_number"}});
  EXPECT_EQ(catalog.uncheckable_relations, names({"sqlite_sequence"}));
}

// Kept compact, the types must still be exactly those read: a name in two
// schemas keeps both, a key is never taken for a longer one, and an entry
// added once the read sealed them is found too.
TEST(PolicyCatalogIndex, ColumnTypesAreTheTypesReadPerColumn) {
  // users.id and users.idx share a beginning, so a column's length must be compared as well as its
  // text; users.i below checks the same from the shorter side. Adding orders.total twice is
  // accepted, and lookups must still give its type once.
  ColumnTypes types = {{"users.id", {"integer"}}, {"users.idx", {"text"}}, {"users.nick", {"citext", "text"}}};
  EXPECT_TRUE(types.add("orders.total", "numeric"));
  EXPECT_TRUE(types.add("orders.total", "numeric"));
  const std::pair<const char*, NameSet> cases[] = {
      {"users.id", names({"integer"})},
      {"users.idx", names({"text"})},
      {"users.nick", names({"citext", "text"})},
      {"orders.total", names({"numeric"})},
      {"users.i", {}},
      {"users", {}},
      {"people.id", {}},
  };
  // Looked up before the explicit seal, so the entries just added sit unsorted and have to be
  // found by the scan, duplicates dropped.
  for (const auto& [key, expected] : cases) {
    EXPECT_EQ(types.at(key), expected) << key;
    EXPECT_EQ(types.contains(key), !expected.empty()) << key;
    EXPECT_EQ(types.types_of(key).size(), expected.size()) << key;
  }
  // Sealing sorts the entries, and the answers must stay the same. The views returned point into
  // the names held by types, so they last while it isn't changed.
  types.seal();
  EXPECT_EQ(types.types_of("orders.total"), std::vector<std::string_view>{"numeric"});
  EXPECT_EQ(types.at("users.nick"), names({"citext", "text"}));
}

// A relation's name may hold a dot, so "a.b.c" is the key of column c of
// "a.b" and of column "b.c" of "a": a lookup finds both, as the joined keys
// did, and a key without a dot is no column.
TEST(PolicyCatalogIndex, ColumnTypesOfRelationsWithDotsInTheirNames) {
  ColumnTypes types;
  // With three arguments the relation and column are given apart, so a dot in either is kept as
  // part of the name. The two-argument form used for nodot takes a joined key; it has no dot, so
  // nothing is added, but the call still succeeds because nothing failed to fit.
  EXPECT_TRUE(types.add("a.b", "c", "integer"));
  EXPECT_TRUE(types.add("a", "b.c", "text"));
  EXPECT_TRUE(types.add("a", "b", "date"));
  EXPECT_TRUE(types.add("a", "", "uuid"));
  EXPECT_TRUE(types.add("nodot", "json"));
  types.seal();
  // Added after the seal, so it lies behind the sorted part; x.y.z below is found there, at its
  // second dot.
  EXPECT_TRUE(types.add("x.y", "z", "bytea"));
  // A key is tried at each of its dots. "a.b.c" splits into a with b.c and a.b with c, which gives
  // text and integer. "a.b" has one split, a with b, so it gives date and nothing of the relation
  // named a.b. "a." asks for the column with the empty name, which was added as uuid.
  const std::pair<const char*, NameSet> cases[] = {
      {"a.b.c", names({"integer", "text"})},
      {"a.b", names({"date"})},
      {"a.", names({"uuid"})},
      {"a", {}},
      {"nodot", {}},
      {"x.y.z", names({"bytea"})},
      {"a.b.", {}},
      {"a.c", {}},
      {".b.c", {}},
      {"x.y", {}},
      {"", {}},
  };
  for (const auto& [key, expected] : cases) {
    EXPECT_EQ(types.at(key), expected) << key;
    EXPECT_EQ(types.contains(key), !expected.empty()) << key;
  }
}

// Enough names to grow the table several times: each keeps the number it
// was given first, and no name is taken for one that begins or ends like it.
TEST(PolicyCatalogIndex, ColumnNamesKeepEachNameOnce) {
  // The empty name is a name like any other: it takes number 1 though it adds no text. The three
  // names here use numbers 0 to 2, so c0 gets 3 and c4999 gets 5002.
  ColumnNames column_names = {"id", "", "name"};
  for (int i = 0; i < 5000; ++i) {
    const auto [number, added] = column_names.insert("c" + std::to_string(i)).value();
    EXPECT_TRUE(added) << i;
    EXPECT_EQ(number, static_cast<std::uint32_t>(i + 3));
  }
  EXPECT_EQ(column_names.insert("id"), std::make_pair(std::uint32_t{0}, false));
  EXPECT_EQ(column_names.insert("c4999"), std::make_pair(std::uint32_t{5002}, false));
  // Giving back spare room must leave the numbers and the lookups as they were, which the checks
  // below go through.
  column_names.shrink_to_fit();
  EXPECT_EQ(column_names.size(), 5003U);
  for (const char* present : {"id", "", "name", "c0", "c4999"}) EXPECT_TRUE(column_names.contains(present)) << present;
  // All names stand in one buffer without separators, so "ame" or "c" do occur in its text and
  // must be rejected by where a name starts and ends. "Id" is absent because the set compares
  // names as given; lower-casing is left to the caller.
  for (const char* absent : {"i", "ids", "c5000", "c", "ame", "Id"})
    EXPECT_FALSE(column_names.contains(absent)) << absent;
  std::size_t seen = 0;
  // Iteration follows the order of insertion, so the number found for each name equals the count
  // of names seen before it.
  for (const std::string_view name : column_names) EXPECT_EQ(column_names.find(name), seen++) << name;
  EXPECT_EQ(seen, column_names.size());
  // A set that never held a name has no slots, and a lookup must answer without probing any.
  EXPECT_FALSE(ColumnNames().contains(""));
  // Equality with a plain set ignores order. The pair in the next line has equal sizes, so it
  // differs by its content alone.
  EXPECT_EQ((ColumnNames{"a", "b"}), names({"b", "a"}));
  EXPECT_FALSE((ColumnNames{"a", "b"}) == names({"a", "c"}));
}

// The read hands the rows over one at a time as they stream, names and
// relations first, then the columns: the catalog is the one the whole rows
// make, though only the columns of inheritance children are held.
TEST(PolicyCatalogIndex, StreamedRowsMakeTheCatalogTheWholeRowsMake) {
  const RedactionPolicy policy{{"ssn"}, {}, DataMode::full};
  const std::vector<CatalogRow> names_and_relations = {
      {"public", "people", "r", nullptr, "", nullptr}, {"public", "kids", "r", nullptr, "", nullptr},
      {"public", "pets", "r", nullptr, "", nullptr},   {nullptr, nullptr, nullptr, "Only_In_Names", "", nullptr},
      {nullptr, nullptr, nullptr, "ssn", "", nullptr}, {nullptr, "people_pkey", "i", nullptr, "", nullptr},
  };
  const std::vector<CatalogRow> columns = {
      {"public", "people", "r", "ssn", "", "text"}, {"public", "people", "r", "id", "", "integer"},
      {"public", "kids", "r", "id", "", "integer"}, {"public", "pets", "r", "ssn", "", "text"},
      {"public", "pets", "r", "tag", "s", "text"},
  };
  const std::vector<CatalogRow> inheritance = {{"kids", "people"}, {"pets", "people"}};

  PolicyCatalog streamed;
  // The indexer keeps references to the catalog and the policy, so both are declared before it.
  // The inheritance pairs are given at the start because it has to know, as a column row passes,
  // whether the table is a child whose columns must be held.
  PgColumnIndexer indexer(streamed, policy, inheritance);
  for (const CatalogRow& row : names_and_relations) indexer.take(row);
  for (const CatalogRow& row : columns) indexer.take_relation(row);
  // Closing over inheritance needs the columns of all children, so the catalog is whole only after
  // this call, and nothing may be read from it earlier.
  ASSERT_TRUE(indexer.finish());

  std::vector<CatalogRow> whole = names_and_relations;
  whole.insert(whole.end(), columns.begin(), columns.end());
  PolicyCatalog indexed;
  // Two steps share the same rows here: the first takes the rows that carry a column name alone,
  // the second those of relations and columns. Both are needed to match what the indexer does in
  // one pass.
  ASSERT_TRUE(index_column_names(indexed, whole));
  ASSERT_TRUE(index_policy_catalog(indexed, policy, whole, inheritance));

  for (const PolicyCatalog* catalog : {&streamed, &indexed}) {
    // tag is hidden because it is generated in pets, a table that holds ssn.
    EXPECT_EQ(catalog->hidden_columns, names({"ssn", "tag"}));
    EXPECT_EQ(catalog->tables_with_hidden, names({"people", "kids", "pets"}));
    // kids lacks people's ssn; pets has it.
    EXPECT_EQ(catalog->uncheckable_relations, names({"kids"}));
    // id and tag have no row of their own among the names, so they must also be picked up from the
    // column rows. Only_In_Names belongs to no listed column and is kept all the same.
    EXPECT_EQ(catalog->column_names, names({"only_in_names", "ssn", "id", "tag"}));
    EXPECT_EQ(catalog->index_names, names({"people_pkey"}));
    EXPECT_EQ(catalog->column_types.at("pets.tag"), names({"text"}));
  }
}

// The kept names' offsets are 32 bits; a limit of a few bytes stands in for
// it. A name past the limit refuses the catalog with the catalog read's
// sentence, wherever it is kept; a name already kept costs nothing, and the
// text may fill the limit exactly.
TEST(PolicyCatalogIndex, NamesPastTheLimitRefuseTheCatalog) {
  struct Case {
    const char* what;
    std::size_t names_limit;
    std::size_t types_limit;
    std::vector<CatalogRow> rows;
    bool refused;
  };
  const CatalogRow relation = {"public", "t", "r", nullptr, "", nullptr};
  // A limit of 6 takes abc and def, 3 + 3, but not abc and defg, 3 + 4 = 7. Column names and
  // column types are limited apart, and relations, columns and types each have a text of their own
  // within the types: abcdef fills one and g is the seventh byte. The column case with a null type
  // stores no type, so the names limit alone refuses it.
  const std::vector<Case> cases = {
      {"names fill the limit",
       6,
       64,
       {relation, {"public", "t", "r", "abc", "", "int"}, {nullptr, nullptr, nullptr, "def", "", nullptr}},
       false},
      {"a name kept again",
       3,
       64,
       {{"public", "t", "r", "abc", "", "int"},
        {"public", "u", "r", "abc", "", "int"},
        {nullptr, nullptr, nullptr, "ABC", "", nullptr}},
       false},
      {"a streamed name past the limit",
       6,
       64,
       {{nullptr, nullptr, nullptr, "abc", "", nullptr}, {nullptr, nullptr, nullptr, "defg", "", nullptr}},
       true},
      {"a column's name past the limit",
       6,
       64,
       {{"public", "t", "r", "abc", "", nullptr}, {"public", "t", "r", "defg", "", nullptr}},
       true},
      {"a typed column's text past the limit",
       64,
       6,
       {{"public", "t", "r", "abc", "", "x"}, {"public", "u", "r", "defg", "", "x"}},
       true},
      {"a relation's name past the limit",
       64,
       6,
       {{"public", "abcdef", "r", "a", "", "x"}, {"public", "g", "r", "b", "", "x"}},
       true},
      {"a type's name past the limit",
       64,
       6,
       {{"public", "t", "r", "a", "", "abcdef"}, {"public", "t", "r", "b", "", "g"}},
       true},
  };
  const RedactionPolicy policy{{"ssn"}, {}, DataMode::full};
  for (const Case& c : cases) {
    PolicyCatalog catalog;
    // The limits are part of the containers, so small ones are put in place before the indexer
    // takes its first row; a default container would hold up to kNamesTextLimit.
    catalog.column_names = ColumnNames(c.names_limit);
    catalog.column_types = ColumnTypes(c.types_limit);
    PgColumnIndexer indexer(catalog, policy, {});
    // Taking a row reports nothing, even once a name didn't fit; the refusal shows when finish()
    // is called.
    for (const CatalogRow& row : c.rows) indexer.take(row);
    const Result<void> finished = indexer.finish();
    // Asserted so that the error is read just where there is one.
    ASSERT_EQ(!finished, c.refused) << c.what;
    if (c.refused) {
      EXPECT_EQ(finished.error().message, kCatalogTooLarge) << c.what;
    }
  }

  PolicyCatalog listed;
  listed.column_names = ColumnNames(6);
  const Result<void> within =
      index_policy_listings(listed, policy, {}, {TableComments{"public", "t", {"abc", "ABC", "def"}}}, {});
  EXPECT_TRUE(within);
  EXPECT_EQ(listed.column_names, names({"abc", "def"}));
  // The second listing goes into the same catalog, whose text is already full, so a single further
  // letter refuses it: 6 + 1 = 7.
  const Result<void> past = index_policy_listings(listed, policy, {}, {TableComments{"public", "u", {"g"}}}, {});
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message, kCatalogTooLarge);
}

}  // namespace
}  // namespace pelmar
