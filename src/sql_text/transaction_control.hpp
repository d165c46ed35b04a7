// What one piece of proposed SQL holds, asked of every lexical reading of
// its engine: the transaction-control word a guarded run must not meet, and
// every risk class of its statements. Pure functions, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql_text/statement_class.hpp"

namespace pelmar {

// The first transaction-control word in reading, statement and word order,
// lower case ("begin", "commit", "prepare", "autocommit", "save", ...), or
// nothing. Outside SQL Server only a statement's first word counts (and on
// MySQL "autocommit" anywhere); on SQL Server every word does, "begin" only
// before "tran", "transaction" or "distributed", so a BEGIN TRY block is not.
std::optional<std::string> is_transaction_control(std::string_view text, Engine engine);

// The distinct classes (read to ddl) of all statements of every reading,
// ascending; a reading the lexical pass can't trust adds ddl.
std::vector<StatementClass> statement_classes(std::string_view text, Engine engine);

}  // namespace pelmar
