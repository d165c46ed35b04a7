/*
 * Finds the tables a statement reads and writes, the columns it names and the columns it compares,
 * by walking tokens rather than parsing a grammar. extract_table_refs tokenizes the text and runs
 * one Extraction, whose passes depend on their order: CTE names first, so they aren't taken for
 * tables; then the keyword walk, which binds names and aliases and notes equality signs; then the
 * qualified columns, resolved through those bindings; last the pairs, which need the signs and the
 * column positions. Names resolve against a TableNameIndex, and those that don't are left out.
 */
#include "datamap/build/sql_refs.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "gate/allow/statement_reduction.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

using Token = StatementToken;
using Kind = StatementToken::Kind;

// Words that may follow a table name without being its alias: in "FROM orders WHERE" the "where"
// must not be bound to orders. Entries have to be lowercase, as the candidate is lowered before
// the search.
constexpr std::array<std::string_view, 60> kAliasStopWords = {
    "where",  "join",  "inner",  "left",    "right",       "full",      "outer",         "cross",  "natural",
    "on",     "using", "group",  "order",   "limit",       "offset",    "having",        "union",  "intersect",
    "except", "set",   "values", "select",  "returning",   "output",    "window",        "fetch",  "for",
    "with",   "when",  "then",   "lateral", "tablesample", "partition", "straight_join", "use",    "force",
    "ignore", "apply", "pivot",  "unpivot", "into",        "from",      "default",       "and",    "or",
    "not",    "as",    "do",     "matched", "by",          "option",    "lock",          "nowait", "skip",
    "top",    "only",  "go",     "end",     "else",        "case"};

// An index past the end answers false, here and in is_word, so callers can look ahead without
// checking the bounds first.
bool is_punctuation(const std::vector<Token>& tokens, std::size_t index, char what) {
  return index < tokens.size() && tokens[index].kind == Kind::punctuation && tokens[index].text.size() == 1 &&
         tokens[index].text[0] == what;
}

bool is_word(const std::vector<Token>& tokens, std::size_t index, std::string_view word) {
  return index < tokens.size() && tokens[index].kind == Kind::word &&
         equals_ignoring_ascii_case(tokens[index].text, word);
}

std::optional<std::string> name_of_token(const Token& token) {
  if (token.kind == Kind::quoted_identifier) {
    std::string closing;
    append_utf8(closing, token.close);
    std::string name;
    std::string_view inner = token.text;
    while (!inner.empty()) {
      // Inside quotes a doubled closing mark stands for one: a""b between double quotes gives a"b.
      if (inner.starts_with(closing + closing)) {
        name += closing;
        inner.remove_prefix(closing.size() * 2);
      } else {
        name += inner.front();
        inner.remove_prefix(1);
      }
    }
    return name;
  }
  if (token.kind == Kind::word) {
    // Variables such as @id and a lone "#" are no names, while #temp is one.
    if (token.text.starts_with('@') || token.text == "#") return std::nullopt;
    return token.text;
  }
  return std::nullopt;
}

// next is the index of the token after the name. For shop.orders.id starting at token 0 there are
// three parts and next is 5.
struct DottedName {
  std::vector<std::string> parts;
  std::size_t next = 0;
};

std::optional<DottedName> read_dotted_name(const std::vector<Token>& tokens, std::size_t start) {
  if (start >= tokens.size()) return std::nullopt;
  auto first = name_of_token(tokens[start]);
  if (!first) return std::nullopt;
  DottedName name{{std::move(*first)}, start + 1};
  while (is_punctuation(tokens, name.next, '.') && name.next + 1 < tokens.size()) {
    auto part = name_of_token(tokens[name.next + 1]);
    // In "o.*" the star is no name, so the result is just "o" and next stays on the dot.
    if (!part) break;
    name.parts.push_back(std::move(*part));
    name.next += 2;
  }
  return name;
}

template <class T>
void append_once(std::vector<T>& list, T item) {
  if (std::ranges::find(list, item) == list.end()) list.push_back(std::move(item));
}

bool same_table(const ColumnRef& a, const ColumnRef& b) { return a.schema == b.schema && a.table == b.table; }

enum class Targets { none, read, write };

// Good for one run, since run() moves the result out. The passes refer to tokens by index, so
// tokens_ must not change in between.
class Extraction {
 public:
  Extraction(std::vector<Token> tokens, const TableNameIndex& index) : tokens_(std::move(tokens)), index_(index) {}

  SqlRefs run() {
    collect_cte_names();
    walk_keywords();
    collect_columns();
    collect_pairs();
    return std::move(refs_);
  }

 private:
  void collect_cte_names() {
    // Looks for a name followed by "AS (" and preceded by WITH, RECURSIVE or a comma. It starts at
    // 1 because the token before is checked too.
    for (std::size_t index = 1; index + 2 < tokens_.size(); ++index) {
      const bool announced = is_punctuation(tokens_, index - 1, ',') || is_word(tokens_, index - 1, "with") ||
                             is_word(tokens_, index - 1, "recursive");
      if (!announced || !is_word(tokens_, index + 1, "as") || !is_punctuation(tokens_, index + 2, '(')) continue;
      if (auto name = name_of_token(tokens_[index])) ctes_.insert(unicode_lower(*name));
    }
  }

  // Reads one target at `at`; answers where a following "," of a FROM list would be.
  std::optional<std::size_t> read_target(std::size_t at, Targets targets) {
    auto name = read_dotted_name(tokens_, at);
    if (!name) return std::nullopt;
    std::size_t next = name->next;
    // In a FROM list, a name with "(" after it is a function call, not a table. In a write it
    // opens the column list, as in INSERT INTO orders (id), so the name still counts.
    if (targets == Targets::read && is_punctuation(tokens_, next, '(')) return std::nullopt;
    const std::string table = name->parts.back();
    std::optional<std::string> schema;
    // The part just before the table is taken as the schema, so sales.shop.orders gives shop, and
    // anything further left is ignored.
    if (name->parts.size() >= 2) schema = name->parts[name->parts.size() - 2];
    if (is_word(tokens_, next, "as")) ++next;
    std::optional<std::string> alias;
    if (next < tokens_.size() && (tokens_[next].kind == Kind::word || tokens_[next].kind == Kind::quoted_identifier)) {
      if (auto candidate = name_of_token(tokens_[next])) {
        const std::string lowered = unicode_lower(*candidate);
        if (std::ranges::find(kAliasStopWords, lowered) == kAliasStopWords.end()) {
          alias = lowered;
          ++next;
        }
      }
    }
    // Only an unqualified name can mean a CTE. The position is still returned, so that the rest of
    // a comma list is read.
    if (!schema && ctes_.contains(unicode_lower(table))) return next;
    if (auto resolved = resolve_table_ref(index_, schema, table)) {
      // "FROM orders o" binds both "orders" and "o". If a name is bound again later in the
      // statement, the later table replaces the earlier one.
      bindings_.insert_or_assign(unicode_lower(table), *resolved);
      if (alias) bindings_.insert_or_assign(*alias, *resolved);
      append_once(targets == Targets::read ? refs_.reads : refs_.writes, *resolved);
      if (targets == Targets::read) read_order_.push_back(*resolved);
    } else if (targets == Targets::read) {
      // Holds the place of an unknown table, so that a following USING list isn't paired with the
      // table before it.
      read_order_.push_back(std::nullopt);
    }
    return next;
  }

  // JOIN b USING (x, y) compares b's x and y with the same columns of the
  // table read just before b.
  void read_join_columns(std::size_t open) {
    // Needs both of the last two tables read to be known. "orders JOIN items USING (order_id)"
    // then pairs orders.order_id with items.order_id; a table joined to itself gives no pair.
    if (read_order_.size() < 2 || !read_order_.back() || !read_order_[read_order_.size() - 2]) return;
    const TableRef& left = *read_order_[read_order_.size() - 2];
    const TableRef& right = *read_order_.back();
    if (left == right) return;
    for (std::size_t at = open + 1; at < tokens_.size() && !is_punctuation(tokens_, at, ')'); ++at) {
      if (is_punctuation(tokens_, at, ',')) continue;
      const std::optional<std::string> column = name_of_token(tokens_[at]);
      if (!column) return;
      ColumnRef from{left.schema, left.name, *column};
      ColumnRef to{right.schema, right.name, *column};
      append_once(refs_.columns, from);
      append_once(refs_.columns, to);
      append_once(refs_.pairs, ColumnPair{std::move(from), std::move(to)});
    }
  }

  void read_targets(std::size_t keyword, Targets targets, bool comma_list) {
    std::size_t at = keyword + 1;
    while (true) {
      const auto next = read_target(at, targets);
      // Only a FROM list goes on after a comma. A write takes one target, and so does a JOIN,
      // where a comma doesn't start another joined table.
      if (!next || targets == Targets::write || !comma_list || !is_punctuation(tokens_, *next, ',')) return;
      at = *next + 1;
    }
  }

  void note_equality(std::size_t index) {
    // Elsewhere "=" may be an assignment, as in SET total = 0, so only signs after WHERE or ON
    // count. AND leaves the last keyword as it is, so later conditions of the same clause count
    // too.
    if (last_keyword_ != "where" && last_keyword_ != "on") return;
    // Operators arrive as separate characters, so the neighbours tell "=" apart from <=, !=, :=
    // and ==. The check after the sign rules out == and => from the other side.
    if (index > 0 && tokens_[index - 1].kind == Kind::punctuation &&
        std::string_view("!:<=>").find(tokens_[index - 1].text) != std::string_view::npos) {
      return;
    }
    if (is_punctuation(tokens_, index + 1, '=') || is_punctuation(tokens_, index + 1, '>')) return;
    equalities_.push_back(index);
  }

  void walk_keywords() {
    // The walk doesn't skip what read_targets consumed. In "FROM (SELECT ... FROM orders)" the
    // parenthesis yields no target, and the inner FROM is reached later as a word of its own.
    for (std::size_t index = 0; index < tokens_.size(); ++index) {
      const Token& token = tokens_[index];
      if (is_punctuation(tokens_, index, '=')) {
        note_equality(index);
        continue;
      }
      if (token.kind != Kind::word) continue;
      const std::string word = ascii_lowered(token.text);
      if (word == "from") {
        const bool deleting = index > 0 && is_word(tokens_, index - 1, "delete");
        read_targets(index, deleting ? Targets::write : Targets::read, true);
        last_keyword_ = word;
      } else if (word == "join") {
        read_targets(index, Targets::read, false);
        // Remembered so that "USING (" after a join is read as a column list. Any other USING
        // names a table to read, as in DELETE FROM a USING b.
        last_keyword_ = word;
      } else if (word == "using" && last_keyword_ == "join" && is_punctuation(tokens_, index + 1, '(')) {
        read_join_columns(index + 1);
      } else if (word == "using") {
        read_targets(index, Targets::read, false);
      } else if (word == "into" || word == "update") {
        read_targets(index, Targets::write, false);
      } else if (word == "merge") {
        // "MERGE INTO t" is left to the INTO branch on the next word; here only "MERGE t" is
        // handled.
        if (!is_word(tokens_, index + 1, "into")) read_targets(index, Targets::write, false);
      } else if (is_one_of(word, {"where", "group", "order", "having", "values", "select", "on", "set", "returning"})) {
        last_keyword_ = word;
      }
    }
  }

  // Expects at least two parts. With two, the first is an alias or table name bound by this
  // statement. With more, schema and table are resolved through the index, and the table must also
  // be among the bound ones.
  std::optional<TableRef> bound_table(const std::vector<std::string>& parts) const {
    if (parts.size() == 2) {
      const auto bound = bindings_.find(unicode_lower(parts[0]));
      if (bound == bindings_.end()) return std::nullopt;
      return bound->second;
    }
    auto resolved = resolve_table_ref(index_, parts[parts.size() - 3], parts[parts.size() - 2]);
    if (!resolved) return std::nullopt;
    const bool bound = std::ranges::any_of(bindings_, [&](const auto& binding) { return binding.second == *resolved; });
    return bound ? resolved : std::nullopt;
  }

  void collect_columns() {
    for (std::size_t index = 0; index < tokens_.size();) {
      auto name = read_dotted_name(tokens_, index);
      if (!name) {
        ++index;
        continue;
      }
      const std::size_t start = index;
      // Continues after the whole name, so that shop.orders.id isn't read a second time as
      // orders.id.
      index = name->next;
      // A single name can't be tied to a table here, and a dotted name before "(" is a function
      // call such as dbo.total(x).
      if (name->parts.size() < 2 || is_punctuation(tokens_, name->next, '(')) continue;
      const auto table = bound_table(name->parts);
      if (!table) continue;
      ColumnRef column{table->schema, table->name, name->parts.back()};
      append_once(refs_.columns, column);
      positions_.insert_or_assign(start, std::pair{std::move(column), name->next});
    }
  }

  void collect_pairs() {
    for (std::size_t at : equalities_) {
      // In "a.x = b.y" the sign is token 3: the left column is the one whose end index is 3, the
      // right one starts at 4. An unqualified column or a literal has no position, so that
      // comparison gives no pair.
      const auto left = std::ranges::find_if(positions_, [&](const auto& entry) { return entry.second.second == at; });
      const auto right = positions_.find(at + 1);
      if (left == positions_.end() || right == positions_.end()) continue;
      const std::size_t after = right->second.second;
      if (is_punctuation(tokens_, after, '(') || is_punctuation(tokens_, after, '.')) continue;
      // Two aliases of one table resolve to the same table, so a self join gives no pair.
      if (same_table(left->second.first, right->second.first)) continue;
      append_once(refs_.pairs, ColumnPair{left->second.first, right->second.first});
    }
  }

  std::vector<Token> tokens_;
  const TableNameIndex& index_;
  std::unordered_set<std::string> ctes_;
  // Lowercased table names and aliases, each with the table it stands for in this statement.
  std::unordered_map<std::string, TableRef> bindings_;
  std::vector<std::optional<TableRef>> read_order_;  // each table read, in order; none where it didn't resolve
  std::string last_keyword_;
  std::vector<std::size_t> equalities_;
  // Keyed by a column's first token; holds the column and the index just after its last token.
  std::unordered_map<std::size_t, std::pair<ColumnRef, std::size_t>> positions_;
  SqlRefs refs_;
};

// Tries the schemas in this order and ignores their case. With no match the name stays unresolved
// rather than being settled by a guess.
std::optional<TableRef> preferred(const std::vector<TableRef>& tables) {
  for (std::string_view schema : {"public", "dbo", "main"}) {
    const auto found = std::ranges::find_if(tables, [&](const TableRef& table) {
      return table.schema && equals_ignoring_ascii_case(*table.schema, schema);
    });
    if (found != tables.end()) return *found;
  }
  return std::nullopt;
}

}  // namespace

// Without a schema the result keeps its leading dot, as in ".orders". The index and the lookups
// both use this form, so they must change together.
std::string dotted_name(const std::optional<std::string>& schema, std::string_view name) {
  return (schema ? unicode_lower(*schema) : std::string()) + "." + unicode_lower(name);
}

TableNameIndex build_name_index(const std::vector<MapNode>& nodes) {
  TableNameIndex index;
  for (const MapNode& node : nodes) {
    if (node.kind != NodeKind::table && node.kind != NodeKind::view && node.kind != NodeKind::materialized_view)
      continue;
    TableRef table{node.schema, node.name};
    // Copied here and moved on the next line, so these two steps can't be swapped. If two nodes
    // share a dotted name, the later one stays.
    index.by_dotted_name.insert_or_assign(dotted_name(node.schema, node.name), table);
    append_once(index.by_name[unicode_lower(node.name)], std::move(table));
  }
  return index;
}

std::optional<TableRef> resolve_table_ref(const TableNameIndex& index, const std::optional<std::string>& schema,
                                          std::string_view name) {
  if (schema) {
    if (auto hit = index.by_dotted_name.find(dotted_name(schema, name)); hit != index.by_dotted_name.end()) {
      return hit->second;
    }
    // Covers maps whose objects carry no schema: shopdb.orders is then found as ".orders". A table
    // of that name in a different schema is not accepted instead.
    if (auto hit = index.by_dotted_name.find(dotted_name(std::nullopt, name)); hit != index.by_dotted_name.end()) {
      return hit->second;
    }
    return std::nullopt;
  }
  const auto listed = index.by_name.find(unicode_lower(name));
  if (listed == index.by_name.end() || listed->second.empty()) return std::nullopt;
  // A name found once is clear. If orders exists in sales and public, the public one is taken; in
  // sales and hr, neither.
  if (listed->second.size() == 1) return listed->second.front();
  return preferred(listed->second);
}

SqlRefs extract_table_refs(std::string_view sql, Engine engine, const TableNameIndex& tables) {
  std::vector<Token> tokens = tokenize_statement_lenient(sql, engine);
  // Spaces go before any index is noted, since the passes look at the directly neighbouring
  // tokens.
  std::erase_if(tokens, [](const Token& token) { return token.kind == Kind::space; });
  return Extraction(std::move(tokens), tables).run();
}

}  // namespace pelmar
