// The database the catalog tests read, with the fixture schema: dropped and
// re-created by the first test process after the fixture changed, then
// shared by every later one (the tests only read it).
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "drivers/postgres/pg_client.hpp"
#include "records/record_io.hpp"

namespace pelmar {

// Failures show records as their JSON text.
template <class T>
requires requires { T::record_fields(); }
void PrintTo(const T& value, std::ostream* out) {
  auto text = record::to_compact_json(value);
  *out << (text ? *text : "<record not writable: " + text.error() + ">");
}

}  // namespace pelmar

namespace pelmar::test {

// "pelmar_pgcat_test".
std::string pgcat_database();
// "pelmar_pgcat_<kind>": the roles "reader" (SELECT on sales.customers,
// SELECT (id) on sales.orders, owner of crm.reader_notes), "blind" (no
// SELECT on pg_class; SELECT on sales.order_totals, measurements and
// remote_items) and "outsider" (no CONNECT on the test database).
std::string pgcat_role(std::string_view kind);

// Connects to `database` as the server's superuser or, with a role name, as
// that role; fails the test when the connection can't be made.
std::unique_ptr<PostgresConnection> pgcat_connect(const std::string& database, const std::string& role = {});

// Runs a text through the simple protocol; a failure fails the test.
void run_sql(PostgresConnection& connection, std::string_view sql);

// A test connected as the superuser to the test database.
class PgCatalogTest : public ::testing::Test {
 protected:
  void SetUp() override;
  PostgresConnection& db() { return *connection_; }

 private:
  std::unique_ptr<PostgresConnection> connection_;
};

}  // namespace pelmar::test
