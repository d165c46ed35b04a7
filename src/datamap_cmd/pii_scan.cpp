/*
 * Finds columns likely to hold personal data, first by name and type, then by sampling values.
 * scan_pii reads the catalog in one read-only run, choose_candidates narrows it by map, request
 * and gate, and is_value_checked then splits each candidate's kinds in two. Kinds that a value
 * can't settle become findings at once in findings_from_names; the others share one sampling
 * statement per column, run in a second read-only run. Only counts come back from that run, and
 * merge_pii_findings turns them into findings beside the name-only ones. Candidates keep the
 * catalog's order, which decides what is sampled before the time budget ends.
 */
#include "datamap_cmd/pii_scan.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "datamap/build/catalog_sources.hpp"
#include "datamap/build/observed_links.hpp"
#include "datamap/name_inference.hpp"
#include "datamap_cmd/map_frame.hpp"
#include "drivers/catalog/catalog_queries.hpp"
#include "gate/read_tx/read_only_runner.hpp"
#include "gate/read_tx/read_only_tx.hpp"
#include "gate/redact/error_masking.hpp"
#include "records/connection_config.hpp"
#include "records/record_codec.hpp"
#include "records/table_identity.hpp"
#include "sql_text/quoting.hpp"
#include "text/text.hpp"

namespace pelmar {

PELMAR_RECORD_WRITER(std::vector<PiiFinding>);

namespace {

// Caps the type text quoted in a finding's reason, since a declared type can be long.
constexpr std::size_t kReasonTypeChars = 40;

// Completes "suggest a ...", so each label is singular. The empty default isn't reached from
// findings_from_names, which skips the value-checked categories.
std::string_view label_after_suggest(PiiCategory category) {
  switch (category) {
    case PiiCategory::national_id: return "national id";
    case PiiCategory::postal_address: return "postal address";
    case PiiCategory::person_name: return "person name";
    case PiiCategory::date_of_birth: return "date of birth";
    default: return "";
  }
}

// Completes "look like ...", so each label is plural. It covers the categories is_value_checked
// accepts; one added there needs a label here too, or its reason ends in nothing.
std::string_view label_after_look_like(PiiCategory category) {
  switch (category) {
    case PiiCategory::email: return "email addresses";
    case PiiCategory::phone: return "phone numbers";
    case PiiCategory::card_number: return "card numbers (Luhn)";
    case PiiCategory::iban: return "IBANs (mod-97)";
    case PiiCategory::ip_address: return "IP addresses";
    default: return "";
  }
}

std::string lower_ascii(std::string_view text) {
  std::string lower(text);
  // The lambda takes unsigned char because std::tolower is undefined for the negative values a
  // plain char can hold.
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

using TableKey = std::pair<std::optional<std::string>, std::string>;

// Views are never scanned, so only table nodes are indexed.
std::map<TableKey, std::string> index_table_nodes(const DataMap& map) {
  std::map<TableKey, std::string> index;
  // emplace keeps the first node if two tables share schema and name.
  for (const MapNode& node : map.nodes)
    if (node.kind == NodeKind::table) index.emplace(TableKey{node.schema, node.name}, node.id);
  return index;
}

// The tables whose columns the scan may take, in the map's order: those
// asked for, else every table of the map; the catalog is read for them only.
std::vector<TableInfo> scanned_tables(const std::optional<std::vector<std::string>>& tables, const DataMap& map) {
  // No list and an empty list differ: no list leaves `chosen` unset and takes every table, while
  // an empty one gives an empty set that matches nothing. The views borrow from `tables`, which
  // outlives the set.
  const std::optional<std::set<std::string_view>> chosen =
      tables ? std::optional(std::set<std::string_view>(tables->begin(), tables->end())) : std::nullopt;
  std::vector<TableInfo> scanned;
  for (const MapNode& node : map.nodes) {
    if (node.kind != NodeKind::table || (chosen && !chosen->contains(node.id))) continue;
    scanned.push_back(TableInfo{node.schema, node.name, TableKind::table});
  }
  return scanned;
}

// A table missing from the map's column lists counts as listing nothing, so its columns are not
// scanned.
bool map_lists_column(const DataMap& map, const std::string& table, const std::string& column) {
  const auto listed = map.columns.find(table);
  return listed != map.columns.end() && std::ranges::find(listed->second, column) != listed->second.end();
}

// The names propose the kinds and the declared type strikes out those it can't hold. An INTEGER
// column named like a phone number loses the phone kind here.
std::vector<PiiKind> fitting_kinds(const CatalogColumn& column) {
  std::vector<PiiKind> kinds = pii_kinds_of_column(column.column, column.table);
  std::erase_if(kinds, [&](const PiiKind& kind) { return !fits_pii_kind(kind.first, column.data_type); });
  return kinds;
}

std::vector<PiiCandidate> choose_candidates(const std::vector<CatalogColumn>& columns,
                                            const std::optional<std::vector<std::string>>& tables,
                                            const HiddenColumns& gate, const DataMap& map) {
  const std::map<TableKey, std::string> index = index_table_nodes(map);
  const std::optional<std::set<std::string>> chosen =
      tables ? std::optional(std::set<std::string>(tables->begin(), tables->end())) : std::nullopt;
  std::vector<PiiCandidate> candidates;
  for (const CatalogColumn& column : columns) {
    // The cap counts accepted candidates, not catalog columns read, so skipped columns don't use
    // it up. Of 600 fitting columns the first 500 in catalog order are kept.
    if (candidates.size() == kPiiCandidateCap) break;
    const auto entry = index.find(TableKey{column.schema, column.table});
    if (entry == index.end()) continue;
    if (chosen && !chosen->contains(entry->second)) continue;
    // Hidden columns drop out before any finding is made, so not even their names reach the
    // result.
    if (is_hidden_column(gate, column.column) || !is_readable_object(gate, column.table)) continue;
    if (!map_lists_column(map, entry->second, column.column)) continue;
    std::vector<PiiKind> kinds = fitting_kinds(column);
    if (kinds.empty()) continue;
    candidates.push_back({entry->second, column.column, column.data_type, std::move(kinds)});
  }
  return candidates;
}

// Negating the enum value makes an ascending sort put the highest confidence first.
int confidence_rank(PiiConfidence confidence) {
  return -static_cast<int>(confidence);  // high first
}

std::vector<PiiTally> run_sample_steps(SqlSession& session, const std::vector<PiiSampleStep>& steps,
                                       const ReadGate& stays_inside) {
  std::vector<PiiTally> tallies;
  const auto began = std::chrono::steady_clock::now();
  for (const PiiSampleStep& step : steps) {
    // Checked between statements only, so a running sample is not cut short. Tallies made before
    // the budget ran out are still returned.
    if (std::chrono::steady_clock::now() - began > kPiiSamplingBudget) break;
    // A refused statement skips only its own column, whereas a failed read below ends the loop.
    // Without a tally the column gets no value-checked finding.
    if (!stays_inside(step.statement, {}, kMapReadLimit)) continue;
    auto rows = catalog_rows(session, map_statement(step.statement));
    // A failed sample only ends sampling; its error may quote a value, so it goes nowhere.
    if (!rows) break;
    std::vector<nlohmann::json> values;
    values.reserve(rows->size());
    for (const ResultRow& row : *rows) values.push_back(cell_at(row, 0));
    const auto sampled = static_cast<std::uint32_t>(values.size());
    // One sample serves every category of the column, so a column with two checked kinds is read
    // once and tallied twice.
    for (PiiCategory category : step.categories)
      tallies.push_back({step.table, step.column, category, count_matching_values(category, values), sampled});
  }
  return tallies;
}

}  // namespace

// Decides which path a category takes: true means a name alone never yields a finding and a sample
// must confirm it; false means the name and type are enough.
bool is_value_checked(PiiCategory category) {
  switch (category) {
    case PiiCategory::email:
    case PiiCategory::phone:
    case PiiCategory::card_number:
    case PiiCategory::iban:
    case PiiCategory::ip_address: return true;
    default: return false;
  }
}

// A type without a known family fits nothing, except that ip_address also accepts types starting
// with inet or cidr. Card numbers may be stored as integers or decimals, but phones, IBANs and
// emails must be text.
bool fits_pii_kind(PiiCategory category, std::string_view data_type) {
  const std::optional<std::string> family = type_family(data_type);
  const auto in = [&](std::string_view name) { return family && *family == name; };
  switch (category) {
    case PiiCategory::card_number: return in("integer") || in("decimal") || in("text");
    case PiiCategory::ip_address: {
      const std::string lower = lower_ascii(data_type);
      return in("text") || lower.starts_with("inet") || lower.starts_with("cidr");
    }
    case PiiCategory::date_of_birth: return in("time") || in("text");
    default: return in("text");
  }
}

std::optional<std::string> pii_sample_query(Engine engine, const HiddenColumns& gate, const MapNode& table,
                                            std::string_view column) {
  // Asked before any SQL is built, so a hidden column never has a statement that could be run.
  if (hidden_reason(gate, table.name, {std::string(column)})) return std::nullopt;
  const SqlDialect dialect = dialect_for(engine);
  const std::string quoted = dialect.quote_ident(column);
  const std::string target = qualify_name(TableInfo{table.schema, table.name, TableKind::table}, dialect.quote_ident);
  // Postgres casts the value so that types such as inet arrive as text. The NULL test keeps the
  // bare column, and it makes the sample count filled values only.
  const std::string expression = engine == Engine::postgres ? fmt::format("CAST({} AS text)", quoted) : quoted;
  if (engine == Engine::mssql)
    return fmt::format("SELECT TOP ({}) {} FROM {} WHERE {} IS NOT NULL", kPiiSampleRows, expression, target, quoted);
  return fmt::format("SELECT {} FROM {} WHERE {} IS NOT NULL LIMIT {}", expression, target, quoted, kPiiSampleRows);
}

std::vector<PiiSampleStep> pii_sample_steps(const std::vector<PiiCandidate>& candidates, const DataMap& map,
                                            Engine engine, const HiddenColumns& gate) {
  std::vector<PiiSampleStep> steps;
  for (const PiiCandidate& candidate : candidates) {
    std::vector<PiiCategory> checked;
    for (const auto& [category, confidence] : candidate.kinds)
      if (is_value_checked(category)) checked.push_back(category);
    // The candidate carries only the node id; the schema and name the statement needs come from
    // the map. A node that is gone or isn't table-like is skipped.
    const MapNode* node = find_node(map, candidate.table);
    if (node == nullptr || !is_table_like(node->kind)) continue;
    std::optional<std::string> statement = pii_sample_query(engine, gate, *node, candidate.column);
    if (!statement || checked.empty()) continue;
    steps.push_back({candidate.table, candidate.column, std::move(*statement), std::move(checked)});
  }
  return steps;
}

std::vector<PiiFinding> findings_from_names(const std::vector<PiiCandidate>& candidates) {
  std::vector<PiiFinding> findings;
  for (const PiiCandidate& candidate : candidates) {
    for (const auto& [category, confidence] : candidate.kinds) {
      // Value-checked kinds are left to the sample; reporting them here would bypass its
      // threshold.
      if (is_value_checked(category)) continue;
      findings.push_back(
          {candidate.table, candidate.column, category, confidence, 0, 0,
           fmt::format("the name and type ({}) suggest a {}", first_chars(candidate.data_type, kReasonTypeChars),
                       label_after_suggest(category))});
    }
  }
  return findings;
}

std::vector<PiiFinding> merge_pii_findings(std::vector<PiiFinding> findings, const std::vector<PiiTally>& tallies) {
  for (const PiiTally& tally : tallies) {
    const double matched = tally.matched;
    const double sampled = tally.sampled;
    // The zero test must stay: with nothing sampled, 0 < 0 is false and 0 >= 0 is true, so an
    // empty table would become a high finding. Of 200 values, 119 fall short of the 120 needed,
    // 120 give medium and 180 give high.
    if (tally.sampled == 0 || matched < 0.6 * sampled) continue;
    const PiiConfidence confidence = matched >= 0.9 * sampled ? PiiConfidence::high : PiiConfidence::medium;
    findings.push_back({tally.table, tally.column, tally.category, confidence, tally.matched, tally.sampled,
                        fmt::format("name and {} of {} values look like {}", tally.matched, tally.sampled,
                                    label_after_look_like(tally.category))});
  }
  // Table and column come first to bring a column's findings together, then the best confidence;
  // the category's enum order settles ties so the result is stable.
  std::ranges::sort(findings, [](const PiiFinding& a, const PiiFinding& b) {
    return std::tuple(std::string_view(a.table), std::string_view(a.column), confidence_rank(a.confidence),
                      static_cast<int>(a.category)) < std::tuple(std::string_view(b.table), std::string_view(b.column),
                                                                 confidence_rank(b.confidence),
                                                                 static_cast<int>(b.category));
  });
  // unique drops only neighbours and keeps the first, so it relies on the sort above to leave each
  // column its best finding.
  const auto repeats = std::ranges::unique(
      findings, [](const PiiFinding& a, const PiiFinding& b) { return a.table == b.table && a.column == b.column; });
  findings.erase(repeats.begin(), repeats.end());
  return findings;
}

Result<std::vector<PiiFinding>> scan_pii(TaskRuntime& runtime, const std::optional<std::vector<std::string>>& tables,
                                         SqlDriver& driver, const HiddenColumns& gate, const DataMap& map,
                                         Engine engine, const ReadGate& stays_inside) {
  const std::vector<TableInfo> scanned = scanned_tables(tables, map);
  auto columns = run_read_only(runtime, driver, engine, kMapReadLimit,
                               [&](SqlSession& session) { return read_catalog_columns(session, engine, &scanned); });
  // The error text passes through the gate's redaction before it leaves, as does the sampling
  // run's below.
  if (!columns) return fail(redact_error(gate, columns.error()));
  const std::vector<PiiCandidate> candidates = choose_candidates(*columns, tables, gate, map);
  std::vector<PiiFinding> from_names = findings_from_names(candidates);
  const std::vector<PiiSampleStep> steps = pii_sample_steps(candidates, map, engine, gate);
  // This return skips the merge: findings stay in catalog order, and a column with two name-only
  // kinds keeps both.
  if (steps.empty()) return from_names;
  auto tallies = run_read_only(runtime, driver, engine, kMapReadLimit, [&](SqlSession& session) {
    return Result<std::vector<PiiTally>>(run_sample_steps(session, steps, stays_inside));
  });
  // A failed sample still yields tallies, so an error here comes from the run itself, and the name
  // findings are then dropped with it.
  if (!tallies) return fail(redact_error(gate, tallies.error()));
  return merge_pii_findings(std::move(from_names), *tallies);
}

}  // namespace pelmar
