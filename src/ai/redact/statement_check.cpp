/*
 * Decides whether an SQL statement may run on a connection with hidden columns, and refuses it
 * with an explanatory AppError at the first rule it breaks. The text is cut into lower-case tokens
 * and a sorted word set. Word checks run first, then checks on token order such as stars, table
 * references and aliases, and views come last. A view's definition goes through the same check
 * recursively, with verdicts kept in the context's ViewVerdicts so a name isn't examined twice. On
 * success the result tells whether the statement names a table with hidden columns.
 */
#include "ai/redact/statement_check.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "ai/redact/name_patterns.hpp"
#include "ai/redact/redaction_policy.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

// Compared as whole words with the lowered word set, so entries must be lower case. A match counts
// wherever the word stands, also inside a string literal or a quoted name.
constexpr std::array<std::string_view, 52> kExposingNames = {"pg_stats",
                                                             "pg_statistic",
                                                             "pg_stats_ext",
                                                             "pg_stats_ext_exprs",
                                                             "pg_statistic_ext_data",
                                                             "pg_mcv_list_items",
                                                             "ts_stat",
                                                             "connectby",
                                                             "get_raw_page",
                                                             "heap_page_items",
                                                             "heap_page_item_attrs",
                                                             "tuple_data_split",
                                                             "bt_page_items",
                                                             "brin_page_items",
                                                             "gin_leafpage_items",
                                                             "gist_page_items",
                                                             "hash_page_items",
                                                             "page_header",
                                                             "fsm_page_contents",
                                                             "pg_get_backend_memory_contexts",
                                                             "pg_stat_statements",
                                                             "pg_stat_activity",
                                                             "pg_prepared_statements",
                                                             "pg_cursors",
                                                             "pg_largeobject",
                                                             "lo_get",
                                                             "lo_export",
                                                             "lo_import",
                                                             "lo_open",
                                                             "loread",
                                                             "lo_from_bytea",
                                                             "pg_read_file",
                                                             "pg_read_binary_file",
                                                             "copy",
                                                             "fetch",
                                                             "cursor",
                                                             "column_statistics",
                                                             "column_stats",
                                                             "innodb_ft_index_table",
                                                             "innodb_ft_index_cache",
                                                             "innodb_ft_deleted",
                                                             "dm_db_stats_histogram",
                                                             "stats_stream",
                                                             "fn_dblog",
                                                             "fn_dump_dblog",
                                                             "openrowset",
                                                             "openquery",
                                                             "opendatasource",
                                                             "sqlite_stat3",
                                                             "sqlite_stat4",
                                                             "sqlite_dbpage",
                                                             "dbstat"};
// Matched at the start of a word: "dblink" covers both dblink itself and dblink_exec.
constexpr std::array<std::string_view, 7> kExposingPrefixes = {"dblink",     "crosstab",   "query_to_",   "table_to_",
                                                               "schema_to_", "cursor_to_", "database_to_"};
// After one of these words no left operand has been completed, so a following star means whole
// rows. In SELECT * the word before the star is "select", which keeps the star from passing as
// multiplication.
constexpr auto kOperandStartKeywords = std::to_array<std::string_view>(
    {"select", "distinct",  "all",    "top",     "unique", "as",   "by",     "on",     "where",     "and",
     "or",     "not",       "when",   "then",    "else",   "in",   "from",   "join",   "returning", "union",
     "except", "intersect", "having", "case",    "exists", "any",  "some",   "values", "set",       "with",
     "over",   "partition", "ties",   "percent", "is",     "like", "between"});
// An unquoted word from this list can't be the right operand of a multiplication. In "price * FROM
// t" the star is therefore refused although "price" could end an operand.
constexpr auto kClauseWords = std::to_array<std::string_view>(
    {"as",     "or",     "for",    "end",    "and",    "from",    "into",    "then",
     "else",   "when",   "union",  "where",  "group",  "order",   "limit",   "fetch",
     "except", "rename", "having", "window", "offset", "exclude", "replace", "intersect"});
// Signs that can begin a right operand, such as a string, a parenthesis, a sign or a parameter.
// Quoted names need no entry, because the tokenizer turns them into word tokens.
constexpr std::string_view kOperandStartPunctuation = "'(+-.:@";
// Words that may follow a table name without being its alias. Without "where" here, FROM users
// WHERE id = 1 would record "where" as an alias of users.
constexpr auto kTableFollowingKeywords = std::to_array<std::string_view>(
    {"where",     "join",    "inner",  "left",    "right",       "full",          "outer",   "cross",     "natural",
     "on",        "using",   "group",  "order",   "limit",       "offset",        "union",   "intersect", "except",
     "having",    "window",  "for",    "fetch",   "tablesample", "with",          "lateral", "into",      "set",
     "returning", "qualify", "as",     "from",    "select",      "and",           "or",      "when",      "then",
     "else",      "end",     "pivot",  "unpivot", "option",      "straight_join", "use",     "force",     "ignore",
     "partition", "not",     "indexed"});
// Unquoted use of these is refused once a statement names a table with hidden columns, since they
// can pack a row into one value without naming its columns.
constexpr auto kWholeRowWords = std::to_array<std::string_view>(
    {"row", "table", "hstore", "record", "to_json", "to_jsonb", "json_agg", "jsonb_agg", "array_agg", "json_array",
     "row_to_json", "json_object", "group_concat", "json_arrayagg", "json_objectagg", "json_object_agg",
     "jsonb_object_agg", "json_build_object", "jsonb_build_object"});
// Limits the recursion through views that read views. For a check started at depth 0, definitions
// are read at depths 0 to 5, and a view reached at depth 6 counts as unsafe.
constexpr int kMaxViewDepth = 6;

// ------------------------------------------------------------ messages --

std::string curly_quoted(std::string_view name) { return "\u201c" + std::string(name) + "\u201d"; }

// The name is the word from the statement, which may be longer than the prefix that matched.
AppError exposing_error(std::string_view name) {
  return AppError::query(curly_quoted(name) +
                         " can expose stored values outside the columns a query names (statistics, raw pages or SQL "
                         "text it runs), so the assistant doesn't use it on a connection with hidden columns.");
}

AppError hidden_word_error(std::string_view word) {
  return AppError::query(
      "The column " + curly_quoted(word) +
      " is hidden from the assistant on this connection (the user's redaction policy), so a query "
      "can't mention it \u2014 not in the select list, WHERE, ORDER BY, a function or a string. If " +
      curly_quoted(word) +
      " is only text in a literal, build it from parts. Answer without it, or tell the user it is "
      "hidden.");
}

AppError star_error() {
  return AppError::query(
      "Some columns on this connection are hidden from the assistant, so `*` (whole rows) isn't allowed: name the "
      "columns you need (describe_table lists them). count(*) is fine.");
}

AppError unicode_name_error() {
  return AppError::query(
      "A name written with Unicode escapes (U&\"\u2026\") can spell a hidden column, so the assistant doesn't use it "
      "on a connection with hidden columns. Write the name plainly.");
}

AppError view_error(std::string_view name) {
  return AppError::query("The view " + curly_quoted(name) +
                         " reads columns hidden from the assistant on this connection (or its definition couldn't be "
                         "checked), so it can't be queried. Query its base tables naming only visible columns.");
}

// ----------------------------------------------------------- tokens --

bool is_policy_word_char(char32_t scalar) {
  // Every scalar beyond ASCII counts as part of a word, so a no-break space after ssn joins the
  // token instead of ending it. The ASCII runs added by statement_word_set still bring out the
  // plain "ssn" in that case.
  if (scalar > 0x7F) return true;
  const char byte = static_cast<char>(scalar);
  return is_ascii_letter(byte) || is_ascii_digit(byte) || byte == '_' || byte == '$';
}

// A bracketed name closes with a different sign than it opens with; double quotes and backticks
// close with themselves.
char32_t closing_quote(char32_t opening) { return opening == U'[' ? U']' : opening; }

std::string encode(char32_t scalar) {
  std::string out;
  append_utf8(out, scalar);
  return out;
}

// Splits text into runs of ASCII word bytes and "$" and adds each run to the set, so "u.ssn" gives
// "u" and "ssn". The text must already be lowered, as the later comparisons are exact.
void add_ascii_word_runs(std::string_view lowered, std::set<std::string>& words) {
  std::size_t start = std::string_view::npos;
  // Goes one step past the last byte, where inside is false, so a run that reaches the end of the
  // text is added too.
  for (std::size_t offset = 0; offset <= lowered.size(); ++offset) {
    const bool inside = offset < lowered.size() && (is_ascii_word_byte(lowered[offset]) || lowered[offset] == '$');
    if (inside && start == std::string_view::npos) start = offset;
    if (!inside && start != std::string_view::npos) {
      words.emplace(lowered.substr(start, offset - start));
      start = std::string_view::npos;
    }
  }
}

// Takes a signed index so that callers can look one or two tokens back from the start without a
// bounds check. Outside the list it gives null, which the helpers below accept.
const PolicyToken* token_at(const std::vector<PolicyToken>& tokens, std::ptrdiff_t index) {
  if (index < 0 || static_cast<std::size_t>(index) >= tokens.size()) return nullptr;
  return &tokens[static_cast<std::size_t>(index)];
}

// The word flag matters here: a quoted name consisting of one star is a name, not the star
// operator.
bool is_punctuation(const PolicyToken* token, char character) {
  return token != nullptr && !token->word && token->text.size() == 1 && token->text[0] == character;
}

// A quoted "select" is an ordinary name, so keyword rules ask for a bare word.
bool is_bare(const PolicyToken* token) { return token != nullptr && token->word && !token->quoted; }

bool is_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char byte) { return is_ascii_digit(byte); });
}

// ------------------------------------------------------------ word steps --

std::optional<AppError> check_exposing_words(const std::vector<std::string>& words) {
  // The words arrive sorted, so when several would be refused the message names the first in sort
  // order.
  for (const std::string& word : words) {
    const bool exposing =
        std::ranges::find(kExposingNames, word) != kExposingNames.end() ||
        std::ranges::any_of(kExposingPrefixes, [&](std::string_view prefix) { return word.starts_with(prefix); });
    if (exposing) return exposing_error(word);
  }
  return std::nullopt;
}

std::optional<AppError> check_hidden_words(const RedactionPolicy& policy, const PolicyCatalog& catalog,
                                           const std::vector<std::string>& words) {
  for (const std::string& word : words) {
    // A word that is exactly a hidden column is refused in any case. One that merely fits a
    // pattern is let through if a relation has that name: with the pattern *ssn*, a table ssn_log
    // can be named as long as no hidden column is called ssn_log too.
    if (catalog.hidden_columns.contains(word) ||
        (matches_any_pattern(policy.redact, word) && !catalog.relations.contains(word))) {
      return hidden_word_error(word);
    }
  }
  return std::nullopt;
}

// PostgreSQL reads U&"\0073sn" as the name ssn: such a name is not read here.
std::optional<AppError> check_unicode_names(const std::vector<PolicyToken>& tokens) {
  // The tokenizer yields "u", "&" and a quoted name for such a spelling and drops blanks between
  // them. The bound is written as index + 2 because size() - 2 would wrap around for a list
  // shorter than two tokens.
  for (std::size_t index = 0; index + 2 < tokens.size(); ++index) {
    if (is_bare(&tokens[index]) && tokens[index].text == "u" && is_punctuation(&tokens[index + 1], '&') &&
        tokens[index + 2].quoted) {
      return unicode_name_error();
    }
  }
  return std::nullopt;
}

// Tells whether the token at this index can finish the left side of a multiplication. That holds
// for a closing parenthesis, a quoted name, a number or a word that isn't an operand-starting
// keyword; the start of the statement gives false.
bool ends_operand(const std::vector<PolicyToken>& tokens, std::ptrdiff_t index) {
  const PolicyToken* before = token_at(tokens, index);
  if (before == nullptr) return false;
  if (!before->word) return before->text == ")";
  if (before->quoted) return true;
  if (is_bare_keyword_in(before, kOperandStartKeywords)) return false;
  // In SELECT TOP 5 * the 5 belongs to TOP and isn't a factor, so the star after it still means
  // whole rows.
  return !(is_digits(before->text) && is_bare_keyword_in(token_at(tokens, index - 1), {"top"}));
}

// Counterpart of ends_operand for the right side; a star at the very end of the statement has no
// right operand. A punctuation token holds one scalar, so reading its first byte is fine.
bool starts_operand(const PolicyToken* after) {
  if (after == nullptr) return false;
  if (!after->word) return kOperandStartPunctuation.find(after->text[0]) != std::string_view::npos;
  return after->quoted || !is_bare_keyword_in(after, kClauseWords);
}

// Lets a star pass only as count(*) or count_big(*), or between two operands. "price * qty"
// passes, while "SELECT *" and "t.*" fail because neither "select" nor "." ends an operand. Stars
// in string literals are judged the same way, since the tokenizer gives single quotes no special
// role.
std::optional<AppError> check_stars(const std::vector<PolicyToken>& tokens) {
  for (std::size_t index = 0; index < tokens.size(); ++index) {
    if (!is_punctuation(&tokens[index], '*')) continue;
    const auto at = static_cast<std::ptrdiff_t>(index);
    // All four tokens must line up around the star: the function name, "(", the star and ")".
    const bool counted = is_punctuation(token_at(tokens, at - 1), '(') &&
                         is_punctuation(token_at(tokens, at + 1), ')') &&
                         is_bare_keyword_in(token_at(tokens, at - 2), {"count", "count_big"});
    const bool multiplied = ends_operand(tokens, at - 1) && starts_operand(token_at(tokens, at + 1));
    if (!counted && !multiplied) return star_error();
  }
  return std::nullopt;
}

std::optional<AppError> check_listed_words(const std::vector<std::string>& words, const PolicyCatalog& catalog) {
  // Three separate passes fix the priority of the messages: an uncheckable relation is reported
  // before a view, and a view before a routine, whatever the order of the words.
  for (const std::string& word : words) {
    if (catalog.uncheckable_relations.contains(word)) {
      return AppError::query(curly_quoted(word) +
                             " is a kind of relation the assistant can't check on a connection with hidden columns, "
                             "so it isn't queried.");
    }
  }
  for (const std::string& word : words) {
    if (catalog.views_reading_hidden.contains(word)) {
      return AppError::query("The view " + curly_quoted(word) +
                             " reads columns hidden from the assistant on this connection (directly, through other "
                             "views or a function), so it can't be queried. Query its base tables naming only visible "
                             "columns.");
    }
  }
  for (const std::string& word : words) {
    if (catalog.routines.contains(word)) {
      return AppError::query(curly_quoted(word) +
                             " is a function defined in this database; the assistant can't tell what it reads, and "
                             "this connection hides some columns, so it isn't used here.");
    }
  }
  return std::nullopt;
}

// ----------------------------------------------------------- table rules --

bool is_plain_char(char32_t scalar) {
  // Tab, line feed and carriage return are the control characters allowed. Past ASCII only letters
  // and digits pass, so "é" is accepted while a no-break space, a curly quote or the replacement
  // character U+FFFD is not.
  if (scalar == U'\t' || scalar == U'\n' || scalar == U'\r') return true;
  if (scalar < 0x80) return scalar >= 0x20 && scalar <= 0x7E;
  return scalar != 0xFFFD && is_unicode_alphanumeric(scalar);
}

// An alias and the index of the token that declares it. The position lets table_rule_violation
// tell the declaration from later uses of the same word.
struct AliasUse {
  std::string text;
  std::size_t position = 0;
};

// The reason a table reference breaks the rules, or nothing; the aliases
// found are added to `aliases`.
std::optional<std::string> check_table_reference(const std::vector<PolicyToken>& tokens, std::size_t index,
                                                 std::vector<AliasUse>& aliases) {
  // Steps back over qualifiers to the start of the full name. In FROM public.users the index
  // points at "users", start moves two tokens back to "public", and the token before that is
  // "from".
  auto start = static_cast<std::ptrdiff_t>(index);
  while (is_punctuation(token_at(tokens, start - 1), '.') && token_at(tokens, start - 2) != nullptr &&
         token_at(tokens, start - 2)->word) {
    start -= 2;
  }
  std::ptrdiff_t before = start - 1;
  // PostgreSQL's FROM ONLY users puts a word between FROM and the table, so it is skipped before
  // looking for the keyword.
  if (is_bare_keyword_in(token_at(tokens, before), {"only"})) --before;
  // The table must directly follow FROM or JOIN. The second table in "FROM a, users" comes after a
  // comma and is refused, and so is a bare "users" in the select list.
  if (!is_bare_keyword_in(token_at(tokens, before), {"from", "join"})) {
    return "the table may appear only after FROM or JOIN, or before a column as in t.id";
  }
  const auto at = static_cast<std::ptrdiff_t>(index);
  // Index of the last token of the reference: the table itself, or its alias. "users" leaves it at
  // the table, "users u" moves it by one and "users AS u" by two.
  std::ptrdiff_t last = at;
  const PolicyToken* next = token_at(tokens, at + 1);
  if (next != nullptr && next->quoted) {
    last = at + 1;
  } else if (is_bare_keyword_in(next, {"as"}) && token_at(tokens, at + 2) != nullptr &&
             token_at(tokens, at + 2)->word) {
    last = at + 2;
  } else if (is_bare(next) && !is_bare_keyword_in(next, kTableFollowingKeywords)) {
    last = at + 1;
  }
  if (last != at) aliases.push_back({tokens[static_cast<std::size_t>(last)].text, static_cast<std::size_t>(last)});
  // A list as in users u(a, b) renames columns by position, so a hidden column could then be read
  // under a name no word check knows.
  if (is_punctuation(token_at(tokens, last + 1), '(')) return "no column alias list after the table";
  return std::nullopt;
}

std::optional<std::string> table_rule_violation(std::string_view sql, const std::vector<PolicyToken>& tokens,
                                                const PolicyCatalog& catalog) {
  // Unusual characters and comment markers are looked for in the raw text, before any rule that
  // relies on tokens. The markers count inside string literals too, so 'a--b' is refused.
  for (char32_t scalar : utf8_scalars(sql)) {
    if (!is_plain_char(scalar)) return "no unusual characters";
  }
  if (sql.find("--") != std::string_view::npos || sql.find("/*") != std::string_view::npos ||
      sql.find('#') != std::string_view::npos) {
    return "no comments";
  }
  for (const PolicyToken& token : tokens) {
    if (is_bare_keyword_in(&token, kWholeRowWords))
      return "no " + token.text + " \u2014 it turns whole rows into one value";
  }
  // Both rules concern a word with something after it, so the loop can stop one token before the
  // end.
  for (std::size_t index = 0; index + 1 < tokens.size(); ++index) {
    if (is_bare_keyword_in(&tokens[index], {"for"}) &&
        is_bare_keyword_in(&tokens[index + 1], {"json", "xml", "browse"})) {
      return "no FOR JSON / FOR XML";
    }
    // A natural join matches rows on every same-named column, hidden ones too.
    if (is_bare_keyword_in(&tokens[index], {"natural"})) return "no NATURAL JOIN: name the join columns with ON";
  }
  // All aliases are collected before any use is judged, because the select list stands before the
  // FROM clause that declares them.
  std::vector<AliasUse> aliases;
  for (std::size_t index = 0; index < tokens.size(); ++index) {
    if (!tokens[index].word || !catalog.tables_with_hidden.contains(tokens[index].text)) continue;
    // Followed by a dot, the table name qualifies a column, as in users.id, and needs no FROM or
    // JOIN in front of it.
    if (is_punctuation(token_at(tokens, static_cast<std::ptrdiff_t>(index) + 1), '.')) continue;
    if (auto why = check_table_reference(tokens, index, aliases)) return why;
  }
  // Looks for an alias standing alone. In SELECT u FROM users u the alias is declared at token 4,
  // and the "u" at token 1 has no dot beside it, so the statement is refused: PostgreSQL would
  // read it as the whole row. SELECT u.id passes.
  for (std::size_t index = 0; index < tokens.size(); ++index) {
    if (!tokens[index].word) continue;
    for (const AliasUse& alias : aliases) {
      if (alias.text != tokens[index].text || alias.position == index) continue;
      const auto at = static_cast<std::ptrdiff_t>(index);
      if (is_punctuation(token_at(tokens, at - 1), '.') || is_punctuation(token_at(tokens, at + 1), '.')) continue;
      // The same alias may be declared again, for example in a subquery; a declaration isn't a
      // use.
      if (std::ranges::any_of(aliases, [&](const AliasUse& other) { return other.position == index; })) continue;
      return "its alias " + curly_quoted(alias.text) + " may only qualify a column, as in " + alias.text + ".id";
    }
  }
  return std::nullopt;
}

// ----------------------------------------------------------- views --

bool view_is_safe(const StatementCheckContext& context, const std::string& name, int depth) {
  // Running out of depth gives the same answer as a failed check, so a chain that is too long is
  // refused rather than passed unread.
  if (depth >= kMaxViewDepth) return false;
  // A word carries no schema, so each definition stored under the name is gathered, from
  // materialized and plain views alike, and all must pass.
  std::vector<std::optional<std::string>> definitions;
  if (const auto stored = context.catalog.matview_definitions.find(name);
      stored != context.catalog.matview_definitions.end()) {
    definitions.assign(stored->second.begin(), stored->second.end());
  }
  if (const auto entries = context.catalog.views.find(name); entries != context.catalog.views.end()) {
    for (const ViewEntry& entry : entries->second) definitions.push_back(context.read_definition(entry));
  }
  // With nothing to read there is nothing to judge, so the view counts as unsafe.
  if (definitions.empty()) return false;
  for (const std::optional<std::string>& definition : definitions) {
    // A definition that couldn't be read counts as unsafe. The view's own name is passed as the
    // excluded word, so a definition text that repeats it isn't refused by the provisional verdict
    // that check_views has stored.
    if (!definition || !check_hidden_columns_sql(context, *definition, name, depth + 1)) return false;
  }
  return true;
}

std::optional<AppError> check_views(const StatementCheckContext& context, const std::vector<std::string>& words,
                                    const std::optional<std::string>& excluded, int depth) {
  for (const std::string& word : words) {
    if (excluded && word == *excluded) continue;
    if (!context.catalog.views.contains(word) && !context.catalog.matview_definitions.contains(word)) continue;
    // A stored verdict settles the word without reading the definition again.
    if (const std::optional<bool> known = context.verdicts.find(word)) {
      if (*known) continue;
      return view_error(word);
    }
    // Unsafe while examined, so a view reached again through itself is refused.
    context.verdicts.store(word, false);
    const bool safe = view_is_safe(context, word, depth);
    // Replaces the provisional verdict. Both results are kept, so a refused view is refused again
    // at once.
    context.verdicts.store(word, safe);
    if (!safe) return view_error(word);
  }
  return std::nullopt;
}

}  // namespace

// ------------------------------------------------------------ public --

std::vector<PolicyToken> tokenize_for_policy(std::string_view text) {
  // Single quotes don't open a string here: they become punctuation, and the words between them
  // become ordinary tokens. That is how a hidden name inside a literal gets caught.
  const std::u32string scalars = utf8_scalars(text);
  std::vector<PolicyToken> tokens;
  std::size_t index = 0;
  while (index < scalars.size()) {
    const char32_t scalar = scalars[index];
    if (scalar <= 0x20 || scalar == 0x7F) {
      ++index;
    } else if (scalar == U'"' || scalar == U'`' || scalar == U'[') {
      const char32_t close = closing_quote(scalar);
      std::string name;
      ++index;
      while (index < scalars.size()) {
        if (scalars[index] == close) {
          // A doubled quote or backtick stands for one such character in the name: "a""b" becomes
          // a"b, and reading goes on.
          if (close != U']' && index + 1 < scalars.size() && scalars[index + 1] == close) {
            name += encode(close);
            index += 2;
            continue;
          }
          ++index;
          break;
        }
        name += encode(scalars[index++]);
      }
      // A name that is never closed runs to the end of the text and is still recorded as quoted.
      // Lowering here lets the later lookups compare exactly.
      tokens.push_back({unicode_lower(name), true, true});
    } else if (is_policy_word_char(scalar)) {
      std::string word;
      while (index < scalars.size() && is_policy_word_char(scalars[index])) word += encode(scalars[index++]);
      tokens.push_back({unicode_lower(word), true, false});
    } else {
      // Punctuation is stored one sign per token, so "<=" gives two tokens. is_punctuation relies
      // on this.
      tokens.push_back({encode(scalar), false, false});
      ++index;
    }
  }
  return tokens;
}

// Joins two views of the text: plain word runs and whole tokens. A quoted name "my ssn" adds "my
// ssn" as well as "my" and "ssn", so it is caught whether the policy hides the full name or one
// word of it.
std::vector<std::string> statement_word_set(std::string_view text, const std::vector<PolicyToken>& tokens) {
  std::set<std::string> words;
  add_ascii_word_runs(unicode_lower(text), words);
  for (const PolicyToken& token : tokens) {
    if (!token.word) continue;
    words.insert(token.text);
    add_ascii_word_runs(token.text, words);
  }
  // An empty quoted name yields an empty word, which is dropped before the lookups.
  words.erase(std::string());
  return {words.begin(), words.end()};
}

// The keywords must be lower case, as token text is. A null token or a quoted name gives false, so
// callers can pass the result of token_at directly.
bool is_bare_keyword_in(const PolicyToken* token, std::span<const std::string_view> keywords) {
  if (!is_bare(token)) return false;
  return std::ranges::find(keywords, token->text) != keywords.end();
}

AppError hidden_table_rule_error(std::string_view table, std::string_view why) {
  return AppError::query(curly_quoted(table) +
                         " has columns hidden from the assistant, so a query on it must name its visible columns "
                         "explicitly (" +
                         std::string(why) + "). Write e.g. SELECT t.id, t.name FROM " + std::string(table) + " t.");
}

// Nothing means the view hasn't been examined; false means it was found unsafe or is being
// examined right now.
std::optional<bool> ViewVerdicts::find(const std::string& view) const {
  const std::scoped_lock lock(mutex_);
  const auto found = verdicts_.find(view);
  if (found == verdicts_.end()) return std::nullopt;
  return found->second;
}

void ViewVerdicts::store(const std::string& view, bool safe) {
  // The lock covers a single map access and isn't held while a definition is checked, so the
  // recursion through check_views can come back here without blocking itself.
  const std::scoped_lock lock(mutex_);
  verdicts_[view] = safe;
}

Result<bool> check_hidden_columns_sql(const StatementCheckContext& context, std::string_view sql,
                                      const std::optional<std::string>& excluded, int depth) {
  const std::vector<PolicyToken> tokens = tokenize_for_policy(sql);
  const std::vector<std::string> words = statement_word_set(sql, tokens);
  // The exposing and hidden word checks run for every statement. They need the word set alone, so
  // they come before the rules on token order.
  if (auto refusal = check_exposing_words(words)) return fail(std::move(*refusal));
  if (auto refusal = check_hidden_words(context.policy, context.catalog, words)) return fail(std::move(*refusal));
  // These rules matter when the catalog lists a hidden column; with none listed, a star is
  // allowed.
  if (!context.catalog.hidden_columns.empty()) {
    if (auto refusal = check_unicode_names(tokens)) return fail(std::move(*refusal));
    if (auto refusal = check_stars(tokens)) return fail(std::move(*refusal));
    if (auto refusal = check_listed_words(words, context.catalog)) return fail(std::move(*refusal));
  }
  // Because the words are sorted, the error names the first such table in sort order.
  const auto table = std::ranges::find_if(
      words, [&](const std::string& word) { return context.catalog.tables_with_hidden.contains(word); });
  const bool names_hidden_table = table != words.end();
  if (names_hidden_table) {
    if (auto why = table_rule_violation(sql, tokens, context.catalog)) {
      return fail(hidden_table_rule_error(*table, *why));
    }
  }
  // Comes last because it may read definitions and start the whole check again for each view.
  if (auto refusal = check_views(context, words, excluded, depth)) return fail(std::move(*refusal));
  return names_hidden_table;
}

}  // namespace pelmar
