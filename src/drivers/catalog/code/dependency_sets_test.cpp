/*
 * Checks the set-wise dependency read for MySQL against a scripted engine that keeps a record of
 * the statements it was sent. Each test reads at least twice: a first pass with nothing scripted
 * makes the engine record the real statements, then the test finds one by a catalog table it
 * mentions, scripts an answer under that exact text and reads again. The expected sets follow the
 * order of objects_, so an index into the result is also an index into that vector.
 */
#include "drivers/catalog/code/dependency_sets.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "drivers/mod/fake_engine.hpp"
#include "drivers/mysql/my_dependency_notes.hpp"

namespace pelmar {
namespace {

DbObject object(ObjectKind kind, std::string name) { return DbObject{"shop", std::move(name), kind}; }

FakeAnswer rows_answer(std::vector<ResultRow> rows) {
  return FakeAnswer{{ResultEvent{ResultEvent::Rows{std::move(rows)}}, ResultEvent{ResultEvent::Done{}}}};
}

// The statements are found by what they read, from a first pass that the script answers with nothing.
class MysqlDependencySets : public ::testing::Test {
 protected:
  // Gives the first statement that mentions the text, or an empty string when none does, so the
  // text must be one that a single statement holds.
  std::string statement_reading(std::string_view table) {
    const auto statements = engine_->statements();
    const auto found =
        std::ranges::find_if(statements, [&](const std::string& sql) { return sql.find(table) != std::string::npos; });
    return found == statements.end() ? std::string() : *found;
  }
  // Opens a new session for each read and takes objects_ as it stands at that moment, which lets a
  // test swap the list between reads.
  Result<std::optional<std::vector<ObjectDependencies>>> read() {
    auto session = driver_.open_session();
    if (!session) return fail(std::move(session).error());
    return read_dependency_sets(**session, Engine::mysql, objects_);
  }

  std::shared_ptr<FakeEngine> engine_ = std::make_shared<FakeEngine>();
  FakeSqlDriver driver_{engine_, SqlEngine::mysql};
  std::vector<DbObject> objects_ = {object(ObjectKind::function, "f"), object(ObjectKind::trigger, "audit"),
                                    object(ObjectKind::view, "v1"), object(ObjectKind::view, "v2")};
};

TEST_F(MysqlDependencySets, ViewsReadTablesAndViewsWhereTheServerRecordsIt) {
  ASSERT_TRUE(read());
  const std::string usage = statement_reading("VIEW_TABLE_USAGE");
  const std::string views = statement_reading("information_schema.VIEWS");
  const std::string triggers = statement_reading("information_schema.TRIGGERS");
  ASSERT_FALSE(usage.empty() || views.empty() || triggers.empty());
  // Besides plain rows this holds a repeated row, a view that wasn't asked about and a null table
  // name. So v1 must list orders once, "gone" must be dropped and v2 must keep only its note. "V2"
  // differs in case from the listed v2 and must still be classed as a view.
  engine_->answer(usage, rows_answer({{"v1", "shop", "orders"},
                                      {"v1", "shop", "V2"},
                                      {"v1", "shop", "orders"},
                                      {"gone", "shop", "x"},
                                      {"v2", "shop", nullptr}}));
  engine_->answer(views, rows_answer({{"v1"}, {"v2"}}));
  engine_->answer(triggers, rows_answer({{"audit", "shop", "orders"}, {"other", "shop", "lines"}}));
  const auto sets = read();
  ASSERT_TRUE(sets) << sets.error().message;
  ASSERT_TRUE(sets->has_value());
  const DbObject orders = object(ObjectKind::table, "orders");
  const std::vector<ObjectDependencies> expected = {
      {{}, {}, std::string(kMyRoutineNote)},
      {{{orders, "fires on it"}}, {}, std::string(kMyTriggerNote)},
      {{{orders, "reads it"}, {object(ObjectKind::view, "V2"), "reads it"}}, {}, std::string(kMyTableReadersNote)},
      {{}, {}, std::string(kMyTableReadersNote)},
  };
  EXPECT_EQ(**sets, expected);
}

TEST_F(MysqlDependencySets, WithoutViewTableUsageViewsCarryItsNote) {
  ASSERT_TRUE(read());
  engine_->answer(statement_reading("VIEW_TABLE_USAGE"),
                  FakeAnswer{{}, AppError::query("Unknown table 'VIEW_TABLE_USAGE' in information_schema")});
  // The record still holds the first pass, so only the difference counts this read: the refused
  // usage statement and the trigger statement.
  const std::size_t before = engine_->statements().size();
  const auto sets = read();
  ASSERT_TRUE(sets) << sets.error().message;
  ASSERT_TRUE(sets->has_value());
  EXPECT_EQ((**sets)[2], (ObjectDependencies{{}, {}, std::string(kMyViewUsageNote)}));
  EXPECT_EQ((**sets)[3], (ObjectDependencies{{}, {}, std::string(kMyViewUsageNote)}));
  EXPECT_EQ(engine_->statements().size() - before, 2U) << "no view names are needed";
}

TEST_F(MysqlDependencySets, AFailedTriggerReadFailsAndOtherKindsAreLeftToOneByOne) {
  ASSERT_TRUE(read());
  engine_->answer(statement_reading("information_schema.TRIGGERS"), FakeAnswer{{}, AppError::query("denied")});
  EXPECT_FALSE(read());
  // Unlike the refused trigger read, these kinds give a success without a value, which tells the
  // caller to read object by object.
  for (ObjectKind kind : {ObjectKind::table, ObjectKind::materializedView, ObjectKind::event}) {
    objects_ = {object(kind, "x")};
    const auto sets = read();
    ASSERT_TRUE(sets);
    EXPECT_FALSE(sets->has_value());
  }
}

}  // namespace
}  // namespace pelmar
