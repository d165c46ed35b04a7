/*
 * Turns proposed index fixes into SQL text for one engine and returns it without running it. Each
 * fix goes to the create or the drop builder, which looks its names up in the given table
 * structure, quotes them and fills a fixed template. The finished text is then scanned again with
 * no knowledge of how it was built, and only the templates' own words and punctuation may stand
 * outside quotes. A template and the word list therefore have to change together.
 */
#include "ops/index_fixes.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "records/connection_config.hpp"
#include "records/copy_sources.hpp"
#include "records/table_identity.hpp"
#include "records/table_structure.hpp"
#include "sql_text/quoting.hpp"
#include "sql_text/statement_class.hpp"
#include "sql_text/statement_scan.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

constexpr std::size_t kMaxIndexColumns = 16;
// Fits PostgreSQL, which cuts identifiers at 63 bytes, and MySQL, which takes at most 64
// characters; the names are plain ASCII, so bytes and characters are the same.
constexpr std::size_t kMaxIndexNameChars = 60;

// Spells out the value of kMaxIndexColumns, so the two have to change together.
constexpr std::string_view kTooManyColumns = "An index needs 1 to 16 columns.";
constexpr std::string_view kUnknownColumn = "That column isn't in the catalog any more.";
constexpr std::string_view kUnknownIndex = "That index isn't in the catalog any more.";
constexpr std::string_view kScriptRefused = "The generated index script didn't pass its own check, so it isn't shown.";

// Holds the keywords of the templates below in lower case. A template that uses a word missing
// here fails its own check and yields kScriptRefused.
constexpr std::array<std::string_view, 16> kScriptWords = {
    "if",    "on",    "not",    "drop",   "lock",   "none",    "with",      "index",
    "alter", "table", "create", "exists", "online", "inplace", "algorithm", "concurrently"};
// Space is the only white space in the list, so a tab or line break outside quotes is refused.
constexpr std::string_view kScriptPunctuation = " (),.=;";

QuoteIdent quoting_of(Engine engine) {
  switch (engine) {
    case Engine::mysql: return &quote_ident_backtick;
    case Engine::mssql: return &quote_ident_brackets;
    default: return &quote_ident_double;
  }
}

std::vector<std::string> collect_quoted_names(const std::vector<std::string>& names, QuoteIdent quote) {
  std::vector<std::string> quoted;
  quoted.reserve(names.size());
  for (const std::string& name : names) quoted.push_back(quote(name));
  return quoted;
}

bool is_script_word(std::string_view word) {
  return std::ranges::any_of(kScriptWords,
                             [word](std::string_view allowed) { return equals_ignoring_ascii_case(word, allowed); });
}

// The text with every byte that some dialect reads as quoted or commented made a space.
std::string code_only(std::string_view statement, Engine engine) {
  std::string code(statement);
  // There is one mask per lexing mode, each as long as the statement, and a byte survives only if
  // all of them call it code. The quote marks have to be blanked too, as kScriptPunctuation
  // doesn't contain them.
  for (const CodeMask& mask : mask_text_per_dialect(lex_modes(engine), statement)) {
    for (std::size_t at = 0; at < code.size(); ++at) {
      if (mask[at] == 0) code[at] = ' ';
    }
  }
  return code;
}

// Walks the unquoted rest of the text and accepts it only if it consists of listed words and
// punctuation. An unquoted name fails as an unknown word: in DROP INDEX i; the scan stops at i.
bool passes_script_check(std::string_view statement, Engine engine) {
  if (count_statements(statement, engine) != 1) return false;
  const std::string code = code_only(statement, engine);
  for (std::size_t at = 0; at < code.size();) {
    if (is_ascii_word_byte(code[at])) {
      const std::size_t start = at;
      while (at < code.size() && is_ascii_word_byte(code[at])) ++at;
      // Compares the whole run of word bytes, so a longer word that merely starts with a listed
      // one is refused.
      if (!is_script_word(std::string_view(code).substr(start, at - start))) return false;
      continue;
    }
    // Bytes outside ASCII end up here as well and are refused.
    if (kScriptPunctuation.find(code[at]) == std::string_view::npos) return false;
    ++at;
  }
  return true;
}

Result<std::string> create_statement(Engine engine, const TableInfo& table, const std::string& table_text,
                                     const TableStructure& structure, const std::vector<std::string>& columns) {
  if (columns.empty() || columns.size() > kMaxIndexColumns) return fail(AppError::query(std::string(kTooManyColumns)));
  for (const std::string& column : columns) {
    // An exact comparison: a column listed as a doesn't match A.
    const bool known = std::ranges::any_of(structure.columns, [&](const auto& c) { return c.name == column; });
    if (!known) return fail(AppError::query(std::string(kUnknownColumn)));
  }
  const QuoteIdent quote = quoting_of(engine);
  const std::string name = quote(index_fix_name(table.name, columns));
  const std::string list = join_texts(collect_quoted_names(columns, quote), ", ");
  // Each server has its own way to keep the table usable during the build. CREATE INDEX has no IF
  // NOT EXISTS in MySQL and SQL Server, so there an existing index of that name makes the script
  // fail. PostgreSQL won't run the CONCURRENTLY form inside a transaction block.
  switch (engine) {
    case Engine::mysql:
      return fmt::format("CREATE INDEX {} ON {} ({}) ALGORITHM=INPLACE LOCK=NONE;", name, table_text, list);
    case Engine::postgres:
      return fmt::format("CREATE INDEX CONCURRENTLY IF NOT EXISTS {} ON {} ({});", name, table_text, list);
    case Engine::mssql: return fmt::format("CREATE INDEX {} ON {} ({}) WITH (ONLINE = ON);", name, table_text, list);
    default: return fmt::format("CREATE INDEX IF NOT EXISTS {} ON {} ({});", name, table_text, list);
  }
}

Result<std::string> drop_statement(Engine engine, const TableInfo& table, const std::string& table_text,
                                   const TableStructure& structure, const std::string& index) {
  const bool known = std::ranges::any_of(structure.indexes, [&](const auto& i) { return i.name == index; });
  if (!known) return fail(AppError::query(std::string(kUnknownIndex)));
  const QuoteIdent quote = quoting_of(engine);
  const std::string quoted = quote(index);
  switch (engine) {
    case Engine::mysql:
      // As clauses of ALTER TABLE these options are separated by commas, unlike in the CREATE
      // INDEX form above.
      return fmt::format("ALTER TABLE {} DROP INDEX {}, ALGORITHM=INPLACE, LOCK=NONE;", table_text, quoted);
    case Engine::postgres:
      // PostgreSQL finds an index by schema and not by table, so the table's schema is used, or
      // public when none is given.
      return fmt::format("DROP INDEX CONCURRENTLY IF EXISTS {}.{};", quote(table.schema.value_or("public")), quoted);
    case Engine::mssql: return fmt::format("DROP INDEX {} ON {};", quoted, table_text);
    default: return fmt::format("DROP INDEX IF EXISTS {};", quoted);
  }
}

}  // namespace

// Builds the name in three steps: lower-case, replace and collapse, then cut and trim. Order Items
// with customer id becomes ix_order items_customer id and then ix_order_items_customer_id.
std::string index_fix_name(std::string_view table, const std::vector<std::string>& columns) {
  const std::string lowered = unicode_lower(fmt::format("ix_{}_{}", table, join_texts(columns, "_")));
  std::string name;
  for (std::size_t at = 0; at < lowered.size();) {
    const Utf8Char character = decode_utf8_at(lowered, at);
    const char byte = lowered[at];
    const bool kept = character.length == 1 && (is_ascii_letter(byte) || is_ascii_digit(byte));
    const char next = kept ? byte : '_';
    // An underscore in the input is not a kept character either, so it takes the same path and
    // a__b collapses to a_b.
    if (!(next == '_' && !name.empty() && name.back() == '_')) name.push_back(next);
    // Steps over the whole character, so the later bytes of a multi-byte one aren't looked at
    // separately.
    at += character.length;
  }
  // The cut comes before the trim because it can itself leave an underscore at the end. Only ASCII
  // is left by now, so it can't split a character.
  if (name.size() > kMaxIndexNameChars) name.resize(kMaxIndexNameChars);
  while (!name.empty() && name.back() == '_') name.pop_back();
  return name;
}

Result<std::string> check_index_script(std::string statement, Engine engine) {
  // An internal error and not a query error: the text was generated here, so the user's input
  // isn't what is reported.
  if (!passes_script_check(statement, engine)) return fail(AppError::internal(std::string(kScriptRefused)));
  return statement;
}

Result<std::vector<std::string>> index_fix_statements(Engine engine, const TableInfo& table,
                                                      const TableStructure& structure,
                                                      const std::vector<IndexFix>& fixes) {
  const std::string table_text = qualify_name(table, quoting_of(engine));
  std::vector<std::string> statements;
  for (const IndexFix& fix : fixes) {
    // Whatever isn't a Create is taken as a Drop, and std::get throws if it is neither, so a
    // further alternative needs a branch of its own.
    Result<std::string> statement =
        std::holds_alternative<IndexFix::Create>(fix.value)
            ? create_statement(engine, table, table_text, structure, std::get<IndexFix::Create>(fix.value).columns)
            : drop_statement(engine, table, table_text, structure, std::get<IndexFix::Drop>(fix.value).index);
    if (!statement) return fail(std::move(statement).error());
    auto checked = check_index_script(std::move(*statement), engine);
    if (!checked) return fail(std::move(checked).error());
    statements.push_back(std::move(*checked));
  }
  return statements;
}

}  // namespace pelmar
