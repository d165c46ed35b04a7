/*
 * Labels a proposed SQL statement with its class name for one engine, and wraps a verification
 * failure as a query error.
 */
#include "readonly/statement_label.hpp"

#include "readonly/read_only_guard.hpp"
#include "sql_text/statement_class.hpp"

namespace pelmar {

std::string_view check_proposed_statement(Engine engine, std::string_view sql) {
  const StatementClass found = classify_sql(sql, engine);
  // A hit in either check outranks whatever classify_sql found.
  if (refused_constructs(sql, engine) || read_only_escape(sql, engine))
    return statement_class_name(StatementClass::ddl);
  return statement_class_name(found);
}

AppError verify_sql_error(std::string_view message) { return AppError::query("verify_sql: " + std::string(message)); }

}  // namespace pelmar
