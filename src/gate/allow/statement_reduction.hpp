// Statement text reduction: SQL written by somebody else (other sessions'
// statements, history, plan expressions, tool results) is shown to agents
// only as its structure: literals become "?", names the connection's agent
// view does not know become "<id>", comments vanish, and only a fixed SQL
// vocabulary and the known names survive. A text that cannot be taken
// apart safely is not shown at all. Pure functions.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace pelmar {

enum class Engine;

inline constexpr std::string_view kQueryTextWithheld = "[query text withheld]";
inline constexpr std::size_t kMaxStatementChars = 4000;

// Lower-case names (tables, views, their schemas and columns) an agent may see.
using KnownNames = std::unordered_set<std::string>;

struct StatementToken {
  enum class Kind : std::uint8_t {
    space,
    string_literal,
    number,
    parameter,
    quoted_identifier,
    unicode_quoted_identifier,
    word,
    punctuation
  };
  Kind kind = Kind::space;
  std::string text;    // parameter, quoted identifier (inner, as written), word, punctuation
  char32_t close = 0;  // the closing quote of a quoted identifier
  bool operator==(const StatementToken&) const = default;
};

struct StatementTokens {
  std::vector<StatementToken> tokens;
  bool over_limit = false;  // more than kMaxStatementChars characters; only those were read
};

// None when the text cannot be tokenized (a version comment on MySQL, an
// unterminated quote or comment, a character outside the rules).
std::optional<StatementTokens> tokenize_statement(std::string_view text, Engine engine);
// The tokens of the longest readable prefix; for finding table references,
// never for showing text.
std::vector<StatementToken> tokenize_statement_lenient(std::string_view text, Engine engine);

std::optional<std::string> reduce_statement_text(std::string_view text, Engine engine, const KnownNames& known);

// The text of a string after the caller's agent view (people's text rules).
using AgentView = std::function<std::string(std::string_view text)>;

// The value with every non-empty string under the key "sql" reduced (or
// withheld), and then every string passed through `agent_view`.
nlohmann::json withheld_statement_text(const nlohmann::json& value, const std::optional<std::string>& key,
                                       const AgentView& agent_view, Engine engine, const KnownNames& known);

}  // namespace pelmar
