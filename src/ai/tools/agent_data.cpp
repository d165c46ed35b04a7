/*
 * Walks a text from one data element to the next, neutralizing tags in the stretches between and
 * rewrapping each element around its own content or a withheld notice. The JSON and text entry
 * points both end in that walk and make one budget per call, so the strings of one answer draw on
 * the same allowance. Map nodes and links go through a separate filter, where a link depends on
 * both its ends passing the node check.
 */
#include "ai/tools/agent_data.hpp"

#include <algorithm>

#include "ai/secrets/data_elements.hpp"
#include "ai/secrets/secret_masking.hpp"
#include "datamap_cmd/map_frame.hpp"
#include "gate/allow/statement_reduction.hpp"
#include "gate/redact/hidden_columns.hpp"
#include "helpers/uuid.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

using Json = nlohmann::json;

std::string qualified_name(const MapNode& node) { return node.schema ? *node.schema + "." + node.name : node.name; }

std::string end_name(const MapNode& node) { return node.column ? node.name + "." + *node.column : node.name; }

bool names_hidden_column(const HiddenColumns& hidden, const Edge& link) {
  return std::ranges::any_of(link.evidence, [&](const Evidence& evidence) {
    const auto hidden_name = [&](const std::string& name) { return is_hidden_column(hidden, name); };
    return std::ranges::any_of(evidence.from_columns, hidden_name) ||
           std::ranges::any_of(evidence.to_columns, hidden_name);
  });
}

}  // namespace

bool hides_columns(const HiddenColumns& hidden) {
  return !hidden.redact.empty() || hidden.data_mode != DataMode::full || !hidden.hidden_columns.empty() ||
         !hidden.tables_with_hidden.empty();
}

std::string apply_agent_view(std::string_view text, const HiddenColumns& hidden, bool external, AgentBudget& budget) {
  const bool shared = !external && !hides_columns(hidden);
  const std::string_view replacement = external ? kWithheldExternal : kWithheldHiding;
  std::string out;
  std::size_t at = 0;
  for (auto element = find_data_element(text, 0); element; element = find_data_element(text, at)) {
    out += neutralize_data_tags(text.substr(at, element->start - at));
    std::string content(replacement);
    // An element goes through whole or not at all. With 8000 bytes used, one of 200 would reach
    // 8200, over 8192, so it is withheld and the count stays at 8000; a later one of 192 bytes
    // still fits.
    if (shared && budget.used + element->content.size() <= kPeopleTextBudget) {
      // Counted before the move below, after which the content's size can't be relied on.
      budget.used += element->content.size();
      content = std::move(element->content);
    } else if (shared) {
      content = kWithheldBudget;
    }
    out += rewrap_data_element(*element, content);
    at = element->end;
  }
  return out + neutralize_data_tags(text.substr(at));
}

Json agent_view_json(const Json& value, const HiddenColumns& hidden, Engine engine, const KnownNames& known,
                     bool external) {
  AgentBudget budget;
  // Holds the budget by reference, so what one string spends is gone for the next.
  const AgentView each = [&](std::string_view text) { return apply_agent_view(text, hidden, external, budget); };
  return withheld_statement_text(value, std::nullopt, each, engine, known);
}

std::string agent_view_text(std::string_view text, const HiddenColumns& hidden, Engine engine, const KnownNames& known,
                            bool external) {
  // With exceptions off, text that isn't JSON parses to a discarded value, which is neither object
  // nor array, so it takes the plain path below, as does a bare number or string.
  const Json parsed = Json::parse(text, nullptr, false);
  if (parsed.is_object() || parsed.is_array()) {
    return agent_view_json(parsed, hidden, engine, known, external)
        .dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  AgentBudget budget;
  return apply_agent_view(text, hidden, external, budget);
}

AppError agent_status_text(const AppError& error) {
  constexpr std::string_view kRefused = "refused: not available to agents on this connection";
  switch (error.kind) {
    case ErrorKind::connectionFailed:
    case ErrorKind::tunnelFailed: return AppError{error.kind, "not available on this connection", {}, {}};
    // A query error without database details keeps its message, tags neutralized; one that carries
    // them gets the fixed refusal instead.
    case ErrorKind::queryError:
      if (!error.db) return AppError{error.kind, neutralize_data_tags(error.message), {}, {}};
      return AppError{error.kind, std::string(kRefused), {}, {}};
    case ErrorKind::timeout: return AppError{error.kind, "timed out", {}, {}};
    default: return AppError{error.kind, std::string(kRefused), {}, {}};
  }
}

std::optional<NodeView> agent_node_view(const DataMap& view, const HiddenColumns& hidden, std::string_view id) {
  const MapNode* node = find_node(view, id);
  if (node == nullptr) return std::nullopt;
  // A hidden column gives the same empty result as an unknown id, so the caller can't tell the two
  // apart.
  if (node->column && is_hidden_column(hidden, *node->column)) return std::nullopt;
  const bool has_rows = node->kind == NodeKind::table || node->kind == NodeKind::view ||
                        node->kind == NodeKind::materialized_view || node->kind == NodeKind::column;
  if (has_rows && !is_readable_object(hidden, qualified_name(*node))) return std::nullopt;
  return node_view(*node);
}

std::optional<LinkView> agent_link_view(const DataMap& view, const HiddenColumns& hidden, const Edge& link) {
  if (names_hidden_column(hidden, link)) return std::nullopt;
  if (!agent_node_view(view, hidden, link.from) || !agent_node_view(view, hidden, link.to)) return std::nullopt;
  // Both lookups find a node here, since the check above has already returned for an end that is
  // missing.
  return link_view(link, end_name(*find_node(view, link.from)), end_name(*find_node(view, link.to)));
}

}  // namespace pelmar
