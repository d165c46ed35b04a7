// Foreign tables of a PostgreSQL test database over itself, for the tests of
// every path that must not read them: far_deleting reads a view whose routine
// deletes a row of victims through a second connection, and
// customer_contacts's label is the (hidden) email of contacts.
#pragma once

#include <string>
#include <vector>

#include "sql_text/quoting.hpp"
#include "support/pg_login.hpp"

namespace pelmar::test {

inline std::vector<std::string> foreign_tables_fixture(const PgLogin& login) {
  const std::string loopback = loopback_conninfo(login);
  return {
      "CREATE EXTENSION IF NOT EXISTS dblink",
      "CREATE EXTENSION IF NOT EXISTS postgres_fdw",
      "CREATE TABLE victims (id int PRIMARY KEY)",
      "INSERT INTO victims VALUES (1), (2), (3)",
      "CREATE TABLE contacts (id int, label text, email text)",
      "INSERT INTO contacts VALUES (1, 'Bob', 'bob.hidden@example.test')",
      // postgres_fdw's sessions search pg_catalog only.
      "CREATE FUNCTION remote_delete() RETURNS int LANGUAGE plpgsql SET search_path = public AS $$ BEGIN "
      "PERFORM dblink_exec(" +
          postgres_string_literal(loopback) + ", 'DELETE FROM victims WHERE id = 1'); RETURN 1; END $$",
      "CREATE VIEW deleting AS SELECT remote_delete() AS done",
      "CREATE SERVER loop FOREIGN DATA WRAPPER postgres_fdw OPTIONS (host " + postgres_string_literal(login.host) +
          ", port " + postgres_string_literal(std::to_string(login.port)) + ", dbname " +
          postgres_string_literal(login.database) + ")",
      "CREATE USER MAPPING FOR CURRENT_USER SERVER loop OPTIONS (user " + postgres_string_literal(login.user) +
          ", password " + postgres_string_literal(login.password) + ")",
      "CREATE FOREIGN TABLE far_deleting (done int) SERVER loop OPTIONS (table_name 'deleting')",
      "CREATE FOREIGN TABLE customer_contacts (id int, label text OPTIONS (column_name 'email')) SERVER loop "
      "OPTIONS (table_name 'contacts')",
  };
}

}  // namespace pelmar::test
