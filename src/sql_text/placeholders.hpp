// Statement parameters as the engine's lexer would find them: :name, @name
// (SQL Server), $n (PostgreSQL) and ? (MySQL, SQLite), in code only (a
// code mask says which bytes are code, statement_scan.hpp). Binding values
// to them is params/query_params.hpp. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelmar {

enum class Engine;

// One placeholder occurrence. Names: "?1", "?2", ... for question marks in
// text order; "$n" for PostgreSQL numbers ("$01" is "$1"); the bare name
// for :name and @name.
struct Placeholder {
  std::string name;
  std::size_t start = 0;  // byte offset of its first character
  std::size_t end = 0;    // just after it

  bool operator==(const Placeholder&) const = default;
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

}  // namespace pelmar
