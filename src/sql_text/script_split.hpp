// Cutting a script into the statements a server is sent one by one, over
// the lexical pass of statement_scan.hpp (so quotes and comments are read
// as the guards read them): MySQL's DELIMITER lines, SQL Server's GO
// batches, and trigger bodies whose BEGIN ... END holds semicolons. Pure:
// any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pelmar {

enum class Engine;
enum class SqlEngine;

// The statements in order, each trimmed of surrounding white space and
// without its delimiter; pieces of only white space and comments are
// dropped. On SQL Server a line holding GO ends a batch ("GO n" repeats it
// n times) and ";" does not cut. Redis reads as SQLite. Never fails.
std::vector<std::string> split_sql_statements(std::string_view text, Engine engine);
std::vector<std::string> split_sql_statements(std::string_view text, SqlEngine engine);
// Whether split_sql_statements would find fewer than two statements, told
// without cutting where the engine ends a statement only at a semicolon and
// the text holds none.
bool at_most_one_statement(std::string_view text, Engine engine);

// The engine refuses the statement inside a transaction block (VACUUM, CREATE
// INDEX CONCURRENTLY, CREATE DATABASE, ...), judged by its leading words.
bool cannot_run_in_transaction(std::string_view statement, SqlEngine engine);
// The statement on one line: its words joined by single spaces, cut to 200
// characters with "…" after.
std::string statement_preview(std::string_view statement);

}  // namespace pelmar
