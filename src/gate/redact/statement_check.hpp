// The hidden-column statement check: a SQL text that the assistant or an
// outside agent wants to run is accepted or refused, never rewritten. It
// refuses whatever could reach a hidden column (the name anywhere, `*`,
// sources that expose stored values, whole-row values, views and routines
// that read hidden columns, constructs it cannot analyse on a table with
// hidden columns) and follows the views a text names through their
// definitions.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/app_error.hpp"
#include "gate/readonly/plan_expression.hpp"
#include "gate/redact/policy_catalog.hpp"

namespace pelmar {

enum class Engine;

struct RedactionPolicy;
struct StatementAnalysis;

inline constexpr std::string_view kOperatorChars = plan_expression::kOperatorChars;

struct PolicyToken {
  std::string text;  // lower-cased; one character for punctuation
  bool word = false;
  bool quoted = false;
  bool joined = false;  // written right after the token before, with no space
};

std::vector<PolicyToken> tokenize_for_policy(std::string_view text);
// Runs of [a-z0-9_$] of the lower-cased text, the word tokens and the runs
// inside them, sorted by bytes.
std::vector<std::string> statement_word_set(std::string_view text, const std::vector<PolicyToken>& tokens);
bool is_bare_keyword_in(const PolicyToken* token, std::span<const std::string_view> keywords);
inline bool is_bare_keyword_in(const PolicyToken* token, std::initializer_list<std::string_view> keywords) {
  return is_bare_keyword_in(token, std::span<const std::string_view>(keywords.begin(), keywords.size()));
}

AppError hidden_table_rule_error(std::string_view table, std::string_view why);

// The verdicts of view definitions of one PolicyCache: false while a view
// is being examined, then its final verdict. The mutex is held for one
// lookup or one store, never while a definition is read or checked.
class ViewVerdicts {
 public:
  std::optional<bool> find(const std::string& view) const;
  void store(const std::string& view, bool safe);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, bool> verdicts_;  // guarded by mutex_
};

// A view's definition read under the caller's time limit; nothing when the
// read failed, ran out of time or gave no definition.
using ViewDefinitionReader = std::function<std::optional<std::string>(const ViewEntry& view)>;

// What one check reads; all borrowed for the call.
struct StatementCheckContext {
  const RedactionPolicy& policy;
  const PolicyCatalog& catalog;
  ViewVerdicts& verdicts;
  const ViewDefinitionReader& read_definition;
  // Whole-row words that are judged by what their arguments read here (the
  // plan's columns on PostgreSQL, the prepared columns on SQLite; on MariaDB
  // their arguments are named values, never a row): builders of named values.
  std::span<const std::string_view> argument_builders = {};
  // The engine whose lexing tells string literals from code; none reads the
  // text as every engine would.
  std::optional<Engine> engine = std::nullopt;
  // The analysis of the checked text for `engine`, whose readings the check
  // takes instead of scanning the text again; none scans.
  const StatementAnalysis* analysis = nullptr;
};

// The builders of named values the engine judges by their arguments.
std::span<const std::string_view> argument_builders_of(Engine engine);

// True when the text names a table with hidden columns (and passed its
// rules); a refusal is a queryError addressed to the agent.
Result<bool> check_hidden_columns_sql(const StatementCheckContext& context, std::string_view sql,
                                      const std::optional<std::string>& excluded = std::nullopt, int depth = 0);

}  // namespace pelmar
