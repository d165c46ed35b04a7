#include "gate/redact/catalog_text_check.hpp"

#include <gtest/gtest.h>

#include "gate/redact/statement_check.hpp"

namespace pelmar {
namespace {

std::optional<AppError> refusal_of(std::string_view sql) {
  const std::vector<PolicyToken> tokens = tokenize_for_policy(sql);
  return catalog_text_refusal(tokens, statement_word_set(sql, tokens));
}

TEST(CatalogTextCheck, WhatASchemaTextReadLooksLike) {
  struct Case {
    std::string_view sql;
    std::string_view named;  // empty: the statement passes
  };
  const Case cases[] = {
      {"SELECT id, name FROM customers", ""},
      {"SHOW TABLES", ""},
      {"SHOW FULL TABLES", ""},
      {"SHOW CREATE TABLE customers", "SHOW"},
      {"SHOW INDEX FROM customers", "SHOW"},
      {"SHOW FULL COLUMNS FROM customers", "SHOW"},
      {"DESC customers", "DESCRIBE"},
      {"SELECT character_set_name FROM information_schema.character_sets", ""},
      {"SELECT column_default FROM information_schema.columns", "information_schema.columns"},
      {"SELECT check_clause FROM `information_schema`.`check_constraints`", "information_schema.check_constraints"},
      // The schema's name only inside a literal still counts.
      {"SELECT 'information_schema.columns'", "information_schema.columns"},
      {"SELECT body FROM mysql.proc", "mysql.proc"},
      {"SELECT sql FROM sqlite_master", "sqlite_master"},
      {"SELECT dflt_value FROM pragma_table_info('customers')", "pragma_table_info"},
      {"SELECT name FROM pragma_table_list", ""},
      {"SELECT adbin::text FROM pg_attrdef", "pg_attrdef"},
      {"SELECT indexname FROM pg_indexes", "pg_indexes"},
      {"SELECT 16390::regclass", "regclass"},
      {"SELECT nspname FROM pg_namespace", ""},
  };
  for (const Case& test : cases) {
    const std::optional<AppError> refused = refusal_of(test.sql);
    if (test.named.empty()) {
      EXPECT_FALSE(refused) << test.sql << ": " << refused->message;
      continue;
    }
    ASSERT_TRUE(refused) << test.sql;
    EXPECT_TRUE(refused->message.starts_with("\u201c" + std::string(test.named) + "\u201d"))
        << test.sql << ": " << refused->message;
    EXPECT_NE(refused->message.find("describe_table"), std::string::npos);
  }
}

TEST(CatalogTextCheck, ThePlanMayReadOnlyListedCatalogColumns) {
  EXPECT_TRUE(is_readable_postgres_catalog_column("pg_class", "reltuples"));
  EXPECT_FALSE(is_readable_postgres_catalog_column("pg_class", "relname"));  // index names
  EXPECT_FALSE(is_readable_postgres_catalog_column("pg_attribute", "attmissingval"));
  EXPECT_FALSE(is_readable_postgres_catalog("pg_attrdef"));
  EXPECT_FALSE(is_readable_postgres_catalog("pg_some_future_catalog"));
  EXPECT_TRUE(is_postgres_name_type("regclass"));
}

}  // namespace
}  // namespace pelmar
