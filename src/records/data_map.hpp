// The data map of a connection as it crosses to the front end, the store
// files and AI agents: nodes, links with their evidence, people's notes,
// domains and contracts, analysis results, and the reduced views agents see.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "records/record_fields.hpp"

namespace pelmar {

// The enumerators and the names below run in the same order, so a new kind goes into the same
// place in both and raises the array size.
enum class NodeKind { table, view, materialized_view, column, routine, trigger, sequence, redis_pattern };
constexpr auto enum_names(NodeKind) {
  return std::array<std::string_view, 8>{"table",   "view",    "materialized_view", "column",
                                         "routine", "trigger", "sequence",          "redis_pattern"};
}

// Declared weakest first: the order is the order of strength.
enum class LinkStrength { assumed, claim, observed, proven };
// These names follow the enumerators from weakest to strongest; moving one without the other would
// give a strength the wrong name.
constexpr auto enum_names(LinkStrength) {
  return std::array<std::string_view, 4>{"assumed", "claim", "observed", "proven"};
}

// The value of each enumerator is also its row in the strength and description table in
// data_map.cpp. Adding or moving a kind means changing the enum, its names and that table
// together.
enum class EvidenceKind {
  declared_fk,
  code,
  user_vfk,
  observed_stats,
  observed_history,
  observed_time,
  verified_values,
  inferred_name,
  cross_engine,
  imported_claim
};
// The spelling here is what JSON carries, and reading matches it exactly: `Declared_fk` and
// `observedStats` are refused.
constexpr auto enum_names(EvidenceKind) {
  return std::array<std::string_view, 10>{"declared_fk",      "code",          "user_vfk",        "observed_stats",
                                          "observed_history", "observed_time", "verified_values", "inferred_name",
                                          "cross_engine",     "imported_claim"};
}

// The strength each kind of evidence lends a link.
LinkStrength evidence_strength(EvidenceKind kind);
// The fixed text agents see in place of the evidence's own detail.
std::string_view evidence_description(EvidenceKind kind);

// One node of the map. Code builds it by listing the members in order, so a member put in the
// middle shifts the values after it.
struct MapNode {
  std::string id;
  NodeKind kind = NodeKind::table;
  std::optional<std::string> schema;
  std::string name;
  std::optional<std::string> column;
  // An estimate, passed on to agents as `rows`; empty means that no estimate is known, which
  // differs from 0.
  std::optional<std::int64_t> row_estimate;
  std::optional<std::int64_t> size_bytes;
  // Stays in the full record, since node_view does not copy it.
  std::optional<std::string> detail;

  static constexpr std::string_view kRecordName = "MapNode";
  // An optional field is still written when empty, as null, so the output has all eight keys for
  // every node. The JSON names are camelCase and independent of the member names.
  static constexpr auto record_fields() {
    return std::tuple{record::required("id", &MapNode::id),
                      record::required("kind", &MapNode::kind),
                      record::optional("schema", &MapNode::schema),
                      record::required("name", &MapNode::name),
                      record::optional("column", &MapNode::column),
                      record::optional("rowEstimate", &MapNode::row_estimate),
                      record::optional("sizeBytes", &MapNode::size_bytes),
                      record::optional("detail", &MapNode::detail)};
  }
  bool operator==(const MapNode&) const = default;
};

// One reason to believe in a link. Its kind alone decides the strength; the other members do not
// affect it.
struct Evidence {
  EvidenceKind kind = EvidenceKind::declared_fk;
  // Free text of this piece of evidence. Agents get the fixed description of the kind in its
  // place.
  std::string detail;
  std::vector<std::string> from_columns;
  std::vector<std::string> to_columns;
  std::string at;  // RFC 3339

  static constexpr std::string_view kRecordName = "Evidence";
  // The order of the fields is also their position in the array form. `["code","d"]` fills the
  // first two, the column lists at positions 2 and 3 take their defaults, and the required `at` is
  // missing at position 4, hence "invalid length 4".
  static constexpr auto record_fields() {
    return std::tuple{record::required("kind", &Evidence::kind), record::required("detail", &Evidence::detail),
                      record::defaulted("fromColumns", &Evidence::from_columns),
                      record::defaulted("toColumns", &Evidence::to_columns), record::required("at", &Evidence::at)};
  }
  // Compares `at` as well, so two pieces that differ only in their time are not equal.
  bool operator==(const Evidence&) const = default;
};

// A link between two nodes, named by their ids. The strength is not stored but worked out from the
// evidence when a view is built, so it cannot fall out of step with it.
struct Edge {
  std::string id;
  std::string from;  // the referencing (child) node
  std::string to;    // the referenced (parent) node
  std::vector<Evidence> evidence;

  static constexpr std::string_view kRecordName = "Edge";
  // The `evidence` key is required, but its list may be empty; such a link counts as assumed.
  static constexpr auto record_fields() {
    return std::tuple{record::required("id", &Edge::id), record::required("from", &Edge::from),
                      record::required("to", &Edge::to), record::required("evidence", &Edge::evidence)};
  }
  bool operator==(const Edge&) const = default;
};

// One element of the evidence store file.
struct StoredEvidence {
  // Wrapping the edge puts it under its own key, so an element of the file reads `{"edge":{...}}`.
  Edge edge;

  static constexpr std::string_view kRecordName = "StoredEvidence";
  static constexpr auto record_fields() { return std::tuple{record::required("edge", &StoredEvidence::edge)}; }
  bool operator==(const StoredEvidence&) const = default;
};

// The whole map as one value. Edges refer to nodes by id, and nothing in this type checks that the
// node is present.
struct DataMap {
  std::string built_at;
  std::vector<MapNode> nodes;
  std::vector<Edge> edges;
  // Remarks on how the map was built, such as "stats timed out"; not the notes people write, which
  // are ObjectNote.
  std::vector<std::string> notes;
  // Says in words what was cut, for example "showing 1 of 2 tables"; empty when the map is
  // complete.
  std::optional<std::string> truncated;
  // Column names per table node id.
  std::map<std::string, std::vector<std::string>> columns;

  static constexpr std::string_view kRecordName = "DataMap";
  // The std::map behind `columns` keeps its keys sorted, so entries for `t:b` and `t:a` are
  // written with `t:a` first however they were added.
  static constexpr auto record_fields() {
    return std::tuple{
        record::required("builtAt", &DataMap::built_at),    record::required("nodes", &DataMap::nodes),
        record::required("edges", &DataMap::edges),         record::required("notes", &DataMap::notes),
        record::optional("truncated", &DataMap::truncated), record::required("columns", &DataMap::columns)};
  }
  bool operator==(const DataMap&) const = default;
};

// A person's text attached to one node through the node's id.
struct ObjectNote {
  std::string id;
  std::string node;
  std::string text;
  std::string created_at;
  std::string updated_at;

  static constexpr std::string_view kRecordName = "ObjectNote";
  // The two times may be missing and are then empty strings, not null, both in memory and when
  // written again. The id, the node and the text have no default.
  static constexpr auto record_fields() {
    return std::tuple{record::required("id", &ObjectNote::id), record::required("node", &ObjectNote::node),
                      record::required("text", &ObjectNote::text),
                      record::defaulted("createdAt", &ObjectNote::created_at),
                      record::defaulted("updatedAt", &ObjectNote::updated_at)};
  }
  bool operator==(const ObjectNote&) const = default;
};

// A named group of tables. Tables are listed by node id, so the names themselves have to be looked
// up in a map.
struct Domain {
  std::string id;
  std::string name;
  std::optional<std::string> owner;
  std::optional<std::string> contact;
  std::optional<std::string> description;
  std::vector<std::string> tables;  // table node ids
  // Both acceptance fields are independent optionals; the type does not force them to be set
  // together.
  std::optional<std::string> accepted_at;
  std::optional<std::string> accepted_by;

  static constexpr std::string_view kRecordName = "Domain";
  // For an optional field a missing key and an explicit null read the same. `tables` must be
  // given, though it may be `[]`.
  static constexpr auto record_fields() {
    return std::tuple{record::required("id", &Domain::id),
                      record::required("name", &Domain::name),
                      record::optional("owner", &Domain::owner),
                      record::optional("contact", &Domain::contact),
                      record::optional("description", &Domain::description),
                      record::required("tables", &Domain::tables),
                      record::optional("acceptedAt", &Domain::accepted_at),
                      record::optional("acceptedBy", &Domain::accepted_by)};
  }
  bool operator==(const Domain&) const = default;
};

// One link between tables of two domains, with the columns it uses. `edge` holds the id of the
// link, not the link itself.
struct ContractLink {
  std::string edge;
  std::string from_domain;
  std::string to_domain;
  std::vector<std::string> columns;
  std::vector<std::string> used_by;

  static constexpr std::string_view kRecordName = "ContractLink";
  static constexpr auto record_fields() {
    return std::tuple{
        record::required("edge", &ContractLink::edge), record::required("fromDomain", &ContractLink::from_domain),
        record::required("toDomain", &ContractLink::to_domain), record::required("columns", &ContractLink::columns),
        record::required("usedBy", &ContractLink::used_by)};
  }
  bool operator==(const ContractLink&) const = default;
};

// One table reached from the start table, with the rows counted there. An empty path marks the
// start itself, so the length of the path is the distance in links.
struct ImpactStep {
  std::string node;
  std::vector<std::string> path;  // link ids from the start table; empty for the start table
  // Read it together with `capped`: 100000 with `capped` set means at least 100000 rows, without
  // it exactly that many were counted.
  std::int64_t count = 0;
  bool capped = false;  // counting stopped at its limit: `count` is a lower bound
  // Each pair is written as a two-element array, as in `["orders","email"]`, so the order of table
  // and column matters.
  std::vector<std::pair<std::string, std::string>> pii_columns;  // [table, column]
  std::optional<std::string> on_delete;

  static constexpr std::string_view kRecordName = "ImpactStep";
  static constexpr auto record_fields() {
    return std::tuple{record::required("node", &ImpactStep::node),
                      record::required("path", &ImpactStep::path),
                      record::required("count", &ImpactStep::count),
                      record::required("capped", &ImpactStep::capped),
                      record::required("piiColumns", &ImpactStep::pii_columns),
                      record::optional("onDelete", &ImpactStep::on_delete)};
  }
  bool operator==(const ImpactStep&) const = default;
};

// The result of checking a link against the data, tagged by `outcome`.
// The variants of VerifyOutcome stand outside it so that their member
// defaults are complete when its std::variant needs a default value.
struct VerifyConfirmed {
  // The number that was compared; it gives the verdict its weight, as a confirmation over 7 says
  // less than one over 7000.
  std::int64_t checked = 0;
  // Complete evidence of its own, with kind, columns and time, in the same form as the pieces an
  // Edge holds.
  Evidence evidence;
  static constexpr std::string_view kRecordName = "Confirmed";
  static constexpr std::string_view kTag = "confirmed";
  static constexpr auto record_fields() {
    return std::tuple{record::required("checked", &VerifyConfirmed::checked),
                      record::required("evidence", &VerifyConfirmed::evidence)};
  }
  bool operator==(const VerifyConfirmed&) const = default;
};

// The check found rows that break the link. `orphans` says how many and `detail` puts it into
// words, such as "3 orphans".
struct VerifyContradicted {
  std::int64_t checked = 0;
  std::int64_t orphans = 0;  // child rows without a parent
  std::string detail;
  static constexpr std::string_view kRecordName = "Contradicted";
  static constexpr std::string_view kTag = "contradicted";
  static constexpr auto record_fields() {
    return std::tuple{record::required("checked", &VerifyContradicted::checked),
                      record::required("orphans", &VerifyContradicted::orphans),
                      record::required("detail", &VerifyContradicted::detail)};
  }
  bool operator==(const VerifyContradicted&) const = default;
};

// Neither for nor against the link, for example because a table was empty. It carries no counts,
// only the reason.
struct VerifyInconclusive {
  std::string reason;
  static constexpr std::string_view kRecordName = "Inconclusive";
  static constexpr std::string_view kTag = "inconclusive";
  static constexpr auto record_fields() { return std::tuple{record::required("reason", &VerifyInconclusive::reason)}; }
  bool operator==(const VerifyInconclusive&) const = default;
};

// Holds exactly one of the three results. The aliases let callers write VerifyOutcome::Confirmed
// although the types stand outside.
struct VerifyOutcome {
  using Confirmed = VerifyConfirmed;
  using Contradicted = VerifyContradicted;
  using Inconclusive = VerifyInconclusive;

  // A default-made outcome holds the first alternative, Confirmed, with `checked` at 0, so the
  // order of the alternatives decides what an unset outcome looks like.
  std::variant<Confirmed, Contradicted, Inconclusive> value;
  static constexpr std::string_view kUnionName = "VerifyOutcome";
  // Written as the first key, ahead of the variant's own fields:
  // `{"outcome":"inconclusive","reason":"..."}`.
  static constexpr std::string_view kTagKey = "outcome";
  bool operator==(const VerifyOutcome&) const = default;
};

// ------------------------------------------------- what agents are shown --

struct NodeView {
  std::string id;
  NodeKind kind = NodeKind::table;
  std::optional<std::string> schema;
  std::string name;
  std::optional<std::string> column;
  // Taken from the node's row estimate, so it is not an exact count; the shorter name applies to
  // agents only.
  std::optional<std::int64_t> rows;

  static constexpr std::string_view kRecordName = "NodeView";
  // Has no key for size or detail, so neither can reach an agent through this record.
  static constexpr auto record_fields() {
    return std::tuple{record::required("id", &NodeView::id),         record::required("kind", &NodeView::kind),
                      record::optional("schema", &NodeView::schema), record::required("name", &NodeView::name),
                      record::optional("column", &NodeView::column), record::optional("rows", &NodeView::rows)};
  }
  bool operator==(const NodeView&) const = default;
};

// Matches Evidence without its time and with `detail` replaced. The kind is kept, so an agent can
// still tell the sources apart.
struct EvidenceView {
  EvidenceKind kind = EvidenceKind::declared_fk;
  std::string detail;  // the kind's fixed description, never the evidence's own
  std::vector<std::string> from_columns;
  std::vector<std::string> to_columns;

  static constexpr std::string_view kRecordName = "EvidenceView";
  // Here the column lists are required, unlike in Evidence: evidence_view fills them every time,
  // so a text without them is refused.
  static constexpr auto record_fields() {
    return std::tuple{record::required("kind", &EvidenceView::kind), record::required("detail", &EvidenceView::detail),
                      record::required("fromColumns", &EvidenceView::from_columns),
                      record::required("toColumns", &EvidenceView::to_columns)};
  }
  bool operator==(const EvidenceView&) const = default;
};

// Carries the names beside the ids, so a reader needs no second lookup. The strength is a finished
// result, taken when the view was made; later evidence does not change it.
struct LinkView {
  std::string id;
  std::string from;
  std::string from_name;
  std::string to;
  std::string to_name;
  LinkStrength strength = LinkStrength::assumed;
  // Can be shorter than `evidence`, so the two lists must not be paired by index.
  std::vector<EvidenceKind> kinds;  // adjacent repeats dropped
  std::vector<EvidenceView> evidence;

  static constexpr std::string_view kRecordName = "LinkView";
  static constexpr auto record_fields() {
    return std::tuple{record::required("id", &LinkView::id),
                      record::required("from", &LinkView::from),
                      record::required("fromName", &LinkView::from_name),
                      record::required("to", &LinkView::to),
                      record::required("toName", &LinkView::to_name),
                      record::required("strength", &LinkView::strength),
                      record::required("kinds", &LinkView::kinds),
                      record::required("evidence", &LinkView::evidence)};
  }
  bool operator==(const LinkView&) const = default;
};

// The strongest strength among the evidence; "assumed" without evidence.
LinkStrength link_strength(const std::vector<Evidence>& evidence);

// These three copy what they keep and leave their argument unchanged.
NodeView node_view(const MapNode& node);
EvidenceView evidence_view(const Evidence& evidence);
// An Edge knows only ids, so the caller looks up both names and passes them in; they are used as
// given.
LinkView link_view(const Edge& edge, std::string from_name, std::string to_name);

}  // namespace pelmar
