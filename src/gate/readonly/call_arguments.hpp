// PostgreSQL: what a plan's call is given, told apart from what a routine
// of the database's own takes, so that a built-in's call is not taken for
// a routine that merely shares its name. Types are named as format_type
// names them.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "gate/readonly/plan_expression.hpp"

namespace pelmar {

// The parameters of a routine of the database's own.
struct RoutineParameters {
  std::vector<std::string> types;
  std::size_t defaults = 0;
  // Variadic, or a parameter of a pseudo, domain, composite or array type:
  // what it accepts isn't told by the type names alone.
  bool loose = false;
};

// "defaults|loose|type|type…" as the catalog reads write it; none when
// unreadable.
std::optional<RoutineParameters> routine_parameters_of(std::string_view text);

// A type whose plan name and format_type name are the same words.
bool is_plain_type(std::string_view type);

// One argument of a call as the plan writes it: the types a number or a
// cast gives it, or the column it reads (of the relation of `alias`, or of
// the node's own when none).
struct ArgumentSource {
  std::set<std::string> types;
  std::optional<std::string> alias;
  std::string column;  // empty when `types` tells
};

// One operand in tokens [begin, end): a number, a cast of one operand to a
// plain type or a column; none when it is anything else.
std::optional<ArgumentSource> operand_source(const std::vector<plan_expression::Token>& tokens, std::size_t begin,
                                             std::size_t end);

// The arguments of the call whose "(" is at `open`; none when one is
// anything else than a number, a cast of one operand to a plain type or a
// column, or the call doesn't close.
std::optional<std::vector<ArgumentSource>> call_arguments(const std::vector<plan_expression::Token>& tokens,
                                                          std::size_t open);

// Whether a routine of these parameters may take arguments of these types
// (each the types it may have), `implicit_casts` holding "source>target".
bool may_take(const RoutineParameters& parameters, const std::vector<std::set<std::string>>& arguments,
              const std::set<std::string>& implicit_casts);

}  // namespace pelmar
