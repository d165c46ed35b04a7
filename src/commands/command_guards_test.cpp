/*
 * Tests the guards against two saved profiles, one writable and one read-only, then the text
 * helpers of the audit record. The guard tests go through the fixture's store, registry and fake
 * engine, so profiles are really saved and read back. The audit tests are pure functions on
 * strings and need no fixture.
 */
#include "commands/command_guards.hpp"

#include <gtest/gtest.h>

#include "commands/test_support.hpp"
#include "gate/readonly/read_only_guard.hpp"
#include "records/query_records.hpp"

namespace pelmar::commands_test {
namespace {

class Guards : public CommandsFixture {
 protected:
  // Runs anew for each test, so each starts with c1 writable and ro read-only on MySQL; the id
  // "unsaved" is deliberately in neither.
  Guards() {
    auto reports = profile("ro", "Reports", Engine::mysql);
    reports.read_only = true;
    save_profiles({profile("c1", "Local"), reports});
  }
};

TEST_F(Guards, TheReadOnlyGuardReadsTheSavedProfileOnly) {
  const struct {
    std::string_view id;
    std::optional<std::string_view> statement;
    std::optional<std::string_view> refusal;
  } cases[] = {
      {"c1", std::nullopt, std::nullopt},      {"c1", "DELETE FROM t", std::nullopt},
      {"unsaved", std::nullopt, std::nullopt}, {"ro", "SELECT 1", std::nullopt},
      {"ro", std::nullopt, kReadOnlyRefusal},  {"ro", "DELETE FROM t", kReadOnlyRefusal},
  };
  for (const auto& test : cases) {
    auto saved = read_saved_profile(*store, test.id);
    ASSERT_TRUE(saved);
    auto writable = ensure_writable(*saved, test.statement);
    if (!test.refusal) {
      EXPECT_TRUE(writable) << test.id << " " << test.statement.value_or("-");
    } else {
      ASSERT_FALSE(writable) << test.id;
      EXPECT_EQ(writable.error().message, *test.refusal);
      EXPECT_EQ(writable.error().kind, ErrorKind::queryError);
      EXPECT_FALSE(writable.error().detail);
    }
  }
  // The same missing id that the guard lets through is an error for a caller that must have the
  // profile.
  auto unknown = load_connection_profile(*store, "unsaved");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "unknown connection");
  EXPECT_EQ(unknown.error().kind, ErrorKind::connectionFailed);
}

TEST_F(Guards, PreparingBindsByTheProfilesEngineAndChecksTheBoundTextAgain) {
  const ConnectionConfig local = *load_connection_profile(*store, "c1");
  // An empty parameter list skips binding, so the placeholder stays in the text.
  auto plain = prepare_statements(local, "SELECT :a", std::vector<ParamInput>{});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->sql, "SELECT :a");
  EXPECT_TRUE(plain->values.empty());

  const ConnectionConfig reports = *load_connection_profile(*store, "ro");
  auto bound = prepare_statements(reports, "SELECT :a", std::vector<ParamInput>{{":a", "int", "5"}});
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->sql, "SELECT ?");
  EXPECT_EQ(bound->values, std::vector<ParamValue>{std::int64_t{5}});
  // What runs carries the analysis of the bound text, not of the text as written.
  EXPECT_EQ(bound->analysis, analyse_statement("SELECT ?", Engine::mysql));

  auto refused =
      prepare_statements(reports, "DELETE FROM t WHERE id = :a", std::vector<ParamInput>{{":a", "int", "5"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kReadOnlyRefusal);
}

TEST_F(Guards, TheServerCancelIsSentOnlyForAKnownBackendOfAnOpenSqlConnection) {
  connect("c1");
  connect_redis("kv");
  // One entry for each condition, in the order they are checked: no backend id, no live
  // connection, a Redis connection, and last the one that qualifies.
  const RunningQuery cases[] = {
      {"main:c1", "main:c1:t1", std::nullopt, std::nullopt},
      {"main:gone", "main:gone:t1", "11", std::nullopt},
      {"main:kv", "main:kv:t1", "12", std::nullopt},
      {"main:c1", "main:c1:t1", "13", std::nullopt},
  };
  // Waiting on each future makes sure the cancel task has finished before the fake engine's list
  // is read.
  for (const RunningQuery& entry : cases) cancel_session_on_server(app.app().runtime(), *registry, entry).wait();
  EXPECT_EQ(engine->stopped_backends(), std::vector<std::string>{"13"});
}

// The limit counts bytes of kept text, without the marker. In the third case é takes bytes 3 and 4
// of 7, so a limit of 3 falls back to 2 and leaves 5 out; a limit of 4 keeps é whole and leaves 3
// out.
TEST(AuditText, ClipsAtACharacterBoundaryAndNamesTheBytesLeftOut) {
  const struct {
    std::string text;
    std::size_t limit;
    std::string clipped;
  } cases[] = {
      {"12345", 5, "12345"},
      {"123456", 4, "1234 \u2026[2 more bytes]"},
      {"12\u00e9456", 3, "12 \u2026[5 more bytes]"},  // the cut would split "é"
      {"12\u00e9456", 4, "12\u00e9 \u2026[3 more bytes]"},
      {"", 0, ""},
  };
  for (const auto& test : cases) EXPECT_EQ(clip_with_more_bytes(test.text, test.limit), test.clipped) << test.text;
}

// A client name is trimmed, replaced by "unknown" when nothing is left, and cut to 48 characters:
// 60 go in, 48 come out.
TEST(AuditText, ActorLabels) {
  EXPECT_EQ(AuditActor::gui().label(), "gui");
  EXPECT_EQ(AuditActor::gui_guarded().label(), "gui:guarded");
  EXPECT_EQ(AuditActor::mcp("  claude  ").label(), "mcp:claude");
  EXPECT_EQ(AuditActor::mcp(" ").label(), "mcp:unknown");
  EXPECT_EQ(AuditActor::mcp(std::string(60, 'x')).label(), "mcp:" + std::string(48, 'x'));
}

}  // namespace
}  // namespace pelmar::commands_test
