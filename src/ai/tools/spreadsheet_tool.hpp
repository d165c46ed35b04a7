// The assistant's create_spreadsheet tool: up to 10 sheets, each filled by a
// read-only query run here (exact, never through the model) or by columns
// and rows the model wrote. The workbook is only kept in memory under a new
// file id (ai/spreadsheet); the user saves it from the panel's card.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/spreadsheet/kept_books.hpp"
#include "ai/tools/tool_call.hpp"

namespace pelmar {

Result<ToolCallResult> run_create_spreadsheet(const ToolContext& context, const nlohmann::json& arguments);

// Control characters as spaces, white-space runs as one space, trimmed,
// then the first `max_chars` characters.
std::string clip_one_line(std::string_view text, std::size_t max_chars);

// A valid worksheet name not in `used` (ASCII case ignored): the characters
// Excel refuses blanked, at most 31 characters, "history" avoided, " (k)"
// added for a repeat; `fallback` when nothing is left.
std::string unique_sheet_name(std::string_view requested, std::string_view fallback,
                              const std::vector<std::string>& used);

// A sheet the model wrote: headers from `columns`, rows as arrays (or
// objects by header), cut or padded to the headers; the refusal's text.
Expected<BookSheet, std::string> build_written_sheet(const std::string& name,
                                                     const std::vector<nlohmann::json>& columns,
                                                     const std::vector<nlohmann::json>& rows);

nlohmann::json create_spreadsheet_tool(bool sql_allowed);

}  // namespace pelmar
