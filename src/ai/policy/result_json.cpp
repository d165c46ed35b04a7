#include "ai/policy/result_json.hpp"

#include <nlohmann/json.hpp>

#include <variant>

#include "drivers/mod/driver.hpp"
#include "drivers/mod/result_stream.hpp"

namespace pelmar {
namespace {

nlohmann::json empty_set() {
  return nlohmann::json{{"columns", nlohmann::json::array()}, {"rows", nlohmann::json::array()}, {"truncated", false}};
}

}  // namespace

Result<nlohmann::json> result_sets_to_json(SqlSession& session, std::string_view sql, std::uint64_t row_limit) {
  std::vector<nlohmann::json> sets;
  const auto current = [&sets]() -> nlohmann::json& {
    if (sets.empty()) sets.push_back(empty_set());
    return sets.back();
  };
  // Rows past the limit are drained, not kept, so the memory stays bounded.
  ResultSender sink = make_result_sink([&](ResultEvent&& event) {
    if (auto* columns = std::get_if<ResultEvent::Columns>(&event.value)) {
      nlohmann::json set = empty_set();
      for (const ColumnBrief& column : columns->columns) set["columns"].push_back(column.name);
      sets.push_back(std::move(set));
    } else if (auto* rows = std::get_if<ResultEvent::Rows>(&event.value)) {
      nlohmann::json& set = current();
      for (ResultRow& row : rows->rows) {
        if (set["rows"].size() >= row_limit) {
          set["truncated"] = true;
          break;
        }
        set["rows"].push_back(std::move(row));
      }
    }
    return true;
  });
  Result<void> ran = session.run(sql, std::move(sink));
  if (!ran) return fail(std::move(ran).error());
  if (sets.size() == 1) return std::move(sets.front());
  if (sets.empty()) return empty_set();
  return nlohmann::json{{"resultSets", std::move(sets)}};
}

}  // namespace pelmar
