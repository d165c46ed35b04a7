// Statement parameters: the placeholders of a text found the way the
// engine's lexer would find them, refused when the server settings could
// make them ambiguous, and the statement rewritten into the placeholder
// form its client binds (? on MySQL and SQLite, $n on PostgreSQL, @Pn on
// SQL Server) with the values in binding order. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/app_error.hpp"
#include "params/param_value.hpp"

namespace pelmar {

enum class Engine;
struct ParamInput;

// One placeholder occurrence. Names: "?1", "?2", ... for question marks in
// text order; "$n" for PostgreSQL numbers ("$01" is "$1"); the bare name
// for :name and @name.
struct Placeholder {
  std::string name;
  std::size_t start = 0;  // byte offset of its first character
  std::size_t end = 0;    // just after it

  bool operator==(const Placeholder&) const = default;
};

struct BoundStatement {
  std::string sql;
  std::vector<ParamValue> values;

  bool operator==(const BoundStatement&) const = default;
};

// SQL Server: the variables the batch declares (lower case, without "@"),
// and whether the batch defines a procedure, function or trigger.
struct BatchVariables {
  std::set<std::string> declared;
  bool is_module_definition = false;
};

// The placeholders found with one code mask of the text.
std::vector<Placeholder> find_placeholders(std::string_view sql, Engine engine, std::span<const std::uint8_t> mask);

BatchVariables scan_batch_variables(std::string_view sql, std::span<const std::uint8_t> mask);

// The placeholders when every lexical reading of the engine finds the same.
Result<std::vector<Placeholder>> params_locatable(std::string_view sql, Engine engine);

// The rewritten statement and its values; fails whole with the first error.
Result<BoundStatement> bind_params(std::string_view sql, Engine engine, const std::vector<ParamInput>& params);

}  // namespace pelmar
