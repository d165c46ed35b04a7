// EXPLAIN texts as users type them, with or without the keyword, with a
// parenthesised option list or bare ANALYZE / VERBOSE words. Pure text
// functions; words compare after ASCII lower-casing, white space is Unicode
// white space.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "errors/app_error.hpp"

namespace pelmar {

struct ExplainOption {
  std::string name;   // lower case
  std::string value;  // as typed, or "true" for an option written without one
  bool operator==(const ExplainOption&) const = default;
};

struct ExplainRequest {
  std::vector<ExplainOption> options;  // in the order written
  std::string statement;               // trimmed, no trailing ";", never empty
  bool operator==(const ExplainRequest&) const = default;
};

// The text without a leading EXPLAIN keyword (one followed by white space,
// "(" or nothing), leading white space removed either way.
std::string strip_explain_keyword(std::string_view text);

Result<ExplainRequest> parse_explain_options(std::string_view text);

// Some option of this name whose value is empty or anything but 0, off and
// false (in any letter case).
bool explain_option_on(const std::vector<ExplainOption>& options, std::string_view name);
// explain_option_on for analyze or analyse.
bool explain_has_analyze(const std::vector<ExplainOption>& options);

// Trimmed, every trailing ";" removed, then trailing white space removed: the
// statement an EXPLAIN text explains.
std::string_view explain_statement_body(std::string_view text);

// "EXPLAIN (FORMAT JSON, ..., COSTS TRUE) statement": FORMAT JSON first and
// COSTS TRUE last unless the user gave their own.
Result<std::string> build_explain(std::string_view text);

}  // namespace pelmar
