// Allow-lists of what the assistant's turn context passes on from plans,
// server sessions, top queries and settings: only named fields survive,
// numbers when they are numbers, short plain labels, and SQL reduced to
// its structure. What is not allowed is not shown. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "gate/allow/statement_reduction.hpp"

namespace pelmar {

// JSON plans, showplan XML or EXPLAIN text, reduced to their kept lines.
std::string reduce_plan_text(std::string_view plan, Engine engine, const KnownNames& known);
void reduce_json_plan_node(const nlohmann::json& value, std::size_t depth, Engine engine, const KnownNames& known,
                           std::vector<std::string>& lines);
std::optional<std::string> reduce_plan_text_line(std::string_view line, Engine engine, const KnownNames& known);
std::vector<std::string> reduce_statement_list(const nlohmann::json& items, Engine engine, const KnownNames& known);

nlohmann::json allow_session_row(const nlohmann::json& row, Engine engine, const KnownNames& known);
nlohmann::json allow_top_query_row(const nlohmann::json& row, Engine engine, const KnownNames& known);

// "name = value" for a plain value of a listed setting, else
// "name (value not shared)"; a value the caller's policy hides is never shared.
std::string setting_line(std::string_view name, std::string_view value, bool value_shareable = true);

}  // namespace pelmar
