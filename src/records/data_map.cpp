/*
 * Grades evidence and builds the reduced views from the full map records. One constant table,
 * indexed by evidence kind, supplies both the strength and the fixed text, so the two cannot come
 * from different rows. A link's view combines the strongest grade with a view of each piece of
 * evidence. The views own copies of their strings and do not depend on the map they came from.
 */
#include "records/data_map.hpp"

#include <algorithm>
#include <utility>

namespace pelmar {
namespace {

// The description refers to a string literal, so the view handed out stays valid for the whole
// run.
struct EvidenceKindTraits {
  LinkStrength strength;
  std::string_view description;
};

// In declaration order of EvidenceKind.
constexpr std::array<EvidenceKindTraits, 10> kEvidenceKinds{{
    {LinkStrength::proven, "a foreign key the database enforces"},
    {LinkStrength::proven, "a view, routine or trigger reads or writes it"},
    {LinkStrength::claim, "a link a person declared (not enforced by the database)"},
    {LinkStrength::observed, "joined in statement statistics"},
    {LinkStrength::observed, "joined in the user's query history"},
    {LinkStrength::observed, "rows written close together"},
    {LinkStrength::observed, "a Verify check found the values match"},
    {LinkStrength::assumed, "only named like a reference (a guess)"},
    {LinkStrength::assumed, "between two connections (assumed until verified)"},
    {LinkStrength::claim, "imported from a file (a claim)"},
}};

}  // namespace

// The enumerator's value is the row number and is not range-checked, so `kind` must be a declared
// enumerator.
LinkStrength evidence_strength(EvidenceKind kind) { return kEvidenceKinds[static_cast<std::size_t>(kind)].strength; }

std::string_view evidence_description(EvidenceKind kind) {
  return kEvidenceKinds[static_cast<std::size_t>(kind)].description;
}

LinkStrength link_strength(const std::vector<Evidence>& evidence) {
  LinkStrength strongest = LinkStrength::assumed;
  // Relies on the enumerators rising in strength: inferred_name then declared_fk goes from assumed
  // to proven, and later weaker pieces cannot lower it.
  for (const Evidence& piece : evidence) strongest = std::max(strongest, evidence_strength(piece.kind));
  return strongest;
}

NodeView node_view(const MapNode& node) {
  // Filled by position, so the order must match NodeView's members. The size and the detail are
  // not passed on.
  return NodeView{node.id, node.kind, node.schema, node.name, node.column, node.row_estimate};
}

EvidenceView evidence_view(const Evidence& evidence) {
  return EvidenceView{evidence.kind, std::string(evidence_description(evidence.kind)), evidence.from_columns,
                      evidence.to_columns};
}

LinkView link_view(const Edge& edge, std::string from_name, std::string to_name) {
  LinkView view{edge.id, edge.from, std::move(from_name), edge.to, std::move(to_name), link_strength(edge.evidence),
                {},      {}};
  for (const Evidence& piece : edge.evidence) {
    // Compares with the last kind only: fk, fk, code, fk gives the kinds fk, code, fk, while all
    // four pieces stay in `evidence`.
    if (view.kinds.empty() || view.kinds.back() != piece.kind) view.kinds.push_back(piece.kind);
    view.evidence.push_back(evidence_view(piece));
  }
  return view;
}

}  // namespace pelmar
