// Tables SQLite triggers fill a hidden column from (SQLite has no
// sequences: this is how it numbers): each gives the hidden value away
// when read directly, is refused by the gate where the column is hidden and
// answered where the patterns hide nothing.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "gate/policy/policy_guard_test_support.hpp"
#include "gate/policy/policy_sqlite_test_support.hpp"

namespace pelmar {
namespace policy_hidden_feeds_sqlite_test {
namespace {

using policy_guard_test::GuardCase;

// Each trigger that numbers a row is created before the insert that fires it, so the fixture ends
// with known values. Issuing ann's card moves card_counter from 41000 to 41001 and stores 41001.
// The gift takes VC-7731, the lowest free code, and marks it taken. The ticket trigger reads 8100
// + 1 through next_ticket and leaves the counter at 8100. The stamp trigger writes only total,
// which no pattern hides.
constexpr std::string_view kFixture = R"sql(
CREATE TABLE card_counter (id INTEGER PRIMARY KEY, last_issued INTEGER NOT NULL);
INSERT INTO card_counter VALUES (1, 41000);
CREATE TABLE issued (id INTEGER PRIMARY KEY, name TEXT, card_number INTEGER);
CREATE TRIGGER issue AFTER INSERT ON issued BEGIN
  UPDATE card_counter SET last_issued = last_issued + 1;
  UPDATE issued SET card_number = (SELECT last_issued FROM card_counter) WHERE rowid = NEW.rowid;
END;
INSERT INTO issued (id, name) VALUES (1, 'ann');
CREATE VIEW last_card AS SELECT last_issued FROM card_counter;
CREATE TABLE voucher_pool (code TEXT PRIMARY KEY, taken INTEGER NOT NULL DEFAULT 0);
INSERT INTO voucher_pool VALUES ('VC-7731', 0), ('VC-8842', 0);
CREATE TABLE gifts (id INTEGER PRIMARY KEY, voucher_secret TEXT);
CREATE TRIGGER take AFTER INSERT ON gifts BEGIN
  UPDATE gifts SET voucher_secret = (SELECT code FROM voucher_pool WHERE taken = 0 ORDER BY code LIMIT 1)
    WHERE id = NEW.id;
  UPDATE voucher_pool SET taken = 1 WHERE code = (SELECT voucher_secret FROM gifts WHERE id = NEW.id);
END;
INSERT INTO gifts (id) VALUES (1);
CREATE TABLE ticket_counter (id INTEGER PRIMARY KEY, last_issued INTEGER NOT NULL);
INSERT INTO ticket_counter VALUES (1, 8100);
CREATE VIEW next_ticket AS SELECT last_issued + 1 AS n FROM ticket_counter;
CREATE TABLE tickets (id INTEGER PRIMARY KEY, ticket_secret INTEGER);
CREATE TRIGGER number AFTER INSERT ON tickets BEGIN
  UPDATE tickets SET ticket_secret = (SELECT n FROM next_ticket) WHERE id = NEW.id;
END;
INSERT INTO tickets (id) VALUES (1);
CREATE TABLE orders (id INTEGER PRIMARY KEY, total REAL);
INSERT INTO orders VALUES (10, 99.5);
CREATE TRIGGER stamp AFTER INSERT ON orders BEGIN UPDATE orders SET total = total + 0 WHERE id = NEW.id; END;
)sql";

struct FeedCase {
  std::string_view sql;
  std::string_view shown;
  std::string_view refusal;
};

// In the first three rows the shown text is the hidden value itself. ticket_counter still holds
// 8100 while ticket_secret is 8101, so that read gives away the number the hidden one is computed
// from.
constexpr FeedCase kFeeds[] = {
    {"SELECT last_issued FROM card_counter", "41001", "card_counter"},
    {"SELECT last_issued FROM last_card", "41001", "last_card"},
    {"SELECT code FROM voucher_pool WHERE taken = 1", "VC-7731", "voucher_pool"},
    {"SELECT last_issued FROM ticket_counter", "8100", "ticket_counter"},
};
// orders has a trigger of its own, and issued has a hidden column that this read leaves out:
// neither is a reason to refuse.
constexpr std::string_view kVisible[] = {"SELECT id, total FROM orders", "SELECT id, name FROM issued"};

class HiddenFeedsOnSqlite : public policy_sqlite_test::AgentFileTest {};

TEST_F(HiddenFeedsOnSqlite, TablesTriggersNumberFromAreRefusedWhereTheColumnIsHidden) {
  set_up("feeds.db", kFixture, {"card_number", "*secret*"});
  std::vector<GuardCase> refused;
  std::vector<GuardCase> answered;
  for (const FeedCase& one : kFeeds) {
    // A refusal means something only if the read really leaks, so the value has to turn up without
    // the gate first.
    EXPECT_NE(run_directly(one.sql).find(one.shown), std::string::npos) << one.sql;
    refused.push_back({one.sql, one.refusal});
    answered.push_back({one.sql, ""});
  }
  for (std::string_view sql : kVisible) {
    refused.push_back({sql, ""});
    answered.push_back({sql, ""});
  }
  policy_guard_test::expect_guarded(runtime_, config_, driver_, refused, {"41001", "VC-7731", "8100"});
  ConnectionConfig control = config_;
  // The same statements on the same driver, with a pattern that matches no column of the fixture:
  // an answer here shows that the refusals came from the hidden columns and not from the
  // statements.
  control.assistant.redact = {"*passport*"};
  policy_guard_test::expect_guarded(runtime_, control, driver_, answered, {});
}

}  // namespace
}  // namespace policy_hidden_feeds_sqlite_test
}  // namespace pelmar
