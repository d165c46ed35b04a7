#include "gate/readonly/outside_effects.hpp"

#include <gtest/gtest.h>

#include <vector>

#include <nlohmann/json.hpp>

#include "gate/readonly/plan_expression.hpp"

namespace pelmar {
namespace {

RoutineFacts routine(std::string schema, std::string name, char volatility, bool built_in, std::string via = "") {
  return RoutineFacts{
      std::move(schema), std::move(name), std::move(via), volatility, false, "plpgsql", built_in, "", ""};
}

TEST(OutsideEffects, JudgesEachRoutineByVolatilityAndTheList) {
  struct Case {
    RoutineFacts routine;
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases = {
      {routine("public", "wipe", 'v', false),
       "This statement calls public.wipe(), which can change data outside this read-only transaction, so it isn't "
       "run as a read; run it on a writable connection."},
      {routine("public", "checked", 'v', false, "the check of the domain positive"),
       "This statement calls public.checked() (through the check of the domain positive), which can change data "
       "outside this read-only transaction, so it isn't run as a read; run it on a writable connection."},
      // An extension's function is no built-in, and the list names dblink's.
      {routine("public", "dblink_exec", 's', false),
       "This statement calls public.dblink_exec(), which runs statements over a second connection, outside this "
       "read-only transaction, so it isn't run as a read; run it on a writable connection."},
      {routine("pg_catalog", "pg_terminate_backend", 'v', true),
       "This statement calls pg_terminate_backend(), which ends another server session, which no rollback undoes, "
       "so it isn't run as a read; run it on a writable connection."},
      {routine("pg_catalog", "query_to_xml", 's', true),
       "This statement calls query_to_xml(), which runs a statement given as text, which this check can't see into, "
       "so it isn't run as a read; run it on a writable connection."},
      // Built-in VOLATILE functions outside the list compute or read.
      {routine("pg_catalog", "random", 'v', true), std::nullopt},
      {routine("pg_catalog", "clock_timestamp", 'v', true), std::nullopt},
      // The transaction-level lock ends with the rollback.
      {routine("pg_catalog", "pg_advisory_xact_lock", 'v', true), std::nullopt},
      {routine("public", "pure", 'i', false), std::nullopt},
      {routine("public", "lookup", 's', false), std::nullopt},
      // A built-in off the list, whatever its volatility.
      {routine("pg_catalog", "schema_to_xml", 's', true),
       "This statement calls schema_to_xml(), which isn't on the list of built-in functions known to act only inside "
       "a read (it may run SQL text or a view's query that this check can't see, or act outside this read-only "
       "transaction), so it isn't run as a read; run it on a writable connection."},
      {routine("pg_catalog", "jsonb_build_object", 's', true), std::nullopt},
      // STABLE, yet each gives the transaction an id; asking whether it has one gives it none.
      {routine("pg_catalog", "txid_current", 's', true),
       "This statement calls txid_current(), which gives this transaction an id of its own, which uses up one of the "
       "server's transaction ids and writes to its write-ahead log, which no rollback undoes, so it isn't run as a "
       "read; run it on a writable connection."},
      {routine("pg_catalog", "pg_current_xact_id", 's', true),
       "This statement calls pg_current_xact_id(), which gives this transaction an id of its own, which uses up one "
       "of the server's transaction ids and writes to its write-ahead log, which no rollback undoes, so it isn't run "
       "as a read; run it on a writable connection."},
      {routine("pg_catalog", "txid_current_if_assigned", 's', true), std::nullopt},
      {routine("pg_catalog", "pg_current_xact_id_if_assigned", 's', true), std::nullopt},
      {routine("pg_catalog", "txid_current_snapshot", 's', true), std::nullopt},
  };
  for (const Case& item : cases) {
    EXPECT_EQ(routine_outside_refusal(item.routine), item.refusal) << item.routine.name;
  }
  EXPECT_EQ(built_in_outside_effect("pg_advisory_lock"),
            "takes or releases a session-level lock, which outlasts this "
            "transaction");
  EXPECT_FALSE(built_in_outside_effect("pg_advisory_lockx"));
}

RoutineFacts extension_routine(std::string extension, std::string name, std::string signature, char volatility,
                               std::string language = "c") {
  return RoutineFacts{"public",
                      std::move(name),
                      "",
                      volatility,
                      false,
                      std::move(language),
                      false,
                      std::move(extension),
                      std::move(signature)};
}

// An extension's routine is judged by its extension and signature, never by
// its name or declared volatility; code of the database's own in C by no list.
TEST(OutsideEffects, ExtensionRoutinesRunOnlyWhereTheirListHasThem) {
  const auto unlisted = [](std::string_view name, std::string_view extension, std::string_view signature) {
    return "This statement calls public." + std::string(name) + "(), which belongs to the extension " +
           std::string(extension) +
           " and isn't on the list of extension routines known to run no SQL text and act only inside a read (" +
           std::string(signature) + "), so it isn't run as a read; run it on a writable connection.";
  };
  struct Case {
    RoutineFacts routine;
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases = {
      {extension_routine("postgis", "st_x", "st_x(geometry)", 'i'), std::nullopt},
      {extension_routine("citext", "citext_eq", "citext_eq(citext,citext)", 'i'), std::nullopt},
      {extension_routine("pg_trgm", "similarity", "similarity(text,text)", 'i'), std::nullopt},
      // VOLATILE and listed: it only computes.
      {extension_routine("uuid-ossp", "uuid_generate_v4", "uuid_generate_v4()", 'v'), std::nullopt},
      // STABLE C functions that run the SELECT they are given.
      {extension_routine("tablefunc", "crosstab", "crosstab(text)", 's'),
       unlisted("crosstab", "tablefunc", "crosstab(text)")},
      {extension_routine("tablefunc", "connectby", "connectby(text,text,text,text,int4,text)", 's'),
       unlisted("connectby", "tablefunc", "connectby(text,text,text,text,int4,text)")},
      {extension_routine("xml2", "xpath_table", "xpath_table(text,text,text,text,text)", 's'),
       unlisted("xpath_table", "xml2", "xpath_table(text,text,text,text,text)")},
      // IMMUTABLE, and makes a table.
      {extension_routine("postgis", "st_fromflatgeobuftotable", "st_fromflatgeobuftotable(text,text,bytea)", 'i'),
       unlisted("st_fromflatgeobuftotable", "postgis", "st_fromflatgeobuftotable(text,text,bytea)")},
      // A listed name of another signature, or of an extension not reviewed.
      {extension_routine("postgis", "st_x", "st_x(text)", 'i'), unlisted("st_x", "postgis", "st_x(text)")},
      {extension_routine("pg_surgery", "st_x", "st_x(geometry)", 'i'),
       unlisted("st_x", "pg_surgery", "st_x(geometry)")},
      // A function made by hand with a listed routine's name is judged as the database's own.
      {RoutineFacts{"public", "crosstab", "", 's', false, "plpgsql", false, "", ""}, std::nullopt},
      {RoutineFacts{"public", "st_x", "", 'i', false, "c", false, "", ""},
       "This statement calls public.st_x(), which is compiled code of this database's own (c), which no list of "
       "routines known to act only inside a read has judged, so it isn't run as a read; run it on a writable "
       "connection."},
  };
  for (const Case& item : cases) {
    EXPECT_EQ(routine_outside_refusal(item.routine), item.refusal) << item.routine.signature;
    // Before planning too, where the statement names it.
    EXPECT_EQ(planning_refusal(std::vector<PlannedRoutine>{{item.routine}}).has_value(), item.refusal.has_value())
        << item.routine.signature;
  }
  EXPECT_TRUE(std::ranges::is_sorted(allowed_extension_routines(), {}, &ListedExtensionRoutine::routine));
  // On the read-only list, but reading other sessions' statements: not for a connection that hides columns.
  EXPECT_TRUE(extension_routine_allowed("pg_stat_statements", "pg_stat_statements(bool)"));
  EXPECT_FALSE(extension_routine_computes_only("pg_stat_statements", "pg_stat_statements(bool)"));
  EXPECT_TRUE(extension_routine_computes_only("hstore", "hstore_to_jsonb(hstore)"));
  EXPECT_FALSE(extension_routine_computes_only("tablefunc", "crosstab(text)"));
}

// A function of the database's own in language internal runs a built-in's code: it is judged as every built-in
// sharing that code would be, before planning too, where the statement names it; an aggregate has no code of its own.
TEST(OutsideEffects, InternalCodeOfTheDatabasesOwnIsJudgedByTheBuiltInsItRuns) {
  const auto internal = [](std::string name, std::optional<std::vector<std::string>> runs) {
    RoutineFacts facts{"public", std::move(name), "", 'i', false, "internal", false, "", ""};
    facts.runs_code_of = std::move(runs);
    return facts;
  };
  const auto refused = [](std::string_view name, std::string_view what) {
    return "This statement calls public." + std::string(name) + "(), which " + std::string(what) +
           ", so it isn't run as a read; run it on a writable connection.";
  };
  struct Case {
    RoutineFacts routine;
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases = {
      {internal("f_abs", std::vector<std::string>{"abs", "int4abs"}), std::nullopt},
      {internal("f_stop", std::vector<std::string>{"pg_terminate_backend"}),
       refused("f_stop",
               "runs the code of the built-in pg_terminate_backend(), which ends another server session, which no "
               "rollback undoes")},
      {internal("f_dump", std::vector<std::string>{"schema_to_xml"}),
       refused("f_dump",
               "runs the code of the built-in schema_to_xml(), which isn't on the list of built-in functions known to "
               "act only inside a read (it may run SQL text or a view's query that this check can't see, or act "
               "outside this read-only transaction)")},
      // Every built-in sharing the code counts.
      {internal("f_mixed", std::vector<std::string>{"abs", "ts_stat"}),
       refused("f_mixed",
               "runs the code of the built-in ts_stat(), which isn't on the list of built-in functions known to act "
               "only inside a read (it may run SQL text or a view's query that this check can't see, or act outside "
               "this read-only transaction)")},
      {internal("f_none", std::vector<std::string>{}),
       refused("f_none",
               "is internal code of this database's own that runs no built-in function's code, which no list of "
               "routines known to act only inside a read has judged")},
      {internal("agg_sum", std::nullopt), std::nullopt},
  };
  for (const Case& item : cases) {
    EXPECT_EQ(routine_outside_refusal(item.routine), item.refusal) << item.routine.name;
    EXPECT_EQ(planning_refusal(std::vector<PlannedRoutine>{{item.routine}}), item.refusal) << item.routine.name;
  }
}

// An allow-list of where MariaDB keeps a table's rows: every other engine, and
// every table type it doesn't know, is refused with what to query instead.
TEST(OutsideEffects, MariaDbTablesAreReadOnlyWhereTheirEngineKeepsTheRows) {
  struct Case {
    std::string_view type;
    std::string_view engine;
    bool local;
  };
  for (const Case& item : std::vector<Case>{{"BASE TABLE", "InnoDB", true},
                                            {"BASE TABLE", "Aria", true},
                                            {"BASE TABLE", "MyISAM", true},
                                            {"BASE TABLE", "MEMORY", true},
                                            {"SYSTEM VERSIONED", "InnoDB", true},
                                            {"SEQUENCE", "Aria", true},
                                            {"SYSTEM VIEW", "MEMORY", true},
                                            {"VIEW", "", true},
                                            {"BASE TABLE", "FEDERATED", false},
                                            {"BASE TABLE", "CONNECT", false},
                                            {"BASE TABLE", "SPIDER", false},
                                            {"BASE TABLE", "MRG_MyISAM", false},
                                            {"BASE TABLE", "innodb", false},
                                            {"BASE TABLE", "", false},
                                            {"LINKED TABLE", "InnoDB", false}}) {
    EXPECT_EQ(mariadb_reads_stay_local(item.type, item.engine), item.local) << item.type << " " << item.engine;
  }
  EXPECT_EQ(mariadb_far_table_refusal({"shop", "far", "SPIDER", ""}, true),
            "This statement reads shop.far, a table of the SPIDER engine, whose rows may come from another server or "
            "a file, outside this session and transaction, where no check of this connection reaches, so it isn't "
            "read here; query a table that holds the rows (InnoDB, Aria, MyISAM or MEMORY), or run it on a writable "
            "connection that hides nothing.");
  EXPECT_EQ(mariadb_far_table_refusal({"shop", "odd", "LINKED TABLE", ""}, false),
            "This statement reads shop.odd, a relation of a kind this check doesn't know (“LINKED TABLE”), so it "
            "isn't read here; query a table that holds the rows, or run it on a writable connection that hides "
            "nothing.");
  EXPECT_EQ(pg_far_relation_refusal({"public", "odd", "q", ""}),
            "This statement reads public.odd, a relation of a kind this check doesn't know (relkind “q”), so it "
            "isn't read here; query an ordinary table or view, or run it on a writable connection that hides "
            "nothing.");
  EXPECT_EQ(pg_far_relation_refusal({"public", "ledger", "f", "public.ledger_far"}),
            "This statement reads public.ledger, whose partition or child table public.ledger_far is a foreign "
            "table: its rows come from another server or a program, outside this session and transaction, where no "
            "check of this connection reaches, so it isn't read here; query a table that holds the rows, or run it "
            "on a writable connection that hides nothing.");
}

TEST(OutsideEffects, FindsForeignAndCustomScansAnywhereInAPlan) {
  const nlohmann::json partitioned = nlohmann::json::parse(R"([{"Plan": {"Node Type": "Append", "Plans": [
      {"Node Type": "Seq Scan", "Relation Name": "ledger_local", "Schema": "public"},
      {"Node Type": "Foreign Scan", "Relation Name": "ledger_far", "Schema": "public"}]}}])");
  const std::optional<FarRelation> found = far_scan_of(partitioned);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->schema + "." + found->name, "public.ledger_far");
  // A join the other server runs names no single relation.
  EXPECT_TRUE(far_scan_of(nlohmann::json::parse(R"({"Plan": {"Node Type": "Custom Scan"}})")));
  EXPECT_FALSE(far_scan_of(nlohmann::json::parse(
      R"([{"Plan": {"Node Type": "Hash Join", "Plans": [{"Node Type": "Seq Scan"}, {"Node Type": "Index Scan"}]}}])")));
}

// Whatever the pass over a server gave, no built-in that runs SQL of its own is on the list.
TEST(OutsideEffects, NoBuiltInThatRunsSqlIsListed) {
  for (std::string_view name : allowed_built_ins()) {
    const bool runs_sql = name == "ts_stat" || name == "ts_rewrite" || name.find("_to_xml") != std::string_view::npos ||
                          name.ends_with("xmlschema") || name.starts_with("database_to_") ||
                          name.starts_with("query_to_") || name.starts_with("cursor_to_") || name == "nextval" ||
                          name == "setval";
    EXPECT_FALSE(runs_sql) << name;
  }
  for (std::string_view name : {"upper", "count", "now", "jsonb_build_object", "format", "generate_series"}) {
    EXPECT_TRUE(built_in_allowed(name)) << name;
  }
  EXPECT_FALSE(built_in_allowed("Upper"));
}

// What planning could run: through a body everything counts; what the statement names is judged by what the
// planner runs of it, and a body that can't be followed is refused after any effect is named.
TEST(OutsideEffects, PlanningIsJudgedThroughBodies) {
  const auto planned = [](RoutineFacts facts, bool in_body, bool built_sql = false, bool writes = false,
                          bool escaped = false) {
    return PlannedRoutine{std::move(facts), in_body, built_sql, writes, escaped};
  };
  struct Case {
    std::string_view what;
    std::vector<PlannedRoutine> routines;
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases = {
      {"folded, computes", {planned(routine("public", "twice", 'i', false), false)}, std::nullopt},
      {"reaches dblink",
       {planned(routine("public", "dblink_exec", 'v', false, "the body of f_label(integer)"), true),
        planned(routine("public", "f_label", 'i', false), false, false, true)},
       "This statement calls public.dblink_exec() (through the body of f_label(integer)), which runs statements over "
       "a second connection, outside this read-only transaction, so it isn't run as a read; run it on a writable "
       "connection."},
      {"a VOLATILE routine in a body",
       {planned(routine("public", "wipe", 'v', false, "the body of f(integer)"), true)},
       "This statement calls public.wipe() (through the body of f(integer)), which can change data outside this "
       "read-only transaction, so it isn't run as a read; run it on a writable connection."},
      {"a built-in off the list in a body",
       {planned(routine("pg_catalog", "ts_stat", 'v', true, "the body of f(integer)"), true)},
       "This statement calls ts_stat() (through the body of f(integer)), which isn't on the list of built-in "
       "functions known to act only inside a read (it may run SQL text or a view's query that this check can't see, "
       "or act outside this read-only transaction), so it isn't run as a read; run it on a writable connection."},
      {"EXECUTE",
       {planned(routine("public", "dyn", 's', false), false, true)},
       "This statement calls public.dyn(), which runs SQL text it builds as it runs (EXECUTE), which this check "
       "can't follow, so it isn't run as a read; run it on a writable connection."},
      {"an escaped name",
       {planned(routine("public", "esc", 'i', false), false, false, false, true)},
       "This statement calls public.esc(), which spells a name with Unicode escapes (U&\"...\") in its body, which "
       "this check can't follow, so it isn't run as a read; run it on a writable connection."},
      {"another language",
       {planned(RoutineFacts{"public", "py", "", 'i', false, "plpython3u", false, "", ""}, false)},
       "This statement calls public.py(), which is written in plpython3u, whose body this check can't follow, so it "
       "isn't run as a read; run it on a writable connection."},
      {"an extension's C code",
       {planned(RoutineFacts{"public", "digest", "", 'i', false, "c", false, "pgcrypto", "digest(text,text)"}, false)},
       std::nullopt},
  };
  for (const Case& item : cases) EXPECT_EQ(planning_refusal(item.routines), item.refusal) << item.what;
}

TEST(OutsideEffects, StoredRoutinesMustDeclareThatTheyOnlyRead) {
  struct Case {
    StoredRoutineFacts routine;
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases = {
      {{"shop", "total", "READS SQL DATA", true}, std::nullopt},
      {{"shop", "pure", "NO SQL", true}, std::nullopt},
      {{"shop", "purge", "MODIFIES SQL DATA", true},
       "This statement calls shop.purge(), which is declared MODIFIES SQL DATA and can change data outside this "
       "read-only transaction, so it isn't run; run it on a writable connection, or declare the routine READS SQL "
       "DATA if it only reads."},
      {{"shop", "plain", "CONTAINS SQL", true},
       "This statement calls shop.plain(), which is declared CONTAINS SQL and can change data outside this read-only "
       "transaction, so it isn't run; run it on a writable connection, or declare the routine READS SQL DATA if it "
       "only reads."},
      // Declared as reading, but nobody here can see what it does.
      {{"shop", "hidden", "READS SQL DATA", false},
       "This statement calls shop.hidden(), whose definition this login can't read, so it isn't run as a read; run "
       "it on a writable connection, or ask for the routine's definition to be shown to this login."},
  };
  for (const Case& item : cases) EXPECT_EQ(stored_routine_refusal(item.routine), item.refusal) << item.routine.name;
}

// The shape of PostgreSQL 15's EXPLAIN (VERBOSE, FORMAT JSON), cut down.
constexpr std::string_view kPlan = R"json([{"Plan": {
  "Node Type": "WindowAgg",
  "Output": ["w80x.vol(t.id)", "now()", "(3)::w80x.dom", "count(*) OVER (?)", "\"Mixed\"(t.id)"],
  "Plans": [{
    "Node Type": "Seq Scan", "Relation Name": "t", "Schema": "w80x", "Alias": "t",
    "Output": ["t.id"],
    "Filter": "((t.j @> '{\"f(\": 1}'::jsonb) AND (t.id = 1) AND (SubPlan 1))",
    "Plans": [{
      "Node Type": "Function Scan", "Subplan Name": "SubPlan 1",
      "Function Name": "generate_series", "Schema": "pg_catalog", "Alias": "g",
      "Function Call": "generate_series(1, t.id)",
      "Filter": "(CASE WHEN (g.g > 0) THEN COALESCE((g.g)::text, 'x'::text) END = 'x'::text)"
    }]
  }]
}}])json";

TEST(PlanCalls, NamesEveryFunctionOperatorAndCastTypeOnce) {
  const std::optional<PlanCalls> calls = plan_calls(nlohmann::json::parse(kPlan));
  ASSERT_TRUE(calls);
  // Keywords (OVER, CASE, COALESCE) and words inside literals are no calls.
  EXPECT_EQ(calls->functions, (std::vector<PlanName>{{"w80x", "vol"},
                                                     {"", "now"},
                                                     {"", "count"},
                                                     {"", "Mixed"},
                                                     {"pg_catalog", "generate_series"},
                                                     {"", "generate_series"}}));
  EXPECT_EQ(calls->operators, (std::vector<std::string>{"*", "?", "@>", "=", ">"}));
  EXPECT_EQ(calls->types, (std::vector<PlanName>{{"w80x", "dom"}, {"", "jsonb"}, {"", "text"}}));
  // What each call without a schema is given; count(*) isn't told.
  const PlanColumn id{"w80x", "t", "id"};
  EXPECT_EQ(calls->unqualified, (std::vector<PlanCallArguments>{
                                    {"now", std::vector<PlanArgument>{}},
                                    {"count", std::nullopt},
                                    {"Mixed", std::vector<PlanArgument>{{{}, {id}}}},
                                    {"generate_series", std::vector<PlanArgument>{{{"integer"}, {}}, {{}, {id}}}},
                                }));
}

TEST(PlanCalls, TellsWhatACallIsGivenOnlyWhereThePlanShowsIt) {
  struct Case {
    std::string_view output;
    std::optional<std::vector<PlanArgument>> arguments;
  };
  const PlanColumn name{"s", "t", "name"};
  const std::vector<Case> cases = {
      {"upper(name)", std::vector<PlanArgument>{{{}, {name}}}},  // the node's own relation
      {"upper(t.name)", std::vector<PlanArgument>{{{}, {name}}}},
      {"upper((t.id)::text)", std::vector<PlanArgument>{{{"text"}, {}}}},
      // A partitioned table read through its parts.
      {"upper(p.name)", std::vector<PlanArgument>{{{}, {{"s", "p_low", "name"}, {"s", "p_high", "name"}}}}},
      {"upper(u.name)", std::nullopt},          // an alias of no scan
      {"upper(s2.name)", std::nullopt},         // an alias two scans share
      {"upper((t.id)::widget)", std::nullopt},  // a type its name doesn't tell
      {"upper((t.id + 1))", std::nullopt},      // an expression
      {"upper(12345678901)", std::nullopt},     // too large to be an integer
      {"upper(lower(t.name))", std::nullopt},   // a call's result
      // An aggregate's sort keys are no arguments; an expression among them doesn't hide one.
      {"jsonb_agg(t.name ORDER BY t.name)", std::vector<PlanArgument>{{{}, {name}}}},
      {"string_agg(t.name, ', '::text ORDER BY (t.id + 1), t.name)",
       std::vector<PlanArgument>{{{}, {name}}, {{"text"}, {}}}},
      {"jsonb_agg((t.name || 'x'::text) ORDER BY t.name)", std::nullopt},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.output);
    const nlohmann::json plan = nlohmann::json::array(
        {{{"Plan",
           {{"Node Type", "Append"},
            {"Plans",
             {{{"Node Type", "Seq Scan"},
               {"Relation Name", "t"},
               {"Schema", "s"},
               {"Alias", "t"},
               {"Output", {item.output}}},
              {{"Node Type", "Seq Scan"}, {"Relation Name", "a"}, {"Alias", "s2"}},
              {{"Node Type", "Seq Scan"}, {"Relation Name", "b"}, {"Alias", "s2"}},
              {{"Node Type", "Seq Scan"}, {"Relation Name", "p_low"}, {"Schema", "s"}, {"Alias", "p_1"}},
              {{"Node Type", "Seq Scan"}, {"Relation Name", "p_high"}, {"Schema", "s"}, {"Alias", "p_2"}}}}}}}});
    const std::optional<PlanCalls> calls = plan_calls(plan);
    ASSERT_TRUE(calls);
    ASSERT_FALSE(calls->unqualified.empty());
    EXPECT_EQ(calls->unqualified.front().arguments, item.arguments);
  }
}

TEST(PlanCalls, RefusesWhatItCannotRead) {
  const std::vector<std::string_view> unreadable = {
      R"j([])j",
      R"j({"Plan": {}})j",
      R"j([{"Plan": {"Output": [{"odd": 1}]}}])j",
      R"j([{"Plan": {"Output": ["f('open)"]}}])j",
      R"j([{"Plan": {"Output": ["f{1}"]}}])j",
      R"j([{"Plan": {"Function Name": 7}}])j",
      R"j([{"Plan": {"Plans": {"Node Type": "Result"}}}])j",
      R"j([{"Plan": {"Plans": [3]}}])j",
  };
  for (std::string_view text : unreadable) EXPECT_FALSE(plan_calls(nlohmann::json::parse(text))) << text;
}

}  // namespace
}  // namespace pelmar
