// Turning a link the database doesn't declare into a foreign key: the
// checks the data and the structures must pass and the drafted constraint,
// and the SELECT (never run here) that lists the child rows without a
// parent. Also the check every statement of a deletion plan passes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "gate/redact/hidden_columns.hpp"
#include "records/connection_config.hpp"
#include "records/data_map.hpp"
#include "records/schema_records.hpp"
#include "records/table_structure.hpp"

namespace pelmar {

inline constexpr std::size_t kConstraintNameLimit = 63;
inline constexpr std::uint64_t kOrphanRows = 100;
inline constexpr std::string_view kNoOrphanStatement = "This link has no columns to compare.";

// The draft, or the sentence saying why the link can't be declared.
std::variant<ForeignKeyDraft, std::string> foreign_key_draft(const DataMap& map, std::string_view link_id,
                                                             std::optional<std::int64_t> orphans,
                                                             const TableStructure& parent, const TableStructure& child);
std::string constraint_name(std::string_view child, std::string_view parent, const TableStructure& child_structure);
// At most 100 child rows whose link values have no parent row; none when
// the link can't be written out or a link column is hidden.
std::optional<std::string> orphans_sql(Engine engine, const HiddenColumns& gate, const DataMap& map,
                                       std::string_view link_id);
bool is_plan_statement(Engine engine, std::string_view statement);

}  // namespace pelmar
