// The SQL Server session's definition search: the server finds the modules
// whose text holds the search text, ignoring case; the excerpts are made
// here, after secrets were masked.
#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/secrets/secret_masking.hpp"
#include "drivers/catalog/catalog_queries.hpp"
#include "drivers/mssql/mssql_object_names.hpp"
#include "drivers/mssql/mssql_session.hpp"
#include "drivers/mssql/mssql_session_sql.hpp"

namespace pelmar {
namespace {

constexpr std::uint64_t kMaxSearchObjects = 500;

}  // namespace

Result<std::vector<DefinitionMatch>> MssqlSession::do_search_definitions(std::string_view text, std::uint64_t limit) {
  const auto objects = static_cast<std::int64_t>(std::clamp<std::uint64_t>(limit, 1, kMaxSearchObjects));
  auto rows = catalog_rows(*this, fmt::format(mssql_sql::kSearchDefinitionsTemplate, object_kind_expression("o.type")),
                           {std::string(text), objects});
  if (!rows) return fail(std::move(rows).error());
  return collect_definition_matches(*rows, text, mask_secrets);
}

}  // namespace pelmar
