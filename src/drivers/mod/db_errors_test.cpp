/*
 * Checks the mapping of client errors to AppError, the verdict on lost sessions and the text lines
 * of a DbErrorDetail. The mapping tests build a ClientError by hand, as an engine would, and
 * compare what comes out, so no server is needed. PostgreSQL's field rules run through a table of
 * cases, each pairing the fields sent with the detail expected. The formatter is tested on details
 * filled in directly as well as on mapped ones.
 */
#include "drivers/mod/db_errors.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace pelmar {
namespace {

// The fields go into the variant as PgErrorFields, which is what selects the PostgreSQL branch of
// the mapping.
ClientError postgres_error(std::string message, PgErrorFields fields, std::string code = "42601") {
  return ClientError{ClientErrorKind::database, std::move(message), std::move(code), std::move(fields)};
}

TEST(ClientErrorMapping, KindsMessagesAndLostSessions) {
  struct Case {
    ClientErrorKind kind;
    ErrorKind app_kind;
    std::string message;
    bool lost;
  };
  // Lists each kind except database, whose outcome depends on its code and fields. poolClosed and
  // workerCrashed are the two rows that are lost and yet queryError, so the verdict can't be
  // derived from the AppError's kind.
  const Case cases[] = {
      {ClientErrorKind::poolTimedOut, ErrorKind::timeout, "database connection timed out", false},
      {ClientErrorKind::configuration, ErrorKind::connectionFailed, "described", true},
      {ClientErrorKind::io, ErrorKind::connectionFailed, "described", true},
      {ClientErrorKind::tls, ErrorKind::connectionFailed, "described", true},
      {ClientErrorKind::invalidArgument, ErrorKind::queryError, "described", false},
      {ClientErrorKind::protocol, ErrorKind::queryError, "described", false},
      {ClientErrorKind::rowNotFound, ErrorKind::queryError, "described", false},
      {ClientErrorKind::typeNotFound, ErrorKind::queryError, "described", false},
      {ClientErrorKind::columnIndexOutOfBounds, ErrorKind::queryError, "described", false},
      {ClientErrorKind::columnNotFound, ErrorKind::queryError, "described", false},
      {ClientErrorKind::encode, ErrorKind::queryError, "described", false},
      {ClientErrorKind::decode, ErrorKind::queryError, "described", false},
      {ClientErrorKind::driver, ErrorKind::queryError, "described", false},
      {ClientErrorKind::poolClosed, ErrorKind::queryError, "described", true},
      {ClientErrorKind::workerCrashed, ErrorKind::queryError, "described", true},
      {ClientErrorKind::migration, ErrorKind::queryError, "described", false},
      {ClientErrorKind::invalidSavepoint, ErrorKind::queryError, "described", false},
      {ClientErrorKind::beginFailed, ErrorKind::queryError, "described", false},
  };
  for (const Case& test : cases) {
    // Each case carries the same client text, so the poolTimedOut row proves that its text is
    // replaced by the fixed message while the others keep theirs.
    const ClientError error{test.kind, "described"};
    EXPECT_EQ(client_error_loses_session(error), test.lost) << test.message;
    const AppError app_error = app_error_from_client(error);
    EXPECT_EQ(app_error.kind, test.app_kind) << test.message;
    EXPECT_EQ(app_error.message, test.message);
    EXPECT_FALSE(app_error.detail);
    EXPECT_FALSE(app_error.db);
  }
}

TEST(ClientErrorMapping, ServerStatesThatEndTheSession) {
  // 57014 shares its class with the shutdown states but leaves the session usable, so class 57 as
  // a whole must not match. "08" has the right prefix but not the five characters of an SQLSTATE.
  const std::pair<std::string, bool> cases[] = {
      {"57P01", true}, {"57P02", true},  {"57P03", true},  {"08006", true},
      {"08S01", true}, {"57014", false}, {"42601", false}, {"08", false},
  };
  for (const auto& [code, lost] : cases) {
    EXPECT_EQ(client_error_loses_session(ClientError{ClientErrorKind::database, "m", code}), lost) << code;
  }
}

TEST(ClientErrorMapping, PostgresSyntaxErrorKeepsMessageCodeSeverityAndPosition) {
  PgErrorFields fields;
  fields.severity = "ERROR";
  fields.position = "15";
  const AppError error = app_error_from_client(postgres_error("syntax error at or near \"FORM\"", fields));
  EXPECT_EQ(error.kind, ErrorKind::queryError);
  EXPECT_EQ(error.message, "syntax error at or near \"FORM\"");
  // ASSERT rather than EXPECT, because the lines below dereference the optional.
  ASSERT_TRUE(error.db);
  EXPECT_EQ(error.db->code, "42601");
  EXPECT_EQ(error.db->severity, "ERROR");
  EXPECT_EQ(error.db->position, 15u);
  EXPECT_FALSE(error.db->detail);
  // The severity is kept in the detail but does not show in the printed line.
  EXPECT_EQ(format_db_error(*error.db), std::vector<std::string>{"SQLSTATE 42601, at character 15"});
}

TEST(ClientErrorMapping, PostgresFieldRules) {
  struct Case {
    const char* name;
    PgErrorFields fields;
    DbErrorDetail expected;
  };
  // Starts from the severity alone, so that each case states just the fields it is about.
  auto with = [](auto&& fill) {
    PgErrorFields fields;
    fields.severity = "ERROR";
    fill(fields);
    return fields;
  };
  // The expected side of `with`: the code must stay the one passed to postgres_error in the loop
  // below.
  auto detail = [](auto&& fill) {
    DbErrorDetail db;
    db.code = "P0001";
    db.severity = "ERROR";
    fill(db);
    return db;
  };
  // The byte 0xff occurs nowhere in valid UTF-8, so one of it spoils the whole text.
  const std::string invalid_utf8 = "bad \xff text";
  const Case cases[] = {
      {"where and internal query", with([](PgErrorFields& f) {
         // The space in front and the newline at the end are trimmed, so exactly one line break
         // separates the two parts of the context.
         f.where = " PL/pgSQL function f() line 3 at SQL statement \n";
         f.internal_position = "8";
         f.internal_query = "SELECT 1/0";
       }),
       detail([](DbErrorDetail& d) {
         d.context = "PL/pgSQL function f() line 3 at SQL statement\ninternal query (at character 8): SELECT 1/0";
       })},
      {"internal query alone", with([](PgErrorFields& f) {
         // The sign is accepted and lost on the way: "+3" is parsed to 3 and printed as 3.
         f.internal_position = "+3";
         f.internal_query = "SELECT x";
       }),
       detail([](DbErrorDetail& d) { d.context = "internal query (at character 3): SELECT x"; })},
      {"a position hides the internal query", with([](PgErrorFields& f) {
         f.position = "2";
         f.internal_position = "8";
         f.internal_query = "SELECT 1/0";
       }),
       detail([](DbErrorDetail& d) { d.position = 2; })},
      {"position out of range", with([](PgErrorFields& f) { f.position = "4294967296"; }),
       detail([](DbErrorDetail&) {})},
      {"negative position", with([](PgErrorFields& f) { f.position = "-1"; }), detail([](DbErrorDetail&) {})},
      {"position not a number falls back to the internal query", with([](PgErrorFields& f) {
         // Unlike a number out of range, a text that doesn't parse counts as no position at all,
         // so the internal query is used.
         f.position = "x";
         f.internal_position = "1";
         f.internal_query = "q";
       }),
       detail([](DbErrorDetail& d) { d.context = "internal query (at character 1): q"; })},
      {"internal query not UTF-8", with([&](PgErrorFields& f) {
         f.internal_position = "1";
         f.internal_query = invalid_utf8;
       }),
       detail([](DbErrorDetail&) {})},
      {"blank detail, trimmed hint", with([](PgErrorFields& f) {
         f.detail = "  \t ";
         // A no-break space and an ideographic space surround the hint, so trimming ASCII blanks
         // alone would fail here.
         f.hint = "\u00a0Use a cast.\u3000";
       }),
       detail([](DbErrorDetail& d) { d.hint = "Use a cast."; })},
      {"texts that are not UTF-8 are dropped", with([&](PgErrorFields& f) {
         f.detail = invalid_utf8;
         f.hint = invalid_utf8;
         f.where = invalid_utf8;
       }),
       detail([](DbErrorDetail&) {})},
  };
  for (const Case& test : cases) {
    const AppError error = app_error_from_client(postgres_error("raised", test.fields, "P0001"));
    ASSERT_TRUE(error.db) << test.name;
    // Comparing as JSON checks the details as a whole and prints both sides readably on failure.
    EXPECT_EQ(db_error_to_json(*error.db), db_error_to_json(test.expected)) << test.name;
  }
}

TEST(ClientErrorMapping, MysqlAndSqliteFields) {
  const AppError mysql = app_error_from_client(
      ClientError{ClientErrorKind::database, "Table 'shop.x' doesn't exist", "42S02", MysqlErrorFields{1146}});
  ASSERT_TRUE(mysql.db);
  EXPECT_EQ(mysql.db->code, "42S02");
  EXPECT_EQ(mysql.db->number, 1146);
  // The severity is a PostgreSQL field; the MySQL branch sets the number and nothing else.
  EXPECT_FALSE(mysql.db->severity);
  EXPECT_EQ(format_db_error(*mysql.db), std::vector<std::string>{"SQLSTATE 42S02, error 1146"});

  const AppError no_state =
      app_error_from_client(ClientError{ClientErrorKind::database, "m", std::nullopt, MysqlErrorFields{1064}});
  EXPECT_FALSE(no_state.db->code);
  EXPECT_EQ(no_state.db->number, 1064);

  // No server fields are given, so the variant stays at monostate and the detail holds the result
  // code alone, which prints as "code 1" instead of an SQLSTATE.
  const AppError sqlite = app_error_from_client(ClientError{ClientErrorKind::database, "no such table: x", "1"});
  EXPECT_EQ(sqlite.message, "no such table: x");
  EXPECT_EQ(db_error_to_json(*sqlite.db), nlohmann::json({{"code", "1"}}));
  EXPECT_EQ(format_db_error(*sqlite.db), std::vector<std::string>{"code 1"});
}

TEST(FormatDbError, LinesPerPresentField) {
  DbErrorDetail mssql;
  mssql.number = 547;
  // Zero is a value like any other: the state is printed because it is present. The error class is
  // set too, but has no place in the line.
  mssql.state = 0;
  mssql.error_class = 16;
  mssql.line = 3;
  mssql.procedure = "p";
  EXPECT_EQ(format_db_error(mssql), std::vector<std::string>{"error 547, state 0, line 3, in procedure p"});
  // An empty procedure name counts as absent and leaves no dangling "in procedure".
  mssql.procedure = "";
  EXPECT_EQ(format_db_error(mssql), std::vector<std::string>{"error 547, state 0, line 3"});

  DbErrorDetail full;
  full.code = "23505";
  full.severity = "ERROR";
  full.detail = "Key (id)=(1) already exists.";
  full.hint = "h";
  // A context of several lines stays one entry, with its line break inside.
  full.context = "c1\nc2";
  EXPECT_EQ(format_db_error(full), (std::vector<std::string>{"SQLSTATE 23505", "DETAIL: Key (id)=(1) already exists.",
                                                             "HINT: h", "CONTEXT: c1\nc2"}));

  // With nothing but fields that are not printed, the result is an empty list, not one empty line.
  DbErrorDetail unprinted;
  unprinted.severity = "FATAL";
  unprinted.error_class = 14;
  EXPECT_TRUE(format_db_error(unprinted).empty());
}

}  // namespace
}  // namespace pelmar
