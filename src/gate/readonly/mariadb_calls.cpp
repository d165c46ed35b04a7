/*
 * Finds the function calls in a MariaDB statement and decides whether each may run as part of a
 * read. Text is scanned in each of the MySQL lexical modes, cut into tokens, and searched for
 * names followed by "(". resolve_mariadb_call then clears an allowed built-in, picks a stored
 * routine or words a refusal. For a routine, judge_routine_body checks the statements of its body
 * and hands back the calls the body makes, which need resolving in turn. Names are matched against
 * lower-case lists, and a call or statement that isn't recognised is refused.
 */
#include "gate/readonly/mariadb_calls.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <set>
#include <utility>

#include "records/connection_config.hpp"
#include "sql_text/statement_analysis.hpp"
#include "sql_text/statement_scan.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

// Built-ins that compute or read inside the statement, sorted. Drawn from
// the server's function list; left off are those that lock (GET_LOCK and
// its kin), wait on replication (MASTER_POS_WAIT, MASTER_GTID_WAIT), read
// server files (LOAD_FILE), change the session (LAST_INSERT_ID(x)),
// sequences (NEXTVAL, SETVAL), BENCHMARK and every loadable function. SLEEP
// is listed: it holds only the read's own session, within its time limit.
constexpr auto kAllowed = std::to_array<std::string_view>({
    "abs",
    "acos",
    "adddate",
    "addtime",
    "aes_decrypt",
    "aes_encrypt",
    "any_value",
    "ascii",
    "asin",
    "atan",
    "atan2",
    "avg",
    "bin",
    "bin_to_uuid",
    "binary",
    "bit_and",
    "bit_count",
    "bit_length",
    "bit_or",
    "bit_xor",
    "cast",
    "cbrt",
    "ceil",
    "ceiling",
    "char",
    "char_length",
    "character_length",
    "charset",
    "chr",
    "coalesce",
    "coercibility",
    "collation",
    "column_add",
    "column_check",
    "column_create",
    "column_delete",
    "column_exists",
    "column_get",
    "column_json",
    "column_list",
    "compress",
    "concat",
    "concat_ws",
    "connection_id",
    "conv",
    "convert",
    "convert_tz",
    "cos",
    "cot",
    "count",
    "crc32",
    "crc32c",
    "cume_dist",
    "curdate",
    "current_date",
    "current_role",
    "current_time",
    "current_timestamp",
    "current_user",
    "curtime",
    "database",
    "date",
    "date_add",
    "date_format",
    "date_sub",
    "datediff",
    "day",
    "dayname",
    "dayofmonth",
    "dayofweek",
    "dayofyear",
    "decode",
    "decode_histogram",
    "default",
    "degrees",
    "dense_rank",
    "des_decrypt",
    "des_encrypt",
    "elt",
    "encode",
    "encrypt",
    "exp",
    "export_set",
    "extract",
    "extractvalue",
    "field",
    "find_in_set",
    "first_value",
    "floor",
    "format",
    "format_pico_time",
    "found_rows",
    "from_base64",
    "from_days",
    "from_unixtime",
    "geometrycollection",
    "get_format",
    "greatest",
    "group_concat",
    "hex",
    "hour",
    "if",
    "ifnull",
    "inet6_aton",
    "inet6_ntoa",
    "inet_aton",
    "inet_ntoa",
    "insert",
    "instr",
    "interval",
    "is_ipv4",
    "is_ipv4_compat",
    "is_ipv4_mapped",
    "is_ipv6",
    "isnull",
    "json_array",
    "json_array_append",
    "json_array_insert",
    "json_array_intersect",
    "json_arrayagg",
    "json_compact",
    "json_contains",
    "json_contains_path",
    "json_depth",
    "json_detailed",
    "json_equals",
    "json_exists",
    "json_extract",
    "json_insert",
    "json_key_value",
    "json_keys",
    "json_length",
    "json_loose",
    "json_merge",
    "json_merge_patch",
    "json_merge_preserve",
    "json_normalize",
    "json_object",
    "json_object_filter_keys",
    "json_object_to_array",
    "json_objectagg",
    "json_overlaps",
    "json_pretty",
    "json_query",
    "json_quote",
    "json_remove",
    "json_replace",
    "json_schema_valid",
    "json_search",
    "json_set",
    "json_table",
    "json_type",
    "json_unquote",
    "json_valid",
    "json_value",
    "kdf",
    "lag",
    "last_day",
    "last_value",
    "lastval",
    "lcase",
    "lead",
    "least",
    "left",
    "length",
    "linestring",
    "ln",
    "localtime",
    "localtimestamp",
    "locate",
    "log",
    "log10",
    "log2",
    "lower",
    "lpad",
    "ltrim",
    "make_set",
    "makedate",
    "maketime",
    "max",
    "md5",
    "median",
    "microsecond",
    "mid",
    "min",
    "minute",
    "mod",
    "month",
    "monthname",
    "multilinestring",
    "multipoint",
    "multipolygon",
    "name_const",
    "natural_sort_key",
    "now",
    "nth_value",
    "ntile",
    "nullif",
    "nvl",
    "nvl2",
    "oct",
    "octet_length",
    "old_password",
    "ord",
    "percent_rank",
    "percentile_cont",
    "percentile_disc",
    "period_add",
    "period_diff",
    "pi",
    "point",
    "polygon",
    "position",
    "pow",
    "power",
    "quarter",
    "quote",
    "radians",
    "rand",
    "random_bytes",
    "rank",
    "regexp_instr",
    "regexp_replace",
    "regexp_substr",
    "repeat",
    "replace",
    "reverse",
    "right",
    "round",
    "row",
    "row_number",
    "rpad",
    "rtrim",
    "schema",
    "sec_to_time",
    "second",
    "session_user",
    "sformat",
    "sha",
    "sha1",
    "sha2",
    "sign",
    "sin",
    "sleep",
    "soundex",
    "space",
    "sqrt",
    "st_area",
    "st_asbinary",
    "st_asgeojson",
    "st_astext",
    "st_aswkb",
    "st_aswkt",
    "st_boundary",
    "st_buffer",
    "st_centroid",
    "st_contains",
    "st_convexhull",
    "st_crosses",
    "st_difference",
    "st_dimension",
    "st_disjoint",
    "st_distance",
    "st_distance_sphere",
    "st_endpoint",
    "st_envelope",
    "st_equals",
    "st_exteriorring",
    "st_geomcollfromtext",
    "st_geometryn",
    "st_geometrytype",
    "st_geomfromgeojson",
    "st_geomfromtext",
    "st_geomfromwkb",
    "st_interiorringn",
    "st_intersection",
    "st_intersects",
    "st_isclosed",
    "st_isempty",
    "st_isring",
    "st_issimple",
    "st_length",
    "st_linefromtext",
    "st_numgeometries",
    "st_numinteriorrings",
    "st_numpoints",
    "st_overlaps",
    "st_pointfromtext",
    "st_pointn",
    "st_polyfromtext",
    "st_relate",
    "st_srid",
    "st_startpoint",
    "st_symdifference",
    "st_touches",
    "st_union",
    "st_within",
    "st_x",
    "st_y",
    "std",
    "stddev",
    "stddev_pop",
    "stddev_samp",
    "str_to_date",
    "strcmp",
    "subdate",
    "substr",
    "substring",
    "substring_index",
    "subtime",
    "sum",
    "sys_guid",
    "sysdate",
    "system_user",
    "tan",
    "time",
    "time_format",
    "time_to_sec",
    "timediff",
    "timestamp",
    "timestampadd",
    "timestampdiff",
    "to_base64",
    "to_char",
    "to_days",
    "to_seconds",
    "trim",
    "truncate",
    "ucase",
    "uncompress",
    "uncompressed_length",
    "unhex",
    "unix_timestamp",
    "updatexml",
    "upper",
    "user",
    "utc_date",
    "utc_time",
    "utc_timestamp",
    "uuid",
    "uuid_short",
    "uuid_to_bin",
    "values",
    "var_pop",
    "var_samp",
    "variance",
    "version",
    "week",
    "weekday",
    "weekofyear",
    "weight_string",
    "year",
    "yearweek",
});
// mariadb_built_in_allowed uses a binary search, which can miss names in an unsorted list. A name
// added in the wrong place stops the build here instead.
static_assert(std::ranges::is_sorted(kAllowed));

// Words a "(" may follow without a call: keywords of the grammar and the
// names of types, sorted.
constexpr auto kNotCalls = std::to_array<std::string_view>({
    "against",   "all",       "and",      "any",       "as",       "at",        "begin",     "between",       "bigint",
    "bit",       "blob",      "by",       "case",      "char",     "columns",   "cross",     "datetime",      "decimal",
    "declare",   "default",   "distinct", "div",       "do",       "double",    "else",      "elseif",        "end",
    "enum",      "escape",    "except",   "exists",    "float",    "for",       "force",     "from",          "group",
    "having",    "ignore",    "in",       "index",     "inner",    "int",       "integer",   "intersect",     "into",
    "is",        "join",      "key",      "lateral",   "like",     "limit",     "mediumint", "minus",         "natural",
    "nested",    "not",       "numeric",  "of",        "offset",   "on",        "or",        "order",         "outer",
    "over",      "partition", "path",     "portion",   "range",    "recursive", "regexp",    "return",        "returns",
    "rlike",     "rows",      "select",   "separator", "set",      "smallint",  "some",      "straight_join", "table",
    "then",      "tinyint",   "to",       "union",     "unsigned", "until",     "use",       "using",         "value",
    "varbinary", "varchar",   "when",     "where",     "while",    "window",    "with",      "within",        "xor",
    "collate",   "match",     "nchar",    "real",      "dec",
});

// Built-ins that act beyond the read: a stored routine of the same name
// never stands in for them, since the server resolves the built-in first.
constexpr auto kRefusedBuiltIns = std::to_array<std::string_view>({
    "benchmark",
    "binlog_gtid_pos",
    "get_lock",
    "is_free_lock",
    "is_used_lock",
    "last_insert_id",
    "load_file",
    "master_gtid_wait",
    "master_pos_wait",
    "nextval",
    "release_all_locks",
    "release_lock",
    "setval",
    "source_pos_wait",
    "wsrep_last_seen_gtid",
    "wsrep_last_written_gtid",
    "wsrep_sync_wait_upto_gtid",
});

// Where the body's statements may begin once the flow of control is set
// aside; each is checked further below.
constexpr auto kBodyStatements = std::to_array<std::string_view>({
    "close",
    "declare",
    "fetch",
    "get",
    "iterate",
    "leave",
    "open",
    "resignal",
    "return",
    "select",
    "set",
    "signal",
});

constexpr std::size_t kBodyLimit = 65536;

bool listed(std::span<const std::string_view> list, std::string_view word) {
  return std::ranges::find(list, word) != list.end();
}

// A number is a word too, and an operator of two signs becomes two tokens: `a := 1` is `a`, `:`,
// `=`, `1`.
struct CodeToken {
  std::string text;  // a word, or one punctuation byte
  bool word = false;
};

// Bytes from 0x80 up count as part of a word, so a UTF-8 name with letters beyond ASCII stays one
// token.
bool word_byte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return is_ascii_word_byte(c) || c == '$' || byte >= 0x80;
}

// Knows nothing of strings or comments, so it must be given scanned code and not raw SQL. White
// space only separates tokens, which makes `f (1)` and `f(1)` the same to the code that follows.
std::vector<CodeToken> tokens_of(std::string_view code) {
  std::vector<CodeToken> tokens;
  std::size_t at = 0;
  while (at < code.size()) {
    const char c = code[at];
    if (is_ascii_space(c)) {
      ++at;
    } else if (word_byte(c)) {
      std::size_t end = at;
      while (end < code.size() && word_byte(code[end])) ++end;
      tokens.push_back({std::string(code.substr(at, end - at)), true});
      at = end;
    } else {
      tokens.push_back({std::string(1, c), false});
      ++at;
    }
  }
  return tokens;
}

// Past the end it answers false, so callers can look ahead without a check of their own.
bool punct_at(const std::vector<CodeToken>& tokens, std::size_t at, char c) {
  return at < tokens.size() && !tokens[at].word && tokens[at].text[0] == c;
}

bool is_number(const CodeToken& token) {
  return token.word && std::ranges::all_of(token.text, [](char c) { return c >= '0' && c <= '9'; });
}

// Whether the name at `at` opens a common table expression's column list,
// `WITH n(i) AS (…)` or `, m(j) AS (…)`: a call is never followed by AS (.
bool names_cte_columns(const std::vector<CodeToken>& tokens, std::size_t at) {
  // Expects "(" right after `at`, which add_calls has already checked. A list that follows neither
  // WITH, RECURSIVE nor a comma can't name a table expression.
  if (at == 0 || !(punct_at(tokens, at - 1, ',') ||
                   (tokens[at - 1].word && is_one_of(tokens[at - 1].text, {"with", "recursive"})))) {
    return false;
  }
  int depth = 0;
  // In `with n(i) as (` the name is token 1; the depth returns to 0 at the ")" in token 4, and
  // tokens 5 and 6 must be `as` and "(". Only that first balanced close is judged.
  for (std::size_t close = at + 1; close < tokens.size(); ++close) {
    if (punct_at(tokens, close, '(')) ++depth;
    if (punct_at(tokens, close, ')') && --depth == 0) {
      return close + 2 < tokens.size() && tokens[close + 1].word && tokens[close + 1].text == "as" &&
             punct_at(tokens, close + 2, '(');
    }
  }
  return false;
}

void add_calls(const std::vector<CodeToken>& tokens, std::vector<MariaCall>& calls) {
  for (std::size_t at = 0; at + 1 < tokens.size(); ++at) {
    if (!tokens[at].word || !punct_at(tokens, at + 1, '(') || is_number(tokens[at])) continue;
    if (names_cte_columns(tokens, at)) continue;
    MariaCall call;
    call.name = tokens[at].text;
    // The keyword list is consulted only for unqualified names: `in (1, 2)` is dropped, while
    // `db.index(1)` is kept as a call in the schema db.
    if (at >= 2 && punct_at(tokens, at - 1, '.') && tokens[at - 2].word) {
      call.schema = tokens[at - 2].text;
    } else if (listed(kNotCalls, call.name)) {
      continue;
    }
    // A call that is already listed isn't added again, neither within one reading nor across
    // readings that share `calls`.
    if (std::ranges::find(calls, call) == calls.end()) calls.push_back(std::move(call));
  }
}

// Gives one token list per lexical mode, since quotes and backslashes can read differently by
// server setting. `conditional` is only ever raised, so the caller must start it at false.
std::vector<std::vector<CodeToken>> code_per_mode(std::string_view text, bool& conditional) {
  std::vector<std::vector<CodeToken>> modes;
  for (const LexMode& mode : lex_modes(Engine::mysql)) {
    const ScannedSql scanned = scan_sql(text, mode);
    conditional = conditional || scanned.has_conditional_comment;
    modes.push_back(tokens_of(scanned.normalized));
  }
  return modes;
}

std::string shown_routine(const StoredRoutineText& routine) { return routine.schema + "." + routine.name + "()"; }

// `what` completes the phrase "whose body …", so it begins with a verb, as in "returns rows".
std::string body_refusal(const StoredRoutineText& routine, std::string_view what) {
  return "This statement calls " + shown_routine(routine) + ", whose body " + std::string(what) +
         ", which a read may not do, so it isn't run as a read; run it on a writable connection.";
}

using CodeTokens = std::vector<CodeToken>;
using Piece = std::span<const CodeToken>;

// The index just past the first `stop` word at depth 0, or the end.
std::size_t past_word(Piece piece, std::size_t from, std::initializer_list<std::string_view> stop) {
  // Parentheses hide their words: in `select (select 1 from t) into a` the result is the index of
  // `a`. A result equal to the size means either no match or a match on the last token.
  int depth = 0;
  for (std::size_t at = from; at < piece.size(); ++at) {
    const CodeToken& token = piece[at];
    if (!token.word) {
      depth += token.text == "(" ? 1 : token.text == ")" ? -1 : 0;
    } else if (depth == 0 && is_one_of(token.text, stop)) {
      return at + 1;
    }
  }
  return piece.size();
}

// The index of the first `word` at depth 0 after the first token, or the end.
std::size_t until_word(Piece piece, std::string_view word) {
  // For `case x when 1 then`, past_word gives 3 and the result is 2, the index of `when`. If it
  // gives the size, the last token decides between a match there and none.
  const std::size_t past = past_word(piece, 1, {word});
  return past == piece.size() && !(piece.size() > 1 && piece.back().text == word) ? past : past - 1;
}

// The names a piece declares: `DECLARE a, b INT`, cursors, conditions.
void add_declared(Piece piece, std::set<std::string>& declared) {
  if (piece.empty() || piece[0].text != "declare") return;
  // Names sit at every second token, with commas between: `declare a, b int` adds tokens 1 and 3
  // and stops because `int` follows instead of a comma.
  for (std::size_t at = 1; at < piece.size() && piece[at].word; at += 2) {
    declared.insert(piece[at].text);
    if (at + 1 >= piece.size() || piece[at + 1].text != ",") break;
  }
}

// Whether `from` starts a list of declared names: `a, b`.
std::optional<std::string> undeclared_target(Piece piece, std::size_t from, const std::set<std::string>& declared) {
  // Answers nothing only after the whole list has proved declared: `a, b from t` ends at `b`,
  // which no comma follows. A place without a word counts as a bad target.
  for (std::size_t at = from;; at += 2) {
    if (at >= piece.size() || !piece[at].word) return std::string("(nothing)");
    if (!declared.contains(piece[at].text)) return piece[at].text;
    if (at + 1 >= piece.size() || piece[at + 1].text != ",") return std::nullopt;
  }
}

// What a SET assigns to, part by part: each must be a declared variable.
std::optional<std::string> set_refusal(Piece piece, const std::set<std::string>& declared) {
  std::size_t at = 1;
  while (at < piece.size()) {
    // Also refuses `set global x = 1`, since `global` stands where a declared name must be.
    if (!piece[at].word || !declared.contains(piece[at].text)) {
      return "sets “" + (piece[at].word ? piece[at].text : std::string("(nothing)")) +
             "”, which is not a variable it declares";
    }
    int depth = 0;
    // Skips the assigned value up to the next comma outside parentheses. In `set a = f(1, 2), b =
    // 3` the comma inside the call is passed over at depth 1, and the next name checked is `b`.
    for (++at; at < piece.size(); ++at) {
      if (piece[at].text == "(") ++depth;
      if (piece[at].text == ")") --depth;
      if (depth == 0 && piece[at].text == ",") break;
    }
    ++at;
  }
  return std::nullopt;
}

// The refusal of one piece (the text between two semicolons), the flow of
// control set aside first.
std::optional<std::string> piece_refusal(Piece piece, const std::set<std::string>& declared) {
  // Each branch drops at least one token, so the loop ends. Conditions are passed over unjudged
  // here; the functions they call are still found, since judge_routine_body runs add_calls over
  // the whole body. `if a > 1 then return 2` leaves `return 2`.
  while (!piece.empty()) {
    const std::string& first = piece[0].text;
    // `:=` arrives as two tokens, so the "=" tells an assignment from a label such as `l1:`.
    if (piece[0].word && piece.size() > 1 && piece[1].text == ":" && !(piece.size() > 2 && piece[2].text == "=")) {
      piece = piece.subspan(2);  // a label
    } else if (first == "begin") {
      piece = piece.subspan(piece.size() > 2 && piece[1].text == "not" && piece[2].text == "atomic" ? 3 : 1);
    } else if (first == "end") {
      // Takes the closing keyword and a label along: `end loop l1` is dropped whole. A word that
      // can begin a statement isn't taken for a label.
      std::size_t skip = 1;
      if (piece.size() > 1 && is_one_of(piece[1].text, {"if", "loop", "while", "repeat", "case"})) ++skip;
      if (piece.size() > skip && piece[skip].word && !listed(kBodyStatements, piece[skip].text)) ++skip;
      piece = piece.subspan(std::min(skip, piece.size()));
    } else if (is_one_of(first, {"else", "repeat", "loop"})) {
      piece = piece.subspan(1);
    } else if (first == "case") {
      // Keeps `when` in front, so the next round's `when` branch moves on to the statement after
      // `then`.
      piece = piece.subspan(until_word(piece, "when"));
    } else if (is_one_of(first, {"if", "elseif", "when"})) {
      piece = piece.subspan(past_word(piece, 1, {"then"}));
    } else if (first == "while") {
      piece = piece.subspan(past_word(piece, 1, {"do"}));
    } else if (first == "until") {
      // `until a > 3 end repeat` becomes `end repeat`, which the `end` branch then removes.
      piece = piece.subspan(until_word(piece, "end"));
    } else {
      break;
    }
  }
  if (piece.empty()) return std::nullopt;
  const std::string& first = piece[0].text;
  // Works as a list of what is permitted: `insert`, `update` or `call` is refused because it isn't
  // listed, and so is any statement unknown here.
  if (!piece[0].word || !listed(kBodyStatements, first)) return "runs the statement “" + ascii_uppered(first) + "”";
  if (first == "declare") {
    // Without `handler` this declares a variable, a condition or a cursor, and no statement is
    // left to judge.
    const std::size_t handler = past_word(piece, 1, {"handler"});
    if (handler == piece.size()) return std::nullopt;
    // The handler's action follows its conditions.
    std::size_t at = past_word(piece, handler, {"for"});
    // Skips the conditions to reach the action. In `declare continue handler for not found set
    // done = 1` the walk starts at `not`, token 4, and stops at `set`, token 6, which is then
    // judged like any other piece.
    while (at < piece.size() &&
           (piece[at].text == "," || is_number(piece[at]) || declared.contains(piece[at].text) ||
            is_one_of(piece[at].text, {"sqlstate", "value", "sqlwarning", "not", "found", "sqlexception"}))) {
      ++at;
    }
    return piece_refusal(piece.subspan(at), declared);
  }
  if (first == "set") return set_refusal(piece, declared);
  if (first == "select" || first == "fetch") {
    // Comes before the INTO test, which would report `outfile` as an undeclared variable; the
    // words are looked for at any depth.
    for (const CodeToken& token : piece) {
      if (is_one_of(token.text, {"outfile", "dumpfile"}))
        return "writes a file (“INTO " + ascii_uppered(token.text) + "”)";
    }
    const std::size_t into = past_word(piece, 1, {"into"});
    // A SELECT with no target would produce a result set of its own; the same lack in a FETCH is
    // no ground for refusal.
    if (into == piece.size()) return first == "select" ? std::optional<std::string>("returns rows") : std::nullopt;
    if (auto target = undeclared_target(piece, into, declared)) {
      return "selects into “" + *target + "”, which is not a variable it declares";
    }
    return std::nullopt;
  }
  if (first == "get" && !(piece.size() > 1 && is_one_of(piece[1].text, {"diagnostics", "current", "stacked"}))) {
    return "runs the statement “GET”";
  }
  return std::nullopt;
}

std::optional<std::string> statements_refusal(const CodeTokens& tokens) {
  // Any "@" ends the check before pieces are cut: `@x` is named as such, while `@@x` shows as
  // “@@”, its second sign not being a word.
  for (std::size_t at = 0; at < tokens.size(); ++at) {
    if (punct_at(tokens, at, '@')) {
      return std::string("uses a user or system variable (“@") +
             (at + 1 < tokens.size() && tokens[at + 1].word ? tokens[at + 1].text : std::string("@")) + "”)";
    }
  }
  // The pieces are views into `tokens` and own nothing, so `tokens` must stay unchanged while they
  // are in use.
  std::vector<Piece> pieces;
  std::size_t start = 0;
  // Runs one step past the last token so that a final piece without a semicolon is kept; `at >
  // start` drops empty ones, as between `;;`.
  for (std::size_t at = 0; at <= tokens.size(); ++at) {
    if (at == tokens.size() || punct_at(tokens, at, ';')) {
      if (at > start) pieces.emplace_back(tokens.data() + start, at - start);
      start = at + 1;
    }
  }
  // Two passes: names are gathered from every piece before one is judged, so piece_refusal works
  // with a single set for the whole body.
  std::set<std::string> declared;
  for (Piece piece : pieces) {
    // DECLARE may follow a BEGIN or a label in the same piece.
    while (!piece.empty() && (piece[0].text == "begin" || (piece.size() > 1 && piece[1].text == ":"))) {
      piece = piece.subspan(piece[0].text == "begin" ? 1 : 2);
    }
    add_declared(piece, declared);
  }
  for (Piece piece : pieces) {
    if (auto refusal = piece_refusal(piece, declared)) return refusal;
  }
  return std::nullopt;
}

}  // namespace

// A call counts if a single reading shows it, since the readings are merged into one list.
std::vector<MariaCall> mariadb_calls(std::string_view sql) {
  bool conditional = false;
  std::vector<MariaCall> calls;
  for (const CodeTokens& tokens : code_per_mode(sql, conditional)) add_calls(tokens, calls);
  return calls;
}

std::vector<MariaCall> mariadb_calls(const std::vector<CodeReading>& readings) {
  std::vector<MariaCall> calls;
  for (const CodeReading& reading : readings) add_calls(tokens_of(reading.code), calls);
  return calls;
}

// An exact match, so the name must be in lower case.
bool mariadb_built_in_allowed(std::string_view name) { return std::ranges::binary_search(kAllowed, name); }

// Not the opposite of mariadb_built_in_allowed: a name in neither list, such as a stored
// function's, gets false from both.
bool mariadb_built_in_refused(std::string_view name) { return listed(kRefusedBuiltIns, name); }

std::string unlisted_call_refusal(const MariaCall& call, std::string_view lead) {
  const std::string shown = (call.schema.empty() ? "" : call.schema + ".") + call.name + "()";
  return std::string(lead) + shown +
         ", which is neither a built-in function known to act only inside a read nor a stored function this check "
         "can read, so it isn't run as a read; call only functions that compute or read, or run it on a writable "
         "connection.";
}

CallVerdict resolve_mariadb_call(const MariaCall& call, std::string_view default_schema,
                                 const std::vector<StoredRoutineText>& routines, std::string_view lead) {
  // An empty verdict means no refusal and no body to read. A qualified name such as `db.abs` skips
  // both built-in tests and has to be found among the routines.
  if (call.schema.empty() && mariadb_built_in_allowed(call.name)) return {};
  if (call.schema.empty() && listed(kRefusedBuiltIns, call.name))
    return {std::nullopt, unlisted_call_refusal(call, lead)};
  // The call's own schema wins over the default one. With neither, a routine matches if it is
  // marked as being in the current database.
  const std::string schema = ascii_lowered(call.schema.empty() ? default_schema : call.schema);
  for (std::size_t at = 0; at < routines.size(); ++at) {
    const StoredRoutineText& routine = routines[at];
    const bool in_schema = schema.empty() ? routine.in_current_database : ascii_lowered(routine.schema) == schema;
    // The schema is compared without regard to ASCII case, the name exactly as given; the first
    // match wins, and the verdict holds its index in `routines`.
    if (routine.name == call.name && in_schema) {
      return {at, std::nullopt};
    }
  }
  return {std::nullopt, unlisted_call_refusal(call, lead)};
}

BodyVerdict judge_routine_body(const StoredRoutineText& routine) {
  if (!routine.body) return {{}, std::nullopt};  // stored_routine_refusal names it
  // The end of a cut body can't be judged, so it is refused as if it were too long, before any
  // scanning.
  if (routine.body_cut || routine.body->size() > kBodyLimit) {
    return {{},
            "This statement calls " + shown_routine(routine) + ", whose body is longer than " +
                std::to_string(kBodyLimit) +
                " bytes, too long to check, so it isn't run as a read; run it on a writable connection."};
  }
  bool conditional = false;
  const std::vector<CodeTokens> modes = code_per_mode(*routine.body, conditional);
  // Whether such a comment's text runs depends on the server's version, so the tokens can't tell
  // what the body does.
  if (conditional) return {{}, body_refusal(routine, "holds a version-conditional comment")};
  BodyVerdict verdict;
  for (const CodeTokens& tokens : modes) {
    // Every reading must pass, and a refusal returns no calls, even those gathered from earlier
    // readings.
    if (auto refusal = statements_refusal(tokens)) return {{}, body_refusal(routine, *refusal)};
    add_calls(tokens, verdict.calls);
  }
  return verdict;
}

}  // namespace pelmar
