// The deletion script for one subject: children first, in one transaction,
// the key only as named parameters, with checks before the commit. It is
// written from the subject report and only handed out, never run here.
#pragma once

#include <string>
#include <vector>

#include "datamap_cmd/subject.hpp"
#include "errors/app_error.hpp"
#include "records/connection_config.hpp"
#include "records/data_map.hpp"

namespace pelmar {

// Steps with rows, or capped, or the subject's own table, in report order.
std::vector<const ImpactStep*> kept_deletion_steps(const std::vector<ImpactStep>& steps);
// From the end of the dependency order: the first kept step of each table.
std::vector<const ImpactStep*> steps_children_first(const std::vector<std::string>& order,
                                                    const std::vector<const ImpactStep*>& kept);
bool has_unsafe_chars(std::string_view name);
// The plan's parameter per key column: "subject_" and the column made
// bindable, with the column's place added where two would read the same.
std::vector<std::string> subject_parameters(const std::vector<std::string>& key);

Result<std::string> deletion_plan(Engine engine, const DataMap& map, const SubjectReport& report);
// The person's tables the plan leaves, in report order, each with the
// reason its "not deleted" comment gives.
std::vector<HeldTable> held_back_tables(const DataMap& map, const SubjectReport& report);

}  // namespace pelmar
