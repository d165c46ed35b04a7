// The two catalog reads of a data-map build: every column of every table
// and view, and every declared foreign key, each one statement for the
// whole database or for the tables a capped map keeps (never table by
// table), run on a session that is already inside a read-only transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "errors/app_error.hpp"
#include "records/connection_config.hpp"
#include "records/table_identity.hpp"

namespace pelmar {

class SqlSession;
struct TableDetails;

struct CatalogColumn {
  std::optional<std::string> schema;  // none on MySQL/MariaDB and SQLite
  std::string table;
  std::string column;
  std::string data_type;
  std::int64_t pk_position = 0;  // 1-based; MySQL/MariaDB give 1 to every key column
  bool unique_alone = false;     // alone under a unique index (PostgreSQL, MySQL/MariaDB)
  bool operator==(const CatalogColumn&) const = default;
};

struct CatalogForeignKey {
  std::string name;  // empty on SQLite
  std::optional<std::string> schema;
  std::string table;
  std::vector<std::string> columns;
  std::optional<std::string> ref_schema;
  std::string ref_table;
  std::vector<std::string> ref_columns;  // paired with `columns` by position
  // PostgreSQL: the key is declared on (or references) a partition, and `table`
  // (`ref_table`) names its partitioned root.
  bool from_partition = false;
  bool to_partition = false;
  bool operator==(const CatalogForeignKey&) const = default;
};

// With `kept`, PostgreSQL, MySQL/MariaDB and SQLite read the columns of those tables only.
Result<std::vector<CatalogColumn>> read_catalog_columns(SqlSession& session, Engine engine,
                                                        const std::vector<TableInfo>* kept = nullptr);
// The same, each column handed to `take` as it arrives, none kept here.
Result<void> read_catalog_columns(SqlSession& session, Engine engine, const std::vector<TableInfo>* kept,
                                  const std::function<void(CatalogColumn&&)>& take);
// `known_tables` resolves SQLite keys that name no parent columns; with
// `only_known`, PostgreSQL, MySQL/MariaDB and SQLite read the keys declared
// on those tables only.
Result<std::vector<CatalogForeignKey>> read_foreign_keys(SqlSession& session, Engine engine,
                                                         const std::vector<TableInfo>& known_tables,
                                                         bool only_known = false);

// Row and size estimates of the kept tables only (PostgreSQL, MySQL/MariaDB):
// a PostgreSQL relation's size waits for a lock on it, so a table the map
// leaves out never stalls the build, and a kept one that is locked ends the
// read after a short wait that names the lock.
Result<std::vector<TableDetails>> read_kept_estimates(SqlSession& session, Engine engine,
                                                      const std::vector<TableInfo>& kept);

// A JSON array of strings held in a text cell; anything else gives an empty list.
std::vector<std::string> json_as_text_list(const nlohmann::json& cell);
void push_or_extend_fk(std::vector<CatalogForeignKey>& keys, bool starts_new_key, CatalogForeignKey record);

}  // namespace pelmar
