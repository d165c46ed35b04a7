// The label the assistant's propose_sql tool puts on a proposed statement,
// and the error of its verification query.
#pragma once

#include <string>
#include <string_view>

#include "errors/app_error.hpp"

namespace pelmar {

enum class Engine;

// "read", "write", "delete" or "ddl"; a refused construct or a switch back
// to read-write makes it "ddl" whatever the class.
std::string_view check_proposed_statement(Engine engine, std::string_view sql);

// Kind queryError: "verify_sql: {message}".
AppError verify_sql_error(std::string_view message);

}  // namespace pelmar
