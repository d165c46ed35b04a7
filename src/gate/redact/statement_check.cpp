/*
 * Decides whether a SQL text may run on a connection with hidden columns; it refuses at the first
 * broken rule and does not rewrite the text. check_hidden_columns_sql derives tokens and a wide
 * word set, which also takes in literals and decoded escapes, then a narrower set of words that
 * can run as code, and hands each check the one that fits what it guards. Views are judged by
 * running the same function on their definitions, one level deeper, with the verdicts kept in the
 * context. On success the result says whether the text names a table with hidden columns.
 */
#include "gate/redact/statement_check.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <set>
#include <utility>

#include "gate/redact/catalog_text_check.hpp"
#include "gate/redact/name_patterns.hpp"
#include "gate/redact/plan_check.hpp"
#include "gate/redact/redaction_policy.hpp"
#include "records/connection_config.hpp"
#include "sql_text/statement_analysis.hpp"
#include "sql_text/statement_scan.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

// Compared as whole words with the lowered code words, so entries must be in lower case. The size
// is written out: a name beyond 52 doesn't compile, and a name taken out without lowering the
// number leaves an empty entry at the end.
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
// Families whose members differ in their endings, so dblink_exec and query_to_xml are both caught.
// The test is a plain starts-with, so a name of the database's own such as crosstab_id is refused
// too.
constexpr std::array<std::string_view, 7> kExposingPrefixes = {"dblink",     "crosstab",   "query_to_",   "table_to_",
                                                               "schema_to_", "cursor_to_", "database_to_"};
// Words an operand may follow, so none of them ends one: in "select *" or "distinct *" the star
// can't be a multiplication. A word left out of this list would count as a left operand, and the
// star after it could pass check_stars.
constexpr auto kOperandStartKeywords = std::to_array<std::string_view>(
    {"select", "distinct",  "all",    "top",     "unique", "as",   "by",     "on",     "where",     "and",
     "or",     "not",       "when",   "then",    "else",   "in",   "from",   "join",   "returning", "union",
     "except", "intersect", "having", "case",    "exists", "any",  "some",   "values", "set",       "with",
     "over",   "partition", "ties",   "percent", "is",     "like", "between"});
// The same for the right side: a star followed by one of these has no right operand, so "id * from
// t" is not read as a multiplication.
constexpr auto kClauseWords = std::to_array<std::string_view>(
    {"as",     "or",     "for",    "end",    "and",    "from",    "into",    "then",
     "else",   "when",   "union",  "where",  "group",  "order",   "limit",   "fetch",
     "except", "rename", "having", "window", "offset", "exclude", "replace", "intersect"});
// First characters of a punctuation token that may begin a right operand: a string, a parenthesis,
// a sign, a decimal point or a parameter. "$" is not here because the tokenizer takes "$1" as a
// word.
constexpr std::string_view kOperandStartPunctuation = "'(+-.:@";
// Names that can turn a row into one value. table_rule_violation lets through those that
// argument_builders_of lists for the engine, and "row" where no "(" follows it.
constexpr auto kWholeRowWords = std::to_array<std::string_view>(
    {"row", "table", "hstore", "record", "to_json", "to_jsonb", "json_agg", "jsonb_agg", "array_agg", "json_array",
     "row_to_json", "json_object", "group_concat", "json_arrayagg", "json_objectagg", "json_object_agg",
     "jsonb_object_agg", "json_build_object", "jsonb_build_object"});
// The statement itself is depth 0 and each nested definition adds one. A chain of six views is
// still read; a seventh would be examined at depth 6 and is refused unread.
constexpr int kMaxViewDepth = 6;

// Everything that runs a SQL text the check never sees, or shows the texts
// other sessions run, with why it is refused.
struct TextRunner {
  // Compared with lowered words, so it has to be in lower case.
  std::string_view name;
  // Goes straight after the quoted name in text_runner_error, so it starts with a verb and has no
  // full stop.
  std::string_view why;
};
// The first entry that matches gives the reason shown. Entries match whole words, except dblink,
// which check_text_runners also takes as a prefix.
constexpr auto kTextRunners = std::to_array<TextRunner>({
    {"execute", "runs a prepared or dynamically built statement"},
    {"exec", "runs a procedure or a dynamically built statement"},
    {"prepare", "stores a statement text that runs later"},
    {"call", "runs a procedure"},
    {"sp_executesql", "runs a text as SQL"},
    {"sp_sqlexec", "runs a text as SQL"},
    {"sp_prepexec", "runs a text as SQL"},
    {"sp_prepare", "stores a statement text that runs later"},
    {"sp_execute", "runs a prepared statement"},
    {"sp_cursoropen", "runs a text as SQL"},
    {"xp_cmdshell", "runs a system command"},
    {"query_to_xml", "runs a text as SQL"},
    {"query_to_xml_and_xmlschema", "runs a text as SQL"},
    {"cursor_to_xml", "reads a cursor opened on a text"},
    {"ts_stat", "runs a text as SQL"},
    {"ts_rewrite", "runs a text as SQL in its query form"},
    {"xpath_table", "runs a text as SQL"},
    {"crosstab", "runs a text as SQL"},
    {"connectby", "runs a text as SQL"},
    {"dblink", "runs a text as SQL on a connection of its own"},
    {"eval", "runs a text as SQL"},
    {"load_extension", "loads code into the database"},
    {"dm_exec_sql_text", "shows the statements other sessions run"},
    {"dm_exec_query_plan", "shows the statements other sessions run"},
    {"dm_exec_requests", "shows the statements other sessions run"},
    {"events_statements_current", "shows the statements other sessions run"},
    {"events_statements_history", "shows the statements other sessions run"},
    {"processlist", "shows the statements other sessions run"},
});
// DO opens an anonymous code block only as a statement's first word.
constexpr std::string_view kCodeBlockWord = "do";

// Words that may stand after a table name without being its alias in every
// engine; the other table-following keywords (set, partition, indexed ...)
// are aliases to some engine, so their later uses are checked as aliases.
constexpr auto kReservedAfterTable = std::to_array<std::string_view>(
    {"where", "join",  "inner",       "left",  "right",   "full",  "outer",     "cross",  "natural", "on",
     "using", "group", "order",       "limit", "offset",  "union", "intersect", "except", "having",  "window",
     "for",   "fetch", "tablesample", "with",  "lateral", "into",  "returning", "as",     "from",    "select",
     "and",   "or",    "when",        "then",  "else",    "end",   "not"});
// Words that end or leave the FROM list of a query level.
constexpr auto kFromListEnders = std::to_array<std::string_view>(
    {"select", "where", "group", "order", "having", "limit", "offset", "union", "except", "intersect", "window",
     "returning", "on", "using", "set", "values", "fetch", "for"});
// Full-text helpers and MATCH read the table through the module's own
// statements, which no check of the request sees.
constexpr auto kFullTextWords = std::to_array<std::string_view>(
    {"match", "highlight", "snippet", "offsets", "matchinfo", "bm25", "rank", "optimize"});

// ------------------------------------------------------------ messages --

std::string curly_quoted(std::string_view name) { return "\u201c" + std::string(name) + "\u201d"; }

AppError exposing_error(std::string_view name) {
  return AppError::query(
      curly_quoted(name) +
      " can expose stored values outside the columns a query names (statistics, raw pages or SQL "
      "text it runs), so the assistant doesn't use it on a connection with hidden columns; query the "
      "tables themselves, naming only visible columns.");
}

// The word comes from the text that was checked. When that text is a view's definition,
// view_is_safe drops this message and the agent gets view_error, so the hidden column a view reads
// isn't named to it.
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

AppError text_runner_error(std::string_view name, std::string_view why) {
  return AppError::query(curly_quoted(name) + " " + std::string(why) +
                         ", so the assistant can't tell what it reads on a connection with hidden columns; write the "
                         "query itself, naming only visible columns.");
}

AppError custom_escape_error() {
  return AppError::query(
      "A literal or name with its own escape character (UESCAPE) can spell a hidden column, so the assistant doesn't "
      "use it on a connection with hidden columns; write the text plainly.");
}

// The check reads literals as well as code, so the message has to cover a text that merely
// contains the operator's characters.
AppError operator_error(std::string_view name) {
  return AppError::query(
      curly_quoted(name) +
      " is an operator defined in this database whose function the planner may run before its plan shows it, so "
      "the text " +
      curly_quoted(name) +
      " isn't used on a connection with hidden columns, also where a built-in operator of that name is meant or it "
      "stands in a literal; call the built-in function it stands for instead (regexp_like(a, b) for a ~ b).");
}

// One message stands for several outcomes: a definition that breaks a rule, one that couldn't be
// read, and nesting that goes too deep.
AppError view_error(std::string_view name) {
  return AppError::query("The view " + curly_quoted(name) +
                         " reads columns hidden from the assistant on this connection (or its definition couldn't be "
                         "checked), so it can't be queried. Query its base tables naming only visible columns.");
}

// ----------------------------------------------------------- tokens --

bool is_policy_word_char(char32_t scalar) {
  // Everything above ASCII counts as part of a word, so a name in another script stays one token
  // and is not cut into pieces. This line must come before the cast, which would otherwise cut a
  // larger scalar down to some unrelated byte.
  if (scalar > 0x7F) return true;
  const char byte = static_cast<char>(scalar);
  return is_ascii_letter(byte) || is_ascii_digit(byte) || byte == '_' || byte == '$';
}

char32_t closing_quote(char32_t opening) { return opening == U'[' ? U']' : opening; }

std::string encode(char32_t scalar) {
  std::string out;
  append_utf8(out, scalar);
  return out;
}

// Adds each maximal run of word bytes. The loop goes one step past the end, where nothing is
// inside a run, so a run that reaches the end of the text is closed by the same branch as the
// others. For "a$b" it adds "a$b" when the dollar sign counts, and "a" and "b" when it doesn't.
void add_runs(std::string_view lowered, bool with_dollar, std::set<std::string>& words) {
  std::size_t start = std::string_view::npos;
  for (std::size_t offset = 0; offset <= lowered.size(); ++offset) {
    const bool inside =
        offset < lowered.size() && (is_ascii_word_byte(lowered[offset]) || (with_dollar && lowered[offset] == '$'));
    if (inside && start == std::string_view::npos) start = offset;
    if (!inside && start != std::string_view::npos) {
      words.emplace(lowered.substr(start, offset - start));
      start = std::string_view::npos;
    }
  }
}

// Runs with "$" kept inside a word, as identifiers may hold it, and split at every "$":
// a dollar quote's tag and body ($q$ssn$q$) are read like plain text.
void add_ascii_word_runs(std::string_view lowered, std::set<std::string>& words) {
  add_runs(lowered, true, words);
  add_runs(lowered, false, words);
}

int hex_digit(char byte) {
  if (byte >= '0' && byte <= '9') return byte - '0';
  if (byte >= 'a' && byte <= 'f') return byte - 'a' + 10;
  if (byte >= 'A' && byte <= 'F') return byte - 'A' + 10;
  return -1;
}

// The value of up to `count` hex digits at `offset`, advancing it; none
// unless exactly `count` digits stand there (or at least one when `count`
// is negative: up to its absolute value).
std::optional<char32_t> read_hex(std::string_view text, std::size_t& offset, int count) {
  const bool up_to = count < 0;
  const int most = up_to ? -count : count;
  // The callers here ask for at most eight digits, which is 32 bits, so the value can't overflow.
  char32_t value = 0;
  int read = 0;
  while (read < most && offset + static_cast<std::size_t>(read) < text.size()) {
    const int digit = hex_digit(text[offset + static_cast<std::size_t>(read)]);
    if (digit < 0) break;
    value = value * 16 + static_cast<char32_t>(digit);
    ++read;
  }
  if (read == 0 || (!up_to && read != most)) return std::nullopt;
  // The offset moves only on success. A caller that gets nothing still stands where it was and can
  // treat the escape as plain text.
  offset += static_cast<std::size_t>(read);
  return value;
}

// Values above 0x10FFFF lie outside Unicode and add nothing to the output, though the caller still
// steps over their digits.
void append_decoded(std::string& out, char32_t scalar) {
  if (scalar < 0x80) {
    out += static_cast<char>(scalar);
  } else if (scalar <= 0x10FFFF) {
    append_utf8(out, scalar);
  }
}

// Backslash escapes as E'' strings read them (\x73, \163, \u0073); an
// unknown escape stands for its character, as MySQL reads 's\sn'.
std::string decode_backslash_escapes(std::string_view text) {
  std::string out;
  for (std::size_t offset = 0; offset < text.size();) {
    // A backslash at the very end has nothing to escape and is kept; without the bounds check the
    // read of the next byte would run past the text.
    if (text[offset] != '\\' || offset + 1 >= text.size()) {
      out += text[offset++];
      continue;
    }
    const char kind = text[++offset];
    std::size_t at = offset + 1;
    std::optional<char32_t> scalar;
    if (kind == 'x') scalar = read_hex(text, at, -2);
    if (kind == 'u') scalar = read_hex(text, at, 4);
    if (kind == 'U') scalar = read_hex(text, at, 8);
    // Octal has no marker letter: the byte after the backslash is already the first digit, so
    // reading restarts at it. In \163 the value is 1*64 + 6*8 + 3 = 115, the letter s, so '\163sn'
    // decodes to ssn.
    if (kind >= '0' && kind <= '7') {
      char32_t value = 0;
      at = offset;
      for (int digits = 0; digits < 3 && at < text.size() && text[at] >= '0' && text[at] <= '7'; ++digits) {
        value = value * 8 + static_cast<char32_t>(text[at++] - '0');
      }
      scalar = value;
    }
    if (scalar) {
      append_decoded(out, *scalar);
      offset = at;
    } else {
      out += kind;
      ++offset;
    }
  }
  return out;
}

// Escapes as U&'' texts and U&"" names read them: \0073 and \+000073.
std::string decode_unicode_escapes(std::string_view text) {
  std::string out;
  for (std::size_t offset = 0; offset < text.size();) {
    if (text[offset] != '\\') {
      out += text[offset++];
      continue;
    }
    // A plus sign after the backslash asks for exactly six digits, otherwise it is four. With
    // fewer digits the backslash stays as an ordinary character and reading goes on with the next
    // byte.
    std::size_t at = offset + 1;
    const bool wide = at < text.size() && text[at] == '+';
    if (wide) ++at;
    if (std::optional<char32_t> scalar = read_hex(text, at, wide ? 6 : 4)) {
      append_decoded(out, *scalar);
      offset = at;
    } else {
      out += text[offset++];
    }
  }
  return out;
}

// Texts written as hex (X'73736e', 0x73736e) or bits (B'0111...', 0b0111...).
std::string decode_digit_texts(std::string_view lowered) {
  std::string out;
  for (std::size_t offset = 0; offset + 1 < lowered.size(); ++offset) {
    // A digit text has to start a word of its own: the "0x" inside "a0x73" belongs to a name and
    // is skipped.
    const bool boundary = offset == 0 || !is_ascii_word_byte(lowered[offset - 1]);
    if (!boundary) continue;
    const char kind = lowered[offset] == '0' ? lowered[offset + 1] : lowered[offset];
    const bool quoted = lowered[offset] != '0' && lowered[offset + 1] == '\'';
    const bool prefixed = lowered[offset] == '0' && (kind == 'x' || kind == 'b');
    if ((kind != 'x' && kind != 'b') || (!quoted && !prefixed)) continue;
    // A hex digit carries four bits and a binary digit one, so two or eight of them make a byte.
    // x'73736e' gives the bytes 73, 73 and 6e, which is ssn; bits left over at the end that fill
    // no byte are dropped.
    const int bits = kind == 'x' ? 4 : 1;
    unsigned value = 0;
    int filled = 0;
    for (std::size_t at = offset + 2; at < lowered.size(); ++at) {
      const int digit = hex_digit(lowered[at]);
      if (digit < 0 || (bits == 1 && digit > 1)) break;
      value = (value << bits) | static_cast<unsigned>(digit);
      filled += bits;
      if (filled == 8) {
        out += static_cast<char>(value & 0xFF);
        value = 0;
        filled = 0;
      }
    }
    // Keeps two digit texts in one statement apart; without the space their decoded letters would
    // run together into a word neither of them spells.
    out += ' ';
  }
  return out;
}

// The index is signed so that callers can ask for neighbours before the first or after the last
// token. They get null, which the predicates below answer with false, so no caller needs its own
// bounds check.
const PolicyToken* token_at(const std::vector<PolicyToken>& tokens, std::ptrdiff_t index) {
  if (index < 0 || static_cast<std::size_t>(index) >= tokens.size()) return nullptr;
  return &tokens[static_cast<std::size_t>(index)];
}

bool is_punctuation(const PolicyToken* token, char character) {
  return token != nullptr && !token->word && token->text.size() == 1 && token->text[0] == character;
}

// A quoted word is a name even when it is spelt like a keyword, so "from" in quotes doesn't open a
// FROM list.
bool is_bare(const PolicyToken* token) { return token != nullptr && token->word && !token->quoted; }

bool is_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char byte) { return is_ascii_digit(byte); });
}

// ------------------------------------------------------------ word steps --

// A text's code in every lexing mode of the engine (of every engine where
// none is given), read once for the checks that need it.
struct TextCode {
  // The code views point into these strings or into the readings the analysis holds, so the
  // analysis must outlive this struct. A copy of the struct would still view the strings of the
  // one it was copied from.
  std::vector<std::string> scanned;  // where no analysis holds the readings
  std::vector<std::string_view> codes;
  bool has_conditional_comment = false;
};

TextCode code_of(std::string_view sql, std::optional<Engine> engine, const StatementAnalysis* analysis) {
  TextCode text;
  // Kept readings belong to one engine, so they are used only when the engine is given; otherwise
  // the text is scanned afresh below.
  const std::vector<CodeReading>* kept = analysis != nullptr && engine ? readings_of(*analysis, *engine) : nullptr;
  if (kept != nullptr) {
    for (const CodeReading& reading : *kept) {
      // Most texts read alike in every mode: the same code is read once.
      if (std::ranges::find(text.codes, reading.code) == text.codes.end()) text.codes.emplace_back(reading.code);
      // Taken from each reading, also one whose code was skipped as a duplicate, since equal code
      // can still differ in this flag.
      text.has_conditional_comment = text.has_conditional_comment || reading.has_conditional_comment;
    }
    return text;
  }
  // Without a known engine the text is read in the modes of all four, so what is code in any one
  // of them counts as code.
  std::vector<Engine> engines = {Engine::postgres, Engine::mysql, Engine::sqlite, Engine::mssql};
  if (engine) engines = {*engine};
  for (const Engine each : engines) {
    for (const LexMode& mode : lex_modes(each)) {
      ScannedSql scanned = scan_sql(sql, mode);
      text.has_conditional_comment = text.has_conditional_comment || scanned.has_conditional_comment;
      text.scanned.push_back(std::move(scanned.normalized));
    }
  }
  // Filled after the last scan on purpose: while the vector of strings grows it may move them, and
  // views taken earlier would then point at freed memory.
  text.codes.assign(text.scanned.begin(), text.scanned.end());
  return text;
}

// The words a statement runs: those outside its string literals and
// comments in any lexing mode, and every quoted name, which may call what a
// bare word would. A version comment can make any text code: then every
// word counts.
std::vector<std::string> code_words(const TextCode& text, const std::vector<PolicyToken>& tokens,
                                    const std::vector<std::string>& words) {
  // The caller's full word set comes back unchanged, so the checks that normally skip literals see
  // those words too.
  if (text.has_conditional_comment) return words;
  std::set<std::string> code;
  for (std::string_view each : text.codes) add_ascii_word_runs(each, code);
  for (const PolicyToken& token : tokens) {
    if (!token.quoted) continue;
    code.insert(token.text);
    add_ascii_word_runs(token.text, code);
  }
  code.erase(std::string());
  // Runs the word set's decodings add (escapes, hex texts) stay with all words.
  std::vector<std::string> kept;
  // Filtering the given words, rather than returning the code set, keeps their order and makes the
  // result a subset of them.
  std::ranges::copy_if(words, std::back_inserter(kept), [&](const std::string& word) { return code.contains(word); });
  return kept;
}

std::optional<AppError> check_exposing_words(const std::vector<std::string>& words, std::optional<Engine> engine) {
  for (const std::string& word : words) {
    // PostgreSQL's plan shows whether the statistics view is kept to tables that hide nothing.
    if (engine == Engine::postgres && word == "pg_stats") continue;
    const bool exposing =
        std::ranges::find(kExposingNames, word) != kExposingNames.end() ||
        std::ranges::any_of(kExposingPrefixes, [&](std::string_view prefix) { return word.starts_with(prefix); });
    if (exposing) return exposing_error(word);
  }
  return std::nullopt;
}

// Gets the full word set, so a hidden name in a literal, a comment or an escape is refused as
// well.
std::optional<AppError> check_hidden_words(const RedactionPolicy& policy, const PolicyCatalog& catalog,
                                           const std::vector<std::string>& words) {
  for (const std::string& word : words) {
    // An exact hidden column name always refuses. A word that merely fits a redaction pattern is
    // let through when it is also the name of a relation, since otherwise a table whose name
    // happens to fit a pattern could not be queried at all.
    if (catalog.hidden_columns.contains(word) ||
        (matches_any_pattern(policy.redact, word) && !catalog.relations.contains(word))) {
      return hidden_word_error(word);
    }
  }
  return std::nullopt;
}

// PostgreSQL reads U&"\0073sn" as the name ssn: such a name is not read here.
std::optional<AppError> check_unicode_names(const std::vector<PolicyToken>& tokens) {
  // Looks for three tokens in a row: u, "&" and a quoted name. Tokens are lowered, so U& matches
  // too, and spaces between them make no difference, so a bitwise "u & "x"" is refused along with
  // it.
  for (std::size_t index = 0; index + 2 < tokens.size(); ++index) {
    if (is_bare(&tokens[index]) && tokens[index].text == "u" && is_punctuation(&tokens[index + 1], '&') &&
        tokens[index + 2].quoted) {
      return unicode_name_error();
    }
  }
  return std::nullopt;
}

std::optional<AppError> check_text_runners(const std::vector<std::string>& words,
                                           const std::vector<PolicyToken>& tokens) {
  // Looks at the first word of the text only, so the DO of an ON CONFLICT clause further on isn't
  // taken for a code block. A text that is just "do" is refused, as no second token clears it.
  if (is_bare_keyword_in(token_at(tokens, 0), {kCodeBlockWord}) &&
      !is_bare_keyword_in(token_at(tokens, 1), {"nothing", "update"})) {
    return text_runner_error(kCodeBlockWord, "opens an anonymous code block whose texts run as SQL");
  }
  for (const std::string& word : words) {
    for (const TextRunner& runner : kTextRunners) {
      // dblink's relatives, such as dblink_exec, share its reason without entries of their own.
      if (word == runner.name || (runner.name == "dblink" && word.starts_with(runner.name))) {
        return text_runner_error(word, runner.why);
      }
    }
  }
  return std::nullopt;
}

// The operators PostgreSQL's lexer reads in a run of operator characters:
// the run cut where a comment starts, then losing its trailing "+" and "-"
// unless it holds one of ~!@#%^&|`? ("@>" is one operator, not "@"; "<-"
// is "<" and "-").
void add_lexed_operators(std::string_view run, std::set<std::string>& operators) {
  while (!run.empty()) {
    const std::size_t comment = std::min(run.find("--", 1), run.find("/*", 1));
    std::string_view piece = run.substr(0, comment);
    run = comment == std::string_view::npos ? std::string_view() : run.substr(comment);
    const bool keeps_sign = piece.find_first_of("~!@#%^&|`?") != std::string_view::npos;
    // Each sign cut off is an operator of its own, so "*-" adds "-" and then "*". At least one
    // character is kept, so a lone "-" is still added below.
    while (!keeps_sign && piece.size() > 1 && (piece.back() == '+' || piece.back() == '-')) {
      operators.emplace(1, piece.back());
      piece.remove_suffix(1);
    }
    operators.emplace(piece);
  }
}

// An operator of the database's own standing anywhere in the text as the
// lexer reads operators, literals included (fails closed on a look-alike
// text). Only those the planner may fold out of its plan: the plan shows
// the rest, and its check tells them from built-ins by their operands' types.
std::optional<AppError> check_user_operators(std::string_view sql, const PolicyCatalog& catalog) {
  // With nothing to look for the text isn't scanned at all.
  if (catalog.folded_operators.empty()) return std::nullopt;
  std::set<std::string> operators;
  std::size_t start = 0;
  // Runs one step past the end so that an operator standing last in the text is read too. Two
  // characters in a row that are no operator characters give an empty run, which adds nothing.
  for (std::size_t offset = 0; offset <= sql.size(); ++offset) {
    if (offset < sql.size() && kOperatorChars.find(sql[offset]) != std::string_view::npos) continue;
    add_lexed_operators(sql.substr(start, offset - start), operators);
    start = offset + 1;
  }
  // Sorted so that a text holding several such operators is refused with the same name each time,
  // whatever order the catalog keeps them in.
  std::vector<std::string> sorted(catalog.folded_operators.begin(), catalog.folded_operators.end());
  std::ranges::sort(sorted);
  for (const std::string& name : sorted) {
    if (operators.contains(name)) return operator_error(name);
  }
  return std::nullopt;
}

// Whether the token can be the left side of a multiplication: a closing parenthesis, a quoted
// name, or a word that is not one of the operand-start keywords. The start of the text is none.
bool ends_operand(const std::vector<PolicyToken>& tokens, std::ptrdiff_t index) {
  const PolicyToken* before = token_at(tokens, index);
  if (before == nullptr) return false;
  if (!before->word) return before->text == ")";
  if (before->quoted) return true;
  if (is_bare_keyword_in(before, kOperandStartKeywords)) return false;
  // In "select top 5 *" the 5 is a row count, not a factor, so the star after it is still a column
  // list.
  return !(is_digits(before->text) && is_bare_keyword_in(token_at(tokens, index - 1), {"top"}));
}

bool starts_operand(const PolicyToken* after) {
  if (after == nullptr) return false;
  // The tokenizer makes no empty punctuation token, so reading the first byte is in bounds.
  if (!after->word) return kOperandStartPunctuation.find(after->text[0]) != std::string_view::npos;
  return after->quoted || !is_bare_keyword_in(after, kClauseWords);
}

// A `*` only inside string literals in every reading is no column list.
bool code_has_star(const TextCode& text) {
  // A conditional comment may turn into code on the server, so a star is assumed there even when
  // no reading shows one.
  return text.has_conditional_comment || std::ranges::any_of(text.codes, [](std::string_view code) {
           return code.find('*') != std::string_view::npos;
         });
}

std::optional<AppError> check_stars(const std::vector<PolicyToken>& tokens) {
  for (std::size_t index = 0; index < tokens.size(); ++index) {
    if (!is_punctuation(&tokens[index], '*')) continue;
    const auto at = static_cast<std::ptrdiff_t>(index);
    // Accepts exactly count ( * ) and count_big ( * ), which return a number and no column values.
    // A quoted "count" doesn't match, since it may be a function of the database's own.
    const bool counted = is_punctuation(token_at(tokens, at - 1), '(') &&
                         is_punctuation(token_at(tokens, at + 1), ')') &&
                         is_bare_keyword_in(token_at(tokens, at - 2), {"count", "count_big"});
    // Both sides must be operands. "price * 2" has price before and 2 after and passes; in "t.*"
    // the token before is a dot, so it is refused.
    const bool multiplied = ends_operand(tokens, at - 1) && starts_operand(token_at(tokens, at + 1));
    // PostgreSQL's lexer reads ~* (and !~*, ~~*, !~~*) as one operator; no
    // engine takes a column list there.
    const bool in_operator = tokens[index].joined && is_punctuation(token_at(tokens, at - 1), '~');
    if (!counted && !multiplied && !in_operator) return star_error();
  }
  return std::nullopt;
}

// What reads a sequence's values by any name or number of it.
constexpr auto kSequenceReaders =
    std::to_array<std::string_view>({"pg_sequence_last_value", "pg_sequences", "pg_sequence", "pg_sequence_parameters",
                                     "currval", "nextval", "setval", "lastval"});

AppError hidden_sequence_error(std::string_view name) {
  return AppError::query(curly_quoted(name) +
                         " is the sequence of a hidden column, so its values are that column's and it isn't read on "
                         "a connection with hidden columns; count or aggregate the visible columns of its table "
                         "instead.");
}

AppError hidden_feed_error(std::string_view name) {
  return AppError::query(curly_quoted(name) +
                         " holds values a hidden column is filled from (a trigger, a procedure or a default of this "
                         "database takes them into it), so it isn't read on a connection with hidden columns; count "
                         "or aggregate the visible columns of other tables instead.");
}

AppError sequence_reader_error(std::string_view name) {
  return AppError::query(curly_quoted(name) +
                         " reads sequences' values, and sequences of this connection hold the values of hidden "
                         "columns, so it isn't used here; count or aggregate the visible columns of the tables "
                         "instead.");
}

// Where a routine's name stands as a call: before "(", or after "." where it
// names no column (field notation applies a function to the row). A word
// the tokens don't hold as such (decoded from escapes, a run inside a
// quoted name) may be either, so it counts as one.
bool written_as_call(const std::vector<PolicyToken>& tokens, const std::string& word, const PolicyCatalog& catalog) {
  // Tells "the word stands here, but not as a call" from "no token holds it"; only the first of
  // these returns false.
  bool seen = false;
  for (std::size_t index = 0; index < tokens.size(); ++index) {
    if (!tokens[index].word || tokens[index].text != word) continue;
    seen = true;
    const auto at = static_cast<std::ptrdiff_t>(index);
    if (is_punctuation(token_at(tokens, at + 1), '(')) return true;
    // In "c.f" the word f counts as a call when the catalog knows no column f, and as a column
    // otherwise.
    if (is_punctuation(token_at(tokens, at - 1), '.') && !catalog.column_names.contains(word)) return true;
  }
  return !seen;
}

std::optional<AppError> check_listed_words(const std::vector<std::string>& words,
                                           const std::vector<PolicyToken>& tokens, const PolicyCatalog& catalog) {
  for (const std::string& word : words) {
    if (catalog.hidden_sequences.contains(word)) return hidden_sequence_error(word);
    if (catalog.hidden_feeds.contains(word)) return hidden_feed_error(word);
    // These functions can read a sequence by number or without naming it, so they are refused by
    // their own names, but only where the catalog lists a sequence of a hidden column.
    if (!catalog.hidden_sequences.empty() && std::ranges::find(kSequenceReaders, word) != kSequenceReaders.end()) {
      return sequence_reader_error(word);
    }
  }
  // Each group goes through all the words before the next begins, so a text that breaks several
  // rules gets the reason of the earliest group, however the words are sorted.
  for (const std::string& word : words) {
    if (catalog.uncheckable_relations.contains(word)) {
      return AppError::query(curly_quoted(word) +
                             " is a kind of relation the assistant can't check on a connection with hidden columns, "
                             "so it isn't queried; query the tables it is built on, naming only visible columns.");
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
    // A built-in's name on PostgreSQL: the plan shows which routine a call is.
    if (catalog.routine_signatures.contains(word) && is_allowed_postgres_function(word)) continue;
    // Computes from its arguments: the plan shows its call or its inlined body.
    if (catalog.plain_routines.contains(word)) continue;
    // Every routine of the name is a listed extension's: the plan shows which the call is, and what it is given.
    if (catalog.extension_routines.contains(word)) continue;
    // What is left is a routine none of the exceptions above covers. A mere mention, such as a
    // column of the same name, passes; a use as a call is refused.
    if (catalog.routines.contains(word) && written_as_call(tokens, word, catalog)) {
      return AppError::query(
          curly_quoted(word) +
          " is a function defined in this database; the assistant can't tell what it reads, and "
          "this connection hides some columns, so it isn't used here; compute the value with built-in "
          "functions on visible columns.");
    }
  }
  return std::nullopt;
}

// ----------------------------------------------------------- table rules --

bool is_plain_char(char32_t scalar) {
  if (scalar == U'\t' || scalar == U'\n' || scalar == U'\r') return true;
  if (scalar < 0x80) return scalar >= 0x20 && scalar <= 0x7E;
  return scalar != 0xFFFD && is_unicode_alphanumeric(scalar);
}

struct AliasUse {
  std::string text;
  // The token index where the alias is defined, which lets check_alias_uses tell the definition
  // from later uses of the same word.
  std::size_t position = 0;
  bool of_group = false;  // of a join or subquery: its AS names are columns too
};

bool is_word(const PolicyToken* token) { return token != nullptr && token->word; }

// The alias written after the token at `at` (a table name or the ")" of a
// group), or `at` itself when there is none.
std::ptrdiff_t alias_after(const std::vector<PolicyToken>& tokens, std::ptrdiff_t at) {
  const PolicyToken* next = token_at(tokens, at + 1);
  // A quoted name directly after a table can't be a keyword, so it is its alias whatever it
  // spells.
  if (next != nullptr && next->quoted) return at + 1;
  if (is_bare_keyword_in(next, {"as"})) return is_word(token_at(tokens, at + 2)) ? at + 2 : at;
  if (is_bare(next) && !is_bare_keyword_in(next, kReservedAfterTable)) return at + 1;
  return at;
}

// The reason a table reference breaks the rules, or nothing; the aliases
// found are added to `aliases`.
std::optional<std::string> check_table_reference(const std::vector<PolicyToken>& tokens, std::size_t index,
                                                 std::vector<AliasUse>& aliases) {
  // Walks back over the qualifiers two tokens at a time, the name and its dot: for "from
  // public.customers" it starts at customers, stops at public and finds from before it.
  auto start = static_cast<std::ptrdiff_t>(index);
  while (is_punctuation(token_at(tokens, start - 1), '.') && is_word(token_at(tokens, start - 2))) start -= 2;
  std::ptrdiff_t before = start - 1;
  if (is_bare_keyword_in(token_at(tokens, before), {"only"})) --before;
  // A comma list is refused as well: in "from orders o, customers c" the token before customers is
  // a comma.
  if (!is_bare_keyword_in(token_at(tokens, before), {"from", "join"})) {
    return "the table may appear only after FROM or JOIN, or before a column as in t.id";
  }
  const auto at = static_cast<std::ptrdiff_t>(index);
  const std::ptrdiff_t last = alias_after(tokens, at);
  if (last != at) aliases.push_back({tokens[static_cast<std::size_t>(last)].text, static_cast<std::size_t>(last)});
  // The last token is the alias, or the table itself when it has none. A list such as "customers c
  // (a, b)" would rename the columns, and the checks by column name would then no longer see which
  // column is meant.
  if (is_punctuation(token_at(tokens, last + 1), '(')) return "no column alias list after the table";
  return std::nullopt;
}

// Aliases of joins and subqueries in a FROM list that hold a table with
// hidden columns: such an alias stands for rows holding hidden values.
std::optional<std::string> check_group_aliases(const std::vector<PolicyToken>& tokens, const PolicyCatalog& catalog,
                                               std::vector<AliasUse>& aliases) {
  struct Group {
    bool in_from = false;
    bool holds_hidden = false;
    // A table function's arguments: its alias names the function's output,
    // values of the arguments the other checks judge, not a row of the table.
    bool call = false;
  };
  // One entry for each open parenthesis level, plus one for the outermost, so it holds one more
  // than the groups and its last entry is there even when no group is open.
  std::vector<bool> in_from(1, false);
  std::vector<Group> groups;
  for (std::size_t index = 0; index < tokens.size(); ++index) {
    const PolicyToken& token = tokens[index];
    if (is_bare_keyword_in(&token, {"from", "join"})) in_from.back() = true;
    if (is_bare_keyword_in(&token, kFromListEnders)) in_from.back() = false;
    // Aliases count too, those of groups closed earlier included, since they stand for the same
    // rows as the table.
    const bool hidden_name =
        token.word && (catalog.tables_with_hidden.contains(token.text) ||
                       std::ranges::any_of(aliases, [&](const AliasUse& alias) { return alias.text == token.text; }));
    if (hidden_name && !groups.empty()) groups.back().holds_hidden = true;
    if (is_punctuation(&token, '(')) {
      const PolicyToken* before = index > 0 ? &tokens[index - 1] : nullptr;
      // A plain word before the parenthesis makes this a call, unless it is a keyword that can
      // stand there, as in "from (" or "join (".
      const bool call = before != nullptr && before->word && !before->quoted &&
                        !is_bare_keyword_in(before, kReservedAfterTable) && !is_bare_keyword_in(before, {"only"});
      // The group remembers whether a FROM list was open where it starts; the level inside begins
      // without one until its own FROM. The two vectors are pushed and popped together.
      groups.push_back({in_from.back(), false, call});
      in_from.push_back(false);
    } else if (is_punctuation(&token, ')') && !groups.empty()) {
      const Group group = groups.back();
      groups.pop_back();
      in_from.pop_back();
      // An outer group holds what its inner ones hold. For "from (select c.id from customers c) s"
      // the group starts in a FROM list, customers marks it, and at its end s is recorded as an
      // alias; one more parenthesis around it would be marked in turn.
      if (!groups.empty()) groups.back().holds_hidden = groups.back().holds_hidden || group.holds_hidden;
      if (!group.in_from || !group.holds_hidden || group.call) continue;
      const auto at = static_cast<std::ptrdiff_t>(index);
      const std::ptrdiff_t last = alias_after(tokens, at);
      if (last == at) continue;
      aliases.push_back({tokens[static_cast<std::size_t>(last)].text, static_cast<std::size_t>(last), true});
      if (is_punctuation(token_at(tokens, last + 1), '('))
        return "no column alias list after a join or subquery over it";
    }
  }
  return std::nullopt;
}

// The names a text gives its result columns with AS.
NameSet as_names(const std::vector<PolicyToken>& tokens) {
  NameSet names;
  for (std::size_t index = 0; index + 1 < tokens.size(); ++index) {
    if (is_bare_keyword_in(&tokens[index], {"as"}) && tokens[index + 1].word) names.insert(tokens[index + 1].text);
  }
  return names;
}

// Every use of an alias, and of a table with hidden columns as qualifier,
// must name a column: anything else is the whole row or a function of it
// (u.text is text(u) on PostgreSQL).
std::optional<std::string> check_alias_uses(const std::vector<PolicyToken>& tokens, const PolicyCatalog& catalog,
                                            const std::vector<AliasUse>& aliases) {
  // Names given with AS inside a subquery are columns of the group's alias, though the catalog
  // knows nothing of them.
  const NameSet labels = as_names(tokens);
  for (std::size_t index = 0; index < tokens.size(); ++index) {
    if (!tokens[index].word) continue;
    const auto at = static_cast<std::ptrdiff_t>(index);
    const auto alias =
        std::ranges::find_if(aliases, [&](const AliasUse& use) { return use.text == tokens[index].text; });
    const bool hidden_table = catalog.tables_with_hidden.contains(tokens[index].text);
    if (alias == aliases.end() && !hidden_table) continue;
    if (is_punctuation(token_at(tokens, at + 1), '.')) {
      const PolicyToken* field = token_at(tokens, at + 2);
      // With "(select count(c.id) as total from customers c) s", the use s.total is allowed
      // because total is one of the labels. For an alias of the table itself labels don't count,
      // just real column names.
      const bool group_label =
          alias != aliases.end() && alias->of_group && field != nullptr && labels.contains(field->text);
      if (is_word(field) && !catalog.column_names.contains(field->text) && !group_label) {
        return "no field notation such as " + tokens[index].text + "." + field->text + " unless " + field->text +
               " is one of its columns \u2014 it applies a function to the whole row";
      }
    }
    // A hidden table's own name without a dot has been judged by check_table_reference, so from
    // here on only aliases matter.
    if (alias == aliases.end()) continue;
    if (std::ranges::any_of(aliases, [&](const AliasUse& other) { return other.position == index; })) continue;
    // After a dot the word is a column that happens to be spelt like the alias; before a dot it is
    // a qualifier, judged above.
    if (is_punctuation(token_at(tokens, at - 1), '.') || is_punctuation(token_at(tokens, at + 1), '.')) continue;
    // What remains is the alias standing alone, as in "select c from customers c", where the first
    // c can mean the whole row.
    return "its alias " + curly_quoted(alias->text) + " may only qualify a column, as in " + alias->text + ".id";
  }
  return std::nullopt;
}

// Once such a table is named, a bare use of one of these words anywhere in the text is refused,
// even where it is the name of something else; a quoted one passes.
std::optional<std::string> check_full_text(const std::vector<PolicyToken>& tokens, const PolicyCatalog& catalog) {
  const bool names_full_text = std::ranges::any_of(
      tokens, [&](const PolicyToken& token) { return token.word && catalog.fulltext_tables.contains(token.text); });
  if (!names_full_text) return std::nullopt;
  for (const PolicyToken& token : tokens) {
    if (is_bare_keyword_in(&token, kFullTextWords)) {
      return "no MATCH or full-text function such as " + token.text +
             " on a full-text table holding a hidden column \u2014 compare visible columns with = or LIKE";
    }
  }
  return std::nullopt;
}

// A whole row in a PostgreSQL plan is alias.*, which the plan check refuses
// for a table with hidden columns, so its aggregates and builders are
// judged by their arguments there; MariaDB and SQLite have no row values.
constexpr auto kPostgresBuilders =
    std::to_array<std::string_view>({"json_build_object", "jsonb_build_object", "json_agg", "jsonb_agg", "array_agg",
                                     "to_json", "to_jsonb", "json_object_agg", "jsonb_object_agg"});
constexpr auto kMariaDbBuilders =
    std::to_array<std::string_view>({"group_concat", "json_object", "json_arrayagg", "json_objectagg", "json_array"});
constexpr auto kSqliteBuilders = std::to_array<std::string_view>({"json_object", "json_array", "group_concat"});

// Whether the hidden table's name at `index` may refer to the table: not
// when the engine reads it only inside strings (in every lexing), nor where
// the text gives it with AS to a result column or another relation.
bool may_name_table(const std::vector<PolicyToken>& tokens, std::size_t index, const NameSet& code) {
  // Takes the code words, so a table name that occurs just in a string literal is no reference to
  // the table.
  if (!code.contains(tokens[index].text)) return false;
  const auto at = static_cast<std::ptrdiff_t>(index);
  const PolicyToken* next = token_at(tokens, at + 1);
  // In "select o.id as customers from orders o" the word only labels a result. With "(" or "."
  // after it, it is not taken as a label and is judged as a reference.
  const bool defines_name =
      is_bare_keyword_in(token_at(tokens, at - 1), {"as"}) && !is_punctuation(next, '(') && !is_punctuation(next, '.');
  return !defines_name;
}

// Returns the first broken rule as a phrase for hidden_table_rule_error, or nothing. The rules on
// the whole text come first, because the alias rules below rely on tokens that match what the
// engine reads, and comments or odd characters could make the two differ.
std::optional<std::string> table_rule_violation(std::string_view sql, const std::vector<PolicyToken>& tokens,
                                                const PolicyCatalog& catalog,
                                                std::span<const std::string_view> argument_builders,
                                                const NameSet& code) {
  for (char32_t scalar : utf8_scalars(sql)) {
    if (!is_plain_char(scalar)) return "no unusual characters";
  }
  // Searched in the raw text, literals included, so "#" in a string or in an operator such as "#>"
  // is refused too.
  if (sql.find("--") != std::string_view::npos || sql.find("/*") != std::string_view::npos ||
      sql.find('#') != std::string_view::npos) {
    return "no comments";
  }
  for (std::size_t index = 0; index < tokens.size(); ++index) {
    const PolicyToken& token = tokens[index];
    // What the engine's builders are given is judged elsewhere, so their names are let through
    // here; a quoted one is no keyword and passes below as well.
    if (token.word && !token.quoted && std::ranges::find(argument_builders, token.text) != argument_builders.end()) {
      continue;
    }
    // ROW builds a value only before "(": a window frame's CURRENT ROW builds none.
    if (is_bare_keyword_in(&token, {"row"}) &&
        !is_punctuation(token_at(tokens, static_cast<std::ptrdiff_t>(index) + 1), '(')) {
      continue;
    }
    if (is_bare_keyword_in(&token, kWholeRowWords))
      return "no " + token.text + " \u2014 it turns whole rows into one value";
  }
  for (std::size_t index = 0; index + 1 < tokens.size(); ++index) {
    if (is_bare_keyword_in(&tokens[index], {"for"}) &&
        is_bare_keyword_in(&tokens[index + 1], {"json", "xml", "browse"})) {
      return "no FOR JSON / FOR XML";
    }
    // A natural join matches rows on every same-named column, hidden ones too.
    if (is_bare_keyword_in(&tokens[index], {"natural"})) return "no NATURAL JOIN: name the join columns with ON";
  }
  if (auto why = check_full_text(tokens, catalog)) return why;
  // Filled by the references, then by the groups, and read last. The uses can't be judged in one
  // pass with them, since the select list uses an alias before FROM defines it.
  std::vector<AliasUse> aliases;
  for (std::size_t index = 0; index < tokens.size(); ++index) {
    if (!tokens[index].word || !catalog.tables_with_hidden.contains(tokens[index].text)) continue;
    // Followed by a dot the name is a qualifier, which check_alias_uses judges by the field after
    // it.
    if (is_punctuation(token_at(tokens, static_cast<std::ptrdiff_t>(index) + 1), '.')) continue;
    if (!may_name_table(tokens, index, code)) continue;
    if (auto why = check_table_reference(tokens, index, aliases)) return why;
  }
  if (auto why = check_group_aliases(tokens, catalog, aliases)) return why;
  return check_alias_uses(tokens, catalog, aliases);
}

// ----------------------------------------------------------- views --

bool view_is_safe(const StatementCheckContext& context, const std::string& name, int depth) {
  // Bounds the recursion through nested views; a chain too long to follow counts as one that reads
  // hidden columns.
  if (depth >= kMaxViewDepth) return false;
  std::vector<std::optional<std::string>> definitions;
  // One name can stand for several relations, a stored materialized view and views alike. All
  // their definitions are gathered, because the word alone doesn't tell which one the statement
  // means.
  if (const auto stored = context.catalog.matview_definitions.find(name);
      stored != context.catalog.matview_definitions.end()) {
    definitions.assign(stored->second.begin(), stored->second.end());
  }
  if (const auto entries = context.catalog.views.find(name); entries != context.catalog.views.end()) {
    for (const ViewEntry& entry : entries->second) definitions.push_back(context.read_definition(entry));
  }
  // With no definition to read there is nothing to judge, so the view is refused; the loop below
  // would otherwise let it pass.
  if (definitions.empty()) return false;
  for (const std::optional<std::string>& definition : definitions) {
    // The view's own name is passed as excluded, since its definition may mention it and would
    // then run into the false verdict check_views stored for it. The test is whether the check
    // failed, not the bool it returns: a view over visible columns of a table with hidden ones
    // passes.
    if (!definition || !check_hidden_columns_sql(context, *definition, name, depth + 1)) return false;
  }
  return true;
}

std::optional<AppError> check_views(const StatementCheckContext& context, const std::vector<std::string>& words,
                                    const std::optional<std::string>& excluded, int depth) {
  for (const std::string& word : words) {
    if (excluded && word == *excluded) continue;
    if (!context.catalog.views.contains(word) && !context.catalog.matview_definitions.contains(word)) continue;
    // A view used by several others is examined once; later meetings take the stored verdict.
    if (const std::optional<bool> known = context.verdicts.find(word)) {
      if (*known) continue;
      return view_error(word);
    }
    // Unsafe while examined, so a view reached again through itself is refused.
    context.verdicts.store(word, false);
    const bool safe = view_is_safe(context, word, depth);
    context.verdicts.store(word, safe);
    if (!safe) return view_error(word);
  }
  return std::nullopt;
}

}  // namespace

// ------------------------------------------------------------ public --

std::vector<PolicyToken> tokenize_for_policy(std::string_view text) {
  // Split into scalars first, so that one step of the index is one character and a multi-byte
  // letter isn't taken apart.
  const std::u32string scalars = utf8_scalars(text);
  std::vector<PolicyToken> tokens;
  std::size_t index = 0;
  bool spaced = false;
  const auto push = [&](PolicyToken token) {
    // Set when nothing separates the token from the one before. The first token is never joined.
    // check_stars uses it to tell the operator "~*" from "~ *".
    token.joined = !spaced && !tokens.empty();
    tokens.push_back(std::move(token));
    spaced = false;
  };
  while (index < scalars.size()) {
    const char32_t scalar = scalars[index];
    if (scalar <= 0x20 || scalar == 0x7F) {
      spaced = true;
      ++index;
    } else if (scalar == U'"' || scalar == U'`' || scalar == U'[') {
      // Three quoting styles are read whatever the engine, since this function isn't told which
      // one it is.
      const char32_t close = closing_quote(scalar);
      std::string name;
      ++index;
      while (index < scalars.size()) {
        if (scalars[index] == close) {
          // A doubled quote inside a name stands for one: "a""b" is the name a"b. A bracketed name
          // ends at its first "]". A name that isn't closed runs to the end of the text and still
          // becomes a token.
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
      // Quoted names are lowered like bare ones, so "SSN" matches a hidden ssn.
      push({unicode_lower(name), true, true});
    } else if (is_policy_word_char(scalar)) {
      std::string word;
      while (index < scalars.size() && is_policy_word_char(scalars[index])) word += encode(scalars[index++]);
      push({unicode_lower(word), true, false});
    } else {
      // A single quote is ordinary punctuation here, so the words of a string literal become
      // tokens just like those of code.
      push({encode(scalar), false, false});
      ++index;
    }
  }
  return tokens;
}

// Gathers whatever the text could spell: its plain runs, the runs of three decodings, and the
// tokens. The result is sorted and holds no word twice, so a text that breaks a rule with several
// words is refused with the same one each time.
std::vector<std::string> statement_word_set(std::string_view text, const std::vector<PolicyToken>& tokens) {
  std::set<std::string> words;
  const std::string lowered = unicode_lower(text);
  add_ascii_word_runs(lowered, words);
  // Names spelt through escapes or digits are read as plain text is. A
  // decoding that changed nothing has no word the text's own runs lack.
  const auto add_decoded = [&](const std::string& decoded, std::string_view from) {
    if (decoded != from) add_ascii_word_runs(unicode_lower(decoded), words);
  };
  add_decoded(decode_backslash_escapes(text), text);
  add_decoded(decode_unicode_escapes(text), text);
  add_decoded(decode_digit_texts(lowered), lowered);
  for (const PolicyToken& token : tokens) {
    if (!token.word) continue;
    // The whole token is added besides its runs because a quoted name may hold spaces and a word
    // may hold letters outside ASCII, which the byte runs would split.
    words.insert(token.text);
    add_ascii_word_runs(token.text, words);
  }
  words.erase(std::string());
  return {words.begin(), words.end()};
}

// Null gives false, so neighbours from token_at can be passed unchecked. The keywords must be in
// lower case, as the token texts are.
bool is_bare_keyword_in(const PolicyToken* token, std::span<const std::string_view> keywords) {
  if (!is_bare(token)) return false;
  return std::ranges::find(keywords, token->text) != keywords.end();
}

// The reason goes inside parentheses in the middle of a sentence, so the rule checks return
// phrases without a full stop.
AppError hidden_table_rule_error(std::string_view table, std::string_view why) {
  return AppError::query(curly_quoted(table) +
                         " has columns hidden from the assistant, so a query on it must name its visible columns "
                         "explicitly (" +
                         std::string(why) + "). Write e.g. SELECT t.id, t.name FROM " + std::string(table) + " t.");
}

// The lock covers the lookup alone. Examining a view calls find and store again for the views
// nested in it, so it must not be held across that work.
std::optional<bool> ViewVerdicts::find(const std::string& view) const {
  const std::scoped_lock lock(mutex_);
  const auto found = verdicts_.find(view);
  if (found == verdicts_.end()) return std::nullopt;
  return found->second;
}

void ViewVerdicts::store(const std::string& view, bool safe) {
  const std::scoped_lock lock(mutex_);
  // Overwrites, as check_views relies on: it stores false before it examines a view and the real
  // verdict afterwards.
  verdicts_[view] = safe;
}

std::span<const std::string_view> argument_builders_of(Engine engine) {
  switch (engine) {
    case Engine::postgres: return kPostgresBuilders;
    case Engine::mysql: return kMariaDbBuilders;
    case Engine::sqlite: return kSqliteBuilders;
    case Engine::mssql:
    case Engine::redis: break;
  }
  // An empty list lets no builder through, so on these engines each word that builds a whole row
  // is refused.
  return {};
}

Result<bool> check_hidden_columns_sql(const StatementCheckContext& context, std::string_view sql,
                                      const std::optional<std::string>& excluded, int depth) {
  const std::vector<PolicyToken> tokens = tokenize_for_policy(sql);
  const std::vector<std::string> words = statement_word_set(sql, tokens);
  // A name in a string literal runs only through a call in code, which these see.
  // The analysis is of the agent's text, not of the view definitions it reaches.
  const TextCode text = code_of(sql, context.engine, depth == 0 && !excluded ? context.analysis : nullptr);
  // Two sets from here on: the code words decide what the statement would run, while the full set
  // decides what it could spell.
  const std::vector<std::string> code = code_words(text, tokens, words);
  if (auto refusal = check_exposing_words(code, context.engine)) return fail(std::move(*refusal));
  if (auto refusal = check_text_runners(code, tokens)) return fail(std::move(*refusal));
  // Looked up in the full set. A literal with its own escape character isn't decoded by
  // statement_word_set, so a hidden name written that way would not show up among the words.
  if (std::ranges::find(words, std::string("uescape")) != words.end()) return fail(custom_escape_error());
  if (auto refusal = check_hidden_words(context.policy, context.catalog, words)) return fail(std::move(*refusal));
  if (auto refusal = catalog_text_refusal(tokens, words)) return fail(std::move(*refusal));
  // These rules guard known hidden columns. Without any, stars, unicode names and the database's
  // own routines are not refused here, while the checks before and after still run.
  if (!context.catalog.hidden_columns.empty()) {
    if (auto refusal = check_unicode_names(tokens)) return fail(std::move(*refusal));
    if (code_has_star(text)) {
      if (auto refusal = check_stars(tokens)) return fail(std::move(*refusal));
    }
    if (auto refusal = check_listed_words(words, tokens, context.catalog)) return fail(std::move(*refusal));
    if (auto refusal = check_user_operators(sql, context.catalog)) return fail(std::move(*refusal));
  }
  // The first match in sorted order, used to name a table in the message; the table rules
  // themselves look at all tables with hidden columns.
  const auto table = std::ranges::find_if(
      words, [&](const std::string& word) { return context.catalog.tables_with_hidden.contains(word); });
  const bool names_hidden_table = table != words.end();
  if (names_hidden_table) {
    const NameSet code_names(code.begin(), code.end());
    if (auto why = table_rule_violation(sql, tokens, context.catalog, context.argument_builders, code_names)) {
      return fail(hidden_table_rule_error(*table, *why));
    }
  }
  // Comes last because it may read definitions and runs this function again for each view not yet
  // judged, which a statement refused by the rules above is spared.
  if (auto refusal = check_views(context, words, excluded, depth)) return fail(std::move(*refusal));
  return names_hidden_table;
}

}  // namespace pelmar
