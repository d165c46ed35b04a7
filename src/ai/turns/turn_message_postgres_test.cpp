// The message of a turn on the PostgreSQL test server, in a database of its
// own ("pelmar_turn_context_test") whose customers table has a hidden
// column: every attachment kind carries a password, a hidden value and a
// client address, and none of them reaches the agent.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ai/turns/turn_message.hpp"
#include "dispatch/task_runtime.hpp"
#include "drivers/mod/driver.hpp"
#include "drivers/postgres/pg_connect.hpp"
#include "gate/policy/policy_loading.hpp"
#include "gate/policy/policy_pg_test_support.hpp"
#include "records/attachment.hpp"
#include "records/connection_config.hpp"
#include "support/service_env.hpp"
#include "support/service_params.hpp"

namespace pelmar {
namespace {

using Json = nlohmann::json;

// The database is this test's own, so its tables and the names learned from them come from
// kFixture alone.
constexpr std::string_view kDatabase = "pelmar_turn_context_test";
constexpr std::string_view kFixtureVersion = "turn-context-fixture-2";
// The order matters: the trigger and the default's function exist before the inserts that use
// them. The single insert into members moves last_issued from 41000 to 41001 and copies it into
// card_secret; the single insert into clubs takes the sequence's first value, 90210. The last test
// attaches results holding these two numbers, written there by hand, so a change here does not
// reach them.
constexpr std::string_view kFixture[] = {
    "CREATE TABLE customers (id int PRIMARY KEY, name text, ssn text, email text)",
    "INSERT INTO customers VALUES (1, 'Ann', '123-45-6789', 'ann@example.com')",
    "CREATE TABLE orders (id int PRIMARY KEY, customer_id int, total numeric)",
    // A counter a trigger fills a hidden column from, and a sequence a function the column's default calls takes.
    "CREATE TABLE card_counter (id int PRIMARY KEY, last_issued bigint NOT NULL)",
    "INSERT INTO card_counter VALUES (1, 41000)",
    "CREATE TABLE members (id int PRIMARY KEY, card_secret bigint)",
    "CREATE FUNCTION issue_card() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN UPDATE card_counter SET last_issued = "
    "last_issued + 1 RETURNING last_issued INTO NEW.card_secret; RETURN NEW; END$$",
    "CREATE TRIGGER members_card BEFORE INSERT ON members FOR EACH ROW EXECUTE FUNCTION issue_card()",
    "INSERT INTO members (id) VALUES (1)",
    "CREATE SEQUENCE club_seq START 90210",
    "CREATE FUNCTION next_code() RETURNS bigint LANGUAGE sql RETURN nextval('club_seq')",
    "CREATE TABLE clubs (id int PRIMARY KEY, code_secret bigint DEFAULT next_code())",
    "INSERT INTO clubs (id) VALUES (1)",
};

// The same value the fixture stores in customers.ssn, so the attachments quote what the hidden
// column really holds. Change both together.
constexpr std::string_view kHidden = "123-45-6789";
// Planted both behind "password=" and bare, as a result cell and in an SQL comment, so masking by
// the label alone would let it through.
constexpr std::string_view kPassword = "hunter2xyz";
constexpr std::string_view kAddress = "10.20.30.40";

// Each test gets a new object of this class, with its own connection and config_, so a test may
// change config_ without touching the others.
class TurnMessageOnPostgres : public ::testing::Test {
 protected:
  // The database is made ready before the connection, which names it.
  void SetUp() override {
    PELMAR_REQUIRE_SERVICE("PELMAR_PG_PORT");
    policy_pg_test::ensure_database(kDatabase, kFixtureVersion, kFixture);
    auto driver = connect_postgres(test::service_connect_params(Engine::postgres, std::string(kDatabase)));
    // A failed assertion leaves SetUp here, before the driver is dereferenced, and GoogleTest then
    // skips the test's body.
    ASSERT_TRUE(driver) << driver.error().message;
    live_ = std::make_shared<LiveConnection>(std::move(*driver));
    config_.name = "Shop";
    config_.engine = Engine::postgres;
    // assistant.redact is left at its default, and the tests depend on that: *ssn* hides
    // customers.ssn, and *secret* hides card_secret and code_secret.
    config_.database = std::string(kDatabase);  // default redact patterns: *password*, *token*, *secret*, *ssn*
  }

  // Runs one turn with no file text and no optional blocks, so the text is the attached context
  // followed by the message. The cache is new for each call: a second call after a change of
  // config_ can't be answered from what the first one learned.
  TurnMessage gather(const std::vector<Attachment>& attachments) {
    PolicyCache cache;
    return gather_turn_message(runtime_, cache, config_, live_, attachments, 50,
                               TurnMessageParts{"What happened?", "", std::nullopt, std::nullopt, std::nullopt});
  }

  TaskRuntime runtime_{2, 4};
  std::shared_ptr<LiveConnection> live_;
  ConnectionConfig config_;
};

// Builds eight attachments, each of a different kind and each carrying at least one planted
// string. Harmless values stand beside them, such as session id 42 or work_mem = 64MB, so a test
// can tell a masked field from an attachment dropped whole.
std::vector<Attachment> planted_attachments() {
  // Copies as std::string, because a string_view can't be joined to the literals below with +.
  const std::string hidden(kHidden);
  const std::string password(kPassword);
  const std::string address(kAddress);
  Attachment::Error error;
  error.sql = "select * from customers where id = 'x'";
  error.message = "duplicate key: Key (ssn)=(" + hidden + ") from host " + address + " password=" + password;
  error.code = "23505";
  // This line gives the row's values by position, with no column name beside them, so a pattern on
  // names has nothing to match. It has to be left out whole.
  error.detail = "Failing row contains (1, Ann, " + hidden + ").";
  Attachment::Result result;
  result.sql = "select name, ssn from customers";
  // A column may come as a bare name or as an object with name and type; one of each is given, so
  // both forms are read.
  result.columns = {Json("name"), Json{{"name", "ssn"}, {"type", "text"}}};
  // The password sits under the visible column and a null under the hidden one. As the statement
  // is refused, every value is masked whatever its column, but the null stays null: the second row
  // is shown as the mark followed by null.
  result.rows = {{Json("Ann"), Json(hidden)}, {Json(password), Json()}};
  // The two sessions take different paths. Session 42 filters on ssn, so its query is masked
  // whole; session 43 reads only orders, so its query is shown rewritten, with 100 turned into ?
  // and the trailing comment, which holds the password, gone. Among the settings, work_mem keeps
  // its value while primary_conninfo and ssn_salt keep only their names.
  return {
      Attachment{Attachment::EditorSql{"tab", "ALTER USER app PASSWORD '" + password + "'", true}},
      Attachment{result},
      Attachment{error},
      Attachment{Attachment::Plan{"select id from customers where ssn = '" + hidden + "'",
                                  "Seq Scan on customers  (cost=0.00..1.01 rows=1 width=4)\n  Filter: (ssn = '" +
                                      hidden + "'::text) host " + address}},
      Attachment{Attachment::Sessions{{Json{{"id", "42"},
                                            {"user", "app"},
                                            {"state", "active"},
                                            {"query", "select ssn from customers where ssn = '" + hidden + "'"},
                                            {"clientAddr", address},
                                            {"application", "psql password=" + password}},
                                       Json{{"id", "43"},
                                            {"query", "select total from orders where total > 100 -- " + password},
                                            {"clientAddr", address}}},
                                      "42"}},
      Attachment{Attachment::TopQueries{"pg_stat_statements",
                                        {Json{{"calls", 3},
                                              {"totalMs", 1.5},
                                              {"user", "app"},
                                              {"host", address},
                                              {"query", "select name from customers where ssn = '" + hidden + "'"}}},
                                        true}},
      Attachment{Attachment::Server{
          Json{{"version", "PostgreSQL 16.2"},
               {"databases",
                Json::array({Json{{"name", "shop"}, {"sizeBytes", 8192}}, Json{{"name", "password=" + password}}})},
               {"settings",
                Json::array({Json{{"name", "work_mem"}, {"value", "64MB"}},
                             Json{{"name", "primary_conninfo"}, {"value", "host=" + address + " password=" + password}},
                             Json{{"name", "ssn_salt"}, {"value", hidden}}})},
               {"role", "primary"}},
          Json{{"links",
                Json::array({Json{{"kind", "standby"}, {"name", address}, {"state", "streaming"}},
                             Json{{"kind", "slot"}, {"name", "a1b2c3d4e5f6a7b8c9d0e1f2a3b4"}, {"lag", "0 B"}}})}}}},
      Attachment{Attachment::Rows{"public.customers", {"id", "name", "ssn"}, {{Json(1), Json("Ann"), Json(hidden)}}}},
  };
}

// Checks both sides: the planted strings are absent, and the expected pieces are present. Without
// the second half a turn that dropped its whole context would pass.
TEST_F(TurnMessageOnPostgres, NothingPlantedReachesTheAgent) {
  const TurnMessage turn = gather(planted_attachments());
  const std::string& text = turn.text;
  for (const std::string_view planted : {kHidden, kPassword, kAddress}) {
    EXPECT_EQ(text.find(planted), std::string::npos) << planted << "\n" << text;
  }
  // Verdicts are looked up by the statement exactly as attached. The key of the second one
  // includes the comment with the password, so the planted strings are kept out of turn.text, not
  // out of turn.context.
  EXPECT_EQ(turn.context.verdicts.at("select name, ssn from customers"), StatementVerdict::refused);
  EXPECT_EQ(turn.context.verdicts.at("select total from orders where total > 100 -- " + std::string(kPassword)),
            StatementVerdict::passes);
  EXPECT_TRUE(turn.context.known_names.contains("customers"));
  EXPECT_TRUE(turn.context.known_names.contains("email"));
  // Known names cover tables and visible columns; a hidden column is left out. Its name may still
  // stand in the text, as the last piece below shows by naming ssn.
  EXPECT_FALSE(turn.context.known_names.contains("ssn"));
  // The pieces are listed in the order of the attachments, but each is searched for in the whole
  // text, so their order is not checked. The editor's SQL has no piece here; only the search for
  // planted strings covers it.
  for (const std::string_view shown : {
           "```json\n[\"\u2039redacted\u203a\",\"\u2039redacted\u203a\"]\n[\"\u2039redacted\u203a\",null]\n```\n"
           "\u2039redacted\u203a: the statement reaches columns hidden from the assistant on this connection, so "
           "every value of this result is masked.",
           "Database error: (not shown: the statement reads a table with columns hidden from the assistant, and the "
           "message could quote their values)\nSQLSTATE / code 23505\n",
           "A query plan was attached, but it is not shown: \u2039redacted\u203a the statement reaches columns hidden",
           "\"query\":\"\u2039redacted\u203a\"",
           "\"query\":\"SELECT total FROM orders WHERE total > ?\"",
           "The user is asking about session 42.",
           "\n\u2039redacted\u203a: some session fields are masked by the user's policy.",
           "The server's most expensive statements from pg_stat_statements (1 in the list, 1 shown",
           "\n\u2039redacted\u203a: some statements are masked by the user's policy.",
           "Databases: shop (8192 bytes), \u2039masked\u203a",
           "work_mem = 64MB\nprimary_conninfo (value not shared)\nssn_salt (value not shared)",
           "\n- standby \u2039address not shared\u203a: streaming",
           "\n- slot \u2039masked\u203a: 0 B",
           "[1,\"Ann\",\"\u2039redacted\u203a\"]",
           "\u2039redacted\u203a: the values of ssn are masked by the user's redaction policy. Don't try to recover "
           "masked values.",
       }) {
    EXPECT_NE(text.find(shown), std::string::npos) << shown << "\n" << text;
  }
  EXPECT_EQ(text.find("Failing row"), std::string::npos);
  // The user's own words come last, after the closing tag and one blank line.
  EXPECT_TRUE(text.ends_with("</pelmar_context>\n\nWhat happened?"));
}

// The statement reads only orders, which has no hidden column, so it passes and its error is
// shown. Masking then works inside the error's text, by the column names found there.
TEST_F(TurnMessageOnPostgres, AClearStatementShowsItsRedactedError) {
  Attachment::Error error;
  // The check plans the statement, so it must plan; it fails only when run.
  error.sql = "select total / 0 from orders";
  error.message = "division by zero";
  // The detail names ssn although the statement never reads it, so only the name in the text can
  // lead to the masking.
  error.detail = "Key (ssn)=(" + std::string(kHidden) + ") already exists.";
  // Positions count from 1: "select " takes characters 1 to 7, so 8 is the "t" of total, and the
  // quoted piece runs from there to the end of the statement.
  error.position = 8;
  const TurnMessage turn = gather({Attachment{error}});
  EXPECT_NE(turn.text.find("Database error: division by zero\nat character 8 of the statement, near \u201ctotal / 0 "
                           "from orders\u201d\nDETAIL: Key (ssn)=(\u2039redacted\u203a) already exists."),
            std::string::npos)
      << turn.text;

  // Without redact patterns nothing is asked of the database and the message is shown as written.
  config_.assistant.redact = {};
  // The same attachment again, so the cleared patterns are the only difference between the two
  // turns.
  const TurnMessage open = gather({Attachment{error}});
  EXPECT_TRUE(open.context.verdicts.empty());
  EXPECT_TRUE(open.context.known_names.empty());
  EXPECT_NE(open.text.find("DETAIL: Key (ssn)=(" + std::string(kHidden) + ") already exists."), std::string::npos);
}

// A result the user attaches is shown as the statement it came from may be
// read: one of what fills a hidden column is masked whole, as its statement
// is refused; one of a table nothing hidden is filled from is shown.
TEST_F(TurnMessageOnPostgres, AnAttachedResultOfWhatFillsAHiddenColumnIsMasked) {
  // [statement, the value its result holds, whether it is masked]
  const std::tuple<std::string, std::int64_t, bool> cases[] = {
      {"select last_issued from card_counter", 41001, true},
      {"select last_value from club_seq", 90210, true},
      {"select total from orders", 77123, false},
  };
  // All three results go into one turn and are searched for in one text, so each value must be a
  // number that occurs nowhere else in it.
  std::vector<Attachment> attachments;
  for (const auto& [sql, value, masked] : cases) {
    Attachment::Result result;
    result.sql = sql;
    // The column name matches no redact pattern, so the masking can only come from the verdict on
    // the statement.
    result.columns = {Json("v")};
    result.rows = {{Json(value)}};
    attachments.push_back(Attachment{result});
  }
  const TurnMessage turn = gather(attachments);
  for (const auto& [sql, value, masked] : cases) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(turn.context.verdicts.at(sql), masked ? StatementVerdict::refused : StatementVerdict::passes);
    // The left side is true when the number is absent. Comparing it with masked checks both
    // directions: 41001 and 90210 must be missing, 77123 must be there.
    EXPECT_EQ(turn.text.find(std::to_string(value)) == std::string::npos, masked) << turn.text;
  }
}

}  // namespace
}  // namespace pelmar
