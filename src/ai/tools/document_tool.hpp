// The assistant's create_document tool: a Markdown document (with Mermaid
// diagrams) handed to the panel, which shows, opens and saves it. Nothing is
// stored; when the document has diagrams the call carries its id as the
// rendering the panel acknowledges.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/tools/tool_call.hpp"

namespace pelmar {

Result<ToolCallResult> run_create_document(const nlohmann::json& arguments);

// The source of every closed Mermaid block, in order: a fence of at least
// three of one character (` or ~), indented or not, whose info string's
// first word is "mermaid" (ASCII case ignored), closed by a line of only
// that character at least as long.
std::vector<std::string> mermaid_blocks(std::string_view markdown);

// The run of backticks and tildes the line starts with.
std::string_view leading_fence_chars(std::string_view line);

nlohmann::json create_document_tool();

}  // namespace pelmar
