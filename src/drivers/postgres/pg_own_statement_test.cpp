// A text of the program's own, run through run_own_with_params: parsed once
// on its connection and run by name after, each run answering its own
// values; a name the server lost fails one run, and the next parses the
// text again; a new connection parses it anew.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drivers/mod/result_stream.hpp"
#include "drivers/postgres/pg_connect.hpp"
#include "params/param_value.hpp"
#include "support/service_params.hpp"

namespace pelmar::test {
namespace {

constexpr std::string_view kOwn = "SELECT $1::text || '!' AS answer, count(*) FROM pg_catalog.pg_namespace";

std::unique_ptr<SqlDriver> connect() {
  auto driver = connect_postgres(service_connect_params(Engine::postgres, "postgres"));
  EXPECT_TRUE(driver) << (driver ? "" : driver.error().message);
  return driver ? std::move(*driver) : nullptr;
}

Result<std::string> own_answer(SqlSession& session, const std::string& value) {
  Result<RowsPage> page =
      collect_own_results_with_params(session, kOwn, {ParamValue(std::in_place_type<std::string>, value)});
  if (!page) return fail(std::move(page).error());
  if (page->rows.size() != 1 || !page->rows.front().front().is_string()) return std::string("no row");
  return page->rows.front().front().get<std::string>();
}

// How many of the program's own texts the session's connection holds by name.
std::string own_names(SqlSession& session) {
  auto count =
      collect_results(session, "SELECT count(*)::text FROM pg_prepared_statements WHERE name LIKE 'pelmar_own_%'");
  if (!count) return count.error().message;
  return count->rows.size() == 1 ? count->rows.front().front().get<std::string>() : "no row";
}

TEST(PgOwnStatement, ParsedOnceAConnectionAndRunByNameWithEachRunsValues) {
  std::unique_ptr<SqlDriver> driver = connect();
  ASSERT_TRUE(driver);
  auto opened = driver->open_session();
  ASSERT_TRUE(opened) << opened.error().message;
  SqlSession& session = **opened;
  for (const std::string value : {"first", "second", "third"}) {
    Result<std::string> answer = own_answer(session, value);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(*answer, value + "!");
    EXPECT_EQ(own_names(session), "1") << value;
  }
  // The same text run as any other is parsed unnamed, as before.
  Result<RowsPage> plain =
      collect_results_with_params(session, kOwn, {ParamValue(std::in_place_type<std::string>, std::string("plain"))});
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(own_names(session), "1");

  ASSERT_TRUE(collect_results(session, "DEALLOCATE ALL"));
  Result<std::string> lost = own_answer(session, "lost");
  ASSERT_FALSE(lost) << "a name the server lost can't run";
  Result<std::string> again = own_answer(session, "again");
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, "again!");
  EXPECT_EQ(own_names(session), "1");

  // Another connection holds no name of this one's.
  std::unique_ptr<SqlDriver> other = connect();
  ASSERT_TRUE(other);
  auto other_session = other->open_session();
  ASSERT_TRUE(other_session) << other_session.error().message;
  EXPECT_EQ(own_names(**other_session), "0");
  Result<std::string> there = own_answer(**other_session, "there");
  ASSERT_TRUE(there) << there.error().message;
  EXPECT_EQ(*there, "there!");
  EXPECT_EQ(own_names(**other_session), "1");
}

}  // namespace
}  // namespace pelmar::test
