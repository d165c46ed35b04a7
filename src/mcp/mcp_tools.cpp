#include "mcp/mcp_tools.hpp"

#include <nlohmann/json.hpp>

#include "mcp/mcp_context.hpp"

namespace pelmar {

struct McpToolState::Impl {
  explicit Impl(const std::filesystem::path& data_dir) : data_dir(data_dir) {}
  std::filesystem::path data_dir;
};

McpToolState::McpToolState(const std::filesystem::path& data_dir) : impl_(std::make_unique<Impl>(data_dir)) {}
McpToolState::~McpToolState() = default;

Result<std::string> call_mcp_tool(McpContext& context, std::string_view name, const nlohmann::json& arguments) {
  (void)context;
  (void)arguments;
  return fail(AppError::query("unknown tool: " + std::string(name)));
}

Result<std::string> run_audited_tool(McpContext& context, std::string_view name, const nlohmann::json& arguments) {
  return call_mcp_tool(context, name, arguments);
}

}  // namespace pelmar
