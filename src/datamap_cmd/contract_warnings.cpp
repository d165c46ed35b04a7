/*
 * Compares the dropping and altering items of a schema change plan with the contracts found in the
 * map, and words a sentence for a contract piece that an item touches. Control starts in
 * domain_contract_warnings, which finds the contracts once, resolves the edge behind a contract to
 * two table labels and lets item_subject name the affected piece. contract_annotation then builds
 * the sentence around that subject. Column and foreign key names are read out of the item's
 * summary text, so a change to how summaries are worded can silence warnings.
 */
#include "datamap_cmd/contract_warnings.hpp"

#include <algorithm>
#include <optional>

#include "datamap/ids.hpp"
#include "datamap_cmd/map_frame.hpp"
#include "datamap_cmd/suggest.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

// Falls back to the name inside the id when the map has no such node, and to an empty text when
// the id doesn't parse either.
std::string table_label(const DataMap& map, std::string_view id) {
  if (const MapNode* node = find_node(map, id)) return node->name;
  const auto parsed = parse_node_id(id);
  return parsed ? parsed->name : std::string();
}

std::string used_by_name(const DataMap& map, std::string_view id) {
  const MapNode* node = find_node(map, id);
  const std::string label = table_label(map, id);
  return node != nullptr && node->schema ? *node->schema + "." + label : label;
}

bool contains_ignoring_case(const std::vector<std::string>& texts, std::string_view text) {
  return std::ranges::any_of(texts, [&](const std::string& each) { return equals_ignoring_ascii_case(each, text); });
}

// "users.email varchar(255)" after "- " names the column email of users.
std::optional<std::string> column_subject(const PlanItem& item) {
  std::string_view rest = item.summary;
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '+' || rest.front() == '-' || rest.front() == '~')) {
    rest.remove_prefix(1);
  }
  // This match is case-sensitive, unlike the later comparison with the contract's columns: for
  // table orders, "- Orders.user_id integer" names no column.
  const std::string prefix = item.table + ".";
  if (!rest.starts_with(prefix)) return std::nullopt;
  rest.remove_prefix(prefix.size());
  // An altered column has a colon after its name: "USER_ID: integer → bigint" is cut to "USER_ID".
  // Without a colon, find gives npos and the rest stays whole, so the first word is the name.
  rest = rest.substr(0, rest.find(':'));
  const auto words = white_space_words(rest);
  if (words.empty()) return std::nullopt;
  return prefix + std::string(words.front());
}

std::optional<std::string> foreign_key_subject(const PlanItem& item, const ContractLink& contract,
                                               std::string_view from_label) {
  // The list keeps the contract columns that start with the from table's label, so a contract on
  // orders.user_id and users.id gives "orders.user_id".
  const std::string start = ascii_lowered(from_label) + ".";
  std::string list;
  for (const std::string& column : contract.columns) {
    if (ascii_lowered(column).starts_with(start)) list += (list.empty() ? "" : ", ") + column;
  }
  // The joined list must occur in the summary as one run, with the same order and ", " between
  // columns; letter case doesn't matter.
  if (list.empty() || ascii_lowered(item.summary).find(ascii_lowered(list)) == std::string::npos) return std::nullopt;
  return "the foreign key on " + list;
}

// An empty result means the item leaves this contract alone. A dropped table needs no column
// check, because the caller has already matched it to one end of the link.
std::optional<std::string> item_subject(const PlanItem& item, const ContractLink& contract, std::string_view from) {
  if (item.kind == "table" && item.action == "drop") return item.table + " (dropped)";
  if (item.kind == "column") {
    auto subject = column_subject(item);
    if (subject && contains_ignoring_case(contract.columns, *subject)) return subject;
    return std::nullopt;
  }
  // The foreign key belongs to the from table, so an item filed under the to table gives no
  // subject.
  if (item.kind == "foreignKey" && item.action == "drop" && equals_ignoring_ascii_case(item.table, from)) {
    return foreign_key_subject(item, contract, from);
  }
  return std::nullopt;
}

}  // namespace

std::string contract_annotation(const DataMap& map, const ContractLink& contract, std::string_view subject) {
  std::string text =
      std::string(subject) + " is a contract between " + contract.from_domain + " and " + contract.to_domain;
  if (contract.used_by.empty()) return text;
  std::string users;
  for (const std::string& user : contract.used_by) users += (users.empty() ? "" : ", ") + used_by_name(map, user);
  return text + " (used by " + users + ")";
}

std::vector<std::string> domain_contract_warnings(const std::vector<Domain>& domains, const DataMap& map,
                                                  const std::vector<PlanItem>& items) {
  const std::vector<ContractLink> contracts = find_contracts(map, domains);
  std::vector<std::string> warnings;
  for (const PlanItem& item : items) {
    if (item.action != "drop" && item.action != "alter") continue;
    for (const ContractLink& contract : contracts) {
      // A contract names its edge by id. The edge supplies the two tables, and a contract whose
      // edge isn't in the map is passed over.
      const auto link = std::ranges::find(map.edges, contract.edge, &Edge::id);
      if (link == map.edges.end()) continue;
      const std::string from = table_label(map, link->from);
      const std::string to = table_label(map, link->to);
      if (!equals_ignoring_ascii_case(item.table, from) && !equals_ignoring_ascii_case(item.table, to)) continue;
      const auto subject = item_subject(item, contract, from);
      if (!subject) continue;
      std::string warning = contract_annotation(map, contract, *subject);
      // Duplicates are found by comparing the finished text, so two items or contracts that read
      // alike give one line, at the place of the first.
      if (std::ranges::find(warnings, warning) == warnings.end()) warnings.push_back(std::move(warning));
    }
  }
  return warnings;
}

}  // namespace pelmar
