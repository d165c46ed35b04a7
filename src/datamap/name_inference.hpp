// Links proposed from column names alone (customer_id, order_uuid,
// status_code, orderLineId): a reference suffix, a stem naming exactly one
// table, and matching type families. The weakest evidence there is.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/data_map.hpp"

namespace pelmar {

// "integer", "decimal", "text", "uuid", "time", or none.
std::optional<std::string> type_family(std::string_view type);

struct ReferenceStem {
  std::string stem;
  std::vector<std::string> parent_columns;  // defaults, in order
  bool operator==(const ReferenceStem&) const = default;
};
std::optional<ReferenceStem> reference_stem(std::string_view column);
std::vector<std::string> plural_candidates(std::string_view stem);

// Views: the caller keeps the names and types while the inference runs.
struct InferenceColumn {
  std::string_view name;
  std::string_view data_type;
  bool primary_key = false;
};

struct InferenceTable {
  std::optional<std::string> schema;
  std::string name;
  std::vector<InferenceColumn> columns;
};

// (dotted table name, column), both lower-cased: child columns of declared keys.
using DeclaredKeyColumns = std::set<std::pair<std::string, std::string>>;
DeclaredKeyColumns declared_fk_child_columns(const std::vector<Edge>& links);

struct InferredLinks {
  std::vector<Edge> links;
  std::vector<std::string> notes;  // sorted, unique
};
InferredLinks infer_name_links(const std::vector<InferenceTable>& tables, const DeclaredKeyColumns& declared,
                               const std::string& at);

}  // namespace pelmar
