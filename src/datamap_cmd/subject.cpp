#include "datamap_cmd/subject.hpp"

#include "datamap/build/observed_links.hpp"
#include "datamap/key_sets.hpp"

#include <algorithm>
#include <charconv>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "ai/redact/error_masking.hpp"
#include "datamap/ids.hpp"
#include "datamap/map_links.hpp"
#include "datamap/map_store.hpp"
#include "datamap/name_inference.hpp"
#include "datamap/pii_recognisers.hpp"
#include "datamap_cmd/link_verify.hpp"
#include "datamap_cmd/map_frame.hpp"
#include "dispatch/task_runtime.hpp"
#include "drivers/catalog/catalog_queries.hpp"
#include "drivers/mod/driver.hpp"
#include "read_tx/read_only_runner.hpp"
#include "records/record_codec.hpp"
#include "sql_text/quoting.hpp"
#include "text/text.hpp"

namespace pelmar {

PELMAR_RECORD_WRITER(SubjectReport);

namespace {

constexpr std::string_view kNoKey = "Give the subject's key: every column of its primary (or a unique) key.";

int trusted_strength(EvidenceKind kind) {
  switch (kind) {
    case EvidenceKind::declared_fk: return 3;
    case EvidenceKind::verified_values: return 2;
    case EvidenceKind::user_vfk:
    case EvidenceKind::imported_claim: return 1;
    default: return 0;
  }
}

const Edge* find_edge(const DataMap& map, std::string_view id) {
  const auto found = std::ranges::find(map.edges, id, &Edge::id);
  return found == map.edges.end() ? nullptr : &*found;
}

std::optional<TableInfo> table_ref_of(const DataMap& map, std::string_view id) {
  const MapNode* node = find_node(map, id);
  return node == nullptr ? std::nullopt : table_ref_of_node(*node);
}

std::optional<std::int64_t> whole_number_text(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool is_hex(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

bool reads_as_uuid(std::string_view text) {
  if (text.size() == 32) return is_hex(text);
  if (text.starts_with("urn:uuid:"))
    text.remove_prefix(9);
  else if (text.size() == 38 && text.front() == '{' && text.back() == '}')
    text = text.substr(1, 36);
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : std::isxdigit(static_cast<unsigned char>(text[i])) == 0) return false;
  }
  return true;
}

bool reads_as_number(std::string_view text) {
  if (text.empty()) return false;
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

std::string placeholder(Engine engine, std::size_t n) {
  if (engine == Engine::postgres) return fmt::format("${}", n);
  if (engine == Engine::mssql) return fmt::format("@P{}", n);
  return "?";
}

struct Reached {
  std::string node;
  std::vector<ResolvedLink> path;
};

void add_note(std::vector<std::string>& notes, std::string note) {
  if (std::ranges::find(notes, note) == notes.end()) notes.push_back(std::move(note));
}

// The structure read on the blocking pool, given up at the limit.
Result<TableStructure> read_table_structure(TaskRuntime& runtime, const std::shared_ptr<SqlDriver>& driver,
                                            const TableInfo& table) {
  return structure_within(runtime, driver, table, kMapReadLimit, "reading the table's structure timed out");
}

std::map<std::string, std::string> column_types_of(const TableStructure& structure) {
  std::map<std::string, std::string> types;
  for (const StructColumn& column : structure.columns) types[column.name] = column.data_type;
  return types;
}

struct CountStatement {
  std::string node;
  std::string sql;
  std::vector<ParamValue> params;
};

struct ChainCounts {
  std::vector<std::int64_t> counts;
  std::optional<std::string> stopped;  // the reason counting ended early
};

ChainCounts count_subject_rows(SqlSession& session, const std::vector<CountStatement>& statements,
                               const ReadGate& stays_inside) {
  ChainCounts counts;
  const auto began = std::chrono::steady_clock::now();
  for (const CountStatement& statement : statements) {
    if (std::chrono::steady_clock::now() - began > kSubjectCountCutoff) {
      counts.stopped = "time limit";
      break;
    }
    if (auto passed = stays_inside(statement.sql, statement.params, kLinkReadLimit); !passed) {
      counts.stopped = passed.error().message;
      break;
    }
    auto rows = catalog_rows(session, map_statement(statement.sql), statement.params);
    if (!rows) {
      counts.stopped =
          fmt::format("a count failed ({})", rows.error().kind == ErrorKind::timeout ? "time limit" : "database error");
      break;
    }
    counts.counts.push_back(rows->empty() ? 0 : json_as_i64(cell_at(rows->front(), 0)).value_or(0));
  }
  return counts;
}

}  // namespace

Expected<std::string, std::string> value_match(BoundParams& params, std::string_view column,
                                               const std::optional<std::string>& column_type,
                                               const nlohmann::json& value) {
  const std::optional<std::string> family = column_type ? type_family(*column_type) : std::nullopt;
  const auto is = [&](std::string_view name) { return family && *family == name; };
  using Refusal = Unexpected<std::string>;
  ParamValue bound;
  if (value.is_null()) return Refusal("NULL never matches");
  if (value.is_boolean()) {
    bound = value.get<bool>();
  } else if (value.is_number_integer() && !(value.is_number_unsigned() && value.get<std::uint64_t>() > INT64_MAX)) {
    bound = value.get<std::int64_t>();
  } else if (value.is_number()) {
    if (is("integer")) return Refusal(value.dump() + " isn't a whole number");
    if (params.engine == Engine::postgres)
      bound = value.dump();
    else
      bound = value.get<double>();
  } else if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    const std::string_view trimmed = trim_unicode_white_space(text);
    if (is("uuid") && !reads_as_uuid(trimmed)) return Refusal(text + " isn't a uuid");
    if (is("integer")) {
      const std::optional<std::int64_t> whole = whole_number_text(trimmed);
      if (!whole) return Refusal(text + " isn't a whole number");
      bound = *whole;
    } else {
      if (is("decimal") && !reads_as_number(trimmed)) return Refusal(text + " isn't a number");
      bound = text;
    }
  } else {
    bound = value.dump();
  }
  params.values.push_back(std::move(bound));
  const std::string mark = placeholder(params.engine, params.values.size());
  if (params.engine != Engine::postgres) return fmt::format("{} = {}", column, mark);
  const ParamValue& last = params.values.back();
  if (std::holds_alternative<std::int64_t>(last) || std::holds_alternative<bool>(last) || is("text"))
    return fmt::format("{} = {}", column, mark);
  if (is("uuid")) return fmt::format("{} = CAST({} AS uuid)", column, mark);
  if (is("decimal")) return fmt::format("{} = CAST({} AS numeric)", column, mark);
  return fmt::format("CAST({} AS text) = {}", column, mark);
}

std::optional<ResolvedLink> resolve_link(const DataMap& map, std::string_view link_id) {
  const Edge* edge = find_edge(map, link_id);
  if (edge == nullptr) return std::nullopt;
  const Evidence* best = nullptr;
  for (const Evidence& item : edge->evidence) {
    const int strength = trusted_strength(item.kind);
    if (strength == 0 || item.from_columns.empty() || item.from_columns.size() != item.to_columns.size()) continue;
    if (best == nullptr || strength > trusted_strength(best->kind)) best = &item;
  }
  if (best == nullptr) return std::nullopt;
  return ResolvedLink{edge->id, edge->from, best->from_columns, edge->to, best->to_columns};
}

std::string node_display_name(const DataMap& map, std::string_view id) {
  if (const MapNode* node = find_node(map, id)) return node->name;
  const auto parsed = parse_node_id(id);
  return parsed ? parsed->name : std::string();
}

// A row the walk reaches belongs to the person only when nobody else's data
// hangs on it: a child that holds people of its own (a store's customers) or
// that the current table refers to as well (the store a manager works at)
// is another's, and the walk stops there rather than delete through it.
std::optional<std::string> stop_before(const DataMap& map, const std::string& current, const MapNode& child,
                                       const ResolvedLink& link) {
  const std::string current_name = node_display_name(map, current);
  for (const Edge& edge : map.edges) {
    if (edge.from != current || edge.to != child.id) continue;
    if (const std::optional<ResolvedLink> back = resolve_link(map, edge.id))
      return fmt::format(
          "{} refers to it as well ({}), so its rows aren't {}'s: not followed (its {} still points at "
          "the person's rows)",
          current_name, join_texts(back->from_columns, ", "), current_name, join_texts(link.from_columns, ", "));
  }
  const auto listed = map.columns.find(child.id);
  if (listed == map.columns.end()) return std::nullopt;
  for (const std::string& column : listed->second) {
    for (const PiiKind& kind : pii_kinds_of_column(column, child.name)) {
      if (kind.first != PiiCategory::person_name && kind.first != PiiCategory::email) continue;
      return fmt::format(
          "its rows are other people's ({} holds personal data): not followed (its {} still points "
          "at the person's rows)",
          column, join_texts(link.from_columns, ", "));
    }
  }
  return std::nullopt;
}

Result<std::string> path_key_predicate(Engine engine, const DataMap& map, const std::vector<ResolvedLink>& path,
                                       const std::string& outer, const KeyPredicate& key) {
  const SqlDialect dialect = dialect_for(engine);
  std::vector<std::string> hops;
  std::vector<std::string> conditions;
  std::string previous = outer;
  for (std::size_t n = 0; n < path.size(); ++n) {
    const std::optional<TableInfo> parent = table_ref_of(map, path[n].to);
    if (!parent) return fail(AppError::query("a table on the path is gone"));
    const std::string alias = fmt::format("s{}", n);
    hops.push_back(fmt::format("SELECT 1 FROM {} {}", qualify_name(*parent, dialect.quote_ident), alias));
    std::vector<std::string> pairs;
    for (std::size_t i = 0; i < path[n].from_columns.size(); ++i)
      pairs.push_back(fmt::format("{}.{} = {}.{}", alias, dialect.quote_ident(path[n].to_columns[i]), previous,
                                  dialect.quote_ident(path[n].from_columns[i])));
    conditions.push_back(join_texts(pairs, " AND "));
    previous = alias;
  }
  auto inner = key(previous);
  if (!inner) return fail(std::move(inner).error());
  std::string predicate = std::move(*inner);
  for (std::size_t n = hops.size(); n-- > 0;)
    predicate = fmt::format("EXISTS ({} WHERE {} AND {})", hops[n], conditions[n], predicate);
  return predicate;
}

std::optional<std::string> on_delete_of(const TableStructure* structure, const std::vector<std::string>& columns) {
  if (structure == nullptr) return std::nullopt;
  for (const StructForeignKey& key : structure->foreign_keys)
    if (key.columns == columns) return key.on_delete.value_or("NO ACTION");
  return std::nullopt;
}

std::string pii_category_label(PiiCategory category) {
  switch (category) {
    case PiiCategory::email: return "email";
    case PiiCategory::phone: return "phone";
    case PiiCategory::card_number: return "card number";
    case PiiCategory::iban: return "IBAN";
    case PiiCategory::national_id: return "national id";
    case PiiCategory::ip_address: return "IP address";
    case PiiCategory::postal_address: return "postal address";
    case PiiCategory::person_name: return "person name";
    case PiiCategory::date_of_birth: return "date of birth";
  }
  return "";
}

void merge_pii_columns(SubjectReport& report, const std::vector<PiiFinding>& findings) {
  for (ImpactStep& step : report.tables) {
    step.pii_columns.clear();
    for (const PiiFinding& finding : findings)
      if (finding.table == step.node)
        step.pii_columns.emplace_back(finding.column, pii_category_label(finding.category));
  }
}

namespace {

Result<std::map<std::string, std::string>> check_subject(TaskRuntime& runtime, const std::shared_ptr<SqlDriver>& driver,
                                                         const HiddenColumns& gate, const DataMap& map,
                                                         const FollowStart& start, TableStructure& structure) {
  const MapNode* node = find_node(map, start.table);
  if (node == nullptr || node->kind != NodeKind::table) return fail(AppError::query(std::string(kTableNotInMap)));
  if (start.key.empty()) return fail(AppError::query(std::string(kNoKey)));
  const std::vector<std::string> usable = visible_columns_of(gate, map, start.table);
  std::vector<std::string> names;
  for (const auto& [column, value] : start.key) {
    if (is_hidden_column(gate, column))
      return fail(AppError::query(column + " is a hidden column: it can't identify a person here."));
    if (std::ranges::find(usable, column) == usable.end())
      return fail(AppError::query(column + " isn't a column of " + node->name + " that can be used here."));
    if (value.is_null()) return fail(AppError::query(column + " is NULL: a NULL key identifies nobody."));
    names.push_back(column);
  }
  if (auto refused = hidden_reason(gate, node->name, names)) return fail(std::move(*refused));
  auto read = read_table_structure(runtime, driver, *table_ref_of_node(*node));
  if (!read) return fail(redact_error(gate, read.error()));
  structure = std::move(*read);
  std::ranges::sort(names);
  const auto same_key = [&](std::vector<std::string> set) {
    std::ranges::sort(set);
    return set == names;
  };
  if (!std::ranges::any_of(unique_key_sets(structure), same_key))
    return fail(AppError::query("Give every column of a key of " + node->name + "."));
  return column_types_of(structure);
}

// Breadth first along child links, in map order; skipped children stay reachable by another link.
std::vector<Reached> walk_children(const HiddenColumns& gate, const DataMap& map, const std::string& subject,
                                   bool count_hidden_tables, std::vector<std::string>& notes,
                                   std::vector<Reached>& stopped) {
  std::vector<Reached> reached{{subject, {}}};
  std::set<std::string> seen{subject};
  std::deque<Reached> queue{{subject, {}}};
  while (!queue.empty()) {
    const Reached current = std::move(queue.front());
    queue.pop_front();
    const std::string current_name = node_display_name(map, current.node);
    for (const Edge& edge : map.edges) {
      if (edge.to != current.node) continue;
      // Other rows of the table may point at the person's (an employee's reports): they aren't counted, and a
      // deletion of these rows fails on that key until they are changed.
      if (edge.from == current.node) {
        if (const std::optional<ResolvedLink> self = resolve_link(map, edge.id)) {
          add_note(notes, fmt::format("{}: its link to itself ({}) isn't followed: rows pointing at the person's "
                                      "rows through it aren't counted and stop their deletion until they are changed",
                                      current_name, join_texts(self->from_columns, ", ")));
        }
        continue;
      }
      if (seen.contains(edge.from)) continue;
      const MapNode* child = find_node(map, edge.from);
      if (child == nullptr || child->kind != NodeKind::table) continue;
      const std::optional<ResolvedLink> link = resolve_link(map, edge.id);
      if (!link) {
        if (std::ranges::any_of(edge.evidence, [](const Evidence& e) { return !e.from_columns.empty(); }))
          add_note(notes, child->name + ": linked to " + current_name +
                              " only by an assumed or observed link (verify it on the map to include it)");
        continue;
      }
      if (std::optional<std::string> stop = stop_before(map, current.node, *child, *link)) {
        add_note(notes, child->name + ": " + *stop);
        Reached held{child->id, {*link}};
        held.path.insert(held.path.end(), current.path.begin(), current.path.end());
        stopped.push_back(std::move(held));
        continue;
      }
      const auto hidden = [&](const std::string& column) { return is_hidden_column(gate, column); };
      if (std::ranges::any_of(link->from_columns, hidden) || std::ranges::any_of(link->to_columns, hidden)) {
        add_note(notes, child->name + ": its link to " + current_name + " uses a column hidden from the assistant");
        continue;
      }
      if ((has_hidden_columns(gate, child->name) && !count_hidden_tables) || !is_readable_object(gate, child->name)) {
        add_note(notes, child->name + ": it has columns hidden from the assistant, so it isn't read");
        continue;
      }
      if (current.path.size() >= kSubjectMaxLinks) {
        add_note(notes, fmt::format("{}: more than {} links away", child->name, kSubjectMaxLinks));
        continue;
      }
      if (reached.size() >= kSubjectTableCap) {
        add_note(notes, fmt::format("{}: past the {}-table cap", child->name, kSubjectTableCap));
        continue;
      }
      seen.insert(child->id);
      Reached next{child->id, {*link}};
      next.path.insert(next.path.end(), current.path.begin(), current.path.end());
      reached.push_back(next);
      queue.push_back(std::move(next));
    }
  }
  return reached;
}

ImpactStep impact_step(const Reached& table, std::int64_t count) {
  ImpactStep step;
  step.node = table.node;
  for (const ResolvedLink& link : table.path) step.path.push_back(link.id);
  step.capped = count > kSubjectRowCap;
  step.count = std::min(count, kSubjectRowCap);
  return step;
}

Result<std::vector<CountStatement>> count_statements(Engine engine, const DataMap& map, const FollowStart& start,
                                                     const std::map<std::string, std::string>& types,
                                                     const std::vector<Reached>& reached) {
  const SqlDialect dialect = dialect_for(engine);
  std::vector<CountStatement> statements;
  for (const Reached& table : reached) {
    const std::optional<TableInfo> ref = table_ref_of(map, table.node);
    if (!ref) return fail(AppError::query("a reached table is gone"));
    BoundParams params{engine, {}};
    const KeyPredicate key = [&](const std::string& alias) -> Result<std::string> {
      std::vector<std::string> conditions;
      for (const auto& [column, value] : start.key) {
        const auto type = types.find(column);
        auto match = value_match(params, alias + "." + dialect.quote_ident(column),
                                 type == types.end() ? std::nullopt : std::optional(type->second), value);
        if (!match) return fail(AppError::query(match.error()));
        conditions.push_back(std::move(*match));
      }
      return join_texts(conditions, " AND ");
    };
    auto predicate = path_key_predicate(engine, map, table.path, "t", key);
    // A condition that can't be built counts nothing rather than everything.
    const std::string condition = predicate ? std::move(*predicate) : std::string("1 = 0");
    if (!predicate) params.values.clear();
    const std::string target = qualify_name(*ref, dialect.quote_ident) + " t";
    const std::string rows =
        engine == Engine::mssql
            ? fmt::format("SELECT TOP ({}) 1 AS x FROM {} WHERE {}", kSubjectRowCap + 1, target, condition)
            : fmt::format("SELECT 1 AS x FROM {} WHERE {} LIMIT {}", target, condition, kSubjectRowCap + 1);
    statements.push_back({table.node, "SELECT COUNT(*) FROM (" + rows + ") z", std::move(params.values)});
  }
  return statements;
}

}  // namespace

Result<SubjectReport> subject_report(TaskRuntime& runtime, std::shared_ptr<SqlDriver> driver, const HiddenColumns& gate,
                                     const DataMap& map, const FollowStart& start, Engine engine,
                                     bool count_hidden_tables, const ReadGate& stays_inside) {
  TableStructure subject_structure;
  auto types = check_subject(runtime, driver, gate, map, start, subject_structure);
  if (!types) return fail(std::move(types).error());
  SubjectReport report{start, {}, {}, "", {}, {}};
  std::vector<Reached> stopped;
  std::vector<Reached> reached =
      walk_children(gate, map, start.table, count_hidden_tables, report.not_checked, stopped);
  const std::size_t followed = reached.size();
  reached.insert(reached.end(), stopped.begin(), stopped.end());
  std::map<std::string, TableStructure> structures{{start.table, std::move(subject_structure)}};
  for (std::size_t i = 1; i < followed; ++i) {
    const std::optional<TableInfo> ref = table_ref_of(map, reached[i].node);
    if (!ref) continue;
    if (auto read = read_table_structure(runtime, driver, *ref)) structures.emplace(reached[i].node, std::move(*read));
  }
  auto statements = count_statements(engine, map, start, *types, reached);
  if (!statements) return fail(std::move(statements).error());
  auto counted = run_read_only(runtime, *driver, engine, kSubjectCountLimit, [&](SqlSession& session) {
    return Result<ChainCounts>(count_subject_rows(session, *statements, stays_inside));
  });
  if (!counted) return fail(redact_error(gate, counted.error()));
  for (const auto& [node, structure] : structures)
    for (const StructColumn& column : structure.columns)
      if (column.nullable) report.nullable_columns[node].push_back(column.name);
  for (std::size_t i = 0; i < reached.size(); ++i) {
    const std::string name = node_display_name(map, reached[i].node);
    if (i >= counted->counts.size()) {
      add_note(report.not_checked, name + ": not counted (" + counted->stopped.value_or("time limit") + ")");
      // Uncounted, the rows of a table the walk stopped at may still point at the person's.
      if (i >= followed) report.not_followed.push_back(impact_step(reached[i], kSubjectRowCap + 1));
      continue;
    }
    ImpactStep step = impact_step(reached[i], counted->counts[i]);
    if (!reached[i].path.empty()) {
      const auto structure = structures.find(reached[i].node);
      step.on_delete = on_delete_of(structure == structures.end() ? nullptr : &structure->second,
                                    reached[i].path.front().from_columns);
    }
    (i < followed ? report.tables : report.not_followed).push_back(std::move(step));
  }
  report.generated_at = utc_now_rfc3339();
  return report;
}

}  // namespace pelmar
