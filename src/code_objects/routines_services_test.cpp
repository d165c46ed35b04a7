// The routine commands against the PostgreSQL and MariaDB test servers, each
// in a fresh database of its own: signatures of a fixture with overloads,
// OUT, INOUT and VARIADIC parameters, defaults, table results and
// procedures; calls whose hostile argument values reach the server intact;
// routines that raise, vanish or get the wrong arguments; the function lists.
#include <chrono>
#include <future>
#include <span>
#include <thread>

#include "code_objects/code_objects_server_support.hpp"

namespace pelmar::code_objects_test {
namespace {

using commands_test::AuditEntry;

// The two `add` functions differ only in argument types, so a lookup by name alone is ambiguous.
// `mixed` puts an OUT parameter between inputs, and `total` is an aggregate, which the function
// list is expected to leave out. Table `x` starts with one row, which later tests count to see
// that nothing touched it.
constexpr std::string_view kPgFixture[] = {
    "CREATE TABLE x (id integer)",
    "INSERT INTO x VALUES (1)",
    "CREATE FUNCTION add(a integer, b integer) RETURNS integer LANGUAGE sql AS 'SELECT a + b'",
    "CREATE FUNCTION add(a text, b text) RETURNS text LANGUAGE sql AS 'SELECT a || b'",
    "CREATE FUNCTION mixed(a integer, b integer DEFAULT 2, OUT s integer, c integer DEFAULT 3) "
    "LANGUAGE sql AS 'SELECT a + b + c'",
    "CREATE FUNCTION joined(sep text, VARIADIC parts text[]) RETURNS text LANGUAGE sql "
    "AS 'SELECT array_to_string(parts, sep)'",
    "CREATE FUNCTION pairs(n integer) RETURNS TABLE(i integer, sq integer) LANGUAGE sql "
    "AS 'SELECT g, g * g FROM generate_series(1, n) g'",
    "CREATE FUNCTION series(n integer) RETURNS SETOF integer LANGUAGE sql AS 'SELECT generate_series(1, n)'",
    "CREATE FUNCTION unnamed(integer, text) RETURNS integer LANGUAGE sql AS 'SELECT $1'",
    "CREATE FUNCTION echo(t text) RETURNS text LANGUAGE sql AS 'SELECT t'",
    "CREATE FUNCTION fails() RETURNS integer LANGUAGE plpgsql AS $$BEGIN RAISE EXCEPTION 'routine says no'; END$$",
    "CREATE AGGREGATE total(integer) (SFUNC = int4pl, STYPE = integer)",
    "CREATE PROCEDURE bump(IN a integer, INOUT b integer, OUT c integer) LANGUAGE plpgsql "
    "AS $$BEGIN b := b + a; c := a * 2; END$$",
    "CREATE PROCEDURE leaves_open() LANGUAGE plpgsql AS $$BEGIN INSERT INTO x VALUES (99); END$$",
};

// MariaDB keeps functions and procedures in separate namespaces, so both can be called `p`; the
// tests use that to check that the kind selects the routine. SQLSTATE 45000 is the general state
// for errors raised by user code.
constexpr std::string_view kMyFixture[] = {
    "CREATE TABLE x (id INT)",
    "INSERT INTO x VALUES (1)",
    "CREATE FUNCTION echo(t LONGTEXT) RETURNS LONGTEXT DETERMINISTIC RETURN t",
    "CREATE PROCEDURE bump(IN a INT, INOUT b INT, OUT c INT) BEGIN SET b = b + a; SET c = a * 2; END",
    "CREATE FUNCTION p(n INT) RETURNS INT DETERMINISTIC RETURN n + 1",
    "CREATE PROCEDURE p() SELECT 1 AS one",
    "CREATE FUNCTION fails() RETURNS INT DETERMINISTIC BEGIN SIGNAL SQLSTATE '45000' "
    "SET MESSAGE_TEXT = 'routine says no'; RETURN 1; END",
};

// Common base of both server fixtures: it opens the database with the engine's own fixture
// statements and wraps the two commands tested most.
class ServerRoutines : public ServerDatabase<> {
 protected:
  ServerRoutines() : ServerDatabase("pelmar_routines_") {}
  void open(Engine engine, const char* service, std::span<const std::string_view> fixture) {
    // MariaDB's default here is latin1, which cannot hold every test text.
    ServerDatabase::open(engine, service, fixture, engine == Engine::mysql ? " CHARACTER SET utf8mb4" : "");
  }

  // Gives the reply as text, with failures as "error: ...", so one table of cases can hold both
  // signatures and refusals.
  std::string signature(const Json& object) {
    return answer(call("routine_signature", {{"id", "db"}, {"object", object}}));
  }
  // Each run uses the query id "run-1", which the cancel test relies on. Leaving out `params`
  // sends a JSON null, and confirmProduction is never sent, so the command takes it as false.
  Reply execute(const std::vector<std::string>& statements, const Json& params = nullptr) {
    return call("execute_routine",
                {{"id", "db"}, {"statements", statements}, {"params", params}, {"queryId", "run-1"}});
  }
  // A value for the placeholder :name.
  static Json text_param(const std::string& name, std::string value, std::string type = "text") {
    // The colon becomes part of the name, and the value stays a string whatever the type:
    // text_param("a", "5", "int") gives ":a", "int" and "5".
    return Json{{"name", ":" + name}, {"type", std::move(type)}, {"value", std::move(value)}};
  }
};

class PostgresRoutines : public ServerRoutines {
 protected:
  void SetUp() override { open(Engine::postgres, "PELMAR_PG_PORT", kPgFixture); }
};

class MariadbRoutines : public ServerRoutines {
 protected:
  void SetUp() override { open(Engine::mysql, "PELMAR_MY_PORT", kMyFixture); }
};

// Texts that would end or change the call if they were written into it.
std::vector<std::string> hostile_values() {
  // Between them these try quotes, backslashes, dollar quoting, a text that looks like the
  // placeholder itself, a value of 200001 characters and characters outside ASCII.
  return {"O'Reilly",
          "'); DROP TABLE x; --",
          "\\'); DROP TABLE x; --",
          "a\\b\\\\c",
          "$$; DROP TABLE x; $$",
          ":t",
          std::string(200000, 'z') + "'",
          "\xC3\xA9 \xE2\x80\x94 \xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x9A\x80 \"q\" `b` [s]"};
}

// Compares whole JSON texts, so the order of the keys and of the parameters is checked as well as
// the values.
TEST_F(PostgresRoutines, Signatures) {
  struct Case {
    Json object;
    std::string expected;
  };
  // The argument list in a request names inputs only: `mixed` has four parameters but is asked for
  // with three integers, and `bump` with two. Parameters that are OUT or TABLE still appear in the
  // answer, at their declared place. A request without a schema finds `unnamed`, whose parameters
  // have null names. `add` without arguments fits neither overload and is expected not to be
  // found.
  const Case cases[] = {
      {db_object("public", "add", "function", "integer, integer"),
       R"j({"params":[{"name":"a","dataType":"integer","mode":"IN","hasDefault":false},)j"
       R"j({"name":"b","dataType":"integer","mode":"IN","hasDefault":false}],"returns":"integer","returnsRows":false})j"},
      // The regprocedure id wins over a signature that says otherwise.
      {db_object("public", "add", "function", "integer, integer", "add(text,text)"),
       R"j({"params":[{"name":"a","dataType":"text","mode":"IN","hasDefault":false},)j"
       R"j({"name":"b","dataType":"text","mode":"IN","hasDefault":false}],"returns":"text","returnsRows":false})j"},
      {db_object("public", "mixed", "function", "integer, integer, integer"),
       R"j({"params":[{"name":"a","dataType":"integer","mode":"IN","hasDefault":false},)j"
       R"j({"name":"b","dataType":"integer","mode":"IN","hasDefault":true},)j"
       R"j({"name":"s","dataType":"integer","mode":"OUT","hasDefault":false},)j"
       R"j({"name":"c","dataType":"integer","mode":"IN","hasDefault":true}],"returns":"integer","returnsRows":false})j"},
      {db_object("public", "joined", "function", "text, text[]"),
       R"j({"params":[{"name":"sep","dataType":"text","mode":"IN","hasDefault":false},)j"
       R"j({"name":"parts","dataType":"text[]","mode":"VARIADIC","hasDefault":false}],)j"
       R"j("returns":"text","returnsRows":false})j"},
      {db_object("public", "pairs", "function", "integer"),
       R"j({"params":[{"name":"n","dataType":"integer","mode":"IN","hasDefault":false},)j"
       R"j({"name":"i","dataType":"integer","mode":"TABLE","hasDefault":false},)j"
       R"j({"name":"sq","dataType":"integer","mode":"TABLE","hasDefault":false}],)j"
       R"j("returns":"TABLE(i integer, sq integer)","returnsRows":true})j"},
      {db_object("public", "series", "function", "integer"),
       R"j({"params":[{"name":"n","dataType":"integer","mode":"IN","hasDefault":false}],)j"
       R"j("returns":"SETOF integer","returnsRows":true})j"},
      {db_object(std::nullopt, "unnamed", "function", "integer, text"),
       R"j({"params":[{"name":null,"dataType":"integer","mode":"IN","hasDefault":false},)j"
       R"j({"name":null,"dataType":"text","mode":"IN","hasDefault":false}],"returns":"integer","returnsRows":false})j"},
      {db_object("public", "bump", "procedure", "integer, integer"),
       R"j({"params":[{"name":"a","dataType":"integer","mode":"IN","hasDefault":false},)j"
       R"j({"name":"b","dataType":"integer","mode":"INOUT","hasDefault":false},)j"
       R"j({"name":"c","dataType":"integer","mode":"OUT","hasDefault":false}],"returns":null,"returnsRows":false})j"},
      {db_object(std::nullopt, "add", "function"), "error: function add wasn't found."},
      {db_object("public", "gone", "procedure", "integer"), "error: procedure public.gone(integer) wasn't found."},
      {db_object("public", "x", "table"), "error: only functions and procedures can be executed (this is a table)"},
  };
  for (const Case& test : cases) EXPECT_EQ(signature(test.object), test.expected) << test.object.dump();
}

TEST_F(PostgresRoutines, CallsBindHostileValuesIntact) {
  // The statement text stays the same for every value, so a value can reach the server only
  // through the bound parameter.
  const std::string call_text = R"j(SELECT "public"."echo"(CAST(:t AS text)) AS result)j";
  for (const std::string& value : hostile_values()) {
    const Json run = body(execute({call_text}, Json::array({text_param("t", value)})));
    // One row with one cell, hence the two nested arrays. The failure message shows 40 characters
    // at most, because one value is very long.
    EXPECT_EQ(run["results"][0]["rows"], Json::array({Json::array({value})})) << value.substr(0, 40);
  }
  // The audit record must show the placeholder and not the value. This check has to stay ahead of
  // the count query below, whose record would hold different SQL.
  for (const AuditEntry& entry : audit->settled_entries()) EXPECT_EQ(entry.event.sql, call_text);
  // PostgreSQL text cannot hold a NUL: refused, never cut short.
  EXPECT_EQ(answer(execute({call_text}, Json::array({text_param("t", std::string("a\0b", 3))}))),
            "error: Parameter $1 holds a NUL character, which PostgreSQL text cannot store.");
  // Still the one row from the fixture, so none of the DROP TABLE texts was run as SQL.
  EXPECT_EQ(body(execute({"SELECT count(*) AS n FROM x"}))["results"][0]["rows"], Json::parse("[[1]]"));
}

TEST_F(PostgresRoutines, CallResultsAndFailures) {
  // A CALL in PostgreSQL needs an argument in the place of an OUT parameter too, hence the NULL
  // for `c`. With a = 5 and b = 10, b becomes 10 + 5 = 15 and c becomes 5 * 2 = 10, and both come
  // back as one row.
  const Json bumped =
      body(execute({R"j(CALL "public"."bump"(CAST(:a AS integer), CAST(:b AS integer), NULL::integer))j"},
                   Json::array({text_param("a", "5", "int"), text_param("b", "10", "int")})));
  EXPECT_EQ(bumped["results"][0]["rows"], Json::parse("[[15,10]]"));

  // With the VARIADIC keyword the array is passed whole, so a single placeholder carries all the
  // parts. The array literal {a,b,c} joined with "-" gives a-b-c.
  const Json variadic =
      body(execute({R"j(SELECT "public"."joined"(CAST(:sep AS text), VARIADIC CAST(:parts AS text[])) AS result)j"},
                   Json::array({text_param("sep", "-"), text_param("parts", "{a,b,c}")})));
  EXPECT_EQ(variadic["results"][0]["rows"], Json::parse(R"j([["a-b-c"]])j"));

  struct Rows {
    std::string n;
    std::size_t kept;
    bool truncated;
  };
  // `pairs` returns n rows, which tests both sides of the limit: 1000 rows fill the set without
  // marking it, while 1500 keep the first 1000 and set `truncated`.
  for (const Rows& rows : {Rows{"1000", 1000, false}, Rows{"1500", 1000, true}}) {
    const Json run = body(execute({R"j(SELECT * FROM "public"."pairs"(CAST(:n AS integer)))j"},
                                  Json::array({text_param("n", rows.n, "int")})));
    EXPECT_EQ(run["results"][0]["rows"].size(), rows.kept) << rows.n;
    EXPECT_EQ(run["results"][0]["truncated"], rows.truncated) << rows.n;
  }

  struct Failure {
    std::vector<std::string> statements;
    Json params;
    std::string expected;
  };
  // In order: an error the routine raises, a routine that does not exist, arguments that match no
  // declared form, and a value that is not an integer. The last case accepts any error text.
  const Failure failures[] = {
      {{R"j(SELECT "public"."fails"() AS result)j"}, nullptr, "error: routine says no"},
      {{R"j(SELECT "public"."vanished"() AS result)j"}, nullptr, "error: function public.vanished() does not exist"},
      {{R"j(SELECT "public"."echo"(CAST(:a AS integer), CAST(:b AS integer)) AS result)j"},
       Json::array({text_param("a", "1", "int"), text_param("b", "2", "int")}),
       "error: function public.echo(integer, integer) does not exist"},
      {{R"j(SELECT "public"."series"(CAST(:n AS integer)) AS result)j"},
       Json::array({text_param("n", "x1", "int")}),
       "error: "},
  };
  for (const Failure& failure : failures) {
    const std::string answered = answer(execute(failure.statements, failure.params));
    // Only the start is compared, so whatever the server adds after the expected text does not
    // matter.
    EXPECT_TRUE(answered.starts_with(failure.expected)) << answered;
  }
}

// Whether the server shows a session running a statement that contains
// `text`, waiting up to ten seconds for one.
bool server_runs(SqlDriver& driver, std::string_view text) {
  // 200 tries with a pause of 50 ms make ten seconds, to which the time of the listings is added.
  for (int attempt = 0; attempt < 200; ++attempt) {
    auto sessions = driver.list_sessions();
    // A listing that fails ends the wait at once instead of trying again.
    if (!sessions) return false;
    for (const ServerSession& session : *sessions) {
      // A session may have no query text, so that is tested before the search.
      if (session.query && session.query->find(text) != std::string::npos) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Needs a second thread, because execute_routine does not return until the statement has ended,
// and the cancel must come in while it runs.
TEST_F(PostgresRoutines, CancelStopsARunningCallAndLeavesTheConnectionUsable) {
  // The 60 second sleep is longer than the waits below, so the call cannot end by itself before
  // they do.
  ASSERT_NO_FATAL_FAILURE(
      must_execute(*driver_, "CREATE FUNCTION sleepy() RETURNS integer LANGUAGE sql AS 'SELECT 1 FROM pg_sleep(60)'"));
  // The async policy starts the call right away; a deferred one would not begin until get(). The
  // future's destructor waits for the call, so a failed assertion further down still blocks until
  // it ends.
  auto running_call = std::async(std::launch::async, [this] { return execute({R"j(SELECT "public"."sleepy"())j"}); });
  // Waits until the server shows the call, so that the cancel meets a running statement. The
  // quoted name matches the call but not the CREATE FUNCTION text, which has no quotes.
  ASSERT_TRUE(server_runs(*driver_, "\"sleepy\"()"));
  EXPECT_EQ(call("cancel_query", {{"queryId", "run-1"}}).outcome, Reply::Outcome::resolved);
  // 30 seconds is less than the sleep, so a call that is ready by then was stopped and did not run
  // to its end.
  ASSERT_EQ(running_call.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const std::string answered = answer(running_call.get());
  EXPECT_TRUE(answered.starts_with("error: canceling statement due to user request")) << answered;

  // Runs under the same query id and connection as the cancelled call, so an entry or a cancel
  // left over from that call would show here.
  const Json echoed = body(
      execute({R"j(SELECT "public"."echo"(CAST(:t AS text)) AS result)j"}, Json::array({text_param("t", "after")})));
  EXPECT_EQ(echoed["results"][0]["rows"], Json::parse(R"j([["after"]])j"));
}

// The names carry their input types, which is what tells overloads apart when a definition is
// asked for.
TEST_F(PostgresRoutines, FunctionLists) {
  const Json listed = body(call("list_functions", {{"id", "db"}}));
  // Procedures such as `bump` are listed with the functions. OUT and TABLE parameters are left
  // out: `mixed` shows three integers and `pairs` one. The array compares in order, so the list
  // must come sorted.
  const Json expected =
      Json::array({"add(integer,integer)", "add(text,text)", "bump(integer,integer)", "echo(text)", "fails()",
                   "joined(text,text[])", "leaves_open()", "mixed(integer,integer,integer)", "pairs(integer)",
                   "series(integer)", "unnamed(integer,text)"});
  EXPECT_EQ(listed, expected);
  const auto text_overload =
      body(call("function_definition", {{"id", "db"}, {"name", "add(text,text)"}})).get<std::string>();
  // The integer overload adds with +, so finding || shows that the types in the name chose the
  // text one.
  EXPECT_NE(text_overload.find("a || b"), std::string::npos) << text_overload;
  EXPECT_EQ(body(call("function_definition", {{"id", "db"}, {"name", "total(integer)"}})), "");
}

// The same name `p` is asked for twice, and the kind alone decides between one parameter and none.
// A routine that does not exist is expected to give an empty signature, where the PostgreSQL test
// expects an error. MariaDB reports INT as int(11).
TEST_F(MariadbRoutines, Signatures) {
  struct Case {
    Json object;
    std::string expected;
  };
  const Case cases[] = {
      {db_object(database_, "echo", "function"),
       R"j({"params":[{"name":"t","dataType":"longtext","mode":"IN","hasDefault":false}],"returns":"longtext",)j"
       R"j("returnsRows":false})j"},
      {db_object(database_, "bump", "procedure"),
       R"j({"params":[{"name":"a","dataType":"int(11)","mode":"IN","hasDefault":false},)j"
       R"j({"name":"b","dataType":"int(11)","mode":"INOUT","hasDefault":false},)j"
       R"j({"name":"c","dataType":"int(11)","mode":"OUT","hasDefault":false}],"returns":null,"returnsRows":false})j"},
      {db_object(database_, "p", "function"),
       R"j({"params":[{"name":"n","dataType":"int(11)","mode":"IN","hasDefault":false}],"returns":"int(11)",)j"
       R"j("returnsRows":false})j"},
      {db_object(database_, "p", "procedure"), R"j({"params":[],"returns":null,"returnsRows":false})j"},
      {db_object(database_, "nothing", "function"), R"j({"params":[],"returns":null,"returnsRows":false})j"},
  };
  for (const Case& test : cases) EXPECT_EQ(signature(test.object), test.expected) << test.object.dump();
}

// User variables such as @b belong to one session, so the three statement call below gives the
// right numbers only if all its statements share a session.
TEST_F(MariadbRoutines, CallsRunOnOneSession) {
  for (const std::string& value : hostile_values()) {
    const std::string answered =
        answer(execute({"SELECT `echo`(:t) AS result"}, Json::array({text_param("t", value)})));
    // Parsing with exceptions off turns an "error: ..." answer into a value that is not an object,
    // so the next line can report that text instead of the test ending in a parse exception.
    const Json run = Json::parse(answered, nullptr, false);
    ASSERT_TRUE(run.is_object()) << value.substr(0, 40) << ": " << answered;
    EXPECT_EQ(run["results"][0]["rows"], Json::array({Json::array({value})})) << value.substr(0, 40);
  }
  // Each statement picks what it needs from the same two parameters: the first uses :b, the second
  // :a, the third neither. @b starts at 10 and the call makes it 10 + 5 = 15, while @c becomes 5 *
  // 2 = 10.
  const Json bumped = body(execute({"SELECT :b INTO @b", "CALL `bump`(:a, @b, @c)", "SELECT @b AS b, @c AS c"},
                                   Json::array({text_param("a", "5", "int"), text_param("b", "10", "int")})));
  // SELECT ... INTO and this CALL return no rows of their own, so just the last SELECT may add a
  // result set.
  ASSERT_EQ(bumped["results"].size(), 1u) << bumped.dump();
  EXPECT_EQ(bumped["results"][0]["rows"], Json::parse("[[15,10]]"));
  EXPECT_EQ(answer(execute({"SELECT `fails`() AS result"})), "error: routine says no");
  // The fixture's single row is still there after all the values above.
  EXPECT_EQ(body(execute({"SELECT count(*) AS n FROM x"}))["results"][0]["rows"], Json::parse("[[1]]"));
}

TEST_F(MariadbRoutines, FunctionLists) {
  // Here the names come without argument types, as MariaDB has no overloads in this fixture, and
  // `p` appears once although it stands for two routines.
  EXPECT_EQ(body(call("list_functions", {{"id", "db"}})), Json::array({"bump", "echo", "fails", "p"}));
  // A bare name cannot say which `p` is meant, so the answer holds both definitions, the function
  // first and a blank line between them.
  const auto both = body(call("function_definition", {{"id", "db"}, {"name", "p"}})).get<std::string>();
  const std::size_t function_at = both.find("FUNCTION");
  const std::size_t procedure_at = both.find("PROCEDURE");
  EXPECT_LT(function_at, procedure_at) << both;
  EXPECT_NE(both.find("\n\n"), std::string::npos) << both;
}

}  // namespace
}  // namespace pelmar::code_objects_test
