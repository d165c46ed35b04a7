/*
 * Labels a proposed statement by its class, but as ddl when the read-only guard objects to its
 * words.
 */
#include "gate/readonly/statement_label.hpp"

#include "gate/readonly/read_only_guard.hpp"
#include "sql_text/statement_analysis.hpp"

namespace pelmar {

std::string_view check_proposed_statement(Engine engine, std::string_view sql) {
  const StatementAnalysis analysis = analyse_statement(sql, engine);
  // SELECT nextval('s') on PostgreSQL is labelled ddl, whatever class the analysis gives it.
  if (refused_constructs(analysis) || read_only_escape(analysis)) return statement_class_name(StatementClass::ddl);
  return statement_class_name(analysis.code.statement_class);
}

AppError verify_sql_error(std::string_view message) { return AppError::query("verify_sql: " + std::string(message)); }

}  // namespace pelmar
