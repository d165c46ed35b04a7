/*
 * Writes CREATE INDEX statements and the constraint and foreign key clauses of a table, or gives
 * the reason why one can't be written. The index and constraint renderers share one writer each,
 * which joins parts from smaller helpers and stops at the first refusal. Names are quoted for the
 * engine, while expressions and conditions are raw SQL that the guard judges first. The shown
 * variants judge one copy and, once it passes, write the other through the same writer with the
 * guard's checks skipped.
 */
#include <algorithm>

#include "ddl/guard/guard.hpp"
#include "records/catalog_details.hpp"
#include "records/table_identity.hpp"
#include "records/table_structure.hpp"
#include "script/table_scripts.hpp"
#include "sql_text/quoting.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

using Clause = Expected<std::string, std::string>;

Clause refuse(std::string reason) { return Unexpected<std::string>(std::move(reason)); }

// A shown text is a masked copy of one the guard already passed: its
// markers are no SQL the guard could judge, so it is written unchecked.
enum class TextCheck { guard, passed };

// An empty list gives an empty string, which index_text relies on to refuse an index without keys.
std::string quoted_list(const std::vector<std::string>& names, QuoteIdent quote) {
  std::string list;
  for (const std::string& name : names) list += (list.empty() ? "" : ", ") + quote(name);
  return list;
}

// The word carries its own trailing space, so index_text can join it directly: "fulltext" on MySQL
// gives "FULLTEXT ". An index without a kind gives an empty string, not a refusal.
Expected<std::string, std::string> kind_word(const StructIndex& index, SqlEngine engine) {
  if (!index.kind) return std::string();
  const std::string kind = ascii_uppered(*index.kind);
  if (engine == SqlEngine::mysql && (kind == "SPATIAL" || kind == "FULLTEXT")) return kind + " ";
  if (engine == SqlEngine::mssql && kind == "CLUSTERED") return kind + " ";
  return refuse("unsupported index kind");
}

Clause expression_item(std::string_view expression, SqlEngine engine, TextCheck check) {
  if (check == TextCheck::guard) {
    auto tokens = guard_tokenize(expression, engine);
    if (!tokens) return refuse("index expression: " + std::string(tokens.error()));
    if (auto reason = check_expression_tokens(tokens->tokens)) {
      return refuse("index expression: " + std::string(*reason));
    }
  }
  const std::string trimmed(trim_unicode_white_space(expression));
  switch (engine) {
    // MySQL wants parentheses around the expression besides those of the key list, so lower(a)
    // ends up as ((lower(a))) in the statement.
    case SqlEngine::mysql: return "(" + trimmed + ")";
    case SqlEngine::mssql: return refuse("SQL Server has no expression indexes");
    default: break;
  }
  // A function call or an expression already in parentheses can stand as a key item by itself;
  // others, such as a + b, are wrapped.
  if (is_function_call_text(trimmed) || is_fully_parenthesized(trimmed)) return trimmed;
  return "(" + trimmed + ")";
}

Clause member_item(const IndexMember& member, SqlEngine engine, QuoteIdent quote, TextCheck check) {
  std::string item;
  // A column wins over an expression when a member has both.
  if (member.column) {
    if (member.prefix) {
      if (engine != SqlEngine::mysql || *member.prefix < 1) return refuse("unsupported key prefix");
      item = quote(*member.column) + "(" + std::to_string(*member.prefix) + ")";
    } else {
      item = quote(*member.column);
    }
  } else if (!member.expression) {
    return refuse("empty index member");
  } else {
    auto expression = expression_item(*member.expression, engine, check);
    if (!expression) return expression;
    item = std::move(*expression);
  }
  if (member.descending) item += " DESC";
  if (member.nulls) {
    const std::string nulls = ascii_uppered(*member.nulls);
    // The ordering is written as raw text, so just the two known words are let through, in any
    // letter case.
    if (engine != SqlEngine::postgres || (nulls != "FIRST" && nulls != "LAST")) {
      return refuse("unsupported NULLS ordering");
    }
    item += " NULLS " + nulls;
  }
  return item;
}

Clause index_items(const StructIndex& index, SqlEngine engine, QuoteIdent quote, TextCheck check) {
  // The plain column list is used only when there are no detailed members.
  if (index.members.empty()) return quoted_list(index.columns, quote);
  std::string items;
  for (const IndexMember& member : index.members) {
    auto item = member_item(member, engine, quote, check);
    // One refused member refuses the whole index, since leaving it out would describe a different
    // index.
    if (!item) return item;
    items += (items.empty() ? "" : ", ") + *item;
  }
  return items;
}

Clause index_tail(const StructIndex& index, SqlEngine engine, QuoteIdent quote, TextCheck check) {
  std::string tail;
  if (!index.include.empty()) {
    // INCLUDE is written before WHERE, the order both engines' grammar requires.
    if (engine != SqlEngine::postgres && engine != SqlEngine::mssql) return refuse("INCLUDE is not supported here");
    tail += " INCLUDE (" + quoted_list(index.include, quote) + ")";
  }
  if (!index.predicate) return tail;
  const std::string predicate(trim_unicode_white_space(*index.predicate));
  // A blank condition counts as none. This comes before the MySQL refusal, so a blank condition
  // doesn't make a MySQL index fail.
  if (predicate.empty()) return tail;
  if (engine == SqlEngine::mysql) return refuse("MySQL has no partial indexes");
  if (check == TextCheck::guard) {
    if (auto reason = check_index_condition(predicate, engine)) {
      return refuse("index condition: " + std::string(*reason));
    }
  }
  if (engine == SqlEngine::mssql && !is_fully_parenthesized(predicate)) {
    return refuse("index condition is not parenthesized");
  }
  return tail + " WHERE " + predicate;
}

std::optional<std::string> action_keyword(const std::optional<std::string>& action, bool& unknown) {
  if (!action || trim_unicode_white_space(*action).empty()) return std::nullopt;
  auto keyword = parse_fk_action(*action);
  // The flag is only ever raised, never cleared, so one flag can serve several calls. A missing or
  // blank action leaves it alone.
  if (!keyword) unknown = true;
  return keyword;
}

Clause index_text(const TableInfo& table, const StructIndex& index, SqlEngine engine, TextCheck check) {
  if (index.unscriptable) return refuse(*index.unscriptable);
  const QuoteIdent quote = dialect_for(engine).quote_ident;
  auto kind = kind_word(index, engine);
  if (!kind) return kind;
  // MySQL's grammar takes one of UNIQUE, SPATIAL or FULLTEXT, so UNIQUE is left out for the last
  // two. The compared words include kind_word's trailing space.
  const bool text_index = *kind == "SPATIAL " || *kind == "FULLTEXT ";
  const std::string unique = index.unique && !text_index ? "UNIQUE " : "";
  auto items = index_items(index, engine, quote, check);
  if (!items) return items;
  if (items->empty()) return refuse("index has no key members");
  std::string text = "CREATE " + unique + *kind + "INDEX " + quote(index.name) + " ON " + qualify_name(table, quote);
  if (index.method) {
    // The method is written without quotes, so it must pass the name test first.
    if (engine != SqlEngine::postgres || !is_index_method_name(*index.method)) {
      return refuse("unsupported index method");
    }
    text += " USING " + *index.method;
  }
  text += " (" + *items + ")";
  auto tail = index_tail(index, engine, quote, check);
  if (!tail) return tail;
  return text + *tail;
}

Clause constraint_text(const StructConstraint& constraint, SqlEngine engine, TextCheck check) {
  if (constraint.unscriptable) return refuse(*constraint.unscriptable);
  const QuoteIdent quote = dialect_for(engine).quote_ident;
  std::string prefix;
  // Without a CONSTRAINT name the server chooses its own, which suits names the system made up.
  // MySQL's primary key is always called PRIMARY, so a name there would have no effect.
  if (!constraint.system_named && !trim_unicode_white_space(constraint.name).empty() &&
      !(constraint.kind == ConstraintKind::primary && engine == SqlEngine::mysql)) {
    prefix = "CONSTRAINT " + quote(constraint.name) + " ";
  }
  if (constraint.kind == ConstraintKind::check) {
    const std::string expression(trim_unicode_white_space(constraint.expression.value_or("")));
    if (check == TextCheck::guard) {
      if (auto reason = check_expression(expression, engine)) return refuse("check condition: " + std::string(*reason));
    }
    // Avoids doubled parentheses: both "a > 0" and "(a > 0)" give CHECK (a > 0).
    return prefix + (is_fully_parenthesized(expression) ? "CHECK " + expression : "CHECK (" + expression + ")");
  }
  // A single empty column name refuses the constraint, as it would otherwise be written as an
  // empty quoted name.
  const bool named_columns =
      !constraint.columns.empty() && std::none_of(constraint.columns.begin(), constraint.columns.end(),
                                                  [](const std::string& column) { return column.empty(); });
  if (!named_columns) return refuse("constraint has no columns");
  const std::string keyword = constraint.kind == ConstraintKind::primary ? "PRIMARY KEY" : "UNIQUE";
  return prefix + keyword + " (" + quoted_list(constraint.columns, quote) + ")";
}

// The shown clause once the judged one passed; the judged reason else, in
// the shown words where the reason is the catalog's own text.
Clause shown_clause(const Clause& verdict, const std::optional<std::string>& shown_unscriptable,
                    const auto& write_shown) {
  // When the judged copy fails, the shown copy is never written. Its own unscriptable reason is
  // preferred, and the judged error is used when it has none.
  if (!verdict) return refuse(shown_unscriptable.value_or(verdict.error()));
  return write_shown();
}

}  // namespace

bool is_function_call_text(std::string_view text) {
  const std::string_view trimmed = trim_unicode_white_space(text);
  const std::size_t open = trimmed.find('(');
  // Text that opens with a parenthesis has no function name, so it is not a call.
  if (open == 0 || open == std::string_view::npos) return false;
  if (!std::all_of(trimmed.begin(), trimmed.begin() + static_cast<std::ptrdiff_t>(open), is_ascii_word_byte)) {
    return false;
  }
  // In "lower(name)" the first parenthesis is at 5, so "lower" must be all word bytes and "(name)"
  // must be enclosed as a whole.
  return is_fully_parenthesized(trimmed.substr(open));
}

Clause render_index_ddl(const TableInfo& table, const StructIndex& index, SqlEngine engine) {
  return index_text(table, index, engine, TextCheck::guard);
}

Clause render_index_ddl_shown(const TableInfo& table, const StructIndex& judged, const StructIndex& shown,
                              SqlEngine engine) {
  // Both copies must describe the same index, because the guard sees only the judged one.
  return shown_clause(render_index_ddl(table, judged, engine), shown.unscriptable,
                      [&] { return index_text(table, shown, engine, TextCheck::passed); });
}

Clause render_constraint_clause(const StructConstraint& constraint, SqlEngine engine) {
  return constraint_text(constraint, engine, TextCheck::guard);
}

Clause render_constraint_clause_shown(const StructConstraint& judged, const StructConstraint& shown, SqlEngine engine) {
  // The same pairing holds here: the shown constraint must be the judged one with masked text.
  return shown_clause(render_constraint_clause(judged, engine), shown.unscriptable,
                      [&] { return constraint_text(shown, engine, TextCheck::passed); });
}

Clause render_foreign_key_clause(const StructForeignKey& foreign_key, SqlEngine engine) {
  bool unknown = false;
  const auto on_delete = action_keyword(foreign_key.on_delete, unknown);
  const auto on_update = action_keyword(foreign_key.on_update, unknown);
  // Both actions are read before this test, so an unknown word in either refuses the clause
  // instead of silently dropping the action.
  if (unknown) return refuse("unknown referential action");
  const QuoteIdent quote = dialect_for(engine).quote_ident;
  const std::string prefix = foreign_key.name.empty() ? "" : "CONSTRAINT " + quote(foreign_key.name) + " ";
  const std::string target = foreign_key.ref_schema
                                 ? quote(*foreign_key.ref_schema) + "." + quote(foreign_key.ref_table)
                                 : quote(foreign_key.ref_table);
  std::string clause = prefix + "FOREIGN KEY (" + quoted_list(foreign_key.columns, quote) + ") REFERENCES " + target +
                       " (" + quoted_list(foreign_key.ref_columns, quote) + ")";
  // A missing action is left out, so the engine's default applies.
  if (on_delete) clause += " ON DELETE " + *on_delete;
  if (on_update) clause += " ON UPDATE " + *on_update;
  return clause;
}

}  // namespace pelmar
