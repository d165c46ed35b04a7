// HiddenColumns: what the assistant, an outside agent or a data-map tool
// may not read on one connection, resolved from its RedactionPolicy and
// PolicyCatalog. Built once per request and read-only afterwards, so the
// checks of a request share it on any thread without a lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "errors/app_error.hpp"
#include "gate/redact/policy_catalog.hpp"
#include "gate/redact/redaction_policy.hpp"

namespace pelmar {

struct DataMap;
struct MapNode;

// The first three fields mirror RedactionPolicy.
struct HiddenColumns {
  std::vector<std::string> redact;
  std::vector<std::string> allow;
  DataMode data_mode = DataMode::full;
  NameSet hidden_columns;
  NameSet tables_with_hidden;
  NameSet unreadable_objects;  // relations whose rows are not read while anything may be hidden
  // Views among them that the data map still shows: their dependencies
  // name visible columns only (PostgreSQL).
  NameSet views_shown_in_map;

  bool operator==(const HiddenColumns&) const = default;
};

// Fails when the policy has patterns but the catalog knows no relation.
Result<HiddenColumns> resolve_hidden_columns(const RedactionPolicy& policy, const PolicyCatalog& catalog);

// `name` is bare or dotted; the patterns see its last part too.
bool is_hidden_column(const HiddenColumns& hc, std::string_view name);
bool has_hidden_columns(const HiddenColumns& hc, std::string_view table);
bool is_readable_object(const HiddenColumns& hc, std::string_view name);
// Readable, or a view whose dependencies show it reads visible columns only:
// the data map lists it, though its rows are not read.
bool is_shown_in_map(const HiddenColumns& hc, std::string_view name);
// The map's columns of the node that are not hidden, in the map's order.
std::vector<std::string> visible_columns_of(const HiddenColumns& hc, const DataMap& map, const std::string& node_id);
// A table, view or materialized view withheld from agents as a whole.
bool is_node_hidden(const HiddenColumns& hc, const DataMap& map, const MapNode& node);
// Why a read of `object` using `columns` must not run; nothing when it may.
std::optional<AppError> hidden_reason(const HiddenColumns& hc, std::string_view object,
                                      const std::vector<std::string>& columns);

// Redact patterns, the names-and-numbers mode or hidden column names.
bool may_hide_anything(const HiddenColumns& hc);

}  // namespace pelmar
