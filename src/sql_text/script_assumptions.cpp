#include "sql_text/script_assumptions.hpp"

#include "records/catalog_details.hpp"
#include "sql_text/quoting.hpp"

namespace pelmar {

namespace {

std::string pg_assumption_lines(const ScriptAssumptions& assumptions) {
  std::string lines = "SET client_encoding = 'UTF8';\n";
  // Every literal is written with backslashes as plain characters, binary
  // as '\x…'; escape-reading sessions would turn \x4142 into A42.
  lines += "SET standard_conforming_strings = on;\n";
  lines += "SET DateStyle = '" + std::string(kPgDateStyleOutput) + ", MDY';\n";
  lines += "SET IntervalStyle = '" + std::string(kPgIntervalStyle) + "';\n";
  lines += "SET TimeZone = 'UTC';\n";
  if (assumptions.pg_search_path) {
    // An empty path is written as '' (nothing unqualified resolves but the catalog).
    std::string path;
    for (const std::string& schema : *assumptions.pg_search_path)
      path += (path.empty() ? "" : ", ") + quote_ident_double(schema);
    lines += "SET search_path = " + (path.empty() ? std::string("''") : path) + ";\n";
  }
  return lines + "\n";
}

// The script's literals escape with backslashes (a view's text as the
// server prints it too), its TIMESTAMP values are UTC, a key 0 of an
// AUTO_INCREMENT column is the row's own, a value the server would change
// is refused, and a TIMESTAMP column gets only the NULL and default its
// table declares (the old defaults make a NOT NULL one stamp every insert
// and update).
std::string mysql_assumption_lines() {
  return "SET NAMES utf8mb4;\n"
         "SET time_zone = '+00:00';\n"
         "SET SESSION sql_mode = '" +
         std::string(kMysqlScriptSqlMode) +
         "';\n"
         "SET SESSION explicit_defaults_for_timestamp = 1;\n\n";
}

}  // namespace

std::string script_assumption_lines(SqlEngine engine, const ScriptAssumptions& assumptions) {
  switch (engine) {
    case SqlEngine::postgres: return pg_assumption_lines(assumptions);
    case SqlEngine::mysql: return mysql_assumption_lines();
    case SqlEngine::sqlite:
    case SqlEngine::mssql: return {};
  }
  return {};
}

const std::vector<std::string>& pg_text_form_statements() {
  static const std::vector<std::string> statements{
      // Keeps the order part (MDY, DMY, YMD) the server, database or role chose.
      "SELECT pg_catalog.set_config('DateStyle', '" + std::string(kPgDateStyleOutput) +
          ", ' || pg_catalog.split_part(pg_catalog.current_setting('DateStyle'), ', ', 2), false)",
      "SET IntervalStyle = '" + std::string(kPgIntervalStyle) + "'",
      // Shortest exact floats on every server version a float is read as text from.
      "SET extra_float_digits = 3",
      "SET bytea_output = 'hex'",
      "SET standard_conforming_strings = on",
  };
  return statements;
}

}  // namespace pelmar
