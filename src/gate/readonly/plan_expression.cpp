/*
 * Turns an EXPLAIN (VERBOSE, FORMAT JSON) document into the functions, operators and cast types
 * its expressions name, plus the arguments of calls written without a schema. plan_calls walks the
 * plan tree twice: collect_aliases maps aliases to scanned relations, then add_node_calls reads
 * the expressions, and needs the finished map because a node near the root can name an alias found
 * below it. Expression text goes through tokenize, and add_expression_calls reads the tokens left
 * to right into one shared PlanCalls. A failure travels up as false, so the caller gets no result
 * rather than a partial one.
 */
#include "gate/readonly/plan_expression.hpp"

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "gate/readonly/call_arguments.hpp"
#include "text/text.hpp"

namespace pelmar::plan_expression {
namespace {

// Type words that continue a type name after "::".
constexpr auto kTypeWords =
    std::to_array<std::string_view>({"varying", "precision", "with", "without", "time", "zone"});

bool is_word_start(char byte) { return is_ascii_letter(byte) || byte == '_'; }

// A quoted token doesn't count, even with the same text: "time" in quotes is a name of its own.
bool is_type_word(const Token& token) {
  return token.kind == Kind::word && std::ranges::find(kTypeWords, token.text) != kTypeWords.end();
}

}  // namespace

// One pass in which every branch consumes at least one byte or returns. `lower((name)::text) =
// 'it''s'` gives lower, (, (, name, ), ::, text, ), = and the literal it's.
std::optional<std::vector<Token>> tokenize(std::string_view text) {
  std::vector<Token> tokens;
  std::size_t at = 0;
  while (at < text.size()) {
    const char byte = text[at];
    if (byte == ' ' || byte == '\n' || byte == '\t') {
      ++at;
    } else if (byte == '\'' || byte == '"') {
      std::string inner;
      ++at;
      while (at < text.size()) {
        // A doubled quote stands for one quote character, so this test has to come before the one
        // for the closing quote; otherwise 'it''s' would end after "it".
        if (text[at] == byte && at + 1 < text.size() && text[at + 1] == byte) {
          inner += byte;
          at += 2;
        } else if (text[at] == byte) {
          break;
        } else {
          inner += text[at++];
        }
      }
      if (at >= text.size()) return std::nullopt;
      ++at;
      // The kind is all that remains of the quotes: a literal is never taken for a name, and a
      // quoted name with upper-case letters is never taken for a keyword.
      tokens.push_back({byte == '\'' ? Kind::literal : Kind::quoted, std::move(inner)});
    } else if (is_word_start(byte)) {
      const std::size_t start = at;
      while (at < text.size() && (is_ascii_word_byte(text[at]) || text[at] == '$')) ++at;
      tokens.push_back({Kind::word, std::string(text.substr(start, at - start))});
    } else if (is_ascii_digit(byte) || byte == '$') {
      // A parameter such as $0 becomes a number token too, so it can't be read as a name.
      const std::size_t start = at++;
      while (at < text.size() && (is_ascii_word_byte(text[at]) || text[at] == '.')) ++at;
      tokens.push_back({Kind::number, std::string(text.substr(start, at - start))});
    } else if (byte == ':' && at + 1 < text.size() && text[at + 1] == ':') {
      // A colon is no operator character here, so a single one matches no branch and the whole
      // text yields none.
      tokens.push_back({Kind::cast, "::"});
      at += 2;
    } else if (kOperatorChars.find(byte) != std::string_view::npos) {
      // Takes the longest run, so `->>` is one operator and not three.
      const std::size_t start = at;
      while (at < text.size() && kOperatorChars.find(text[at]) != std::string_view::npos) ++at;
      tokens.push_back({Kind::op, std::string(text.substr(start, at - start))});
    } else if (std::string_view("().,[]").find(byte) != std::string_view::npos) {
      tokens.push_back({Kind::punct, std::string(1, byte)});
      ++at;
    } else {
      return std::nullopt;
    }
  }
  return tokens;
}

// An index past the end gives false, so callers may look ahead without a bounds check. Reading
// text[0] relies on tokenize giving punct tokens exactly one character.
bool is_punct(const std::vector<Token>& tokens, std::size_t index, char character) {
  return index < tokens.size() && tokens[index].kind == Kind::punct && tokens[index].text[0] == character;
}

// Also true for keywords; a caller that must tell them apart asks is_keyword as well.
bool is_name(const std::vector<Token>& tokens, std::size_t index) {
  return index < tokens.size() && (tokens[index].kind == Kind::word || tokens[index].kind == Kind::quoted);
}

bool is_keyword(const Token& token) {
  return token.kind == Kind::word &&
         std::ranges::any_of(token.text, [](char byte) { return byte >= 'A' && byte <= 'Z'; });
}

// Takes one name, the words that continue it, a modifier in parentheses and any [] pairs. For
// `x::character varying(10)[]` with "::" at 1, it passes the name (3), varying (4), the modifier
// (7) and the brackets (9). A schema-qualified name isn't followed past its first part;
// add_expression_calls makes up for that.
std::size_t skip_type(const std::vector<Token>& tokens, std::size_t index) {
  std::size_t at = index + 1;
  if (is_name(tokens, at)) ++at;
  while (at < tokens.size() && is_type_word(tokens[at])) ++at;
  if (is_punct(tokens, at, '(')) {
    while (at < tokens.size() && !is_punct(tokens, at, ')')) ++at;
    // With no ")" left this ends one past tokens.size(), which is_punct and the caller's loop both
    // accept.
    ++at;
  }
  while (is_punct(tokens, at, '[') && is_punct(tokens, at + 1, ']')) at += 2;
  return at;
}

}  // namespace pelmar::plan_expression

namespace pelmar {
namespace {

using plan_expression::is_name;
using plan_expression::is_punct;
using plan_expression::Kind;
using plan_expression::Token;

// Quoted names keep their case; bare ones are folded by the server already.
std::string name_text(const Token& token) { return token.text; }

// Compares with the whole operator==, so one function called with two different argument lists
// keeps two entries in `unqualified`. The first occurrence fixes the position.
template <class T>
void add_once(std::vector<T>& list, T item) {
  if (std::ranges::find(list, item) == list.end()) list.push_back(std::move(item));
}

// The qualified name that starts at `index`; `index` moves past it.
PlanName read_name(const std::vector<Token>& tokens, std::size_t& index) {
  // The token at `index` must exist and be a name; callers check is_name first.
  PlanName name{"", name_text(tokens[index])};
  ++index;
  while (is_punct(tokens, index, '.') && is_name(tokens, index + 1)) {
    // Each further part shifts the earlier ones left: a.b.c goes from name a to a.b to b.c, so
    // only the last two parts remain.
    name.schema = std::move(name.name);
    name.name = name_text(tokens[index + 1]);
    index += 2;
  }
  return name;
}

// A relation a scan reads, by its schema and name.
struct ScannedRelation {
  std::string schema;
  std::string relation;
};

// What names a call's column arguments: the relation of each alias of the
// plan (none for an alias two scans share or of no relation), and the
// relation of the node the expression belongs to.
struct ExpressionScope {
  // Held by reference: the map belongs to plan_calls and outlives every scope built on it.
  const std::map<std::string, std::optional<ScannedRelation>>& aliases;
  std::optional<ScannedRelation> node;
};

// None for a node without a relation, such as a join or a sort. A missing schema doesn't make it
// none but leaves the schema empty.
std::optional<ScannedRelation> scanned_relation(const nlohmann::json& node) {
  const auto relation = node.find("Relation Name");
  if (relation == node.end() || !relation->is_string()) return std::nullopt;
  const auto schema = node.find("Schema");
  return ScannedRelation{schema != node.end() && schema->is_string() ? schema->get<std::string>() : std::string(),
                         relation->get<std::string>()};
}

// Passes silently over a node that is no object or a "Plans" that is no array, since
// add_node_calls fails on the same shapes later.
void collect_aliases(const nlohmann::json& node, std::map<std::string, std::optional<ScannedRelation>>& aliases) {
  if (!node.is_object()) return;
  if (const auto alias = node.find("Alias"); alias != node.end() && alias->is_string()) {
    const auto [at, fresh] = aliases.try_emplace(alias->get<std::string>(), scanned_relation(node));
    // A second scan with this alias makes it ambiguous for good: a third finds the entry present
    // and resets it again.
    if (!fresh) at->second.reset();
  }
  if (const auto children = node.find("Plans"); children != node.end() && children->is_array()) {
    for (const nlohmann::json& child : *children) collect_aliases(child, aliases);
  }
}

// The relations an alias stands for: its scan's; or, for an alias no scan
// bears, the parts of a partitioned or inherited table, which the plan
// scans as "alias_1", "alias_2"…; none when one of these isn't known.
std::optional<std::vector<ScannedRelation>> alias_relations(
    const std::map<std::string, std::optional<ScannedRelation>>& aliases, const std::string& alias) {
  if (const auto found = aliases.find(alias); found != aliases.end()) {
    if (!found->second) return std::nullopt;
    return std::vector<ScannedRelation>{*found->second};
  }
  const std::string prefix = alias + "_";
  std::vector<ScannedRelation> parts;
  // The map is sorted, so all keys with the prefix stand together from lower_bound on.
  for (auto at = aliases.lower_bound(prefix); at != aliases.end() && at->first.starts_with(prefix); ++at) {
    const std::string_view number = std::string_view(at->first).substr(prefix.size());
    // For alias "sale", "sale_1" and "sale_2" are parts, while "sale_old" is another alias that
    // merely shares the prefix.
    if (number.empty() || !std::ranges::all_of(number, is_ascii_digit)) continue;
    if (!at->second) return std::nullopt;
    parts.push_back(*at->second);
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

// What the call whose "(" is at `open` is given, each argument's column
// placed in its relations.
std::optional<std::vector<PlanArgument>> plan_arguments(const std::vector<Token>& tokens, std::size_t open,
                                                        const ExpressionScope& scope) {
  const std::optional<std::vector<ArgumentSource>> sources = call_arguments(tokens, open);
  if (!sources) return std::nullopt;
  std::vector<PlanArgument> arguments;
  for (const ArgumentSource& source : *sources) {
    // No column means the argument's types are already told, so no relation is looked up.
    if (source.column.empty()) {
      arguments.push_back(PlanArgument{source.types, {}});
      continue;
    }
    std::optional<std::vector<ScannedRelation>> relations;
    if (source.alias) {
      relations = alias_relations(scope.aliases, *source.alias);
    } else if (scope.node) {
      relations = std::vector<ScannedRelation>{*scope.node};
    }
    // One argument that can't be placed leaves the whole call's arguments unknown; dropping just
    // that one would shift the positions of those after it.
    if (!relations) return std::nullopt;
    PlanArgument argument;
    for (const ScannedRelation& relation : *relations) {
      argument.columns.push_back(PlanColumn{relation.schema, relation.relation, source.column});
    }
    arguments.push_back(std::move(argument));
  }
  return arguments;
}

bool add_expression_calls(std::string_view text, PlanCalls& calls, const ExpressionScope& scope) {
  const std::optional<std::vector<Token>> parsed = plan_expression::tokenize(text);
  if (!parsed) return false;
  const std::vector<Token>& tokens = *parsed;
  for (std::size_t index = 0; index < tokens.size();) {
    const Token& token = tokens[index];
    if (token.kind == Kind::cast) {
      std::size_t at = index + 1;
      // Enters the name alone: `character varying(10)` is recorded as character, without its
      // modifier.
      if (is_name(tokens, at) && !plan_expression::is_keyword(tokens[at])) add_once(calls.types, read_name(tokens, at));
      // Whichever reading got further wins. In `x::public.kind` read_name reaches 5 and skip_type
      // 3; in `x::character varying(10)` they reach 3 and 7. Stopping short in the second would
      // leave varying before a "(" and record it as a function.
      index = std::max(at, plan_expression::skip_type(tokens, index));
      continue;
    }
    if (token.kind == Kind::op) {
      add_once(calls.operators, token.text);
      ++index;
      continue;
    }
    // Steps over literals, numbers, punctuation and constructs: in `COALESCE(lower(code), 'x')`
    // COALESCE is passed and lower is still found.
    if (!is_name(tokens, index) || plan_expression::is_keyword(token)) {
      ++index;
      continue;
    }
    PlanName name = read_name(tokens, index);
    // A name without "(" is a column or the like. After a call the loop goes on from its "(", so
    // calls nested in the arguments are read in turn.
    if (!is_punct(tokens, index, '(')) continue;
    if (name.schema.empty()) {
      // Copies the name, so it must come before the line that moves it into `functions`.
      add_once(calls.unqualified, PlanCallArguments{name.name, plan_arguments(tokens, index, scope)});
    }
    add_once(calls.functions, std::move(name));
  }
  return true;
}

// Numbers, booleans and null hold no call and succeed, as does an empty array; an object fails.
bool add_values_calls(const nlohmann::json& value, PlanCalls& calls, const ExpressionScope& scope) {
  if (value.is_string()) return add_expression_calls(value.get_ref<const std::string&>(), calls, scope);
  if (value.is_array()) {
    return std::ranges::all_of(value, [&](const nlohmann::json& item) { return add_values_calls(item, calls, scope); });
  }
  return value.is_number() || value.is_boolean() || value.is_null();
}

bool add_node_calls(const nlohmann::json& node, PlanCalls& calls,
                    const std::map<std::string, std::optional<ScannedRelation>>& aliases,
                    const std::optional<ScannedRelation>& only_relation) {
  if (!node.is_object()) return false;
  if (const auto function = node.find("Function Name"); function != node.end()) {
    if (!function->is_string()) return false;
    const auto schema = node.find("Schema");
    PlanName name{schema != node.end() && schema->is_string() ? schema->get<std::string>() : std::string(),
                  function->get<std::string>()};
    // This key gives only the function's name, so its arguments are unknown. The entry stays
    // beside one for the same function whose arguments are known.
    if (name.schema.empty()) add_once(calls.unqualified, PlanCallArguments{name.name, std::nullopt});
    add_once(calls.functions, std::move(name));
  }
  std::optional<ScannedRelation> own = scanned_relation(node);
  // A node's own relation comes first. Children are handed the plan-wide one, never their
  // parent's.
  const ExpressionScope scope{aliases, own ? std::move(own) : only_relation};
  for (const std::string_view key : plan_expression::kExpressionKeys) {
    const auto value = node.find(key);
    if (value != node.end() && !add_values_calls(*value, calls, scope)) return false;
  }
  const auto children = node.find("Plans");
  // A node without "Plans" is a leaf, which ends the recursion with success.
  if (children == node.end()) return true;
  if (!children->is_array()) return false;
  return std::ranges::all_of(
      *children, [&](const nlohmann::json& child) { return add_node_calls(child, calls, aliases, only_relation); });
}

}  // namespace

// Expects an array of exactly one object with a "Plan" key, so a document with several plans gives
// none.
std::optional<PlanCalls> plan_calls(const nlohmann::json& explained) {
  if (!explained.is_array() || explained.size() != 1 || !explained[0].is_object()) return std::nullopt;
  const auto root = explained[0].find("Plan");
  if (root == explained[0].end()) return std::nullopt;
  std::map<std::string, std::optional<ScannedRelation>> aliases;
  collect_aliases(*root, aliases);
  // The plan writes a column without its relation's alias only where the
  // statement reads one relation: above its scan (a limit, a sort) the
  // column is that relation's too.
  std::optional<ScannedRelation> only_relation;
  // Counts aliases, not scans: two scans sharing one alias also give size 1, but that entry was
  // reset, so the relation stays none. With a lone scan of public.orders, `lower(code)` in a Limit
  // above it resolves code to that table.
  if (aliases.size() == 1) only_relation = aliases.begin()->second;
  PlanCalls calls;
  if (!add_node_calls(*root, calls, aliases, only_relation)) return std::nullopt;
  return calls;
}

}  // namespace pelmar
