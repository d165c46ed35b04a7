#include "gate/redact/policy_catalog.hpp"

#include <algorithm>
#include <array>
#include <tuple>

#include <nlohmann/json.hpp>

#include "gate/readonly/outside_effects.hpp"
#include "gate/redact/name_patterns.hpp"
#include "gate/redact/plan_check.hpp"
#include "gate/redact/redaction_policy.hpp"
#include "gate/redact/statement_check.hpp"
#include "records/catalog_details.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

std::optional<std::string> text_cell(const CatalogRow& row, std::size_t index) {
  if (index >= row.size() || !row[index].is_string()) return std::nullopt;
  return row[index].get<std::string>();
}

AppError catalog_too_large() { return AppError::query(std::string(kCatalogTooLarge)); }

std::string lowered_cell(const CatalogRow& row, std::size_t index) {
  const std::optional<std::string> text = text_cell(row, index);
  return text ? unicode_lower(*text) : std::string();
}

void add_view(PolicyCatalog& catalog, const std::string& key, ViewEntry entry) {
  auto& entries = catalog.views[key];
  for (const ViewEntry& existing : entries) {
    if (existing.schema == entry.schema) return;
  }
  entries.push_back(std::move(entry));
}

// relkind r, p are tables; v, m views; anything else can't be checked: a
// foreign table's rows come from another server, whose columns no name
// here shows.
void index_relkind(PolicyCatalog& catalog, const CatalogRow& row, const std::string& relname) {
  const std::optional<std::string> relkind = text_cell(row, 2);
  if (relkind && (*relkind == "r" || *relkind == "p")) return;
  if (relkind && (*relkind == "v" || *relkind == "m")) {
    const std::optional<std::string> schema = text_cell(row, 0);
    add_view(catalog, relname,
             ViewEntry{*text_cell(row, 1), schema.value_or(""),
                       *relkind == "v" ? TableKind::view : TableKind::materializedView});
    return;
  }
  catalog.uncheckable_relations.insert(relname);
}

std::vector<InheritancePair> inheritance_pairs(const std::vector<CatalogRow>& rows) {
  std::vector<InheritancePair> pairs;
  for (const CatalogRow& row : rows) {
    if (!text_cell(row, 0) || !text_cell(row, 1)) continue;
    pairs.push_back({lowered_cell(row, 0), lowered_cell(row, 1)});
  }
  return pairs;
}

void close_over_inheritance(PolicyCatalog& catalog, const std::vector<InheritancePair>& pairs) {
  bool added = true;
  while (added) {
    added = false;
    for (const auto& [child, parent] : pairs) {
      if (catalog.tables_with_hidden.contains(parent) && catalog.tables_with_hidden.insert(child).second) added = true;
    }
  }
}

// A scan of a table reads its partitions and children: one that reads
// another server's rows makes every table above it unreadable too.
void close_over_far_children(PolicyCatalog& catalog, const std::vector<InheritancePair>& pairs, const NameSet& far) {
  NameSet reached = far;
  bool added = true;
  while (added) {
    added = false;
    for (const auto& [child, parent] : pairs) {
      if (reached.contains(child) && reached.insert(parent).second) added = true;
    }
  }
  catalog.uncheckable_relations.insert(reached.begin(), reached.end());
}

// A child that lacks a hidden column of its direct parent can't be checked.
void mark_incomplete_children(PolicyCatalog& catalog, const std::vector<InheritancePair>& pairs,
                              const NamesByTable& all_columns, const NamesByTable& hidden_by_table) {
  for (const auto& [child, parent] : pairs) {
    const auto parent_hidden = hidden_by_table.find(parent);
    if (parent_hidden == hidden_by_table.end()) continue;
    const auto child_columns = all_columns.find(child);
    bool incomplete = child_columns == all_columns.end();
    for (const std::string& column : parent_hidden->second) {
      incomplete = incomplete || !child_columns->second.contains(column);
    }
    if (incomplete) catalog.uncheckable_relations.insert(child);
  }
}

struct DependencyRecord {
  std::string view;
  std::string kind;
  std::string referenced;
  std::optional<std::string> column;
};

}  // namespace

std::string routine_name_of(std::string_view routine) {
  std::string_view name = routine.substr(0, routine.find('('));
  if (const std::size_t dot = name.rfind('.'); dot != std::string_view::npos) name = name.substr(dot + 1);
  name = trim_unicode_white_space(name);
  while (!name.empty() && name.front() == '"') name.remove_prefix(1);
  while (!name.empty() && name.back() == '"') name.remove_suffix(1);
  return unicode_lower(name);
}

Result<void> index_policy_listings(PolicyCatalog& catalog, const RedactionPolicy& policy,
                                   const std::vector<TableInfo>& tables, const std::vector<TableComments>& columns,
                                   const std::vector<std::string>& routines) {
  for (const TableInfo& table : tables) {
    const std::string key = unicode_lower(table.name);
    catalog.relations.insert(key);
    if (table.kind == TableKind::view || table.kind == TableKind::materializedView) {
      catalog.views[key].push_back(ViewEntry{table.name, table.schema, table.kind});
    }
  }
  for (const TableComments& table : columns) {
    const std::string key = unicode_lower(table.table);
    catalog.relations.insert(key);
    for (const std::string& column : table.columns) {
      if (!catalog.column_names.insert(unicode_lower(column))) return fail(catalog_too_large());
      if (!matches_any_pattern(policy.redact, column)) continue;
      catalog.hidden_columns.insert(unicode_lower(column));
      catalog.tables_with_hidden.insert(key);
    }
  }
  for (const std::string& routine : routines) catalog.routines.insert(routine_name_of(routine));
  return {};
}

PgColumnIndexer::PgColumnIndexer(PolicyCatalog& catalog, const RedactionPolicy& policy,
                                 const std::vector<CatalogRow>& inheritance_rows)
    : catalog_(catalog), policy_(policy), pairs_(inheritance_pairs(inheritance_rows)) {
  for (const InheritancePair& pair : pairs_) children_.insert(pair.child);
}

void PgColumnIndexer::take(const CatalogRow& row) {
  if (too_large_) return;
  if (row.size() >= 2 && row[1].is_null()) {
    take_column_name(row);
  } else {
    take_relation(row);
  }
}

void PgColumnIndexer::take_column_name(const CatalogRow& row) {
  if (too_large_ || row.size() < 4 || !row[1].is_null() || !row[3].is_string()) return;
  if (!catalog_.column_names.insert(unicode_lower(row[3].get_ref<const std::string&>()))) too_large_ = true;
}

void PgColumnIndexer::take_relation(const CatalogRow& row) {
  if (too_large_) return;
  const std::string relname = lowered_cell(row, 1);
  if (relname.empty()) return;
  const std::optional<std::string> relkind = text_cell(row, 2);
  if (relkind == "i" || relkind == "I") {
    catalog_.index_names.insert(relname);
    return;
  }
  if (relkind == "row security") {
    if (const std::optional<std::string> schema = text_cell(row, 0)) {
      catalog_.row_security_tables.emplace_back(*schema, *text_cell(row, 1));
    }
    return;
  }
  catalog_.relations.insert(relname);
  index_relkind(catalog_, row, relname);
  if (catalog_.uncheckable_relations.contains(relname)) far_.insert(relname);
  if (row.size() < 4 || !row[3].is_string()) return;
  const std::string& attname = row[3].get_ref<const std::string&>();
  std::string column = unicode_lower(attname);
  if (children_.contains(relname)) child_columns_[relname].insert(column);
  if (row.size() > 5 && row[5].is_string() && !row[5].get_ref<const std::string&>().empty()) {
    if (!catalog_.column_types.add(relname, column, row[5].get_ref<const std::string&>())) {
      too_large_ = true;
      return;
    }
  }
  if (row.size() > 4 && row[4].is_string() && !row[4].get_ref<const std::string&>().empty()) {
    generated_columns_[relname].insert(column);
  }
  if (matches_any_pattern(policy_.redact, attname)) {
    catalog_.hidden_columns.insert(column);
    catalog_.tables_with_hidden.insert(relname);
    hidden_by_table_[relname].insert(column);
  }
  if (!catalog_.column_names.insert(column)) too_large_ = true;
}

Result<void> PgColumnIndexer::finish() {
  if (too_large_) return fail(catalog_too_large());
  catalog_.column_types.seal();
  catalog_.column_names.shrink_to_fit();
  for (const auto& [table, generated] : generated_columns_) {
    if (catalog_.tables_with_hidden.contains(table)) catalog_.hidden_columns.insert(generated.begin(), generated.end());
  }
  close_over_inheritance(catalog_, pairs_);
  close_over_far_children(catalog_, pairs_, far_);
  mark_incomplete_children(catalog_, pairs_, child_columns_, hidden_by_table_);
  return {};
}

Result<void> index_column_names(PolicyCatalog& catalog, const std::vector<CatalogRow>& rows) {
  const RedactionPolicy none;
  PgColumnIndexer indexer(catalog, none, {});
  for (const CatalogRow& row : rows) indexer.take_column_name(row);
  return indexer.finish();
}

Result<void> index_policy_catalog(PolicyCatalog& catalog, const RedactionPolicy& policy,
                                  const std::vector<CatalogRow>& column_rows,
                                  const std::vector<CatalogRow>& inheritance_rows) {
  PgColumnIndexer indexer(catalog, policy, inheritance_rows);
  for (const CatalogRow& row : column_rows) indexer.take_relation(row);
  return indexer.finish();
}

namespace {

// Views of the catalog's own (not the system's) are judged by name, so a
// view named like one that reads a hidden column or a routine, in any
// schema, is not among them.
void mark_views_reading_visible_only(PolicyCatalog& catalog, const std::vector<DependencyRecord>& records) {
  NameSet doubtful;
  for (const DependencyRecord& record : records) {
    const bool hidden_column = record.column && catalog.hidden_columns.contains(*record.column) &&
                               catalog.tables_with_hidden.contains(record.referenced);
    if (record.kind != "rel" || hidden_column || catalog.uncheckable_relations.contains(record.referenced) ||
        catalog.hidden_sequences.contains(record.referenced) || catalog.hidden_feeds.contains(record.referenced))
      doubtful.insert(record.view);
  }
  bool added = true;
  while (added) {
    added = false;
    for (const DependencyRecord& record : records) {
      if (doubtful.contains(record.referenced) && doubtful.insert(record.view).second) added = true;
    }
  }
  for (const DependencyRecord& record : records) {
    if (!doubtful.contains(record.view) && catalog.views.contains(record.view))
      catalog.views_reading_visible_only.insert(record.view);
  }
}

// A routine or operator whose every overload computes from its arguments
// alone: a view calling it reads what its arguments read, which the check
// judges by following the view's definition.
bool judged_by_arguments(const PolicyCatalog& catalog, const std::string& name) {
  if (catalog.plain_routines.contains(name) || catalog.extension_routines.contains(name)) return true;
  const auto operands = catalog.operator_operands.find(name);
  return operands != catalog.operator_operands.end() &&
         std::ranges::all_of(operands->second, &OperatorOperands::computes_only);
}

}  // namespace

void mark_dependent_objects(PolicyCatalog& catalog, const std::vector<CatalogRow>& dependency_rows) {
  std::vector<DependencyRecord> records;
  for (const CatalogRow& row : dependency_rows) {
    if (!text_cell(row, 0) || !text_cell(row, 1) || !text_cell(row, 2)) continue;
    std::optional<std::string> column;
    if (const auto text = text_cell(row, 3)) column = unicode_lower(*text);
    records.push_back({lowered_cell(row, 0), *text_cell(row, 1), lowered_cell(row, 2), std::move(column)});
  }
  mark_views_reading_visible_only(catalog, records);
  if (catalog.hidden_columns.empty()) return;
  for (const DependencyRecord& record : records) {
    if ((record.kind == "proc" && !judged_by_arguments(catalog, record.referenced)) ||
        (record.kind == "rel" && catalog.tables_with_hidden.contains(record.referenced) && record.column &&
         catalog.hidden_columns.contains(*record.column)) ||
        (record.kind == "rel" &&
         (catalog.hidden_sequences.contains(record.referenced) || catalog.hidden_feeds.contains(record.referenced)))) {
      catalog.views_reading_hidden.insert(record.view);
    }
  }
  bool added = true;
  while (added) {
    added = false;
    for (const DependencyRecord& record : records) {
      if (record.kind == "rel" && catalog.views_reading_hidden.contains(record.referenced) &&
          catalog.views_reading_hidden.insert(record.view).second) {
        added = true;
      }
    }
  }
}

void index_matview_definitions(PolicyCatalog& catalog, const std::vector<CatalogRow>& rows) {
  for (const CatalogRow& row : rows) {
    const std::string name = lowered_cell(row, 0);
    if (name.empty()) continue;
    catalog.relations.insert(name);
    catalog.matview_definitions[name].push_back(text_cell(row, 1).value_or(""));
  }
}

namespace {

constexpr std::size_t kPlainBodyLimit = 2000;
// Words of a body that read, write or run something beyond its arguments.
constexpr auto kBodyReadingWords = std::to_array<std::string_view>(
    {"from",        "join",    "table",           "into",         "with",         "values",
     "insert",      "update",  "delete",          "merge",        "call",         "do",
     "execute",     "prepare", "notify",          "listen",       "lock",         "set",
     "reset",       "show",    "explain",         "cursor",       "fetch",        "copy",
     "lateral",     "perform", "current_setting", "session_user", "current_user", "user",
     "current_role"});
// Types a body may cast to or size: a "(" after one of them is no call.
constexpr auto kBodyTypes = std::to_array<std::string_view>(
    {"numeric", "decimal", "varchar", "char", "character", "varying", "timestamp", "time", "interval", "bit"});

// ["operator", name, "left|right|loose|written|immutable"].
void index_operator(PolicyCatalog& catalog, const std::string& name, const std::optional<std::string>& text) {
  catalog.operators.insert(name);
  std::vector<std::string> parts;
  for (std::size_t start = 0; text;) {
    const std::size_t bar = text->find('|', start);
    parts.push_back(text->substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  // Unreadable: it may take anything and may read anything.
  if (parts.size() != 5 && parts.size() != 7) {
    catalog.operator_operands[name].push_back({"", "", true});
    catalog.written_operators.insert(name);
    catalog.folded_operators.insert(name);
    return;
  }
  const bool computes_only = parts.size() == 7 && extension_routine_computes_only(parts[5], parts[6]);
  catalog.operator_operands[name].push_back({parts[0], parts[1], parts[2] != "false", computes_only});
  // A listed function written in SQL reads nothing either, folded or not.
  if (computes_only) return;
  if (parts[3] != "false") catalog.written_operators.insert(name);
  if (parts[3] != "false" && parts[4] != "false") catalog.folded_operators.insert(name);
}

// An unreadable row (no result) leaves the name's calls untyped.
void index_built_in_overload(PolicyCatalog& catalog, const std::string& name, std::string_view text) {
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    const std::size_t bar = text.find('|', start);
    parts.emplace_back(text.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  if (parts.size() < 3) {
    catalog.built_in_overloads[name].push_back({{}, "", true});
    return;
  }
  BuiltInOverload overload{{}, parts[1], parts[0] != "false"};
  // An empty third part is a routine without parameters.
  if (parts.size() > 3 || !parts[2].empty()) overload.parameters.assign(parts.begin() + 2, parts.end());
  catalog.built_in_overloads[name].push_back(std::move(overload));
}

// Whether a SQL function's body computes from its arguments alone: one
// SELECT or RETURN of an expression, no relation, no subquery, calls only
// of listed built-ins, no operator written in a language that can read.
bool body_reads_nothing(const PolicyCatalog& catalog, std::string_view body) {
  if (body.size() > kPlainBodyLimit) return false;
  const std::vector<PolicyToken> tokens = tokenize_for_policy(body);
  int statements = 0;
  for (std::size_t at = 0; at < tokens.size(); ++at) {
    const PolicyToken& token = tokens[at];
    if (!token.word) {
      if (token.text == ";" && at + 1 < tokens.size() && !is_bare_keyword_in(&tokens[at + 1], {"end"})) return false;
      continue;
    }
    if (token.quoted) return false;
    if (is_bare_keyword_in(&token, kBodyReadingWords)) return false;
    if (is_bare_keyword_in(&token, {"select", "return"}) && ++statements > 1) return false;
    const bool called = at + 1 < tokens.size() && !tokens[at + 1].word && tokens[at + 1].text == "(";
    if (called && !is_allowed_postgres_function(token.text) && !is_bare_keyword_in(&token, kBodyTypes) &&
        !is_bare_keyword_in(&token, {"select", "return", "atomic", "and", "or", "not", "in", "case", "when", "then",
                                     "else", "coalesce", "nullif", "greatest", "least"})) {
      return false;
    }
  }
  if (statements != 1) return false;
  std::string run;
  for (std::size_t at = 0; at <= body.size(); ++at) {
    if (at < body.size() && kOperatorChars.find(body[at]) != std::string_view::npos) {
      run += body[at];
      continue;
    }
    if (run.empty()) continue;
    if (std::ranges::any_of(catalog.written_operators,
                            [&](const std::string& name) { return run.find(name) != std::string::npos; })) {
      return false;
    }
    run.clear();
  }
  return true;
}

// A trigger function of a table, with its body where the catalog read it.
struct TriggerBody {
  std::string table;
  std::string function;
  std::optional<std::string> body;
};

bool punctuation_at(const std::vector<PolicyToken>& tokens, std::size_t at, std::string_view text) {
  return at < tokens.size() && !tokens[at].word && tokens[at].text == text;
}

// Whether the call whose "(" is at `open` is given a sequence's name written
// out: a string of names and dots, perhaps cast to regclass or text.
bool written_sequence_argument(const std::vector<PolicyToken>& tokens, std::size_t open) {
  std::size_t at = open + 1;
  if (!punctuation_at(tokens, at++, "'")) return false;
  std::size_t names = 0;
  for (; at < tokens.size() && (tokens[at].word || punctuation_at(tokens, at, ".")); ++at) {
    if (tokens[at].word) ++names;
  }
  if (names == 0 || !punctuation_at(tokens, at++, "'")) return false;
  if (punctuation_at(tokens, at, ":") && punctuation_at(tokens, at + 1, ":") && at + 2 < tokens.size() &&
      tokens[at + 2].word && !tokens[at + 2].quoted && is_one_of(tokens[at + 2].text, {"regclass", "text"})) {
    at += 3;
  }
  return punctuation_at(tokens, at, ")") || punctuation_at(tokens, at, ",");
}

// Whether a trigger's body may take values of a sequence it doesn't name:
// it reads lastval, calls a sequence function with a name it computes
// (EXECUTE's text included), or calls another routine of the database's own,
// whose body isn't followed here.
bool trigger_takes_unnamed_sequence(const PolicyCatalog& catalog, const TriggerBody& trigger) {
  if (!trigger.body) return true;
  const std::vector<PolicyToken> tokens = tokenize_for_policy(*trigger.body);
  for (std::size_t at = 0; at < tokens.size(); ++at) {
    const PolicyToken& token = tokens[at];
    if (!token.word) continue;
    if (token.text == "lastval") return true;
    if (!punctuation_at(tokens, at + 1, "(")) continue;
    if (is_one_of(token.text, {"nextval", "setval", "currval"})) {
      if (!written_sequence_argument(tokens, at + 1)) return true;
    } else if (token.text != trigger.function && catalog.routines.contains(token.text)) {
      return true;
    }
  }
  return false;
}

// The sequences a trigger function of a table with hidden columns names in
// its body, or every one where it may take another: as hidden as the columns
// it may fill. A name that isn't one word of the body is matched anywhere in it.
void hide_trigger_sequences(PolicyCatalog& catalog, const std::vector<TriggerBody>& triggers,
                            const std::vector<std::string>& sequences) {
  for (const TriggerBody& trigger : triggers) {
    if (!catalog.tables_with_hidden.contains(trigger.table)) continue;
    if (trigger_takes_unnamed_sequence(catalog, trigger)) {
      catalog.hidden_sequences.insert(sequences.begin(), sequences.end());
      return;
    }
    const std::vector<std::string> words = statement_word_set(*trigger.body, tokenize_for_policy(*trigger.body));
    const std::string lowered = unicode_lower(*trigger.body);
    for (const std::string& sequence : sequences) {
      const bool one_word = std::ranges::all_of(
          sequence, [](char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || c == '_' || c == '$'; });
      if (std::ranges::binary_search(words, sequence) || (!one_word && lowered.find(sequence) != std::string::npos)) {
        catalog.hidden_sequences.insert(sequence);
      }
    }
  }
}

// Whether `routine` ("extension|signature") is on the list of extension
// routines: as computing from its arguments alone where `computing`, else
// as acting only inside a read. Absent or unreadable: no.
bool listed_extension_routine(const std::optional<std::string>& routine, bool computing) {
  const std::size_t bar = routine ? routine->find('|') : std::string::npos;
  if (bar == std::string::npos) return false;
  const std::string_view extension = std::string_view(*routine).substr(0, bar);
  const std::string_view signature = std::string_view(*routine).substr(bar + 1);
  return computing ? extension_routine_computes_only(extension, signature)
                   : extension_routine_allowed(extension, signature);
}

using PlanningRow = std::pair<std::string, std::optional<std::string>>;

// The operators whose planning may run code that is neither the server's
// own nor a listed extension routine: one of a name with such a routine, or
// whose routines couldn't be read, or of which no row tells.
void index_planning_operators(PolicyCatalog& catalog, const std::vector<PlanningRow>& rows) {
  NameSet told;
  for (const auto& [name, routines] : rows) {
    const nlohmann::json parsed = nlohmann::json::parse(routines.value_or(""), nullptr, false);
    const bool listed = parsed.is_array() && std::ranges::all_of(parsed, [](const nlohmann::json& routine) {
                          return routine.is_string() && listed_extension_routine(routine.get<std::string>(), false);
                        });
    told.insert(name);
    if (!listed) catalog.planning_operators.insert(name);
  }
  for (const std::string& name : catalog.operators) {
    if (!told.contains(name)) catalog.planning_operators.insert(name);
  }
}

}  // namespace

void index_user_code(PolicyCatalog& catalog, const std::vector<CatalogRow>& rows) {
  std::vector<PlanningRow> planning_rows;
  std::unordered_map<std::string, std::size_t> computing_extension_routines;
  std::unordered_map<std::string, std::vector<std::string>> bodies;
  std::vector<std::string> sequences;
  // A hidden column's default calls a sequence function the catalog links to no sequence.
  bool every_sequence_hidden = false;
  std::vector<TriggerBody> triggers;
  for (const CatalogRow& row : rows) {
    const std::optional<std::string> kind = text_cell(row, 0);
    const std::optional<std::string> name = text_cell(row, 1);
    if (!kind || !name || name->empty()) continue;
    if (*kind == "operator") {
      index_operator(catalog, *name, text_cell(row, 2));
    } else if (*kind == "owned sequence") {
      if (const auto column = text_cell(row, 2); column && catalog.hidden_columns.contains(unicode_lower(*column))) {
        catalog.hidden_sequences.insert(unicode_lower(*name));
      }
    } else if (*kind == "sequence") {
      sequences.push_back(unicode_lower(*name));
    } else if (*kind == "trigger sequence") {
      if (catalog.tables_with_hidden.contains(lowered_cell(row, 2)))
        catalog.hidden_sequences.insert(unicode_lower(*name));
    } else if (*kind == "trigger body") {
      triggers.push_back(TriggerBody{unicode_lower(*name), lowered_cell(row, 2), text_cell(row, 3)});
    } else if (*kind == "unattributed sequence") {
      const auto column = text_cell(row, 2);
      every_sequence_hidden =
          every_sequence_hidden || !column || catalog.hidden_columns.contains(unicode_lower(*column));
    } else if (*kind == "sql body") {
      bodies[unicode_lower(*name)].push_back(text_cell(row, 2).value_or(std::string(kPlainBodyLimit + 1, ' ')));
    } else if (*kind == "type code") {
      catalog.type_code = catalog.type_code || !listed_extension_routine(text_cell(row, 2), true);
    } else if (*kind == "operator planning") {
      planning_rows.emplace_back(*name, text_cell(row, 2));
    } else if (*kind == "trigger") {
      catalog.triggered_relations.insert(unicode_lower(*name));
    } else if (*kind == "coded relation") {
      catalog.coded_relations.insert(unicode_lower(*name));
    } else if (*kind == "built-in overload") {
      index_built_in_overload(catalog, unicode_lower(*name), text_cell(row, 2).value_or(""));
    } else if (*kind == "extension routine") {
      if (listed_extension_routine(text_cell(row, 2), true)) ++computing_extension_routines[unicode_lower(*name)];
    } else if (*kind == "implicit cast") {
      if (const auto target = text_cell(row, 2)) catalog.implicit_casts.insert(*name + ">" + *target);
    } else if (*kind == "signature") {
      catalog.routines.insert(unicode_lower(*name));
      // Unreadable: no signature, so no call of the name is shown to be another routine.
      if (const auto text = text_cell(row, 2)) {
        if (auto signature = routine_parameters_of(*text)) {
          catalog.routine_signatures[unicode_lower(*name)].push_back(std::move(*signature));
        } else {
          catalog.routine_signatures[unicode_lower(*name)].push_back(RoutineParameters{{}, 0, true});
        }
      }
    } else {
      catalog.routines.insert(unicode_lower(*name));
    }
  }
  if (every_sequence_hidden) catalog.hidden_sequences.insert(sequences.begin(), sequences.end());
  hide_trigger_sequences(catalog, triggers, sequences);
  index_planning_operators(catalog, planning_rows);
  // Every overload of the name is such a function, or a call may be another.
  for (const auto& [name, texts] : bodies) {
    const auto signatures = catalog.routine_signatures.find(name);
    if (signatures == catalog.routine_signatures.end() || signatures->second.size() != texts.size()) continue;
    if (std::ranges::all_of(texts, [&](const std::string& body) { return body_reads_nothing(catalog, body); })) {
      catalog.plain_routines.insert(name);
    }
  }
  // Every overload of the name is a listed one, or a call may be another.
  for (const auto& [name, count] : computing_extension_routines) {
    const auto signatures = catalog.routine_signatures.find(name);
    if (signatures != catalog.routine_signatures.end() && signatures->second.size() == count) {
      catalog.extension_routines.insert(name);
    }
  }
}

namespace {

// ------------------------------------------------------------ hidden feeds --

constexpr std::string_view kFollowedLanguages[] = {"sql", "plpgsql", "mariadb", "sqlite"};
// Words of a body that run a text it may compute: what that text reads
// can't be told from the body.
constexpr std::string_view kDynamicWords[] = {
    "execute", "prepare", "query_to_xml", "query_to_xmlschema", "query_to_xml_and_xmlschema", "dblink", "dblink_exec"};

// Words of a body's statements that write rows of a table, and of those that
// add rows naming their columns or not.
constexpr std::string_view kWritingWords[] = {"insert", "merge", "replace", "update", "upsert"};
constexpr std::string_view kInsertingWords[] = {"insert", "merge", "replace", "upsert"};

// One body of code of the database's own, as far as it can be followed.
struct FeedBody {
  bool followed = false;          // its text was read, in a language read here, running no computed text
  bool unseen = false;            // MariaDB keeps it from this login: what it takes is unknown
  bool unnamed_sequence = false;  // it may take values of a sequence it doesn't name
  std::vector<std::string> words;
  std::string lowered;
};

struct FeedRoutine {
  bool procedure = false;
  std::vector<FeedBody> bodies;
};

struct FeedTrigger {
  std::string table;
  std::optional<std::string> function;
  std::optional<FeedBody> body;  // a body of its own (MariaDB, SQLite)
};

// PostgreSQL's sequence functions given a name they compute, and lastval.
bool takes_unnamed_sequence(const std::vector<PolicyToken>& tokens) {
  for (std::size_t at = 0; at < tokens.size(); ++at) {
    if (!tokens[at].word) continue;
    if (tokens[at].text == "lastval") return true;
    if (is_one_of(tokens[at].text, {"nextval", "setval", "currval"}) && punctuation_at(tokens, at + 1, "(") &&
        !written_sequence_argument(tokens, at + 1)) {
      return true;
    }
  }
  return false;
}

FeedBody feed_body_of(const std::optional<std::string>& language, const std::optional<std::string>& text) {
  FeedBody body;
  body.unseen = !text && language == "mariadb";
  if (!text || !language) return body;
  const std::vector<PolicyToken> tokens = tokenize_for_policy(*text);
  body.words = statement_word_set(*text, tokens);
  body.lowered = unicode_lower(*text);
  const bool dynamic = std::ranges::any_of(
      kDynamicWords, [&](std::string_view word) { return std::ranges::binary_search(body.words, word); });
  body.followed = std::ranges::find(kFollowedLanguages, *language) != std::end(kFollowedLanguages) && !dynamic;
  // MariaDB and SQLite write every sequence they take by its name.
  body.unnamed_sequence = (*language == "sql" || *language == "plpgsql") && takes_unnamed_sequence(tokens);
  return body;
}

bool is_one_word(std::string_view name) {
  return std::ranges::all_of(
      name, [](char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || c == '_' || c == '$'; });
}

// Whether a body names `name`: as one of its words, or anywhere in its text
// for a name that isn't one word.
bool body_names(const FeedBody& body, const std::string& name) {
  return std::ranges::binary_search(body.words, name) ||
         (!is_one_word(name) && body.lowered.find(name) != std::string::npos);
}

// The names of `names` a body names.
void collect_named(const FeedBody& body, const NameSet& names, const std::vector<std::string>& spelled, NameSet& into) {
  for (const std::string& word : body.words) {
    if (names.contains(word)) into.insert(word);
  }
  for (const std::string& name : spelled) {
    if (body.lowered.find(name) != std::string::npos) into.insert(name);
  }
}

class FeedJudge {
 public:
  FeedJudge(PolicyCatalog& catalog, NameSet sequences) : catalog_(catalog), sequences_(std::move(sequences)) {
    for (const std::string& name : catalog_.relations) {
      if (!sequences_.contains(name)) tables_.insert(name);
    }
    for (const NameSet* set : {&tables_, &sequences_}) {
      for (const std::string& name : *set) {
        if (!is_one_word(name)) spelled_.push_back(name);
      }
    }
  }

  std::unordered_map<std::string, FeedRoutine> routines;

  // Whether a body may write a hidden column: it names one or a table
  // holding one, calls a routine that may, or can't be followed.
  bool writes_hidden(const FeedBody& body) {
    if (!body.followed) return true;
    const bool names_hidden = std::ranges::any_of(body.words, [&](const std::string& word) {
      return catalog_.hidden_columns.contains(word) || catalog_.tables_with_hidden.contains(word);
    });
    if (names_hidden) return true;
    return std::ranges::any_of(callees(body), [&](const std::string& callee) { return routine_writes(callee); });
  }

  // Whether a body may put values into a hidden column of another table:
  // it writes rows and names a hidden column (an UPDATE names each column it
  // sets), inserts into a table holding one (an INSERT may name none), or
  // calls a routine that may write a hidden column.
  bool fills_another_hidden_column(const FeedBody& body) {
    if (!body.followed) return true;
    const auto has_word = [&body](std::string_view word) { return std::ranges::binary_search(body.words, word); };
    const bool names_column = std::ranges::any_of(
        body.words, [&](const std::string& word) { return catalog_.hidden_columns.contains(word); });
    const bool inserts_into_hiding =
        std::ranges::any_of(kInsertingWords, has_word) && std::ranges::any_of(body.words, [&](const std::string& word) {
          return catalog_.tables_with_hidden.contains(word);
        });
    const bool updates = std::ranges::any_of(kWritingWords, has_word);
    return (updates && names_column) || inserts_into_hiding ||
           std::ranges::any_of(callees(body), [&](const std::string& callee) { return routine_writes(callee); });
  }
  bool routine_writes(const std::string& name) {
    if (const auto known = writes_.find(name); known != writes_.end()) return known->second;
    writes_[name] = false;  // a cycle adds nothing of its own
    bool writes = false;
    for (const FeedBody& body : routines.at(name).bodies) writes = writes || writes_hidden(body);
    writes_[name] = writes;
    return writes;
  }

  // Everything a body reads, through the routines it calls, fills the
  // hidden column it writes.
  void feed_from(const FeedBody& body) {
    // Short of every table on every connection whose login lacks the
    // privilege, every sequence.
    if (body.unseen) {
      every_sequence_ = true;
      return;
    }
    if (!body.followed) {
      feeds_everything_ = true;
      return;
    }
    if (body.unnamed_sequence) every_sequence_ = true;
    collect_named(body, sequences_, spelled_, fed_sequences_);
    collect_named(body, tables_, spelled_, fed_tables_);
    for (const std::string& callee : callees(body)) feed_from_routine(callee);
  }

  void feed_from_routine(const std::string& name) {
    if (!fed_routines_.insert(name).second) return;
    for (const FeedBody& body : routines.at(name).bodies) feed_from(body);
  }

  void take_every_sequence() { every_sequence_ = true; }
  void feed_table(const std::string& table) { fed_tables_.insert(table); }
  void feed_sequence(const std::string& sequence) { fed_sequences_.insert(sequence); }

  void apply() {
    if (feeds_everything_ || every_sequence_) fed_sequences_.insert(sequences_.begin(), sequences_.end());
    if (feeds_everything_) fed_tables_.insert(tables_.begin(), tables_.end());
    for (const std::string& sequence : fed_sequences_) {
      if (sequences_.contains(sequence)) catalog_.hidden_sequences.insert(sequence);
    }
    for (const std::string& table : fed_tables_) {
      if (tables_.contains(table) && !catalog_.tables_with_hidden.contains(table)) catalog_.hidden_feeds.insert(table);
    }
  }

 private:
  std::vector<std::string> callees(const FeedBody& body) const {
    std::vector<std::string> called;
    for (const std::string& word : body.words) {
      if (routines.contains(word)) called.push_back(word);
    }
    return called;
  }

  PolicyCatalog& catalog_;
  NameSet sequences_;
  NameSet tables_;
  std::vector<std::string> spelled_;  // names a body holds only as a run of its text
  std::unordered_map<std::string, bool> writes_;
  NameSet fed_routines_;
  NameSet fed_sequences_;
  NameSet fed_tables_;
  bool every_sequence_ = false;
  bool feeds_everything_ = false;
};

void judge_trigger(FeedJudge& judge, const PolicyCatalog& catalog, const FeedTrigger& trigger) {
  std::vector<const FeedBody*> bodies;
  if (trigger.body) bodies.push_back(&*trigger.body);
  const FeedBody unread;
  if (trigger.function) {
    const auto routine = judge.routines.find(*trigger.function);
    if (routine == judge.routines.end()) {
      bodies.push_back(&unread);
    } else {
      for (const FeedBody& body : routine->second.bodies) bodies.push_back(&body);
    }
  }
  if (bodies.empty()) bodies.push_back(&unread);
  const bool on_hiding_table = catalog.tables_with_hidden.contains(trigger.table);
  const bool writes =
      on_hiding_table || std::ranges::any_of(bodies, [&](const FeedBody* body) { return judge.writes_hidden(*body); });
  if (!writes) return;
  for (const FeedBody* body : bodies) {
    judge.feed_from(*body);
    // A row of another table the trigger writes a hidden column of may take its values; a trigger that only
    // reads a hidden value into its own row, or writes other columns of a hiding table, fills none.
    if (!on_hiding_table && (body_names(*body, "new") || body_names(*body, "old")) &&
        judge.fills_another_hidden_column(*body)) {
      judge.feed_table(trigger.table);
    }
  }
}

}  // namespace

namespace {

// A MariaDB function's body that computes from its arguments alone, as a
// SQL function's does, and takes no sequence's or variable's value (NEXT
// VALUE FOR and PREVIOUS VALUE FOR need no call; @ names a variable). What
// it declares of its data access the server doesn't hold it to.
bool mariadb_body_reads_nothing(const PolicyCatalog& catalog, std::string_view body) {
  if (body.find('@') != std::string_view::npos) return false;
  const std::vector<PolicyToken> tokens = tokenize_for_policy(body);
  if (std::ranges::any_of(tokens, [](const PolicyToken& token) {
        return is_bare_keyword_in(&token, {"next", "previous"});
      })) {
    return false;
  }
  return body_reads_nothing(catalog, body);
}

// MariaDB's functions of the database's own, from the bodies the feed rows
// hold: a call of one that reads nothing is judged by its arguments.
void mark_plain_mariadb_functions(PolicyCatalog& catalog, const std::vector<CatalogRow>& rows) {
  std::unordered_map<std::string, bool> plain;
  for (const CatalogRow& row : rows) {
    if (text_cell(row, 0) != "routine" || text_cell(row, 3) != "mariadb") continue;
    const std::string name = lowered_cell(row, 1);
    const std::optional<std::string> body = text_cell(row, 4);
    const bool reads_nothing = text_cell(row, 2) == "f" && body && mariadb_body_reads_nothing(catalog, *body);
    const auto [entry, added] = plain.emplace(name, reads_nothing);
    if (!added) entry->second = entry->second && reads_nothing;
  }
  for (const auto& [name, reads_nothing] : plain) {
    if (reads_nothing && !name.empty()) catalog.plain_routines.insert(name);
  }
}

}  // namespace

void index_hidden_feeds(PolicyCatalog& catalog, const std::vector<CatalogRow>& rows) {
  if (catalog.hidden_columns.empty()) return;
  mark_plain_mariadb_functions(catalog, rows);
  NameSet sequences;
  for (const CatalogRow& row : rows) {
    if (text_cell(row, 0) == "sequence" && text_cell(row, 1)) sequences.insert(lowered_cell(row, 1));
  }
  FeedJudge judge(catalog, std::move(sequences));
  std::vector<FeedTrigger> triggers;
  std::vector<std::string> default_routines;
  for (const CatalogRow& row : rows) {
    const std::optional<std::string> kind = text_cell(row, 0);
    const std::string name = lowered_cell(row, 1);
    if (!kind || name.empty()) continue;
    if (*kind == "routine") {
      FeedRoutine& routine = judge.routines[name];
      routine.procedure = routine.procedure || text_cell(row, 2) == "p";
      routine.bodies.push_back(feed_body_of(text_cell(row, 3), text_cell(row, 4)));
    } else if (*kind == "trigger") {
      FeedTrigger trigger{name, std::nullopt, std::nullopt};
      if (const auto function = text_cell(row, 2)) trigger.function = unicode_lower(*function);
      if (!trigger.function) trigger.body = feed_body_of(text_cell(row, 3), text_cell(row, 4));
      triggers.push_back(std::move(trigger));
    } else if (*kind == "default" || *kind == "domain default") {
      const std::string target = lowered_cell(row, 3);
      if (!catalog.hidden_columns.contains(lowered_cell(row, 2)) || target.empty()) continue;
      if (*kind == "domain default" && text_cell(row, 4) == "sequence") {
        judge.feed_sequence(target);
      } else {
        default_routines.push_back(target);
      }
    } else if (*kind == "code unseen") {
      judge.take_every_sequence();
    }
  }
  for (const std::string& routine : default_routines) {
    if (judge.routines.contains(routine)) judge.feed_from_routine(routine);
  }
  for (const FeedTrigger& trigger : triggers) judge_trigger(judge, catalog, trigger);
  // A procedure writing a hidden column fills it from what it reads.
  std::vector<std::string> procedures;
  for (const auto& [name, routine] : judge.routines) {
    if (routine.procedure) procedures.push_back(name);
  }
  for (const std::string& name : procedures) {
    if (judge.routine_writes(name)) judge.feed_from_routine(name);
  }
  judge.apply();
}

void index_virtual_tables(PolicyCatalog& catalog, const std::vector<CatalogRow>& rows) {
  std::vector<std::string> shadows;
  std::vector<std::string> holding;
  for (const CatalogRow& row : rows) {
    const std::string name = lowered_cell(row, 0);
    const std::optional<std::string> type = text_cell(row, 1);
    if (name.empty() || !type) continue;
    catalog.relations.insert(name);
    if (*type == "shadow") {
      shadows.push_back(name);
      continue;
    }
    const std::string created = lowered_cell(row, 2);
    // A module over another table (fts5vocab, an external-content index)
    // shows that table's text; its creation text names it.
    bool names_hidden_table = false;
    for (const std::string& table : catalog.tables_with_hidden) {
      names_hidden_table = names_hidden_table || (table != name && created.find(table) != std::string::npos);
    }
    if (names_hidden_table) catalog.uncheckable_relations.insert(name);
    if (!catalog.tables_with_hidden.contains(name) && !names_hidden_table) continue;
    holding.push_back(name);
    if (created.find("fts3") != std::string::npos || created.find("fts4") != std::string::npos ||
        created.find("fts5") != std::string::npos) {
      catalog.fulltext_tables.insert(name);
    }
  }
  // Shadow tables keep copies of the virtual table's columns under other
  // names (notes_content.c1), so none of them is read.
  for (const std::string& shadow : shadows) {
    for (const std::string& table : holding) {
      if (shadow.starts_with(table + "_")) catalog.uncheckable_relations.insert(shadow);
    }
  }
}

void index_row_policy_filter(PolicyCatalog& catalog, std::string_view schema, std::string_view table,
                             const nlohmann::json& explained) {
  const std::string name = unicode_lower(table);
  const auto [at, fresh] = catalog.row_policy_filters.try_emplace(name);
  if (!fresh) {
    at->second.conjuncts.clear();
    at->second.alias.clear();
    return;
  }
  if (!explained.is_array() || explained.size() != 1 || !explained[0].is_object()) return;
  const auto plan = explained[0].find("Plan");
  if (plan == explained[0].end() || !plan->is_object() || plan->contains("Plans")) return;
  const auto relation = plan->find("Relation Name");
  const auto scanned_schema = plan->find("Schema");
  const auto alias = plan->find("Alias");
  const auto filter = plan->find("Filter");
  if (relation == plan->end() || *relation != table || scanned_schema == plan->end() || *scanned_schema != schema ||
      alias == plan->end() || !alias->is_string() || filter == plan->end() || !filter->is_string()) {
    return;
  }
  at->second.schema = std::string(schema);
  at->second.alias = alias->get<std::string>();
  at->second.conjuncts = plan_conjuncts(filter->get<std::string>());
}

void index_generated_columns(PolicyCatalog& catalog, const std::vector<CatalogRow>& rows) {
  for (const CatalogRow& row : rows) {
    if (!text_cell(row, 0) || !text_cell(row, 1)) continue;
    const std::string table = lowered_cell(row, 0);
    if (!catalog.tables_with_hidden.contains(table)) continue;
    // [table, alias, key column]: the alias is as hidden as its key.
    if (const std::optional<std::string> key = text_cell(row, 2)) {
      if (!catalog.hidden_columns.contains(unicode_lower(*key))) continue;
      if (lowered_cell(row, 1) == "sqlite_sequence") {
        catalog.uncheckable_relations.insert("sqlite_sequence");
      } else {
        catalog.hidden_columns.insert(lowered_cell(row, 1));
      }
      continue;
    }
    catalog.hidden_columns.insert(lowered_cell(row, 1));
  }
}

void index_sequence_defaults(PolicyCatalog& catalog, const std::vector<CatalogRow>& rows) {
  NameSet sequences;
  for (const CatalogRow& row : rows) {
    if (text_cell(row, 0) == "sequence" && text_cell(row, 1)) sequences.insert(lowered_cell(row, 1));
  }
  for (const CatalogRow& row : rows) {
    const std::optional<std::string> text = text_cell(row, 3);
    if (text_cell(row, 0) != "default" || !text || !catalog.hidden_columns.contains(lowered_cell(row, 2))) continue;
    // Every name the default mentions that is a sequence: NEXTVAL(s), NEXT VALUE FOR db.s, LASTVAL(s).
    for (const std::string& word : statement_word_set(*text, tokenize_for_policy(*text))) {
      if (sequences.contains(word)) catalog.hidden_sequences.insert(word);
    }
  }
  if (catalog.hidden_sequences.empty() && catalog.hidden_feeds.empty()) return;
  // Views naming such a sequence or a table a hidden column is filled
  // from, or such a view, read its values.
  std::vector<std::pair<std::string, std::vector<std::string>>> views;
  for (const CatalogRow& row : rows) {
    const std::optional<std::string> text = text_cell(row, 3);
    if (text_cell(row, 0) != "view" || !text_cell(row, 1)) continue;
    // A definition this login can't read may name anything.
    views.emplace_back(lowered_cell(row, 1), text && !text->empty()
                                                 ? statement_word_set(*text, tokenize_for_policy(*text))
                                                 : std::vector<std::string>{catalog.hidden_sequences.empty()
                                                                                ? *catalog.hidden_feeds.begin()
                                                                                : *catalog.hidden_sequences.begin()});
  }
  bool added = true;
  while (added) {
    added = false;
    for (const auto& [view, words] : views) {
      if (catalog.views_reading_hidden.contains(view)) continue;
      if (std::ranges::any_of(words, [&](const std::string& word) {
            return catalog.hidden_sequences.contains(word) || catalog.hidden_feeds.contains(word) ||
                   catalog.views_reading_hidden.contains(word);
          })) {
        added = catalog.views_reading_hidden.insert(view).second || added;
      }
    }
  }
}

void mark_mysql_views_reading_visible_only(PolicyCatalog& catalog, const RedactionPolicy& policy,
                                           const std::vector<CatalogRow>& rows) {
  // A view is shown only where its whole definition was read and names no
  // hidden column (of this database or by pattern of another), no hidden
  // sequence, no routine and no relation the check can't judge.
  std::vector<std::pair<std::string, std::vector<std::string>>> views;
  NameSet doubtful;
  for (const CatalogRow& row : rows) {
    if (text_cell(row, 0) != "view" || !text_cell(row, 1)) continue;
    const std::string view = lowered_cell(row, 1);
    const std::optional<std::string> text = text_cell(row, 3);
    if (!text || text->empty()) {
      doubtful.insert(view);
      continue;
    }
    std::vector<std::string> words = statement_word_set(*text, tokenize_for_policy(*text));
    if (std::ranges::any_of(words, [&](const std::string& word) {
          return catalog.hidden_columns.contains(word) || matches_any_pattern(policy.redact, word) ||
                 catalog.hidden_sequences.contains(word) || catalog.hidden_feeds.contains(word) ||
                 catalog.routines.contains(word) || catalog.uncheckable_relations.contains(word) ||
                 catalog.views_reading_hidden.contains(word);
        })) {
      doubtful.insert(view);
    }
    views.emplace_back(view, std::move(words));
  }
  bool added = true;
  while (added) {
    added = false;
    for (const auto& [view, words] : views) {
      if (doubtful.contains(view)) continue;
      if (std::ranges::any_of(words, [&](const std::string& word) { return doubtful.contains(word); }))
        added = doubtful.insert(view).second || added;
    }
  }
  for (const auto& [view, words] : views) {
    if (!doubtful.contains(view) && catalog.views.contains(view)) catalog.views_reading_visible_only.insert(view);
  }
}

std::vector<CatalogRow> result_rows_of(nlohmann::json result) {
  nlohmann::json* set = &result;
  if (!result.is_object()) return {};
  if (!result.contains("columns")) {
    const auto sets = result.find("resultSets");
    if (sets == result.end() || !sets->is_array() || sets->empty()) return {};
    set = &sets->front();
  }
  if (!set->is_object()) return {};
  const auto rows = set->find("rows");
  if (rows == set->end() || !rows->is_array()) return {};
  std::vector<CatalogRow> collected;
  collected.reserve(rows->size());
  for (nlohmann::json& row : *rows) {
    collected.push_back(row.is_array() ? std::move(row.get_ref<nlohmann::json::array_t&>()) : CatalogRow{});
  }
  return collected;
}

}  // namespace pelmar
