#include <fmt/format.h>

#include "ai/tools/tool_handlers.hpp"
#include "drivers/mod/driver.hpp"
#include "records/server_info.hpp"
#include "records/table_identity.hpp"

namespace pelmar {

namespace {

using Json = nlohmann::json;

constexpr std::size_t kListedTables = 1500;

std::string_view kind_label(TableKind kind) {
  switch (kind) {
    case TableKind::table: return "table";
    case TableKind::view: return "view";
    case TableKind::materializedView: return "materialized view";
    case TableKind::partitionedTable: return "partitioned table";
    case TableKind::foreignTable: return "foreign table";
  }
  return "table";
}

}  // namespace

std::string table_list_line(const TableInfo& info) {
  std::string base = info.schema ? fmt::format("{}.{}", *info.schema, info.name) : info.name;
  if (info.kind == TableKind::table) return base;
  return fmt::format("{} ({})", base, kind_label(info.kind));
}

Result<ToolCallResult> list_tables_tool(const ToolContext& context) {
  auto tables = context.sql->list_tables();
  if (!tables) return fail(std::move(tables).error());
  std::string lines;
  for (std::size_t index = 0; index < tables->size() && index < kListedTables; ++index) {
    if (index > 0) lines += "\n";
    lines += table_list_line((*tables)[index]);
  }
  ToolCallResult result;
  result.text = fmt::format("{} tables and views:\n{}", tables->size(), lines);
  if (tables->size() > kListedTables) {
    result.text += fmt::format("\n… {} more — use search_schema to find specific ones", tables->size() - kListedTables);
  }
  result.ui = Json{{"kind", "summary"}, {"text", fmt::format("{} tables and views", tables->size())}};
  return result;
}

Result<ToolCallResult> list_databases_tool(const ToolContext& context) {
  auto databases = context.sql->list_databases();
  if (!databases) return fail(std::move(databases).error());
  std::string names;
  for (const DatabaseSize& database : *databases) names += (names.empty() ? "" : "\n") + database.name;
  ToolCallResult result;
  result.text = databases->empty() ? std::string("this engine has a single database") : names;
  result.ui = Json{{"kind", "summary"}, {"text", fmt::format("{} databases", databases->size())}};
  return result;
}

}  // namespace pelmar
