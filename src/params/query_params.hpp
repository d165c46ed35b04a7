// Statement parameters: the placeholders of a text found the way the
// engine's lexer would find them, refused when the server settings could
// make them ambiguous, and the statement rewritten into the placeholder
// form its client binds (? on MySQL and SQLite, $n on PostgreSQL, @Pn on
// SQL Server) with the values in binding order. Pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "errors/app_error.hpp"
#include "params/param_value.hpp"
#include "sql_text/placeholders.hpp"
#include "sql_text/statement_analysis.hpp"

namespace pelmar {

enum class Engine;
struct ParamInput;

struct BoundStatement {
  std::string sql;
  std::vector<ParamValue> values;
  StatementAnalysis analysis;  // of `sql`, the text that runs

  bool operator==(const BoundStatement&) const = default;
};

// The placeholders when every lexical reading of the engine finds the same.
Result<std::vector<Placeholder>> params_locatable(std::string_view sql, Engine engine);

// The rewritten statement, its values and its analysis; fails whole with the
// first error. `analysis` is the analysis of `sql`.
Result<BoundStatement> bind_params(std::string_view sql, const StatementAnalysis& analysis,
                                   const std::vector<ParamInput>& params);
// The same for a text not analysed yet.
Result<BoundStatement> bind_params(std::string_view sql, Engine engine, const std::vector<ParamInput>& params);

}  // namespace pelmar
