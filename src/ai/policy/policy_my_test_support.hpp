// What the MariaDB policy tests share: connecting, running a fixture
// statement, and counting a text's runs in the server's general log, the
// proof that a refused statement never reached the server.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "drivers/mod/driver.hpp"
#include "drivers/mod/result_stream.hpp"
#include "drivers/mysql/my_connect.hpp"
#include "records/query_records.hpp"

namespace pelmar::policy_my_test {

inline std::shared_ptr<SqlDriver> must_connect(ConnectParams params) {
  auto driver = connect_mysql(params);
  EXPECT_TRUE(driver) << (driver ? "" : driver.error().message);
  return driver ? std::shared_ptr<SqlDriver>(std::move(*driver)) : nullptr;
}

inline void must_execute(SqlDriver& driver, std::string_view sql) {
  auto done = driver.execute(sql);
  ASSERT_TRUE(done) << sql << ": " << done.error().message;
}

inline std::string hex_of(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char byte : text) {
    out += kDigits[static_cast<unsigned char>(byte) >> 4];
    out += kDigits[static_cast<unsigned char>(byte) & 0xF];
  }
  return out;
}

// The general log's entries of this text, from any session.
inline std::int64_t logged_runs(SqlDriver& admin, std::string_view sql) {
  auto session = admin.open_session();
  EXPECT_TRUE(session);
  if (!session) return -1;
  auto page =
      collect_results(**session, "SELECT COUNT(*) FROM mysql.general_log WHERE argument = X'" + hex_of(sql) + "'");
  EXPECT_TRUE(page) << page.error().message;
  return page && !page->rows.empty() ? page->rows[0][0].get<std::int64_t>() : -1;
}

}  // namespace pelmar::policy_my_test
