// The definition of the assistant's create_table_map tool; its handler is
// run_table_map_tool (tool_handlers.hpp).
#pragma once

#include <nlohmann/json.hpp>

namespace pelmar {

nlohmann::json story_tool_schema();

}  // namespace pelmar
