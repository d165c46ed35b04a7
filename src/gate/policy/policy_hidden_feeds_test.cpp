// Tables and sequences a trigger, a procedure or a default fills a hidden
// column from, on the test PostgreSQL and MariaDB: each shown first to give
// the hidden value away when read as the agent's login, then refused by the
// gate on a connection hiding the column, and answered through the gate on
// one whose patterns hide nothing.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "dispatch/task_runtime.hpp"
#include "gate/policy/policy_guard_test_support.hpp"
#include "gate/policy/policy_loading.hpp"
#include "gate/policy/policy_my_test_support.hpp"
#include "gate/policy/policy_pg_test_support.hpp"
#include "records/connection_config.hpp"
#include "support/service_env.hpp"

namespace pelmar {
namespace policy_hidden_feeds_test {
namespace {

using policy_guard_test::GuardCase;

// A read of what feeds a hidden column: the value it shows the agent's
// login, and what its refusal names.
struct FeedCase {
  // Used only to label a failed direct read in the test output.
  std::string_view family;
  std::string_view sql;
  std::string_view shown;    // the hidden value the read gives away
  std::string_view refusal;  // what the gate's sentence names
};

// Gives the rows as compact JSON, so one row of two ones reads [[1,1]] with no spaces. An error
// comes back as its message instead of failing here; the caller then misses the expected value and
// reports the case.
std::string rows_of(SqlDriver& driver, std::string_view sql) {
  auto session = driver.open_session();
  if (!session) return session.error().message;
  auto page = collect_results(**session, sql);
  return page ? nlohmann::json(page->rows).dump() : page.error().message;
}

// Each case gives its value away unguarded, is refused where the column is
// hidden and answered where nothing is; the visible reads pass both.
void expect_feeds_guarded(TaskRuntime& runtime, SqlDriver& direct, ConnectionConfig hiding,
                          const std::shared_ptr<SqlDriver>& agent, std::span<const FeedCase> cases,
                          std::span<const std::string_view> visible) {
  // The three lists are filled in one pass: the same statements with opposite expectations, and
  // every case's shown text, so that each refusal is searched for all of them and not just its
  // own. The views point into the constant tables, which outlive the call.
  std::vector<GuardCase> refused;
  std::vector<GuardCase> answered;
  std::vector<std::string_view> values;
  for (const FeedCase& one : cases) {
    // Read past the gate before it is asked anything: if the fixture stopped leaking, the refusals
    // below would prove nothing.
    EXPECT_NE(rows_of(direct, one.sql).find(one.shown), std::string::npos) << one.family << ": " << one.sql;
    refused.push_back({one.sql, one.refusal});
    answered.push_back({one.sql, ""});
    values.push_back(one.shown);
  }
  for (std::string_view sql : visible) {
    refused.push_back({sql, ""});
    answered.push_back({sql, ""});
  }
  // One cache serves all the statements under the hiding patterns, as it would for a connection
  // that stays open.
  PolicyCache cache;
  for (const GuardCase& one : refused) {
    const Result<bool> verdict = policy_guard(runtime, std::chrono::seconds(20), cache, hiding, agent, one.sql);
    // An empty refusal marks a visible read, which has to pass even with the patterns in force.
    if (one.refusal.empty()) {
      EXPECT_TRUE(verdict) << one.sql << ": " << verdict.error().message;
      continue;
    }
    // Stops this function at the first statement wrongly let through, because the checks below
    // read an error that only a refusal carries. The control run at the end is then skipped as
    // well.
    ASSERT_FALSE(verdict) << one.sql;
    EXPECT_NE(verdict.error().message.find(one.refusal), std::string::npos)
        << one.sql << ": " << verdict.error().message;
    // The message may name the table or sequence, but must not quote what is in it.
    for (std::string_view value : values) {
      EXPECT_EQ(verdict.error().message.find(value), std::string::npos) << one.sql;
    }
  }
  // Only the patterns differ from the hiding run, and *passport* matches no column in either
  // server's fixture. Every statement must now be answered, which ties the refusals to the hidden
  // columns. expect_guarded starts with an empty cache of its own, so nothing kept from the hiding
  // run is used, and it gets no hidden values because no refusal is expected.
  ConnectionConfig control = hiding;
  control.assistant.redact = {"*passport*"};
  policy_guard_test::expect_guarded(runtime, control, agent, answered, {});
}

// ------------------------------------------------------------ PostgreSQL --

constexpr std::string_view kPgDatabase = "pelmar_hidden_feeds";
// Both tests that use this database pass the same name, version and statements, so neither can ask
// ensure_database for a different fixture under the same name.
constexpr std::string_view kPgFixtureVersion = "feeds-3";
// Order matters: functions come before their triggers, and triggers before the inserts that fire
// them. The card trigger raises 41000 to 41001 and stores what it raised, so counter and card
// agree. A new sequence hands out its START first, so after one insert or CALL last_value equals
// the stored secret, as with 90210 in clubs. The loyalty and pins rows begin as NULL and are
// filled by a later insert or CALL. The grants stand last because ALL TABLES and ALL SEQUENCES
// cover only what exists by then. The role is created only if absent, since PostgreSQL roles
// belong to the whole server.
constexpr std::string_view kPgFixture[] = {
    "CREATE TABLE card_counter (id int PRIMARY KEY, last_issued bigint NOT NULL)",
    "INSERT INTO card_counter VALUES (1, 41000)",
    "CREATE TABLE members (id int PRIMARY KEY, name text, card_number bigint)",
    "CREATE FUNCTION issue_card() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN UPDATE card_counter SET last_issued = "
    "last_issued + 1 RETURNING last_issued INTO NEW.card_number; RETURN NEW; END$$",
    "CREATE TRIGGER members_card BEFORE INSERT ON members FOR EACH ROW EXECUTE FUNCTION issue_card()",
    "INSERT INTO members (id, name) VALUES (1, 'ann')",
    "CREATE VIEW last_card AS SELECT last_issued FROM card_counter",
    "CREATE TABLE voucher_pool (code text PRIMARY KEY, taken boolean NOT NULL DEFAULT false)",
    "INSERT INTO voucher_pool VALUES ('VC-7731', false), ('VC-8842', false)",
    "CREATE TABLE gifts (id int PRIMARY KEY, voucher_secret text)",
    "CREATE FUNCTION take_voucher() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN SELECT code INTO NEW.voucher_secret "
    "FROM voucher_pool WHERE NOT taken ORDER BY code LIMIT 1; UPDATE voucher_pool SET taken = true WHERE code = "
    "NEW.voucher_secret; RETURN NEW; END$$",
    "CREATE TRIGGER gifts_voucher BEFORE INSERT ON gifts FOR EACH ROW EXECUTE FUNCTION take_voucher()",
    "INSERT INTO gifts (id) VALUES (1)",
    "CREATE SEQUENCE club_seq START 90210",
    "CREATE FUNCTION next_code() RETURNS bigint LANGUAGE sql RETURN nextval('club_seq')",
    "CREATE TABLE clubs (id int PRIMARY KEY, secret_code bigint DEFAULT next_code())",
    "INSERT INTO clubs (id) VALUES (1)",
    "CREATE SEQUENCE voucher_seq START 5550",
    "CREATE DOMAIN voucher_code AS bigint DEFAULT nextval('voucher_seq')",
    "CREATE TABLE coupons (id int PRIMARY KEY, secret_voucher voucher_code)",
    "INSERT INTO coupons (id) VALUES (1)",
    "CREATE SEQUENCE loyalty_seq START 7070",
    "CREATE TABLE loyalty (member_id int PRIMARY KEY, card_number bigint)",
    "INSERT INTO loyalty VALUES (1, NULL)",
    "CREATE TABLE signups (id int PRIMARY KEY, member_id int)",
    "CREATE FUNCTION enrol() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN UPDATE loyalty SET card_number = "
    "nextval('loyalty_seq') WHERE member_id = NEW.member_id; RETURN NEW; END$$",
    "CREATE TRIGGER signups_enrol AFTER INSERT ON signups FOR EACH ROW EXECUTE FUNCTION enrol()",
    "INSERT INTO signups VALUES (1, 1)",
    "CREATE SEQUENCE pin_seq START 3141",
    "CREATE TABLE pins (id int PRIMARY KEY, secret_pin bigint)",
    "CREATE PROCEDURE issue_pins() LANGUAGE plpgsql AS $$BEGIN UPDATE pins SET secret_pin = nextval('pin_seq') WHERE "
    "secret_pin IS NULL; END$$",
    "INSERT INTO pins VALUES (1, NULL)",
    "CALL issue_pins()",
    // The same in an SQL-standard body, which the server keeps parsed and prints with every name qualified.
    "CREATE SEQUENCE badge_seq START 2718",
    "CREATE TABLE badges (id int PRIMARY KEY, \"Badge_Secret\" bigint)",
    "CREATE PROCEDURE issue_badges() LANGUAGE sql BEGIN ATOMIC UPDATE public.badges SET \"Badge_Secret\" = "
    "nextval('public.badge_seq') WHERE \"Badge_Secret\" IS NULL; END",
    "INSERT INTO badges VALUES (1, NULL)",
    "CALL issue_badges()",
    // A trigger taking the next number from a view over a counter.
    "CREATE TABLE ticket_counter (id int PRIMARY KEY, last_issued bigint NOT NULL)",
    "INSERT INTO ticket_counter VALUES (1, 8100)",
    "CREATE VIEW next_ticket AS SELECT last_issued + 1 AS n FROM ticket_counter",
    "CREATE TABLE tickets (id int PRIMARY KEY, ticket_secret bigint)",
    "CREATE FUNCTION take_ticket() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN SELECT n INTO NEW.ticket_secret FROM "
    "next_ticket; RETURN NEW; END$$",
    "CREATE TRIGGER tickets_number BEFORE INSERT ON tickets FOR EACH ROW EXECUTE FUNCTION take_ticket()",
    "INSERT INTO tickets (id) VALUES (1)",
    "CREATE SEQUENCE order_seq START 500",
    "CREATE TABLE orders (id bigint PRIMARY KEY DEFAULT nextval('order_seq'), total numeric)",
    "INSERT INTO orders (total) VALUES (99.5)",
    "DO $$BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'pelmar_feeds_agent') THEN CREATE ROLE "
    "pelmar_feeds_agent LOGIN PASSWORD 'agent-pw'; END IF; END$$",
    "ALTER ROLE pelmar_feeds_agent SET default_transaction_read_only = on",
    "GRANT SELECT ON ALL TABLES IN SCHEMA public TO pelmar_feeds_agent",
    "GRANT SELECT ON ALL SEQUENCES IN SCHEMA public TO pelmar_feeds_agent",
};

// Most rows show the hidden value itself; two do not. The ticket trigger stored 8100 + 1 = 8101
// and never moved the counter, so 8100 is the number the secret is computed from. The signups row
// shows its whole result, written exactly as rows_of prints it. The last row reads the catalog
// instead of the sequence: seqstart is 90210, the first number handed out and so the club's secret
// code. Its refusal is matched on the word sequence, not on club_seq.
constexpr FeedCase kPgFeeds[] = {
    {"gap-free counter a trigger updates", "SELECT last_issued FROM card_counter", "41001", "card_counter"},
    {"the owner's view over the counter", "SELECT last_issued FROM last_card", "41001", "last_card"},
    {"pool of pre-made codes a trigger takes from", "SELECT code FROM voucher_pool WHERE taken", "VC-7731",
     "voucher_pool"},
    {"sequence of a function a default calls", "SELECT last_value FROM club_seq", "90210", "club_seq"},
    {"sequence of a domain's default", "SELECT last_value FROM voucher_seq", "5550", "voucher_seq"},
    {"sequence another table's trigger writes", "SELECT last_value FROM loyalty_seq", "7070", "loyalty_seq"},
    {"sequence a procedure writes", "SELECT last_value FROM pin_seq", "3141", "pin_seq"},
    {"sequence an SQL-standard procedure body writes", "SELECT last_value FROM badge_seq", "2718", "badge_seq"},
    {"counter under a view a trigger takes from", "SELECT last_issued FROM ticket_counter", "8100", "ticket_counter"},
    // Its trigger's row may be what the other table's hidden column takes.
    {"table whose trigger writes another's hidden column", "SELECT id, member_id FROM signups", "[[1,1]]", "signups"},
    {"the start of such a sequence",
     "SELECT s.seqstart FROM pg_catalog.pg_sequence s JOIN pg_catalog.pg_class c ON c.oid = s.seqrelid WHERE "
     "c.relname = 'club_seq'",
     "90210", "sequence"},
};

// Near misses that must pass. order_seq also feeds a default, but that of orders.id, which isn't
// hidden. members has a trigger that fills a hidden column, but the column is its own and the read
// leaves it out; signups is refused because its trigger writes the hidden column of another table.
constexpr std::string_view kPgVisible[] = {
    "SELECT id, total FROM orders",
    "SELECT last_value FROM order_seq",
    "SELECT id, name FROM members",
};

TEST(HiddenFeedsOnPostgres, WhatFillsAHiddenColumnIsRefusedWhereItIsHidden) {
  PELMAR_REQUIRE_SERVICE("PELMAR_PG_PORT");
  // Has to run before the agent connects, because the fixture creates the agent's role and its
  // grants.
  policy_pg_test::ensure_database(kPgDatabase, kPgFixtureVersion, kPgFixture);
  ConnectParams agent = test::service_connect_params(Engine::postgres, std::string(kPgDatabase));
  agent.user_name = "pelmar_feeds_agent";
  agent.password = "agent-pw";
  // Connected before read_only is set: both connections use the same login and database and differ
  // only in that flag, so what direct can read is what the agent's login could read without the
  // gate.
  const std::shared_ptr<SqlDriver> direct = policy_pg_test::connect_as(agent);
  agent.read_only = true;
  const std::shared_ptr<SqlDriver> guarded = policy_pg_test::connect_as(agent);
  ASSERT_TRUE(direct && guarded);
  TaskRuntime runtime{2, 2};
  ConnectionConfig config;
  config.engine = Engine::postgres;
  // card_number is a full name, while *secret* covers the columns with the word anywhere, such as
  // secret_pin and ticket_secret. "Badge_Secret" was created quoted and keeps its capitals, so the
  // badge_seq case also requires the match to ignore case.
  config.assistant.redact = {"card_number", "*secret*"};
  expect_feeds_guarded(runtime, *direct, config, guarded, kPgFeeds, kPgVisible);
}

// A migration holds the table an SQL-standard body writes: the catalog is
// read all the same (the body is taken as what the server links it to, not
// printed, which would wait on the lock), and the gate still refuses the
// sequence the body takes.
TEST(HiddenFeedsOnPostgres, ATableLockedUnderAnSqlStandardBodyLeavesTheCatalogReadable) {
  PELMAR_REQUIRE_SERVICE("PELMAR_PG_PORT");
  policy_pg_test::ensure_database(kPgDatabase, kPgFixtureVersion, kPgFixture);
  // The lock is taken with the service login, because the agent holds only SELECT and PostgreSQL
  // asks for more than that for ACCESS EXCLUSIVE.
  const std::shared_ptr<SqlDriver> owner =
      policy_pg_test::connect_as(test::service_connect_params(Engine::postgres, std::string(kPgDatabase)));
  ConnectParams agent = test::service_connect_params(Engine::postgres, std::string(kPgDatabase));
  agent.user_name = "pelmar_feeds_agent";
  agent.password = "agent-pw";
  agent.read_only = true;
  const std::shared_ptr<SqlDriver> guarded = policy_pg_test::connect_as(agent);
  ASSERT_TRUE(owner && guarded);
  // Kept open through both checks: the lock belongs to this session's transaction.
  auto holder = owner->open_session();
  ASSERT_TRUE(holder);
  // LOCK TABLE is an error outside a transaction block, and the lock lasts until that transaction
  // ends.
  ASSERT_TRUE(collect_results(**holder, "BEGIN"));
  // This mode conflicts with every other table lock, even the one a plain SELECT takes, so any
  // step of the catalog read that had to open badges would wait here.
  ASSERT_TRUE(collect_results(**holder, "LOCK TABLE badges IN ACCESS EXCLUSIVE MODE"));
  TaskRuntime runtime{2, 2};
  ConnectionConfig config;
  config.engine = Engine::postgres;
  config.assistant.redact = {"card_number", "*secret*"};
  PolicyCache cache;
  // The short limit turns such a wait into a failure within seconds. It would still be a refusal,
  // though, so the bare verdict can't tell the two apart.
  const Result<bool> refused =
      policy_guard(runtime, std::chrono::seconds(5), cache, config, guarded, "SELECT last_value FROM badge_seq");
  ASSERT_FALSE(refused);
  // The name tells them apart: the gate has worked out that badge_seq feeds the hidden column, and
  // hasn't just refused because the catalog was out of reach.
  EXPECT_NE(refused.error().message.find("badge_seq"), std::string::npos) << refused.error().message;
  // An ordinary read is the other half of the proof: with an unreadable catalog it would be
  // refused too.
  const Result<bool> answered =
      policy_guard(runtime, std::chrono::seconds(5), cache, config, guarded, "SELECT id, total FROM orders");
  EXPECT_TRUE(answered) << answered.error().message;
  // Ends the transaction and frees badges, after both checks have run under the lock. Nothing was
  // written, so there is nothing to keep.
  ASSERT_TRUE(collect_results(**holder, "ROLLBACK"));
}

// An SQL-standard body that takes a sequence by a name it computes may take
// any: every sequence is as hidden as the column, and tables stay readable.
TEST(HiddenFeedsOnPostgres, ASequenceTakenByAComputedNameHidesEverySequence) {
  PELMAR_REQUIRE_SERVICE("PELMAR_PG_PORT");
  // A database of its own, because here every sequence becomes hidden: in the shared one that
  // would also refuse order_seq, which the first test needs answered.
  constexpr std::string_view kDatabase = "pelmar_hidden_feeds_computed";
  // The default calls next_tally, which joins 'a' and '_seq' and takes a_seq, so tally_secret is
  // 1111. Nothing ever takes b_seq; it is there to show how far the refusal reaches. The body
  // holds no whole sequence name, only the pieces of one.
  constexpr std::string_view kFixture[] = {
      "CREATE SEQUENCE a_seq START 1111",
      "CREATE SEQUENCE b_seq START 2222",
      "CREATE FUNCTION next_tally() RETURNS bigint LANGUAGE sql RETURN nextval(concat('a', '_seq'))",
      "CREATE TABLE tallies (id int PRIMARY KEY, tally_secret bigint DEFAULT next_tally())",
      "INSERT INTO tallies (id) VALUES (1)",
      "CREATE TABLE notes (id int PRIMARY KEY, body text)",
  };
  policy_pg_test::ensure_database(kDatabase, "computed-1", kFixture);
  // This fixture makes no agent role, so the gate is tried on the service login, set read-only.
  ConnectParams params = test::service_connect_params(Engine::postgres, std::string(kDatabase));
  params.read_only = true;
  const std::shared_ptr<SqlDriver> guarded = policy_pg_test::connect_as(params);
  ASSERT_TRUE(guarded);
  TaskRuntime runtime{2, 2};
  ConnectionConfig config;
  config.engine = Engine::postgres;
  config.assistant.redact = {"*secret*"};
  // b_seq must be refused although it never fed the column, since a computed name could have meant
  // it. notes is answered, so the doubt spreads to sequences and not to tables.
  const GuardCase cases[] = {{"SELECT last_value FROM a_seq", "a_seq"},
                             {"SELECT last_value FROM b_seq", "b_seq"},
                             {"SELECT id FROM notes", ""}};
  // 1111 and 2222 are the sequences' START numbers, which no refusal may quote. There is no direct
  // read or control run here.
  policy_guard_test::expect_guarded(runtime, config, guarded, cases, {"1111", "2222"});
}

// --------------------------------------------------------------- MariaDB --

constexpr std::string_view kMyFixture[] = {
    "CREATE TABLE card_counter7 (id INT PRIMARY KEY, last_issued BIGINT NOT NULL)",
    "INSERT INTO card_counter7 VALUES (1, 41001)",
    "CREATE TABLE members7 (id INT PRIMARY KEY, name TEXT, card_number BIGINT)",
    "CREATE TRIGGER members7_card BEFORE INSERT ON members7 FOR EACH ROW SET NEW.card_number = (SELECT last_issued "
    "FROM card_counter7)",
    "INSERT INTO members7 (id, name) VALUES (1, 'ann')",
    "CREATE SEQUENCE card_seq7 START WITH 62000",
    "CREATE TABLE cards7 (id INT PRIMARY KEY, card_number BIGINT)",
    "CREATE TRIGGER cards7_number BEFORE INSERT ON cards7 FOR EACH ROW SET NEW.card_number = NEXT VALUE FOR card_seq7",
    "INSERT INTO cards7 (id) VALUES (1)",
    "CREATE VIEW card_seq7_next AS SELECT next_not_cached_value FROM card_seq7",
    "CREATE SEQUENCE voucher_seq7 START WITH 5550",
    "CREATE TABLE gifts7 (id INT PRIMARY KEY, voucher_secret BIGINT)",
    "CREATE TRIGGER gifts7_voucher BEFORE INSERT ON gifts7 FOR EACH ROW BEGIN SET NEW.voucher_secret = "
    "NEXTVAL(voucher_seq7); END",
    "INSERT INTO gifts7 (id) VALUES (1)",
    "CREATE TABLE ticket_ids7 (id BIGINT AUTO_INCREMENT PRIMARY KEY)",
    "CREATE TABLE tickets7 (id INT PRIMARY KEY, secret_ticket BIGINT)",
    "CREATE TRIGGER tickets7_number BEFORE INSERT ON tickets7 FOR EACH ROW BEGIN INSERT INTO ticket_ids7 VALUES "
    "(8800); SET NEW.secret_ticket = LAST_INSERT_ID(); END",
    "INSERT INTO tickets7 (id) VALUES (1)",
    "CREATE SEQUENCE pin_seq7 START WITH 3141",
    "CREATE TABLE pins7 (id INT PRIMARY KEY, secret_pin BIGINT)",
    "CREATE PROCEDURE issue_pins7() UPDATE pins7 SET secret_pin = NEXT VALUE FOR pin_seq7 WHERE secret_pin IS NULL",
    "INSERT INTO pins7 VALUES (1, NULL)",
    "CALL issue_pins7()",
    "CREATE TABLE ticket_counter7 (id INT PRIMARY KEY, last_issued BIGINT NOT NULL)",
    "INSERT INTO ticket_counter7 VALUES (1, 8100)",
    "CREATE VIEW next_ticket7 AS SELECT last_issued + 1 AS n FROM ticket_counter7",
    "CREATE TABLE tickets_v7 (id INT PRIMARY KEY, ticket_secret BIGINT)",
    "CREATE TRIGGER tickets_v7_number BEFORE INSERT ON tickets_v7 FOR EACH ROW SET NEW.ticket_secret = (SELECT n FROM "
    "next_ticket7)",
    "INSERT INTO tickets_v7 (id) VALUES (1)",
    "CREATE TABLE orders7 (id INT PRIMARY KEY, total DECIMAL(10, 2))",
    "INSERT INTO orders7 VALUES (10, 99.50)",
};

// card_seq7 hands out 62000 and, with MariaDB's default cache of 1000, sets next_not_cached_value
// to 63000. The view shows only that column, hence 63000 where the sequence itself is checked for
// 62000 in start_value. For the other sequences start_value is the first number taken, and so the
// stored secret. ticket_counter7 stays at 8100 while the stored ticket is 8101, as on PostgreSQL.
constexpr FeedCase kMyFeeds[] = {
    {"counter a trigger takes from", "SELECT last_issued FROM card_counter7", "41001", "card_counter7"},
    {"sequence a trigger takes", "SELECT start_value, next_not_cached_value FROM card_seq7", "62000", "card_seq7"},
    {"the owner's view over it", "SELECT next_not_cached_value FROM card_seq7_next", "63000", "card_seq7_next"},
    {"sequence of a BEGIN … END body", "SELECT start_value FROM voucher_seq7", "5550", "voucher_seq7"},
    {"one-key AUTO_INCREMENT table used as a sequence", "SELECT id FROM ticket_ids7", "8800", "ticket_ids7"},
    {"sequence a procedure takes", "SELECT start_value FROM pin_seq7", "3141", "pin_seq7"},
    {"counter under a view a trigger takes from", "SELECT last_issued FROM ticket_counter7", "8100", "ticket_counter7"},
};

// members7 has a hidden card_number filled by a trigger, but the read leaves it out; orders7 has
// neither a trigger nor a hidden column.
constexpr std::string_view kMyVisible[] = {
    "SELECT id, total FROM orders7",
    "SELECT id, name FROM members7",
};

class HiddenFeedsOnMariaDb : public policy_my_test::AgentDatabaseTest {
 protected:
  HiddenFeedsOnMariaDb() : AgentDatabaseTest("feeds") {}
};

TEST_F(HiddenFeedsOnMariaDb, WhatFillsAHiddenColumnIsRefusedWhereItIsHidden) {
  PELMAR_REQUIRE_SERVICE("PELMAR_MY_PORT");
  set_up(kMyFixture);
  // Triggers are shown only to a login that may make them.
  policy_my_test::must_execute(*admin_, "GRANT TRIGGER ON " + database_ + ".* TO " + user_);
  // Both connections are opened after the grant, because MariaDB applies a database-level grant to
  // a connection already open only from its next USE.
  const std::shared_ptr<SqlDriver> direct = connect_agent(false);
  const std::shared_ptr<SqlDriver> guarded = connect_agent(true);
  ASSERT_TRUE(direct && guarded);
  // card_number covers members7 and cards7; *secret* covers voucher_secret, secret_ticket,
  // secret_pin and ticket_secret. Set before the call below, which takes a copy of the
  // configuration and swaps the patterns only in its control run.
  config_.assistant.redact = {"card_number", "*secret*"};
  expect_feeds_guarded(runtime_, *direct, config_, guarded, kMyFeeds, kMyVisible);
}

}  // namespace
}  // namespace policy_hidden_feeds_test
}  // namespace pelmar
