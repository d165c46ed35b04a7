// libFuzzer target: every guard check must take any bytes without a crash,
// and no statement the scan accepts may hold a second statement by the
// program's own statement splitter, whichever way the engine reads it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ddl/guard/guard.hpp"
#include "records/catalog_details.hpp"
#include "records/connection_config.hpp"
#include "records/table_identity.hpp"
#include "sql_text/statement_analysis.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

pelmar::Engine engine_of(pelmar::SqlEngine engine) {
  switch (engine) {
    case pelmar::SqlEngine::mysql: return pelmar::Engine::mysql;
    case pelmar::SqlEngine::postgres: return pelmar::Engine::postgres;
    case pelmar::SqlEngine::sqlite: return pelmar::Engine::sqlite;
    case pelmar::SqlEngine::mssql: return pelmar::Engine::mssql;
  }
  return pelmar::Engine::sqlite;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelmar;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  DbObject view;
  view.name = "v";
  for (SqlEngine engine : {SqlEngine::mysql, SqlEngine::postgres, SqlEngine::sqlite, SqlEngine::mssql}) {
    // The statements as the guard cut and trimmed them (Unicode white space
    // around a statement is no statement of its own).
    if (auto single = guard_scan_statements(text, engine, false)) {
      check(single->size() <= 1);
      for (const std::string& statement : *single) check(count_statements(statement, engine_of(engine)) <= 1);
    }
    if (auto split = guard_scan_statements(text, engine, true)) {
      for (const std::string& statement : *split) {
        check(!guard_single_statement(statement, engine));
        check(count_statements(statement, engine_of(engine)) <= 1);
      }
    }
    if (auto tokens = guard_tokenize(text, engine)) {
      for (const GuardToken& token : tokens->tokens)
        check(token.start < token.end && token.end <= tokens->chars.size());
      (void)check_expression_tokens(tokens->tokens);
    }
    (void)check_expression(text, engine);
    (void)check_index_condition(text, engine);
    (void)check_column_type(text, engine);
    (void)check_default_value(text, engine);
    (void)check_column_attributes(text, engine);
    (void)check_view_definition(text, view, engine);
  }
  (void)is_fully_parenthesized(text);
  check(manual_review_comment(text, text).find('\n') == std::string::npos);
  (void)parse_fk_action(text);
  return 0;
}
