/*
 * Derives facts about an SQL text: the class of its statements, its effect on transactions, its
 * words and its placeholders. read_code scans the text once per lexical mode of the engine and
 * merges the modes towards the higher class, while text_facts_of looks at the raw characters,
 * comments and strings included. The first mode is the default one and alone supplies the
 * transaction facts; later modes are compared with it, so it has to be read first.
 * analyse_statement joins both parts and passes the code masks on to the placeholder search. No
 * state is kept between calls.
 */
#include "sql_text/statement_analysis.hpp"

#include <algorithm>
#include <array>

#include "records/connection_config.hpp"
#include "sql_text/statement_scan.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

using Words = std::vector<StatementWord>;

// An entry alone doesn't settle a statement: statement_tx_keyword and effect_of also look at the
// second word. The lookup goes by equality, so the order is free, but the array's count has to
// change with the list.
constexpr std::array<TransactionWord, 10> kTransactionWords = {{
    {"begin", TransactionWordKind::opens},
    {"start", TransactionWordKind::opens},
    {"xa", TransactionWordKind::opens},
    {"commit", TransactionWordKind::closes},
    {"rollback", TransactionWordKind::closes},
    {"end", TransactionWordKind::closes},
    {"abort", TransactionWordKind::closes},
    {"savepoint", TransactionWordKind::acts},
    {"release", TransactionWordKind::acts},
    {"prepare", TransactionWordKind::acts},
}};

// Session statements that, like transaction control, the engines run
// without preparing them.
const std::initializer_list<std::string_view> kSessionWords = {"set", "use", "lock", "unlock"};

bool is_kind(std::string_view word, TransactionWordKind kind) {
  const auto found = transaction_word(word);
  return found && found->kind == kind;
}

// Empty code counts as space, which lets code_is_only accept a first word at offset 0.
bool all_code_space(std::string_view code) { return std::ranges::all_of(code, is_ascii_space); }

using Keyword = std::optional<std::string_view>;

// The keyword that makes one statement transaction control, or none. Only
// SET, SAVE and the transaction words lead one, so no other statement's
// words are collected.
Keyword statement_tx_keyword(std::string_view statement, LexDialect dialect) {
  const Words lead = first_statement_words(statement, 1);
  if (lead.empty()) return std::nullopt;
  const std::string_view first = lead.front().text;
  if (first == "set") {
    // Looks at all the words of the statement, so "set session autocommit = 0" counts as well as
    // "set autocommit = 0".
    return any_word_is(statement_words(statement), {"autocommit"}) ? Keyword("set autocommit") : std::nullopt;
  }
  const auto entry = transaction_word(first);
  // SAVE is not in the table, so entry is empty for it; the next return but one must stay ahead of
  // the use of entry at the end.
  if (first != "save" && !entry) return std::nullopt;
  const std::string_view second = word_at(first_statement_words(statement, 2), 1);
  const bool mssql = dialect == LexDialect::mssql;
  const bool tran = is_one_of(second, {"tran", "transaction"});
  if (first == "save") return mssql && tran ? Keyword("save") : std::nullopt;
  // In T-SQL a bare BEGIN opens a block, so "begin try" is no transaction control there, while
  // "begin tran" and "begin distributed" go on.
  if (first == "begin" && mssql && !tran && second != "distributed") return std::nullopt;
  if (first == "start" && second != "transaction") return std::nullopt;
  // PREPARE by itself names a prepared statement; only "prepare transaction" belongs to
  // transaction control.
  if (first == "prepare") return second == "transaction" ? Keyword("prepare transaction") : std::nullopt;
  // T-SQL's END closes a block, whereas in PostgreSQL it commits.
  if (first == "end" && mssql) return std::nullopt;
  // The result is the table's own word, not a view into the statement, so it stays valid after the
  // scanned text is gone.
  return entry->word;
}

TransactionEffect effect_of(const Words& words) {
  const std::string_view first = word_at(words, 0);
  const std::string_view second = word_at(words, 1);
  if (first == "begin")
    return is_one_of(second, {"catch", "try"}) ? TransactionEffect::none : TransactionEffect::begins;
  if (first == "start") return second == "transaction" ? TransactionEffect::begins : TransactionEffect::none;
  // "rollback to" goes back to a savepoint and leaves the transaction open.
  if (first == "rollback" && second == "to") return TransactionEffect::none;
  return is_kind(first, TransactionWordKind::closes) ? TransactionEffect::ends : TransactionEffect::none;
}

// The code is the words, white space between them, then at most ";" and
// white space.
bool code_is_only(std::string_view code, const Words& words) {
  std::size_t position = 0;
  for (const StatementWord& word : words) {
    // Offsets must ascend and lie within code, or the subtraction wraps around. For "commit work;"
    // the gaps are "" and " ", and the rest after position 11 is ";".
    if (!all_code_space(code.substr(position, word.offset - position))) return false;
    position = word.offset + word.text.size();
  }
  return std::ranges::all_of(code.substr(position), [](char byte) { return byte == ';' || is_ascii_space(byte); });
}

bool only_ends_transaction(std::string_view code, const Words& words) {
  // A third word already rules the text out, as in "commit and chain".
  if (words.empty() || words.size() > 2 || !is_kind(words[0].text, TransactionWordKind::closes)) return false;
  if (words.size() == 2 && !is_one_of(words[1].text, {"work", "tran", "transaction"})) return false;
  // The word list alone isn't enough: in "commit; rollback" this check or the one above fails,
  // because more than the one ending follows.
  return code_is_only(code, words);
}

bool runs_unprepared(std::string_view code, const Words& words) {
  // Anything but white space before the first word, such as a parenthesis, means the text doesn't
  // start with that word.
  if (words.empty() || !all_code_space(code.substr(0, words[0].offset))) return false;
  return is_one_of(words[0].text, kSessionWords) || transaction_word(words[0].text).has_value();
}

// The facts of the engine's default reading. The text's first three words
// tell its effect: a transaction end is at most two.
void read_default_mode(std::string_view code, const std::vector<std::string_view>& statements, LexDialect dialect,
                       CodeFacts& facts) {
  for (std::string_view statement : statements) {
    facts.transaction_keyword = statement_tx_keyword(statement, dialect);
    // The first statement with a keyword wins; later ones can't replace it.
    if (facts.transaction_keyword) break;
  }
  // These words come from the start of the whole code, not from the statement that gave the
  // keyword above.
  const Words words = first_statement_words(code, 3);
  facts.transaction_effect = effect_of(words);
  facts.only_ends_transaction = only_ends_transaction(code, words);
  facts.runs_unprepared = runs_unprepared(code, words);
}

std::string_view leading_word(std::string_view statement) { return word_at(first_statement_words(statement, 1), 0); }

// The facts of one mode's code.
void read_mode(const ScannedSql& scanned, const std::vector<std::string_view>& statements, LexDialect dialect,
               CodeFacts& facts, CodeReading* reading) {
  // A conditional comment may or may not run, depending on the server, so the text gets the ddl
  // class and the count -1, which stands for unknown.
  if (scanned.has_conditional_comment) {
    facts.statement_class = StatementClass::ddl;
    facts.statement_count = -1;
    facts.only_shows_or_selects = false;
  }
  for (std::string_view statement : statements) {
    const std::string_view first = leading_word(statement);
    if (reading != nullptr) reading->leading_words.emplace_back(first);
    // -1 sticks: once any mode has set it, this and later modes add leading words only.
    if (facts.statement_count < 0) continue;
    // Relies on the enum's order, with read lowest: the highest class among all statements and
    // modes is kept.
    facts.statement_class = std::max(facts.statement_class, statement_class(statement, dialect));
    if (first != "show" && first != "select") facts.only_shows_or_selects = false;
  }
  if (facts.statement_count >= 0) {
    // Modes may split the text differently; the largest count is reported.
    facts.statement_count = std::max(facts.statement_count, static_cast<std::int64_t>(statements.size()));
  }
}

// One scan per lexical mode; with `masks`, each mode's code mask is kept,
// with `readings` each mode's code. A mode whose code is the default
// mode's (most texts read alike in every mode) adds no fact of its own.
CodeFacts read_code(std::string_view sql, Engine engine, std::vector<CodeMask>* masks,
                    std::vector<CodeReading>* readings) {
  CodeFacts facts;
  const std::span<const LexMode> modes = lex_modes(engine);
  std::optional<ScannedSql> default_scan;
  CodeReading default_reading;
  for (const LexMode& mode : modes) {
    // The mask needs one entry per byte of sql; without masks to keep, it stays empty and the scan
    // without a mask is used.
    CodeMask mask(masks != nullptr ? sql.size() : 0, 0);
    ScannedSql scanned = masks != nullptr ? scan_sql(sql, mode, mask) : scan_sql(sql, mode);
    if (masks != nullptr) masks->push_back(std::move(mask));
    CodeReading reading;
    reading.has_conditional_comment = scanned.has_conditional_comment;
    // Equal text isn't enough to reuse the default's facts: the dialect affects the class, and the
    // conditional comment flag affects both class and count.
    const bool as_default = default_scan && mode.dialect == modes.front().dialect &&
                            scanned.has_conditional_comment == default_scan->has_conditional_comment &&
                            scanned.normalized == default_scan->normalized;
    if (as_default) {
      reading.leading_words = default_reading.leading_words;
    } else {
      const std::vector<std::string_view> statements = split_statements(scanned.normalized);
      // Mode objects are told apart by address, which works because the loop walks the span by
      // reference.
      if (&mode == &modes.front()) read_default_mode(scanned.normalized, statements, mode.dialect, facts);
      read_mode(scanned, statements, mode.dialect, facts, &reading);
    }
    // Copies are made only when a later mode can be compared with them, and before the text is
    // moved out below.
    if (&mode == &modes.front() && modes.size() > 1) {
      default_scan = scanned;
      default_reading = reading;
    }
    if (readings != nullptr) {
      // The move comes last: the split statements are views into this text, and default_scan has
      // to copy it first.
      reading.code = std::move(scanned.normalized);
      readings->push_back(std::move(reading));
    }
  }
  return facts;
}

// The placeholders when every mode's mask finds the same.
std::optional<std::vector<Placeholder>> agreed_placeholders(std::string_view sql, Engine engine,
                                                            const std::vector<CodeMask>& masks) {
  // Redis text has no SQL placeholders, so the answer is an empty list, which differs from the
  // nullopt for modes that disagree.
  if (engine == Engine::redis) return std::vector<Placeholder>{};
  std::vector<Placeholder> first = find_placeholders(sql, engine, masks.front());
  for (std::size_t index = 1; index < masks.size(); ++index) {
    // The same mask would give the same search, so it is not repeated.
    if (masks[index] == masks.front()) continue;
    if (find_placeholders(sql, engine, masks[index]) != first) return std::nullopt;
  }
  return first;
}

// In PackedSpelling's order.
constexpr std::array<std::string_view, 6> kPackedFragments = {"u&\"", "u&'", "/*!", "/*m!", ":=", "into@"};
// Catches a spelling added on one side only. It compares the count, not the order, and assumes
// into_variable stays the last enumerator.
static_assert(kPackedFragments.size() == static_cast<std::size_t>(PackedSpelling::into_variable) + 1);

// The words, and where a "$" joins some, the runs it joins: one pass over
// the runs with "$", each cut at its "$" into the words.
void read_words(std::string_view lowered, TextFacts& facts) {
  if (lowered.find('$') == std::string_view::npos) {
    for (std::string_view word : alphanumeric_runs(lowered)) facts.words.emplace_back(word);
    return;
  }
  for (std::string_view run : alphanumeric_runs(lowered, "$")) {
    // With a "$" anywhere in the text every run lands here, also those without one, so name_runs
    // can use this list in place of the words.
    facts.dollar_runs.emplace_back(run);
    while (!run.empty()) {
      // For "a$b" the cut is at 1: "a" is stored, two bytes go, and then "b" has no "$", so its
      // size serves as the cut. Neighbouring "$"s give a cut at 0 and no empty word.
      const std::size_t dollar = std::min(run.find('$'), run.size());
      if (dollar > 0) facts.words.emplace_back(run.substr(0, dollar));
      // After the last piece dollar + 1 would pass the end; the min keeps remove_prefix within the
      // run.
      run.remove_prefix(std::min(dollar + 1, run.size()));
    }
  }
}

// The text without its last run of ";" and white space, in any mix.
std::string_view without_end_semicolons_and_space(std::string_view text) {
  while (!text.empty()) {
    // Decoding backwards takes off whole characters, so multi-byte white space is not cut in half.
    const Utf8Char last = decode_utf8_before(text, text.size());
    if (last.scalar != ';' && !is_unicode_white_space(last.scalar)) break;
    text.remove_suffix(last.length);
  }
  return text;
}

// The trimmed text without the ";"s that end it and the white space before them.
std::string_view without_last_semicolon_run(std::string_view trimmed) {
  while (trimmed.ends_with(';')) trimmed.remove_suffix(1);
  return trim_unicode_white_space_end(trimmed);
}

std::size_t ascii_word_length(std::string_view text) {
  std::size_t end = 0;
  while (end < text.size() && is_ascii_word_byte(text[end])) ++end;
  return end;
}

}  // namespace

std::optional<TransactionWord> transaction_word(std::string_view word) {
  // The match is exact and the table lower-case, so callers must pass lowered words.
  const auto found = std::ranges::find(kTransactionWords, word, &TransactionWord::word);
  if (found == kTransactionWords.end()) return std::nullopt;
  return *found;
}

bool TextFacts::contains(std::string_view word) const { return std::ranges::find(words, word) != words.end(); }

bool TextFacts::contains_any(std::initializer_list<std::string_view> list) const {
  return std::ranges::any_of(list, [this](std::string_view word) { return contains(word); });
}

bool TextFacts::spells(PackedSpelling spelling) const {
  // The enumerator's value is the bit number, set by text_facts_of from the index in
  // kPackedFragments.
  return (packed_spellings & (1U << static_cast<unsigned>(spelling))) != 0;
}

// The reference points into this object and lives no longer than it does.
const std::vector<std::string>& TextFacts::name_runs() const { return dollar_runs.empty() ? words : dollar_runs; }

TextFacts text_facts_of(std::string_view text) {
  TextFacts result;
  const std::string lowered = unicode_lower(text);
  read_words(lowered, result);
  const std::string_view trimmed = trim_unicode_white_space(text);
  const std::size_t first_semicolon = trimmed.find(';');
  // Without a semicolon find gives npos, which is below no size, so both facts are false. For "a;
  // b;" the position 1 lies within "a; b", so this one is true.
  result.has_inner_semicolon = first_semicolon < without_end_semicolons_and_space(trimmed).size();
  // The two differ when white space splits the ending: "a; ;" leaves "a" above, so 1 < 1 is false,
  // but "a;" here, so 1 < 2 is true.
  result.has_semicolon_before_last_run = first_semicolon < without_last_semicolon_run(trimmed).size();
  const std::string_view lowered_trimmed = trim_unicode_white_space(lowered);
  // Empty when the text opens with something else, such as a parenthesis or a comment.
  result.leading_word = lowered_trimmed.substr(0, ascii_word_length(lowered_trimmed));
  // With white space gone, "into @x" is found as "into@". A hit says only that the characters
  // occur in this order, which may also be in a string or at the end of a longer word.
  const std::string packed = strip_unicode_white_space(lowered);
  for (std::size_t index = 0; index < kPackedFragments.size(); ++index) {
    if (packed.find(kPackedFragments[index]) != std::string::npos) {
      // One bit per fragment; the cast to eight bits leaves room for two more than the present
      // six.
      result.packed_spellings |= static_cast<std::uint8_t>(1U << index);
    }
  }
  result.spells_unicode_escape = result.spells(PackedSpelling::unicode_escaped_name);
  return result;
}

CodeFacts code_facts_of(std::string_view sql, Engine engine) { return read_code(sql, engine, nullptr, nullptr); }

StatementClass CodeFacts::class_or_tx() const {
  // Transaction control shows only where the class would otherwise be read; a higher class is
  // returned as it is.
  if (statement_class != StatementClass::read) return statement_class;
  return transaction_keyword ? StatementClass::tx : StatementClass::read;
}

StatementAnalysis analyse_statement(std::string_view sql, Engine engine) {
  StatementAnalysis analysis;
  analysis.engine = engine;
  std::vector<CodeMask> masks;
  // Has to run before the placeholder search, which needs the masks it fills.
  analysis.code = read_code(sql, engine, &masks, &analysis.readings);
  analysis.text = text_facts_of(sql);
  analysis.placeholders = agreed_placeholders(sql, engine, masks);
  return analysis;
}

const std::vector<CodeReading>* readings_of(const StatementAnalysis& analysis, Engine engine) {
  // The count check turns away an analysis whose readings were not filled for each mode. The
  // pointer stays good only while the analysis lives and its readings are left alone.
  if (analysis.engine != engine || analysis.readings.size() != lex_modes(engine).size()) return nullptr;
  return &analysis.readings;
}

const StatementAnalysis* analysis_for(const StatementAnalysis* analysis, Engine engine) {
  // Lets a caller pass on an optional analysis unchecked: null, or one made for another engine,
  // comes back as null.
  return analysis != nullptr && readings_of(*analysis, engine) != nullptr ? analysis : nullptr;
}

}  // namespace pelmar
