/*
 * Lets overlapping tests share a MariaDB server's general log by keeping one table row per open
 * window. Opening adds a row and turns the log on; closing deletes the row and sets the log by
 * whether rows remain. Both run their statements on one session, because the named lock that keeps
 * the two from interleaving belongs to the session that took it.
 */
#include "support/my_general_log.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "drivers/mod/driver.hpp"
#include "drivers/mod/result_stream.hpp"

namespace pelmar::test {
namespace {

// The statements on one session of `admin`, in order; the value the last
// one answers.
std::string on_one_session(SqlDriver& admin, const std::vector<std::string>& statements) {
  auto session = admin.open_session();
  EXPECT_TRUE(session) << session.error().message;
  if (!session) return {};
  std::string last;
  for (const std::string& statement : statements) {
    Result<RowsPage> page = collect_results(**session, statement);
    EXPECT_TRUE(page) << statement << ": " << page.error().message;
    if (!page) return {};
    // Statements without rows leave the last answer as it was, and only a string counts, hence the
    // CAST of the time to CHAR.
    if (!page->rows.empty() && !page->rows[0].empty() && page->rows[0][0].is_string())
      last = page->rows[0][0].get<std::string>();
  }
  return last;
}

}  // namespace

std::string open_general_log_window(SqlDriver& admin, const std::string& tag) {
  return on_one_session(
      admin, {"DO GET_LOCK('pelmar_general_log', 60)",
              "CREATE TABLE IF NOT EXISTS mysql.pelmar_log_windows (tag VARCHAR(100) PRIMARY KEY)",
              "INSERT INTO mysql.pelmar_log_windows VALUES ('" + tag + "')", "SET GLOBAL log_output = 'TABLE'",
              "SET GLOBAL general_log = 1", "DO RELEASE_LOCK('pelmar_general_log')", "SELECT CAST(NOW(6) AS CHAR)"});
}

// With windows a and b open, closing a leaves one row and the log on; closing b leaves none and
// sets general_log to 0.
void close_general_log_window(SqlDriver& admin, const std::string& tag) {
  on_one_session(
      admin, {"DO GET_LOCK('pelmar_general_log', 60)", "DELETE FROM mysql.pelmar_log_windows WHERE tag = '" + tag + "'",
              "SET GLOBAL general_log = (SELECT COUNT(*) > 0 FROM mysql.pelmar_log_windows)",
              "DO RELEASE_LOCK('pelmar_general_log')"});
}

}  // namespace pelmar::test
