// The pieces of a PostgreSQL plan (EXPLAIN (VERBOSE, FORMAT JSON)) that the
// engine-side checks read: the keys whose values are deparsed expressions,
// and those expressions cut into tokens. The deparser writes keywords in
// upper case and names in lower case or double quotes, which is what lets a
// token tell a call from a construct.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace pelmar::plan_expression {

// The characters PostgreSQL builds operator names from.
inline constexpr std::string_view kOperatorChars = "+-*/<>=~!@#%^&|`?";

// The plan keys that hold expressions.
inline constexpr auto kExpressionKeys = std::to_array<std::string_view>({
    "Output",          "Filter",        "Join Filter",
    "Hash Cond",       "Merge Cond",    "Index Cond",
    "Recheck Cond",    "Order By",      "Sort Key",
    "Presorted Key",   "Group Key",     "One-Time Filter",
    "TID Cond",        "Function Call", "Table Function Call",
    "Cache Key",       "Run Condition", "Sampling Parameters",
    "Repeatable Seed", "Hash Key",
});

enum class Kind { word, quoted, op, cast, punct, literal, number };

struct Token {
  Kind kind;
  std::string text;  // a quoted name or literal without its quotes
};

// A deparsed expression split into tokens; none when it holds a character
// no deparsed expression has, or leaves a quote open.
std::optional<std::vector<Token>> tokenize(std::string_view text);

bool is_punct(const std::vector<Token>& tokens, std::size_t index, char character);
bool is_name(const std::vector<Token>& tokens, std::size_t index);
// A word with an upper-case letter is a keyword: names are lower-case or quoted.
bool is_keyword(const Token& token);

// The index after the type name that follows "::" at `index`.
std::size_t skip_type(const std::vector<Token>& tokens, std::size_t index);

}  // namespace pelmar::plan_expression

namespace pelmar {

// A name as the plan shows it; `schema` is empty when it is unqualified.
struct PlanName {
  std::string schema;
  std::string name;
  bool operator==(const PlanName&) const = default;
};

// A column of a relation a scan of the plan reads; `schema` is empty when
// the plan doesn't name it.
struct PlanColumn {
  std::string schema;
  std::string relation;
  std::string column;
  bool operator==(const PlanColumn&) const = default;
};

// One argument of a call: the types a number or a cast gives it, or the
// column it reads, of each relation its alias may stand for (the parts of
// a partitioned or inherited table: the table's columns have its types).
struct PlanArgument {
  std::set<std::string> types;
  std::vector<PlanColumn> columns;  // empty when `types` tells
  bool operator==(const PlanArgument&) const = default;
};

// A call the plan writes without a schema, with its arguments; none when
// the plan doesn't tell what each is.
struct PlanCallArguments {
  std::string name;
  std::optional<std::vector<PlanArgument>> arguments;
  bool operator==(const PlanCallArguments&) const = default;
};

// Everything a plan shows being called: functions, operators and the types
// of its explicit casts (whose casts and domain checks call functions too),
// and what each call without a schema is given. Each once, in plan order.
struct PlanCalls {
  std::vector<PlanName> functions;
  std::vector<std::string> operators;
  std::vector<PlanName> types;
  std::vector<PlanCallArguments> unqualified;
};

// The calls of an EXPLAIN (VERBOSE, FORMAT JSON) document; none when the
// plan has a shape or an expression this reading does not know.
std::optional<PlanCalls> plan_calls(const nlohmann::json& explained);

}  // namespace pelmar
