/*
 * Checks the .env reader at three levels: the expanded name and value pairs, the lookup of one
 * name, and the full scan for connections. The line and scan tests are tables of input text with
 * the expected result; scan rows go through expect_scans, which compares the candidates, their
 * order and the skipped messages. Expected connections are written as JSON objects, which
 * expected_connection turns into the form that compact gives for the scanned ones.
 */
#include "connurl/env_file.hpp"

#include <gtest/gtest.h>

#include "connurl/connection_test_support.hpp"

namespace pelmar::connurl {
namespace {

using testing_support::compact;
using testing_support::expected_connection;

// Expansion runs on these rows too, which is why `$HOME` in single quotes has to come out
// unchanged.
TEST(EnvFileLines, QuotingCommentsAndLineEnds) {
  struct Case {
    std::string_view text;
    std::vector<EnvPair> pairs;
  };
  // In the row with `first`, the quote opened on line one runs to the third line: `X=1` becomes
  // part of the value, the space before `third` stays and ` tail` is dropped. `E= #x` keeps `#x`,
  // because the blanks after the equals sign are trimmed before the search for a comment.
  for (const auto& [text, pairs] : std::initializer_list<Case>{
           {"", {}},
           {"\xEF\xBB\xBF# comment\r\n\r\n   \r\nexport  A=1\r\n\xEF\xBB\xBF B = 2 \r\n", {{"A", "1"}, {"B", "2"}}},
           {"A=1\nB=2", {{"A", "1"}, {"B", "2"}}},
           {"APP_NAME=demo # comment\nB=a#b\nC=\"x #y\" # z\nD=\nE= #x",
            {{"APP_NAME", "demo"}, {"B", "a#b"}, {"C", "x #y"}, {"D", ""}, {"E", "#x"}}},
           {R"(A="one\ntwo\tthree")", {{"A", "one\ntwo\tthree"}}},
           {R"(A="say \"hi\" \\ \q")", {{"A", "say \"hi\" \\ q"}}},
           {R"(A='$HOME \n')", {{"A", "$HOME \\n"}}},
           {"A=\"first\nX=1\n third\" tail\nB=2", {{"A", "first\nX=1\n third"}, {"B", "2"}}},
           {"A=\"x\\\ny\"", {{"A", "x\ny"}}},
           {"A=\"open\nY=1\n", {{"A", "open\nY=1"}}},
           {"A='l1\nl2' rest\nB=1", {{"A", "l1\nl2"}, {"B", "1"}}},
           {"A='open\nY=1", {{"A", "open\nY=1"}}},
           {"MY-KEY=1\nnoequals\n=x\nA.B_c1=ok\nexport=1", {{"A.B_c1", "ok"}, {"export", "1"}}},
           {"A=1\nA=2", {{"A", "1"}, {"A", "2"}}},
       }) {
    EXPECT_EQ(parse_env_lines(text), pairs) << text;
  }
}

TEST(EnvFileLines, References) {
  struct Case {
    std::string_view text;
    std::vector<EnvPair> pairs;
  };
  // `A=$C`, `C=$D`, `D=1` shows that a single pass is made: A receives C's raw text `$D`, while C
  // itself becomes 1. In `$-$A_1$A` the first two pieces name nothing known and stay, and the last
  // gives 1, so the result is `$-$A_11`.
  for (const auto& [text, pairs] : std::initializer_list<Case>{
           {"DB_HOST=db1\nURL=postgres://${DB_HOST}/app", {{"DB_HOST", "db1"}, {"URL", "postgres://db1/app"}}},
           {"X=${MISSING:-fallback}", {{"X", "fallback"}}},
           {"EMPTY=\nX=${EMPTY:-x}\nY=[$EMPTY]", {{"EMPTY", ""}, {"X", "x"}, {"Y", "[]"}}},
           {"X=$MISSING ${MISSING}", {{"X", "$MISSING "}}},
           {"A=$B\nB=2", {{"A", "2"}, {"B", "2"}}},
           {"A=1\nB=${A}x\nA=2", {{"A", "1"}, {"B", "2x"}, {"A", "2"}}},
           {"A=1\nB='${A}'", {{"A", "1"}, {"B", "${A}"}}},
           {"A=$C\nC=$D\nD=1\nB=$A", {{"A", "$D"}, {"C", "1"}, {"D", "1"}, {"B", "$C"}}},
           {"A=1\nX=a${A\nY=x$\nZ=$-$A_1$A", {{"A", "1"}, {"X", "a${A"}, {"Y", "x$"}, {"Z", "$-$A_11"}}},
           {"A=1\nX=${A:-d}${:-e}${}", {{"A", "1"}, {"X", "1e"}}},
       }) {
    EXPECT_EQ(parse_env_lines(text), pairs) << text;
  }
}

TEST(EnvFileLines, LookupTreatsEmptyAndNullAsAbsent) {
  // The empty second A must hide the x before it, and a lookup of `c` must not find C.
  const std::vector<EnvPair> entries{{"A", "x"}, {"A", ""}, {"B", "NuLL"}, {"C", "c"}};
  EXPECT_EQ(lookup_env_value(entries, "A"), std::nullopt);
  EXPECT_EQ(lookup_env_value(entries, "B"), std::nullopt);
  EXPECT_EQ(lookup_env_value(entries, "C"), "c");
  EXPECT_EQ(lookup_env_value(entries, "c"), std::nullopt);
}

// One expected entry of the scan's candidates. Rows for postgres leave the engine out of the JSON,
// while the other engines are named.
struct Candidate {
  std::string_view source;
  std::string partial;  // JSON object for expected_connection
};

struct ScanCase {
  std::string_view text;
  std::vector<Candidate> candidates;
  // The empty default lets rows without messages leave this out, and they then assert that nothing
  // was skipped.
  std::vector<std::string> skipped = {};
};

void expect_scans(const std::vector<ScanCase>& cases) {
  for (const auto& test : cases) {
    const EnvScan scan = parse_env_text(test.text);
    // ASSERT rather than EXPECT, because the loop below indexes both lists by one count. A
    // mismatch leaves this function, so the later rows of the same call don't run.
    ASSERT_EQ(scan.candidates.size(), test.candidates.size()) << test.text;
    for (std::size_t index = 0; index < scan.candidates.size(); ++index) {
      EXPECT_EQ(scan.candidates[index].source, test.candidates[index].source) << test.text;
      EXPECT_EQ(compact(scan.candidates[index].connection), expected_connection(test.candidates[index].partial))
          << test.text;
    }
    // Messages are compared in order and with their full wording, so a changed text from the
    // connection parser shows up here too.
    EXPECT_EQ(scan.skipped, test.skipped) << test.text;
  }
}

// Spelled out because the constants in env_file.cpp sit in an unnamed namespace; a change to a
// label there must be made here too.
constexpr std::string_view kDb = "DB_* (Laravel)";
constexpr std::string_view kRedis = "REDIS_* (Laravel)";

TEST(EnvFileScan, UrlVariables) {
  // `DATABASE_URL="  "` holds two spaces, so it isn't empty to the scanner and the parser gives
  // the refusal; `EMPTY_URL=` never gets that far. The last row lists its variables in reverse to
  // show that results follow the order of the scanners, not that of the file.
  expect_scans({
      {"APP_NAME=x\n", {}},
      {"DATABASE_URL=postgres://db1/app\nDATABASE_URL=mysql://x/y",
       {{"DATABASE_URL", R"({"host":"db1","database":"app","name":"app @ db1"})"}}},
      {"DB_HOST=db1\nDATABASE_URL=postgres://${DB_HOST}/app",
       {{"DATABASE_URL", R"({"host":"db1","database":"app","name":"app @ db1"})"},
        {kDb, R"({"engine":"mysql","host":"db1","name":"db1"})"}}},
      {"CACHE_URL=memcached://x\nDATABASE_URL=nonsense\nSENTRY_DSN=x\nEMPTY_URL=\nOTHER_URI=https://h",
       {},
       {"DATABASE_URL: Not a connection URL Pelmar understands: there is no scheme such as postgres://."}},
      {"DATABASE_URL=\"  \"\nAPP_DATABASE_URL=oracle://h\nQUEUE_REDIS_URL=x:y\n",
       {},
       {"DATABASE_URL: Not a connection URL Pelmar understands: it is empty.",
        "APP_DATABASE_URL: Not a connection URL Pelmar understands: unsupported scheme 'oracle' (use postgres, "
        "mysql, mariadb, sqlserver, redis, rediss or sqlite).",
        "QUEUE_REDIS_URL: Not a connection URL Pelmar understands: unsupported scheme 'x' (use postgres, mysql, "
        "mariadb, sqlserver, redis, rediss or sqlite)."}},
      // the first entry of a name is the one considered, even when it named nothing
      {"CACHE_URL=memcached://x\nCACHE_URL=postgres://h/db", {}},
      {"MY_DSN= Jdbc:mysql://h/db \nX_URI=sqlite::memory:\n_URL=redis://r",
       {{"MY_DSN", R"({"engine":"mysql","host":"h","database":"db","name":"db @ h"})"},
        {"X_URI", R"({"engine":"sqlite","database":":memory:","name":":memory:",)"
                  R"("warnings":["An in-memory database disappears when it is closed."]})"},
        {"_URL", R"({"engine":"redis","host":"r","name":"Redis @ r","tls":{"mode":"disable"}})"}}},
      {"REDIS_HOST=r\nDB_HOST=d\nX_URL=postgres://p",
       {{"X_URL", R"({"host":"p","name":"p"})"},
        {kDb, R"({"engine":"mysql","host":"d","name":"d"})"},
        {kRedis, R"({"engine":"redis","host":"r","name":"Redis @ r"})"}}},
  });
}

TEST(EnvFileScan, DbGroup) {
  // The doubled backslashes are C++ escapes: the row with `x.db` has three in its text, which is
  // no network path and so brings the warning. In the last row the password null is kept, while
  // the user name NULL counts as absent. With sqlite, DB_HOST is neither used nor enough to give a
  // candidate.
  expect_scans({
      {"DB_CONNECTION=pgsql\nDB_HOST=127.0.0.1\nDB_PORT=5432\nDB_DATABASE=shop\nDB_USERNAME=ann\nDB_PASSWORD=s3",
       {{kDb, R"({"host":"127.0.0.1","port":5432,"username":"ann","database":"shop","name":"shop @ 127.0.0.1",)"
              R"("password":"s3"})"}}},
      {"DB_HOST=h\nDB_PORT=abc", {{kDb, R"({"engine":"mysql","host":"h","name":"h"})"}}},
      {"DB_CONNECTION=null\nDB_HOST=h", {{kDb, R"({"engine":"mysql","host":"h","name":"h"})"}}},
      {"DB_CONNECTION=MariaDB\nDB_DATABASE=app", {{kDb, R"({"engine":"mysql","database":"app","name":"app"})"}}},
      {"DB_CONNECTION=sqlsrv\nDB_HOST=h", {{kDb, R"({"engine":"mssql","host":"h","name":"h"})"}}},
      {"DB_CONNECTION=oracle\nDB_HOST=h", {}, {"DB_CONNECTION: 'oracle' isn't an engine Pelmar supports"}},
      {"DB_CONNECTION=a-very-long-engine-name-indeed",
       {},
       {"DB_CONNECTION: 'a-very-long-engine-n' isn't an engine Pelmar supports"}},
      {"DB_CONNECTION=sqlite\nDB_DATABASE=database/app.sqlite",
       {{kDb, R"({"engine":"sqlite","database":"database/app.sqlite","name":"app.sqlite",)"
              R"("warnings":["DB_DATABASE is a relative path — check the file location."]})"}}},
      {"DB_CONNECTION=SQLite\nDB_HOST=ignored\nDB_DATABASE=C:\\data\\app.sqlite",
       {{kDb, R"({"engine":"sqlite","database":"C:\\data\\app.sqlite","name":"app.sqlite"})"}}},
      {"DB_CONNECTION=sqlite\nDB_DATABASE=/srv/app.sqlite",
       {{kDb, R"({"engine":"sqlite","database":"/srv/app.sqlite","name":"app.sqlite"})"}}},
      {"DB_CONNECTION=sqlite\nDB_DATABASE=\\\\srv\\share\\a.db",
       {{kDb, R"({"engine":"sqlite","database":"\\\\srv\\share\\a.db","name":"a.db"})"}}},
      {"DB_CONNECTION=sqlite\nDB_DATABASE=:memory:",
       {{kDb, R"({"engine":"sqlite","database":":memory:","name":":memory:"})"}}},
      {"DB_CONNECTION=sqlite\nDB_DATABASE=\\\\\\x.db",
       {{kDb, R"({"engine":"sqlite","database":"\\\\\\x.db","name":"x.db",)"
              R"("warnings":["DB_DATABASE is a relative path — check the file location."]})"}}},
      {"DB_CONNECTION=sqlite\nDB_HOST=h", {}},
      {"DB_HOST=h\nDB_PASSWORD=one\nDB_PASSWORD=", {{kDb, R"({"engine":"mysql","host":"h","name":"h"})"}}},
      {"DB_HOST=h\nDB_PASSWORD=null\nDB_USERNAME=NULL",
       {{kDb, R"({"engine":"mysql","host":"h","name":"h","password":"null"})"}}},
  });
}

TEST(EnvFileScan, RedisGroup) {
  // `REDIS_DB=x` and `REDIS_PORT=x` are left out without a message, and the rest of the group is
  // kept. A password of null is absent here, unlike with DB_PASSWORD. A port alone gives nothing,
  // as the group needs REDIS_HOST.
  expect_scans({
      {"REDIS_HOST=127.0.0.1\nREDIS_PORT=6379\nREDIS_DB=1",
       {{kRedis, R"({"engine":"redis","host":"127.0.0.1","port":6379,"database":"1","name":"Redis @ 127.0.0.1"})"}}},
      {"REDIS_HOST=r\nREDIS_SCHEME=TLS\nREDIS_DB=x\nREDIS_USERNAME=u\nREDIS_PASSWORD=null",
       {{kRedis, R"({"engine":"redis","host":"r","username":"u","name":"Redis @ r","tls":{"mode":"verify-full"}})"}}},
      {"REDIS_HOST=r\nREDIS_SCHEME=rediss\nREDIS_DB=007\nREDIS_PORT=x\nREDIS_PASSWORD=pw",
       {{kRedis, R"({"engine":"redis","host":"r","database":"007","name":"Redis @ r",)"
                 R"("tls":{"mode":"verify-full"},"password":"pw"})"}}},
      {"REDIS_URL=redis://u\nREDIS_HOST=h",
       {{"REDIS_URL", R"({"engine":"redis","host":"u","name":"Redis @ u","tls":{"mode":"disable"}})"}}},
      {"REDIS_URL=bad\nREDIS_HOST=h",
       {{kRedis, R"({"engine":"redis","host":"h","name":"Redis @ h"})"}},
       {"REDIS_URL: Not a connection URL Pelmar understands: there is no scheme such as postgres://."}},
      {"REDIS_PORT=1", {}},
  });
}

}  // namespace
}  // namespace pelmar::connurl
